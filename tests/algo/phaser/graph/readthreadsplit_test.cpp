// Splitting crossings by the reads that run through them: finding x shapes,
// matching threads around them, counting links and rewiring. Hand-made
// regions: P and Q (locus 1) enter X (locus 2), which leaves towards R and S
// (locus 3), unless a case says otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "algo/phaser/graph/FeatureThreadSolver.h"
#include "tests/algo/phaser/graph/GraphTestUtil.h"
#include "TestUtil.h"

using graphtest::edges;
using graphtest::features;
using graphtest::threads;

namespace {

// The solver's inputs, kept alive beside it.
struct Region {
    // Declared before s, so both lists exist when the solver is built from them and are destroyed
    // after it.
    std::vector<PhaseFeature> fs;
    std::vector<FeatureThread> ts;
    std::unique_ptr<FeatureThreadSolver> s;

    Region(std::vector<std::pair<int, int>> loci, std::vector<std::pair<int, std::string>> reads, bool prune = false,
           bool debug = false)
        : fs(features(loci)), ts(threads(reads))
    {
        s = std::make_unique<FeatureThreadSolver>(fs, ts, 3, 0.15, debug, "t");
        s->initFtGraph();
        s->indexFeatures();
        // Off by default, which leaves the graph exactly as the threads built it.
        if (prune) s->prune();
    }
};

const std::vector<std::pair<int, int>> kPXR = {{1, 2}, {2, 1}, {3, 2}}; // P=V0 Q=V1 X=V2 R=V3 S=V4

} // namespace

TEST(ReadThreadSplit, SingleVertexCrossing)
{
    Region r(kPXR, {{1, "1/0 2/0 3/0"}, {1, "1/1 2/0 3/1"}});
    XShape x;
    ASSERT_TRUE(r.s->findXShape(2, x));
    EXPECT_EQ(x.chain, std::vector<int32_t>{2});
    // The length is the distance from the first to the last locus of the chain, so a single vertex
    // gives 0.
    EXPECT_EQ(x.len, 0u);
    EXPECT_EQ(x.stage, 0);
    EXPECT_EQ(r.s->describe(x), "V2 P2/0 len=0 stage=0 priority=0.000000");
    ASSERT_TRUE(r.s->prepareXShape(x));
    EXPECT_EQ(x.in_vs, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(x.out_vs, (std::vector<int32_t>{3, 4}));
    // One cell per pair of in- and out-vertex, row by row: (P,R), (P,S), (Q,R), (Q,S). Preparing
    // only sizes and zeroes them; countXShapeLinks fills them.
    EXPECT_EQ(x.counts, (std::vector<uint32_t>{0, 0, 0, 0}));
}

// A shape needs a chain whose first vertex has several in-edges and whose last has several
// out-edges. The walk cannot pass through a vertex that others also enter: in the last case "10/1
// 30/0" gives V3 a second in-edge, so the walk from V2 stops before any fork. In the second-join
// case V2 forks at once and is a chain by itself.
TEST(ReadThreadSplit, FindXShapeCases)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> loci;
        std::vector<std::pair<int, std::string>> reads;
        int32_t vertex;
        bool found;
        std::vector<int32_t> chain;
        // For the chain of two this is 30 - 20 = 10, and the priority is the same number as a
        // double.
        uint64_t len;
    } cases[] = {
        {"one in-edge", kPXR, {{1, "1/0 2/0 3/0"}, {1, "1/0 2/0 3/1"}}, 2, false, {}, 0},
        {"no out-edge", kPXR, {{1, "1/0 2/0"}, {1, "1/1 2/0"}}, 2, false, {}, 0},
        {"chain of two", {{10, 2}, {20, 1}, {30, 1}, {40, 2}}, {{1, "10/0 20/0 30/0 40/0"}, {1, "10/1 20/0 30/0 40/1"}}, 2, true, {2, 3}, 10},
        {"chain into a second join", {{10, 2}, {20, 1}, {30, 2}, {40, 1}, {50, 2}},
         {{1, "10/0 20/0 30/0 40/0 50/0"}, {1, "10/1 20/0 30/1 40/0 50/1"}}, 2, true, {2}, 0},
        {"chain ending without a fork", {{10, 2}, {20, 1}, {30, 1}}, {{1, "10/0 20/0 30/0"}, {1, "10/1 20/0 30/0"}}, 2, false, {}, 0},
        {"chain whose next vertex is joined too", {{10, 2}, {20, 1}, {30, 2}, {40, 2}},
         {{1, "10/0 20/0 30/0 40/0"}, {1, "10/1 20/0 30/0 40/1"}, {1, "10/1 30/0"}}, 2, false, {}, 0},
    };
    for (const Case& c : cases) {
        Region r(c.loci, c.reads);
        XShape x;
        EXPECT_EQ(r.s->findXShape(c.vertex, x), c.found) << c.what;
        // The chain and length of the rows that expect no shape are only fillers, so they are not
        // compared.
        if (c.found) {
            EXPECT_EQ(x.chain, c.chain) << c.what;
            EXPECT_EQ(x.len, c.len) << c.what;
            EXPECT_EQ(x.priority, double(c.len)) << c.what;
        }
    }
}

