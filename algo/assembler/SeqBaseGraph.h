#pragma once

// The directed graphs of local assembly: the k-mer graph that reads are
// threaded into and the sequence graph it is converted to. Vertex handles
// stay valid until that very vertex is removed; vertex and edge lists keep
// insertion order, which the id numbering and the dot dumps show.

#include "algo/assembler/Haplotype.h"
#include "base/FatalCheck.h"

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/depth_first_search.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One k-mer text. Records belong to the k-mer dictionary; bytes point into an
// input sequence or into a text the dictionary keeps alive.
struct Kmer {
    uint64_t length = 0;
    const char* bytes = nullptr;
    uint64_t hash = 0;
};

namespace GRAPH {

struct vertex_data_t {
    using kind = boost::vertex_property_tag;
};
struct edge_data_t {
    using kind = boost::edge_property_tag;
};

// Out- and in-edges in vectors, vertices and edges in lists.
template <class V, class E>
using DirectedGraph = boost::adjacency_list<
    boost::vecS, boost::listS, boost::bidirectionalS,
    boost::property<boost::vertex_color_t, boost::default_color_type,
                    boost::property<boost::vertex_index_t, uint64_t, boost::property<vertex_data_t, V>>>,
    boost::property<boost::edge_color_t, boost::default_color_type, boost::property<edge_data_t, E>>,
    boost::no_property, boost::listS>;

struct MultiSampleKmerVertex {
    Kmer* kmer = nullptr; // not owned
    char mark = 0;        // '+' on unique k-mers after a build
    bool isRef = false;
    int id = -1;
    int kmerId = -1;
};

struct SeqStringVertex {
    std::string sequence;
    char mark = 0;
    bool isRef = false;
    int id = -1;
};

class SimpleEdge {
public:
    SimpleEdge() = default;
    SimpleEdge(int multiplicity, bool isRef) : multiplicity(multiplicity), isRef(isRef) {}
    virtual ~SimpleEdge() = default;
    virtual std::string toString() const { return std::to_string(multiplicity); }

    int multiplicity = 0; // summed weights of the supporting occurrences
    bool isRef = false;
};

// A k-mer graph edge with per-sample support: the largest per-sample counts
// seen so far, at most singleSampleCapacity of them, in a min-heap whose top
// (the smallest kept) is the pruning multiplicity.
class MultiSampleEdge : public SimpleEdge {
public:
    MultiSampleEdge() { init(false, 0, 1); }
    // A copy restarts the per-sample history from the multiplicity.
    MultiSampleEdge(const MultiSampleEdge& o) : SimpleEdge() { init(o.isRef, o.multiplicity, o.singleSampleCapacity); }
    MultiSampleEdge& operator=(const MultiSampleEdge& o)
    {
        if (this != &o) init(o.isRef, o.multiplicity, o.singleSampleCapacity);
        return *this;
    }
    // "multiplicity/pruning multiplicity"
    std::string toString() const override
    {
        return std::to_string(multiplicity) + "/" + std::to_string(getPruningMultiplicity());
    }

    void init(bool ref, int mult, uint64_t capacity)
    {
        PEL_CHECK(capacity > 0, "singleSampleCapacity > 0");
        isRef = ref;
        multiplicity = mult;
        singleSampleCapacity = capacity;
        heap.clear();
        heap.push_back(uint64_t(int64_t(mult)));
        currentSingleSampleMultiplicity = uint64_t(int64_t(mult));
    }
    void addSupport(int w)
    {
        multiplicity += w;
        currentSingleSampleMultiplicity += uint64_t(int64_t(w));
    }
    void flushSingleSampleMultiplicity()
    {
        heap.push_back(currentSingleSampleMultiplicity);
        std::push_heap(heap.begin(), heap.end(), std::greater<uint64_t>());
        currentSingleSampleMultiplicity = 0;
        if (heap.size() == singleSampleCapacity + 1) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<uint64_t>());
            heap.pop_back();
        }
    }
    int getPruningMultiplicity() const { return int(heap.front()); }
    // Kept per-sample counts, in heap order.
    const std::vector<uint64_t>& singleSampleMultiplicities() const { return heap; }

    uint64_t currentSingleSampleMultiplicity = 0;
    uint64_t singleSampleCapacity = 1;

