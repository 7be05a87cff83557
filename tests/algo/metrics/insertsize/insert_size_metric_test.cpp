// The insert-size metric on hand-built reads: which reads count, the
// orientation of a pair, the median rule, widths, the threshold between
// orientations, trimming and merges.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "../LibraryTestReads.h"
#include "algo/metrics/insertsize/InsertSizeMetric.h"

namespace {

using librarytest::ReadSpec;
using librarytest::TestReads;

// A second-of-pair forward read at 100 whose mate is reverse, with TLEN isize.
ReadSpec pairRead(int isize, int flag = 0x1 | 0x20 | 0x80)
{
    // The defaults describe a pair of 10-base reads that fits its own TLEN. For isize 300 the mate
    // starts at 390 and covers 390 to 399, so the template runs from 100 to 399. With a zero or
    // negative isize the mate stays at 100, and tests that care about its place set pos and mpos
    // themselves.
    ReadSpec s;
    s.flag = flag;
    s.pos = 100;
    s.cigar = "10M";
    s.seq = "ACGTACGTAC";
    s.mpos = 100 + (isize > 0 ? isize - 10 : 0);
    s.isize = isize;
    return s;
}

// finalize() has to come first, because the rows and the choice of orientations are read from its
// results. In what comes back, lines[0] holds one statistics row per orientation shown and
// lines[1] the histogram rows.
std::vector<std::vector<std::string>> outputs(InsertSizeMetric& m)
{
    m.finalize();
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    return lines;
}

// The input is a histogram of (value, count) pairs in ascending order, so the median has to weigh
// the counts and not just the keys. In {1x5, 2x1, 4x4} there are ten entries: the fifth is 1 and
// the sixth is 2, which gives 1.5. An empty histogram gives 0.
TEST(InsertSizeMedian, MiddleKeyOrMeanOfTheTwo)
{
    const struct {
        std::vector<std::pair<double, int64_t>> h;
        double median;
    } cases[] = {
        {{}, 0},           {{{300, 1}}, 300},          {{{100, 1}, {200, 1}}, 150}, {{{1, 1}, {2, 1}, {3, 1}}, 2},
        {{{1, 2}, {4, 2}}, 2.5}, {{{1, 5}, {2, 1}, {4, 4}}, 1.5},
    };
    for (const auto& c : cases) EXPECT_EQ(histogramMedian(c.h), c.median);
}

// DBL_MAX and -DBL_MAX stand for a side without a bound and select the one-sided wording. Two
// finite bounds give the closed range. Numbers are printed with six decimals, and the driver's
// error messages depend on that exact text.
TEST(InsertSizeRange, DescribesTheBounds)
{
    EXPECT_EQ(rangeDescription(0, DBL_MAX), "not a double >= 0.000000");
    EXPECT_EQ(rangeDescription(0, 0.5), "out of range [0.000000, 0.500000]");
    EXPECT_EQ(rangeDescription(-DBL_MAX, 3), "not a double <= 3.000000");
}

TEST(InsertSizeMetric, CountsOnlyTheSecondReadOfMappedPrimaryPairs)
{
    const struct {
        int flag;
        int isize;
        bool counted;
    } cases[] = {
        {0x1 | 0x20 | 0x80, 300, true},
        {0x1 | 0x20 | 0x40, 300, false},          // first of pair
        {0x1 | 0x20 | 0x80 | 0x100, 300, false},  // secondary
        {0x1 | 0x20 | 0x80 | 0x800, 300, false},  // supplementary
        {0x1 | 0x20 | 0x80 | 0x400, 300, false},  // duplicate
        {0x1 | 0x20 | 0x80 | 0x8, 300, false},    // mate unmapped
        {0x1 | 0x20 | 0x80 | 0x4, 300, false},    // unmapped
        {0x20 | 0x80, 300, false},                // not paired
        {0x1 | 0x20 | 0x80, 0, false},            // TLEN 0
        {0x1 | 0x20 | 0x80 | 0x200, 300, true},   // QC-failed reads count
    };
    // Each case gets its own metric and a single read, so the count can be just 1 or 0 and a wrong
    // answer points at one flag.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        TestReads reads;
        // The arguments are the deviation factor, the least share of pairs an orientation needs,
        // and the histogram width. A width of 0 sets no fixed limit.
        InsertSizeMetricBuilder builder(10, 0.05, 0);
        InsertSizeMetric m(builder);
        m.handleRead(reads.make(pairRead(c.isize, c.flag)), {}, 0);
        const auto lines = outputs(m);
        EXPECT_EQ(m.getReadCount(), c.counted ? 1 : 0);
        // A metric that counted nothing gives no statistics row at all, not a row of zeros.
        EXPECT_EQ(lines[0].size(), c.counted ? 1u : 0u);
    }
}

