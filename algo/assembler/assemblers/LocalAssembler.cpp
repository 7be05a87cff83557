/*
 * Assembles the reads of one region into haplotypes by threading them through k-mer graphs.
 * runLocalAssembly_ tries the k-mer sizes through buildGraphForKmer, which builds and prunes a
 * k-mer graph, converts it to a graph of sequence pieces and passes that to finishSeqGraph for
 * simplification. Graphs whose status is HAS_VARIATION go to findBestPaths, which aligns their
 * best paths to the reference and adds the fitting ones to the result set. The input set has to be
 * built beforehand, with buildSequenceSet or the shared buildInputSet. The vertex id counters are
 * members of the assembler, so they run on from one size to the next.
 */
#include "algo/assembler/assemblers/LocalAssembler.h"
#include "algo/assembler/assemblers/LocalAssembler_internal.h"

#include "algo/assembler/graph/BestPaths.h"
#include "algo/assembler/graph/GraphPruning.h"
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/graph/SeqKmerGraphUtil.h"
#include "algo/assembler/graph/SeqStringGraphUtil.h"
#include "algo/assembler/haplotype/CigarUtils.h"
#include "base/FatalCheck.h"
#include "base/Logger.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"

#include <algorithm>
#include <climits>

namespace {

Logger logger("HCAssembler");

using GRAPH::SeqGraph;
using GRAPH::SeqKmerGraph;

} // namespace

AssemblyResult::AssemblyResult(int status, std::unique_ptr<GRAPH::SeqGraph> graph)
    : status(status), pGraph_(std::move(graph))
{
    // The check reads the member because graph has already been moved from. A FAILED result may
    // carry a graph or none: finishSeqGraph can fail on an existing graph, while a region shorter
    // than the k-mer fails before one is built.
    PEL_CHECK(status == FAILED || pGraph_ != nullptr, "status == FAILED || pGraph_ != NULL");
}

bool printSeqGraphDot(const GRAPH::SeqGraph& graph, FILE* out, int pruneFactor, bool header)
{
    return GRAPH::writeDot(graph, out, pruneFactor, header);
}

// ---- input set -------------------------------------------------------------

std::unique_ptr<AssemblySequenceSet> asmdetail::buildInputSet(int minBaseQual, const std::vector<ReadClip>& clips,
                                                              const Haplotype& ref,
                                                              const std::vector<Haplotype*>& given, FILE* debugFile,
                                                              int minLength,
                                                              const std::function<void(FILE*)>& afterHeader,
                                                              const QualityAdjust& adjust)
{
    static const char kUnnamed[] = "XXX_UNNAMED_XXX";
    // Just the low byte of the threshold survives and is read as signed, so 10 stays 10 but 200
    // becomes -56; meaningful settings lie between 0 and 127.
    auto set = std::make_unique<AssemblySequenceSet>(minLength, static_cast<signed char>(minBaseQual & 0xff));
    set->sequences.reserve(1 + given.size() + 2 * clips.size());
    set->addSequence(kUnnamed, "ref", ref.bases, 0, int32_t(ref.length), 1, 1);
    for (const Haplotype* h : given)
        set->addSequence(kUnnamed, "activeAllele", h->bases, 0, int32_t(h->length), 1000, 0);
    if (debugFile) {
        std::fputs("sorted read clips : \n", debugFile);
        if (afterHeader) afterHeader(debugFile);
    }
    std::vector<char> buf, work;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        // A negative query length counts as an empty clip. buf and work are shared by the clips,
        // and quals can point into either, so the pointer has to be used up before the next round.
        const int32_t n = std::max(clip.queryLength(), 0);
        if (buf.size() < size_t(n)) buf.resize(size_t(n));
        const char* quals = ReadClip::getQuals(buf.data(), clip);
        // quals[0] belongs to the base at qstart, not to the first base of the read. An adjust
        // function receives that layout and has to return the same one, since the dump and addRead
        // both rely on it.
        if (adjust) quals = adjust(clip, quals, work);
        if (debugFile) {
            Read* r = clip.read;
            const char* sample = r->source && r->source->sample ? r->source->sample : "";
            std::fprintf(debugFile, "%s %d:%u:%s\n", sample, int(i), clip.rstart + 1, r->qname);
            std::fwrite(r->getBases() + clip.qstart, 1, size_t(n), debugFile);
            std::fputs(" Q:", debugFile);
            // Qualities are printed as in FASTQ, with 33 added: quality 30 becomes character 63, a
            // question mark.
            for (int32_t j = 0; j < n; ++j) std::fputc(char(uint8_t(quals[j]) + 33), debugFile);
            std::fputc('\n', debugFile);
        }
        set->addRead(clip.read, clip.qstart, clip.qend, quals);
    }
    return set;
}