private:
    std::vector<uint64_t> heap;
};

template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    using Base = DirectedGraph<V, E>;
    using vertex_descriptor = typename Base::vertex_descriptor;
    using edge_descriptor = typename Base::edge_descriptor;
    using vertex_data = V;
    using edge_data = E;

    // vertexIds: the caller's running id counter, shared by all graphs of a
    // region; not owned.
    SeqBaseGraph(int kmerSize, int* vertexIds) : kmerSize(kmerSize), vertexIds(vertexIds)
    {
        PEL_CHECK(kmerSize >= 1, "kmerSize >= 1");
    }
    SeqBaseGraph(const SeqBaseGraph&) = delete;
    SeqBaseGraph& operator=(const SeqBaseGraph&) = delete;
    virtual ~SeqBaseGraph() = default;

    Base& g() { return *this; }
    const Base& g() const { return *this; }

    V& vdata(vertex_descriptor v) { return boost::get(vertex_data_t(), g(), v); }
    const V& vdata(vertex_descriptor v) const { return boost::get(vertex_data_t(), g(), v); }
    E& edata(edge_descriptor e) { return boost::get(edge_data_t(), g(), e); }
    const E& edata(edge_descriptor e) const { return boost::get(edge_data_t(), g(), e); }
    boost::default_color_type& color(vertex_descriptor v) { return boost::get(boost::vertex_color, g(), v); }

    // Appends a vertex; its id comes from the counter.
    vertex_descriptor addVertex(V data)
    {
        data.id = (*vertexIds)++;
        return boost::add_vertex(typename Base::vertex_property_type(boost::white_color, {0, data}), g());
    }

    // Removes v with every edge touching it (a self-loop once).
    virtual bool removeVertex(vertex_descriptor v)
    {
        if (v == Base::null_vertex()) return false;
        boost::clear_vertex(v, g());
        boost::remove_vertex(v, g());
        return true;
    }

    bool isRefSource(vertex_descriptor v) const
    {
        if (refSource != Base::null_vertex()) return v == refSource;
        for (auto [it, end] = boost::in_edges(v, g()); it != end; ++it)
            if (edata(*it).isRef) return false;
        for (auto [it, end] = boost::out_edges(v, g()); it != end; ++it)
            if (edata(*it).isRef) return true;
        return boost::num_vertices(g()) == 1;
    }
    bool isRefSink(vertex_descriptor v) const
    {
        if (refSink != Base::null_vertex()) return v == refSink;
        for (auto [it, end] = boost::out_edges(v, g()); it != end; ++it)
            if (edata(*it).isRef) return false;
        for (auto [it, end] = boost::in_edges(v, g()); it != end; ++it)
            if (edata(*it).isRef) return true;
        return boost::num_vertices(g()) == 1;
    }
    vertex_descriptor get_ref_source() const
    {
        if (refSource != Base::null_vertex()) return refSource;
        for (auto [it, end] = boost::vertices(g()); it != end; ++it)
            if (isRefSource(*it)) return *it;
        return Base::null_vertex();
    }
    vertex_descriptor get_ref_sink() const
    {
        if (refSink != Base::null_vertex()) return refSink;
        for (auto [it, end] = boost::vertices(g()); it != end; ++it)
            if (isRefSink(*it)) return *it;
        return Base::null_vertex();
    }

    std::string graphName() const { return "SeqBaseGraph_kmerSize=" + std::to_string(kmerSize) + "_"; }

    int kmerSize;
    vertex_descriptor refSource = Base::null_vertex();
    vertex_descriptor refSink = Base::null_vertex();
    int* vertexIds; // not owned
};

using SeqGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
public:
    SeqKmerGraph(int kmerSize, int numPruningSamples, int* vertexIds)
        : SeqBaseGraph(kmerSize, vertexIds), numPruningSamples(numPruningSamples)
    {
    }
    // A new edge with this graph's per-sample capacity; the caller owns it.
    virtual MultiSampleEdge* createEdge(bool isRef, int multiplicity)
    {
        auto* e = new MultiSampleEdge();
        e->init(isRef, multiplicity, uint64_t(numPruningSamples));
        return e;
    }

    int numPruningSamples;
    int refSourceKmerId = -1;
    int refSinkKmerId = -1;
};

