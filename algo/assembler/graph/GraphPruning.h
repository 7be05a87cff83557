#pragma once

// Removal of weak side branches from a k-mer graph and of everything off the
// reference path. All operations change the graph in place and end by
// dropping the vertices they leave without edges.

#include "algo/assembler/graph/SeqBaseGraph.h"

#include <cstdint>
#include <vector>

namespace GRAPH {

struct ChainStep {
    SeqKmerGraph::vertex_descriptor source;
    SeqKmerGraph::vertex_descriptor target;
    MultiSampleEdge* edge;
};

// One maximal non-branching run of edges: steps [first, first + count) of
// its ChainSet. Chains refer to graph edges without owning them and are
// only valid until the graph changes.
struct Chain {
    SeqKmerGraph::vertex_descriptor last;
    int weight = 0; // summed multiplicities
    uint32_t first = 0;
    uint32_t count = 0;
};

// The chains of one graph, with all their steps in one array so that
// collecting them allocates per graph, not per chain.
struct ChainSet {
    std::vector<ChainStep> steps;
    std::vector<Chain> chains;

    const ChainStep* begin(const Chain& c) const { return steps.data() + c.first; }
    const ChainStep* end(const Chain& c) const { return steps.data() + c.first + c.count; }
    SeqKmerGraph::vertex_descriptor start(const Chain& c) const { return steps[c.first].source; }
    const MultiSampleEdge& firstEdge(const Chain& c) const { return *steps[c.first].edge; }
    const MultiSampleEdge& lastEdge(const Chain& c) const { return *steps[c.first + c.count - 1].edge; }
};

struct ChainScore {
    uint32_t chain; // index into ChainSet::chains
    double score;
};

// Chains in discovery order: breadth-first from the vertices without
// in-edges; edges only reachable through cycles belong to none.
void collectChains(SeqKmerGraph& graph, ChainSet& out);
// Removes every edge of the listed chains once, in edge-list order.
void removeChainEdges(SeqKmerGraph& graph, const ChainSet& set, const std::vector<uint32_t>& chains);

// Removes the vertices without edges, except the reference source.
template <class G>
void removeIsolatedVertices(G& graph)
{
    for (auto v = graph.vertices().first; v;) {
        auto next = v->next;
        if (G::inDegree(v) == 0 && G::outDegree(v) == 0 && !graph.isRefSource(v)) graph.removeVertex(v);
        v = next;
    }
}

// Read-threading form: a chain goes when no edge of it is a reference edge
// or has a pruning multiplicity of at least pruneFactor.
void pruneLowWeightChains(SeqKmerGraph& graph, int pruneFactor);
// Multi-k form: keeps only edges of strong chains counted from the branch
// points; edges of cycles without a branch point go too.
void pruneLowWeightChainsMultiK(SeqKmerGraph& graph, int pruneFactor);

// Log-odds pruning from the strongest chain outwards; stops after
// maxVariants extra branches (negative: keeps only reference chains).
void pruneChainsAdaptively(SeqKmerGraph& graph, int maxVariants, double errorRate, double lod, double seedLod);

// Two base-10 log-odds scores (start side, end side) of chain c, under the
// error probability x.
void chainScores(const SeqKmerGraph& graph, const ChainSet& set, const Chain& c, double x, double* left,
                 double* right);
// The phred-rounded probability used for rate c: 10^(-Q/10), 0 for rate 0.
double roundedErrorProbability(double rate);
double lodScore(int multiplicity, int others, double x);

// Stops the program for x <= 0.
double digamma(double x);

// Keeps only the vertices on some path from the reference source to the
// reference sink; both must exist.
template <class G>
void removePathsNotConnectedToRef(G& graph)
{
    auto source = graph.get_ref_source();
    PEL_CHECK(source != G::null_vertex(), "refSourceVertex != graph.null_vertex()");
    auto sink = graph.get_ref_sink();
    PEL_CHECK(sink != G::null_vertex(), "refSinkVertex != graph.null_vertex()");
    markReachable(graph, source, false, true);
    for (auto v : graph.vertices()) v->index = graph.color(v) == black_color ? 1 : 0;
    markReachable(graph, sink, true, false);
    for (auto v = graph.vertices().first; v;) {
        auto next = v->next;
        if (v->index == 0 || graph.color(v) != black_color) graph.removeVertex(v);
        v = next;
    }
}

// Keeps only the vertices connected to the reference source in either
// direction; without a source the graph ends empty.
template <class G>
void removeVerticesUnreachableFromRefSource(G& graph)
{
    auto source = graph.get_ref_source();
    if (source != G::null_vertex()) markReachable(graph, source, true, true);
    for (auto v = graph.vertices().first; v;) {
        auto next = v->next;
        if (source == G::null_vertex() || graph.color(v) != black_color) graph.removeVertex(v);
        v = next;
    }
}

} // namespace GRAPH
