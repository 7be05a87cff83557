/*
 * Removes weakly supported chains from a k-mer graph, either by a multiplicity threshold or by
 * log-odds scores. The threshold form for read threading and the adaptive form collect chains,
 * choose the ones to drop, colour and remove their edges, then drop isolated vertices; the multi-k
 * form walks its chains directly and colours what it keeps. The adaptive form selects twice on the
 * unchanged graph, first to estimate an error rate and then to apply it. Colours and vertex
 * indices are scratch fields that each pass sets afresh, and a chain set must not be used once
 * edges are gone.
 */
#include "algo/assembler/graph/GraphPruning.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace GRAPH {

using V = SeqKmerGraph::vertex_descriptor;
using E = SeqKmerGraph::edge_descriptor;

namespace {

// Byte comparison of two k-mer texts, a proper prefix first.
int compareKmers(const SeqKmerGraph& graph, V a, V b)
{
    const Kmer* x = graph.vdata(a).kmer;
    const Kmer* y = graph.vdata(b).kmer;
    // A vertex without a k-mer counts as an empty text, so it sorts before every non-empty one and
    // memcmp gets length 0.
    const uint64_t lx = x ? x->length : 0, ly = y ? y->length : 0;
    const int c = std::memcmp(x ? x->bytes : "", y ? y->bytes : "", std::min(lx, ly));
    if (c != 0) return c;
    return lx < ly ? -1 : lx > ly ? 1 : 0;
}

bool hasRefEdge(const ChainSet& set, const Chain& c)
{
    for (const ChainStep* s = set.begin(c); s != set.end(c); ++s)
        if (s->edge->isRef) return true;
    return false;
}

// Binary max-heap of chain scores with the exact sift order (push: sift
// up; pop: last to the top, sift down), so ties resolve reproducibly.
class ScoreQueue {
public:
    ScoreQueue(const SeqKmerGraph& graph, const ChainSet& set) : graph_(graph), set_(set) {}
    bool empty() const { return heap_.empty(); }
    void push(ChainScore s)
    {
        heap_.push_back(s);
        for (size_t i = heap_.size() - 1; i > 0;) {
            const size_t p = (i - 1) / 2;
            if (!before(heap_[i], heap_[p])) break;
            std::swap(heap_[i], heap_[p]);
            i = p;
        }
    }
    ChainScore pop()
    {
        const ChainScore top = heap_[0];
        std::swap(heap_[0], heap_.back());
        heap_.pop_back();
        for (size_t i = 0, n = heap_.size();;) {
            size_t best = i;
            const size_t l = 2 * i + 1, r = l + 1;
            if (l < n && before(heap_[l], heap_[best])) best = l;
            if (r < n && before(heap_[r], heap_[best])) best = r;
            if (best == i) break;
            std::swap(heap_[i], heap_[best]);
            i = best;
        }
        return top;
    }

private:
    // Higher score first, then the smaller start k-mer. Chains with equal scores and the same
    // start compare as equal, and only the sift order decides between them.
    bool before(const ChainScore& a, const ChainScore& b) const
    {
        if (a.score != b.score) return a.score > b.score;
        return compareKmers(graph_, set_.start(set_.chains[a.chain]), set_.start(set_.chains[b.chain])) < 0;
    }
    const SeqKmerGraph& graph_;
    const ChainSet& set_;
    std::vector<ChainScore> heap_;
};

// Picks the chain holding the single strongest edge; ties go to the chain with more steps, then to
// the larger start k-mer, the reverse of the queue's tie rule. The set must not be empty.
uint32_t seedChain(const SeqKmerGraph& graph, const ChainSet& set)
{
    uint32_t best = 0;
    int bestMax = -1;
    for (uint32_t i = 0; i < set.chains.size(); ++i) {
        const Chain& c = set.chains[i];
        int m = 0;
        for (const ChainStep* s = set.begin(c); s != set.end(c); ++s) m = std::max(m, s->edge->multiplicity);
        bool better = i == 0 || m > bestMax;
        if (!better && m == bestMax) {
            const Chain& b = set.chains[best];
            better = c.count > b.count ||
                     (c.count == b.count && compareKmers(graph, set.start(c), set.start(b)) > 0);
        }
        if (better) {
            best = i;
            bestMax = m;
        }
    }
    return best;
}

// Chains to prune (not selected), in chain order.
void selectionPass(const SeqKmerGraph& graph, const ChainSet& set, int maxVariants, double rate, double lod,
                   double seedLod, std::vector<uint32_t>& pruned)
{
    pruned.clear();
    const size_t nChains = set.chains.size();
    // seedChain needs at least one chain.
    if (nChains == 0) return;
    const double x = roundedErrorProbability(rate);

    // Dense vertex numbers through the scratch index.
    std::vector<V> byIndex;
    byIndex.reserve(graph.numVertices());
    for (V v : graph.vertices()) {
        v->index = byIndex.size();
        byIndex.push_back(v);
    }
    const size_t nv = byIndex.size();

    // Junction lists: key 2 * vertex (start list) or 2 * vertex + 1 (end
    // list), bucketed stably so that each list keeps chain order.
    struct Entry {
        uint64_t key;
        ChainScore score;
    };
    std::vector<Entry> entries;
    std::vector<int> seeds(nv, 0);
    for (uint32_t i = 0; i < nChains; ++i) {
        const Chain& c = set.chains[i];
        double l, r;
        chainScores(graph, set, c, x, &l, &r);
        const V s = set.start(c), t = c.last;
        // Each side qualifies by itself, so a chain can be reachable from one end only, or stand
        // in two lists and be queued twice.
        if (l >= lod) entries.push_back({2 * s->index, {i, l}});
        if (r >= lod) entries.push_back({2 * t->index + 1, {i, r}});
        // Counts, per vertex, the ends of chains that are strong on both sides; a chain that
        // returns to its start counts twice there.
        if (l >= seedLod && r >= seedLod) {
            ++seeds[s->index];
            ++seeds[t->index];
        }
    }
    // Counting sort: after the prefix sums, list k occupies offsets[k] up to offsets[k + 1]. Keys
    // 0, 2, 2 give offsets 0, 1, 1, 3, so list 2 holds positions 1 and 2.
    std::vector<uint32_t> offsets(2 * nv + 1, 0);
    for (const Entry& e : entries) ++offsets[e.key + 1];
    for (size_t k = 1; k < offsets.size(); ++k) offsets[k] += offsets[k - 1];
    std::vector<ChainScore> lists(entries.size());
    {
        // A moving copy of the list starts; offsets itself must stay intact for visit.
        std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
        for (const Entry& e : entries) lists[fill[e.key]++] = e.score;
    }

    ScoreQueue queue(graph, set);
    std::vector<uint8_t> visited(nv, 0), usedStart(nv, 0), selected(nChains, 0);
    // Queues the qualifying chains that start or end at v, once per vertex, so selection spreads
    // outwards from chains already chosen.
    auto visit = [&](V v) {
        if (visited[v->index]) return;
        for (uint64_t k = 2 * v->index; k < 2 * v->index + 2; ++k)
            for (uint32_t j = offsets[k]; j < offsets[k + 1]; ++j) queue.push(lists[j]);
        visited[v->index] = 1;
    };

    // The seed enters whatever its own log-odds are, ahead of every finite score.
    queue.push({seedChain(graph, set), DBL_MAX});
    std::vector<V> seedVertices;
    // Vertices where at least three strong chain ends meet are opened at once, without waiting for
    // the selection to reach them.
    for (size_t i = 0; i < nv; ++i)
        if (seeds[i] >= 3) seedVertices.push_back(byIndex[i]);
    // Sorting by id makes the push order, and with it the resolution of ties, independent of the
    // vertex list's order.
    std::sort(seedVertices.begin(), seedVertices.end(),
              [&](V a, V b) { return graph.vdata(a).id < graph.vdata(b).id; });
    for (V v : seedVertices) visit(v);

    // With a negative limit nothing is selected and every chain is listed as pruned; the caller
    // then spares those with a reference edge.
    if (maxVariants >= 0) {
        int variants = 0;
        while (!queue.empty()) {
            ChainScore top = queue.pop();
            while (selected[top.chain] && !queue.empty()) top = queue.pop();
            // Reached with a selected chain only when the queue ran out on duplicates.
            if (selected[top.chain]) break;
            selected[top.chain] = 1;
            const Chain& c = set.chains[top.chain];
            const V s = set.start(c);
            int variant = 0;
            // The first selected chain from a start vertex is free, and each further one from
            // there counts as a variant.
            if (usedStart[s->index])
                variant = 1;
            else
                usedStart[s->index] = 1;
            visit(s);
            visit(c.last);
            variants += variant;
            // Tested after selection, so the chain that passes the limit is still kept: with
            // maxVariants 0, the first extra branch stays and then the loop ends.
            if (variants > maxVariants) break;
        }
    }
    for (uint32_t i = 0; i < nChains; ++i)
        if (!selected[i]) pruned.push_back(i);
}

} // namespace

