/*
 * Builds small sequence graphs from path strings and checks which source-to-sink paths
 * findKBestPaths returns, in what order and with what scores. A path's score is the sum of log10
 * shares, each share being an edge's multiplicity divided by the total over those edges of the
 * same vertex that can still reach the sink. A certain path therefore scores 0 and others fall
 * below it. The second test covers a one-vertex graph and the vertex ids after a search.
 */
#include "algo/assembler/graph/BestPaths.h"

#include "tests/algo/assembler/graph_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using asmtest::SeqGraphFixture;

struct Expected {
    const char* bases;
    double score;
    // True only if the whole path is reference: SAMXE qualifies, while SCMXE shares its second
    // half but enters through a non-reference branch.
    bool ref;
};

TEST(BestPaths, ScoresSharesOfTheEdgesThatReachTheSink)
{
    // Shares at a 3 to 1 split. Where a path also crosses an even split, logs add: log10(0.5) +
    // l34 is log10(0.375).
    const double l34 = std::log10(0.75), l14 = std::log10(0.25);
    struct Case {
        const char* what;
        std::vector<std::tuple<const char*, int, bool>> paths; // path, multiplicity, reference
        unsigned K;
        std::vector<Expected> want;
    } const cases[] = {
        {"one reference path", {{"AC>GT>TT", 5, true}}, 10, {{"ACGTTT", 0, true}}},
        {"3 against 1, best first",
         {{"S>A>E", 3, true}, {"S>C#1>E", 1, false}},
         10,
         {{"SAE", l34, true}, {"SCE", l14, false}}},
        {"the weaker branch listed first in edge order",
         {{"S>C#1>E", 1, false}, {"S>A>E", 3, true}},
         10,
         {{"SAE", l34, true}, {"SCE", l14, false}}},
        {"multiplicity 0 counts as 0.5",
         {{"S>A>E", 1, true}, {"S>C#1>E", 0, false}},
         10,
         {{"SAE", std::log10(1 / 1.5), true}, {"SCE", std::log10(0.5 / 1.5), false}}},
        {"K keeps the best", {{"S>A>E", 3, true}, {"S>C#1>E", 1, false}}, 1, {{"SAE", l34, true}}},
        {"K 0", {{"S>A>E", 3, true}, {"S>C#1>E", 1, false}}, 0, {}},
        {"a dead end takes no share",
         {{"S>A>E", 2, true}, {"S>G>T", 6, false}},
         10,
         {{"SAE", 0, true}}},
        {"shares multiply along the path",
         {{"S>A>M>X>E", 1, true}, {"S>C#1>M", 1, false}, {"M>Y>E", 3, false}},
         10,
         {{"SAMYE", std::log10(0.5) + l34, false},
          {"SCMYE", std::log10(0.5) + l34, false},
          {"SAMXE", std::log10(0.5) + l14, true},
          {"SCMXE", std::log10(0.5) + l14, false}}},
    };
    for (const Case& c : cases) {
        SeqGraphFixture f;
        for (const auto& [p, m, ref] : c.paths) f.path(p, m, ref);
        std::vector<PathRecord> out;
        findKBestPaths(f.graph, c.K, out);
        // Must stop here on a mismatch, since the loop below indexes both lists by the same i.
        ASSERT_EQ(out.size(), c.want.size()) << c.what;
        // Order is checked too, even between equal scores such as SAMYE and SCMYE.
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].bases, c.want[i].bases) << c.what << " #" << i;
            EXPECT_NEAR(out[i].score, c.want[i].score, 1e-12) << c.what << " #" << i;
            EXPECT_EQ(out[i].isReference, c.want[i].ref) << c.what << " #" << i;
            EXPECT_TRUE(out[i].startFlag && out[i].endFlag) << c.what;
        }
    }
}

TEST(BestPaths, SourceThatIsTheSinkAndIdRenumbering)
{
    // One vertex: it is both ends; its own record survives K 0.
    SeqGraphFixture one;
    one.path("ACGT");
    std::vector<PathRecord> out;
    findKBestPaths(one.graph, 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, "ACGT");
    EXPECT_TRUE(out[0].isReference);

    // Ids become list positions and stay so.
    SeqGraphFixture f;
    f.path("X>Y", 1, true);
    f.path("Z");
    f.graph.removeVertex(f.v("X"));
    f.path("W>Y", 1, true);
    // The vector still holds the record from the first graph; the size of 1 below shows that
    // results replace old contents.
    findKBestPaths(f.graph, 5, out);
    std::vector<int> ids;
    for (auto v : f.graph.vertices()) ids.push_back(v->data.id);
    // Y, Z and W remain after X is removed, so ids run 0 to 2 without a gap.
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bases, "WY");
}

} // namespace
