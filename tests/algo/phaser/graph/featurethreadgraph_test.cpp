// The feature thread graph: building from threads, the index of features,
// pruning, edge removal and the Graphviz dump. Hand-made regions.
#include <gtest/gtest.h>

#include <memory>

#include "algo/phaser/graph/FeatureThreadSolver.h"
#include "tests/algo/phaser/graph/GraphTestUtil.h"

using graphtest::edges;
using graphtest::features;
using graphtest::threads;

// Vertex ids follow the feature list, so loci 10 and 20 with two alleles each give V0 10/0, V1
// 10/1, V2 20/0 and V3 20/1, and the thread "10/0 20/1" makes the edge 0->3. Neighbouring features
// of a thread are joined. A -1 breaks the run and is not bridged: "10/0 20/-1 30/1" leaves no edge
// from 10/0 to 30/1.
TEST(FeatureThreadGraph, BuildFromThreads)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> loci;
        std::vector<std::pair<int, std::string>> reads;
        int vertices;
        // Compared as text, so the order in which edges were first added matters as well as their
        // weights.
        std::string edges;
    } cases[] = {
        {"empty feature list", {}, {{2, "10/0 20/1"}}, 0, ""},
        {"one-feature threads", {{10, 2}, {20, 2}}, {{3, "10/0"}, {2, "20/1"}}, 4, ""},
        {"alleles alternating with -1", {{10, 2}, {20, 2}, {30, 2}, {40, 2}}, {{2, "10/0 20/-1 30/1 40/-1"}, {1, "10/-1 20/1 30/-1"}}, 8, ""},
        {"two reads, one edge of weight 2", {{10, 2}, {20, 2}}, {{2, "10/0 20/1"}}, 4, "0->3:2"},
        {"edges in thread order", {{10, 2}, {20, 2}, {30, 1}}, {{1, "10/1 20/0 30/0"}, {1, "10/0 20/0"}, {1, "10/1 20/0"}}, 5,
         "1->2:2 2->4:1 0->2:1"},
        {"a feature not in the list is not joined", {{10, 2}, {20, 2}}, {{1, "10/0 20/5"}, {1, "10/0 25/0"}}, 4, ""},
    };
    for (const Case& c : cases) {
        const auto fs = features(c.loci);
        const auto ts = threads(c.reads);
        FeatureThreadSolver s(fs, ts, 3, 0.15, false, "t");
        s.initFtGraph();
        // Vertices come from the list, not from the threads: an allele that no thread carries
        // still gets one, and a thread feature outside the list, such as 20/5, gets none.
        EXPECT_EQ(s.graph()->vertexCount(), c.vertices) << c.what;
        EXPECT_EQ(edges(*s.graph()), c.edges) << c.what;
    }
}

TEST(FeatureThreadGraph, WeightSumsAndNoDuplicateEdges)
{
    const auto fs = features({{10, 2}, {20, 2}});
    const auto ts = threads({{2, "10/0 20/1"}});
    FeatureThreadSolver s(fs, ts, 3, 0.15, false, "t");
    s.initFtGraph();
    const FeatureThreadGraph& g = *s.graph();
    // Two identical threads raise the weight of one edge to 2, so the degrees stay at 1 while the
    // weight sums reach 2.
    EXPECT_EQ(g.edgeCount(), 1u);
    EXPECT_EQ(g.outWeight(0), 2);
    EXPECT_EQ(g.inWeight(3), 2);
    EXPECT_EQ(g.outDegree(0), 1u);
    EXPECT_EQ(g.inDegree(3), 1u);
    EXPECT_EQ(g.v2features[3], (PhaseFeature{20, 1}));
}

