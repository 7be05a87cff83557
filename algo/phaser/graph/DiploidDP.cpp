// The diploid dynamic programme: two paths through the split feature thread
// graph, one per haplotype, keeping as many feature threads as possible
// consistent with one of them.
//
// Paths and matched-thread lists are shared between nodes: each locus adds
// one entry per haplotype to an arena, pointing at its parent's entry, so a
// region of L loci costs O(L) rather than O(L^2). Only the winning candidate
// of a node is materialised.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/phaser/graph/FeatureThreadSolver.h"
#include "base/FatalCheck.h"

namespace {

using ThreadPos = std::vector<std::pair<int, int>>;

// One haplotype's state at the current locus. Finished threads hang off matched, while threads
// still being followed are in threadPos; the two indices are -1 for an empty list.
struct HaplotypeInfo {
    int32_t path = -1;    // last entry in the path arena
    int32_t matched = -1; // last entry in the matched arena
    int matchedLen = 0;
    // Pairs of thread index and the index, within that thread, of the feature at the current
    // locus.
    ThreadPos threadPos;
    // Total cost of the breaks taken, subtracted from the score.
    int penalty = 0;
};

// A pair of vertices at one locus, one for each haplotype. The pair is unordered, so a swap of
// haplotypes is handled on the transition and not by a second node.
struct DiploidNode {
    std::pair<int32_t, int32_t> vs;
    std::pair<HaplotypeInfo, HaplotypeInfo> haps;
    // Distinct threads in both matched lists. Thread positions advance with
    // the loci, so a thread finishes on both haplotypes at the same locus or
    // on one only: the count grows by the distinct newly finished threads.
    int matchedUnion = 0;
    int score = 0;
};

// A singly linked list cell. Links are indices rather than pointers because the arena vectors move
// their entries when they grow; a parent of -1 ends the list.
struct ArenaEntry {
    int32_t value;
    int32_t parent;
};

} // namespace

// Working storage for one run over one graph. It dereferences graph_ on construction, so the
// caller checks that pointer first.
struct FeatureThreadSolver::Dp {
    FeatureThreadSolver& s;
    const FeatureThreadGraph& g;
    std::vector<ArenaEntry> paths, matched;
    // Stamps for counting distinct threads without clearing a set.
    std::vector<uint32_t> stamp;
    // Stamps start at 0, so 0 must never be a live generation or untouched threads would seem
    // already counted.
    uint32_t generation = 0;

    Dp(FeatureThreadSolver& solver) : s(solver), g(*solver.graph_), stamp(solver.threads_.size(), 0) {}

    uint32_t nextGeneration()
    {
        // On wrap-around old stamps could equal new generations, so the array is cleared once and
        // counting restarts at 1.
        if (++generation == 0) {
            std::fill(stamp.begin(), stamp.end(), 0);
            generation = 1;
        }
        return generation;
    }

    // Size of the union of both lists: {3, 5} and {5, 7} give 3, because the second 5 finds its
    // stamp already set.
    int distinct(const std::vector<int>& a, const std::vector<int>& b)
    {
        const uint32_t gen = nextGeneration();
        int n = 0;
        for (const auto* list : {&a, &b})
            for (int t : *list)
                if (stamp[size_t(t)] != gen) {
                    stamp[size_t(t)] = gen;
                    ++n;
                }
        return n;
    }

    // The same union count over live threads; positions are ignored, so a thread followed on both
    // haplotypes counts once.
    int distinct(const ThreadPos& a, const ThreadPos& b)
    {
        const uint32_t gen = nextGeneration();
        int n = 0;
        for (const auto* list : {&a, &b})
            for (const auto& tp : *list)
                if (stamp[size_t(tp.first)] != gen) {
                    stamp[size_t(tp.first)] = gen;
                    ++n;
                }
        return n;
    }

    // The source's thread positions moved on to feature f: kept ones into
    // next, finished ones into done.
    void advance(const ThreadPos& source, PhaseFeature f, ThreadPos& next, std::vector<int>& done) const
    {
        // The outputs are emptied first, so neither may be the source list itself.
        next.clear();
        done.clear();
        // A thread has three ways to go: one at its last feature is finished, one whose next
        // feature is f or has no allele moves on, and any other is dropped and no longer supports
        // this haplotype. With three features, a thread at position 1 can move to 2 and is
        // reported as done one locus later.
        for (const auto& [t, p] : source) {
            const auto& fs = s.threads_[size_t(t)].features;
            PEL_CHECK(size_t(p) < fs.size(), "position < thread size");
            if (size_t(p) + 1 == fs.size())
                done.push_back(t);
            else if (fs[size_t(p) + 1] == f || fs[size_t(p) + 1].allele < 0)
                next.emplace_back(t, p + 1);
        }
    }

