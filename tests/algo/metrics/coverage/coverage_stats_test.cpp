// Partitions, keys, histogram layouts and the accumulator of CoverageMetrics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/metrics/coverage/CoverageStats.h"
#include "base/Error.h"

namespace {

// Returns the bounds by value because the layout they belong to is a temporary that ends with the
// return statement.
std::vector<int32_t> bounds(int32_t low, int32_t high, int32_t bins, bool log)
{
    return HistogramLayout::make("CoverageMetrics", low, high, bins, log).bounds;
}

// Turns the outcome into a string to compare: the message when the layout is refused, "" when it
// is accepted. Another exception type is not caught here and fails the calling test.
std::string refusal(int32_t low, int32_t high, int32_t bins, bool log)
{
    try {
        HistogramLayout::make("CoverageMetrics", low, high, bins, log);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(CoverageLayout, BoundsOfTheDocumentedLayouts)
{
    // One bound per depth from 0 to 500, so 501 entries: the 499 bins asked for between 1 and 500
    // need 500 bounds, and the 0 in front adds one.
    std::vector<int32_t> def(501);
    for (int i = 0; i <= 500; ++i) def[static_cast<size_t>(i)] = i;
    struct Case {
        int32_t low, high, bins;
        bool log;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        {1, 500, 499, true, def},
        {1, 1000, 20, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 23, 32, 45, 64, 90, 126, 178, 251, 355, 501, 1000}},
        {0, 10, 20, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, // step below 1: one bin per depth
        {0, 5, 2, false, {0, 2, 5}},                           // 2.5 rounds to the even 2
        {5, 15, 2, false, {0, 5, 10, 15}},                     // 0 in front of a low above 0
        {0, 10, 3, true, {0, 1, 2, 3, 10}},                    // low 0 becomes 1 on the log scale
    };
    for (const Case& c : cases)
        EXPECT_EQ(bounds(c.low, c.high, c.bins, c.log), c.expected) << c.low << " " << c.high << " " << c.bins;
}

TEST(CoverageLayout, LookupCoversEveryDepth)
{
    const HistogramLayout h = HistogramLayout::make("CoverageMetrics", 1, 1000, 20, true);
    ASSERT_EQ(h.lookup.size(), 1001u);
    for (int32_t d = 0; d <= 1000; ++d) {
        // The bin must satisfy bounds[j] <= d < bounds[j + 1]. The last bin has no upper bound to
        // check: depth 1000 can only pass with the index of the final bound, 1000.
        const int32_t j = h.binOf(d);
        EXPECT_LE(h.bounds[static_cast<size_t>(j)], d);
        if (static_cast<size_t>(j) + 1 < h.bounds.size()) {
            EXPECT_LT(d, h.bounds[static_cast<size_t>(j) + 1]);
        }
    }
    // Depths outside the table are clamped, below 0 to the first bin and above the high bound to
    // the last.
    EXPECT_EQ(h.binOf(-3), 0);
    EXPECT_EQ(h.binOf(5000), static_cast<int32_t>(h.bins()) - 1);
}

TEST(CoverageLayout, DegenerateParametersAreRefused)
{
    struct Case {
        int32_t low, high, bins;
        bool log;
        const char* message;
    };
    const Case cases[] = {
        {1, 500, 0, false, "CoverageMetrics: invalid histogram_bin_count 0"},
        {1, 500, -2, true, "CoverageMetrics: invalid histogram_bin_count -2"},
        {-1, 500, 10, false, "CoverageMetrics: invalid histogram_low -1"},
        {10, 10, 5, false, "CoverageMetrics: invalid histogram_high 10"},
        {0, 1, 1, true, "CoverageMetrics: invalid histogram_high 1"}, // log10(0) after low becomes 1
        {1, 11, 11, true, "CoverageMetrics: invalid histogram_bin_count 11"}, // bounds would pass high
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.low, c.high, c.bins, c.log), c.message);
    // Ten bins just fit: whole-number bounds that keep rising from 1 reach 11 after ten steps,
    // while the eleven bins refused above would need 12.
    EXPECT_EQ(refusal(1, 11, 10, true), "");
    EXPECT_EQ(bounds(1, 11, 10, true).back(), 11);
}

TEST(CoveragePartition, ParsingNamesAndErrors)
{
    // The result is a bit mask: sample is 1, readgroup 2 and library 4, so "library,sample" gives
    // 5 in either order of the bits. One trailing comma is accepted, but an empty item in the
    // middle is an error.
    EXPECT_EQ(parsePartition("CM", "sample"), 1);
    EXPECT_EQ(parsePartition("CM", "library,sample"), 5);
    EXPECT_EQ(parsePartition("CM", "readgroup"), 2);
    EXPECT_EQ(parsePartition("CM", "sample,"), 1);
    EXPECT_EQ(parsePartition("CM", ""), 0);
    EXPECT_EQ(partitionName(5), "sample_library");
    EXPECT_EQ(partitionName(0), "");
    EXPECT_EQ(partitionName(2 | 0), "readgroup");
    // An accepted value yields an empty string, which matches none of the expected messages. Both
    // returns build a std::string so that the lambda has a single return type.
    auto error = [](const char* value) {
        try {
            parsePartition("CM", value);
        } catch (const InvalidArgument& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(error("readgroup,sample"), "CM: unsupported partition readgroup,sample, readgroup cannot combine with the others");
    EXPECT_EQ(error("sample,,library"), "CM: unknown partition sample,,library");
    EXPECT_EQ(error("lane"), "CM: unknown partition lane");
}

TEST(CoveragePartition, KeyOrderAndDisplayNames)
{
    // The outer index is the dimension and the inner one the id: samples, then read groups, then
    // libraries. Library id 1 of a therefore reads L2.
    const std::vector<std::vector<std::string>> names = {{"NA1", "NA2"}, {"rg1", "rg2", "rg3"}, {"L1", "L2"}, {}, {}};
    ReadGroupValueIds a, b, c;
    a.id[kDimSample] = 0, a.id[kDimReadGroup] = 0, a.id[kDimLibrary] = 1;
    b.id[kDimSample] = 1, b.id[kDimReadGroup] = 1, b.id[kDimLibrary] = 0;
    c.id[kDimSample] = -1, c.id[kDimReadGroup] = 2, c.id[kDimLibrary] = 0;
    // The sample name leads even when the mask holds only the read group or library bit, so masks
    // 4 and 5 display alike.
    EXPECT_EQ(keyDisplayName({&a, 2}, names), "NA1_rg_rg1");
    EXPECT_EQ(keyDisplayName({&a, 4}, names), "NA1_lb_L2");
    EXPECT_EQ(keyDisplayName({&a, 5}, names), "NA1_lb_L2");
    EXPECT_EQ(keyDisplayName({&c, 1}, names), "null");
    EXPECT_EQ(keyDisplayName({&c, 0}, names), "null");
    // Sample ids compare as signed: the read group without SM comes first.
    EXPECT_TRUE(PartitionKey({&c, 1}) < PartitionKey({&a, 1}));
    // Library alone: b and c share library L1.
    EXPECT_FALSE(PartitionKey({&b, 4}) < PartitionKey({&c, 4}));
    // Neither key being less than the other makes them equivalent, so an ordered container would
    // treat them as one key.
    EXPECT_FALSE(PartitionKey({&c, 4}) < PartitionKey({&b, 4}));
    EXPECT_TRUE(PartitionKey({&b, 4}) < PartitionKey({&a, 4}));
    // Mask 0: one key for all.
    EXPECT_FALSE(PartitionKey({&a, 0}) < PartitionKey({&b, 0}));
}

TEST(CoverageHistogram, QuantileLabelsMediansAndPercentages)
{
    const HistogramLayout def = HistogramLayout::make("CM", 1, 500, 499, true);
    // Without start() the histogram has no layout, and both queries still have to answer.
    DepthHistogram none;
    EXPECT_EQ(none.quantileLabel(0.5), "1");
    EXPECT_EQ(none.percentAbove(15), 0.0);

    DepthHistogram h;
    h.start(&def);
    EXPECT_EQ(h.quantileLabel(0.5), "1"); // empty with a layout: b[1]
    for (int d : {10, 20, 30, 30, 600}) h.add(d);
    // With one bin per depth the label is the bound after the bin where the running count reaches
    // the quantile. For 0.25 that is 1.25 of 5 values, reached at depth 20, hence 21; 0.5 needs
    // 2.5, reached at 30, hence 31.
    EXPECT_EQ(h.quantileLabel(0.25), "21");
    EXPECT_EQ(h.quantileLabel(0.5), "31");
    EXPECT_EQ(h.quantileLabel(1.0), ">500");
    EXPECT_EQ(h.medianBin(), 30);
    // The threshold itself counts: 30, 30 and 600 are three of five values.
    EXPECT_DOUBLE_EQ(h.percentAbove(30), 60.0);
    EXPECT_DOUBLE_EQ(h.percentAbove(-5), 100.0);
    // 900 is clamped to the last bin, where 600 was also counted, so one value in five remains.
    EXPECT_DOUBLE_EQ(h.percentAbove(900), 20.0);

    // A threshold inside a bin counts from the bin's lower bound.
    const HistogramLayout coarse = HistogramLayout::make("CM", 0, 30, 3, false); // 0, 10, 20, 30
    DepthHistogram g;
    g.start(&coarse);
    for (int d : {5, 12, 19, 25}) g.add(d);
    // 15 lies in the bin from 10 to 20, so 12 counts as well: 12, 19 and 25 are three of four.
    EXPECT_DOUBLE_EQ(g.percentAbove(15), 75.0);
}

TEST(CoverageAccumulator, AddTakesOverExtendsAndSums)
{
    const HistogramLayout def = HistogramLayout::make("CM", 1, 500, 499, true);
    CoverageAccumulator a, b;
    b.loci = 3;
    b.totalDepth = 12;
    // Only slot 0 gets a layout and values; slot 1 stays unused to show that merging leaves it
    // without a layout.
    b.keyStats[1].resize(2);
    b.keyStats[1][0].histogram.start(&def);
    b.keyStats[1][0].add(4);
    b.keyStats[1][0].add(4);
    b.keyStats[1][0].add(4);
    b.rankHistograms[1].resize(1);
    b.rankHistograms[1][0].start(&def);
    b.rankHistograms[1][0].add(4);

    a.add(b); // a has nothing: takes copies
    // Now both sides hold data, so this call sums slot by slot: the total goes from 12 to 24 and
    // bin 4 from 3 to 6.
    a.add(b);
    EXPECT_EQ(a.loci, 6);
    EXPECT_EQ(a.totalDepth, 24);
    ASSERT_EQ(a.keyStats[1].size(), 2u);
    EXPECT_EQ(a.keyStats[1][0].total, 24);
    EXPECT_EQ(a.keyStats[1][0].histogram.bins[4], 6);
    EXPECT_EQ(a.keyStats[1][0].histogram.count, 6);
    EXPECT_EQ(a.keyStats[1][1].histogram.layout, nullptr); // never used on either side
    EXPECT_EQ(a.rankHistograms[1][0].count, 2);

    // An empty KeyStats (a gene nobody touched) takes the other's layout.
    CoverageAccumulator gene;
    // The slots exist but have no layout, unlike the first merge above, where the vector itself
    // was empty.
    gene.keyStats[1].resize(2);
    gene.add(a);
    // Compares addresses: the merged histogram points to the same layout object, so def has to
    // outlive the accumulators.
    EXPECT_EQ(gene.keyStats[1][0].histogram.layout, &def);
    // Zero loci give a mean of 0 instead of a division by zero.
    EXPECT_EQ(coverageMean(0, 0), 0.0);
    EXPECT_NEAR(coverageMean(24, 6), 4.0, 1e-9);
}
