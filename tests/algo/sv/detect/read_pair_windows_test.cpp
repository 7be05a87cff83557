// Read-pair windows of junction pairs in pair-end mode, and the calls made
// at once without it.
#include <gtest/gtest.h>

#include "JunctionFixtures.h"
#include "algo/sv/detect/ReadPairWindows.h"
#include "base/Error.h"

namespace {

using namespace sv;
using svtest::CallHarness;
using svtest::fields;

// Follows junction pairs through the two ways of handling them. In pair-end mode each pair becomes
// search windows, filed by row, strand column, contig ordinal and start, and nothing is written or
// decided yet. Without it the pairs are scored at once, written, and registered if they score high
// enough. The tests start with the window of a single breakpoint, then check the tables for
// insertions and breakends, and end with the immediate calls. Each harness gathers its own output
// and registry, so a new one is made wherever these must start empty.
TEST(ReadPairWindows, BreakpointWindows)
{
    struct Case {
        char side;
        uint32_t p;
        uint32_t start, end;
    };
    const Case cases[] = {
        {'L', 10, 0, 509},    {'R', 10, 0, 30},     {'L', 1000, 979, 1499}, {'R', 1000, 400, 1020},
        {'L', 20, 0, 519},    {'L', 21, 0, 520},    {'L', 22, 1, 521},      {'R', 599, 0, 619},
        {'R', 600, 0, 620},   {'R', 699, 99, 719},
    };
    for (const Case& c : cases) {
        // For the argument 100 the rows fit [p - 21, p + 499) on the left side and [p - 600, p +
        // 20) on the right, with a start below 0 raised to 0. So 'L' at 22 starts at 1 and 'R' at
        // 699 at 99. Only the start is cut, which makes windows near the contig's beginning
        // shorter than 520 or 620.
        const Window w = breakpointWindow(c.side, c.p, 100);
        EXPECT_EQ(w.start, c.start) << c.side << c.p;
        EXPECT_EQ(w.end, c.end) << c.side << c.p;
    }
}

// A window whose end passes the 32-bit coordinates cannot come from a read:
// it is a fault of the program, not of the input.
TEST(ReadPairWindows, WindowPastTheCoordinatesIsAFault)
{
    CallHarness h;
    BreakendIndex index;
    // 0xFFFFFF00 is 256 short of the 32-bit wrap, and a left window reaches 499 past its position,
    // so its end cannot be held.
    index["c1"][0].push_back(h.breakend('L', 0, 0xFFFFFF00u, 'R', 1, 5000));
    uint32_t width = 0;
    EXPECT_THROW(GenerateIntervalsFromConnectedBNDs(h.ctx, index, WindowSettings{}, width), InternalError);
}

TEST(ReadPairWindows, InsertionWindowsInPairEndMode)
{
    CallHarness h;
    InsertionPairs pairs;
    pairs["c1"][0].push_back(h.insertion(10, 0, 0, 0, 0));
    pairs["c1"][5].push_back(h.insertion(1000, 0, 0, 0, 0, 6));
    RangeTables tables;
    uint32_t width = 7;
    GenerateIntervalsFromConnectedBNDs(h.ctx, pairs, WindowSettings{}, tables, width);
    EXPECT_EQ(h.text(), "");
    // An insertion is filed twice. Column 0 uses the left breakpoint's window for the read and the
    // right one's for the mate; column 1 swaps the two.
    const RangeMap& left = tables[kRowInsertion][0];
    const RangeMap& right = tables[kRowInsertion][1];
    // Position 10: [0, 509) left, [0, 30) right; 1000: [979, 1499), [400, 1020).
    ASSERT_EQ(left.at(0).size(), 2u);
    const RPRangeStruct& l10 = left.at(0).at(0)[0];
    EXPECT_EQ(l10.readEnd, 509u);
    EXPECT_EQ(l10.mateStart, 0u);
    EXPECT_EQ(l10.mateEnd, 30u);
    // The table keeps a pointer to the pair inside the input, so the input must stay alive and
    // unmoved while the tables are in use.
    EXPECT_EQ(l10.pair, &pairs["c1"][0][0]);
    const RPRangeStruct& r10 = right.at(0).at(0)[0];
    EXPECT_EQ(r10.readEnd, 30u);
    EXPECT_EQ(r10.mateEnd, 509u);
    const RPRangeStruct& l1000 = left.at(0).at(979)[0];
    EXPECT_EQ(l1000.readEnd, 1499u);
    EXPECT_EQ(l1000.mateStart, 400u);
    EXPECT_EQ(l1000.mateEnd, 1020u);
    const RPRangeStruct& r1000 = right.at(0).at(400)[0];
    EXPECT_EQ(r1000.readEnd, 1020u);
    EXPECT_EQ(r1000.mateStart, 979u);
    // The width is that of the widest read window over both columns: 1020 - 400 = 620 beats 1499 -
    // 979 = 520.
    EXPECT_EQ(width, 620u);
    for (int row : {kRowOpposite, kRowSameSide})
        for (int col : {0, 1}) EXPECT_TRUE(tables[size_t(row)][size_t(col)].empty());
    EXPECT_TRUE(isAlive(*pairs["c1"][0][0].first, h.groups)) << "pair-end mode decides nothing";
}

TEST(ReadPairWindows, BreakendRowsAndColumns)
{
    struct Case {
        char side1, side2;
        int row, col;
    };
    // Unequal sides go to the opposite row and equal sides to the same-side row. The first
    // record's side alone picks the column, 0 for 'L' and 1 for 'R'.
    const Case cases[] = {
        {'L', 'R', kRowOpposite, 0},
        {'R', 'L', kRowOpposite, 1},
        {'L', 'L', kRowSameSide, 0},
        {'R', 'R', kRowSameSide, 1},
    };
    for (const Case& c : cases) {
        CallHarness h;
        BreakendIndex index;
        index["c1"][3].push_back(h.breakend(c.side1, 0, 700, c.side2, 1, 5000));
        uint32_t width = 99999;
        const RangeTables tables = GenerateIntervalsFromConnectedBNDs(h.ctx, index, WindowSettings{}, width);
        size_t entries = 0;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 2; ++col)
                for (const auto& [ordinal, byStart] : tables[size_t(row)][size_t(col)])
                    for (const auto& [start, list] : byStart) entries += list.size();
        // Counted over all six tables: a breakend is filed once, under its first record, while an
        // insertion is filed in both columns.
        EXPECT_EQ(entries, 1u) << c.side1 << c.side2;
        const auto& byStart = tables[size_t(c.row)][size_t(c.col)].at(0);
        // Second record at 5000: f = 4999 for 'R'; window [4399, 5019) or [4979, 5499).
        const uint32_t s2 = c.side2 == 'R' ? 4399 : 4979, e2 = c.side2 == 'R' ? 5019 : 5499;
        if (c.side1 == 'R') {
            // f = 699: [99, 719).
            const RPRangeStruct& r = byStart.at(99)[0];
            EXPECT_EQ(r.readEnd, 719u);
            EXPECT_EQ(r.mateStart, s2);
            EXPECT_EQ(r.mateEnd, e2);
            EXPECT_EQ(width, 620u);
        } else {
            // A left breakpoint is used without subtracting one, unlike a right one: 700 - 21 =
            // 679 and 700 + 499 = 1199.
            const RPRangeStruct& r = byStart.at(679)[0];
            EXPECT_EQ(r.readEnd, 1199u);
            EXPECT_EQ(r.mateStart, s2);
            EXPECT_EQ(r.mateEnd, e2);
            EXPECT_EQ(width, 520u) << "reset, then raised";
        }
        EXPECT_EQ(h.text(), "");
    }
}