    // Finished and live threads can be added up without overlap, since a thread does not finish on
    // one haplotype while it is still live on the other.
    int totalMatch(const DiploidNode& n) { return n.matchedUnion + distinct(n.haps.first.threadPos, n.haps.second.threadPos); }

    std::vector<int32_t> pathOf(int32_t tail) const
    {
        std::vector<int32_t> vs;
        // The chain runs from the last locus back to the first, hence the reversal.
        for (int32_t i = tail; i >= 0; i = paths[size_t(i)].parent) vs.push_back(paths[size_t(i)].value);
        std::reverse(vs.begin(), vs.end());
        return vs;
    }

    // Threads live at the last locus have not been moved to the matched list, so both sources are
    // needed for the full support.
    std::set<int> supportOf(const HaplotypeInfo& h) const
    {
        std::set<int> out;
        for (int32_t i = h.matched; i >= 0; i = matched[size_t(i)].parent) out.insert(matched[size_t(i)].value);
        for (const auto& tp : h.threadPos) out.insert(tp.first);
        return out;
    }

    void debugPrint(const DiploidNode& n)
    {
        const HaplotypeInfo& h0 = n.haps.first;
        const HaplotypeInfo& h1 = n.haps.second;
        std::fprintf(stderr, "(V%d M%d T%d P%d, V%d M%d T%d P%d) TotalMatch=%d, Score=%d ", n.vs.first, h0.matchedLen,
                     int(h0.threadPos.size()), h0.penalty, n.vs.second, h1.matchedLen, int(h1.threadPos.size()),
                     h1.penalty, totalMatch(n), n.score);
        const auto p0 = pathOf(h0.path), p1 = pathOf(h1.path);
        for (size_t k = 0; k < p0.size() && k < p1.size(); ++k) {
            const PhaseFeature& a = g.v2features[size_t(p0[k])];
            std::fprintf(stderr, "%d/%d/%d,", a.locus, a.allele, g.v2features[size_t(p1[k])].allele);
        }
        std::fputc(' ', stderr);
        for (int h = 0; h < 2; ++h) {
            std::fputs(h ? "\nThread_pos1:" : "\nThread_pos0:", stderr);
            const ThreadPos& tps = h ? h1.threadPos : h0.threadPos;
            for (size_t i = 0; i < tps.size(); ++i) std::fprintf(stderr, " %d:R%d:%d", int(i), tps[i].first, tps[i].second);
        }
        std::fputc(' ', stderr);
    }
};

// Tests whether the support exclusive to each haplotype is even enough, as a deviation from half
// in units of the square root of the total. 10 against 2 gives 2 * 4 / sqrt(12), about 2.3, and
// passes; 20 against 4 gives 2 * 8 / sqrt(24), about 3.3, and fails.
bool FeatureThreadSolver::balanced(int e0, int e1)
{
    const int x = e0 + e1;
    const int h = x / 2;
    // x = 0 makes z not a number, which fails the test.
    const double z = 2.0 * double(h - std::min(e0, e1)) / std::sqrt(double(x));
    return z < 3.0;
}

// Tells whether thread t, from feature depth on, can follow some path of the graph that starts at
// v. Results are memoised by vertex, thread and depth, so branches that meet again are not walked
// twice.
bool FeatureThreadSolver::fullMatch(int32_t v, int t, int depth)
{
    const auto& f = threads_[size_t(t)].features;
    // Running past the last feature means that everything matched; a negative depth is no match.
    if (depth < 0 || size_t(depth) >= f.size()) return depth >= 0;
    const MatchKey key{v, t, depth};
    if (const auto it = fullMatchMemo_.find(key); it != fullMatchMemo_.end()) return it->second;
    const FeatureThreadGraph& g = *graph_;
    const PhaseFeature& tf = f[size_t(depth)];
    const PhaseFeature& vf = g.v2features[size_t(v)];
    PEL_CHECK(tf.locus == vf.locus, "thread and vertex share a locus");
    bool ok;
    // A missing allele on either side agrees with anything.
    if (tf.allele >= 0 && vf.allele >= 0 && tf.allele != vf.allele)
        ok = false;
    else if (size_t(depth) + 1 == f.size() || g.outDegree(v) == 0)
        ok = true;
    else {
        ok = false;
        // One successor that carries the rest of the thread is enough. A vertex without outgoing
        // edges was accepted above, as the path breaks there and cannot contradict the thread.
        for (int32_t e : g.outEdges(v))
            if (fullMatch(g.edge(e).target, t, depth + 1)) {
                ok = true;
                break;
            }
    }
    fullMatchMemo_.emplace(key, ok);
    return ok;
}

