#include "algo/assembler/graph/GraphPruning.h"

#include "tests/algo/assembler/graph_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using asmtest::KmerGraphFixture;
using Names = std::vector<std::string>;

TEST(GraphPruning, Digamma)
{
    struct Case {
        double x, want;
    } const cases[] = {
        {1e-6, -1e6 - 0.5772156649015329}, // below the cut-off: pole term only
        {0.5, -1.9635100260214235},
        {1, -0.5772156649015329},
        {10, 2.251752589066721},
        {49, 3.8815815101625861}, // asymptotic series from here on
        {1000, 6.9072551956488121},
    };
    // The truncated series is good to about 1e-9.
    for (const Case& c : cases)
        EXPECT_NEAR(GRAPH::digamma(c.x), c.want, 1e-8 * std::max(1.0, std::fabs(c.want))) << c.x;
    EXPECT_DEATH(GRAPH::digamma(0), "x > 0\\.");
}

TEST(GraphPruning, ErrorProbabilityAndLodScores)
{
    // Rates round to a whole phred value first.
    EXPECT_NEAR(GRAPH::roundedErrorProbability(0.001), 0.001, 1e-15);
    EXPECT_NEAR(GRAPH::roundedErrorProbability(0.0011), 0.001, 1e-15);
    EXPECT_NEAR(GRAPH::roundedErrorProbability(0.75), std::pow(10, -0.1), 1e-15);
    // Rate 0 (a first pass that pruned nothing) means no errors, not an
    // overflowing phred value: every supported end scores +infinity.
    EXPECT_EQ(GRAPH::roundedErrorProbability(0), 0);
    EXPECT_EQ(GRAPH::lodScore(3, 1, 0), std::numeric_limits<double>::infinity());
    // More support against the same competition scores higher.
    const double x = 0.001;
    EXPECT_GT(GRAPH::lodScore(10, 1, x), GRAPH::lodScore(2, 1, x));
    EXPECT_LT(GRAPH::lodScore(1, 30, x), GRAPH::lodScore(30, 1, x));
    EXPECT_TRUE(std::isfinite(GRAPH::lodScore(1, 1, x)));

    // Values of the closed form (computed apart with an exact digamma); the
    // range where a branch of 1-3 reads meets a reference of 20-60 decides
    // whether a low-fraction variant survives pruning at lod 1.
    struct Lod {
        int m, d;
        double x, want;
    } const lods[] = {
        {1, 20, 0.001, 0.36590757642707433},
        {2, 20, 0.001, 2.3229862918033075},
        {2, 60, 0.001, 0.8995626077067257},
        {3, 60, 0.001, 2.5774849322435194},
        {2, 40, 0.0012589254117941673, 1.2300484491729955},
        {5, 1, 0.001, 14.219363506371943},
    };
    for (const Lod& c : lods)
        EXPECT_NEAR(GRAPH::lodScore(c.m, c.d, c.x), c.want, 1e-7) << c.m << " " << c.d << " " << c.x;
}

// Reference AAC>ACG>CGT>GTT with side branches from ACG.
struct PruneCase {
    const char* what;
    const char* branch;
    int mult;
    bool ref;
    bool kept;
};

TEST(GraphPruning, LowWeightChainsReadThreadingForm)
{
    const PruneCase cases[] = {
        {"weak two-edge tail", "ACG>CGA>GAA", 1, false, false},
        {"one edge at the factor", "ACG>CGC", 2, false, true},
        {"weak but reference", "ACG>CGA>GAA", 1, true, true},
        {"weak bubble", "ACG>CGA>GAT>ATT>GTT", 1, false, false},
    };
    for (const PruneCase& c : cases) {
        KmerGraphFixture f(3);
        f.path("AAC>ACG>CGT>GTT", 1, true);
        f.path(c.branch, c.mult, c.ref);
        const size_t before = f.graph.numEdges();
        GRAPH::pruneLowWeightChains(f.graph, 2);
        EXPECT_EQ(f.graph.numEdges() == before, c.kept) << c.what;
        EXPECT_EQ(f.graph.numVertices(), c.kept ? f.byText.size() : 4u) << c.what;
    }
}

