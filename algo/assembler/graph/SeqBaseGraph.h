#pragma once

// The directed graphs of local assembly: the k-mer graph that reads are
// threaded into and the sequence graph it is converted to. Vertex handles
// stay valid until that very vertex is removed; vertex and edge lists keep
// insertion order, which the id numbering and the dot dumps show.

#include "algo/assembler/haplotype/Haplotype.h"
#include "base/FatalCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

// One k-mer text. Records belong to the k-mer dictionary; bytes point into an
// input sequence or into a text the dictionary keeps alive.
struct Kmer {
    uint64_t length = 0;
    const char* bytes = nullptr;
    uint64_t hash = 0;
};

namespace GRAPH {

// Scratch colours of the traversals.
enum Color : uint8_t { white_color = 0, gray_color = 1, black_color = 4 };

// Out- or in-edges of a vertex: two entries inline (most k-mer vertices
// have one of each), more on the heap. Erasing keeps the order.
template <class T>
class EdgeVec {
public:
    EdgeVec() = default;
    EdgeVec(const EdgeVec&) = delete;
    EdgeVec& operator=(const EdgeVec&) = delete;
    ~EdgeVec() { delete[] heap_; }

    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T operator[](size_t i) const { return data()[i]; }

    void push_back(T v)
    {
        if (size_ == cap_) {
            T* bigger = new T[cap_ * 2];
            std::copy(begin(), end(), bigger);
            delete[] heap_;
            heap_ = bigger;
            cap_ *= 2;
        }
        data()[size_++] = v;
    }
    void erase(T v)
    {
        T* p = std::find(begin(), end(), v);
        PEL_CHECK(p != end(), "rng.first != rng.second");
        std::copy(p + 1, end(), p);
        --size_;
    }

private:
    T* data() { return heap_ ? heap_ : inline_; }
    const T* data() const { return heap_ ? heap_ : inline_; }
    T inline_[2];
    T* heap_ = nullptr;
    uint32_t size_ = 0, cap_ = 2;
};

// Memory blocks of finished graphs, kept for the thread's next graphs so
// that each region's build does not fetch (and fault in) fresh pages.
namespace detail {
void* takeBlock(size_t bytes);
void returnBlock(void* block, size_t bytes);
} // namespace detail

// Records of one type in blocks that never move; freed records are reused.
template <class T>
class RecordPool {
public:
    RecordPool() = default;
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;
    ~RecordPool()
    {
        for (void* b : blocks_) detail::returnBlock(b, kBytes);
    }
    template <class... A>
    T* make(A&&... args)
    {
        void* slot;
        if (free_) {
            slot = free_;
            free_ = static_cast<Cell*>(free_)->next;
        } else {
            if (used_ == kBlock || blocks_.empty()) {
                blocks_.push_back(detail::takeBlock(kBytes));
                used_ = 0;
            }
            slot = static_cast<Cell*>(blocks_.back()) + used_++;
        }
        return new (slot) T(std::forward<A>(args)...);
    }
    void destroy(T* p)
    {
        p->~T();
        Cell* c = reinterpret_cast<Cell*>(p);
        c->next = free_;
        free_ = c;
    }

private:
    static constexpr size_t kBlock = 256;
    union Cell {
        alignas(T) unsigned char bytes[sizeof(T)];
        void* next;
    };
    static_assert(alignof(Cell) <= alignof(std::max_align_t), "blocks come from operator new");
    static constexpr size_t kBytes = sizeof(Cell) * kBlock;
    std::vector<void*> blocks_;
    size_t used_ = 0;
    void* free_ = nullptr;
};

// A directed graph with vertex data V and edge data E. Vertex and edge
// handles are stable pointers, valid until that very vertex or edge is
// removed. Vertices and edges are kept in insertion order; every vertex
// keeps its out- and in-edges in insertion order; removals keep the order
// of what remains.
template <class V, class E>
class DirectedGraph {
public:
    struct VertexRec;
    struct EdgeRec {
        EdgeRec(VertexRec* s, VertexRec* t, const E& d) : source(s), target(t), data(d) {}
        VertexRec* source;
        VertexRec* target;
        E data;
        uint8_t color = white_color;
        EdgeRec* prev = nullptr;
        EdgeRec* next = nullptr;
    };
    struct VertexRec {
        explicit VertexRec(const V& d) : data(d) {}
        V data;
        uint64_t index = 0; // scratch mark of the clean-up steps
        uint8_t color = white_color;
        EdgeVec<EdgeRec*> out, in;
        VertexRec* prev = nullptr;
        VertexRec* next = nullptr;
    };
    using vertex_descriptor = VertexRec*;
    using edge_descriptor = EdgeRec*;
    using vertex_data = V;
    using edge_data = E;

