/*
 * Joins loose branches of the k-mer graph back to the reference path. A tail is walked upstream to
 * its branch point and a head downstream to the reference vertex it rejoins; the matching stretch
 * of reference is then collected from that same vertex. Both paths are spelled as bases and
 * aligned, and the merge step turns the CIGAR into path indices and adds one edge. This relies on
 * index 0 of both paths being the shared vertex. Head merges may also add vertices and k-mers when
 * the branch is too short.
 */
#include "algo/assembler/graph/SeqKmerGraphUtil.h"

#include "algo/align/sw/SmithWaterman.h"

#include <algorithm>
#include <memory>

namespace {

using Graph = GRAPH::SeqKmerGraph;
using V = Graph::vertex_descriptor;
using E = Graph::edge_descriptor;

const Kmer& kmerOf(V v) { return *v->data.kmer; }
char lastBase(V v) { return kmerOf(v).bytes[kmerOf(v).length - 1]; }

// Branch against reference; false when the CIGAR is not simple enough.
bool alignBranch(DanglingMergeResult& r)
{
    static const SMITHWATERMAN::Parameters kScoring(25, -50, -110, -6);
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::LeadingIndelOverhangs);
    r.cigar.clear();
    SMITHWATERMAN::SWAlignmentResult res(&r.cigar);
    aligner.align(res, r.referenceBases.data(), int32_t(r.referenceBases.size()), r.danglingBases.data(),
                  int32_t(r.danglingBases.size()), kScoring);
    // A trailing deletion covers reference past the end of the branch; once dropped, the CIGAR's
    // reference length stops at the last aligned base.
    if (!r.cigar.empty() && Cigar::getOp(r.cigar.back()) == CigarOperator::D) r.cigar.pop_back();
    return !r.cigar.empty() && r.cigar.size() <= 3;
}

// Unlike addOrUpdateEdge, an existing edge keeps its multiplicity.
void addMergeEdge(Graph& graph, V from, V to)
{
    E existing;
    if (GRAPH::findEdge(graph, from, to, &existing)) return;
    std::unique_ptr<GRAPH::MultiSampleEdge> e(graph.createEdge(false, 1));
    graph.addEdge(from, to, *e);
}

// Replaces the last vertex h of the head path by n new vertices spelling
// the reference bases in front of h's k-mer.
bool extendDanglingPathAgainstReference(DanglingEndRecovery& ctx, DanglingMergeResult& r, size_t n)
{
    Graph& graph = *ctx.graph;
    const size_t last = r.danglingPath.size() - 1;
    const size_t ref = last + n;
    if (ref >= r.referencePath.size()) return false;
    const V h = r.danglingPath[last];
    // The refusals up to here leave the path and the graph unchanged.
    if (Graph::outDegree(h) == 0 || n > kmerOf(r.referencePath[ref]).length) return false;
    r.danglingPath.pop_back();
    const Kmer& refKmer = kmerOf(r.referencePath[ref]);
    const Kmer& headKmer = kmerOf(h);
    auto text = std::make_unique<std::string>(refKmer.bytes, std::min<size_t>(n, refKmer.length));
    text->append(headKmer.bytes, headKmer.length);
    const std::string& seq = *text;
    // Interned k-mers point into this text, so the dictionary must own it. Moving the pointer
    // leaves the string in place, and seq stays valid.
    ctx.dictionary->ownedSequences.push_back(std::move(text));

    const E out = h->out[0];
    V p = out->target;
    const int multiplicity = out->data.multiplicity;
    graph.removeEdge(out);
    const uint64_t k = uint64_t(graph.kmerSize);
    // With k = 3, n = 2, h = CGT and a reference k-mer starting with AG, the text is AGCGT: offset
    // 2 respells h as CGT, offset 1 gives GCG. Offset 0 is left out, since the reference vertex
    // takes that place. The old h stays in the graph without its out-edge.
    for (size_t i = n; i >= 1; --i) {
        if (i + k > seq.size()) return false;
        const char* bytes = seq.data() + i;
        const int64_t id = ctx.dictionary->internKmer(bytes, k, KmerDictionary::hashKmer(bytes, k));
        GRAPH::MultiSampleKmerVertex d;
        d.kmer = ctx.dictionary->kmer(id);
        d.kmerId = int(id);
        const V nv = graph.addVertex(d);
        std::unique_ptr<GRAPH::MultiSampleEdge> e(graph.createEdge(false, 1));
        // Only the total takes over the old edge's multiplicity; the pruning multiplicity stays at
        // 1 from createEdge.
        graph.addEdge(nv, p, *e)->data.multiplicity = multiplicity;
        r.danglingPath.push_back(nv);
        p = nv;
    }
    return true;
}

} // namespace