TEST(FeatureThreadGraph, RemovingEdgesKeepsTheOthersInOrder)
{
    FeatureThreadGraph g;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g.addNode({i, 0}), i);
    g.addEdge(0, 2, 1);
    g.addEdge(0, 3, 2);
    g.addEdge(1, 3, 3);
    g.addEdge(0, 4, 4);
    g.addEdge(1, 2, 5);
    g.addEdge(0, 3, 1); // the same pair: weight grows, no second edge
    EXPECT_EQ(edges(g), "0->2:1 0->3:3 1->3:3 0->4:4 1->2:5");
    g.removeEdges(0, 3);
    EXPECT_EQ(edges(g), "0->2:1 1->3:3 0->4:4 1->2:5");
    EXPECT_EQ(g.outDegree(0), 2u);
    // V0's out-edges were to V2, V3 and V4; with V3 gone the list closes up, so index 1 now leads
    // to V4.
    EXPECT_EQ(g.edge(g.outEdges(0)[1]).target, 4);
    EXPECT_EQ(g.inDegree(3), 1u);
    EXPECT_EQ(g.edge(g.inEdges(3)[0]).source, 1);
    // The sums keep what was added.
    EXPECT_EQ(g.outWeight(0), 8);
    // The three additions 2 + 3 + 1 went into V3, and although only the 3 from V1 is still live,
    // removal does not lower the sum. Code that needs the weight of live edges cannot read it from
    // here after a removal.
    EXPECT_EQ(g.inWeight(3), 6);
    g.removeEdges(0, 3); // nothing left to remove
    EXPECT_EQ(g.edgeCount(), 4u);
    g.addEdge(0, 3, 7); // a removed edge comes back as a new one, last in the list
    EXPECT_EQ(edges(g), "0->2:1 1->3:3 0->4:4 1->2:5 0->3:7");
}

TEST(FeatureThreadGraph, IndexOfFeatures)
{
    const auto fs = features({{10, 2}, {20, 1}});
    const auto ts = threads({{1, "10/1 20/0"}, {1, "10/-1 20/0"}, {1, "10/3"}});
    FeatureThreadSolver s(fs, ts, 3, 0.15, false, "t");
    // Indexing needs only the features and the threads, so no graph is built first.
    s.indexFeatures();
    EXPECT_EQ(s.featureIndex().size(), 3u);
    EXPECT_EQ(s.featureIndex().at(PhaseFeature{20, 0}), 2);
    using Occ = std::vector<std::pair<int, int>>;
    ASSERT_EQ(s.occurrences().size(), 3u);
    EXPECT_EQ(s.occurrences()[0], Occ{});
    EXPECT_EQ(s.occurrences()[1], (Occ{{0, 0}}));
    // Each entry is (thread, position in thread), filed under the vertex id. 20/0 sits at position
    // 1 of threads 0 and 1; a -1 takes up a position but is filed nowhere, and neither is 10/3,
    // which is not in the list.
    EXPECT_EQ(s.occurrences()[2], (Occ{{0, 1}, {1, 1}}));
}

// An edge stays when its weight passes any one of three tests: at least the factor, at least ratio
// times the out-sum of its source, or at least ratio times the in-sum of its source. The cases let
// each test decide alone.
TEST(FeatureThreadGraph, PruneTests)
{
    // Vertex 1 is u: in-edges from 0, out-edges to 2 (the tested edge, weight 2) and 3.
    struct Case {
        // The tested edge counts towards u's out-sum, so otherOut 8 gives 10 and otherOut 0 gives
        // 2.
        int inWeight, otherOut;
        int factor;
        double ratio;
        bool kept;
    } cases[] = {
        {30, 8, 3, 0.15, true},   // 2 >= 0.15 * 10
        {14, 18, 3, 0.15, false}, // 2 < 3, 2 < 3.0, 2 < 2.1
        {14, 0, 3, 0.15, true},   // 2 >= 0.15 * 2
        {30, 18, 3, 0.15, false}, // 2 < 3, 2 < 3.0, 2 < 4.5
        {14, 18, 2, 0.15, true},  // the factor alone
        {1, 100, 3, 2.0, true},   // 2 >= 2.0 * 1
    };
    for (const Case& c : cases) {
        FeatureThreadGraph old;
        // Features 0/0, 0/1, 10/0 and 10/1. They differ so that comparing v2features below would
        // notice a lost or reordered vertex.
        for (int i = 0; i < 4; ++i) old.addNode({i / 2 * 10, i % 2});
        old.addEdge(0, 1, c.inWeight);
        old.addEdge(1, 2, 2);
        if (c.otherOut) old.addEdge(1, 3, c.otherOut);
        FeatureThreadGraph pruned;
        FeatureThreadSolver::pruneGraph(old, c.factor, pruned, c.ratio);
        EXPECT_EQ(pruned.hasEdge(1, 2), c.kept) << c.inWeight << " " << c.otherOut << " " << c.factor << " " << c.ratio;
        EXPECT_EQ(pruned.vertexCount(), 4);
        EXPECT_EQ(pruned.v2features, old.v2features);
    }
}