TEST(ReadThreadSplit, SixAndFour)
{
    Region r(kPXR, {{6, "1/0 2/0 3/0"}, {4, "1/1 2/0 3/1"}}, true);
    // Each weight is at least the factor of 3, so pruning removed nothing and the split sees the
    // whole crossing.
    EXPECT_EQ(edges(*r.s->graph()), "0->2:6 2->3:6 1->2:4 2->4:4");
    r.s->splitByReadThread();
    const FeatureThreadGraph& g = *r.s->graph();
    ASSERT_EQ(g.vertexCount(), 6);
    EXPECT_EQ(g.v2features[5], (PhaseFeature{2, 0})); // X', a copy of X
    // P-R keeps the original X, while Q-S moves to the new V5. Each rebuilt edge weighs its link
    // count, 6 or 4.
    EXPECT_EQ(edges(g), "0->2:6 2->3:6 1->5:4 5->4:4");
}

TEST(ReadThreadSplit, LongerChainGetsACopyOfEveryVertex)
{
    Region r({{10, 2}, {20, 1}, {30, 1}, {40, 2}}, {{6, "10/0 20/0 30/0 40/0"}, {5, "10/1 20/0 30/0 40/1"}}, true);
    r.s->splitByReadThread();
    const FeatureThreadGraph& g = *r.s->graph();
    // Six vertices plus a copy of each of the two in the chain: V6 copies V2 and V7 copies V3.
    ASSERT_EQ(g.vertexCount(), 8);
    EXPECT_EQ(g.v2features[6], (PhaseFeature{20, 0}));
    EXPECT_EQ(g.v2features[7], (PhaseFeature{30, 0}));
    // The chain's inner edge keeps its weight; the copy's weighs its link.
    EXPECT_EQ(edges(g), "2->3:11 0->2:6 3->4:6 6->7:5 1->6:5 7->5:5");
}

TEST(ReadThreadSplit, UnresolvedCrossingIsRetriedOnceThenLeft)
{
    // Counts 2/1/0/0 over (P,R), (P,S), (Q,R), (Q,S): Q links to nothing.
    Region r(kPXR, {{2, "1/0 2/0 3/0"}, {1, "1/0 2/0 3/1"}, {3, "1/1 2/0"}}, false, true);
    // The dump spells out vertices, edges and weights, so equal text before and after shows that
    // the failed split changed nothing.
    const std::string before = r.s->graph()->dot();
    testing::internal::CaptureStderr();
    r.s->splitByReadThread();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.s->graph()->dot(), before);
    EXPECT_NE(err.find(" in_out_cnt: 2 1 0 0 tot_cnt:3 spliited:f  in_out_link: 1 1 0 0\nCan't be splitted.\n"),
              std::string::npos)
        << err;
    // The shape was found at stage 0; stage=1 in this message shows that the retry failed too.
    EXPECT_NE(err.find("Split a x shape : V2 P2/0 len=0 stage=1 priority=0.000000 in 2 : V0_P1/0 V1_P1/1 out 2 : "
                       "V3_P3/0 V4_P3/1 can't split for stage 1\n"),
              std::string::npos)
        << err;
}