    // Forward range over an intrusive list.
    template <class R>
    struct ListRange {
        struct iterator {
            R* p;
            R* operator*() const { return p; }
            iterator& operator++()
            {
                p = p->next;
                return *this;
            }
            bool operator!=(const iterator& o) const { return p != o.p; }
            bool operator==(const iterator& o) const { return p == o.p; }
        };
        R* first;
        iterator begin() const { return {first}; }
        iterator end() const { return {nullptr}; }
    };

    DirectedGraph() = default;
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;
    ~DirectedGraph()
    {
        for (EdgeRec* e = edgeHead_; e;) {
            EdgeRec* n = e->next;
            edgePool_.destroy(e);
            e = n;
        }
        for (VertexRec* v = vertexHead_; v;) {
            VertexRec* n = v->next;
            vertexPool_.destroy(v);
            v = n;
        }
    }

    static vertex_descriptor null_vertex() { return nullptr; }

    ListRange<VertexRec> vertices() const { return {vertexHead_}; }
    ListRange<EdgeRec> edges() const { return {edgeHead_}; }
    const EdgeVec<EdgeRec*>& outEdges(vertex_descriptor v) const { return v->out; }
    const EdgeVec<EdgeRec*>& inEdges(vertex_descriptor v) const { return v->in; }
    size_t numVertices() const { return numVertices_; }
    size_t numEdges() const { return numEdges_; }
    static vertex_descriptor source(edge_descriptor e) { return e->source; }
    static vertex_descriptor target(edge_descriptor e) { return e->target; }
    static size_t inDegree(vertex_descriptor v) { return v->in.size(); }
    static size_t outDegree(vertex_descriptor v) { return v->out.size(); }

    V& vdata(vertex_descriptor v) { return v->data; }
    const V& vdata(vertex_descriptor v) const { return v->data; }
    E& edata(edge_descriptor e) { return e->data; }
    const E& edata(edge_descriptor e) const { return e->data; }
    uint8_t& color(vertex_descriptor v) { return v->color; }
    uint8_t color(vertex_descriptor v) const { return v->color; }

    // Appends a vertex (colour 0, index 0) holding data.
    vertex_descriptor addVertexRecord(const V& data)
    {
        VertexRec* v = vertexPool_.make(data);
        link(vertexHead_, vertexTail_, v);
        ++numVertices_;
        return v;
    }
    // Appends an edge holding a copy of data.
    edge_descriptor addEdge(vertex_descriptor from, vertex_descriptor to, const E& data)
    {
        EdgeRec* e = edgePool_.make(from, to, data);
        link(edgeHead_, edgeTail_, e);
        from->out.push_back(e);
        to->in.push_back(e);
        ++numEdges_;
        return e;
    }
    void removeEdge(edge_descriptor e)
    {
        e->source->out.erase(e);
        e->target->in.erase(e);
        unlink(edgeHead_, edgeTail_, e);
        edgePool_.destroy(e);
        --numEdges_;
    }
    // Removes every edge touching v: in-edges first, then out-edges, each
    // once (a self-loop is one edge).
    void clearVertex(vertex_descriptor v)
    {
        while (!v->in.empty()) removeEdge(v->in[0]);
        while (!v->out.empty()) removeEdge(v->out[0]);
    }
    // v must have no edges left.
    void removeVertexRecord(vertex_descriptor v)
    {
        unlink(vertexHead_, vertexTail_, v);
        vertexPool_.destroy(v);
        --numVertices_;
    }

private:
    template <class R>
    static void link(R*& head, R*& tail, R* r)
    {
        r->prev = tail;
        r->next = nullptr;
        (tail ? tail->next : head) = r;
        tail = r;
    }
    template <class R>
    static void unlink(R*& head, R*& tail, R* r)
    {
        (r->prev ? r->prev->next : head) = r->next;
        (r->next ? r->next->prev : tail) = r->prev;
    }

    RecordPool<VertexRec> vertexPool_;
    RecordPool<EdgeRec> edgePool_;
    VertexRec* vertexHead_ = nullptr;
    VertexRec* vertexTail_ = nullptr;
    EdgeRec* edgeHead_ = nullptr;
    EdgeRec* edgeTail_ = nullptr;
    size_t numVertices_ = 0;
    size_t numEdges_ = 0;
};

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
        heap_.clear();
        heap_.reserveFor(capacity + 1);
        heap_.push(uint64_t(int64_t(mult)));
        currentSingleSampleMultiplicity = uint64_t(int64_t(mult));
    }
    void addSupport(int w)
    {
        multiplicity += w;
        currentSingleSampleMultiplicity += uint64_t(int64_t(w));
    }
    void flushSingleSampleMultiplicity()
    {
        heap_.push(currentSingleSampleMultiplicity);
        currentSingleSampleMultiplicity = 0;
        if (heap_.size() == singleSampleCapacity + 1) heap_.popSmallest();
    }
    int getPruningMultiplicity() const { return int(heap_.top()); }
    // Kept per-sample counts, in heap order.
    std::vector<uint64_t> singleSampleMultiplicities() const { return {heap_.begin(), heap_.end()}; }

    uint64_t currentSingleSampleMultiplicity = 0;
    uint64_t singleSampleCapacity = 1;

