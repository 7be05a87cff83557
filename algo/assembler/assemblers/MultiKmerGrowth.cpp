// The path-graph assembly of the multi-k assembler: one k-mer graph at the
// smallest size, compressed to its branch k-mers, then grown one size at a
// time; at each step every branch k-mer is replaced by the connections
// between its paths that the input sequences show.

#include "algo/assembler/assemblers/LocalAssembler_internal.h"
#include "algo/assembler/assemblers/MultiKmerAssembler.h"
#include "algo/assembler/graph/GraphPruning.h"
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "base/FatalCheck.h"
#include "base/Logger.h"

#include <algorithm>
#include <array>
#include <climits>

namespace {

Logger logger("HCAssembler");

using GRAPH::KmerPathGraph;
using GRAPH::SeqKmerGraph;

bool isBranch(SeqKmerGraph::vertex_descriptor v, SeqKmerGraph::vertex_descriptor source,
              SeqKmerGraph::vertex_descriptor sink)
{
    return SeqKmerGraph::inDegree(v) != 1 || SeqKmerGraph::outDegree(v) != 1 || v == source || v == sink;
}

// The path graph of the pruned k-mer graph: its branch vertices become the
// nodes, the runs between them the paths. Evidence lists come from the
// builder's occurrence index.
void convertKmerGraphToKmerPathGraph(const SeqKmerGraph& graph, const ReadSequenceKmerGraphBuilder& builder,
                                     size_t kmerIds, KmerPathGraph& out)
{
    const auto source = graph.get_ref_source(), sink = graph.get_ref_sink();
    std::vector<SeqKmerGraph::vertex_descriptor> branch;
    std::vector<int> table(kmerIds, -1); // k-mer id -> node
    for (auto v : graph.vertices()) {
        if (!isBranch(v, source, sink)) {
            v->index = UINT64_MAX;
            continue;
        }
        v->index = branch.size();
        table[size_t(v->data.kmerId)] = int(branch.size());
        branch.push_back(v);
    }
    const int B = int(branch.size());
    PEL_CHECK(B > 0, "non_path_vertex_num > 0");
    out.reset(graph.kmerSize);
    out.kmers.resize(size_t(B));
    std::deque<std::vector<KmerOccurrence>> lists(size_t(2 * B));
    builder.collectKmerOccurrences(table, lists, B);
    for (int i = 0; i < 2 * B; ++i) {
        const int id = out.takeEvidence();
        out.evidence[size_t(id)].entries.swap(lists[size_t(i)]);
        KmerPathGraph::Kmer& km = out.kmers[size_t(i % B)];
        if (i < B) {
            km.is_ref = branch[size_t(i)]->data.isRef;
            km.refEvidence = km.is_ref ? id : -1;
        } else {
            km.readEvidence = id;
        }
    }
    out.ref_source = source ? int(source->index) : -1;
    out.ref_sink = sink ? int(sink->index) : -1;
    PEL_CHECK(out.ref_source >= 0, "kmerPathGraph.ref_source>=0");
    PEL_CHECK(out.ref_sink >= 0, "kmerPathGraph.ref_sink>=0");

    std::string letters;
    for (int i = 0; i < B; ++i) {
        const auto v = branch[size_t(i)];
        for (auto e : graph.outEdges(v)) {
            const Kmer* km = v->data.kmer;
            letters.assign(km->bytes, km->length);
            auto t = SeqKmerGraph::target(e);
            for (;;) {
                const Kmer* tk = t->data.kmer;
                letters.push_back(tk->bytes[tk->length - 1]);
                if (t->index != UINT64_MAX) break;
                t = SeqKmerGraph::target(t->out[0]);
            }
            out.addPath(i, int(t->index), letters, e->data.isRef ? 1 : 0);
        }
    }
}

// One growth step from cur (size k) into next (size k + 1). False when a
// reference end cannot be followed (a letter other than A, C, G, T next to
// it): the region is not assembled.
class GrowthStep {
public:
    GrowthStep(const MultiKmerAssembler& a, bool trace) : a_(a), trace_(trace) {}