void recoverDanglingTails(DanglingEndRecovery& ctx, int pruneFactor, int minDanglingLength)
{
    Graph& graph = *ctx.graph;
    // Merges only add edges, so the list may be walked while it changes.
    for (V v : graph.vertices())
        if (Graph::outDegree(v) == 0 && !graph.isRefSink(v)) recoverDanglingTail(ctx, v, pruneFactor, minDanglingLength);
}

int recoverDanglingTail(DanglingEndRecovery& ctx, V vertex, int pruneFactor, int minDanglingLength)
{
    Graph& graph = *ctx.graph;
    PEL_CHECK(Graph::outDegree(vertex) == 0, "graph.out_degree(vertex) == 0");
    DanglingMergeResult r;
    V x = vertex;
    while (Graph::inDegree(x) == 1 && Graph::outDegree(x) <= 1) {
        const E e = x->in[0];
        // A weak edge discards all vertices below it. With pruneFactor 2 and edges B->c (3), c->d
        // (1), d->e (3), e is collected, then dropped at c->d, and the path ends up as B, c.
        if (e->data.getPruningMultiplicity() < pruneFactor)
            r.danglingPath.clear();
        else
            r.danglingPath.push_back(x);
        x = e->source;
    }
    r.danglingPath.push_back(x);
    if (Graph::outDegree(x) < 2) return 0;
    std::reverse(r.danglingPath.begin(), r.danglingPath.end());
    // The length counts vertices after the branch point, so a minimum of 4 needs a path of 5. At
    // least one is required, which makes index 1 below valid.
    if (graph.isRefSource(x) || r.danglingPath.size() < size_t(std::max(1, minDanglingLength)) + 1) return 0;

    const V second = r.danglingPath[1];
    // Bounded by the vertex count in case a cycle slipped through.
    for (V v = x; v && r.referencePath.size() <= graph.numVertices();) {
        r.referencePath.push_back(v);
        V next = nullptr;
        for (E e : graph.outEdges(v))
            if (e->data.isRef) {
                next = e->target;
                break;
            }
        // Past the last reference edge the path goes on only while there is a single choice. Edges
        // into second do not count, or the dangling branch could be taken as its own reference.
        if (!next) {
            int others = 0;
            for (E e : graph.outEdges(v))
                if (e->target != second) {
                    ++others;
                    next = e->target;
                }
            if (others != 1) next = nullptr;
        }
        v = next;
    }
    // One base per vertex keeps base index and path index equal, which the merge depends on.
    for (V v : r.referencePath) r.referenceBases += lastBase(v);
    for (V v : r.danglingPath) r.danglingBases += lastBase(v);
    if (!alignBranch(r) || Cigar::getOp(r.cigar.back()) != CigarOperator::M) return 0;
    return mergeDanglingTail(ctx, r);
}

int mergeDanglingTail(DanglingEndRecovery& ctx, const DanglingMergeResult& r)
{
    const uint32_t lastElement = r.cigar.back();
    PEL_CHECK(Cigar::getOp(lastElement) == CigarOperator::M, "Cigar::getOp(lastElement) == CigarOperator::M");
    const int64_t refLen = int64_t(r.cigar.getReferenceLength());
    const int64_t readLen = int64_t(r.cigar.getReadLength());
    const int64_t cap = Cigar::getLength(lastElement);
    const int64_t nAlt = int64_t(r.danglingBases.size());
    int64_t matchingSuffix = 0;
    while (matchingSuffix < cap && matchingSuffix < nAlt && refLen - 1 - matchingSuffix >= 0 &&
           refLen - 1 - matchingSuffix < int64_t(r.referenceBases.size()) &&
           r.danglingBases[nAlt - 1 - matchingSuffix] == r.referenceBases[refLen - 1 - matchingSuffix])
        ++matchingSuffix;
    if (matchingSuffix == 0) return 0;
    // Leaves the branch just before the matching suffix. For 6M with reference ACGTCA and branch
    // ACTTCA the suffix is 3, so the edge runs from branch index 2 to reference index 3. A fully
    // matching branch would give -1 and is held at 0.
    const int64_t altIndex = std::max<int64_t>(readLen - matchingSuffix - 1, 0);
    // When all bases after a leading deletion match, branch vertex 0 is itself part of the match,
    // so the edge must go one further: 2D4M gives reference index 6 - 4 + 1 = 3.
    const bool leadingDeletion = Cigar::getOp(r.cigar.front()) == CigarOperator::D &&
                                 int64_t(Cigar::getLength(r.cigar.front())) + matchingSuffix == refLen;
    const int64_t refIndex = refLen - matchingSuffix + (leadingDeletion ? 1 : 0);
    if (refIndex == 0) return 0; // would lead back to the branch point
    // An index past either path means the alignment does not fit it.
    if (altIndex >= int64_t(r.danglingPath.size()) || refIndex >= int64_t(r.referencePath.size())) return 0;
    addMergeEdge(*ctx.graph, r.danglingPath[size_t(altIndex)], r.referencePath[size_t(refIndex)]);
    return 1;
}