std::unique_ptr<AssemblySequenceSet> HCLocalAssembler::buildSequenceSet(const HCLocalAssembler& assembler,
                                                                        const std::vector<ReadClip>& clips,
                                                                        const Haplotype& ref,
                                                                        const std::vector<Haplotype*>& given,
                                                                        FILE* debugFile, int minLength)
{
    // The two empty functions mean no extra header text and unchanged qualities.
    return asmdetail::buildInputSet(assembler.minBaseQual, clips, ref, given, debugFile, minLength, {}, {});
}

// ---- debug dumps -----------------------------------------------------------

namespace {

bool writeGraphText(const SeqKmerGraph& g, FILE* f, int pruneFactor)
{
    return GRAPH::writeDot(g, f, pruneFactor, true);
}
bool writeGraphText(const SeqGraph& g, FILE* f, int pruneFactor) { return printSeqGraphDot(g, f, pruneFactor, true); }

} // namespace

namespace asmdetail {

template <class G>
static void dumpGraphImpl(const G& graph, const char* name, bool debug, int debugFlags, int pruneFactor)
{
    if (debug) {
        if (FILE* f = std::fopen(name, "w")) {
            const bool ok = writeGraphText(graph, f, pruneFactor);
            // fclose stands first in the condition so that it runs even after a failed write;
            // otherwise the short circuit would leave the file open. It also reports errors that
            // show up when buffered text is flushed.
            if (std::fclose(f) != 0 || !ok) logger.warn("cannot write %s", name);
        }
    }
    if (debugFlags & 4) {
        std::fprintf(stderr, "C %s\n", name);
        if (!writeGraphText(graph, stderr, pruneFactor)) logger.warn("cannot write a graph dump to standard error");
        std::fflush(stderr);
    }
}

void dumpGraph(const GRAPH::SeqKmerGraph& graph, const char* name, bool debug, int debugFlags, int pruneFactor)
{
    dumpGraphImpl(graph, name, debug, debugFlags, pruneFactor);
}
void dumpGraph(const GRAPH::SeqGraph& graph, const char* name, bool debug, int debugFlags, int pruneFactor)
{
    dumpGraphImpl(graph, name, debug, debugFlags, pruneFactor);
}

} // namespace asmdetail

template <class G>
void HCLocalAssembler::dumpGraph(const G& graph, const char* name)
{
    asmdetail::dumpGraph(graph, name, debug, debugFlags, pruneFactor);
}

// ---- one k-mer size --------------------------------------------------------