    bool run(const KmerPathGraph& cur, KmerPathGraph& next, bool dirty, std::vector<std::string>& extras);

private:
    int newNode(KmerPathGraph& next, bool isRef, size_t path, bool atEnd)
    {
        next.kmers.emplace_back();
        next.kmers.back().is_ref = isRef;
        nodePath_.push_back(path);
        nodeAtEnd_.push_back(atEnd);
        sides_.emplace_back();
        return int(next.kmers.size()) - 1;
    }
    // Adds an occurrence to node's list of this junction, pass and side: as
    // last(a) of an in-path (the in side) or as first(b) of an out-path.
    void addEvidence(KmerPathGraph& next, int node, int junction, bool ref, bool outSide, const AssemblySequence* s,
                     int q)
    {
        std::array<Side, 2>& both = sides_[size_t(node)][ref ? 0 : 1];
        Side& side = both[outSide ? 1 : 0];
        if (side.list < 0 || side.stamp != junction) {
            side.list = next.takeEvidence();
            side.stamp = junction;
        }
        next.evidence[size_t(side.list)].entries.push_back(KmerOccurrence{s, q});
        // A node made from a path of k + 1 letters sits at two junctions;
        // each side holds all its occurrences, so the later junction's list
        // replaces. A loop of k + 1 letters meets itself at one junction:
        // its two sides each hold every occurrence, and joined they would
        // hold each twice (compounding at every later k); the out side's
        // list is taken.
        const Side& other = both[outSide ? 0 : 1];
        if (other.list < 0 || other.stamp < side.stamp || (other.stamp == side.stamp && outSide))
            (ref ? next.kmers[size_t(node)].refEvidence : next.kmers[size_t(node)].readEvidence) = side.list;
    }
    const char* nodeLetters(const KmerPathGraph& cur, int node, int k1) const
    {
        const std::string& seq = cur.paths[nodePath_[size_t(node)]].seq;
        return nodeAtEnd_[size_t(node)] ? seq.data() + seq.size() - size_t(k1) : seq.data();
    }

