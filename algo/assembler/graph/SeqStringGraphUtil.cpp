/*
 * Shrinks a sequence graph by repeated local rewrites until a cycle changes nothing or a limit is
 * reached. simplifyGraph zips simple chains once, then repeats simplifyCycle, which tries
 * diamonds, tails, suffix splitting, suffix merging and zipping in that order and, outside debug,
 * ends the cycle at the first stage that changes something. Diamonds and tails go through
 * SplitSharedSequence: its constructor finds the shared ends, buildSplitGraph lays them out in a
 * scratch graph, and update swaps that layout into the outer graph. The scratch graph draws from
 * the outer graph's id counter, so its vertices can be copied over with their ids.
 */
#include "algo/assembler/graph/SeqStringGraphUtil.h"

#include "base/Logger.h"

#include <cstdio>
#include <unordered_map>

namespace {

Logger logger("SeqGraphUtil");

using GRAPH::SeqGraph;
using GRAPH::SimpleEdge;
using V = SeqGraph::vertex_descriptor;
using E = SeqGraph::edge_descriptor;

V addSequence(SeqGraph& graph, std::string sequence)
{
    GRAPH::SeqStringVertex d;
    d.sequence = std::move(sequence);
    return graph.addVertex(d);
}

// A copy keeps sequence, mark and id; reference edges set the flag again.
V copyVertex(SeqGraph& into, const GRAPH::SeqStringVertex& from)
{
    GRAPH::SeqStringVertex d = from;
    d.isRef = false;
    return into.addVertexRecord(d);
}

// Carries over multiplicity and the reference flag alone, as a fresh edge record, so edges can be
// taken from another graph.
void link(SeqGraph& graph, V from, V to, const SimpleEdge& e)
{
    GRAPH::addOrUpdateEdge(graph, from, to, SimpleEdge(e.multiplicity, e.isRef));
}

// Walks the vertex list, restarting from the front after every change,
// until one whole walk changes nothing.
template <class F>
bool runPass(SeqGraph& graph, F&& transform)
{
    // A transform that returns true may have removed v or its neighbour, so v->next can't be
    // followed and the walk restarts. A transform must therefore return true whenever it removed a
    // vertex.
    bool changed = false;
    for (V v = graph.vertices().first; v;) {
        if (transform(v)) {
            changed = true;
            v = graph.vertices().first;
        } else {
            v = v->next;
        }
    }
    return changed;
}

// format must take the prefix as %s and then the cycle as %d. The name is only printed as a line
// ahead of the graph on standard error; no file of that name is opened here.
void dumpStage(const SeqGraph& graph, const char* format, const std::string& prefix, int cycle)
{
    char name[1024];
    std::snprintf(name, sizeof name, format, prefix.c_str(), cycle);
    std::fprintf(stderr, "%s\n", name);
    std::fflush(stderr);
    if (!GRAPH::writeDot(graph, stderr, 0, true)) logger.warn("cannot write a graph dump to standard error");
}

} // namespace

