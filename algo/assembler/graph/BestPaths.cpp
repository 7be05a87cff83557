/*
 * Reads candidate haplotypes out of assembly graphs in two ways. The K-best search walks the
 * sequence graph from the reference source in post-order, merges the finished lists of a vertex's
 * targets into its own, and spells bases only for the source's list; its arrays are tied together
 * by the vertex index, which must be assigned before the walk. The exhaustive reader walks the
 * k-mer graph the same way, but each list holds complete records, so it stops at a fixed record
 * cap. Both keep an explicit stack in place of recursion.
 */
#include "algo/assembler/graph/BestPaths.h"

#include "base/FatalCheck.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>

namespace {

using GRAPH::SeqGraph;
using V = SeqGraph::vertex_descriptor;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// One memoised path of a vertex: its score and where it continues (the
// entry of the next vertex's list), so that a list holds no bases; the
// bases are spelled only for the source's paths.
struct Entry {
    double score;
    uint32_t next;      // vertex index, kNone at the sink
    uint32_t nextEntry; // index into that vertex's list
    bool isRef;
};

// The current head of one out-edge during the merge: the path that takes this edge and goes on as
// entry index of target's list.
struct Candidate {
    int64_t key;
    double weight; // normalised log10 share of the edge
    uint32_t target;
    uint32_t index;
    bool isRef;
};

// Max-heap with the tie rules of the path order: a pushed entry rises past
// strictly smaller parents only; a sinking entry follows the larger child
// (the left one on a tie) while that child is strictly larger.
class CandidateHeap {
public:
    void clear() { a_.clear(); }
    bool empty() const { return a_.empty(); }
    void push(const Candidate& c)
    {
        a_.push_back(c);
        size_t i = a_.size() - 1;
        while (i > 0) {
            const size_t p = (i - 1) / 2;
            if (!(a_[p].key < a_[i].key)) break;
            std::swap(a_[p], a_[i]);
            i = p;
        }
    }
    // The heap must not be empty. With a single item the assignment is to itself, and the loop
    // ends at once.
    Candidate pop()
    {
        const Candidate top = a_[0];
        a_[0] = a_.back();
        a_.pop_back();
        for (size_t i = 0;;) {
            const size_t l = 2 * i + 1, r = l + 1;
            if (l >= a_.size()) break;
            const size_t c = (r < a_.size() && a_[r].key > a_[l].key) ? r : l;
            if (!(a_[c].key > a_[i].key)) break;
            std::swap(a_[c], a_[i]);
            i = c;
        }
        return top;
    }
    // Gives write access without re-sifting, so a caller may change keys only in a way that keeps
    // their order.
    std::vector<Candidate>& items() { return a_; }

private:
    std::vector<Candidate> a_;
};

// Scores are compared as integers in units of 1e-8, so differences below that resolution become
// ties: log10(0.5) gives -30103000.
int64_t keyOf(double total) { return int64_t(std::llround(total * 100000000.0)); }

// vertices, lists and done are parallel arrays addressed by vertex index.
struct Search {
    SeqGraph& graph;
    unsigned K;
    V sink;
    std::vector<V> vertices;
    std::vector<std::vector<Entry>> lists;
    std::vector<uint8_t> done;
    CandidateHeap heap;

