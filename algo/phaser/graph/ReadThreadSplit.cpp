// Splitting the crossings of the feature thread graph that the reads running
// through them resolve: each supported (way in, way out) pair gets its own
// copy of the shared chain.

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "algo/phaser/graph/FeatureThreadSolver.h"
#include "base/FatalCheck.h"
#include "base/Timer.h"

// Walks forward from a while there is a single way on, and succeeds at the first vertex with two
// or more out-edges. If a has in-degree 2 and one out-edge to t, and t has in-degree 1 and
// out-degree 3, the chain is {a, t}; a vertex with two ways in and two out is a chain of one with
// len 0. On false, x may hold a partial chain and must not be used.
bool FeatureThreadSolver::findXShape(int32_t a, XShape& x) const
{
    const FeatureThreadGraph& g = *graph_;
    if (g.inDegree(a) < 2 || g.outDegree(a) < 1) return false;
    x.chain.assign(1, a);
    int32_t last = a;
    while (g.outDegree(last) == 1) {
        const int32_t t = g.edge(g.outEdges(last)[0]).target;
        // A dead end, or a vertex that is also entered from elsewhere, ends the search without a
        // crossing. These tests also keep the walk finite: coming back to an inner chain vertex
        // would need a second in-edge, and coming back to a is refused.
        if (g.outDegree(t) == 0 || t == a || g.inDegree(t) != 1) return false;
        x.chain.push_back(t);
        last = t;
    }
    x.chainFeatures.clear();
    for (int32_t v : x.chain) x.chainFeatures.push_back(g.v2features[size_t(v)]);
    x.len = uint64_t(int64_t(x.chainFeatures.back().locus) - x.chainFeatures.front().locus);
    x.priority = double(x.len);
    x.stage = 0;
    return true;
}

// Reads the degrees afresh, because splitting a neighbouring crossing may have changed them since
// findXShape ran. Row i and column j are positions in the head's in-edge list and the tail's
// out-edge list, the same positions match returns as index, so the graph must not change between
// this call and the counting.
bool FeatureThreadSolver::prepareXShape(XShape& x) const
{
    const FeatureThreadGraph& g = *graph_;
    const int32_t head = x.chain.front(), tail = x.chain.back();
    x.inCount = g.inDegree(head);
    x.outCount = g.outDegree(tail);
    if (x.inCount < 2 || x.outCount < 2) return false;
    x.counts.assign(x.inCount * x.outCount, 0);
    x.links.assign(x.inCount * x.outCount, 0);
    x.in_vs.clear();
    x.out_vs.clear();
    for (int32_t e : g.inEdges(head)) x.in_vs.push_back(g.edge(e).source);
    for (int32_t e : g.outEdges(tail)) x.out_vs.push_back(g.edge(e).target);
    return true;
}

// Finds which neighbours of v a thread can have come from or gone to. Neighbours showing the
// feature at p are the candidates; while two or more remain, each is followed along the thread and
// dropped once it cannot show the next feature. One result means the thread decides, none that it
// fits no neighbour or that the last candidates failed together, and several that it ended
// undecided. For example, with two copies of 5/0 next to v and only the second leading to 6/1, a
// thread 5/0, 6/1 gives index 1.
std::vector<MatchCandidate> FeatureThreadSolver::match(int32_t v, const FeatureThread& thread, int p,
                                                       bool forward) const
{
    const FeatureThreadGraph& g = *graph_;
    const auto& f = thread.features;
    PEL_CHECK(p >= 0 && p < int(f.size()), "(pos>=0) && (pos < (int)r.size())");
    auto other = [&](int32_t e) { return forward ? g.edge(e).target : g.edge(e).source; };
    auto edgesOf = [&](int32_t u) -> const std::vector<int32_t>& { return forward ? g.outEdges(u) : g.inEdges(u); };

    std::vector<MatchCandidate> cands;
    const auto& first = edgesOf(v);
    for (size_t k = 0; k < first.size(); ++k) {
        const int32_t w = other(first[k]);
        if (g.v2features[size_t(w)] == f[size_t(p)]) cands.push_back({int32_t(k), {w}});
    }
    const int step = forward ? 1 : -1;
    std::vector<int32_t> next;
    // A lone candidate is not followed any further, so the rest of the thread may disagree with
    // the graph without affecting the answer.
    for (int h = p + step; cands.size() >= 2 && h >= 0 && h < int(f.size()); h += step) {
        std::vector<MatchCandidate> kept;
        for (MatchCandidate& c : cands) {
            next.clear();
            for (int32_t u : c.frontier)
                for (int32_t e : edgesOf(u)) {
                    const int32_t w = other(e);
                    // Copies made by earlier splits can share a successor; listing it once keeps
                    // the frontier from growing with the number of paths.
                    if (g.v2features[size_t(w)] == f[size_t(h)] &&
                        std::find(next.begin(), next.end(), w) == next.end())
                        next.push_back(w);
                }
            if (next.empty()) continue;
            c.frontier.swap(next);
            kept.push_back(std::move(c));
        }
        cands.swap(kept);
    }
    return cands;
}