namespace GRAPH {

SplitSharedSequence::SplitSharedSequence(SeqGraph* outer, const std::vector<V>* toSplits)
    : outer(outer), toSplits(toSplits)
{
    const std::vector<V>& vs = *toSplits;
    PEL_CHECK(vs.size() >= 2, "toSplitsArg.size() >= 2");
    size_t min = SIZE_MAX;
    for (V v : vs) min = std::min(min, v->data.sequence.size());
    const std::string& first = vs[0]->data.sequence;
    size_t p = 0;
    for (bool same = true; p < min && same; p += same) {
        for (V v : vs) same = same && v->data.sequence[p] == first[p];
    }
    // The suffix may use only what the prefix left of the shortest sequence, so the two never
    // overlap. For ACGT and ACCGT the prefix is AC, which leaves 4 - 2 = 2 bases for the suffix
    // GT.
    size_t s = 0;
    for (bool same = true; s < min - p && same; s += same) {
        for (V v : vs) {
            const std::string& q = v->data.sequence;
            same = same && q[q.size() - 1 - s] == first[first.size() - 1 - s];
        }
    }
    prefix = first.substr(0, p);
    suffix = first.substr(first.size() - s);
}

void SplitSharedSequence::buildSplitGraph()
{
    splitGraph = std::make_unique<SeqGraph>(outer->kmerSize, outer->vertexIds);
    // The old entries point into the split graph that was just replaced.
    newMiddles.clear();
    prefixVertex = addSequence(*splitGraph, prefix);
    suffixVertex = addSequence(*splitGraph, suffix);
    // A sibling without exactly one edge on a side, such as a tail with no out-edge, gets
    // multiplicity 0 there and takes the reference flag from the vertex itself.
    for (V m : *toSplits) {
        const SimpleEdge toMid =
            SeqGraph::inDegree(m) == 1 ? m->in[0]->data : SimpleEdge(0, m->data.isRef);
        const SimpleEdge fromMid =
            SeqGraph::outDegree(m) == 1 ? m->out[0]->data : SimpleEdge(0, m->data.isRef);
        const std::string& seq = m->data.sequence;
        // What lies between prefix and suffix becomes a middle vertex. With prefix AC and suffix
        // GT, ACCGT yields the middle C, while ACGT has nothing left and becomes a direct edge
        // from prefix to suffix that stands for both of its old edges, so multiplicities 3 and 4
        // give 7.
        if (seq.size() > prefix.size() + suffix.size()) {
            V mid = addSequence(*splitGraph, seq.substr(prefix.size(), seq.size() - prefix.size() - suffix.size()));
            newMiddles.push_back(mid);
            link(*splitGraph, prefixVertex, mid, toMid);
            link(*splitGraph, mid, suffixVertex, fromMid);
        } else {
            link(*splitGraph, prefixVertex, suffixVertex,
                 SimpleEdge(toMid.multiplicity + fromMid.multiplicity, toMid.isRef || fromMid.isRef));
        }
    }
}

void SplitSharedSequence::update(V top, V bottom)
{
    PEL_CHECK(splitGraph != nullptr, "splitGraph != NULL");
    SeqGraph& g = *outer;
    // The siblings and their edges leave the outer graph first; their multiplicities survive in
    // the split graph. Afterwards toSplits names vertices that are gone, so buildSplitGraph can't
    // be run again on this object.
    for (V v : *toSplits) g.removeVertex(v);
    std::vector<std::pair<V, V>> copies; // split-graph vertex, outer copy
    copies.reserve(newMiddles.size());
    for (V m : newMiddles) copies.emplace_back(m, copyVertex(g, m->data));
    auto outerOf = [&](V splitVertex) {
        for (auto& [s, o] : copies)
            if (s == splitVertex) return o;
        return SeqGraph::null_vertex();
    };

    E direct;
    // True when each sibling was exactly prefix plus suffix, so there are no middles to hold
    // together.
    const bool onlyPrefixSuffix = findEdge(*splitGraph, prefixVertex, suffixVertex, &direct) &&
                                  SeqGraph::outDegree(prefixVertex) == 1;
    // An empty prefix or suffix is normally left out and the middles are tied straight to top or
    // bottom. Where that neighbour is null and middles exist, the empty vertex is still added so
    // that the middles share one end.
    const bool needPrefix = !prefix.empty() || (!top && !onlyPrefixSuffix);
    const bool needSuffix = !suffix.empty() || (!bottom && !onlyPrefixSuffix);

    V topForConnect = top;
    if (needPrefix) {
        topForConnect = copyVertex(g, prefixVertex->data);
        if (top) {
            bool ref = false;
            for (E e : prefixVertex->out) ref = ref || e->data.isRef;
            // The edge from top is new and gets multiplicity 1; the old counts from top stay on
            // the edges leaving the prefix. It is a reference edge if one of those is.
            addOrUpdateEdge(g, top, topForConnect, SimpleEdge(1, ref));
        }
    }
    V bottomForConnect = bottom;
    if (needSuffix) {
        bottomForConnect = copyVertex(g, suffixVertex->data);
        if (bottom) {
            bool ref = false;
            for (E e : suffixVertex->in) ref = ref || e->data.isRef;
            addOrUpdateEdge(g, bottomForConnect, bottom, SimpleEdge(1, ref));
        }
    }
    if (topForConnect) {
        for (E e : prefixVertex->out) {
            if (e->target == suffixVertex) {
                if (bottomForConnect) link(g, topForConnect, bottomForConnect, e->data);
            } else {
                link(g, topForConnect, outerOf(e->target), e->data);
            }
        }
    }
    if (bottomForConnect) {
        for (E e : suffixVertex->in)
            if (e->source != prefixVertex) link(g, outerOf(e->source), bottomForConnect, e->data);
    }
}

} // namespace GRAPH

