// Breakpoint records, contig ordinals and insertion pairs.
#include <gtest/gtest.h>

#include <vector>

#include "algo/sv/detect/JunctionPair.h"

namespace {

using namespace sv;

// Checks how one left and one right breakpoint become an insertion pair, how contigs holding
// breakpoints get dense numbers, and how a record's liveness is settled between its own flag and
// its group's. The helper below builds the records that the first two tests feed in. Pairing is
// tried with the arguments in both orders and must give the same result. The tests share nothing
// but this helper.
PointMtStruct point(char side, uint32_t pos, int32_t rct, uint16_t clip)
{
    PointMtStruct p;
    p.side = side;
    p.pos = pos;
    p.rct = rct;
    p.clip_len = clip;
    return p;
}

TEST(SvJunctionPair, InsertionPairs)
{
    struct Case {
        int32_t rctL, rctR;
        uint16_t clipL, clipR;
        uint32_t posL, posR;
        bool paired;
        int32_t pos;
    };
    const Case cases[] = {
        {5, 5, 30, 30, 101, 150, false, 0}, // rct equal to the minimum support
        {6, 6, 30, 30, 101, 150, true, 100},
        {6, 5, 30, 30, 101, 150, false, 0},
        {6, 6, 19, 30, 101, 150, false, 0}, // clip 19
        {6, 6, 20, 20, 101, 150, true, 100},
        {6, 6, 30, 30, 101, 90, true, 90},
        {6, 6, 30, 30, 0, 90, true, 90}, // unsigned: left at 0 never wins
    };
    for (const Case& c : cases)
        for (const bool leftFirst : {true, false}) {
            PointMtStruct l = point('L', c.posL, c.rctL, c.clipL), r = point('R', c.posR, c.rctR, c.clipR);
            std::vector<BNDIndex> out;
            const bool made =
                leftFirst ? pairInsertionBreakpoints(l, r, 3, 5, out) : pairInsertionBreakpoints(r, l, 3, 5, out);
            ASSERT_EQ(made, c.paired) << c.posL << " " << c.posR;
            ASSERT_EQ(out.size(), size_t(made));
            if (!made) continue;
            const BNDIndex& b = out[0];
            EXPECT_EQ(b.first, &l);
            EXPECT_EQ(b.second, &r);
            EXPECT_EQ(b.contig1, 3);
            // The expected positions fit the smaller of posL - 1 and posR: 101 and 150 give 100,
            // 101 and 90 give 90. With posL 0 the unsigned subtraction wraps to 4294967295, so 90
            // is taken.
            EXPECT_EQ(b.pos1, c.pos);
            EXPECT_TRUE(b.seq1.empty() && b.seq2.empty());
            // A bit set in one of these fields would survive the OR, so zero proves them all
            // untouched.
            EXPECT_EQ(b.contig2 | b.pos2 | b.offset | b.count1 | b.count2 | b.count3 | b.count4, 0);
        }
}

TEST(SvJunctionPair, DenseContigOrdinals)
{
    const std::vector<Contig> contigs = {{"chr1", 0, 100}, {"chr2", 0, 100}, {"chr3", 0, 100}, {"chr10", 0, 100}};
    BreakpointMap map;
    map["chr3"].push_back(point('L', 5, 1, 1));
    map["chr10"].push_back(point('L', 5, 1, 1));
    map["chr2"]; // holds no breakpoint
    map["chrUn"].push_back(point('L', 5, 1, 1)); // not in the contig list
    std::map<std::string, int32_t> ordinals;
    std::vector<const Contig*> byOrdinal;
    buildContigOrdinals(ordinals, contigs, byOrdinal, map);
    const std::map<std::string, int32_t> want = {{"chr10", 0}, {"chr3", 1}}; // the map's byte order
    EXPECT_EQ(ordinals, want);
    ASSERT_EQ(byOrdinal.size(), 2u);
    // The reverse list must point into the caller's vector, not at copies, so that vector has to
    // outlive it.
    EXPECT_EQ(byOrdinal[0], &contigs[3]);
    EXPECT_EQ(byOrdinal[1], &contigs[2]);
}

TEST(SvJunctionPair, Aliveness)
{
    std::vector<PMUGroup> groups(40000);
    groups[39999].alive = 0;
    PointMtStruct p;
    EXPECT_TRUE(isAlive(p, groups));
    p.alive = 0;
    EXPECT_FALSE(isAlive(p, groups));
    p.group = 39998; // beyond 16 bits' reach
    EXPECT_TRUE(isAlive(p, groups));
    // With a group set, the record's own flag is ignored both ways: dead in a live group counts as
    // alive above, alive in a dead group as dead here.
    p.alive = 1;
    p.group = 39999;
    EXPECT_FALSE(isAlive(p, groups));
}

} // namespace