    // Builds vertex u's list; every target's list is ready.
    void buildList(uint32_t u)
    {
        V v = vertices[u];
        std::vector<Entry>& list = lists[u];
        // A dead end other than the sink keeps an empty list, which marks it as not leading to the
        // sink. The sink's one entry, with score 0, is the base that all longer paths extend.
        if (SeqGraph::outDegree(v) == 0) {
            if (v == sink) list.push_back(Entry{0, kNone, 0, true});
            return;
        }
        heap.clear();
        double W = 0;
        for (auto e : graph.outEdges(v)) {
            const uint32_t t = uint32_t(SeqGraph::target(e)->index);
            // Skipped before W is summed, so edges that cannot reach the sink take no share from
            // the others.
            if (lists[t].empty()) continue;
            const double w = std::max(double(graph.edata(e).multiplicity), 0.5);
            const double lw = std::log10(w);
            // Entry 0 is the target's best path, since lists are filled best first.
            const double total = lw + lists[t][0].score;
            heap.push(Candidate{keyOf(total), lw, t, 0, graph.edata(e).isRef});
            W += w;
        }
        if (heap.empty()) return;
        // Normalising shifts every key alike, so the heap order stands.
        const double lW = std::log10(W);
        for (Candidate& c : heap.items()) {
            c.weight -= lW;
            c.key = keyOf(c.weight + lists[c.target][c.index].score);
        }
        // Merges the sorted target lists with at most one candidate per out-edge in the heap. With
        // edge scores -0.125 and -0.602 and target lists {0, -1} and {0}, the first pop yields
        // -0.125 and puts -1.125 back, so -0.602 comes second.
        while (list.size() < K && !heap.empty()) {
            Candidate c = heap.pop();
            const Entry& next = lists[c.target][c.index];
            list.push_back(Entry{c.weight + next.score, c.target, c.index, next.isRef && c.isRef});
            if (c.index + 1 < lists[c.target].size()) {
                ++c.index;
                c.key = keyOf(c.weight + lists[c.target][c.index].score);
                heap.push(c);
            }
        }
    }

    // Post-order over the out-edges without recursion: deep graphs are
    // common before simplification.
    void compute(uint32_t root)
    {
        std::vector<std::pair<uint32_t, size_t>> stack{{root, 0}};
        // Marked when pushed, not when finished, so a vertex is stacked once. Without cycles, a
        // marked target cannot still be on the stack, so its list is complete when buildList reads
        // it.
        done[root] = 1;
        while (!stack.empty()) {
            // u and next refer into the top frame and dangle after emplace_back. That is why next
            // advances before the push and the loop restarts right after it.
            auto& [u, next] = stack.back();
            const auto& out = graph.outEdges(vertices[u]);
            if (next < out.size()) {
                const uint32_t t = uint32_t(SeqGraph::target(out[next++])->index);
                if (!done[t]) {
                    done[t] = 1;
                    stack.emplace_back(t, 0);
                }
                continue;
            }
            buildList(u);
            stack.pop_back();
        }
    }
};

} // namespace

void findKBestPaths(GRAPH::SeqGraph& graph, unsigned K, std::vector<PathRecord>& out)
{
    out.clear();
    Search s{graph, K, SeqGraph::null_vertex(), {}, {}, {}, {}};
    s.vertices.reserve(graph.numVertices());
    for (V v : graph.vertices()) {
        // The search uses index as the position in its arrays, so this numbering has to stay in
        // place until the bases are spelled.
        v->index = s.vertices.size();
        v->data.id = int(s.vertices.size());
        s.vertices.push_back(v);
    }
    s.lists.resize(s.vertices.size());
    s.done.assign(s.vertices.size(), 0);
    const V source = graph.get_ref_source();
    s.sink = graph.get_ref_sink();
    PEL_CHECK(source != SeqGraph::null_vertex(), "graph.get_ref_source() != graph.null_vertex()");
    PEL_CHECK(s.sink != SeqGraph::null_vertex(), "graph.get_ref_sink() != graph.null_vertex()");
    const uint32_t root = uint32_t(source->index);
    // If the sink cannot be reached, the source's list stays empty and so does out.
    s.compute(root);

    out.reserve(s.lists[root].size());
    for (const Entry& first : s.lists[root]) {
        PathRecord r;
        r.score = first.score;
        r.isReference = first.isRef;
        r.bases = s.vertices[root]->data.sequence;
        // Follows the next and nextEntry links down to the sink's entry. A source that is also the
        // sink yields its own sequence alone.
        for (const Entry* e = &first; e->next != kNone; e = &s.lists[e->next][e->nextEntry])
            r.bases += s.vertices[e->next]->data.sequence;
        out.push_back(std::move(r));
    }
}