void collectChains(SeqKmerGraph& graph, ChainSet& out)
{
    out.steps.clear();
    out.chains.clear();
    std::vector<V> queue;
    for (V v : graph.vertices()) {
        // Sources stay white, but having no in-edges they can never be the end of a chain and are
        // not queued again.
        v->color = white_color; // reached-set mark
        if (SeqKmerGraph::inDegree(v) == 0) queue.push_back(v);
    }
    for (size_t head = 0; head < queue.size(); ++head) {
        const V s = queue[head];
        for (E first : graph.outEdges(s)) {
            Chain c;
            c.first = uint32_t(out.steps.size());
            for (E e = first;;) {
                out.steps.push_back({e->source, e->target, &e->data});
                c.weight += e->data.multiplicity;
                const V t = e->target;
                // A chain ends at a dead end, a fork or a merge. In A-B-C with C going on to D and
                // E, the first chain is AB, BC, and C then starts the chains CD and CE.
                if (t == s || SeqKmerGraph::outDegree(t) != 1 || SeqKmerGraph::inDegree(t) >= 2) break;
                e = t->out[0];
            }
            c.count = uint32_t(out.steps.size()) - c.first;
            c.last = out.steps.back().target;
            out.chains.push_back(c);
            // Each end vertex is queued once, so its outgoing chains are collected once even when
            // several chains meet there.
            if (c.last->color == white_color) {
                c.last->color = black_color;
                queue.push_back(c.last);
            }
        }
    }
}