TEST(FeatureThreadGraph, PruneKeepsEveryVertex)
{
    const auto fs = features({{5, 1}, {10, 2}, {20, 2}});
    // The vertices are V0 5/0, V1 10/0, V2 10/1, V3 20/0 and V4 20/1. The lone first thread is
    // what puts weight 1 on 1->3.
    const auto ts = threads({{1, "5/0 10/0 20/0"}, {20, "5/0 10/1 20/1"}, {20, "5/0 10/0 20/1"}});
    FeatureThreadSolver s(fs, ts, 30, 0.6, false, "t");
    s.initFtGraph();
    EXPECT_EQ(edges(*s.graph()), "0->1:21 1->3:1 0->2:20 2->4:20 1->4:20");
    // No edge reaches the factor of 30, so the ratio decides. V1 has 21 in and 21 out, which asks
    // for 12.6: 1->3 with weight 1 goes and 1->4 with 20 stays. V3 is then left without edges but
    // keeps its id.
    s.prune();
    // V0 has no in-edges, so its in-weight of 0 lets each of its edges through.
    EXPECT_EQ(edges(*s.graph()), "0->1:21 0->2:20 2->4:20 1->4:20");
    EXPECT_EQ(s.graph()->vertexCount(), 5);
    EXPECT_EQ(s.graph()->v2features, fs);
    // Pruned edges carry their old weight and the sums restart from them.
    EXPECT_EQ(s.graph()->outWeight(1), 20);
    EXPECT_EQ(s.graph()->inWeight(3), 0);
}

TEST(FeatureThreadGraph, DotDump)
{
    FeatureThreadGraph g;
    g.addNode({10, 0});
    g.addNode({10, 1});
    g.addNode({20, 0});
    g.addEdge(0, 2, 5);
    g.addEdge(1, 2, 3);
    // In the expected text the vertices with allele 0 are boxes, and the edge leaving 10/0 is red
    // while the one leaving 10/1 is blue.
    EXPECT_EQ(g.dot(), "digraph FeatureThread{"
                       "\tV0 [shape=box label=\"V0_10_0\"];\n"
                       "\tV1 [ label=\"V1_10_1\"];\n"
                       "\tV2 [shape=box label=\"V2_20_0\"];\n"
                       "\tV0 -> V2 [color=red label=\"5\"];\n"
                       "\tV1 -> V2 [color=blue label=\"3\"];\n"
                       "}");
    EXPECT_EQ(FeatureThreadGraph().dot(), "digraph FeatureThread{}");
}

TEST(FeatureThreadGraph, UnwritableDumpWarnsOnce)
{
    const auto fs = features({{10, 1}});
    const std::vector<FeatureThread> ts;
    FeatureThreadSolver s(fs, ts, 3, 0.15, false, "t");
    s.initFtGraph();
    testing::internal::CaptureStderr();
    s.dumpGraph("/nonexistent-folder/a.dot");
    s.dumpGraph("/nonexistent-folder/b.dot");
    const std::string err = testing::internal::GetCapturedStderr();
    size_t n = 0;
    // Counts occurrences, resuming one character past the last hit, so a second warning would give
    // 2.
    for (size_t at = err.find("Cannot write"); at != std::string::npos; at = err.find("Cannot write", at + 1)) ++n;
    EXPECT_EQ(n, 1u) << err;
    EXPECT_NE(err.find("/nonexistent-folder/a.dot"), std::string::npos) << err;
}