std::unique_ptr<GRAPH::SeqGraph> HCLocalAssembler::kmerGraphToSeqGraph(const GRAPH::SeqKmerGraph& kg)
{
    // Neighbouring k-mers overlap in all but one base, so a vertex needs its whole k-mer just when
    // nothing precedes it. With k = 3 the chain ACG, CGT, GTA becomes ACG, T, A, and joining the
    // pieces along the path spells ACGTA.
    auto sg = std::make_unique<SeqGraph>(kg.kmerSize, &seqVertexIds);
    std::vector<SeqGraph::vertex_descriptor> made;
    made.reserve(kg.numVertices());
    for (auto v : kg.vertices()) {
        const Kmer* k = v->data.kmer;
        GRAPH::SeqStringVertex d;
        // A vertex without a k-mer, or with an empty one, is still converted, with an empty
        // sequence, so that its edges have an end to attach to.
        if (k && k->length) {
            if (SeqKmerGraph::inDegree(v) == 0)
                d.sequence.assign(k->bytes, k->length);
            else
                d.sequence.assign(1, k->bytes[k->length - 1]);
        }
        d.mark = v->data.mark;
        // The position in made is stored in the old vertex, and the edge loop below finds both new
        // ends through it. This overwrites any earlier index, so a caller can't keep its own
        // numbering there across the conversion.
        v->index = made.size();
        made.push_back(sg->addVertex(d));
    }
    for (auto e : kg.edges())
        GRAPH::addOrUpdateEdge(*sg, made[e->source->index], made[e->target->index],
                               GRAPH::SimpleEdge(e->data.multiplicity, e->data.isRef));
    return sg;
}

void trimNonRefEnds(GRAPH::SeqGraph& graph)
{
    const auto source = graph.get_ref_source();
    const auto sink = graph.get_ref_sink();
    // Both ends are needed before anything is removed; with one missing, the graph is left
    // untouched.
    if (source == SeqGraph::null_vertex() || sink == SeqGraph::null_vertex()) return;
    for (auto e : graph.edges()) e->color = GRAPH::white_color;
    std::vector<SeqGraph::edge_descriptor> work;
    // Grey marks an edge already queued, so none is examined twice.
    auto queue = [&](const GRAPH::EdgeVec<SeqGraph::edge_descriptor>& edges) {
        for (auto e : edges)
            if (e->color == GRAPH::white_color) {
                e->color = GRAPH::gray_color;
                work.push_back(e);
            }
    };
    // Walks backwards from the reference source. For a tail x, y, source, the edge from y goes
    // first, then the one from x, and the two bare vertices go at the end.
    queue(graph.inEdges(source));
    while (!work.empty()) {
        auto e = work.back();
        work.pop_back();
        // A reference edge stays and ends the walk in its direction. It also stays grey, so the
        // second walk skips it, which changes nothing since that walk would keep it as well.
        if (e->data.isRef) continue;
        // The far vertex is read before the edge is removed, because e can't be used afterwards.
        auto from = SeqGraph::source(e);
        graph.removeEdge(e);
        queue(graph.inEdges(from));
    }
    queue(graph.outEdges(sink));
    while (!work.empty()) {
        auto e = work.back();
        work.pop_back();
        if (e->data.isRef) continue;
        auto to = SeqGraph::target(e);
        graph.removeEdge(e);
        queue(graph.outEdges(to));
    }
    GRAPH::removeIsolatedVertices(graph);
}

