// The derived statistics of the whole-genome coverage metrics: histogram
// medians, the sensitivity estimate's fixed points and the file layout.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/metrics/wgs/WgsMetrics.h"

namespace {

// Calls the statistics functions directly on small hand-made histograms whose results can be
// worked out on paper. In most tests a WgsStatistics is filled with counts, deriveWgsStatistics
// computes the derived fields in place, and formatWgsMetrics then turns it into text, so deriving
// comes before formatting. The edge cases are empty input, zero denominators and the sign of zero
// or NaN, which show up in the printed file.
TEST(WgsStats, HistogramMedian)
{
    struct Case {
        std::vector<std::pair<double, int64_t>> hist;
        double median;
    };
    // Pairs are value and count. {1,2},{2,1},{7,1} stands for 1, 1, 2, 7, whose middle two average
    // 1.5. With 251 zeros among 390 entries both middle ones are 0. A histogram with no counts
    // gives 0.
    const Case cases[] = {
        {{}, 0},
        {{{0, 0}, {3, 0}}, 0},
        {{{0, 1}, {10, 1}}, 5},
        {{{0, 0}, {30, 1}}, 30},
        {{{2, 0}, {4, 3}, {9, 0}}, 4},
        {{{1, 2}, {2, 1}, {7, 1}}, 1.5},
        {{{0.5, 1}, {1.5, 1}, {2.5, 1}}, 1.5},
        {{{0, 251}, {1, 109}, {3, 30}}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(histogramMedian(c.hist), c.median) << c.hist.size();
}

// The index is the depth and the value the number of positions, so the territory is the sum of the
// list.
WgsStatistics statsWithDepths(const std::vector<int64_t>& high)
{
    WgsStatistics s;
    s.highQuality = high;
    s.unfiltered = high;
    s.baseQual.assign(127, 0);
    for (size_t i = 0; i < high.size(); ++i) s.territory += high[i];
    return s;
}

TEST(WgsStats, DerivedMomentsMedianAndMad)
{
    WgsOptions opt;
    WgsStatistics s = statsWithDepths({0, 0, 0});
    s.highQuality = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Set by hand, since the helper summed a list of zeros; the one position has depth 30.
    s.territory = 1;
    deriveWgsStatistics(s, opt);
    EXPECT_EQ(s.median, 30);
    EXPECT_EQ(s.mad, 0);
    EXPECT_EQ(s.mean, 30);
    EXPECT_EQ(s.sd, 0);

    // Depths 0 and 10: the median is 5 and both deviations are 5. The squares sum to 50 and are
    // divided by n - 1 = 1.
    WgsStatistics t = statsWithDepths({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    deriveWgsStatistics(t, opt);
    EXPECT_EQ(t.median, 5);
    EXPECT_EQ(t.mad, 5);
    EXPECT_NEAR(t.sd, std::sqrt(50.0), 1e-12);
    // No base quality counted: no sensitivity.
    EXPECT_EQ(t.hetSnpSensitivity, 0);
    EXPECT_EQ(t.hetSnpQ, 0);
    // -0 compares equal to 0, so the sign needs its own check; it would be printed.
    EXPECT_FALSE(std::signbit(t.hetSnpQ));
}

TEST(WgsStats, EmptyTerritoryPrintsTheCounts)
{
    WgsOptions opt;
    WgsStatistics s;
    s.baseQual.assign(127, 0);
    s.unfiltered.assign(251, 0);
    s.highQuality.assign(251, 0);
    s.excluded[WgsStatistics::kMapq] = 1234567;
    s.excluded[WgsStatistics::kDupe] = 12;
    deriveWgsStatistics(s, opt);
    const std::string text = formatWgsMetrics(s, opt);
    const std::string row = text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1);
    // With no territory the exclusions appear as counts, not fractions, at five significant
    // digits: 1234567 becomes 1.2346e+06. These 7 fields and the 21 zeros below make up the 28
    // columns.
    std::string expected = "0\t0\t0\t0\t0\t1.2346e+06\t12\t";
    for (int i = 0; i < 4 + 1 + 14 + 2; ++i) expected += "0\t";
    EXPECT_EQ(row, expected);
    // 251 histogram rows after the header.
    EXPECT_NE(text.find("\n\ncoverage\thigh_quality_coverage_count\t\n0\t0\n"), std::string::npos);
    // Depths run from 0 to the cap of 250 inclusive.
    EXPECT_NE(text.find("\n250\t0\n"), std::string::npos);
    EXPECT_EQ(text.find("\n251\t"), std::string::npos);
}

TEST(WgsStats, NothingPassedOrExcludedPrintsNan)
{
    WgsOptions opt;
    WgsStatistics s = statsWithDepths({5});
    deriveWgsStatistics(s, opt);
    const std::string text = formatWgsMetrics(s, opt);
    EXPECT_NE(text.find("\tnan\tnan\tnan\tnan\tnan\tnan\tnan\t"), std::string::npos) << text;
    // printf can show the sign bit of a NaN, and 0/0 sets it on some processors, so the text must
    // not depend on it.
    EXPECT_EQ(text.find("-nan"), std::string::npos);
}

TEST(WgsStats, SensitivityFixedPoints)
{
    // 31 qualities, so that 600 rejected draws in a row never happen here.
    std::vector<double> quality(31, 0.0), depth(31, 0.0);
    quality[30] = 1;
    depth[30] = 1;
    // No samples: nothing detected, and the Phred value is negative zero.
    EXPECT_EQ(theoreticalSensitivity(quality, depth, 0, 3.0), 0);
    EXPECT_EQ(theoreticalSensitivity(quality, {}, 100, 3.0), 0);
    WgsOptions opt;
    opt.sampleSize = 0;
    WgsStatistics s = statsWithDepths({0, 0, 1});
    // Gives the qualities some weight, so that the zero comes from the sample size alone.
    s.baseQual[30] = 5;
    deriveWgsStatistics(s, opt);
    EXPECT_EQ(s.hetSnpSensitivity, 0);
    // -10 log10(1 - 0) is -10 times 0, which is negative zero.
    EXPECT_TRUE(std::signbit(s.hetSnpQ));
    EXPECT_NE(formatWgsMetrics(s, opt).find("\t0\t-0\t\n"), std::string::npos);

    // Every quality 30 at depth 30: l alternative reads are detected when
    // 30 l >= 10 (30 log10 2 + 3) = 120.3, that is l >= 5: the binomial tail.
    const double sens = theoreticalSensitivity(quality, depth, 200, 3.0);
    // Four reads give 120, just short of 120.3. lgamma(n + 1) is ln n!, so each term is C(30, l) /
    // 2^30. With one quality every sample has the same sum, hence the tight tolerance.
    double tail = 0;
    for (int l = 5; l <= 30; ++l) tail += std::exp(std::lgamma(31) - std::lgamma(l + 1) - std::lgamma(31 - l)) / std::pow(2.0, 30);
    EXPECT_NEAR(sens, tail, 1e-12);
    // Fixed seed: the same lists give the same value.
    std::vector<double> mixed(127, 0.0);
    mixed[10] = 0.2;
    mixed[20] = 0.3;
    mixed[35] = 0.5;
    std::vector<double> depths(60, 1.0 / 60);
    EXPECT_EQ(theoreticalSensitivity(mixed, depths, 500, 3.0), theoreticalSensitivity(mixed, depths, 500, 3.0));
    // Depths beyond 1000 never enter.
    std::vector<double> wide(2001, 0.0);
    wide[1500] = 1;
    EXPECT_EQ(theoreticalSensitivity(quality, wide, 10, 3.0), 0);
}

TEST(WgsStats, SampleTableSize)
{
    EXPECT_EQ(sensitivityTableBytes(250, 10000), 251ull * 10000 * 4);
    // Rows stop at depth 1000, so a cap of 2000 needs 1001 of them, each with 4 bytes per sample.
    EXPECT_EQ(sensitivityTableBytes(2000, 10), 1001ull * 10 * 4);
    EXPECT_EQ(sensitivityTableBytes(250, 0), 0u);
    // A negative sample size must give 0 and not wrap to a huge unsigned number.
    EXPECT_EQ(sensitivityTableBytes(250, -5), 0u);
}

} // namespace