TEST(GraphPruning, CyclesAndChainStarts)
{
    // A cycle that no vertex without in-edges reaches forms no chain.
    KmerGraphFixture rt(3);
    rt.path("AAC>ACG", 5, true);
    rt.path("CCC>CCG>CGC>GCC>CCC", 1);
    GRAPH::ChainSet set;
    GRAPH::collectChains(rt.graph, set);
    ASSERT_EQ(set.chains.size(), 1u);
    GRAPH::pruneLowWeightChains(rt.graph, 2);
    EXPECT_EQ(rt.graph.numEdges(), 5u);

    // Multi-k form: factor 0 changes nothing; at factor 2 the cycle goes.
    KmerGraphFixture mk(3);
    mk.path("AAC>ACG", 5, true);
    mk.path("CCC>CCG>CGC>GCC>CCC", 5);
    GRAPH::pruneLowWeightChainsMultiK(mk.graph, 0);
    EXPECT_EQ(mk.graph.numEdges(), 5u);
    GRAPH::pruneLowWeightChainsMultiK(mk.graph, 2);
    EXPECT_EQ(mk.edges(), (Names{"AAC>ACG"}));

    // Branches: the weak one goes, the strong one and the reference stay.
    KmerGraphFixture br(3);
    br.path("AAC>ACG>CGT>GTT", 1, true);
    br.path("ACG>CGA>GAA", 1);
    br.path("ACG>CGC>GCC", 3);
    GRAPH::pruneLowWeightChainsMultiK(br.graph, 2);
    EXPECT_EQ(br.vertices(), (Names{"AAC", "ACG", "CGC", "CGT", "GCC", "GTT"}));
}

TEST(GraphPruning, RecordedSourceSurvivesIsolation)
{
    KmerGraphFixture f(3);
    f.path("AAC>ACG", 1);
    f.path("CCC>CCA", 1);
    f.path("TTT>TTG", 5, true);
    f.graph.refSource = f.v("AAC");
    GRAPH::pruneLowWeightChains(f.graph, 2);
    EXPECT_EQ(f.vertices(), (Names{"AAC", "TTG", "TTT"}));
}

TEST(GraphPruning, ChainEndScores)
{
    KmerGraphFixture f(3);
    f.path("AAC>ACG>CGT>GTT", 10, true);
    f.path("ACG>CGA>GAA", 2);
    GRAPH::ChainSet set;
    GRAPH::collectChains(f.graph, set);
    // AAC>ACG, then from ACG the reference run and the tail.
    ASSERT_EQ(set.chains.size(), 3u);
    struct Want {
        bool leftZero, rightZero;
    } const want[] = {{true, false}, {false, true}, {false, true}};
    for (size_t i = 0; i < 3; ++i) {
        double l, r;
        GRAPH::chainScores(f.graph, set, set.chains[i], 0.001, &l, &r);
        EXPECT_EQ(l == 0, want[i].leftZero) << i;
        EXPECT_EQ(r == 0, want[i].rightZero) << i;
    }
}