std::unique_ptr<AssemblyResult> HCLocalAssembler::buildGraphForKmer(const AssemblySequenceSet& input,
                                                                    const Haplotype& ref, int kmerSize,
                                                                    bool allowLowComplexity, bool allowRefRepeatsNow,
                                                                    bool checkCyclesAfterPruning)
{
    // Why a size is not used: in the region's assembly trace (dbgloc), which
    // is how a user finds out why a region kept only the reference.
    auto refuse = [&](const char* why) {
        if (debugFlags & 4)
            std::fprintf(stderr, "%s: Not using kmer size of %d in read threading assembler because %s\n",
                         ref.loc.toString().c_str(), kmerSize, why);
        else if (debug && logger.enabled(Logger::kInfo))
            logger.info("Not using kmer size of %d in read threading assembler because %s", kmerSize, why);
    };
    if (int64_t(ref.length) < kmerSize) {
        refuse("the region is shorter than the kmer");
        // This returns a FAILED result where the other refusals return null. The difference
        // matters to runLocalAssembly_: a non-null result stops it from trying larger sizes, which
        // would not fit in the region either.
        return std::make_unique<AssemblyResult>(AssemblyResult::FAILED, nullptr);
    }

    const bool named = tracing();
    const std::string where = named ? ref.loc.toString() : std::string();
    char name[1024];
    auto stage = [&](const auto& graph, const char* suffix) {
        if (!named) return;
        // For size 25 the name reads region-sequenceGraph.25.suffix. The graph parameter is
        // generic because the stages first see a k-mer graph and later a sequence graph.
        std::snprintf(name, sizeof name, "%s-sequenceGraph.%d.%s", where.c_str(), kmerSize, suffix);
        dumpGraph(graph, name);
    };

    KmerDictionary dictionary;
    // The builder only reads the set; its interface is shared with callers
    // that extend it.
    ReadSequenceKmerGraphBuilder builder(&dictionary, const_cast<AssemblySequenceSet*>(&input), kmerSize,
                                         !recoverDangling, pruningSamples, allowRefRepeatsNow);
    std::unique_ptr<SeqKmerGraph> graph = builder.buildGraph(&kmerVertexIds, debugFlags);
    if (!graph) {
        refuse("the reference repeats a kmer (a repeat longer than the kmer)");
        return nullptr;
    }
    stage(*graph, "0.0.raw_readthreading_graph.dot");

    auto rejectCycles = [&] {
        if (!GRAPH::hasCycles(*graph)) return false;
        refuse("it contains a cycle");
        return true;
    };
    // Exactly one of the two cycle checks runs. The early one refuses a graph for cycles that
    // pruning might have removed; the late one judges just what pruning left.
    if (!checkCyclesAfterPruning && rejectCycles()) return nullptr;

    if (!allowLowComplexity) {
        const auto& repeats = builder.repeatCounts();
        const size_t nonUnique = size_t(std::count_if(repeats.begin(), repeats.end(), [](int c) { return c != 0; }));
        const auto& unique = builder.uniqueVertices();
        const size_t uniqueIds = size_t(std::count_if(unique.begin(), unique.end(),
                                                      [](auto v) { return v != SeqKmerGraph::null_vertex(); }));
        // More than one repeated k-mer per four unique vertices is too many. With 100 unique
        // vertices, 25 repeats pass (100 > 100 is false) and 26 are refused (104 > 100).
        if (4 * nonUnique > uniqueIds) {
            refuse("it does not produce a graph with enough complexity (repeated kmers)");
            return nullptr;
        }
    }

    if (adaptivePruning)
        GRAPH::pruneChainsAdaptively(*graph, adaptiveMaxVariants, pruningErrorRate, pruningLod, pruningSeedLod);
    else
        GRAPH::pruneLowWeightChains(*graph, pruneFactor);
    stage(*graph, "0.0.pruneLowWeightChains.dot");

    if (checkCyclesAfterPruning && rejectCycles()) return nullptr;

    if (recoverDangling) {
        // Tails and heads share one recovery record, which borrows the dictionary and the graph.
        // It therefore has to be done before the graph is released further down. Recovery follows
        // pruning, so it works on the ends that pruning left.
        DanglingEndRecovery recovery{-1, &dictionary, graph.get()};
        recoverDanglingTails(recovery, pruneFactor, minDanglingLength);
        stage(*graph, "0.0.recoverDanglingTails.dot");
        recoverDanglingHeads(recovery, pruneFactor, minDanglingLength);
        stage(*graph, "0.0.recoverDanglingHeads.dot");
    }
    if (trimToReferencePaths) {
        GRAPH::removePathsNotConnectedToRef(*graph);
        stage(*graph, "0.1.cleaned_readthreading_graph.dot");
    }
    std::unique_ptr<SeqGraph> seq = kmerGraphToSeqGraph(*graph);
    // The conversion has copied the letters and edge data, so the k-mer graph can be released
    // before the simplification starts.
    graph.reset();
    stage(*seq, "0.1.initial_seqgraph.dot");
    // A raw graph skips the trimming and the clean-up, and its status is set without looking for
    // variation.
    if (returnRawSeqGraph) return std::make_unique<AssemblyResult>(AssemblyResult::HAS_VARIATION, std::move(seq));

    if (debug && logger.enabled(Logger::kInfo))
        logger.info("Using kmer size of %d in read threading assembler", seq->kmerSize);
    stage(*seq, "0.2.initial_seqgraph.dot");
    trimNonRefEnds(*seq);
    // Whatever the status, a result is returned from here on. A graph that lost its reference ends
    // or could not be simplified therefore still counts as an attempt made, and runLocalAssembly_
    // does not move on to larger sizes because of it.
    const int status = finishSeqGraph(*seq);
    if (status == AssemblyResult::REFERENCE_ONLY)
        refuse("its graph lost a reference end (too few reads after pruning)");
    else if (status == AssemblyResult::FAILED)
        refuse("its graph could not be simplified");
    return std::make_unique<AssemblyResult>(status, std::move(seq));
}