private:
    // Min-heap kept inline for the usual one to three samples, so that a new
    // edge allocates nothing of its own.
    class SmallHeap {
    public:
        void clear() { size_ = 0; }
        void reserveFor(uint64_t n)
        {
            if (n > kInline && spill_.size() < n) spill_.resize(n);
        }
        void push(uint64_t v)
        {
            data()[size_++] = v;
            std::push_heap(data(), data() + size_, std::greater<uint64_t>());
        }
        void popSmallest()
        {
            std::pop_heap(data(), data() + size_, std::greater<uint64_t>());
            --size_;
        }
        uint64_t top() const { return data()[0]; }
        uint64_t size() const { return size_; }
        const uint64_t* begin() const { return data(); }
        const uint64_t* end() const { return data() + size_; }

    private:
        static constexpr uint64_t kInline = 4;
        uint64_t* data() { return spill_.empty() ? inline_ : spill_.data(); }
        const uint64_t* data() const { return spill_.empty() ? inline_ : spill_.data(); }
        uint64_t inline_[kInline];
        uint64_t size_ = 0;
        std::vector<uint64_t> spill_;
    };
    SmallHeap heap_;
};

template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    using Base = DirectedGraph<V, E>;
    using vertex_descriptor = typename Base::vertex_descriptor;
    using edge_descriptor = typename Base::edge_descriptor;

    // vertexIds: the caller's running id counter, shared by all graphs of a
    // region; not owned.
    SeqBaseGraph(int kmerSize, int* vertexIds) : kmerSize(kmerSize), vertexIds(vertexIds)
    {
        PEL_CHECK(kmerSize >= 1, "kmerSize >= 1");
    }
    SeqBaseGraph(const SeqBaseGraph&) = delete;
    SeqBaseGraph& operator=(const SeqBaseGraph&) = delete;
    virtual ~SeqBaseGraph() = default;

    // Appends a vertex; its id comes from the counter.
    vertex_descriptor addVertex(V data)
    {
        data.id = (*vertexIds)++;
        return this->addVertexRecord(data);
    }

    // Removes v with every edge touching it (a self-loop once).
    virtual bool removeVertex(vertex_descriptor v)
    {
        if (v == Base::null_vertex()) return false;
        this->clearVertex(v);
        this->removeVertexRecord(v);
        // A recorded end must not outlive its vertex.
        if (v == refSource) refSource = Base::null_vertex();
        if (v == refSink) refSink = Base::null_vertex();
        return true;
    }

    bool isRefSource(vertex_descriptor v) const
    {
        if (refSource != Base::null_vertex()) return v == refSource;
        for (auto e : v->in)
            if (e->data.isRef) return false;
        for (auto e : v->out)
            if (e->data.isRef) return true;
        return this->numVertices() == 1;
    }
    bool isRefSink(vertex_descriptor v) const
    {
        if (refSink != Base::null_vertex()) return v == refSink;
        for (auto e : v->out)
            if (e->data.isRef) return false;
        for (auto e : v->in)
            if (e->data.isRef) return true;
        return this->numVertices() == 1;
    }
    vertex_descriptor get_ref_source() const
    {
        if (refSource != Base::null_vertex()) return refSource;
        for (auto v : this->vertices())
            if (isRefSource(v)) return v;
        return Base::null_vertex();
    }
    vertex_descriptor get_ref_sink() const
    {
        if (refSink != Base::null_vertex()) return refSink;
        for (auto v : this->vertices())
            if (isRefSink(v)) return v;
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
    for (auto e : graph.outEdges(from))
        if (G::target(e) == to) {
            *found = e;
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
    e = graph.addEdge(from, to, edge);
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
    for (auto u : graph.vertices()) graph.color(u) = white_color;
    std::vector<typename G::vertex_descriptor> stack;
    stack.reserve(std::max<size_t>(1, graph.numVertices() / 2));
    graph.color(v) = gray_color;
    stack.push_back(v);
    auto visit = [&](typename G::vertex_descriptor w) {
        if (graph.color(w) == white_color) {
            graph.color(w) = gray_color;
            stack.push_back(w);
        }
    };
    while (!stack.empty()) {
        auto u = stack.back();
        stack.pop_back();
        if (followOut)
            for (auto e : graph.outEdges(u)) visit(G::target(e));
        if (followIn)
            for (auto e : graph.inEdges(u)) visit(G::source(e));
        graph.color(u) = black_color;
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
