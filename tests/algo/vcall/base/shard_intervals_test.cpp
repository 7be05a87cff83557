// Shard intervals as the active-region callers use them: the interval a
// shard was cut from, the activity mask and regions cut into pieces.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/vcall/base/ShardIntervals.h"

namespace {

using Pieces = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(ShardIntervals, PiecesInsideIntervals)
{
    const std::vector<Locus> ivs = {{"c1", 100, 1000}, {"c1", 1000, 2000}, {"c1", 2500, 4000}};
    struct Case {
        size_t current;
        uint32_t rs, re;
        Pieces pieces;
    } cases[] = {
        {1, 950, 1100, {{950, 1000}, {1000, 1100}}},     // across two intervals: two pieces
        {2, 2000, 3200, {{2500, 2800}, {2800, 3100}, {3100, 3200}}}, // at most 300 each
        {2, 2100, 2400, {}},                              // between intervals: nothing
        {0, 50, 120, {{100, 120}}},
        {1, 1990, 2600, {{1990, 2000}}},                  // later intervals are not reached yet
    };
    for (const Case& c : cases) {
        Pieces got;
        forEachIntervalPiece(ivs, c.current, c.rs, c.re, 300, [&](uint32_t s, uint32_t e) { got.emplace_back(s, e); });
        EXPECT_EQ(got, c.pieces) << c.rs << "-" << c.re;
    }
}

TEST(ShardIntervals, MaskAndCurrentInterval)
{
    const std::vector<Locus> ivs = {{"c1", 10, 20}, {"c1", 25, 40}};
    std::string mask(30, 'x');
    markIntervals(ivs, 1, false, 15, 45, mask.data());
    EXPECT_EQ(mask.substr(0, 30), std::string(10, '\0') + std::string(15, '\1') + std::string(5, '\0'));
    markIntervals(ivs, 1, true, 15, 45, mask.data());
    EXPECT_EQ(mask.substr(0, 30),
              std::string(5, '\1') + std::string(5, '\0') + std::string(15, '\1') + std::string(5, '\0'));

    AlgoContext ctx;
    ctx.shard = Shard{"c1", 500, 900, 0, 0, nullptr};
    std::vector<Locus> out;
    EXPECT_EQ(loadShardIntervals(ctx, 1000, out), 0u);
    ASSERT_EQ(out.size(), 1u); // no list: the whole contig
    EXPECT_EQ(out[0].end, 1000u);
}

} // namespace