bool zipChains(SeqGraph& graph)
{
    // Starts are collected before anything is changed. A later chain member has one in-edge, from
    // a vertex with one out-edge, so it can't itself be a start, and removing one chain leaves the
    // other starts in place.
    std::vector<V> starts;
    for (V v : graph.vertices()) {
        if (SeqGraph::outDegree(v) != 1) continue;
        if (SeqGraph::inDegree(v) != 1 || SeqGraph::outDegree(v->in[0]->source) > 1) starts.push_back(v);
    }
    if (starts.empty()) return false;
    bool joined = false;
    std::vector<V> chain;
    for (V start : starts) {
        chain.assign(1, start);
        while (SeqGraph::outDegree(chain.back()) == 1) {
            const V t = chain.back()->out[0]->target;
            // Requiring a single in-edge also keeps the walk from re-entering its own chain, so it
            // ends. Reference and non-reference vertices are not joined, as the zipped vertex
            // could not keep both flags.
            if (t == chain.back() || SeqGraph::inDegree(t) != 1 || t->data.isRef != start->data.isRef) break;
            chain.push_back(t);
        }
        if (chain.size() == 1) continue;
        std::string seq;
        for (V v : chain) seq += v->data.sequence;
        const V zipped = addSequence(graph, std::move(seq));
        // Out-edges are linked before in-edges. If the last vertex leads back to the first, this
        // adds zipped -> first, which the next loop then turns into a self-loop on zipped.
        for (E e : chain.back()->out) link(graph, zipped, e->target, e->data);
        for (E e : chain.front()->in) link(graph, e->source, zipped, e->data);
        for (V v : chain) graph.removeVertex(v);
        joined = true;
    }
    return joined;
}

bool collapseDiamond(SeqGraph& graph, V top)
{
    std::vector<V> middles;
    for (E e : top->out) middles.push_back(e->target);
    if (middles.size() < 2) return false;
    V bottom = SeqGraph::null_vertex();
    for (V m : middles) {
        // A single in-edge means the middle is reached from top alone, so replacing it can't cut
        // off another path.
        if (SeqGraph::outDegree(m) < 1 || SeqGraph::inDegree(m) != 1) return false;
        for (E e : m->out) {
            if (!bottom) bottom = e->target;
            if (e->target != bottom) return false;
        }
    }
    // Other vertices entering bottom would also pass through a shared suffix placed before it.
    if (SeqGraph::inDegree(bottom) != middles.size()) return false;
    GRAPH::SplitSharedSequence s(&graph, &middles);
    if (!s.prefix.empty() || !s.suffix.empty()) {
        s.buildSplitGraph();
        s.update(top, bottom);
        return true;
    }
    // The ids of the prefix and suffix vertices that were not made.
    *graph.vertexIds += 2;
    return false;
}

bool collapseTails(SeqGraph& graph, V top)
{
    std::vector<V> tails;
    for (E e : top->out) tails.push_back(e->target);
    if (tails.size() < 2) return false;
    for (V t : tails)
        if (SeqGraph::outDegree(t) != 0 || SeqGraph::inDegree(t) > 1) return false;
    GRAPH::SplitSharedSequence s(&graph, &tails);
    // Tails have no common bottom to confirm that they belong together, so at least 10 shared
    // bases are needed at one end; 9 at each end are not enough.
    if (s.prefix.size() < 10 && s.suffix.size() < 10) return false;
    s.buildSplitGraph();
    s.update(top, SeqGraph::null_vertex());
    return true;
}