TEST(InsertSizeMetric, OrientationOfAPair)
{
    // Orientation follows from the strands and from where the two ends lie. Forward at 100 with
    // TLEN 210 puts the reverse mate's end near 310, to the right, so the pair is FR. With TLEN
    // -60 that end is near 40, to the left, so it is RF. In the last case 5 - 15 is -10; held
    // unsigned it would look far to the right and turn RF into FR.
    const struct {
        int flag;
        int pos;
        int mpos;
        int isize;
        const char* orientation;
    } cases[] = {
        {0x1 | 0x20 | 0x80, 100, 300, 210, "FR"},   // forward, mate reverse downstream
        {0x1 | 0x20 | 0x80, 100, 50, -60, "RF"},    // forward, mate reverse upstream
        {0x1 | 0x10 | 0x80, 300, 100, -210, "FR"},  // reverse, mate forward upstream
        {0x1 | 0x10 | 0x80, 100, 200, 110, "RF"},   // reverse, mate forward past the read's end
        {0x1 | 0x80, 100, 300, 210, "TANDEM"},      // both forward
        {0x1 | 0x10 | 0x20 | 0x80, 100, 300, 210, "TANDEM"},
        // A TLEN reaching before the contig start: start plus TLEN is
        // negative, not a large unsigned number.
        {0x1 | 0x20 | 0x80, 5, 0, -15, "RF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flag) + " " + std::to_string(c.pos));
        TestReads reads;
        ReadSpec s = pairRead(c.isize, c.flag);
        s.pos = c.pos;
        s.mpos = c.mpos;
        InsertSizeMetricBuilder builder(10, 0.05, 0);
        InsertSizeMetric m(builder);
        m.handleRead(reads.make(s), {}, 0);
        const auto lines = outputs(m);
        ASSERT_EQ(lines[0].size(), 1u);
        // The tabs on both sides make the match a whole column, so the text cannot be found inside
        // another field.
        EXPECT_NE(lines[0][0].find(std::string("\t") + c.orientation + "\t"), std::string::npos) << lines[0][0];
    }
}

// For sizes 100 and 200 the median is 150 and the median distance from it is 50. The standard
// deviation divides by n - 1: the root of (2500 + 2500) / 1 is 70.710678. A lone pair gives 0
// there instead of a division by zero. A width is twice the distance from the median plus one, so
// distance 50 gives 101.
TEST(InsertSizeMetric, StatisticsOfSmallHistograms)
{
    const struct {
        std::vector<int> sizes;
        int32_t histWidth;
        const char* row;
        std::vector<std::string> hist;
    } cases[] = {
        {{300}, 0, "300.000000\t0.000000\t300\t300\t300.000000\t0.000000\t1\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1",
         {"300\t1"}},
        {{100, 200}, 0,
         "150.000000\t50.000000\t100\t200\t150.000000\t70.710678\t2\tFR\t101\t101\t101\t101\t101\t101\t101\t101\t101\t101",
         {"100\t1", "200\t1"}},
        // Sizes above the width leave the histogram, the mean and the
        // deviation, not the median, the range or the widths.
        {{100, 200, 5000}, 300,
         "200.000000\t100.000000\t100\t5000\t150.000000\t70.710678\t3\tFR\t1\t1\t1\t201\t201\t201\t9601\t9601\t9601\t9601",
         {"100\t1", "200\t1"}},
    };
    // In the third case the median is 200 and the distances are 0, 100 and 4800. Widths 1, 201 and
    // 9601 therefore cover one, two and three of the three pairs. Size 5000 still counts as a pair
    // and as the maximum, while mean 150 comes from 100 and 200 alone.
    for (const auto& c : cases) {
        TestReads reads;
        InsertSizeMetricBuilder builder(10, 0.05, c.histWidth);
        InsertSizeMetric m(builder);
        for (int size : c.sizes) m.handleRead(reads.make(pairRead(size)), {}, 0);
        const auto lines = outputs(m);
        ASSERT_EQ(lines[0].size(), 1u);
        EXPECT_EQ(lines[0][0], c.row);
        EXPECT_EQ(lines[1], c.hist);
    }
}

TEST(InsertSizeMetric, OrientationNeedsMoreThanTheThreshold)
{
    // 100 pairs with the default ratio: threshold 5; 6 TANDEM pairs are
    // shown, 5 are not.
    for (int tandem : {5, 6}) {
        SCOPED_TRACE(tandem);
        TestReads reads;
        InsertSizeMetricBuilder builder(10, 0.05, 0);
        InsertSizeMetric m(builder);
        // The FR count shrinks as TANDEM grows, so the total stays 100 and the threshold stays 100
        // * 0.05 = 5 in both rounds.
        for (int i = 0; i < 100 - tandem; ++i) m.handleRead(reads.make(pairRead(250)), {}, 0);
        for (int i = 0; i < tandem; ++i) m.handleRead(reads.make(pairRead(400, 0x1 | 0x80)), {}, 0);
        const auto lines = outputs(m);
        std::vector<std::string> titles;
        // The titles are read after outputs() has finalized the metric, since the histogram title
        // has one column for each orientation that passed the threshold.
        m.getTitles(titles);
        EXPECT_EQ(lines[0].size(), tandem == 6 ? 2u : 1u);
        EXPECT_EQ(titles[1], tandem == 6 ? "insert_size\tAll_Reads.fr_count\tAll_Reads.tandem_count"
                                         : "insert_size\tAll_Reads.fr_count");
        // Orientations share one list of sizes, so a size seen in just one of them gets a 0 in the
        // other's column.
        if (tandem == 6) {
            EXPECT_EQ(lines[1], (std::vector<std::string>{"250\t94\t0", "400\t0\t6"}));
        }
    }
}

TEST(InsertSizeMetric, MergeAddsHistogramsAndLongSizesKeepTheirOrder)
{
    TestReads reads;
    InsertSizeMetricBuilder builder(10, 0.05, 0);
    InsertSizeMetric a(builder), b(builder);
    for (int size : {100, 9000, 9000}) a.handleRead(reads.make(pairRead(size)), {}, 0);
    for (int size : {100, 200, 100000}) b.handleRead(reads.make(pairRead(size)), {}, 0);
    // The merge comes before outputs() finalizes a, so the statistics are worked out from the
    // joined counts. Sorted, the six sizes are 100, 100, 200, 9000, 9000 and 100000, and the
    // median is (200 + 9000) / 2 = 4600.
    a.merge(b);
    const auto lines = outputs(a);
    ASSERT_EQ(lines[0].size(), 1u);
    EXPECT_EQ(a.stats(FR).readPairs, 6);
    EXPECT_EQ(a.stats(FR).minInsertSize, 100);
    EXPECT_EQ(a.stats(FR).maxInsertSize, 100000);
    EXPECT_EQ(a.stats(FR).median, 4600);

    // Sizes are added out of order and on both sides of kDense. forEach must still visit them in
    // ascending order, because the median and the printed histogram rely on it.
    InsertSizeHistogram h;
    h.add(5, 1);
    h.add(InsertSizeHistogram::kDense + 7, 2);
    h.add(3, 4);
    std::vector<int64_t> order;
    h.forEach([&](int64_t size, int64_t) { order.push_back(size); });
    EXPECT_EQ(order, (std::vector<int64_t>{3, 5, InsertSizeHistogram::kDense + 7}));
    // Trimming at 4 leaves size 3 alone. total() is then 4 because it sums the counts, not the
    // distinct sizes.
    h.trimAbove(4);
    EXPECT_EQ(h.total(), 4);
    EXPECT_EQ(h.count(5), 0);

    // merge() takes the base type, so the compiler accepts any metric. This empty one shows that a
    // different concrete type is refused with an exception and not read as insert-size data.
    struct Other : ReadMetrics {
        void handleRead(Read*, std::string_view, uint32_t) override {}
        void merge(const ReadMetrics&) override {}
        void reset() override {}
        void getTitles(std::vector<std::string>&) const override {}
        void getTextOutputs(std::vector<std::vector<std::string>>&) const override {}
        int64_t getReadCount() const override { return 0; }
    } other;
    EXPECT_THROW(a.merge(other), std::bad_cast);
}

} // namespace