int HCLocalAssembler::finishSeqGraph(GRAPH::SeqGraph& graph)
{
    const bool named = tracing();
    char prefix[64];
    // These names start with the k-mer size and carry no region, unlike the ones buildGraphForKmer
    // writes.
    std::snprintf(prefix, sizeof prefix, "sequenceGraph.%d.", graph.kmerSize);
    char name[1024];
    auto stage = [&](const char* suffix) {
        if (!named) return;
        std::snprintf(name, sizeof name, "%s%s", prefix, suffix);
        dumpGraph(graph, name);
    };
    const bool trace = (debugFlags & 4) != 0;

    stage("1.dot");
    // Straight chains are joined first so that the later passes see fewer vertices. Isolated
    // vertices and those the reference source can't reach go next, before the simplification,
    // which would otherwise spend work on them.
    zipChains(graph);
    stage("2.zipped.dot");
    GRAPH::removeIsolatedVertices(graph);
    stage("3.removeSingletonOrphanVertices.dot");
    GRAPH::removeVerticesUnreachableFromRefSource(graph);
    stage("3.pruned.dot");
    if (!simplifyGraph(trace, graph, std::string(prefix) + "1_", INT_MAX)) return AssemblyResult::FAILED;
    stage("4.merged.dot");
    // Without both reference ends there is nothing to read paths from, and
    // the clean-up below requires them.
    if (graph.get_ref_source() == SeqGraph::null_vertex() || graph.get_ref_sink() == SeqGraph::null_vertex())
        return AssemblyResult::REFERENCE_ONLY;
    GRAPH::removePathsNotConnectedToRef(graph);
    // Dropping paths can leave neighbours that were kept apart by a branch before, hence a second
    // simplification.
    if (!simplifyGraph(trace, graph, std::string(prefix) + "2_", INT_MAX)) return AssemblyResult::FAILED;
    // If everything collapsed into one vertex there is no edge left to follow. An empty end vertex
    // gives the path a separate sink without adding bases, and the edge is marked as reference so
    // that the path counts as one.
    if (graph.numVertices() == 1) {
        auto only = graph.vertices().first;
        auto end = graph.addVertex(GRAPH::SeqStringVertex{});
        GRAPH::addOrUpdateEdge(graph, only, end, GRAPH::SimpleEdge(0, true));
    }
    stage("5.final.dot");
    return AssemblyResult::HAS_VARIATION;
}

// ---- haplotypes ------------------------------------------------------------