TEST(ReadThreadSplit, ThinCrossingIsCutOffFromBothSides)
{
    // P1..P3 = V0..V2, X = V3, R1..R3 = V4..V6; cells 2 2 2 / 2 2 1 / 1 1 1.
    Region r({{1, 3}, {2, 1}, {3, 3}},
             {{2, "1/0 2/0 3/0"}, {2, "1/0 2/0 3/1"}, {2, "1/0 2/0 3/2"}, {2, "1/1 2/0 3/0"}, {2, "1/1 2/0 3/1"},
              {1, "1/1 2/0 3/2"}, {1, "1/2 2/0 3/0"}, {1, "1/2 2/0 3/1"}, {1, "1/2 2/0 3/2"}});
    r.s->splitByReadThread();
    const FeatureThreadGraph& g = *r.s->graph();
    // Still the original seven: the crossing is cut, not copied, and V3 stays as an isolated
    // vertex so that the other ids hold.
    EXPECT_EQ(g.vertexCount(), 7);
    EXPECT_EQ(g.inDegree(3), 0u);
    EXPECT_EQ(g.outDegree(3), 0u);
    EXPECT_EQ(edges(g), "");
}

// A thread counts only if it names a vertex before the chain, the chain itself and a vertex after
// it. Each set of extra threads lacks one of these, so the cells stay at 6, 0, 0, 4 although the
// extras may add weight to the graph's edges.
TEST(ReadThreadSplit, WhichThreadsCount)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> extra;
    } cases[] = {
        {"starting at the chain", {{5, "2/0 3/0"}, {5, "2/0 3/1"}}},
        {"ending at the chain", {{5, "1/0 2/0"}, {5, "1/1 2/0"}}},
        {"-1 after the chain", {{5, "1/0 2/0 3/-1"}}},
        {"-1 inside the chain", {{5, "1/0 2/-1 3/0"}}},
        {"-1 before the chain", {{5, "1/-1 2/0 3/0"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, std::string>> reads = {{6, "1/0 2/0 3/0"}, {4, "1/1 2/0 3/1"}};
        reads.insert(reads.end(), c.extra.begin(), c.extra.end());
        Region r(kPXR, reads);
        XShape x;
        ASSERT_TRUE(r.s->findXShape(2, x)) << c.what;
        ASSERT_TRUE(r.s->prepareXShape(x)) << c.what;
        r.s->countXShapeLinks(x);
        EXPECT_EQ(x.counts, (std::vector<uint32_t>{6, 0, 0, 4})) << c.what;
    }
}

TEST(ReadThreadSplit, LinkCountsPast16Bits)
{
    // Deep amplicon data: 65,536 threads through one crossing.
    Region r(kPXR, {{65536, "1/0 2/0 3/0"}, {5, "1/1 2/0 3/1"}});
    XShape x;
    ASSERT_TRUE(r.s->findXShape(2, x));
    ASSERT_TRUE(r.s->prepareXShape(x));
    r.s->countXShapeLinks(x);
    // A 16-bit cell would wrap 65536 round to 0, and P would seem to have no link to R.
    EXPECT_EQ(x.counts, (std::vector<uint32_t>{65536, 0, 0, 5}));
    r.s->splitByReadThread();
    EXPECT_EQ(edges(*r.s->graph()), "0->2:65536 2->3:65536 1->5:5 5->4:5");
}

TEST(ReadThreadSplit, MatchFollowsTheThreadUntilOneCandidateIsLeft)
{
    // V0 (10/0) -> V1 (20/0) -> V3 (30/0) and V0 -> V2 (20/0, a copy) -> V4 (30/1).
    const std::vector<PhaseFeature> fs = features({{10, 1}, {20, 1}, {30, 2}});
    // Left empty because match is handed its thread directly; the graph is set by hand since the
    // feature list cannot give two vertices the same feature, as a split does.
    const std::vector<FeatureThread> ts;
    FeatureThreadSolver s(fs, ts, 3, 0.15, false, "t");
    auto g = std::make_unique<FeatureThreadGraph>();
    for (PhaseFeature f : std::vector<PhaseFeature>{{10, 0}, {20, 0}, {20, 0}, {30, 0}, {30, 1}}) g->addNode(f);
    g->addEdge(0, 1, 1);
    g->addEdge(0, 2, 1);
    g->addEdge(1, 3, 1);
    g->addEdge(2, 4, 1);
    s.setGraph(std::move(g));
    struct Case {
        const char* thread;
        int32_t from;
        // The position in the thread that the first neighbours of from must match, not the
        // position of from itself.
        int pos;
        bool forward;
        // Each pair is the index of the neighbour among from's edges in that direction, then the
        // vertices reached by following it. From V0 the thread "10/0 20/0 30/1" matches both V1
        // and V2 at position 1; 30/1 then rules out V1's way, leaving index 1 at V4. From V4
        // backwards V2 is the sole candidate at once, so the walk stops there and does not go on
        // to V0.
        std::vector<std::pair<int32_t, std::vector<int32_t>>> result;
    } cases[] = {
        {"10/0 20/0 30/1", 0, 1, true, {{1, {4}}}},
        {"10/0 20/0 30/0", 0, 1, true, {{0, {3}}}},
        {"10/0 20/0", 0, 1, true, {{0, {1}}, {1, {2}}}},   // the thread ends: both stay
        {"10/0 20/0 30/-1", 0, 1, true, {}},               // -1 matches no vertex
        {"10/0 20/1", 0, 1, true, {}},
        {"10/0 20/0 30/1", 4, 1, false, {{0, {2}}}},
        {"10/0 20/0 30/1", 3, 1, false, {{0, {1}}}}, // only V1 enters V3
    };
    for (const Case& c : cases) {
        const FeatureThread t = graphtest::thread(c.thread);
        const auto got = s.match(c.from, t, c.pos, c.forward);
        std::vector<std::pair<int32_t, std::vector<int32_t>>> flat;
        for (const MatchCandidate& m : got) flat.emplace_back(m.index, m.frontier);
        EXPECT_EQ(flat, c.result) << c.thread << " from V" << c.from;
    }
}

TEST(ReadThreadSplit, DebugDumpsStayInTheWorkingFolder)
{
    testutil::TempDir tmp{"pel_split_dumps"};
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working folder belongs to the whole process, so the old one is saved above and must be
    // restored before the test ends.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    {
        const auto fs = features(kPXR);
        const auto ts = threads({{6, "1/0 2/0 3/0"}, {4, "1/1 2/0 3/1"}});
        // The slash in the region name would point into a subfolder if used as it is; the dump's
        // file name has an underscore in its place.
        FeatureThreadSolver s(fs, ts, 3, 0.15, true, "chrUn/x:1-9");
        s.initFtGraph();
        s.indexFeatures();
        testing::internal::CaptureStderr();
        s.splitByReadThread();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Double check 0 xshapes :  peakmem="), std::string::npos) << err;
    }
    std::FILE* f = std::fopen("split_chrUn_x:1-9_0.dot", "r");
    // EXPECT rather than ASSERT, because returning here would skip the change back to the old
    // folder.
    EXPECT_NE(f, nullptr);
    if (f) std::fclose(f);
    ASSERT_EQ(chdir(old), 0);
}
