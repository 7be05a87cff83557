/*
 * Recycles the memory blocks of finished graphs within a thread, and walks, checks and prints the
 * two graph kinds declared in the header. Record pools draw blocks through takeBlock and hand them
 * back through returnBlock, which share one thread-local cache. The reference check spells the
 * path with referencePathBases before comparing it with the haplotype. Dot output of both graphs
 * runs through the same edge and vertex templates, where vertexName is the node identifier, so it
 * must give the same text in either pass.
 */
#include "algo/assembler/graph/SeqBaseGraph.h"

#include <cstring>

namespace GRAPH {

namespace detail {

namespace {

// Per thread: spare blocks by size, at most kKeepBytes in all.
constexpr size_t kKeepBytes = size_t(8) << 20;
struct BlockCache {
    std::vector<std::pair<size_t, std::vector<void*>>> bySize;
    size_t bytes = 0;
    ~BlockCache()
    {
        for (auto& [size, blocks] : bySize)
            for (void* b : blocks) ::operator delete(b);
    }
    // The returned reference holds only until another new size is added, since that may move the
    // lists. A linear search does, as there is at most one size per pooled record type.
    std::vector<void*>& list(size_t size)
    {
        for (auto& [s, blocks] : bySize)
            if (s == size) return blocks;
        bySize.emplace_back(size, std::vector<void*>());
        return bySize.back().second;
    }
};
thread_local BlockCache tlsBlocks;

} // namespace

// A spare block serves only a request of exactly its size and still holds old bytes; the pools
// construct their records in place.
void* takeBlock(size_t bytes)
{
    std::vector<void*>& spare = tlsBlocks.list(bytes);
    if (spare.empty()) return ::operator new(bytes);
    void* b = spare.back();
    spare.pop_back();
    tlsBlocks.bytes -= bytes;
    return b;
}

// The size must be the one given to takeBlock, because the block is filed for reuse under it.
void returnBlock(void* block, size_t bytes)
{
    // The limit covers all sizes together: with 8,000,000 bytes spare, a 500,000-byte block is
    // freed, as 8,500,000 exceeds 8,388,608.
    if (tlsBlocks.bytes + bytes > kKeepBytes) {
        ::operator delete(block);
        return;
    }
    tlsBlocks.list(bytes).push_back(block);
    tlsBlocks.bytes += bytes;
}

} // namespace detail

namespace {

template <class G>
void appendEdges(const G& graph, std::string& out, int pruneFactor)
{
    for (auto e : graph.edges()) {
        const auto& d = graph.edata(e);
        const std::string from = vertexName(graph, G::source(e));
        const std::string to = vertexName(graph, G::target(e));
        out += '\t';
        out += from;
        out += " -> ";
        out += to;
        out += " [";
        // With pruneFactor 2, multiplicity 1 is dotted, while 0 and 2 stay solid.
        if (d.multiplicity > 0 && d.multiplicity < pruneFactor) out += "style=dotted,color=grey,";
        out += "label=\"";
        out += d.toString();
        out += "\"];\n";
        if (d.isRef) {
            out += '\t';
            out += from;
            out += " -> ";
            out += to;
            out += " [color=red];\n";
        }
    }
}

template <class G, class Label>
void appendVertices(const G& graph, std::string& out, Label label)
{
    for (auto v : graph.vertices()) {
        out += '\t';
        out += vertexName(graph, v);
        out += " [label=\"";
        label(v, out);
        // A zero mark is skipped, since appending it would put a zero byte into the text.
        if (graph.vdata(v).mark) out += graph.vdata(v).mark;
        out += "\",shape=box]\n";
    }
}

} // namespace

bool hasCycles(SeqKmerGraph& graph)
{
    using V = SeqKmerGraph::vertex_descriptor;
    for (V v : graph.vertices()) graph.color(v) = white_color;
    bool found = false;
    // Depth-first along out-edges; a grey target is on the current path.
    std::vector<std::pair<V, size_t>> stack;
    // Starting from each vertex that is still white also covers parts no earlier root reaches.
    for (V root : graph.vertices()) {
        if (graph.color(root) != white_color) continue;
        graph.color(root) = gray_color;
        stack.emplace_back(root, 0);
        while (!stack.empty()) {
            auto& [v, next] = stack.back();
            if (next == v->out.size()) {
                graph.color(v) = black_color;
                stack.pop_back();
                continue;
            }
            // The target is copied and next advanced before emplace_back, which may move the stack
            // and invalidate both references.
            const V t = SeqKmerGraph::target(v->out[next++]);
            if (graph.color(t) == gray_color) {
                found = true;
            } else if (graph.color(t) == white_color) {
                graph.color(t) = gray_color;
                stack.emplace_back(t, 0);
            }
        }
    }
    return found;
}

std::string referencePathBases(const SeqGraph& graph, SeqGraph::vertex_descriptor source,
                               SeqGraph::vertex_descriptor sink, bool includeSource, bool includeSink)
{
    std::string text;
    if (includeSource) text += graph.vdata(source).sequence;
    if (source == SeqGraph::null_vertex()) return text;
    // For AC -> G -> TT along reference edges the result is ACGTT with both ends included and G
    // with neither. A null sink is never met, so the walk then runs until a vertex has no
    // reference out-edge.
    for (auto v = source;;) {
        SeqGraph::vertex_descriptor next = SeqGraph::null_vertex();
        for (auto e : graph.outEdges(v))
            if (graph.edata(e).isRef) {
                next = SeqGraph::target(e);
                break;
            }
        if (next == SeqGraph::null_vertex()) return text;
        if (next == sink) {
            if (includeSink) text += graph.vdata(next).sequence;
            return text;
        }
        text += graph.vdata(next).sequence;
        v = next;
    }
}

bool sanityCheckReferenceGraph(const SeqGraph& graph, const Haplotype& refHaplotype, std::string* message)
{
    const auto source = graph.get_ref_source();
    PEL_CHECK(source != SeqGraph::null_vertex(), "graph.get_ref_source() != graph.null_vertex()");
    const auto sink = graph.get_ref_sink();
    PEL_CHECK(sink != SeqGraph::null_vertex(), "graph.get_ref_sink() != graph.null_vertex()");
    const std::string path = referencePathBases(graph, source, sink, true, true);
    // Compared like a length-limited string: a zero byte ends both.
    if (std::strncmp(path.c_str(), refHaplotype.bases, refHaplotype.length) == 0) return true;
    if (message) {
        char buf[1024];
        // Text beyond 1023 characters is cut off, so long paths may show only in part.
        std::snprintf(buf, sizeof buf,
                      "Mismatch between the reference haplotype and the reference path. for graph %s graph = %s "
                      "haplotype = %.*s",
                      graph.graphName().c_str(), path.c_str(), int(refHaplotype.length), refHaplotype.bases);
        *message = buf;
    }
    return false;
}

std::string vertexName(const SeqKmerGraph& graph, SeqKmerGraph::vertex_descriptor v)
{
    const MultiSampleKmerVertex& d = graph.vdata(v);
    std::string s = "MV_" + std::to_string(d.id) + "_";
    // The k-mer bytes may sit inside a longer sequence, so the length bounds the copy.
    if (d.kmer) s.append(d.kmer->bytes, d.kmer->length);
    return s;
}

std::string vertexName(const SeqGraph& graph, SeqGraph::vertex_descriptor v)
{
    const SeqStringVertex& d = graph.vdata(v);
    return "SV_" + std::to_string(d.id) + "_" + d.sequence;
}

void appendDot(const SeqKmerGraph& graph, std::string& out, int pruneFactor, bool standalone)
{
    if (standalone) out += "digraph assemblyGraphs {\n";
    appendEdges(graph, out, pruneFactor);
    appendVertices(graph, out, [&](SeqKmerGraph::vertex_descriptor v, std::string& o) {
        const Kmer* k = graph.vdata(v).kmer;
        if (!k || k->length == 0) return;
        // A vertex with a predecessor adds one base to it, so ACG -> CGT is labelled ACG and T.
        if (SeqKmerGraph::inDegree(v) > 0)
            o += k->bytes[k->length - 1];
        else
            o.append(k->bytes, k->length);
    });
    if (standalone) out += "}\n";
}

void appendDot(const SeqGraph& graph, std::string& out, int pruneFactor, bool standalone)
{
    if (standalone) out += "digraph assemblyGraphs {\n";
    appendEdges(graph, out, pruneFactor);
    appendVertices(graph, out,
                   [&](SeqGraph::vertex_descriptor v, std::string& o) { o += graph.vdata(v).sequence; });
    if (standalone) out += "}\n";
}

} // namespace GRAPH
