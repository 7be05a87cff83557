// The diploid programme: outputs, the balance test, ties, the transition
// test, break penalties and starting threads. Hand-made regions; where the
// graph matters it is set by hand rather than built from the threads.
#include <gtest/gtest.h>

#include <memory>

#include "algo/phaser/graph/FeatureThreadSolver.h"
#include "tests/algo/phaser/graph/GraphTestUtil.h"

using graphtest::features;
using graphtest::threads;

namespace {

struct Dp {
    std::vector<PhaseFeature> fs;
    std::vector<FeatureThread> ts;
    std::unique_ptr<FeatureThreadSolver> s;
    std::vector<std::vector<PhaseFeature>> haps{{{1, 1}}}; // stale content the call must clear
    std::vector<uint8_t> hom{7};
    std::vector<std::set<int>> support{{99}};

    Dp(std::vector<std::pair<int, int>> loci, std::vector<std::pair<int, std::string>> reads, bool debug = false)
        : fs(features(loci)), ts(threads(reads))
    {
        s = std::make_unique<FeatureThreadSolver>(fs, ts, 3, 0.15, debug, "t");
        s->initFtGraph();
        s->indexFeatures();
    }
    // The graph by hand: the list's features as vertices, then these edges.
    void graph(const std::vector<std::pair<int32_t, int32_t>>& es)
    {
        auto g = std::make_unique<FeatureThreadGraph>();
        for (PhaseFeature f : fs) g->addNode(f);
        for (auto [u, v] : es) g->addEdge(u, v, 1);
        s->setGraph(std::move(g));
    }
    bool run() { return s->callDipoldyByDP(haps, hom, support); }
    std::string hap(int h) const
    {
        std::string out;
        for (PhaseFeature f : haps.at(size_t(h))) out += std::to_string(f.locus) + "/" + std::to_string(f.allele) + " ";
        return out;
    }
};

} // namespace

TEST(DiploidDP, EmptyFeatureList)
{
    Dp d({}, {});
    EXPECT_FALSE(d.run());
    EXPECT_TRUE(d.haps.empty());
    EXPECT_EQ(d.hom, std::vector<uint8_t>{7});
    EXPECT_EQ(d.support.size(), 1u);
}