void removeChainEdges(SeqKmerGraph& graph, const ChainSet& set, const std::vector<uint32_t>& chains)
{
    // All edges are coloured before any is removed, because the steps are matched by the address
    // of the edge data. A chain listed twice does no harm.
    for (E e : graph.edges()) e->color = white_color;
    // The step records the edge data; the record holding it is the edge.
    for (uint32_t i : chains)
        for (const ChainStep* s = set.begin(set.chains[i]); s != set.end(set.chains[i]); ++s)
            for (E e : graph.outEdges(s->source))
                if (&e->data == s->edge) e->color = black_color;
    for (E e = graph.edges().first; e;) {
        // Read first, since e may no longer be used after removeEdge.
        E next = e->next;
        if (e->color == black_color) graph.removeEdge(e);
        e = next;
    }
}

void pruneLowWeightChains(SeqKmerGraph& graph, int pruneFactor)
{
    ChainSet set;
    collectChains(graph, set);
    std::vector<uint32_t> pruned;
    for (uint32_t i = 0; i < set.chains.size(); ++i) {
        bool keep = false;
        // One good edge saves the whole chain: with pruneFactor 2, multiplicities 1, 3, 1 stay and
        // 1, 1 go.
        for (const ChainStep* s = set.begin(set.chains[i]); s != set.end(set.chains[i]) && !keep; ++s)
            keep = s->edge->isRef || s->edge->getPruningMultiplicity() >= pruneFactor;
        if (!keep) pruned.push_back(i);
    }
    removeChainEdges(graph, set, pruned);
    removeIsolatedVertices(graph);
}

void pruneLowWeightChainsMultiK(SeqKmerGraph& graph, int pruneFactor)
{
    if (pruneFactor < 1) return;
    // Black means keep here, the opposite of removeChainEdges.
    for (E e : graph.edges()) e->color = white_color;
    auto strong = [&](E e) { return e->data.isRef || e->data.getPruningMultiplicity() >= pruneFactor; };
    std::vector<E> chain;
    for (V v : graph.vertices()) {
        const size_t in = SeqKmerGraph::inDegree(v), out = SeqKmerGraph::outDegree(v);
        // Chains start at forks, merges, the reference source and sources with an out-edge. The
        // walk below stops at the same kinds of vertex or at a dead end, so it cannot circle
        // forever and the rest is covered from there.
        if (!(out >= 2 || in >= 2 || graph.isRefSource(v) || (in == 0 && out >= 1))) continue;
        for (E e : graph.outEdges(v)) {
            chain.assign(1, e);
            bool isStrong = strong(e);
            V t = e->target;
            if (SeqKmerGraph::outDegree(t) == 1 && SeqKmerGraph::inDegree(t) <= 1) {
                while (!graph.isRefSource(t)) {
                    E next = t->out[0];
                    chain.push_back(next);
                    isStrong = isStrong || strong(next);
                    t = next->target;
                    if (SeqKmerGraph::outDegree(t) != 1 || SeqKmerGraph::inDegree(t) > 1) break;
                }
            }
            if (isStrong)
                for (E c : chain) c->color = black_color;
        }
    }
    for (E e = graph.edges().first; e;) {
        E next = e->next;
        if (e->color != black_color) graph.removeEdge(e);
        e = next;
    }
    removeIsolatedVertices(graph);
}