TEST(ReadPairWindows, CallsWithoutPairEndMode)
{
    CallHarness h;
    h.ctx.scoreWeighted = true; // the offset's penalty counts in full
    WindowSettings settings;
    settings.pairEnd = false;
    BreakendIndex index;
    // 11 + 2 + 14 + 32 + 1 = 60, registered.
    index["c1"][0].push_back(h.breakend('L', 0, 5000, 'R', 1, 3000));
    // Mean mapping quality 6: 49, registered.
    index["c1"][1].push_back(h.breakend('R', 0, 8000, 'R', 0, 9000));
    // The field holds a total, from which the mean of 6 is taken. That loses the 11-point term: 60
    // - 11 = 49.
    index["c1"][1][0]->first->tmapq = 60;
    // Flanks of 10, one read, mapping quality 0: 2 + 32 = 34.
    index["c1"][2].push_back(h.breakend('L', 0, 20000, 'L', 0, 40000));
    index["c1"][2][0]->count1 = 10;
    index["c1"][2][0]->first->tmapq = 0;
    index["c1"][2][0]->first->rct = 1;
    // Below the minimum: written with its filter, not registered.
    index["c1"][3].push_back(h.breakend('L', 0, 50000, 'L', 1, 60000));
    index["c1"][3][0]->count1 = 10;
    index["c1"][3][0]->first->tmapq = 0;
    index["c1"][3][0]->first->rct = 1;
    index["c1"][3][0]->offset = 20; // 34 - 30
    uint32_t width = 5;
    const RangeTables tables = GenerateIntervalsFromConnectedBNDs(h.ctx, index, settings, width);
    // No windows are made in this mode, so the width ends at 0 whatever it held before.
    EXPECT_EQ(width, 0u);
    const auto lines = h.lines();
    ASSERT_EQ(lines.size(), 8u) << h.text();
    const char* const quals[] = {"60", "49", "34", "4"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(fields(lines[2 * i])[5], quals[i]) << i;
    EXPECT_EQ(fields(lines[6])[6], "q30");
    EXPECT_EQ(h.registry.left.at("c1").size(), 3u);
    // Sides are registered under their own contigs. The three accepted pairs all have their first
    // breakpoint on c1, but the first pair's second breakpoint lies on ordinal 1, which leaves two
    // on the right.
    EXPECT_EQ(h.registry.right.at("c1").size(), 2u);
    // The pair scoring 4 is included: writing a call uses up its breakpoint even when the call is
    // not registered.
    for (const auto& [record, list] : index.at("c1")) EXPECT_FALSE(isAlive(*list[0]->first, h.groups));

    // Insertions: tumour terms at their top; a pair scoring 30 is
    // registered, one scoring 29 is written but not registered.
    CallHarness ins;
    InsertionPairs pairs;
    pairs["c1"][0].push_back(ins.insertion(1000, 0, 0, 0, 0));
    pairs["c1"][1].push_back(ins.insertion(3000, 0, 0, 0, 0, 6));
    pairs["c1"][1][0].first->tmapq = 60; // 6: no mapping-quality term
    RangeTables t2;
    GenerateIntervalsFromConnectedBNDs(ins.ctx, pairs, settings, t2, width);
    const auto il = ins.lines();
    // An insertion is written as a single line, not two as for a breakend pair.
    ASSERT_EQ(il.size(), 2u);
    // 11 + 2 + 10/3 + 32 + 1 - 0.15 = 49.18; without the 11: 38.18.
    EXPECT_EQ(fields(il[0])[5], "49");
    EXPECT_EQ(fields(il[1])[5], "38");
    EXPECT_EQ(ins.registry.left.at("c1").size(), 2u);
    CallHarness low;
    // Raises only the score needed for registration. The filter column keeps its own threshold, so
    // a call of 38 can pass there and still stay out of the registry.
    low.ctx.minScore = 40;
    InsertionPairs one;
    one["c1"][0].push_back(low.insertion(1000, 0, 0, 0, 0));
    one["c1"][0][0].first->tmapq = 60;
    GenerateIntervalsFromConnectedBNDs(low.ctx, one, settings, t2, width);
    EXPECT_EQ(low.lines().size(), 1u);
    EXPECT_EQ(fields(low.lines()[0])[6], "PASS") << "the pass threshold is 30";
    EXPECT_TRUE(low.registry.left.empty()) << "38 is below the minimum of 40";
}

} // namespace