// Works locus by locus: it builds the vertex pairs, picks the best predecessor of each, then adds
// the threads that start there. It returns false when no final pair scores above 0 or the support
// is unbalanced; haplotypes is then empty, while homozygous and support keep what the caller
// passed in.
bool FeatureThreadSolver::callDipoldyByDP(std::vector<std::vector<PhaseFeature>>& haplotypes,
                                          std::vector<uint8_t>& homozygous, std::vector<std::set<int>>& support)
{
    PEL_CHECK(graph_ != nullptr, "graph != NULL");
    // The memo refers to vertex numbers of one graph, so results from an earlier run must not
    // survive.
    fullMatchMemo_.clear();
    Dp dp(*this);
    const FeatureThreadGraph& g = *graph_;

    // The loci in feature-list order, their features, starting threads and vertices.
    std::vector<int32_t> loci;
    std::vector<std::vector<PhaseFeature>> locusFeatures;
    std::map<int32_t, int> loc2Varidx;
    for (const PhaseFeature& f : features_) {
        // Only neighbouring features are compared, so features_ has to be grouped by locus; a
        // locus that came back later would open a second entry.
        if (loci.empty() || loci.back() != f.locus) {
            loci.push_back(f.locus);
            locusFeatures.emplace_back();
            loc2Varidx[f.locus] = int(loci.size()) - 1;
        }
        locusFeatures.back().push_back(f);
    }
    const size_t n = loci.size();
    std::vector<std::vector<int>> starting(n);
    for (size_t t = 0; t < threads_.size(); ++t) {
        // An empty thread has no first locus and takes no part.
        if (threads_[t].features.empty()) continue;
        const auto it = loc2Varidx.find(threads_[t].features.front().locus);
        PEL_CHECK(it != loc2Varidx.end(), "loc2Varidx.count(first locus)");
        starting[size_t(it->second)].push_back(int(t));
    }
    std::vector<std::vector<int32_t>> vertices(n);
    for (int32_t v = 0; v < g.vertexCount(); ++v) {
        const auto it = loc2Varidx.find(g.v2features[size_t(v)].locus);
        if (it != loc2Varidx.end()) vertices[size_t(it->second)].push_back(v);
    }
    if (debug_)
        for (size_t j = 0; j < n; ++j) {
            std::fprintf(stderr, "idx %d loc %d nFeature %d nThread %d nV %d : ", int(j), loci[j],
                         int(locusFeatures[j].size()), int(starting[j].size()), int(vertices[j].size()));
            for (int t : starting[j]) std::fprintf(stderr, " R%d", t);
            std::fputc('\n', stderr);
        }

    // Two layers are enough, since older choices live on in the arenas.
    std::vector<DiploidNode> prev, cur;
    ThreadPos tp0, tp1;
    std::vector<int> done0, done1;
    for (size_t p = 0; p < n; ++p) {
        const auto& vs = vertices[p];
        PEL_CHECK(!vs.empty(), "every locus has a vertex");
        cur.clear();
        // Starting j at i includes a vertex paired with itself, the homozygous case. Three
        // vertices give 6 nodes instead of 9.
        for (size_t i = 0; i < vs.size(); ++i)
            for (size_t j = i; j < vs.size(); ++j) {
                DiploidNode node;
                node.vs = {vs[i], vs[j]};
                cur.push_back(std::move(node));
            }
        debugLine("Dynamic programming for varidx %d Loc %d nV %d Node %d\n", int(p), loci[p], int(vs.size()),
                  int(cur.size()));

        // Starting threads agreeing with vertex v, or with no allele: at most
        // this many threads a break can cost.
        auto startAgreeing = [&](int32_t v) {
            int k = 0;
            for (int t : starting[p]) {
                const PhaseFeature& f = threads_[size_t(t)].features.front();
                k += f == g.v2features[size_t(v)] || f.allele < 0;
            }
            return k;
        };

        for (size_t si = 0; si < cur.size(); ++si) {
            DiploidNode& S = cur[si];
            const int32_t b0 = S.vs.first, b1 = S.vs.second;
            // The first locus has no predecessor, so its nodes just open their two paths, with
            // zero penalty and no threads yet.
            if (p == 0) {
                S.haps.first.path = int32_t(dp.paths.size());
                dp.paths.push_back({b0, -1});
                S.haps.second.path = int32_t(dp.paths.size());
                dp.paths.push_back({b1, -1});
                continue;
            }
            if (debug_) {
                const PhaseFeature &f0 = g.v2features[size_t(b0)], &f1 = g.v2features[size_t(b1)];
                std::fprintf(stderr, "Update node %d (V%d %d/%d,V%d %d/%d) :\n ", int(si), b0, f0.locus, f0.allele,
                             b1, f1.locus, f1.allele);
            }
            const PhaseFeature bf0 = g.v2features[size_t(b0)], bf1 = g.v2features[size_t(b1)];
            const int s0 = startAgreeing(b0), s1 = startAgreeing(b1);
            int bestScore = 0;
            int bestNode = -1;
            bool bestSwapped = false;
            for (size_t vi = 0; vi < prev.size(); ++vi) {
                const DiploidNode& V = prev[vi];
                // Both ways of joining the stored pair to this one are tried. The swapped one
                // comes first and a later candidate must score strictly higher, so a tie stays
                // with the swap.
                for (const bool swapped : {true, false}) {
                    const int32_t a0 = swapped ? V.vs.second : V.vs.first;
                    const int32_t a1 = swapped ? V.vs.first : V.vs.second;
                    const HaplotypeInfo& h0 = swapped ? V.haps.second : V.haps.first;
                    const HaplotypeInfo& h1 = swapped ? V.haps.first : V.haps.second;
                    const bool edge0 = g.hasEdge(a0, b0), edge1 = g.hasEdge(a1, b1);
                    // Without an edge, a haplotype may pass only where the graph itself breaks:
                    // the old vertex has no way out or the new one no way in.
                    if (!(edge0 || g.outDegree(a0) == 0 || g.inDegree(b0) == 0)) continue;
                    if (!(edge1 || g.outDegree(a1) == 0 || g.inDegree(b1) == 0)) continue;
                    dp.advance(h0.threadPos, bf0, tp0, done0);
                    dp.advance(h1.threadPos, bf1, tp1, done1);
                    // Taken before the advance, from the threads live at the previous locus. A
                    // break costs the smaller of this and the agreeing starting threads, so with t
                    // = 4 and s0 = 6 it costs 4, and with no live threads on one side it costs
                    // nothing.
                    const int t = int(std::min(h0.threadPos.size(), h1.threadPos.size()));
                    const int pen0 = h0.penalty + (edge0 ? 0 : std::min(t, s0));
                    const int pen1 = h1.penalty + (edge1 ? 0 : std::min(t, s1));
                    // Threads starting at this locus are not counted yet. They depend on the
                    // node's own vertices and would add the same amount for each predecessor, so
                    // the choice does not change.
                    const int matches = V.matchedUnion + dp.distinct(done0, done1) + dp.distinct(tp0, tp1);
                    const int score = matches - pen0 - pen1;
                    // The first linked candidate is taken whatever its score, as penalties can
                    // push it below 0.
                    const bool take = bestNode < 0 || score > bestScore;
                    if (debug_)
                        std::fprintf(stderr, "check linked node %d%c (V%d ,V%d) matches=%d, penalty=%d/%d, score=%d%s",
                                     int(vi), swapped ? '*' : ' ', a0, a1, matches, pen0, pen1, score,
                                     take ? " accept\n" : " skip\n");
                    if (take) {
                        bestScore = score;
                        bestNode = int(vi);
                        bestSwapped = swapped;
                    }
                }
            }
            PEL_CHECK(bestNode >= 0, "a node of the previous locus links to every node");
            // Materialise the winner.
            const DiploidNode& V = prev[size_t(bestNode)];
            // From here on index h means this node's haplotype, with the predecessor's sides
            // exchanged if the swap won.
            const HaplotypeInfo* src[2] = {bestSwapped ? &V.haps.second : &V.haps.first,
                                           bestSwapped ? &V.haps.first : &V.haps.second};
            const int32_t a[2] = {bestSwapped ? V.vs.second : V.vs.first, bestSwapped ? V.vs.first : V.vs.second};
            const int32_t b[2] = {b0, b1};
            const int sAgree[2] = {s0, s1};
            HaplotypeInfo* dst[2] = {&S.haps.first, &S.haps.second};
            std::vector<int>* done[2] = {&done0, &done1};
            // Same value as in the search, because the smaller of two sizes does not depend on the
            // swap.
            const int t = int(std::min(V.haps.first.threadPos.size(), V.haps.second.threadPos.size()));
            for (int h = 0; h < 2; ++h) {
                HaplotypeInfo& d = *dst[h];
                d.path = int32_t(dp.paths.size());
                dp.paths.push_back({b[h], src[h]->path});
                // The advance has to be repeated: the scratch lists hold the candidate tried last,
                // which need not be the winner.
                dp.advance(src[h]->threadPos, g.v2features[size_t(b[h])], d.threadPos, *done[h]);
                d.matched = src[h]->matched;
                for (int th : *done[h]) {
                    // New cells are chained in front of the predecessor's list, which other nodes
                    // may share and which is therefore left unchanged.
                    dp.matched.push_back({th, d.matched});
                    d.matched = int32_t(dp.matched.size()) - 1;
                }
                d.matchedLen = src[h]->matchedLen + int(done[h]->size());
                d.penalty = src[h]->penalty + (g.hasEdge(a[h], b[h]) ? 0 : std::min(t, sAgree[h]));
            }
            // Must follow the loop above, which refills done0 and done1 for the winner.
            S.matchedUnion = V.matchedUnion + dp.distinct(done0, done1);
        }

        // Starting threads join after the transition, at position 0; added earlier, they would be
        // advanced past a feature not yet matched and would raise the break penalty.
        for (DiploidNode& node : cur) {
            for (int t : starting[p]) {
                const auto& f = threads_[size_t(t)].features;
                for (int h = 0; h < 2; ++h) {
                    const int32_t v = h ? node.vs.second : node.vs.first;
                    HaplotypeInfo& hi = h ? node.haps.second : node.haps.first;
                    // A thread that agrees here but cannot be followed further through the graph
                    // is kept out, so that it does not lift a score it would soon lose.
                    // Single-feature threads have nothing further to check.
                    if ((f.front() == g.v2features[size_t(v)] || f.front().allele < 0) &&
                        (f.size() == 1 || fullMatch(v, t, 0)))
                        hi.threadPos.emplace_back(t, 0);
                }
            }
            // Recomputed because the score used in the search left out the threads just added.
            node.score = dp.totalMatch(node) - node.haps.first.penalty - node.haps.second.penalty;
        }
        if (debug_) {
            std::fprintf(stderr, "After update vardix %d Loc %d node %d: \n", int(p), loci[p], int(cur.size()));
            for (size_t k = 0; k < cur.size(); ++k) {
                std::fprintf(stderr, "Node %d : ", int(k));
                dp.debugPrint(cur[k]);
                std::fputc('\n', stderr);
            }
        }
        prev.swap(cur);
    }

    haplotypes.clear();
    const DiploidNode* chosen = nullptr;
    int best = 0;
    // The best must exceed 0, and the first of equal scores wins. With no loci at all the layer is
    // empty and the call returns false.
    for (const DiploidNode& node : prev)
        if (node.score > best) {
            best = node.score;
            chosen = &node;
        }
    if (!chosen) return false;

    std::set<int> A = dp.supportOf(chosen->haps.first), B = dp.supportOf(chosen->haps.second);
    int e0 = 0, e1 = 0;
    // Counts threads backing one haplotype and not the other. Shared threads say nothing about
    // balance; with A = {1, 2, 3} and B = {3, 4}, e0 is 2 and e1 is 1.
    for (int t : A) e0 += !B.count(t);
    for (int t : B) e1 += !A.count(t);
    if (!balanced(e0, e1)) return false;

    const auto p0 = dp.pathOf(chosen->haps.first.path), p1 = dp.pathOf(chosen->haps.second.path);
    haplotypes.assign(2, {});
    for (int32_t v : p0) haplotypes[0].push_back(g.v2features[size_t(v)]);
    for (int32_t v : p1) haplotypes[1].push_back(g.v2features[size_t(v)]);
    homozygous.assign(n, 0);
    // Both haplotypes pass through the same vertex at this locus. Comparing vertices is stricter
    // than comparing alleles, as split vertices can carry the same feature.
    for (size_t k = 0; k < n && k < p0.size() && k < p1.size(); ++k) homozygous[k] = p0[k] == p1[k];
    support.clear();
    // The sets are moved out last, in the same order as the haplotypes, so support[h] belongs to
    // haplotypes[h].
    support.push_back(std::move(A));
    support.push_back(std::move(B));
    return true;
}
