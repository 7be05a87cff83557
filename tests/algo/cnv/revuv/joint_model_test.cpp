// The joint segment model: the copy-ratio and allele-fraction samplers, the
// fit, the merging of similar neighbours and the result files. Fixtures:
// hand-made targets and sites (JointFixtures.h), copy ratios and allele
// counts drawn here from known parameters.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/cnv/revuv/ACNVModeller.h"
#include "algo/cnv/revuv/AllelicFraction.h"
#include "algo/cnv/revuv/AllelicFractionModeller.h"
#include "algo/cnv/revuv/CopyRatioModeller.h"
#include "algo/cnv/revuv/JointFixtures.h"
#include "base/Error.h"

using namespace jointtest;
namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// n targets of 50 bases, one every 100 from `from`.
std::vector<Target> targets(const std::string& contig, uint32_t from, int n)
{
    // The third argument is the end of the stretch: for 5 targets from 1000 it is 1500, which
    // gives starts 1000, 1100, 1200, 1300 and 1400.
    return targetsEvery(contig, from, from + 100 * uint32_t(n), 100, 50);
}

// Equal bit for bit (NaN included), as a rerun must be.
bool sameBits(const std::vector<PosteriorSummary>& a, const std::vector<PosteriorSummary>& b)
{
    // Comparing bytes lets NaN match NaN, which == would not, and tells 0.0 from -0.0. The check
    // for empty keeps memcmp from being handed the null pointer that data() may return.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

std::vector<std::string> split(const std::string& s, char sep)
{
    // Starting with one empty field means that n separators give n + 1 fields: "a\n" becomes {"a",
    // ""}, and an empty string becomes one empty field. The line counts in the result file tests
    // include that last empty field.
    std::vector<std::string> out(1);
    for (const char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// Copy ratios (0.1, 0.3) and (1.0, 1.2, 1.4), and a segment without
// targets between them.
struct TwoSegments : ::testing::Test {
    TwoSegments() : cn(targets("c", 1000, 5), {0.1, 0.3, 1.0, 1.2, 1.4})
    {
        // The arguments are a half-open range of target indices: targets 0 and 1 here, 2 to 4 in
        // the next call. Both segments exist before the joint segments take their addresses.
        cn.add(0, 2);
        cn.add(2, 5);
        // The bounds follow the target spacing: [1000, 1200) holds the targets at 1000 and 1100,
        // [1200, 1500) the three from 1200 on. No SNP segment is given, as the copy-ratio tests
        // need no sites.
        segments = {JointSegment("c", 1000, 1200, &cn[0], nullptr), JointSegment("c", 1200, 1500, &cn[1], nullptr)};
    }
    // Declared before the joint segments that point into it, so it is built first and destroyed
    // last.
    CopyNumberSet cn;
    std::vector<JointSegment> segments;
};

} // namespace

// ---- copy ratio ----

TEST_F(TwoSegments, CopyRatioSetUp)
{
    CopyRatioModeller m;
    m.initialize(segments);
    EXPECT_EQ(m.targetCount, 5);
    ASSERT_EQ(m.segmentMeans.size(), 2u);
    EXPECT_NEAR(m.segmentMeans[0], 0.2, 1e-15);
    EXPECT_NEAR(m.segmentMeans[1], 1.2, 1e-15);
    // The plain average of the two sample variances: (0.01 + 0.01) / 1 = 0.02 and (0.04 + 0 +
    // 0.04) / 2 = 0.04 give 0.03. Pooling the squares by target count would give 0.1 / 3 instead.
    EXPECT_NEAR(m.initialVariance, 0.03, 1e-15);
    EXPECT_EQ(m.variance, m.initialVariance);
    // 0.012 is 0.03 / 2.5, the initial variance over the average of 5 / 2 targets per segment. Its
    // root is the step width for the means, and a tenth of that the width for the variance.
    EXPECT_NEAR(m.varianceWidth, std::sqrt(0.012) / 10, 1e-15);
    EXPECT_NEAR(m.meanWidth, std::sqrt(0.012), 1e-15);
    // Outliers are uniform over the range of the data, 1.4 - 0.1 = 1.3, so their density is 1 /
    // 1.3 wherever the target lies.
    EXPECT_NEAR(m.outlierLogDensity, -std::log(1.3), 1e-15);
    EXPECT_EQ(m.smallest, 0.1);
    EXPECT_EQ(m.largest, 1.4);
    EXPECT_EQ(m.outlierProbability, 0.05);
    EXPECT_EQ(m.outlierIndicators, (std::vector<std::vector<bool>>{{false, false}, {false, false, false}}));
    EXPECT_EQ(m.targetValues[1], (std::vector<double>{1.0, 1.2, 1.4}));

    // Log densities at the current state: inliers only.
    m.variance = 0.5;
    // With a variance of 0.5 the factor 1 / (2 * variance) is 1, so the log density is just minus
    // the sum of squares: 0.15 squared for target 0.1 and 0.05 squared for target 0.3.
    EXPECT_NEAR(m.segmentMeanLogLikelihood(0.25, 0), -(0.15 * 0.15 + 0.05 * 0.05), 1e-15);
    // Flagging target 0.1 takes its term out of the sum. The flag stays set for the variance check
    // below.
    m.outlierIndicators[0][0] = true;
    EXPECT_NEAR(m.segmentMeanLogLikelihood(0.25, 0), -(0.05 * 0.05), 1e-15);
    const double x = 0.2;
    // Four terms for five targets, since 0.1 is still flagged. The deviations are from the stored
    // segment means: 0.3 - 0.2 squared is 0.01, and 1.0, 1.2 and 1.4 around 1.2 give 0.04, 0 and
    // 0.04.
    const double want = -((0.01 / (2 * x) + 0.5 * std::log(x)) + (0.04 / (2 * x) + 0.5 * std::log(x)) +
                          (0.0 / (2 * x) + 0.5 * std::log(x)) + (0.04 / (2 * x) + 0.5 * std::log(x)));
    EXPECT_NEAR(m.varianceLogLikelihood(x), want, 1e-12);
}

TEST_F(TwoSegments, KeptIterations)
{
    // An iteration i is kept when it is at least max(burnin, 1) and below samples: 5/3 keeps
    // iterations 3 and 4, while 5/0 and 5/1 both keep 1 to 4. A burn-in at or past the end keeps
    // nothing and is no error.
    struct Case {
        int32_t samples, burnin;
        size_t kept;
    };
    // S - max(B, 1) when positive; B = 0 keeps iterations 1 to S - 1.
    for (const Case c : {Case{1, 0, 0}, Case{0, 0, 0}, Case{2, 0, 1}, Case{5, 0, 4}, Case{5, 1, 4}, Case{5, 3, 2},
                         Case{5, 5, 0}, Case{5, 9, 0}, Case{100, 50, 50}}) {
        // A new modeller and generator per case, so that neither kept draws nor generator state
        // carry over from the case before.
        CopyRatioModeller m;
        m.initialize(segments);
        Rand48 g(42);
        m.sample(g, c.samples, c.burnin);
        SCOPED_TRACE(std::to_string(c.samples) + "/" + std::to_string(c.burnin));
        // The four kept series must have equal lengths, because index k stands for the same
        // iteration in all of them.
        EXPECT_EQ(m.keptVariances.size(), c.kept);
        EXPECT_EQ(m.keptOutlierProbabilities.size(), c.kept);
        EXPECT_EQ(m.keptSegmentMeans.size(), c.kept);
        EXPECT_EQ(m.keptIndicators.size(), c.kept);
        // No iteration, no draw.
        if (c.samples < 2) {
            EXPECT_EQ(g.state(), Rand48(42).state());
        }
    }
    CopyRatioModeller m;
    m.initialize(segments);
    Rand48 g(42);
    m.sample(g, 1, 0);
    // One sample leaves no kept draws, and a summary of nothing is refused with an exception
    // rather than returned as NaN.
    EXPECT_THROW(m.summarizeSegmentMeans(0.05), InvalidArgument);
}

TEST_F(TwoSegments, DrawsStayInsideTheirBoundsAndRepeat)
{
    CopyRatioModeller a, b;
    a.initialize(segments);
    b.initialize(segments);
    Rand48 ga(42), gb(42);
    a.sample(ga, 300, 0);
    b.sample(gb, 300, 0);
    // Plain == is enough here: both segments have targets, so no mean is NaN.
    EXPECT_EQ(a.keptSegmentMeans, b.keptSegmentMeans);
    EXPECT_EQ(a.keptVariances, b.keptVariances);
    EXPECT_EQ(a.keptIndicators, b.keptIndicators);
    // Equal states show that both runs also used the same number of draws, so whatever draws next
    // from these generators would agree too.
    EXPECT_EQ(ga.state(), gb.state());
    for (size_t k = 0; k < a.keptVariances.size(); ++k) {
        // The variance is confined to (0, 10) and the means to the data range (0.1, 1.4), each
        // kept 1e-10 away from its ends. The outlier probability is checked against the closed
        // range [0, 1], without that margin.
        EXPECT_GE(a.keptVariances[k], 1e-10);
        EXPECT_LE(a.keptVariances[k], 10 - 1e-10);
        EXPECT_GE(a.keptOutlierProbabilities[k], 0.0);
        EXPECT_LE(a.keptOutlierProbabilities[k], 1.0);
        for (const double mean : a.keptSegmentMeans[k]) {
            EXPECT_GE(mean, 0.1 + 1e-10);
            EXPECT_LE(mean, 1.4 - 1e-10);
        }
    }
}

TEST_F(TwoSegments, OutlierIndicatorLimits)
{
    CopyRatioModeller m;
    m.initialize(segments);
    // At the two extremes the prior alone settles the indicator, however near or far the target is
    // from its mean: 0 must clear all flags and 1 must set them all.
    for (const double p : {0.0, 1.0}) {
        m.outlierProbability = p;
        Rand48 g(7);
        m.sampleOutlierIndicators(g);
        for (const std::vector<bool>& bits : m.outlierIndicators)
            for (const bool b : bits) EXPECT_EQ(b, p == 1.0) << p;
        // One draw per target all the same.
        Rand48 h(7);
        // Five targets, five draws, even though the outcome is already certain. The position in
        // the random stream then depends on the target count and not on the current probability.
        for (int k = 0; k < 5; ++k) h.nextDouble();
        EXPECT_EQ(g.state(), h.state());
    }
    // Far from its mean with a small variance, a target is an outlier.
    m.outlierProbability = 0.05;
    m.variance = 1e-4;
    // The sd is 0.01, so 0.1 and 1.2 lie on their means, while 0.3, 1.0 and 1.4 are 0.2 away,
    // which is 20 sd. There the flat outlier density wins despite its prior weight of 0.05.
    m.segmentMeans = {0.1, 1.2};
    Rand48 g(7);
    m.sampleOutlierIndicators(g);
    EXPECT_EQ(m.outlierIndicators, (std::vector<std::vector<bool>>{{false, true}, {true, false, true}}));
}

TEST(CopyRatioModeller, SegmentsWithOneTargetOrNone)
{
    // [0.1, 0.3] | no targets | [2.0] on a contig of its own.
    CopyNumberSet cn(concat(targets("c", 1000, 2), targets("d", 1000, 1)), {0.1, 0.3, 2.0});
    cn.add(0, 2);
    cn.add(2, 3);
    // The middle segment has a null copy-ratio segment and must keep its place in all per-segment
    // results. Segment 2 has a single target and so a mean, but no sample variance, since n - 1 is
    // 0.
    const std::vector<JointSegment> segments{JointSegment("c", 1000, 1200, &cn[0], nullptr),
                                             JointSegment("c", 5000, 6000, nullptr, nullptr),
                                             JointSegment("d", 1000, 1100, &cn[1], nullptr)};
    CopyRatioModeller m;
    m.initialize(segments);
    // The variance comes from the segment that has one.
    EXPECT_NEAR(m.initialVariance, 0.02, 1e-15);
    EXPECT_EQ(m.targetCount, 3);
    // NaN marks a segment without targets, so index s means the same segment in the means, the
    // kept draws and the summaries.
    EXPECT_TRUE(std::isnan(m.segmentMeans[1]));
    EXPECT_EQ(m.segmentMeans[2], 2.0);
    EXPECT_TRUE(m.outlierIndicators[1].empty());
    Rand48 g(42);
    m.sample(g, 100, 50);
    for (const std::vector<double>& kept : m.keptSegmentMeans) {
        EXPECT_FALSE(std::isnan(kept[0]));
        EXPECT_TRUE(std::isnan(kept[1]));
        EXPECT_FALSE(std::isnan(kept[2]));
    }
    // The variance is shared by all segments, so a NaN mean that got into its sum of squares would
    // spoil it for the whole model.
    for (const double v : m.keptVariances) EXPECT_FALSE(std::isnan(v));
    const std::vector<PosteriorSummary> s = m.summarizeSegmentMeans(0.05);
    EXPECT_TRUE(std::isnan(s[1].centre) && std::isnan(s[1].lower) && std::isnan(s[1].upper));
    EXPECT_FALSE(std::isnan(s[2].centre));

    // No segment with two targets: no variance to start from.
    const std::vector<JointSegment> single{JointSegment("d", 1000, 1100, &cn[1], nullptr),
                                           JointSegment("c", 5000, 6000, nullptr, nullptr)};
    // Caught by hand instead of with EXPECT_THROW because the message is checked as well. One
    // target and none leave nothing to estimate a variance from.
    try {
        m.initialize(single);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("No segment has two targets or more"), std::string::npos) << e.what();
    }
}

// The seeds are fixed, so the outcome is the same on every run. A change in the order or number of
// draws gives other intervals, which may then miss a planted value without the sampler being
// wrong.
TEST(CopyRatioModeller, RecoversPlantedMeansAndVariance)
{
    // Two segments of 150 targets, means -0.5 and 0.4, sd 0.2, 3% outliers
    // uniform over [-3, 3].
    Rand48 r(11);
    std::vector<double> values;
    for (int i = 0; i < 300; ++i) {
        // An outlier takes a second uniform draw for its value, mapped to [-3, 3), and ignores the
        // mean of its segment.
        if (r.nextDouble() < 0.03)
            values.push_back(-3 + 6 * r.nextDouble());
        else
            values.push_back((i < 150 ? -0.5 : 0.4) + 0.2 * r.nextGaussian());
    }
    CopyNumberSet cn(targets("c", 1000, 300), values);
    cn.add(0, 150);
    cn.add(150, 300);
    CopyRatioModeller m;
    m.initialize({JointSegment("c", 1000, 16000, &cn[0], nullptr), JointSegment("c", 16000, 31000, &cn[1], nullptr)});
    Rand48 g(42);
    // Keeps the 100 iterations from 100 to 199, after the sampler has had time to leave its
    // starting state, in which no target is an outlier.
    m.sample(g, 200, 100);
    const std::vector<PosteriorSummary> s = m.summarizeSegmentMeans(0.05);
    EXPECT_LT(s[0].lower, -0.5);
    EXPECT_GT(s[0].upper, -0.5);
    EXPECT_LT(s[1].lower, 0.4);
    EXPECT_GT(s[1].upper, 0.4);
    const PosteriorSummary v = summarizePosterior(m.keptVariances, 0.05);
    // 0.04 is the planted sd of 0.2 squared.
    EXPECT_LT(v.lower, 0.04);
    EXPECT_GT(v.upper, 0.04);
    const PosteriorSummary p = summarizePosterior(m.keptOutlierProbabilities, 0.05);
    EXPECT_LT(p.lower, 0.03);
    EXPECT_GT(p.upper, 0.03);
}

// ---- allele fraction ----

namespace {

// Sites every 100 bases from 1000 on "c" with the minor allele fractions
// given per stretch, depth 40-80, reference reads favoured by bias 1.1.
std::vector<HetSite> drawSites(const std::vector<std::pair<double, int>>& stretches, uint64_t seed = 5,
                               const std::string& contig = "c", uint32_t from = 1000)
{
    Rand48 g{int64_t(seed)};
    std::vector<HetSite> sites;
    uint32_t position = from;
    for (const auto& [minor, count] : stretches)
        for (int i = 0; i < count; ++i) {
            // The minor allele is the alternate or the reference with equal chance, so phi, the
            // alternate fraction, is either minor or 1 - minor.
            const double phi = g.nextBoolean() ? minor : 1 - minor;
            // The bias multiplies the reference weight before normalising. For a minor fraction of
            // 0.3, phi = 0.3 gives 0.77 / 1.07 = 0.72 and phi = 0.7 gives 0.33 / 1.03 = 0.32; a
            // balanced site gives 0.55 / 1.05 = 0.52, not 0.5.
            const double pRef = 1.1 * (1 - phi) / (1.1 * (1 - phi) + phi);
            // nextDouble() stays below 1, so the cast gives 0 to 40 and the depth 40 to 80.
            const int depth = 40 + int(g.nextDouble() * 41);
            HetSite s{contig, position, 0, 0};
            // The conditional picks which counter to increment, so the two counts add up to the
            // depth.
            for (int k = 0; k < depth; ++k) (g.nextDouble() < pRef ? s.refCount : s.altCount)++;
            sites.push_back(s);
            position += 100;
        }
    return sites;
}

// 50 targets on "c" from 1000 (copy ratios 0, 1 and -1 with noise), 40
// sites in the first 40 (minor fractions 0.5 then 0.3): joint segments at
// [1000, 3000), [3000, 5000) and [5000, 6000), the last without sites.
struct JointData : ::testing::Test {
    JointData() : cn(targets("c", 1000, 50), copyRatios())
    {
        // The ranges of 20, 20 and 10 targets match the joint bounds below, at 100 bases per
        // target. Sites have the same spacing and start at 1000 too, so site i lies at the start
        // of target i for the first 40 targets.
        cn.add(0, 20);
        cn.add(20, 40);
        cn.add(40, 50);
        // The last argument lists where the SNP segments end in the site list: sites 0 to 19 and
        // 20 to 39.
        loadSites(af, drawSites({{0.5, 20}, {0.3, 20}}), {20, 40});
        segments = {JointSegment("c", 1000, 3000, &cn[0], &snpSegment(af, 0)),
                    JointSegment("c", 3000, 5000, &cn[1], &snpSegment(af, 1)),
                    JointSegment("c", 5000, 6000, &cn[2], nullptr)};
    }
    static std::vector<double> copyRatios()
    {
        Rand48 r(3);
        std::vector<double> v;
        for (int i = 0; i < 50; ++i) v.push_back((i < 20 ? 0.0 : i < 40 ? 1.0 : -1.0) + 0.1 * r.nextGaussian());
        return v;
    }
    CopyNumberSet cn;
    AllelicFraction af;
    std::vector<JointSegment> segments;
};

} // namespace

TEST(SliceWidth, SecondDifferences)
{
    // A normal log density of sd 0.2: the width is its sd.
    EXPECT_NEAR(sliceWidth([](double x) { return -(x - 1) * (x - 1) / (2 * 0.04); }, 1.0), 0.2, 1e-4);
    // Flat or convex: a tenth of the value; an estimate of 0: width 0.
    EXPECT_EQ(sliceWidth([](double) { return 3.0; }, 0.25), 0.025);
    // The second difference is positive, so no sd can be read from it. The fallback uses the size
    // of the estimate, |-2| / 10, which keeps the width positive for negative values.
    EXPECT_EQ(sliceWidth([](double x) { return x * x; }, -2.0), 0.2);
    // An estimate of 0 wins over the curvature, which on its own would give a width of about 0.71.
    EXPECT_EQ(sliceWidth([](double x) { return -x * x; }, 0.0), 0.0);
}

TEST_F(JointData, AlleleFractionSampler)
{
    // The loaded sites have two SNP segments, the joint list three. Rebuilding gives the model one
    // entry per joint segment, so that the sampler's index s fits both; the third entry has no
    // sites.
    af.resetSegmentation(segments);
    AllelicFractionModeller m;
    m.initialize(segments, af);
    EXPECT_EQ(m.meanBias, af.meanBias);
    ASSERT_EQ(m.minorFractionWidths.size(), 3u);
    EXPECT_GT(m.meanBiasWidth, 0);
    EXPECT_GT(m.minorFractionWidths[1], 0);
    Rand48 g(42);
    m.sample(g, 200, 100);
    ASSERT_EQ(m.keptMinorFractions.size(), 100u);
    // The model holds the last draw.
    EXPECT_EQ(af.segmentMinorFractions[1], m.keptMinorFractions.back()[1]);
    for (size_t k = 0; k < 100; ++k) {
        EXPECT_TRUE(std::isnan(m.keptMinorFractions[k][2]));
        // The third segment is left out, as its NaN would fail both comparisons. The upper limits
        // differ by parameter: 0.5 for a minor fraction, 5 for the mean bias, 1 for the bias
        // variance and 0.1 for the outlier probability.
        for (size_t s = 0; s < 2; ++s) {
            EXPECT_GE(m.keptMinorFractions[k][s], 1e-10);
            EXPECT_LE(m.keptMinorFractions[k][s], 0.5 - 1e-10);
        }
        EXPECT_GE(m.keptMeanBiases[k], 1e-10);
        EXPECT_LE(m.keptMeanBiases[k], 5 - 1e-10);
        EXPECT_GE(m.keptBiasVariances[k], 1e-10);
        EXPECT_LE(m.keptBiasVariances[k], 1 - 1e-10);
        EXPECT_GE(m.keptOutlierProbabilities[k], 1e-10);
        EXPECT_LE(m.keptOutlierProbabilities[k], 0.1 - 1e-10);
    }
    const std::vector<PosteriorSummary> s = m.summarizeMinorFractions(0.05);
    EXPECT_LT(s[1].lower, 0.3);
    EXPECT_GT(s[1].upper, 0.3);
    // The planted 0.5 is the upper limit of the parameter, so no interval can reach past it. The
    // check is that the upper end comes close.
    EXPECT_GT(s[0].upper, 0.47);
    EXPECT_TRUE(std::isnan(s[2].centre));
    const PosteriorSummary bias = summarizePosterior(m.keptMeanBiases, 0.05);
    EXPECT_LT(bias.lower, 1.1);
    EXPECT_GT(bias.upper, 1.1);

    // A width of 0 never moves the parameter from its clamped start.
    AllelicFractionModeller z;
    z.initialize(segments, af);
    // The start of 0 lies below the allowed range and is clamped to 1e-10; with no width to step
    // by, it must then stay exactly there.
    z.outlierWidth = 0;
    z.outlierProbability = 0;
    Rand48 h(42);
    z.sample(h, 20, 0);
    for (const double p : z.keptOutlierProbabilities) EXPECT_EQ(p, 1e-10);
}

// ---- the joint model ----

TEST_F(JointData, TwoFitsAreIdentical)
{
    ACNVModeller m(segments, af, {});
    m.fit();
    const std::vector<PosteriorSummary> cr = m.copyRatioSummaries(), maf = m.minorFractionSummaries();
    ASSERT_EQ(cr.size(), 3u);
    EXPECT_NEAR(cr[1].centre, 1.0, 0.1);
    EXPECT_NEAR(cr[2].centre, -1.0, 0.1);
    EXPECT_NEAR(maf[1].centre, 0.3, 0.05);
    // The second fit must not carry on from the generator or sampler state the first one left
    // behind, or its draws would differ. The third minor fraction is NaN, hence the comparison by
    // bytes.
    m.fit();
    EXPECT_TRUE(sameBits(m.copyRatioSummaries(), cr));
    EXPECT_TRUE(sameBits(m.minorFractionSummaries(), maf));
    EXPECT_TRUE(std::isnan(maf[2].centre));
    // The default settings keep 50 draws in one sampler and 100 in the other, so the two series
    // cannot be paired by index.
    EXPECT_EQ(m.copyRatioModel().keptVariances.size(), 50u);
    EXPECT_EQ(m.alleleFractionModel().keptMeanBiases.size(), 100u);
    // Neither segment is like another: nothing merges.
    m.mergeSimilarSegments(2, 2);
    EXPECT_EQ(m.segments().size(), 3u);
}

namespace {

PosteriorSummary around(double centre, double halfWidth)
{
    // Fills just the centre and the two bounds, from which the merge cases below are built. A NaN
    // centre makes all three NaN, the form a segment without sites has.
    PosteriorSummary s;
    s.centre = centre;
    s.lower = centre - halfWidth;
    s.upper = centre + halfWidth;
    return s;
}

} // namespace

TEST(ACNVModellerMerge, OnePassOnOneContig)
{
    CopyNumberSet cn(concat(targets("c", 1000, 6), targets("d", 1000, 3)));
    // One segment per target, so cn[t] is the segment of target t: 0 to 5 on "c", 6 to 8 on "d".
    for (int k = 0; k < 9; ++k) cn.add(k, k + 1);
    AllelicFraction af;
    // One single-target segment per entry, on "c" (0) or "d" (1).
    auto segmentsOn = [&](const std::vector<int>& contigOf) {
        std::vector<JointSegment> out;
        for (size_t k = 0; k < contigOf.size(); ++k) {
            // On "c" entry k uses target k. On "d" it uses 6 + k % 3: entry 2 gives target 8,
            // which starts at 1000 + 100 * 2 = 1200.
            const size_t t = contigOf[k] ? 6 + k % 3 : k;
            const uint32_t start = uint32_t(1000 + 100 * (t < 6 ? t : t - 6));
            out.emplace_back(contigOf[k] ? "d" : "c", start, start + 100, &cn[t], nullptr);
        }
        return out;
    };
    // Every starting segment has one target, so targetCounts tells which were joined: {2, 1} means
    // the first two merged and the third stayed. Three alike must end as {3} after one call, so a
    // merged entry is still compared with its next neighbour.
    struct Case {
        const char* what;
        std::vector<int> contigs;
        std::vector<PosteriorSummary> cr, maf;
        std::vector<int32_t> targetCounts;
    };
    const PosteriorSummary nan = around(kNaN, kNaN);
    const Case cases[] = {
        {"three alike collapse", {0, 0, 0}, {around(0, 0.1), around(0.1, 0.1), around(0.2, 0.1)},
         {around(0.3, 0.05), around(0.32, 0.05), around(0.29, 0.05)}, {3}},
        {"never across contigs", {0, 0, 1}, {around(0, 0.1), around(0.1, 0.1), around(0.2, 0.1)},
         {around(0.3, 0.05), around(0.32, 0.05), around(0.29, 0.05)}, {2, 1}},
        {"no sites merges by copy ratio", {0, 0}, {around(0, 0.1), around(0.1, 0.1)}, {around(0.3, 0.05), nan},
         {2}},
        {"unlike copy ratio stays", {0, 0}, {around(0, 0.01), around(1, 0.01)}, {nan, nan}, {1, 1}},
        {"unlike fraction stays", {0, 0}, {around(0, 0.1), around(0, 0.1)}, {around(0.1, 0.01), around(0.4, 0.01)},
         {1, 1}},
        {"one segment", {0}, {around(0, 0.1)}, {around(0.3, 0.05)}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ACNVModeller m(segmentsOn(c.contigs), af, {});
        // Given summaries take the place of a fit, so each case depends on its intervals alone and
        // not on sampled values.
        m.setSummaries(c.cr, c.maf);
        m.mergeSimilarSegments(2, 2);
        std::vector<int32_t> counts;
        for (const JointSegment& s : m.segments()) counts.push_back(s.targetCount);
        EXPECT_EQ(counts, c.targetCounts);
        // A merge must shorten both summary lists along with the segments, since the three are
        // read by a common index.
        EXPECT_EQ(m.copyRatioSummaries().size(), counts.size());
        EXPECT_EQ(m.minorFractionSummaries().size(), counts.size());
    }
    // The combined summary of the merged entry: precision-weighted.
    ACNVModeller m(segmentsOn({0, 0}), af, {});
    m.setSummaries({around(0, 0.1), around(0.1, 0.1)}, {around(0.3, 0.05), nan});
    m.mergeSimilarSegments(2, 2);
    // Equal half-widths mean equal weights, so the centre is the midpoint of 0 and 0.1.
    EXPECT_NEAR(m.copyRatioSummaries()[0].centre, 0.05, 1e-12);
    // With NaN on the right there is nothing to combine, and the left value is taken over
    // unchanged, hence the exact comparison.
    EXPECT_EQ(m.minorFractionSummaries()[0].centre, 0.3);
    EXPECT_EQ(m.segments()[0].start, 1000u);
    EXPECT_EQ(m.segments()[0].end, 1200u);
}

TEST_F(JointData, ResultFiles)
{
    testutil::TempDir dir("revuv_results");
    ACNVModeller m(segments, af, {});
    m.fit();
    const std::string out = dir.file("out");
    m.writeResults(out, "TUMOUR");
    const std::vector<std::string> seg = split(testutil::readFile(out + ".seg"), '\n');
    ASSERT_EQ(seg.size(), 5u);  // header, three segments, the empty rest
    EXPECT_EQ(seg.back(), "");
    EXPECT_EQ(seg[0],
              "Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
              "Segment_Mean_Post_Hi\tSegment_Mean_Post_10\tSegment_Mean_Post_20\tSegment_Mean_Post_30\t"
              "Segment_Mean_Post_40\tSegment_Mean_Post_50\tSegment_Mean_Post_60\tSegment_Mean_Post_70\t"
              "Segment_Mean_Post_80\tSegment_Mean_Post_90\tMAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\tMAF_Post_10\t"
              "MAF_Post_20\tMAF_Post_30\tMAF_Post_40\tMAF_Post_50\tMAF_Post_60\tMAF_Post_70\tMAF_Post_80\tMAF_Post_90");
    for (size_t i = 1; i <= 3; ++i) {
        const std::vector<std::string> f = split(seg[i], '\t');
        // Six leading columns, then two blocks of twelve: mode, low, high and the nine values from
        // 10 to 90. Columns 6 to 17 hold the copy ratio, 18 to 29 the allele fraction.
        ASSERT_EQ(f.size(), 30u) << seg[i];
        EXPECT_EQ(f[0], "TUMOUR");
        EXPECT_EQ(f[1], "c");
        EXPECT_EQ(f[2], std::to_string(m.segments()[i - 1].start));
        EXPECT_EQ(f[4], std::to_string(m.segments()[i - 1].targetCount));
        EXPECT_EQ(f[5], std::to_string(m.segments()[i - 1].siteCount));
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.8f", m.copyRatioSummaries()[i - 1].centre);
        EXPECT_EQ(f[6], buf);
    }
    // The segment without sites: every fraction column "nan".
    const std::vector<std::string> last = split(seg[3], '\t');
    for (size_t k = 18; k < 30; ++k) EXPECT_EQ(last[k], "nan") << k;

    const std::string header =
        "Parameter\tPost_Mode\tPost_Lo Post_Hi\tPost_10\tPost_20\tPost_30\tPost_40\tPost_50\tPost_60\tPost_70\t"
        "Post_80\tPost_90";
    struct File {
        const char* suffix;
        std::vector<std::string> rows;
    };
    for (const File& file : {File{".af.param", {"MEAN_BIAS", "BIAS_VARIANCE", "OUTLIER_PROBABILITY"}},
                             File{".cr.param", {"VARIANCE", "OUTLIER_PROBABILITY"}}}) {
        const std::vector<std::string> lines = split(testutil::readFile(out + file.suffix), '\n');
        // The two extra entries are the header and the empty text after the last newline.
        ASSERT_EQ(lines.size(), file.rows.size() + 2) << file.suffix;
        EXPECT_EQ(lines[0], header);
        for (size_t r = 0; r < file.rows.size(); ++r) {
            const std::vector<std::string> f = split(lines[r + 1], '\t');
            // A name, twelve numbers and an empty field, as these rows end with a tab. The rows of
            // the .seg file do not.
            ASSERT_EQ(f.size(), 14u) << lines[r + 1];
            EXPECT_EQ(f[0], file.rows[r]);
            EXPECT_EQ(f[13], "");
            // A decimal point shows that a finite number was written; "nan" and "inf" have none.
            for (size_t k = 1; k < 13; ++k) EXPECT_NE(f[k].find('.'), std::string::npos) << f[k];
        }
    }
    // Exactly the three result files, so no temporary file may remain in the folder either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST_F(JointData, FailedResultFilesLeaveNothing)
{
    testutil::TempDir dir("revuv_results");
    ACNVModeller m(segments, af, {});
    m.fit();
    // A folder in the way of one file, or no folder to write in.
    fs::create_directory(dir.file("out.af.param"));
    // The folder blocks one of the three names. The listing below must then show just that folder:
    // the failure of one file also takes away whatever was written for the others.
    EXPECT_THROW(m.writeResults(dir.file("out"), "T"), RuntimeError);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.af.param"});
    try {
        m.writeResults(dir.file("missing/out"), "T");
        FAIL();
    } catch (const RuntimeError& e) {
        // The message names the .seg file, so that is the one whose opening fails first.
        EXPECT_EQ(std::string(e.what()), "Failed to open file " + dir.file("missing/out") + ".seg");
    }
}

TEST_F(JointData, FitAndMergeSchedule)
{
    // The first planted segment cut in two: one pass joins the halves, the
    // next merges nothing.
    const std::vector<JointSegment> cut{JointSegment("c", 1000, 2000, &cn[0], &snpSegment(af, 0)),
                                        JointSegment("c", 2000, 3000, &cn[0], &snpSegment(af, 0)), segments[1],
                                        segments[2]};
    // Both halves point to the same underlying segments but cover 1000 bases each. The counts
    // confirm an even split before the schedule is tested on it.
    ASSERT_EQ(cut[0].targetCount, 10);
    ASSERT_EQ(cut[1].siteCount, 10);
    // The fits are the first one, the refits between passes and a closing one if any pass ran.
    // Case 2/1 has all three: fit, pass 1 joins the halves, refit, pass 2 finds nothing, last fit.
    // Case 3/2 stops after pass 2, having had no refit after pass 1, so it needs two.
    struct Case {
        int32_t iterations, resampleAfter;
        int32_t passes, fits;
        size_t segments;
    };
    const Case cases[] = {
        {0, 1, 0, 1, 4},  // the first fit stands
        {1, 1, 1, 2, 3},  // the last pass ends with a fit
        {2, 1, 2, 3, 3},  // refit after pass 1, converged in pass 2
        {3, 0, 2, 2, 3},  // no refit after pass 1; its summaries converge at once
        {3, 2, 2, 2, 3},
    };
    std::vector<PosteriorSummary> final;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.iterations) + "/" + std::to_string(c.resampleAfter));
        ACNVModeller m(cut, af, {});
        EXPECT_EQ(m.fitAndMerge({c.iterations, c.resampleAfter, 2.0, 2.0}), c.passes);
        EXPECT_EQ(m.fits, c.fits);
        ASSERT_EQ(m.segments().size(), c.segments);
        // Fitted on the final segments.
        EXPECT_EQ(m.copyRatioModel().segments.size(), c.segments);
        if (c.segments == 3) {
            EXPECT_EQ(m.segments()[0].targetCount, 20);
            EXPECT_EQ(m.segments()[0].siteCount, 20);
            // The first case that ends with three segments sets the reference, and the later ones
            // must equal it exactly: the closing fit depends on the final segments and not on the
            // passes that led there.
            if (final.empty()) final = m.copyRatioSummaries();
            EXPECT_EQ(m.copyRatioSummaries(), final);
        }
    }
    // The fit on the merged list is the fit on the planted one.
    ACNVModeller planted(segments, af, {});
    planted.fit();
    EXPECT_EQ(planted.copyRatioSummaries(), final);
}
