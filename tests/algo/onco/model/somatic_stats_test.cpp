// Median with its absolute deviation (single-precision mean of an even
// count's middle values) and the rank-sum z of two value lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "algo/onco/model/SomaticStats.h"
#include "base/RankSum.h"

namespace {

using namespace onco;

TEST(MedianAndMAD, Table)
{
    struct Case {
        std::vector<uint64_t> values;
        double median, mad;
    } cases[] = {
        {{}, -1.0, -1.0},
        {{7}, 7.0, 0.0},
        {{10, 3, 1, 2}, 2.5, 1.0}, // deviations 0.5, 0.5, 1.5, 7.5
        {{5, 1, 9}, 5.0, 4.0},
        // The middle values sum past 2^24: their mean is the float's,
        // 16777218 rather than 16777217.5.
        {{16777217, 16777218}, 16777218.0, 0.5},
        {{40, 33554431, 33554432, 1ull << 40}, 33554432.0, 16777196.5}, // deviations 0, 1, 33554392, ...
    };
    for (Case& c : cases) {
        std::vector<uint64_t> v = c.values;
        double median = 0, mad = 0;
        medianAndMAD(v, median, mad);
        EXPECT_EQ(median, c.median) << ::testing::PrintToString(c.values);
        EXPECT_EQ(mad, c.mad) << ::testing::PrintToString(c.values);
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
}

TEST(SomaticRankSumZ, EdgeCases)
{
    int direction = 0;
    EXPECT_TRUE(std::isnan(somaticRankSumZ(direction, {}, {1.0, 2.0})));
    EXPECT_TRUE(std::isnan(somaticRankSumZ(direction, {1.0}, {})));
    EXPECT_EQ(somaticRankSumZ(direction, {3.0, 3.0, 3.0}, {3.0, 3.0}), 0.0);
    // Lower values in the first list give a negative z; swapped, positive.
    const std::vector<double> low = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<double> high = {7, 9, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
    EXPECT_LT(somaticRankSumZ(direction, low, high), -2.0);
    EXPECT_GT(somaticRankSumZ(direction, high, low), 2.0);
}

// Equal values of both lists are one tie group, whatever their order.
TEST(SomaticRankSumZ, EqualValuesOfBothListsShareATieGroup)
{
    int direction = 0;
    const double z = somaticRankSumZ(direction, {2.0, 1.0, 2.0}, {3.0, 2.0});
    EXPECT_EQ(z, rankSumTest(&direction, 3, 2, {{1, 0}, {2, 1}, {0, 1}}));
}

}  // namespace
