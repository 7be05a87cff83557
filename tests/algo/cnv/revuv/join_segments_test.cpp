// Joining the copy-number and SNP segmentations into joint segments and
// merging away spurious middles and small segments. Fixtures: hand-made
// targets and sites (JointFixtures.h), positions chosen so that each case
// takes one path of the walk.
#include <gtest/gtest.h>

#include "algo/cnv/revuv/DebugLevel.h"
#include "algo/cnv/revuv/JoinSegments.h"
#include "algo/cnv/revuv/SegmentSimilarity.h"
#include "algo/cnv/revuv/JointFixtures.h"

using namespace jointtest;

namespace {

using B = Bounds::value_type;

// Debug level 1 for one scope.
struct Debug {
    Debug() { revuvDebugLevel = 1; }
    ~Debug() { revuvDebugLevel = 0; }
};

// One copy-number segment [100, 500) of eight 50-base targets.
CopyNumberSet wholeSegment()
{
    CopyNumberSet cn(targetsEvery("c", 100, 500, 50, 50));
    cn.add(0, 8);
    return cn;
}

} // namespace

TEST(JoinSegments, PiecesAroundAnSnpSegmentJoinIt)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> sites;
        std::vector<int32_t> ends;
        Bounds want;
    };
    const Case cases[] = {
        // Before the SNP segment by the copy-number/SNP rule, after it by
        // the SNP/copy-number rule.
        {"one SNP segment inside", {200, 250, 299}, {3}, {B{"c", 100, 500}}},
        {"two SNP segments", {150, 200, 249, 250, 300, 449}, {3, 6}, {B{"c", 100, 250}, B{"c", 250, 500}}},
        // The SNP segment starts with the copy-number one: no empty piece.
        {"shared start", {100, 250, 299}, {3}, {B{"c", 100, 500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CopyNumberSet cn = wholeSegment();
        AllelicFraction af;
        loadSites(af, sitesAt("c", c.sites), c.ends);
        const std::vector<JointSegment> joint = af.joinSegments(cn.segments());
        EXPECT_EQ(boundsOf(joint), c.want);
        int32_t sites = 0;
        for (const JointSegment& j : joint) {
            sites += j.siteCount;
            EXPECT_EQ(j.targetCount, j.lastTarget - j.firstTarget);
        }
        EXPECT_EQ(sites, int32_t(c.sites.size()));
    }
}

TEST(JoinSegments, BreakpointsOfAbuttingSegments)
{
    CopyNumberSet cn(targetsEvery("c", 100, 300, 50, 50));
    cn.add(0, 2);
    cn.add(2, 4);
    std::vector<Breakpoint> points;
    appendBreakpoints(cn.segments(), Breakpoint::kCopyNumber, points);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ((std::tuple{points[0].position, points[0].isStart, points[0].segment}),
              (std::tuple{100u, true, &cn[0]}));
    // One breakpoint at 200, the start of the second segment.
    EXPECT_EQ((std::tuple{points[1].position, points[1].isStart, points[1].segment}),
              (std::tuple{200u, true, &cn[1]}));
    EXPECT_EQ((std::tuple{points[2].position, points[2].isStart, points[2].segment}),
              (std::tuple{300u, false, static_cast<const Segment*>(nullptr)}));
    EXPECT_EQ(segmentKey("c", 100, 200), "c:100:200");
}

TEST(JoinSegments, BreakpointOrder)
{
    const Breakpoint a{"chr1", 500, Breakpoint::kSnp, true, nullptr};
    const Breakpoint b{"chr10", 100, Breakpoint::kCopyNumber, true, nullptr};
    const Breakpoint c{"chr1", 600, Breakpoint::kCopyNumber, true, nullptr};
    EXPECT_TRUE(breakpointLess(a, b));  // a prefix sorts first
    EXPECT_TRUE(breakpointLess(a, c));
    EXPECT_FALSE(breakpointLess(c, a));
    EXPECT_FALSE(breakpointLess(a, a));
    const Breakpoint high{"\xc3\xa9", 1, Breakpoint::kSnp, true, nullptr};
    EXPECT_TRUE(breakpointLess(b, high));  // bytes compare unsigned
}

TEST(JoinSegments, SharedBoundaryMakesNoEmptyPiece)
{
    // Copy-number segments [100, 300) and [300, 500); SNP segments end and
    // start at 300 too.
    CopyNumberSet cn(targetsEvery("c", 100, 500, 50, 50));
    cn.add(0, 4);
    cn.add(4, 8);
    AllelicFraction af;
    loadSites(af, sitesAt("c", {150, 200, 299, 300, 400, 450}), {3, 6});
    const std::vector<JointSegment> joint = af.joinSegments(cn.segments());
    EXPECT_EQ(boundsOf(joint), (Bounds{{"c", 100, 300}, {"c", 300, 500}}));
}

TEST(JoinSegments, PieceWithoutDataIsDropped)
{
    // One copy-number segment with targets [100, 121) and [300, 320); the
    // stretch between the SNP segments holds neither targets nor sites.
    CopyNumberSet cn({{"c", 100, 121, "t0"}, {"c", 300, 320, "t1"}});
    cn.add(0, 2);
    AllelicFraction af;
    loadSites(af, sitesAt("c", {110, 120, 300, 310}), {2, 4});
    EXPECT_EQ(boundsOf(af.joinSegments(cn.segments())), (Bounds{{"c", 100, 121}, {"c", 300, 320}}));
}

namespace {

// Copy-number segments A [100, 200), B [200, 300), C [300, 400) of 10-base
// targets (values 0 in A and C, 1 in B); SNP segments over A's and C's sites.
struct JoinThreeSegments : ::testing::Test {
    JoinThreeSegments() : cn(targetsEvery("c", 100, 400, 10, 10), values())
    {
        cn.add(0, 10);
        cn.add(10, 20);
        cn.add(20, 30);
        loadSites(af, sitesAt("c", {110, 150, 190, 310, 350, 390}), {3, 6});
    }
    static std::vector<double> values()
    {
        std::vector<double> v(30, 0.0);
        for (size_t i = 10; i < 20; ++i) v[i] = 1;
        return v;
    }
    CopyNumberSet cn;
    AllelicFraction af;
};

} // namespace

TEST_F(JoinThreeSegments, WholeCopyNumberSegmentIsNoSpuriousMiddle)
{
    std::string log;
    {
        const Debug debug;
        testing::internal::CaptureStderr();
        const std::vector<JointSegment> joint = af.joinSegments(cn.segments());
        log = testing::internal::GetCapturedStderr();
        // [191, 200) has no site and is no copy-number segment: it joins A,
        // whose copy ratios it shares. B has no site either but stays.
        EXPECT_EQ(boundsOf(joint), (Bounds{{"c", 100, 200}, {"c", 200, 300}, {"c", 300, 400}}));
    }
    EXPECT_EQ(log,
              "Merged segments:1: c 100 -> 191\n2: c 191 -> 200\n3: c 200 -> 300\n4: c 300 -> 400\n"
              "Merged segments after removing spurious middles:1: c 100 -> 200\n2: c 200 -> 300\n3: c 300 -> 400\n");
    EXPECT_EQ(af.coin.state(), Rand48(42).state());  // decided by the scores
}

TEST(JoinSegments, FewerThanThreeSegments)
{
    // Nothing on either side: empty. One segment: no middle to look at.
    CopyNumberSet empty({});
    AllelicFraction none;
    loadSites(none, {}, {});
    EXPECT_TRUE(none.joinSegments(empty.segments()).empty());
    CopyNumberSet cn = wholeSegment();
    AllelicFraction af;
    loadSites(af, sitesAt("c", {200, 250, 299}), {3});
    EXPECT_EQ(af.joinSegments(cn.segments()).size(), 1u);
    EXPECT_EQ(af.coin.state(), Rand48(42).state());
}

// The walk where the Part leaves a neighbour missing: the piece stands alone.
TEST(JoinSegments, MissingNeighboursOfThePieceRules)
{
    CopyNumberSet cn(concat(std::vector<Target>{{"a", 10, 20, "a0"}}, targetsEvery("c", 100, 300, 50, 50)));
    cn.add(0, 1);
    cn.add(1, 5);
    AllelicFraction af;
    loadSites(af, sitesAt("c", {200, 210}), {2});
    const Segment* a = &cn[0];
    const Segment* c = &cn[1];
    const Segment* snp = &snpSegment(af, 0);
    using K = Breakpoint;
    struct Case {
        const char* what;
        std::vector<Breakpoint> points;
        Bounds want;
    };
    const Case cases[] = {
        {"no breakpoint after the SNP start",
         {{"c", 100, K::kCopyNumber, true, c}, {"c", 200, K::kSnp, true, snp}},
         {B{"c", 100, 200}}},
        {"the breakpoint after the SNP start on another contig",
         {{"c", 100, K::kCopyNumber, true, c}, {"c", 200, K::kSnp, true, snp}, {"d", 5, K::kSnp, false, nullptr}},
         {B{"c", 100, 200}}},
        // [50, 100) has no data and is dropped, so the result is empty when
        // the piece after the SNP end comes.
        {"no joint segment before the SNP end",
         {{"c", 50, K::kCopyNumber, true, c}, {"c", 100, K::kSnp, false, nullptr}, {"c", 300, K::kCopyNumber, false, nullptr}},
         {B{"c", 100, 300}}},
        {"the joint segment before the SNP end on another contig",
         {{"a", 10, K::kCopyNumber, true, a}, {"a", 20, K::kCopyNumber, false, nullptr},
          {"c", 50, K::kCopyNumber, true, c}, {"c", 100, K::kSnp, false, nullptr}, {"c", 300, K::kCopyNumber, false, nullptr}},
         {B{"a", 10, 20}, B{"c", 100, 300}}},
    };
    for (const Case& k : cases) EXPECT_EQ(boundsOf(walkBreakpoints(k.points)), k.want) << k.what;
}

TEST(JoinSegments, NewContigTakesNoProbesOfThePrevious)
{
    // Contig a ends with a copy-number end; contig b starts with an SNP
    // segment before its copy-number segment. The piece [150, 251) of b
    // must not take a's target [200, 250) by position.
    CopyNumberSet cn(concat(targetsEvery("a", 100, 1000, 100, 50), targetsEvery("b", 500, 900, 100, 50)));
    cn.add(0, 9);
    cn.add(9, 13);
    AllelicFraction af;
    loadSites(af, concat(sitesAt("a", {200, 300}), sitesAt("b", {150, 250})), {2, 4});
    const std::vector<JointSegment> joint = af.joinSegments(cn.segments());
    ASSERT_EQ(boundsOf(joint), (Bounds{{"a", 100, 950}, {"b", 150, 251}, {"b", 500, 850}}));
    EXPECT_EQ(joint[1].targetCount, 0);
    EXPECT_EQ(joint[1].siteCount, 2);
    for (const JointSegment& j : joint)
        for (int32_t t = j.firstTarget; t < j.lastTarget; ++t) EXPECT_EQ(cn.target(size_t(t)).contig, j.contig);
}

namespace {

// 100 targets of 10 bases on c ([0, 1000)), 10 on d, no sites. Values 0
// except where set.
struct MergeSmallSegments : ::testing::Test {
    MergeSmallSegments() : cn(concat(targetsEvery("c", 0, 1000, 10, 10), targetsEvery("d", 0, 100, 10, 10)), values())
    {
        cn.add(0, 100);
        cn.add(100, 110);
        loadSites(af, {}, {});
    }
    static std::vector<double> values()
    {
        std::vector<double> v(110, 0.0);
        for (size_t i = 30; i < 60; ++i) v[i] = 1;
        return v;
    }
    JointSegment c(uint32_t from, uint32_t to) const { return JointSegment("c", from, to, &cn[0], nullptr); }
    JointSegment d(uint32_t from, uint32_t to) const { return JointSegment("d", from, to, &cn[1], nullptr); }
    CopyNumberSet cn;
    AllelicFraction af;
};

} // namespace

TEST_F(MergeSmallSegments, Cases)
{
    struct Case {
        const char* what;
        std::vector<JointSegment> list;
        Bounds want;
    };
    const Case cases[] = {
        {"a lone small segment on its contig", {c(0, 500), d(0, 20)}, {B{"c", 0, 500}, B{"d", 0, 20}}},
        // S1 into S2, the merged one (still small) into S3.
        {"small first segments", {c(0, 10), c(10, 20), c(20, 120), d(0, 100)}, {B{"c", 0, 120}, B{"d", 0, 100}}},
        {"a small last segment", {c(0, 100), c(100, 110), d(0, 100)}, {B{"c", 0, 110}, B{"d", 0, 100}}},
        // The centre's copy ratios (1) are those of the right.
        {"into the more similar neighbour", {c(0, 300), c(300, 310), c(310, 600)}, {B{"c", 0, 300}, B{"c", 300, 600}}},
        {"nothing small", {c(0, 30), c(30, 60)}, {B{"c", 0, 30}, B{"c", 30, 60}}},
    };
    for (const Case& k : cases) {
        AllelicFraction fresh;
        loadSites(fresh, {}, {});
        EXPECT_EQ(boundsOf(fresh.mergeSmallSegments(k.list, 3)), k.want) << k.what;
        EXPECT_EQ(fresh.coin.state(), Rand48(42).state()) << k.what;
    }
}

TEST_F(MergeSmallSegments, TiesGoToTheCoin)
{
    // Equal copy ratios, touching neighbours: (0.5, 0.5), one draw.
    const std::vector<JointSegment> list = {c(0, 100), c(100, 110), c(110, 200)};
    Rand48 mirror(42);
    const bool left = mirror.nextBoolean();
    const std::vector<JointSegment> merged = af.mergeSmallSegments(list, 3);
    EXPECT_EQ(boundsOf(merged), left ? (Bounds{{"c", 0, 110}, {"c", 110, 200}}) : (Bounds{{"c", 0, 100}, {"c", 100, 200}}));
    EXPECT_EQ(af.coin.state(), mirror.state());
}

TEST_F(MergeSmallSegments, OverlappingNeighbourCountsAsTouching)
{
    // Fitted bounds made the left reach into the centre: the left is the
    // nearer neighbour, not four billion bases away.
    JointSegment left = c(0, 250);
    left.end = 260;
    const std::vector<JointSegment> list = {left, c(250, 300), c(600, 700)};
    EXPECT_EQ(boundsOf(af.mergeSmallSegments(list, 6)), (Bounds{{"c", 0, 300}, {"c", 600, 700}}));
}

TEST_F(MergeSmallSegments, DebugLines)
{
    const Debug debug;
    testing::internal::CaptureStderr();
    af.mergeSmallSegments({c(0, 100), c(100, 110), d(0, 100)}, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "After merging small segments:1: c 0 -> 110\n2: d 0 -> 100\n");
}
