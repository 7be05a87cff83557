// Joint segments: the range scans over targets and sites, merging, fitting
// the bounds, and rebuilding the SNP segmentation from a joint list.
// Fixtures: hand-made targets and sites (JointFixtures.h).
#include <gtest/gtest.h>

#include "algo/cnv/revuv/JointSegment.h"
#include "base/Error.h"
#include "algo/cnv/revuv/JointFixtures.h"

using namespace jointtest;

namespace {

// Targets [90,100) [95,105) [100,110) [150,160) [200,210); sites at 99, 100,
// 150, 199, 200, 250.
struct JointSegmentScans : ::testing::Test {
    JointSegmentScans()
        : cn({{"c", 90, 100, "t0"}, {"c", 95, 105, "t1"}, {"c", 100, 110, "t2"}, {"c", 150, 160, "t3"},
              {"c", 200, 210, "t4"}})
    {
        // One copy-ratio segment spans all five targets and one SNP segment all six sites, so the
        // ranges found in the tests come from the joint bounds alone.
        cn.add(0, 5);
        loadSites(af, sitesAt("c", {99, 100, 150, 199, 200, 250}), {6});
    }
    CopyNumberSet cn;
    AllelicFraction af;
};

} // namespace

TEST_F(JointSegmentScans, RangesOfTargetsAndSites)
{
    // Ranges are half-open indices, with -1, -1 and 0 when nothing falls inside. For 100-200,
    // [90,100) ends at the start and is out, [95,105) crosses it and is in, and [200,210) starts
    // at the end and is out: targets 1 to 3. Sites 100, 150 and 199 are indices 1 to 3.
    struct Case {
        uint32_t start, end;
        int32_t firstTarget, lastTarget, targets, firstSite, lastSite, sites;
    };
    const Case cases[] = {
        // A target that only touches the start is outside, one across it
        // inside; a site at the start is inside, one at the end outside.
        {100, 200, 1, 4, 3, 1, 4, 3},
        {0, 90, -1, -1, 0, -1, -1, 0},     // nothing inside
        {105, 150, 2, 3, 1, -1, -1, 0},    // [100,110) overlaps; no site
        {160, 199, -1, -1, 0, -1, -1, 0},  // between targets and sites
        {199, 201, 4, 5, 1, 3, 5, 2},      // target starting inside
        {0, 1000, 0, 5, 5, 0, 6, 6},
    };
    for (const Case& c : cases) {
        const JointSegment j("c", c.start, c.end, &cn[0], &snpSegment(af, 0));
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        EXPECT_EQ(j.length, int32_t(c.end - c.start));
        EXPECT_EQ((std::tuple{j.firstTarget, j.lastTarget, j.targetCount}),
                  (std::tuple{c.firstTarget, c.lastTarget, c.targets}));
        EXPECT_EQ((std::tuple{j.firstSite, j.lastSite, j.siteCount}), (std::tuple{c.firstSite, c.lastSite, c.sites}));
        // The addresses are compared: a joint segment points to the set its indices refer to and
        // holds no copy of it.
        EXPECT_EQ(j.copyRatioOwner, &cn.segments());
        EXPECT_EQ(j.snpOwner, af.segmentation());
    }
}

TEST_F(JointSegmentScans, NullSegmentsAndRecomputedRanges)
{
    JointSegment j("c", 100, 200, nullptr, nullptr);
    EXPECT_EQ(j.copyRatioOwner, nullptr);
    EXPECT_EQ((std::tuple{j.firstTarget, j.lastTarget, j.targetCount, j.firstSite, j.lastSite, j.siteCount}),
              (std::tuple{-1, -1, 0, -1, -1, 0}));
    JointSegment k("c", 100, 200, &cn[0], &snpSegment(af, 0));
    // Moving a bound does not update the ranges; both setters must be called afterwards. With
    // 150-200, target [150,160) remains, as do the sites 150 and 199.
    k.start = 150;
    k.setTargetRange(&cn[0]);
    k.setSiteRange(&snpSegment(af, 0));
    EXPECT_EQ((std::tuple{k.firstTarget, k.lastTarget, k.targetCount}), (std::tuple{3, 4, 1}));
    EXPECT_EQ((std::tuple{k.firstSite, k.lastSite, k.siteCount}), (std::tuple{2, 4, 2}));
    // Passing null resets the range to the empty form, so no old indices stay behind.
    k.setSiteRange(nullptr);
    EXPECT_EQ((std::tuple{k.firstSite, k.lastSite, k.siteCount}), (std::tuple{-1, -1, 0}));
}

