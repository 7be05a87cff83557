// Read overlaps and breakpoint groups on hand-made reads (SvDetectFixtures.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SvDetectFixtures.h"
#include "algo/sv/detect/BreakpointGroups.h"

namespace {

using namespace sv;
using svtest::breakpoint;
using svtest::randomBases;

std::string repeat(const std::string& unit, size_t n)
{
    std::string s;
    while (s.size() < n) s += unit;
    s.resize(n);
    return s;
}

TEST(FindReadOverlap, TriesFacingJunctionsThenRightThenLeft)
{
    struct Case {
        const char* what;
        std::string s1, s2;
        int32_t a, b, offset;
    };
    const std::string g = randomBases(200, 7);
    const Case cases[] = {
        // Random text: only the true placement matches.
        {"facing", g.substr(0, 120), g.substr(40, 100), 60, 20, 40},
        {"true placement left of facing", g.substr(0, 120), g.substr(37, 100), 60, 20, 37},
        {"true placement right of facing", g.substr(0, 120), g.substr(45, 100), 60, 20, 45},
        // Period 2, junctions one base apart: +1 and -1 both match, +1 first.
        {"plus before minus", repeat("AC", 80), repeat("AC", 60), 41, 20, 22},
    };
    for (const Case& c : cases) {
        const auto r = findReadOverlap(c.s1, c.s2, c.a, c.b);
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(r->offset, c.offset) << c.what;
    }
}

TEST(FindReadOverlap, PeriodThreeOutOfPhasePrefersMinusOne)
{
    // s2 starts one base into the period: it matches s1 at offsets = 1 mod 3
    // only. With a - b = 20 (= 2 mod 3): 20 fails, 21 (= 0) fails, 19 (= 1)
    // matches before 22 (= 1) is tried.
    const std::string s1 = repeat("ACG", 90), s2 = repeat("CGA", 60);
    const auto r = findReadOverlap(s1, s2, 40, 20);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->offset, 19);
}

TEST(FindReadOverlap, CutsTheMergedReadAtEachJunction)
{
    const std::string g = randomBases(300, 11);
    // s2 starts 30 bases into s1 and ends 40 bases after it.
    const auto r = findReadOverlap(g.substr(0, 150), g.substr(30, 160), 80, 50);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->offset, 30);
    EXPECT_EQ(r->firstBefore, g.substr(0, 80));
    EXPECT_EQ(r->firstAfter, g.substr(80, 110));
    EXPECT_EQ(r->secondBefore, g.substr(0, 80));
    EXPECT_EQ(r->secondAfter, g.substr(80, 110));
    EXPECT_FALSE(findReadOverlap(g.substr(0, 150), randomBases(160, 12), 80, 50).has_value());
}

TEST(MergeBreakpoints, GroupsOverlappingReadsOnce)
{
    BaseArena arena;
    const std::string g = randomBases(400, 3);
    std::vector<PMUGroup> groups;
    // Three left clips of one junction, reads shifted along it.
    PointMtStruct a = breakpoint('L', 200, g.substr(50, 50), g.substr(100, 80), arena);
    PointMtStruct b = breakpoint('L', 200, g.substr(70, 30), g.substr(100, 120), arena);
    PointMtStruct c = breakpoint('L', 200, g.substr(60, 40), g.substr(100, 60), arena);
    ASSERT_TRUE(mergeBreakpoints(a, b, groups, {"c1", 0}, {"c1", 1}, arena));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(a.group, 0);
    EXPECT_EQ(b.group, 0);
    EXPECT_EQ(groups[0].members.size(), 2u);
    // Both now carry the merged read.
    EXPECT_EQ(clipText(a), g.substr(50, 50));
    EXPECT_EQ(anchorText(a), g.substr(100, 120));
    EXPECT_EQ(clipText(b), g.substr(50, 50));
    EXPECT_EQ(anchorText(b), g.substr(100, 120));

    // Already grouped pairs are never merged again, overlapping or not.
    EXPECT_FALSE(mergeBreakpoints(a, b, groups, {"c1", 0}, {"c1", 1}, arena));
    // An ungrouped breakpoint joins the existing group.
    ASSERT_TRUE(mergeBreakpoints(c, a, groups, {"c1", 2}, {"c1", 0}, arena));
    EXPECT_EQ(c.group, 0);
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].members.size(), 3u);
}

TEST(MergeBreakpoints, ReverseComplementedReadsMergeAndKeepTheirOrientation)
{
    BaseArena arena;
    const std::string g = randomBases(300, 5);
    std::vector<PMUGroup> groups;
    PointMtStruct a = breakpoint('L', 100, g.substr(0, 40), g.substr(40, 60), arena);
    // The same junction seen as a right clip of the other strand.
    PointMtStruct b = breakpoint('R', 100, reverseComplement(g.substr(10, 30)), reverseComplement(g.substr(40, 50)),
                                 arena);
    ASSERT_TRUE(mergeBreakpoints(a, b, groups, {"c1", 0}, {"c1", 1}, arena));
    EXPECT_EQ(readText(b), reverseComplement(g.substr(0, 100)));
    EXPECT_EQ(b.anchor_len, 60);
    EXPECT_EQ(b.clip_len, 40);
}

TEST(MergeBreakpoints, RefusesAMergedReadBeyondSixteenBitLengths)
{
    BaseArena arena;
    const std::string g = randomBases(80000, 9);
    std::vector<PMUGroup> groups;
    PointMtStruct a = breakpoint('L', 100, g.substr(0, 40000), g.substr(40000, 20), arena);
    PointMtStruct b = breakpoint('L', 100, g.substr(39990, 10), g.substr(40000, 40000), arena);
    EXPECT_FALSE(mergeBreakpoints(a, b, groups, {"c1", 0}, {"c1", 1}, arena));
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(a.group, -1);
    EXPECT_EQ(a.clip_len, 40000);
}

TEST(GroupSupport, CountsEachGroupOnce)
{
    BaseArena arena;
    BreakpointMap map;
    auto& v = map["c1"];
    for (int32_t rct : {4, 5, 6, 7}) v.push_back(breakpoint('L', 10, "ACGTACGTAC", "ACGTACGTAC", arena, rct));
    std::vector<PMUGroup> groups(1);
    groups[0].members = {{"c1", 0}, {"c1", 1}};
    v[0].group = v[1].group = 0;
    EXPECT_EQ(groupSupport(groups, map, {&v[0], &v[1], nullptr, &v[2]}), 4 + 5 + 6);
    EXPECT_EQ(groupSupport(groups, map, {&v[1]}), 9);
    EXPECT_EQ(groupSupport(groups, map, {&v[3], nullptr}), 7);
}

} // namespace