bool split(SeqGraph& graph, V v)
{
    PEL_CHECK(v != SeqGraph::null_vertex(), "v != graph.null_vertex()");
    if (SeqGraph::inDegree(v) < 2) return false;
    std::vector<V> toSplit;
    // Each predecessor must lead to v alone, and v must not lead back to it, because all of them
    // are replaced below.
    for (E e : v->in) toSplit.push_back(e->source);
    for (V m : toSplit) {
        if (m == v || SeqGraph::outDegree(m) != 1 || m->out[0]->target != v) return false;
        for (E e : v->out)
            if (e->target == m) return false;
    }
    size_t min = SIZE_MAX;
    for (V m : toSplit) min = std::min(min, m->data.sequence.size());
    const std::string& first = toSplit[0]->data.sequence;
    size_t n = 0;
    for (bool same = true; n < min && same; n += same)
        for (V m : toSplit) {
            const std::string& q = m->data.sequence;
            same = same && q[q.size() - 1 - n] == first[first.size() - 1 - n];
        }
    const std::string suffix = first.substr(first.size() - n);
    ++*graph.vertexIds; // taken whatever happens next
    if (suffix.empty()) return false;
    // A reference source made up of the suffix alone would have no vertex of its own left in front
    // of the suffix, so the split is refused.
    for (V m : toSplit)
        if (graph.isRefSource(m)) {
            if (m->data.sequence.size() == suffix.size()) return false;
            break;
        }
    bool allSuffix = true;
    for (V m : toSplit) allSuffix = allSuffix && m->data.sequence.size() == suffix.size();
    // Equal predecessors have nothing left to split off; mergeSuffix handles them.
    if (allSuffix) return false;

    std::vector<E> doomed;
    // Each predecessor gets its own copy of the suffix. AACT and GCT before v become AA -> CT -> v
    // and G -> CT -> v, and mergeSuffix can later fold both CT vertices into v.
    for (V m : toSplit) {
        const E out = m->out[0];
        const V s = addSequence(graph, suffix);
        V incoming = s;
        const std::string& seq = m->data.sequence;
        if (seq.size() > suffix.size()) {
            const V p = addSequence(graph, seq.substr(0, seq.size() - suffix.size()));
            GRAPH::addOrUpdateEdge(graph, p, s, SimpleEdge(1, out->data.isRef));
            doomed.push_back(out);
            incoming = p;
        }
        link(graph, s, out->target, out->data);
        for (E e : m->in) {
            link(graph, e->source, incoming, e->data);
            doomed.push_back(e);
        }
    }
    // Removal waits until the loops over the in-edge lists are done, since it would change the
    // lists being walked.
    for (E e : doomed) graph.removeEdge(e);
    for (V m : toSplit) graph.removeVertex(m);
    return true;
}

bool mergeSuffix(SeqGraph& graph, V v)
{
    std::vector<V> prevs;
    for (E e : v->in) prevs.push_back(e->source);
    if (prevs.empty()) return false;
    for (V p : prevs) {
        // A self-loop on v would make v its own predecessor and be removed twice.
        if (p == v || p->data.sequence != prevs[0]->data.sequence || SeqGraph::outDegree(p) != 1 ||
            p->out[0]->target != v || SeqGraph::inDegree(p) < 1)
            return false;
    }
    // The shared bases move in front of v, so two CT vertices before GG become one CTGG. The edges
    // between them and v disappear, multiplicities included.
    const V n = addSequence(graph, prevs[0]->data.sequence + v->data.sequence);
    std::vector<E> doomed;
    for (V p : prevs)
        for (E e : p->in) {
            link(graph, e->source, n, e->data);
            doomed.push_back(e);
        }
    for (E e : v->out) link(graph, n, e->target, e->data);
    for (E e : doomed) graph.removeEdge(e);
    for (V p : prevs) graph.removeVertex(p);
    graph.removeVertex(v);
    return true;
}

bool simplifyCycle(SeqGraph& graph, int cycle, const std::string& prefix, bool debug)
{
    if (debug) dumpStage(graph, "%ssimplifyGraph.%d.1.dot", prefix, cycle);
    bool changed = runPass(graph, [&](V v) { return collapseDiamond(graph, v); });
    if (debug) dumpStage(graph, "%ssimplifyGraph.%d.2.diamonds.dot", prefix, cycle);
    if (changed && !debug) return true;

    // The pass stands left of || so that it runs even when an earlier stage changed the graph, as
    // happens in debug.
    changed = runPass(graph, [&](V v) { return collapseTails(graph, v); }) || changed;
    if (debug) dumpStage(graph, "%ssimplifyGraph.%d.2.tails.dot", prefix, cycle);
    if (changed && !debug) return true;

    // runPass restarts after each split, and an attempt that gets as far as comparing suffixes
    // uses up an id even if it fails. Trying each id once per cycle avoids repeating those
    // attempts, while vertices made by a split have new ids and still get their turn.
    std::vector<uint8_t> tried; // by vertex id, fresh every cycle
    changed = runPass(graph, [&](V v) {
                  const size_t id = size_t(v->data.id);
                  if (id < tried.size() && tried[id]) return false;
                  if (id >= tried.size()) tried.resize(std::max(id + 1, size_t(*graph.vertexIds)), 0);
                  tried[id] = 1;
                  return split(graph, v);
              }) ||
              changed;
    if (debug) dumpStage(graph, "%ssimplifyGraph.%d.3.split_suffix.dot", prefix, cycle);
    if (changed && !debug) return true;

    changed = runPass(graph, [&](V v) { return mergeSuffix(graph, v); }) || changed;
    if (debug) dumpStage(graph, "%ssimplifyGraph.%d.4.merge_suffix.dot", prefix, cycle);
    if (changed && !debug) return true;

    return zipChains(graph) || changed;
}