// Adds one to a cell for each thread that shows the whole chain and settles on exactly one way in
// and one way out. It relies on indexFeatures for the places where the head's feature occurs, and
// on prepareXShape for the zeroed counts. Chains are compared by feature, so copies of one chain
// look alike here and only their neighbours, through match, tell them apart.
void FeatureThreadSolver::countXShapeLinks(XShape& x) const
{
    const size_t c = x.chain.size();
    const auto pos = featureIndex_.find(x.chainFeatures.front());
    debugLine("\n");
    if (pos == featureIndex_.end()) return;
    for (const auto& [t, e] : occurrences_[size_t(pos->second)]) {
        // With a chain of 2 and the head at position 1, the ways in and out are read at positions
        // 0 and 3, so a thread of 3 features is skipped and one of 4 is used.
        const auto& f = threads_[size_t(t)].features;
        // A thread that starts at the chain's head or ends at its tail cannot
        // tell which way in belongs to which way out.
        if (e <= 0 || f.size() <= size_t(e) + c) continue;
        bool same = true;
        for (size_t i = 0; i < c && same; ++i) same = f[size_t(e) + i] == x.chainFeatures[i];
        if (!same) continue;
        const auto out = match(x.chain.back(), threads_[size_t(t)], e + int(c), true);
        const auto in = match(x.chain.front(), threads_[size_t(t)], e - 1, false);
        if (out.size() != 1 || in.size() != 1) continue;
        ++x.counts[size_t(in[0].index) * x.outCount + size_t(out[0].index)];
        if (debug_) {
            std::fprintf(stderr, "rid_pos (%d,%d), thread :", t, e);
            for (const PhaseFeature& p : f) std::fprintf(stderr, " %d/%d", p.locus, p.allele);
            std::fprintf(stderr, " in %d out %d\n", in[0].index, out[0].index);
        }
    }
}

// Requires a link in each row and each column. A split cuts all edges into the head and out of the
// tail and restores the linked pairs, so a neighbour without a link would lose its connection to
// the chain. Links 1 0 / 1 0 fail: both ways in are served, but the second way out is not.
bool FeatureThreadSolver::linksCoverAll(const XShape& x)
{
    for (uint64_t i = 0; i < x.inCount; ++i) {
        bool any = false;
        for (uint64_t j = 0; j < x.outCount && !any; ++j) any = x.links[i * x.outCount + j] != 0;
        if (!any) return false;
    }
    for (uint64_t j = 0; j < x.outCount; ++j) {
        bool any = false;
        for (uint64_t i = 0; i < x.inCount && !any; ++i) any = x.links[i * x.outCount + j] != 0;
        if (!any) return false;
    }
    return true;
}

// Gives text such as "V3,7 P5/0,6/0 len=1 stage=0 priority=1.000000" for a chain of vertices 3 and
// 7.
std::string FeatureThreadSolver::describe(const XShape& x) const
{
    std::string s = "V";
    char buf[96];
    for (size_t i = 0; i < x.chain.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? ",%d" : "%d", x.chain[i]);
        s += buf;
    }
    s += " P";
    for (size_t i = 0; i < x.chainFeatures.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? ",%d/%d" : "%d/%d", x.chainFeatures[i].locus, x.chainFeatures[i].allele);
        s += buf;
    }
    std::snprintf(buf, sizeof buf, " len=%d stage=%d priority=%f", int(x.len), x.stage, x.priority);
    s += buf;
    return s;
}

std::string FeatureThreadSolver::vertexList(const std::vector<int32_t>& vs) const
{
    std::string s;
    char buf[64];
    for (int32_t v : vs) {
        const PhaseFeature& f = graph_->v2features[size_t(v)];
        std::snprintf(buf, sizeof buf, " V%d_P%d/%d", v, f.locus, f.allele);
        s += buf;
    }
    return s;
}