TEST(GraphPruning, AdaptivePruning)
{
    struct Case {
        const char* what;
        int maxVariants;
        Names vertices;
    } const cases[] = {
        {"negative limit keeps reference chains only", -1, {"AAC", "ACG", "CGT", "GTT"}},
        {"well supported branch survives", 10, {"AAC", "ACG", "CGA", "CGT", "GAA", "GTT"}},
    };
    for (const Case& c : cases) {
        KmerGraphFixture f(3);
        f.path("AAC>ACG>CGT>GTT", 20, true);
        f.path("ACG>CGA>GAA", 15);
        GRAPH::pruneChainsAdaptively(f.graph, c.maxVariants, 0.001, 1.0, 1.0);
        EXPECT_EQ(f.vertices(), c.vertices) << c.what;
    }
    // A weak error branch next to a strong reference goes.
    KmerGraphFixture weak(3);
    weak.path("AAC>ACG>CGT>GTT", 50, true);
    weak.path("ACG>CGA>GAA", 1);
    GRAPH::pruneChainsAdaptively(weak.graph, 10, 0.001, 1.0, 1.0);
    EXPECT_EQ(weak.vertices(), (Names{"AAC", "ACG", "CGT", "GTT"}));

    // A bubble that leaves the reference and rejoins it: its fate follows
    // the scores of its two ends against the reference's support.
    struct Bubble {
        int ref, alt;
        bool kept;
    } const bubbles[] = {
        {60, 2, false}, // two reads against sixty: both ends score 0.90 < 1
        {60, 3, true},
        {20, 2, true},
        {20, 1, false},
    };
    for (const Bubble& b : bubbles) {
        KmerGraphFixture f(3);
        f.path("AAC>ACG>CGT>GTT>TTG>TGA", b.ref, true);
        f.path("ACG>CGA>GAT>ATT>TTG", b.alt);
        GRAPH::pruneChainsAdaptively(f.graph, 100, 0.001, 1.0, 4.0);
        EXPECT_EQ(f.graph.numVertices(), b.kept ? 9u : 6u) << b.ref << " " << b.alt;
    }

    // No chains: nothing pruned.
    KmerGraphFixture lone(3);
    lone.v("AAC");
    GRAPH::pruneChainsAdaptively(lone.graph, -1, 0.001, 1.0, 1.0);
    EXPECT_EQ(lone.graph.numVertices(), 1u);
}

TEST(GraphPruning, ReferencePathCleanUp)
{
    KmerGraphFixture f(3);
    f.path("AAC>ACG>CGT>GTT", 3, true);
    f.path("ACG>CGA>GAA", 3);     // leaves the path, never returns
    f.path("TTA>TAC>ACG", 3);     // joins without coming from the source
    f.path("CGT>GTC>TCA>GTT", 3); // bubble: kept
    f.path("CCC>CCG", 3);         // separate component
    GRAPH::removePathsNotConnectedToRef(f.graph);
    EXPECT_EQ(f.vertices(), (Names{"AAC", "ACG", "CGT", "GTC", "GTT", "TCA"}));

    KmerGraphFixture g(3);
    g.path("AAC>ACG", 3, true);
    g.path("TTA>ACG", 3);
    g.path("CCC>CCG", 3);
    GRAPH::removeVerticesUnreachableFromRefSource(g.graph);
    EXPECT_EQ(g.vertices(), (Names{"AAC", "ACG", "TTA"}));

    // A recorded sink cut off from the source is forgotten with its vertex.
    KmerGraphFixture cut(3);
    cut.path("AAC>ACG", 3, true);
    cut.path("CCC>CCG", 3, true);
    cut.graph.refSource = cut.v("AAC");
    cut.graph.refSink = cut.v("CCG");
    GRAPH::removeVerticesUnreachableFromRefSource(cut.graph);
    EXPECT_EQ(cut.vertices(), (Names{"AAC", "ACG"}));
    EXPECT_EQ(cut.graph.refSink, nullptr);
    EXPECT_EQ(cut.graph.get_ref_sink(), cut.v("ACG"));

    KmerGraphFixture none(3);
    none.path("CCC>CCG", 3);
    GRAPH::removeVerticesUnreachableFromRefSource(none.graph);
    EXPECT_EQ(none.graph.numVertices(), 0u);

    KmerGraphFixture noSink(3);
    noSink.path("CCC>CCG", 3);
    EXPECT_DEATH(GRAPH::removePathsNotConnectedToRef(noSink.graph), "refSourceVertex != graph.null_vertex\\(\\)");
}

} // namespace