TEST(DiploidDP, SingleVertexLocusIsHomozygous)
{
    Dp d({{10, 1}, {20, 2}}, {{5, "10/0 20/0"}, {5, "10/0 20/1"}});
    ASSERT_TRUE(d.run());
    EXPECT_EQ(d.hap(0), "10/0 20/0 ");
    EXPECT_EQ(d.hap(1), "10/0 20/1 ");
    EXPECT_EQ(d.hom, (std::vector<uint8_t>{1, 0}));
    ASSERT_EQ(d.support.size(), 2u);
    EXPECT_EQ(d.support[0], (std::set<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(d.support[1], (std::set<int>{5, 6, 7, 8, 9}));
}

TEST(DiploidDP, BalanceTest)
{
    struct Case {
        int e0, e1;
        bool pass;
    } cases[] = {
        {8, 2, true},   // z ~ 1.90
        {18, 2, false}, // z ~ 3.58
        {10, 0, false}, // z ~ 3.16
        {9, 0, true},   // h = 4, z ~ 2.67
        {0, 9, true},
        {1, 0, true},   // z = 0
        {0, 0, false},  // z is not a number
        {5, 5, true},
    };
    for (const Case& c : cases) EXPECT_EQ(FeatureThreadSolver::balanced(c.e0, c.e1), c.pass) << c.e0 << "/" << c.e1;
}

TEST(DiploidDP, LopsidedSupportFails)
{
    // 10 threads on one allele, none on the other: both paths take allele 0
    // with no exclusive thread at all, or split 10/0; either way no phasing.
    Dp d({{10, 2}, {20, 2}}, {{10, "10/0 20/0"}});
    EXPECT_FALSE(d.run());
    EXPECT_TRUE(d.haps.empty());
    EXPECT_EQ(d.hom, std::vector<uint8_t>{7});
}

TEST(DiploidDP, EqualBestScoresTakeTheFirstNode)
{
    // Nodes (0,1), (0,2) and (1,2) all score 2.
    Dp d({{10, 3}}, {{1, "10/0"}, {1, "10/1"}, {1, "10/2"}});
    ASSERT_TRUE(d.run());
    EXPECT_EQ(d.hap(0), "10/0 ");
    EXPECT_EQ(d.hap(1), "10/1 ");
    EXPECT_EQ(d.hom, std::vector<uint8_t>{0});
    EXPECT_EQ(d.support[0], std::set<int>{0});
    EXPECT_EQ(d.support[1], std::set<int>{1});
}

TEST(DiploidDP, CandidateOverAMissingEdgeIsNeverTaken)
{
    // V0 10/0, V1 10/1, V2 20/0, V3 20/1; edges V1 -> V2 and V0 -> V3 only.
    Dp d({{10, 2}, {20, 2}}, {{6, "10/0"}, {1, "10/1"}}, true);
    d.graph({{1, 2}, {0, 3}});
    testing::internal::CaptureStderr();
    const bool ok = d.run();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << err;
    // Node (V2,V2) may only continue (V1,V1), though (V0,V1) scores far more.
    const size_t from = err.find("Update node 0 (V2 20/0,V2 20/0) :\n ");
    const size_t to = err.find("Update node 1 ");
    ASSERT_NE(from, std::string::npos) << err;
    ASSERT_NE(to, std::string::npos) << err;
    EXPECT_EQ(err.substr(from, to - from), "Update node 0 (V2 20/0,V2 20/0) :\n "
                                           "check linked node 2* (V1 ,V1) matches=1, penalty=0/0, score=1 accept\n"
                                           "check linked node 2  (V1 ,V1) matches=1, penalty=0/0, score=1 skip\n");
    EXPECT_EQ(d.hap(0), "10/1 20/0 ");
    EXPECT_EQ(d.hap(1), "10/0 20/1 ");
}

TEST(DiploidDP, BreakPenaltyAndNodeTrace)
{
    // No edges at all: each transition passes because V0 has no out-edges,
    // and each haplotype pays min(3 threads followed, 2 starting) = 2.
    Dp d({{10, 1}, {20, 1}}, {{3, "10/0"}, {2, "20/0"}}, true);
    d.graph({});
    testing::internal::CaptureStderr();
    const bool ok = d.run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok); // both paths share every thread: nothing tells them apart
    EXPECT_NE(err.find("idx 1 loc 20 nFeature 1 nThread 2 nV 1 :  R3 R4\n"), std::string::npos) << err;
    EXPECT_NE(err.find("check linked node 0* (V0 ,V0) matches=3, penalty=2/2, score=-1 accept\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("After update vardix 1 Loc 20 node 1: \nNode 0 : (V1 M3 T2 P2, V1 M3 T2 P2) TotalMatch=5, "
                       "Score=1 10/0/0,20/0/0, \nThread_pos0: 0:R3:0 1:R4:0\nThread_pos1: 0:R3:0 1:R4:0 \n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(d.haps.empty());
}

TEST(DiploidDP, StartingThreads)
{
    // V0 10/0, V1 10/1, V2 20/0, V3 20/1; edges V0 -> V2 and V1 -> V3.
    Dp d({{10, 2}, {20, 2}},
         {{4, "10/0 20/0"}, {4, "10/1 20/1"}, {1, "10/0 20/1"}, {1, "10/0"}, {1, "10/0 20/-1"}, {1, "10/-1 20/1"}});
    d.graph({{0, 2}, {1, 3}});
    EXPECT_FALSE(d.s->fullMatch(0, 8, 0)); // its 20/1 is not on V0's way
    EXPECT_TRUE(d.s->fullMatch(0, 9, 0));
    EXPECT_TRUE(d.s->fullMatch(0, 10, 0));
    EXPECT_FALSE(d.s->fullMatch(0, 11, 0)); // -1 agrees with V0, but V0 leads to 20/0 only
    EXPECT_TRUE(d.s->fullMatch(1, 11, 0));
    ASSERT_TRUE(d.run());
    EXPECT_EQ(d.hap(0), "10/0 20/0 ");
    EXPECT_EQ(d.hap(1), "10/1 20/1 ");
    // The single-feature thread 9 starts on agreement alone; thread 8 needs a
    // way to 20/1 from V0 and has none; thread 11 (-1 first) may start on
    // either haplotype but has a way on from V1 only.
    EXPECT_EQ(d.support[0], (std::set<int>{0, 1, 2, 3, 9, 10}));
    EXPECT_EQ(d.support[1], (std::set<int>{4, 5, 6, 7, 11}));
}