    const MultiKmerAssembler& a_;
    bool trace_;
    std::vector<int> first_, last_;    // per path of cur: its new end nodes
    std::vector<size_t> nodePath_;     // per new node: the path of cur it was made from
    std::vector<uint8_t> nodeAtEnd_;   // ... and whether from that path's end
    struct Side {
        int list = -1;  // evidence list in next
        int stamp = -1; // the junction (node of cur) it was taken at
    };
    // per new node: [reference pass, read pass][in side, out side]
    std::vector<std::array<std::array<Side, 2>, 2>> sides_;
    std::vector<uint8_t> cells_;
    std::vector<int> ins_, outs_;
    std::string letters_;
};

bool GrowthStep::run(const KmerPathGraph& cur, KmerPathGraph& next, bool dirty, std::vector<std::string>& extras)
{
    const int k = cur.k, k1 = k + 1;
    next.reset(k1);
    nodePath_.clear();
    nodeAtEnd_.clear();
    sides_.clear();
    first_.assign(cur.paths.size(), -1);
    last_.assign(cur.paths.size(), -1);

    for (size_t pi = 0; pi < cur.paths.size(); ++pi) {
        const KmerPathGraph::Path& p = cur.paths[pi];
        if (p.removed) continue;
        const KmerPathGraph::Kmer &from = cur.kmers[size_t(p.start_kmer_id)], &to = cur.kmers[size_t(p.end_kmer_id)];
        if (int(p.seq.size()) > k1) {
            first_[pi] = newNode(next, p.isRef, pi, false);
            last_[pi] = newNode(next, p.isRef, pi, true);
            next.kmers[size_t(first_[pi])].startOnce = from.startOnce;
            next.kmers[size_t(last_[pi])].endOnce = to.endOnce;
            letters_ = p.seq;
            next.addPath(first_[pi], last_[pi], letters_, p.isRef ? 1 : 0);
        } else {
            first_[pi] = last_[pi] = newNode(next, p.isRef, pi, false);
            next.kmers[size_t(first_[pi])].startOnce = from.startOnce;
            next.kmers[size_t(first_[pi])].endOnce = to.endOnce;
        }
        if (p.isRef && p.start_kmer_id == cur.ref_source) next.ref_source = first_[pi];
        if (p.isRef && p.end_kmer_id == cur.ref_sink) next.ref_sink = last_[pi];
    }
    if (trace_) {
        std::fputs("After kmerpth add path:\n", stderr);
        next.printGraph(stderr);
    }

    for (size_t xi = 0; xi < cur.kmers.size(); ++xi) {
        const KmerPathGraph::Kmer& x = cur.kmers[xi];
        if (x.not_valid) continue;
        ins_.clear();
        outs_.clear();
        for (int id : x.inPaths)
            if (!cur.paths[size_t(id)].removed) ins_.push_back(id);
        for (int id : x.outPaths)
            if (!cur.paths[size_t(id)].removed) outs_.push_back(id);
        // Letter code -> in-path (letter before x) and out-path (letter after).
        int inBy[4] = {-1, -1, -1, -1}, outBy[4] = {-1, -1, -1, -1};
        for (size_t j = 0; j < ins_.size(); ++j) {
            const std::string& seq = cur.paths[size_t(ins_[j])].seq;
            const uint32_t c = baseCodeTable[uint8_t(seq[seq.size() - size_t(k1)])];
            if (c < 4 && inBy[c] < 0) inBy[c] = int(j);
        }
        for (size_t j = 0; j < outs_.size(); ++j) {
            const uint32_t c = baseCodeTable[uint8_t(cur.paths[size_t(outs_[j])].seq[size_t(k)])];
            if (c < 4 && outBy[c] < 0) outBy[c] = int(j);
        }
        const size_t nIn = ins_.size(), nOut = outs_.size();
        cells_.assign(nIn * nOut, 0);
        for (int pass = 0; pass < 2; ++pass) {
            const bool ref = pass == 0;
            const int listId = ref ? (x.is_ref ? x.refEvidence : -1) : x.readEvidence;
            if (listId < 0) continue;
            for (const KmerOccurrence& o : cur.evidence[size_t(listId)].entries) {
                const AssemblySequence* s = o.sequence;
                const int q = o.position;
                if (q < s->start || q + k > s->stop) continue;
                // Letters other than A, C, G, T select nothing.
                int ai = -1, bi = -1;
                if (q > s->start) {
                    const uint32_t c = baseCodeTable[uint8_t(s->bases[q - 1])];
                    if (c < 4) ai = inBy[c];
                }
                if (q + k < s->stop) {
                    const uint32_t c = baseCodeTable[uint8_t(s->bases[q + k])];
                    if (c < 4) bi = outBy[c];
                }
                const bool aOk = ai >= 0, bOk = bi >= 0;
                if (aOk) addEvidence(next, last_[size_t(ins_[size_t(ai)])], int(xi), ref, false, s, q - 1);
                if (bOk) addEvidence(next, first_[size_t(outs_[size_t(bi)])], int(xi), ref, true, s, q);
                if (aOk && bOk) cells_[size_t(ai) * nOut + size_t(bi)] |= ref ? 2 : 1;
                if (!ref) continue;
                if (q == s->start) {
                    if (!bOk) return false;
                    next.ref_source = first_[size_t(outs_[size_t(bi)])];
                }
                if (q + k == s->stop) {
                    if (!aOk) return false;
                    next.ref_sink = last_[size_t(ins_[size_t(ai)])];
                }
            }
        }
        if (!dirty && int(xi) != cur.ref_source && int(xi) != cur.ref_sink) {
            if (nIn == 1)
                for (size_t b = 0; b < nOut; ++b) cells_[b] |= 4;
            if (nOut == 1)
                for (size_t a = 0; a < nIn; ++a) cells_[a * nOut] |= 4;
        }
        for (size_t ai = 0; ai < nIn; ++ai)
            for (size_t bi = 0; bi < nOut; ++bi) {
                const uint8_t cell = cells_[ai * nOut + bi];
                if (!cell) continue;
                const int from = last_[size_t(ins_[ai])], to = first_[size_t(outs_[bi])];
                letters_.assign(nodeLetters(cur, from, k1), size_t(k1));
                letters_.push_back(cur.paths[size_t(outs_[bi])].seq[size_t(k)]);
                next.addPath(from, to, letters_, (cell & 2) ? 1 : 0);
                if (trace_) std::fprintf(stderr, "link vertex %d to %d with flag %d\n", from, to, int(cell));
            }
    }

    // The reference ends must have been followed into the new graph.
    if (next.ref_source < 0 || next.ref_sink < 0) return false;
    next.set_refidx_start_end();
    if (trace_) {
        std::fputs("After kmerpath add connect path:\n", stderr);
        next.printGraph(stderr);
    }
    next.mergePassThroughKmers();

    for (size_t i = 0; i < next.kmers.size(); ++i) {
        KmerPathGraph::Kmer& km = next.kmers[i];
        if (km.not_valid || !km.inPaths.empty() || !km.outPaths.empty()) continue;
        km.not_valid = true;
        const char* l = nodeLetters(cur, int(i), k1);
        if (k1 >= a_.maxKmerSize / 3) extras.emplace_back(l, size_t(k1));
        if (trace_) std::fprintf(stderr, "remove iso kmer : %.*s\n", k1, l);
    }
    if (trace_) {
        std::fputs("After kmerpth merge path:\n", stderr);
        next.printGraph(stderr);
    }
    return true;
}

// The size at which the graph's shape could next change: its own k when a
// node joins several paths to several paths, else the shortest path from
// such a merge to such a split.
int nextTopChange(const KmerPathGraph& g, int maxKmerSize)
{
    for (const auto& km : g.kmers)
        if (!km.not_valid && km.inPaths.size() > 1 && km.outPaths.size() > 1) return g.k;
    int best = INT_MAX;
    for (const auto& p : g.paths) {
        if (p.removed) continue;
        if (g.kmers[size_t(p.start_kmer_id)].inPaths.size() > 1 && g.kmers[size_t(p.end_kmer_id)].outPaths.size() > 1)
            best = std::min(best, int(p.seq.size()));
    }
    return best == INT_MAX ? maxKmerSize : best;
}

} // namespace