bool enumerateKmerPaths(const GRAPH::KmerPathGraph& graph, std::vector<PathRecord>& out, bool trace)
{
    using KPG = GRAPH::KmerPathGraph;
    const size_t n = graph.kmers.size();
    const size_t k = size_t(graph.k);
    // Records the caller already had lie before this position; a failed run cuts out back to it.
    const size_t outStart = out.size();
    std::vector<std::vector<PathRecord>> lists(n);
    std::vector<uint8_t> visited(n, 0);
    size_t held = 0; // records in all lists and in out

    auto finish = [&](size_t i) {
        const KPG::Kmer& km = graph.kmers[i];
        std::vector<PathRecord>& list = lists[i];
        // A dead end starts one record with empty bases. Its endFlag is handed on unchanged to
        // every path built from it.
        if (km.outPaths.empty()) {
            PathRecord r;
            r.isReference = km.is_ref;
            r.startFlag = km.is_ref && km.startOnce;
            r.endFlag = km.is_ref && km.endOnce;
            list.push_back(std::move(r));
            ++held;
        }
        if (!trace) return;
        std::fprintf(stderr, "kmer %d%s\n", int(i), km.inPaths.empty() ? "*" : "");
        std::fflush(stderr);
        for (size_t j = 0; j < list.size(); ++j) {
            const PathRecord& r = list[j];
            std::fprintf(stderr, "%d bases=%s,%s%s%s,score=%d*.00000001\n", int(j), r.bases.c_str(),
                         r.isReference ? "R" : "", r.startFlag ? "S" : "", r.endFlag ? "E" : "",
                         int(std::lround(r.score * 100000000)));
            std::fflush(stderr);
        }
    };

    struct Frame {
        size_t kmer;
        size_t next; // index into the k-mer's out-paths
    };
    std::vector<Frame> stack;
    for (size_t root = 0; root < n; ++root) {
        const KPG::Kmer& rk = graph.kmers[root];
        if (rk.not_valid || !rk.inPaths.empty()) continue;
        if (!visited[root]) {
            visited[root] = 1;
            stack.push_back(Frame{root, 0});
        }
        while (!stack.empty()) {
            Frame& f = stack.back();
            const KPG::Kmer& km = graph.kmers[f.kmer];
            if (f.next == km.outPaths.size()) {
                // Copied because f dangles once the frame is popped.
                const size_t done = f.kmer;
                stack.pop_back();
                finish(done);
                continue;
            }
            const KPG::Path& p = graph.paths[size_t(km.outPaths[f.next])];
            const size_t t = size_t(p.end_kmer_id);
            // The out-path is not advanced yet: when t is finished, this frame looks at the same
            // path again and then finds t's list filled.
            if (!visited[t]) {
                visited[t] = 1;
                stack.push_back(Frame{t, 0});
                continue;
            }
            ++f.next;
            std::vector<PathRecord>& list = lists[f.kmer];
            const std::vector<PathRecord>& tail = lists[t];
            // t may be this very k-mer: only the records present now count.
            const size_t count = tail.size();
            if (held + count > kMaxKmerPathRecords) {
                out.resize(outStart);
                return false;
            }
            held += count;
            list.reserve(list.size() + count);
            for (size_t j = 0; j < count; ++j) {
                const PathRecord& r = tail[j];
                PathRecord made;
                made.bases.reserve(p.seq.size() + (r.bases.size() > k ? r.bases.size() - k : 0));
                made.bases = p.seq;
                // Drops the tail's first k bases as the overlap with p.seq: for k = 3, ACGT and
                // tail CGTAA give ACGTAA. A dead end's empty bases must skip this, because append
                // throws when k lies past the end.
                if (!r.bases.empty()) made.bases.append(r.bases, k, std::string::npos);
                made.isReference = p.isRef && r.isReference;
                // Set anew at each step, so a finished path carries the flag of its first k-mer.
                made.startFlag = km.is_ref && km.startOnce;
                made.endFlag = r.endFlag;
                list.push_back(std::move(made));
            }
        }
        // The root's records are copied, not moved, so they count once in its list and once more
        // in out.
        if (held + lists[root].size() > kMaxKmerPathRecords) {
            out.resize(outStart);
            return false;
        }
        held += lists[root].size();
        out.insert(out.end(), lists[root].begin(), lists[root].end());
    }
    return true;
}