TEST_F(JointSegmentScans, Merge)
{
    const Segment& t = cn[0];
    const Segment& s = snpSegment(af, 0);
    struct Case {
        const char* what;
        JointSegment left, right;
        int32_t firstTarget, lastTarget, targets, firstSite, lastSite, sites;
    };
    // In "both", the left has targets [0, 3) and sites [0, 2), the right [3, 5) and [2, 5); the
    // merge takes the first index of the left, the last of the right and adds the counts. An empty
    // side must not contribute its -1 or 0 to the range.
    const Case cases[] = {
        // The left without sites takes the right's range and count unchanged.
        {"left without sites", JointSegment("c", 100, 150, &t, nullptr), JointSegment("c", 150, 250, &t, &s), 1, 5, 4,
         2, 5, 3},
        {"both", JointSegment("c", 90, 150, &t, &s), JointSegment("c", 150, 210, &t, &s), 0, 5, 5, 0, 5, 5},
        {"right empty", JointSegment("c", 90, 150, &t, &s), JointSegment("c", 170, 180, &t, &s), 0, 3, 3, 0, 2, 2},
        {"both empty", JointSegment("c", 170, 180, &t, &s), JointSegment("c", 180, 190, &t, &s), -1, -1, 0, -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const JointSegment m = JointSegment::merge(c.left, c.right);
        // The bounds are the left start and the right end whatever lies between: "right empty"
        // becomes 90-180, including the gap from 150 to 170.
        EXPECT_EQ((std::tuple{m.contig, m.start, m.end, m.length}),
                  (std::tuple{std::string("c"), c.left.start, c.right.end, int32_t(c.right.end - c.left.start)}));
        EXPECT_EQ((std::tuple{m.firstTarget, m.lastTarget, m.targetCount}),
                  (std::tuple{c.firstTarget, c.lastTarget, c.targets}));
        EXPECT_EQ((std::tuple{m.firstSite, m.lastSite, m.siteCount}), (std::tuple{c.firstSite, c.lastSite, c.sites}));
    }
    // Owners come from the right where the left has none.
    const JointSegment m =
        JointSegment::merge(JointSegment("c", 0, 10, nullptr, nullptr), JointSegment("c", 10, 300, &t, &s));
    EXPECT_EQ(m.copyRatioOwner, &cn.segments());
    EXPECT_EQ(m.snpOwner, af.segmentation());
    try {
        JointSegment::merge(JointSegment("c", 0, 10, &t, nullptr), JointSegment("d", 10, 20, nullptr, nullptr));
        FAIL() << "merged across contigs";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Cannot merge two segements on two contigs.");
    }
}

TEST_F(JointSegmentScans, FitBounds)
{
    const Segment& t = cn[0];
    const Segment& s = snpSegment(af, 0);
    struct Case {
        const char* what;
        JointSegment j;
        uint32_t start, end;
    };
    // Bounds shrink to the targets first and then widen to take in the sites. For 199-400, target
    // [200,210) gives 200-210, and sites 199 and 250 widen that to 199-251. A site covers one
    // base, so the end is its position plus 1. Without data the bounds stay.
    const Case cases[] = {
        {"no data", JointSegment("c", 160, 199, &t, &s), 160, 199},
        {"sites only", JointSegment("c", 240, 300, &t, &s), 250, 251},
        // Within the targets [95,105)..[150,160), then out to sites 99..150.
        {"targets and sites", JointSegment("c", 97, 155, &t, &s), 97, 155},
        {"targets only", JointSegment("c", 101, 149, &t, nullptr), 101, 110},
        // Targets [200,210), sites 199 and 200: widened beyond the targets.
        {"sites beyond the targets", JointSegment("c", 199, 205, &t, &s), 199, 205},
        {"sites beyond the targets, wide", JointSegment("c", 199, 400, &t, &s), 199, 251},
    };
    // Taken by value, because fitBounds() changes the segment and the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t length = c.j.length;
        c.j.fitBounds();
        EXPECT_EQ((std::pair{c.j.start, c.j.end}), (std::pair{c.start, c.end}));
        // The length keeps its value from construction: in the wide case it is still 201, while
        // end - start is now 52. Code that needs the fitted size must use the bounds.
        EXPECT_EQ(c.j.length, length);
    }
}

TEST_F(JointSegmentScans, ResetFromJointSegments)
{
    const Segment& s = snpSegment(af, 0);
    Segments& snp = const_cast<Segments&>(*af.segmentation());
    // Built before the reset, since their site ranges are found in the old single segment. Those
    // ranges then define the new list, one entry per joint segment in the same order.
    const std::vector<JointSegment> joint = {JointSegment("c", 0, 150, nullptr, &s),
                                             JointSegment("c", 160, 199, nullptr, &s),
                                             JointSegment("c", 199, 300, nullptr, &s)};
    snp.resetFromJointSegments(joint);
    ASSERT_EQ(snp.segmentList.size(), 3u);
    const Segment& a = *snp.segmentList[0];
    // In an SNP segment start and end are site indices, not positions: [0, 2) stands for the sites
    // at 99 and 100.
    EXPECT_EQ((std::tuple{a.contig, a.start, a.end, a.count}), (std::tuple{std::string("c"), 0, 2, 2}));
    EXPECT_EQ(a.values, std::vector<double>(snp.values.begin(), snp.values.begin() + 2));
    // Without sites: an empty segment keeps the place.
    const Segment& b = *snp.segmentList[1];
    EXPECT_EQ((std::tuple{b.start, b.end, b.count, b.values.size()}), (std::tuple{-1, -1, 0, size_t(0)}));
    const Segment& c = *snp.segmentList[2];
    // Sites 199, 200 and 250. Index 2, the site at 150, is in no segment, because the first joint
    // segment ends at 150 and the next starts at 160.
    EXPECT_EQ((std::tuple{c.start, c.end, c.count}), (std::tuple{3, 6, 3}));
}
