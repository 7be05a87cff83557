/*
 * Answers questions about the assembly graphs and dumps them as text: a cycle test on the k-mer
 * graph, a check that the sequence graph's reference path matches the reference haplotype, and dot
 * output for both graph types. The dot writers share two templates that find the right vertexName
 * overload through the graph type, so a vertex line and the edges touching it use the same name.
 * The cycle test overwrites the vertex colours, so marks left by an earlier traversal do not
 * survive it.
 */
#include "algo/assembler/SeqBaseGraph.h"

#include <cstring>

namespace GRAPH {

namespace {

// Boost takes visitors by value and copies them, so the result is written through a pointer to the
// caller's flag rather than kept in the visitor.
struct CycleVisitor : boost::default_dfs_visitor {
    bool* found;
    explicit CycleVisitor(bool* f) : found(f) {}
    template <class Edge, class Graph>
    void back_edge(Edge, const Graph&) const
    {
        *found = true;
    }
};

template <class G>
void appendEdges(const G& graph, std::string& out, int pruneFactor)
{
    for (auto [it, end] = boost::edges(graph.g()); it != end; ++it) {
        const auto& d = graph.edata(*it);
        const std::string from = vertexName(graph, boost::source(*it, graph.g()));
        const std::string to = vertexName(graph, boost::target(*it, graph.g()));
        out += '\t';
        out += from;
        out += " -> ";
        out += to;
        out += " [";
        // With pruneFactor 3, multiplicities 1 and 2 are dotted and 3 is drawn plain; an edge of
        // multiplicity 0 also stays plain.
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
    for (auto [it, end] = boost::vertices(graph.g()); it != end; ++it) {
        out += '\t';
        out += vertexName(graph, *it);
        out += " [label=\"";
        label(*it, out);
        // A zero mark means none and must not be appended, as it would put a zero byte into the
        // text.
        if (graph.vdata(*it).mark) out += graph.vdata(*it).mark;
        out += "\",shape=box]\n";
    }
}

} // namespace

bool hasCycles(SeqKmerGraph& graph)
{
    auto colors = boost::get(boost::vertex_color, graph.g());
    // depth_first_visit does not reset colours itself, and a vertex left coloured by an earlier
    // traversal would be skipped as a starting point.
    for (auto [it, end] = boost::vertices(graph.g()); it != end; ++it) graph.color(*it) = boost::white_color;
    bool found = false;
    // One search covers only what its root reaches, so each vertex still white starts another.
    // Finished vertices are black by then, and an edge into them is not reported as a back edge.
    for (auto [it, end] = boost::vertices(graph.g()); it != end; ++it)
        if (graph.color(*it) == boost::white_color)
            boost::depth_first_visit(graph.g(), *it, CycleVisitor(&found), colors);
    return found;
}

std::string referencePathBases(const SeqGraph& graph, SeqGraph::vertex_descriptor source,
                               SeqGraph::vertex_descriptor sink, bool includeSource, bool includeSink)
{
    std::string text;
    if (includeSource) text += graph.vdata(source).sequence;
    if (source == SeqGraph::null_vertex()) return text;
    for (auto v = source;;) {
        SeqGraph::vertex_descriptor next = SeqGraph::null_vertex();
        for (auto [it, end] = boost::out_edges(v, graph.g()); it != end; ++it)
            if (graph.edata(*it).isRef) {
                next = boost::target(*it, graph.g());
                break;
            }
        // The path breaks off before the sink: the bases gathered so far are returned, and the
        // caller gets no other sign of it.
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
    // The k-mer bytes carry a length and need not end in a zero byte, hence the counted append.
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
    // A vertex with a predecessor shows only its last base, since the others repeat the
    // predecessor's. ACG -> CGT is labelled "ACG" and "T", so the labels along a path spell its
    // sequence.
    appendVertices(graph, out, [&](SeqKmerGraph::vertex_descriptor v, std::string& o) {
        const Kmer* k = graph.vdata(v).kmer;
        if (!k || k->length == 0) return;
        if (boost::in_degree(v, graph.g()) > 0)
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