bool simplifyGraph(bool debug, SeqGraph& graph, const std::string& prefix, int maxCycles)
{
    return simplifyGraphWith(debug, graph, prefix, maxCycles, simplifyCycle);
}

bool simplifyGraphWith(bool debug, SeqGraph& graph, const std::string& prefix, int maxCycles,
                       const std::function<bool(SeqGraph&, int, const std::string&, bool)>& cycleBody)
{
    zipChains(graph);
    if (maxCycles < 1) return true;
    std::unique_ptr<SeqGraph> previous;
    for (int cycle = 0; cycle < maxCycles; ++cycle) {
        // Cycles 0 to 100 may run; still changing after those 101 counts as failure. Running out
        // of maxCycles earlier does not.
        if (cycle > 100) {
            if (debug) {
                if (logger.enabled(Logger::kWarn))
                    logger.warn("Infinite loop detected in simpliciation routines.  Writing current graph to "
                                "debugMeMark.dot");
                const std::string name = prefix + "debugMeMark.dot";
                if (FILE* f = std::fopen(name.c_str(), "w")) {
                    if (!GRAPH::writeDot(graph, f, 0, true)) logger.warn("cannot write %s", name.c_str());
                    if (std::fclose(f) != 0) logger.warn("cannot write %s", name.c_str());
                }
            }
            return false;
        }
        if (!cycleBody(graph, cycle, prefix, debug)) break;
        // Comparing needs a full copy per cycle, so it begins late: cycle 6 stores the first copy
        // and cycle 7 is the first to be compared. An equal graph ends the loop as a success.
        if (cycle > 5) {
            if (previous && sameGraph(*previous, graph)) break;
            previous = copyGraph(graph);
        }
    }
    return true;
}

std::unique_ptr<SeqGraph> copyGraph(const SeqGraph& graph)
{
    auto copy = std::make_unique<SeqGraph>(graph.kmerSize, graph.vertexIds);
    std::unordered_map<V, V> map;
    map.reserve(graph.numVertices());
    // copyVertex clears the reference flag, and linking the reference edges afterwards sets it
    // again, so all vertices come first.
    for (V v : graph.vertices()) map[v] = copyVertex(*copy, v->data);
    for (E e : graph.edges()) link(*copy, map[e->source], map[e->target], e->data);
    return copy;
}

bool sameGraph(const SeqGraph& a, const SeqGraph& b)
{
    if (a.kmerSize != b.kmerSize || a.numVertices() != b.numVertices() || a.numEdges() != b.numEdges())
        return false;
    // Vertex pointers differ between the graphs, so edge ends are compared by position in the
    // vertex list. The equal counts checked above let both lists be walked in step without testing
    // the second for its end.
    std::unordered_map<V, size_t> posA, posB;
    size_t i = 0;
    for (V va = a.vertices().first, vb = b.vertices().first; va; va = va->next, vb = vb->next, ++i) {
        if (va->data.id != vb->data.id) return false;
        posA[va] = i;
        posB[vb] = i;
    }
    for (E ea = a.edges().first, eb = b.edges().first; ea; ea = ea->next, eb = eb->next) {
        if (ea->data.multiplicity != eb->data.multiplicity || ea->data.isRef != eb->data.isRef ||
            posA[ea->source] != posB[eb->source] || posA[ea->target] != posB[eb->target])
            return false;
    }
    return true;
}