void HCLocalAssembler::findBestPaths(const std::vector<GRAPH::SeqGraph*>& graphs, const Haplotype& ref,
                                     AssemblyResultSet& result)
{
    if (ref.length == 0) {
        logger.warn("Warning in Smith-Waterman: zero ref length");
        return;
    }
    const bool announce = tracing() && logger.enabled(Logger::kInfo);
    std::vector<PathRecord> paths;
    std::vector<const PathRecord*> alts;
    std::vector<PathBases> altSeqs;
    for (SeqGraph* graph : graphs) {
        // A negative setting is taken as zero; cast straight to unsigned it would become an
        // enormous path count.
        findKBestPaths(*graph, unsigned(std::max(maxPathsPerGraph, 0)), paths);
        alts.clear();
        altSeqs.clear();
        for (const PathRecord& p : paths) {
            if (p.isReference) {
                // The reference path has to spell as many bases as the reference haplotype, since
                // it gets a plain match cigar below without being aligned: 300 bases give 300M.
                PEL_CHECK(ref.length == p.bases.size(), "refHaplotype.length() == hi.bases.size()");
                Haplotype h;
                // h is a local that borrows its letters from paths, and paths is refilled for the
                // next graph.
                h.bases = p.bases.data();
                h.length = p.bases.size();
                h.isRef = true;
                h.score = p.score;
                h.loc = ref.loc;
                h.cigar.append(CigarOperator::M, uint32_t(p.bases.size()));
                result.add(&h);
            } else {
                // alts and altSeqs run in parallel and point into paths, so paths must stay
                // unchanged until the cigars have been matched up by index below.
                alts.push_back(&p);
                altSeqs.push_back(PathBases{p.bases.data(), int32_t(p.bases.size())});
            }
        }
        if (altSeqs.empty()) continue;
        const std::vector<Cigar> cigars = alignPathsToReference(ref.bases, int32_t(ref.length), altSeqs);
        PEL_CHECK(altSeqs.size() == cigars.size(), "altSeqs.size() == cigars.size()");
        for (size_t i = 0; i < alts.size(); ++i) {
            const Cigar& cigar = cigars[i];
            const uint64_t refLen = cigar.getReferenceLength();
            // An alternative has to span the whole reference haplotype. For 300 reference bases,
            // 100M10D190M covers 300 and is accepted, while 290M covers 290 and is dropped. The
            // lower limit of 30 also means that a region shorter than that yields no alternatives.
            if (cigarHasSkip(cigar) || refLen < 30 || refLen != ref.length) continue;
            Haplotype h;
            h.bases = alts[i]->bases.data();
            h.length = alts[i]->bases.size();
            h.score = alts[i]->score;
            h.loc = ref.loc;
            h.cigar = cigar;
            result.add(&h);
            if (announce)
                logger.info("Adding haplotype %s from graph with kmer %d", cigar.toString().c_str(), graph->kmerSize);
        }
    }
}

// ---- the region ------------------------------------------------------------

void HCLocalAssembler::runLocalAssembly_(AssemblySequenceSet* input, const Haplotype* ref, AssemblyResultSet* result)
{
    // The reference goes in before any assembly, so the result set holds it even when no size
    // works.
    result->add(ref);
    std::vector<std::unique_ptr<AssemblyResult>> results;
    for (int k : kmerSizes) {
        auto r = buildGraphForKmer(*input, *ref, k, fixedKmerSizes, allowRefRepeats, cycleCheckAfterPruning);
        if (r) results.push_back(std::move(r));
    }
    // Every size refused: larger ones, the last attempt accepting anything.
    if (results.empty() && !fixedKmerSizes && !kmerSizes.empty()) {
        // With sizes 10 and 25 the attempts use 35, 45, 55, 65, 75 and 85, stopping at the first
        // non-null result. The last one accepts low complexity and repeated reference k-mers, but
        // a cycle is still refused.
        int k = *std::max_element(kmerSizes.begin(), kmerSizes.end()) + 10;
        for (int attempt = 1; attempt <= 6; ++attempt, k += 10) {
            const bool last = attempt == 6;
            auto r = buildGraphForKmer(*input, *ref, k, last, last || allowRefRepeats, cycleCheckAfterPruning);
            if (r) {
                results.push_back(std::move(r));
                break;
            }
        }
    }
    std::vector<SeqGraph*> graphs;
    for (auto& r : results) {
        if (r->status != AssemblyResult::HAS_VARIATION) continue;
        std::string message;
        // A failed check is just logged; the graph is used all the same.
        if (!GRAPH::sanityCheckReferenceGraph(*r->pGraph_, *ref, &message)) logger.warn("%s", message.c_str());
        graphs.push_back(r->pGraph_.get());
    }
    // The graph pointers are borrowed from results, which has to live until this call returns. An
    // empty list is fine and adds nothing.
    findBestPaths(graphs, *ref, *result);
}
