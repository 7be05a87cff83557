// The hybrid-selection pieces on hand-built data: the bait-set name, the
// interval cursor, the library-size estimate, per-target depths and their
// merge, and one read's accounting against small target and bait tables.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../LibraryTestReads.h"
#include "algo/metrics/hsmetrics/HsMetric.h"

namespace {

using librarytest::ReadSpec;
using librarytest::TestReads;

IntervalList::Entry entry(uint32_t start, uint32_t end)
{
    IntervalList::Entry e;
    e.contig = "c1";
    e.start = start;
    e.end = end;
    return e;
}

TEST(HsBaitSetName, CutsTheExtensionThenTheDirectories)
{
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"baits.interval_list", "baits"},
        {"/data/kits/baits.interval_list", "baits"},
        {"set.2/baits", "set"}, // the last '.' is in the directory name
        {"a.b.bed", "a.b"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(baitSetName(c.path), c.name) << c.path;
}

TEST(HsNearIntervals, FindsIntervalsWithinTheMarginFromTheCursor)
{
    const std::vector<IntervalList::Entry> list = {entry(100, 200), entry(300, 400), entry(1000, 1100)};
    const struct {
        int32_t a, b, margin;
        std::vector<size_t> found;
        uint32_t cursor;
    } cases[] = {
        {150, 160, 0, {0}, 0},
        {200, 300, 0, {}, 0},       // touches both ends, overlaps neither
        {200, 300, 1, {0, 1}, 0},
        {450, 500, 0, {}, 2},
        {450, 500, 250, {1}, 0},     // 50 bases past the end of the second
        {700, 760, 250, {2}, 2},    // 240 bases before the third
        {690, 740, 250, {}, 2},
        {2000, 2100, 250, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + "-" + std::to_string(c.b) + " m" + std::to_string(c.margin));
        uint32_t cursor = 0;
        std::vector<const IntervalList::Entry*> out;
        findNearIntervals(c.a, c.b, list, cursor, c.margin, out);
        std::vector<size_t> found;
        for (const auto* e : out) found.push_back(static_cast<size_t>(e - list.data()));
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(cursor, c.cursor);
    }
}

TEST(HsLibrarySize, EstimateSolvesTheDuplicationEquation)
{
    EXPECT_EQ(estimateHsLibrarySize(0, 0), 0);
    EXPECT_EQ(estimateHsLibrarySize(100, 100), 0); // no duplicate pairs
    EXPECT_EQ(estimateHsLibrarySize(100, 0), 0);   // all duplicates
    for (const auto& [pairs, unique] : {std::pair<int64_t, int64_t>{1000, 900}, {1000000, 400000}, {50, 49},
                                        {1000000000, 999999999}}) {
        const int64_t x = estimateHsLibrarySize(pairs, unique);
        ASSERT_GT(x, unique);
        // unique = x (1 - exp(-pairs / x)), to the bisection's precision.
        const double expected = static_cast<double>(x) * (1 - std::exp(-static_cast<double>(pairs) / static_cast<double>(x)));
        EXPECT_NEAR(expected / static_cast<double>(unique), 1.0, 1e-4) << pairs << " " << unique;
    }
}

TEST(HsTargetDepths, MergeAddsAndStopsAt32767)
{
    TargetDepths a, b;
    a.at(5, 3)[1] = 30000;
    b.at(5, 3)[1] = 10000;
    b.at(2, 4)[0] = 7;
    a.merge(b);
    ASSERT_NE(a.find(5), nullptr);
    EXPECT_EQ((*a.find(5))[1], 32767);
    ASSERT_NE(a.find(2), nullptr);
    EXPECT_EQ((*a.find(2))[0], 7);
    EXPECT_EQ(a.find(3), nullptr);
    EXPECT_EQ(a.find(9), nullptr);
}

class HsAccounting : public testing::Test {
protected:
    HsMetricBuilder make(const HsMetricOptions& options)
    {
        BaitSetInfo set;
        set.name = "kit";
        set.targetTerritory = 100;
        set.baitTerritory = 200;
        set.genomeSize = 10000;
        IntervalTable targets, baits;
        targets["c1"] = {entry(1000, 1100)};
        baits["c1"] = {entry(950, 1150)};
        return HsMetricBuilder(options, set, targets, baits, 1);
    }
    Read* read(int flag, int pos, int qual = 30, int mpos = -1, int mapq = 60)
    {
        ReadSpec s;
        s.flag = flag;
        s.pos = pos;
        s.cigar = "20M";
        s.seq = std::string(20, 'A');
        s.qual = qual;
        s.mpos = mpos;
        s.mapq = mapq;
        Read* r = reads_.make(s, &rg_);
        return r;
    }
    void SetUp() override
    {
        // Contig names come through the read group's header.
        rg_.header = nullptr;
    }
    TestReads reads_;
    ReadGroup rg_;
};

TEST_F(HsAccounting, BasesOnNearAndOffBaitAndTheirExclusions)
{
    HsMetricOptions options;
    options.coverageCap = 40; // qualities above 40 have no row
    const HsMetricBuilder builder = make(options);
    HsMetric m(builder);
    // Reads without a contig name fall on no target or bait.
    m.addReadInTarget(read(0x0, 1000), nullptr, {}, 0);
    EXPECT_EQ(m.totalReads, 1);
    EXPECT_EQ(m.offBaitBases, 20);
    m.addReadInTarget(read(0x100, 1000), nullptr, {}, 0); // secondary: nothing
    m.addReadInTarget(read(0x800, 1000), nullptr, {}, 0); // supplementary: bases only
    m.addReadInTarget(read(0x200, 1000), nullptr, {}, 0); // QC-failed: a read only
    m.addReadInTarget(read(0x400, 1000), nullptr, {}, 0); // duplicate
    m.addReadInTarget(read(0x0, 1000, 30, -1, 5), nullptr, {}, 0); // low MAPQ
    EXPECT_EQ(m.totalReads, 4);
    EXPECT_EQ(m.pfReads, 3);
    EXPECT_EQ(m.pfUniqueReads, 2);
    EXPECT_EQ(m.pfBasesAligned, 80);
    EXPECT_EQ(m.excDupe, 20);
    EXPECT_EQ(m.excMapq, 20);
    EXPECT_EQ(m.pfUqReadsAligned, 2);
}

} // namespace