// The first out-edge of from that reaches to, if any.
template <class G>
bool findEdge(const G& graph, typename G::vertex_descriptor from, typename G::vertex_descriptor to,
              typename G::edge_descriptor* found)
{
    for (auto [it, end] = boost::out_edges(from, graph.g()); it != end; ++it)
        if (boost::target(*it, graph.g()) == to) {
            *found = *it;
            return true;
        }
    return false;
}

// An existing edge from -> to gains edge's multiplicity (and becomes a
// reference edge when either is); otherwise a copy of edge is added, and a
// reference edge marks both ends. The caller keeps edge.
template <class G>
typename G::edge_descriptor addOrUpdateEdge(G& graph, typename G::vertex_descriptor from,
                                            typename G::vertex_descriptor to, const typename G::edge_data& edge)
{
    typename G::edge_descriptor e;
    if (findEdge(graph, from, to, &e)) {
        auto& d = graph.edata(e);
        d.multiplicity += edge.multiplicity;
        d.isRef = d.isRef || edge.isRef;
        return e;
    }
    e = boost::add_edge(from, to, typename G::Base::edge_property_type(boost::white_color, edge), graph.g()).first;
    if (edge.isRef) {
        graph.vdata(from).isRef = true;
        graph.vdata(to).isRef = true;
    }
    return e;
}

// Colours the vertices reachable from v (v included) 4, all others 0.
template <class G>
void markReachable(G& graph, typename G::vertex_descriptor v, bool followIn, bool followOut)
{
    for (auto [it, end] = boost::vertices(graph.g()); it != end; ++it) graph.color(*it) = boost::white_color;
    std::vector<typename G::vertex_descriptor> stack;
    stack.reserve(std::max<size_t>(1, boost::num_vertices(graph.g()) / 2));
    graph.color(v) = boost::gray_color;
    stack.push_back(v);
    while (!stack.empty()) {
        auto u = stack.back();
        stack.pop_back();
        auto visit = [&](typename G::vertex_descriptor w) {
            if (graph.color(w) == boost::white_color) {
                graph.color(w) = boost::gray_color;
                stack.push_back(w);
            }
        };
        if (followOut)
            for (auto [it, end] = boost::out_edges(u, graph.g()); it != end; ++it) visit(boost::target(*it, graph.g()));
        if (followIn)
            for (auto [it, end] = boost::in_edges(u, graph.g()); it != end; ++it) visit(boost::source(*it, graph.g()));
        graph.color(u) = boost::black_color;
    }
}

// Whether a depth-first search along out-edges meets a vertex still on its
// stack (a grey one).
bool hasCycles(SeqKmerGraph& graph);

// Bases of the reference path: from source along the first reference
// out-edge of each vertex, up to sink or to where the path breaks off.
std::string referencePathBases(const SeqGraph& graph, SeqGraph::vertex_descriptor source,
                               SeqGraph::vertex_descriptor sink, bool includeSource, bool includeSink);

// Fatal when the graph has no reference source or sink. Returns whether the
// reference path spells the haplotype; on a difference *message (when given)
// receives the description.
bool sanityCheckReferenceGraph(const SeqGraph& graph, const Haplotype& refHaplotype, std::string* message = nullptr);

// Dot text. Vertex names: "MV_<id>_<kmer>" and "SV_<id>_<sequence>". Edges
// with 0 < multiplicity < pruneFactor are drawn dotted grey; reference
// edges get a second, red line. standalone wraps the text in a digraph.
std::string vertexName(const SeqKmerGraph& graph, SeqKmerGraph::vertex_descriptor v);
std::string vertexName(const SeqGraph& graph, SeqGraph::vertex_descriptor v);
void appendDot(const SeqKmerGraph& graph, std::string& out, int pruneFactor, bool standalone);
void appendDot(const SeqGraph& graph, std::string& out, int pruneFactor, bool standalone);
// The same text written to a file; false on a write error.
template <class G>
[[nodiscard]] bool writeDot(const G& graph, FILE* out, int pruneFactor, bool standalone)
{
    std::string text;
    appendDot(graph, text, pruneFactor, standalone);
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

} // namespace GRAPH
