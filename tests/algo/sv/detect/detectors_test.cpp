// The inversion and deletion/duplication detectors on breakpoints cut from a
// seeded random genome (SvDetectFixtures.h), as reads across the junctions
// of a planted event would report them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DetectorHarness.h"
#include "SvDetectFixtures.h"
#include "algo/sv/detect/Detectors.h"

namespace {

using namespace sv;
using svtest::breakpoint;
using svtest::DetectorHarness;
using svtest::randomBases;

// A planted inversion can end in three ways. A line is written when both sites map well, nothing
// is written when the length of 501 exceeds the maximum size, and a candidate is kept when a
// site's mean mapping quality is low, as with 49 over 10 reads, or 4.9. The detector returns true
// in all five cases, so true does not mean that a line came out.
TEST(DetectInversion, WritesChecksSizeOrListsLowSites)
{
    struct Case {
        const char* what;
        int64_t maxSize;
        int32_t tmapq1, tmapq2; // per site, over 10 reads each
        int lines, single, two;
        int32_t orientation;
    };
    const Case cases[] = {
        {"written", 1000000, 600, 600, 1, 0, 0, 0},
        {"outside the size range", 100, 600, 600, 0, 0, 0, 0},
        {"second site low", 1000000, 600, 40, 0, 1, 0, 1},
        {"first site low", 1000000, 49, 600, 0, 1, 0, -1},
        {"both sites low", 1000000, 0, 0, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        DetectorHarness h(10, c.maxSize);
        auto& v = h.map["c1"];
        svtest::plantInversion(v, h.arena, 1000, 1500, c.tmapq1, c.tmapq2, true);
        EXPECT_TRUE(detectInversion(h.ctx, v, 0, 2, "c1", false, false, false, 20)) << c.what;
        const std::string text = h.text();
        EXPECT_EQ(h.counter, c.lines) << c.what;
        // The expected reference base is the first base of v[0]'s anchor. The length follows from
        // the two ends, 1502 - 1001 = 501, and the tab after END=1502 keeps a longer number from
        // matching.
        if (c.lines)
            EXPECT_NE(text.find("c1\t1001\t.\t" + anchorText(v[0]).substr(0, 1) +
                                "\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=501;SOMATIC;CIEND=-100,100;"
                                "END=1502\t"),
                      std::string::npos)
                << c.what << ": " << text;
        else
            EXPECT_EQ(text, "") << c.what;
        EXPECT_EQ(int(h.cands.inversionSingle.size()), c.single) << c.what;
        EXPECT_EQ(int(h.cands.inversionDouble.size()), c.two) << c.what;
        if (c.single) {
            const JunctionCandidate& k = h.cands.inversionSingle[0];
            // Orientation tells which site is low, and pos1 is that site's position: 1 with 1501
            // for the second site, -1 with 1001 for the first.
            EXPECT_EQ(k.orientation, c.orientation) << c.what;
            EXPECT_EQ(k.pos1, c.orientation > 0 ? 1501u : 1001u) << c.what;
            EXPECT_EQ(k.pos2, c.orientation > 0 ? 1001u : 1501u) << c.what;
        }
        // Even the pair outside the size range, which gives neither a line nor a candidate, has
        // all its records consumed.
        for (const PointMtStruct& p : v) EXPECT_FALSE(isAlive(p, h.groups)) << c.what;
        EXPECT_EQ(h.used.size(), 2u) << c.what;
    }
}

TEST(DetectInversion, SiteWithoutRightRecordIsLowByItsLeftRecordAlone)
{
    // Site 2 is its left-clipped record alone: low below a mean of 5.
    struct Case {
        int32_t tmapq;
        bool low;
    };
    // Over 10 reads, 49 is a mean of 4.9 and 50 is exactly 5.0, so a mean equal to the bound is
    // not low and the line is written.
    for (const Case& c : {Case{49, true}, Case{50, false}}) {
        DetectorHarness h(10, 1000000);
        auto& v = h.map["c1"];
        svtest::plantInversion(v, h.arena, 1000, 1500, 600, c.tmapq, false);
        ASSERT_EQ(v.size(), 3u);
        // The second flag is true only in this test, where the second site has no right record;
        // the calls on four records pass false.
        EXPECT_TRUE(detectInversion(h.ctx, v, 0, 2, "c1", false, true, false, 10)) << c.tmapq;
        EXPECT_EQ(h.counter, c.low ? 0 : 1) << c.tmapq;
        ASSERT_EQ(h.cands.inversionSingle.size(), c.low ? 1u : 0u) << c.tmapq;
        if (c.low) {
            EXPECT_EQ(h.cands.inversionSingle[0].orientation, 1);
        }
    }
}

TEST(DetectInversion, RejectsDeadOrDistantSites)
{
    DetectorHarness h(10, 1000000);
    auto& v = h.map["c1"];
    svtest::plantInversion(v, h.arena, 1000, 1500, 600, 600, true);
    // The gap is one more than the 10 passed as the last argument.
    v[1].pos += 11; // the first site's records 11 bases apart
    EXPECT_FALSE(detectInversion(h.ctx, v, 0, 2, "c1", false, false, false, 10));
    // The position is put back so that the dead record is the only reason left for the second
    // refusal.
    v[1].pos -= 11;
    v[3].alive = 0;
    EXPECT_FALSE(detectInversion(h.ctx, v, 0, 2, "c1", false, false, false, 10));
    EXPECT_EQ(h.counter, 0);
    // Neither refusal may consume a record that is still alive.
    EXPECT_TRUE(isAlive(v[0], h.groups));
}

// A shift of t bases moves the end and the length together, to 2001 + t and 1001 + t, while the
// start stays at 1000: t = 3 gives 2004 and 1004. A shift of 10 is still accepted and 11 is
// refused.
TEST(DetectDeletionDuplication, MicrohomologyMovesTheEnd)
{
    struct Case {
        int t;
        bool event;
        const char* fields;
    };
    const Case cases[] = {
        {0, true, "\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=1001;SOMATIC;CIEND=-100,100;"
                  "END=2001\tGT\t./.\t./.\n"},
        {3, true, "SVLEN=1004;SOMATIC;CIEND=-100,100;END=2004\t"},
        {10, true, "SVLEN=1011;"},
        {11, false, ""},
    };
    for (const Case& c : cases) {
        DetectorHarness h(10, 1000000);
        auto& v = h.map["c1"];
        svtest::plantDeletion(v, h.arena, 1000, 2000, c.t, 600, 600);
        // The text's reference base is the first base of O's anchor.
        const std::string anchorO = anchorText(v[1]);
        EXPECT_EQ(detectDeletionDuplication(h.ctx, v[0], v[1], "c1", "=", true), c.event) << c.t;
        const std::string text = h.text();
        // A refusal writes nothing and leaves the first record alive, whereas an accepted event
        // consumes both.
        if (!c.event) {
            EXPECT_EQ(text, "");
            EXPECT_TRUE(isAlive(v[0], h.groups));
            continue;
        }
        // Only t = 0 is compared from the contig to the end of the line; the other rows check just
        // the fields that change with t.
        std::string expected = c.fields;
        if (c.t == 0) expected = "c1\t1000\t.\t" + anchorO.substr(0, 1) + expected;
        EXPECT_NE(text.find(expected), std::string::npos) << c.t << ": " << text;
        EXPECT_FALSE(isAlive(v[0], h.groups));
        EXPECT_FALSE(isAlive(v[1], h.groups));
    }
}

TEST(DetectDeletionDuplication, LowMappingQualityMakesCandidates)
{
    struct Case {
        int32_t tmapqS, tmapqO; // over 10 reads
        size_t single, two;
        int32_t orientation;
    };
    const Case cases[] = {
        {49, 300, 1, 0, -1}, // S at 4.9, O at 30
        {300, 49, 1, 0, 1},
        {10, 10, 0, 1, 1},
    };
    for (const Case& c : cases) {
        DetectorHarness h(10, 1000000);
        auto& v = h.map["c1"];
        svtest::plantDeletion(v, h.arena, 1000, 2000, 2, c.tmapqS, c.tmapqO);
        ASSERT_TRUE(detectDeletionDuplication(h.ctx, v[0], v[1], "c1", "=", true));
        EXPECT_EQ(h.text(), "");
        ASSERT_EQ(h.cands.delDupSingle.size(), c.single);
        ASSERT_EQ(h.cands.delDupDouble.size(), c.two);
        // The sizes are asserted above, so the list chosen here has exactly one element.
        const JunctionCandidate& k = c.single ? h.cands.delDupSingle[0] : h.cands.delDupDouble[0];
        EXPECT_EQ(k.orientation, c.orientation);
        EXPECT_EQ(k.leftOffset, -2);
        // mapq1 belongs to v[0] and mapq3 to v[1] in all three rows, whatever the orientation: the
        // first row gives 4.9 and 30.
        EXPECT_DOUBLE_EQ(k.mapq1, c.tmapqS / 10.0);
        EXPECT_DOUBLE_EQ(k.mapq3, c.tmapqO / 10.0);
        if (c.orientation < 0) {
            EXPECT_EQ(k.pos1, 2000u);
            EXPECT_EQ(k.pos2, 1000u);
            EXPECT_EQ(k.leftSeq, anchorText(v[0]));
        }
    }
}

// Planting 3000 before 2000 turns the event into a duplication that starts at 2001, with a length
// of 3000 - 2001 = 999.
TEST(DetectDeletionDuplication, DuplicationWhenTheRightClipComesLater)
{
    DetectorHarness h(10, 1000000);
    auto& v = h.map["c1"];
    svtest::plantDeletion(v, h.arena, 3000, 2000, 0, 600, 600);
    ASSERT_TRUE(detectDeletionDuplication(h.ctx, v[0], v[1], "c1", "=", true));
    EXPECT_NE(h.text().find("\t2001\t.\t"), std::string::npos) << h.text();
    EXPECT_NE(h.text().find("<DUP>"), std::string::npos);
    EXPECT_NE(h.text().find("SVLEN=999;"), std::string::npos);
    // Sides the wrong way round: no event.
    DetectorHarness g(10, 1000000);
    auto& w = g.map["c1"];
    svtest::plantDeletion(w, g.arena, 1000, 2000, 0, 600, 600);
    // The argument order carries the sides: the planted order of these same positions makes a
    // deletion, the swapped order nothing.
    EXPECT_FALSE(detectDeletionDuplication(g.ctx, w[1], w[0], "c1", "=", true));
}

} // namespace