void recoverDanglingHeads(DanglingEndRecovery& ctx, int pruneFactor, int minDanglingLength)
{
    Graph& graph = *ctx.graph;
    // Head merges add vertices: fix the candidates first.
    std::vector<V> heads;
    for (V v : graph.vertices())
        if (Graph::inDegree(v) == 0 && !graph.isRefSource(v)) heads.push_back(v);
    // Head recovery removes edges but no vertices, so the saved handles stay valid.
    for (V v : heads) recoverDanglingHead(ctx, v, pruneFactor, minDanglingLength);
}

int recoverDanglingHead(DanglingEndRecovery& ctx, V vertex, int pruneFactor, int minDanglingLength)
{
    Graph& graph = *ctx.graph;
    DanglingMergeResult r;
    V x = vertex;
    for (size_t steps = 0; !x->data.isRef && Graph::outDegree(x) == 1; ++steps) {
        if (steps > graph.numVertices()) return 0; // a cycle slipped through
        const E e = x->out[0];
        if (e->data.getPruningMultiplicity() < pruneFactor)
            r.danglingPath.clear();
        else
            r.danglingPath.push_back(x);
        x = e->target;
    }
    r.danglingPath.push_back(x);
    std::reverse(r.danglingPath.begin(), r.danglingPath.end());
    if (!x->data.isRef) return 0;
    if (graph.isRefSink(x) || r.danglingPath.size() <= size_t(std::max(0, minDanglingLength))) return 0;

    for (V v = x; v && r.referencePath.size() <= graph.numVertices();) {
        r.referencePath.push_back(v);
        V next = nullptr;
        for (E e : graph.inEdges(v))
            if (e->data.isRef) {
                next = e->source;
                break;
            }
        v = next;
    }
    // Both read upstream from the rejoin vertex.
    auto spell = [](const std::vector<V>& path, std::string& out) {
        for (V v : path) {
            // The earlier bases of a vertex without in-edges have no vertices of their own, so its
            // whole k-mer is read backwards: CGT, then ACG, gives TGCA. The text can thus be
            // longer than the path.
            if (Graph::inDegree(v) == 0)
                for (uint64_t i = kmerOf(v).length; i-- > 0;) out += kmerOf(v).bytes[i];
            else
                out += lastBase(v);
        }
    };
    spell(r.referencePath, r.referenceBases);
    spell(r.danglingPath, r.danglingBases);
    if (!alignBranch(r) || Cigar::getOp(r.cigar.front()) != CigarOperator::M) return 0;
    return mergeDanglingHead(ctx, r);
}

int mergeDanglingHead(DanglingEndRecovery& ctx, DanglingMergeResult& r)
{
    const uint32_t firstElement = r.cigar.front();
    PEL_CHECK(Cigar::getOp(firstElement) == CigarOperator::M, "Cigar::getOp(firstElement) == CigarOperator::M");
    const int64_t firstLen = Cigar::getLength(firstElement);
    // Without a set limit, one mismatch is allowed per kmerSize aligned bases, and at least one:
    // 60 bases at k = 25 allow 2.
    const int64_t maxMismatches =
        ctx.headMismatchLimit >= 1 ? ctx.headMismatchLimit : std::max<int64_t>(1, firstLen / ctx.graph->kmerSize);
    if (firstLen == 0) return 0;
    const int64_t n = std::min({firstLen, int64_t(r.referenceBases.size()), int64_t(r.danglingBases.size())});
    int64_t mismatches = 0, lastDiff = -1;
    for (int64_t i = 0; i < n; ++i)
        if (r.referenceBases[size_t(i)] != r.danglingBases[size_t(i)]) {
            if (++mismatches > maxMismatches) return 0;
            lastDiff = i;
        }
    // The edge needs a difference beyond the rejoin vertex and a reference vertex one step further
    // upstream.
    if (lastDiff <= 0 || lastDiff >= int64_t(r.referencePath.size()) - 1) return 0;
    // The extension swaps the last vertex for n new ones, so the path ends exactly at lastDiff:
    // with 3 vertices and lastDiff 5, n is 4 and the size becomes 2 + 4 = 6.
    if (lastDiff >= int64_t(r.danglingPath.size()) &&
        !extendDanglingPathAgainstReference(ctx, r, size_t(lastDiff) - r.danglingPath.size() + 2))
        return 0;
    if (lastDiff >= int64_t(r.danglingPath.size())) return 0;
    // Indices grow upstream, so the reference vertex at lastDiff + 1 comes before the branch
    // vertex holding the last difference.
    addMergeEdge(*ctx.graph, r.referencePath[size_t(lastDiff) + 1], r.danglingPath[size_t(lastDiff)]);
    return 1;
}