// Works through a queue of crossings, splitting those the reads resolve and looking for new ones
// around each split. The graph must exist and indexFeatures must have run, since without the index
// no thread is counted and nothing can be split. The graph is changed in place: vertices are only
// added, while the edges at a split crossing are replaced.
void FeatureThreadSolver::splitByReadThread()
{
    FeatureThreadGraph& g = *graph_;
    fullMatchMemo_.clear();
    splitDumpCounter_ = 0;
    // Lowest stage first, then the shortest chain; equal ones by head vertex,
    // so that the order never depends on the container.
    using Key = std::tuple<int, double, int32_t>;
    std::set<Key> queue;
    std::map<int32_t, XShape> queued; // by head: a vertex heads at most one
    std::set<int32_t> registry;
    // The three containers change together: queue gives the order, queued holds the data, and
    // registry lists the heads still waiting so that the search after a split does not enter one
    // twice.
    auto enqueue = [&](XShape&& x) {
        const int32_t head = x.chain.front();
        queue.emplace(x.stage, x.priority, head);
        registry.insert(head);
        queued[head] = std::move(x);
    };

    for (int32_t m = 0; m < g.vertexCount(); ++m) {
        XShape x;
        if (!findXShape(m, x)) continue;
        debugLine("Find a x shape in %d out %d : %s\n", int(g.inDegree(x.chain.front())),
                  int(g.outDegree(x.chain.back())), describe(x).c_str());
        enqueue(std::move(x));
    }

    while (!queue.empty()) {
        const int32_t head = std::get<2>(*queue.begin());
        queue.erase(queue.begin());
        XShape x = std::move(queued[head]);
        queued.erase(head);
        if (!prepareXShape(x)) {
            if (debug_)
                std::fprintf(stderr, "Remove a invalid x shape : %s in %d :%s out %d :%s\n", describe(x).c_str(),
                             int(x.in_vs.size()), vertexList(x.in_vs).c_str(), int(x.out_vs.size()),
                             vertexList(x.out_vs).c_str());
            registry.erase(head);
            continue;
        }
        if (debug_)
            std::fprintf(stderr, "Split a x shape : %s in %d :%s out %d :%s ", describe(x).c_str(),
                         int(x.in_vs.size()), vertexList(x.in_vs).c_str(), int(x.out_vs.size()),
                         vertexList(x.out_vs).c_str());
        // A crossing that comes up a second time is dropped without a new count. As its head
        // leaves the registry, a later split nearby can still find it again and enter it at stage
        // 0.
        if (x.stage == 1) {
            registry.erase(head);
            debugLine("can't split for stage 1\n");
            continue;
        }
        countXShapeLinks(x);
        uint64_t total = 0;
        for (uint32_t n : x.counts) total += n;
        bool splittable;
        // From 10 threads on, each cell is judged by itself and coverage is not required, so a
        // weak way in or out can end up unconnected. With factor 5, ratio 0.1 and 20 threads, a
        // count of 2 makes a link and a count of 1 does not.
        if (total >= 10) {
            splittable = true;
            for (size_t k = 0; k < x.counts.size(); ++k)
                x.links[k] = x.counts[k] >= uint32_t(std::max(pruneFactor_, 0)) ||
                             double(x.counts[k]) >= pruneRatio_ * double(total);
        } else {
            // With fewer than 10 threads a single one is enough for a link, but the split goes
            // ahead only if no neighbour is left out.
            for (size_t k = 0; k < x.counts.size(); ++k) x.links[k] = x.counts[k] != 0;
            splittable = linksCoverAll(x);
        }
        if (debug_) {
            std::fputs(" in_out_cnt:", stderr);
            for (uint32_t n : x.counts) std::fprintf(stderr, " %d", int(n));
            std::fprintf(stderr, " tot_cnt:%d spliited:%c ", int(total), splittable ? 't' : 'f');
            std::fputs(" in_out_link:", stderr);
            for (uint8_t l : x.links) std::fprintf(stderr, " %d", int(l));
            std::fputc('\n', stderr);
            if (splittable) {
                std::fputs("Split result : ", stderr);
                for (uint8_t l : x.links) std::fprintf(stderr, " %d", int(l));
                std::fputc(' ', stderr);
            }
        }
        if (!splittable) {
            // Stage 1 sorts behind every stage 0 entry, so the remaining crossings are handled
            // first. The head stays in the registry meanwhile.
            debugLine("Can't be splitted.\n");
            x.stage = 1;
            queue.emplace(x.stage, x.priority, head);
            queued[head] = std::move(x);
            continue;
        }

        const int32_t tail = x.chain.back();
        // The old edges go before the new ones are added; otherwise addEdge would add the read
        // counts to the old weights and unlinked pairs would stay joined. From here on x's own
        // lists are used, as the graph's lists no longer match the rows and columns.
        for (int32_t v : x.in_vs) g.removeEdges(v, head);
        for (int32_t v : x.out_vs) g.removeEdges(tail, v);
        bool chainUsed = false;
        for (uint64_t i = 0; i < x.inCount; ++i)
            for (uint64_t j = 0; j < x.outCount; ++j) {
                const size_t cell = i * x.outCount + j;
                if (!x.links[cell]) continue;
                const int32_t w = int32_t(x.counts[cell]);
                int32_t s = head, t = tail;
                // The first linked pair keeps the original chain and each later one gets new
                // vertices with the same features. With links (0,0) and (1,1), the chain stays
                // with the first pair and is copied once for the second. The loop reads
                // x.chainFeatures rather than the graph's v2features, which addNode may
                // reallocate.
                if (chainUsed) {
                    s = t = -1;
                    for (const PhaseFeature& f : x.chainFeatures) {
                        const int32_t v = g.addNode(f);
                        if (t >= 0) g.addEdge(t, v, w);
                        if (s < 0) s = v;
                        t = v;
                    }
                }
                chainUsed = true;
                PEL_CHECK(x.in_vs[i] != t && s != x.out_vs[j],
                          "(xshape->in_vs[in] != t) && (s != xshape->out_vs[out])");
                g.addEdge(x.in_vs[i], s, w);
                g.addEdge(t, x.out_vs[j], w);
                if (debug_) std::fprintf(stderr, " V%d=>(V%d..V%d)=>V%d", x.in_vs[i], s, t, x.out_vs[j]);
            }
        registry.erase(head);
        debugLine("\n");

        // The split changed the degrees of these neighbours, so a chain through them may now be a
        // crossing. A vertex can be both a way in and a way out, hence the removal of duplicates.
        std::vector<int32_t> ends(x.in_vs);
        ends.insert(ends.end(), x.out_vs.begin(), x.out_vs.end());
        std::sort(ends.begin(), ends.end());
        ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
        for (int32_t r : ends) {
            int32_t a = r;
            // A vertex with one way in cannot be a head, so go back along the single path to where
            // one could start. If r is entered only from b, and b has two ways in and one out, the
            // search starts at b. The test against r stops the walk on a cycle.
            if (g.inDegree(a) == 1) {
                a = g.edge(g.inEdges(a)[0]).source;
                while (g.inDegree(a) == 1 && a != r && g.outDegree(a) == 1) a = g.edge(g.inEdges(a)[0]).source;
            }
            if (g.inDegree(a) < 2 || registry.count(a)) continue;
            XShape nx;
            if (!findXShape(a, nx)) continue;
            debugLine("Find a new x shape in %d out %d : %s\n", int(g.inDegree(nx.chain.front())),
                      int(g.outDegree(nx.chain.back())), describe(nx).c_str());
            enqueue(std::move(nx));
        }

        if (debug_) {
            // A consistency report only: what it finds is printed, never
            // queued, so that debug runs give the same graph.
            std::fprintf(stderr, "Double check %d xshapes : ", int(queue.size()));
            int found = 0;
            for (int32_t v = 0; v < g.vertexCount(); ++v) {
                XShape cx;
                if (!findXShape(v, cx)) continue;
                ++found;
                std::fprintf(stderr, "%s ", describe(cx).c_str());
            }
            std::fprintf(stderr, " peakmem=%d\n", int(maxRSS() >> 20));
            // Crossings already given up still have the shape and are counted in found, so a
            // mismatch can be printed after a normal run of steps.
            if (size_t(found) != queue.size() || size_t(found) != registry.size()) {
                std::fprintf(stderr, "Mismatch exp %d real %d xshape_vs %d :", found, int(queue.size()),
                             int(registry.size()));
                for (int32_t v : registry) {
                    const PhaseFeature& f = g.v2features[size_t(v)];
                    std::fprintf(stderr, " V%d_P%d/%d", v, f.locus, f.allele);
                }
                std::fputc('\n', stderr);
            }
            char file[64];
            // The counter restarts with each call of this method, so a second call for the same
            // region overwrites the earlier dumps. Region "a/b" starts with split_a_b_0.dot.
            std::snprintf(file, sizeof file, "_%d.dot", splitDumpCounter_++);
            // Region names come from contig names, which may hold a '/':
            // the dump stays in the working folder.
            std::string region = name_;
            std::replace(region.begin(), region.end(), '/', '_');
            dumpGraph("split_" + region + file);
        }
    }
}