double digamma(double x)
{
    PEL_CHECK(x > 0, "x > 0.");
    // Close to zero, digamma is -1/x minus Euler's constant to good accuracy.
    if (x <= 1e-5) return -1 / x - 0.5772156649015329;
    // digamma(x) = digamma(x + 1) - 1/x up to 49, then the asymptotic
    // series; the terms are subtracted innermost first, as the recursion does.
    double steps[64];
    // x is positive and grows by 1 up to 49, so at most 49 of the 64 slots are used; 47.5 stores
    // 47.5 and 48.5 and ends at 49.5.
    int n = 0;
    while (x < 49) {
        steps[n++] = x;
        x += 1;
    }
    const double b = 1 / (x * x);
    double r = std::log(x) - 0.5 / x - ((b / -252 + 0.008333333333333333) * b + 0.08333333333333333) * b;
    while (n > 0) r -= 1 / steps[--n];
    return r;
}

double roundedErrorProbability(double rate)
{
    // Rate 0 means no errors: the phred value would be infinite.
    if (!(rate > 0)) return 0;
    // Rounds to the nearest whole phred value: rate 0.005 is 23.01, becomes 23, and returns as
    // about 0.00501.
    const int q = int(std::floor(-10 * std::log10(rate) + 0.5));
    return std::exp(-q * 2.302585092994046 * 0.1);
}

// Adds up natural-log terms and converts to base 10 with the last factor, 1/ln 10. others must be
// positive, or digamma stops the program. With x = 0, -log(x) is infinite, so a positive
// multiplicity scores plus infinity and passes any finite threshold.
double lodScore(int multiplicity, int others, double x)
{
    const double m = multiplicity, d = others, f = m + 1;
    const double g = std::exp(digamma(d) - digamma(f));
    // Equals (1 - x) / ((1 - x) + g * x), which lies near 1 when x or g is small.
    const double y = (1 - x) / (1 - (1 - g) * x);
    // The term built from u closely follows the binary entropy of y without taking logarithms: y =
    // 0.5 gives u = 0.25 and 0.6875, against ln 2 = 0.693.
    const double u = (1 - y) * y;
    // lgamma_r writes the sign here instead of to a global. It can be ignored because all
    // arguments are positive.
    int sign = 0;
    const double lbeta = lgamma_r(d, &sign) + lgamma_r(f, &sign) - lgamma_r(d + f, &sign);
    return (lbeta + (std::log1p(-x) - std::log(x)) * y * m + ((33 * u + 11) * u / (20 * u + 2)) * m) *
           0.4342944819032518;
}

void chainScores(const SeqKmerGraph& graph, const ChainSet& set, const Chain& c, double x, double* left,
                 double* right)
{
    const V s = set.start(c);
    *left = 0;
    // A start without in-edges, like an end without out-edges below, is no junction and scores 0,
    // which passes only a threshold of 0 or less.
    if (SeqKmerGraph::inDegree(s) > 0) {
        const int a = set.firstEdge(c).multiplicity;
        // The edge competes with its siblings plus one: out-edges of 10 and 2 score the weaker one
        // as 2 against 11. A lone edge still gets others = 1, which keeps digamma's argument
        // positive.
        int sum = 0;
        for (E e : graph.outEdges(s)) sum += e->data.multiplicity;
        *left = lodScore(a, sum - a + 1, x);
    }
    const V t = c.last;
    *right = 0;
    if (SeqKmerGraph::outDegree(t) > 0) {
        const int b = set.lastEdge(c).multiplicity;
        int sum = 0;
        for (E e : graph.inEdges(t)) sum += e->data.multiplicity;
        *right = lodScore(b, sum - b + 1, x);
    }
}

void pruneChainsAdaptively(SeqKmerGraph& graph, int maxVariants, double errorRate, double lod, double seedLod)
{
    ChainSet set;
    collectChains(graph, set);
    std::vector<uint32_t> pruned;
    selectionPass(graph, set, maxVariants, errorRate, lod, seedLod, pruned);
    // Despite its name, kept sums the last-edge multiplicities of the chains the first pass would
    // prune.
    double kept = 0, all = 0;
    for (uint32_t i : pruned) kept += set.lastEdge(set.chains[i]).multiplicity;
    for (const Chain& c : set.chains) all += c.weight;
    // Pruned last edges of 1 and 2 against a total weight of 600 give rate 0.005. The guard makes
    // an empty graph yield 0 instead of dividing by zero.
    const double rate = kept / (all > 0 ? all : 1);
    selectionPass(graph, set, maxVariants, rate, lod, seedLod, pruned);
    // Reference chains are spared only now, so they take part in the rate estimate and in both
    // selections like any other chain.
    std::erase_if(pruned, [&](uint32_t i) { return hasRefEdge(set, set.chains[i]); });
    removeChainEdges(graph, set, pruned);
    removeIsolatedVertices(graph);
}

} // namespace GRAPH