MultiKmerAssemblyResult::MultiKmerAssemblyResult(int status, std::unique_ptr<GRAPH::KmerPathGraph> graph,
                                                 std::vector<std::string> extras)
    : status(status), pGraph_(std::move(graph)), extraSequences(std::move(extras))
{
    PEL_CHECK(status == FAILED || pGraph_ != nullptr, "status == FAILED || pGraph_ != NULL");
}

std::unique_ptr<MultiKmerAssemblyResult> MultiKmerAssembler::assembleMultiKmer(const AssemblySequenceSet& input,
                                                                               const Haplotype& ref)
{
    using Result = MultiKmerAssemblyResult;
    auto failed = [] { return std::make_unique<Result>(Result::FAILED, nullptr, std::vector<std::string>{}); };
    if (ref.length < uint64_t(std::max(maxKmerSize, 0)) || maxKmerSize < minKmerSize || minKmerSize < 1 ||
        ref.length > kMaxMultiKmerReference)
        return failed();
    const int refLen = int(ref.length);
    const bool trace = tracing();
    const bool named = debug || (debugFlags & 4) != 0;
    const std::string where = named ? ref.loc.toString() : std::string();
    char name[1024];

    int k = minKmerSize;
    auto graph = std::make_unique<KmerPathGraph>();
    {
        KmerDictionary dictionary;
        ReadSequenceKmerGraphBuilder builder(&dictionary, const_cast<AssemblySequenceSet*>(&input), k, false, 1,
                                             true);
        int vertexIds = 0;
        std::unique_ptr<SeqKmerGraph> kg = builder.buildGraphAllUnique(&vertexIds, debugFlags);
        if (named) {
            std::snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", where.c_str(), k);
            asmdetail::dumpGraph(*kg, name, debug, debugFlags, pruneFactor);
        }
        GRAPH::pruneLowWeightChainsMultiK(*kg, pruneFactor);
        const auto source = kg->get_ref_source(), sink = kg->get_ref_sink();
        int branches = 0;
        for (auto v : kg->vertices()) branches += isBranch(v, source, sink) ? 1 : 0;
        if (named) {
            std::snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.pruneLowWeightChains_%d_%d.dot", where.c_str(),
                          k, pruneFactor, branches);
            asmdetail::dumpGraph(*kg, name, debug, debugFlags, pruneFactor);
        }
        if (branches > maxBranchVertices) {
            logger.warn("failed to assemble %s due to big non_path_vertex_num %d\n", ref.loc.toString().c_str(),
                        branches);
            return failed();
        }
        convertKmerGraphToKmerPathGraph(*kg, builder, size_t(dictionary.nextId), *graph);
    }
    graph->set_refidx_start_end();
    if (trace) {
        std::fputs("Converted ", stderr);
        graph->printGraph(stderr);
    }

    std::vector<std::string> extras;
    auto spare = std::make_unique<KmerPathGraph>();
    GrowthStep step(*this, trace);
    bool testLoops = true, testIndels = true, loop = false;
    int topChange = 0;
    for (;;) {
        if (refLen <= k) break;
        bool indel = false;
        if (testLoops) {
            loop = graph->detectLoops();
            if (!loop) testLoops = false;
        }
        if (!testLoops && testIndels) {
            indel = graph->hasLongIndel(longIndelLength);
            if (!indel) testIndels = false;
        }
        if (debugFlags & 4) {
            if (loop) std::fputs("Graph has loop\n", stderr);
            if (indel) std::fputs("Graph has long indel\n", stderr);
        }
        const bool dirty = loop || indel;
        if (trace) {
            std::fputs("prev kmerpath graph:\n", stderr);
            graph->printGraph(stderr);
        }
        if (!step.run(*graph, *spare, dirty, extras)) {
            if (debugFlags & 4) std::fputs("Failed to assemble, reference end not followed\n", stderr);
            return failed();
        }
        std::swap(graph, spare);
        k = graph->k;
        if (!dirty && k - 1 >= topChange) {
            topChange = nextTopChange(*graph, maxKmerSize);
            if (debugFlags & 4) std::fprintf(stderr, "next_kmersize_top_change is %d\n", topChange);
            if (maxKmerSize <= topChange) break;
        }
        if (!dirty && k >= maxKmerSize) break;
    }
    if (loop) {
        if (debugFlags & 4) std::fputs("Failed to assemble, still has loop!\n", stderr);
        return std::make_unique<Result>(Result::FAILED, std::move(graph), std::move(extras));
    }
    return std::make_unique<Result>(Result::HAS_VARIATION, std::move(graph), std::move(extras));
}
