#pragma once

// Compression of a sequence graph before haplotypes are read off it: runs
// of simple vertices are joined, and shared prefixes and suffixes of sibling
// vertices are factored out until the graph stops changing. Vertex and edge
// list orders matter: passes walk them and graphs are compared by them.

#include "algo/assembler/graph/SeqBaseGraph.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace GRAPH {

// Factors the common prefix and suffix out of two or more sibling vertices
// of outer: buildSplitGraph lays prefix -> middles -> suffix out in a graph
// of its own, update replaces the siblings by that layout.
class SplitSharedSequence {
public:
    using V = SeqGraph::vertex_descriptor;

    // outer and toSplits are not owned and must outlive this object.
    SplitSharedSequence(SeqGraph* outer, const std::vector<V>* toSplits);
    SplitSharedSequence(const SplitSharedSequence&) = delete;
    SplitSharedSequence& operator=(const SplitSharedSequence&) = delete;
    virtual ~SplitSharedSequence() = default;

    void buildSplitGraph();
    // top and bottom may be null (a collapsed tail has no bottom).
    void update(V top, V bottom);

    SeqGraph* outer;
    std::string prefix;
    std::string suffix;
    V prefixVertex = SeqGraph::null_vertex();
    V suffixVertex = SeqGraph::null_vertex();
    const std::vector<V>* toSplits;
    std::unique_ptr<SeqGraph> splitGraph;
    std::vector<V> newMiddles; // in splitGraph, in creation order
};

} // namespace GRAPH

// True when at least one chain was joined.
bool zipChains(GRAPH::SeqGraph& graph);
// False only when the graph still changes after 101 cycles. prefix names
// the debug dumps.
bool simplifyGraph(bool debug, GRAPH::SeqGraph& graph, const std::string& prefix, int maxCycles);
bool simplifyCycle(GRAPH::SeqGraph& graph, int cycle, const std::string& prefix, bool debug);
// The cycle loop of simplifyGraph around another cycle body (for tests of
// the loop's stops).
bool simplifyGraphWith(bool debug, GRAPH::SeqGraph& graph, const std::string& prefix, int maxCycles,
                       const std::function<bool(GRAPH::SeqGraph&, int, const std::string&, bool)>& cycleBody);

// Each returns whether the graph changed.
bool collapseDiamond(GRAPH::SeqGraph& graph, GRAPH::SeqGraph::vertex_descriptor top);
bool collapseTails(GRAPH::SeqGraph& graph, GRAPH::SeqGraph::vertex_descriptor top);
bool split(GRAPH::SeqGraph& graph, GRAPH::SeqGraph::vertex_descriptor v);
bool mergeSuffix(GRAPH::SeqGraph& graph, GRAPH::SeqGraph::vertex_descriptor v);

// Same kmerSize and id counter, vertices with their ids, edges in order.
std::unique_ptr<GRAPH::SeqGraph> copyGraph(const GRAPH::SeqGraph& graph);
bool sameGraph(const GRAPH::SeqGraph& a, const GRAPH::SeqGraph& b);
