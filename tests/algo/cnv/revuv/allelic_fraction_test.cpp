// The allele-fraction model and the SNP segmentation. Fixtures: the vectors
// of bench/cnv/af_check.py (an independent transcription of the
// likelihoods, inputs drawn by the same generator) and sites simulated here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/math/special_functions/beta.hpp>

#include "algo/AllocationCounter.h"
#include "algo/cnv/revuv/AllelicFraction.h"
#include "algo/cnv/revuv/DebugLevel.h"
#include "algo/cnv/segment/Segments.h"
#include "base/BrentOptimizer.h"

namespace fs = std::filesystem;

namespace {

// Sites on one contig with planted minor fractions: depth 60-120, reference
// reads favoured by bias, the minor allele chosen by a coin.
std::vector<HetSite> simulate(uint64_t seed, const std::vector<std::pair<double, int>>& segments, double bias = 1.05)
{
    Rand48 g{int64_t(seed)};
    std::vector<HetSite> sites;
    uint32_t position = 1000;
    for (const auto& [minor, count] : segments)
        for (int i = 0; i < count; ++i) {
            const double phi = g.nextBoolean() ? minor : 1 - minor;  // alternate fraction
            const double pRef = bias * (1 - phi) / (bias * (1 - phi) + phi);
            const int depth = 60 + int(g.nextDouble() * 61);
            HetSite s{"chrS", position, 0, 0};
            for (int k = 0; k < depth; ++k) (g.nextDouble() < pRef ? s.refCount : s.altCount)++;
            if (s.refCount + s.altCount == 0) s.refCount = 1;
            sites.push_back(s);
            position += 100;
        }
    return sites;
}

void load(AllelicFraction& af, std::vector<HetSite> sites)
{
    af.inputSites = std::move(sites);
    af.sortSitesByContig();
    af.prepare();
}

// Argument of the maximum of f over [lo, hi] on a grid of the given step.
double gridArgMax(const std::function<double(double)>& f, double lo, double hi, double step)
{
    double best = lo, bestValue = -INFINITY;
    for (double x = lo + step; x < hi; x += step) {
        const double v = f(x);
        if (v > bestValue) {
            bestValue = v;
            best = x;
        }
    }
    return best;
}

TEST(AllelicFraction, LikelihoodsEqualAnIndependentTranscription)
{
    // The draws of af_check.py, in its order.
    Rand48 g(2024);
    struct Row {
        int32_t a, r;
        double f, mu, v, pi, bias;
    };
    std::vector<Row> rows(10000);
    std::vector<HetSite> sites;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row& row = rows[i];
        do {
            row.a = int32_t(g.nextDouble() * 501);
            row.r = int32_t(g.nextDouble() * 501);
        } while (row.a == 0 && row.r == 0);
        row.f = 0.001 + 0.498 * g.nextDouble();
        row.mu = 0.8 + 0.4 * g.nextDouble();
        row.v = 0.01 + 0.19 * g.nextDouble();
        row.pi = 0.001 + 0.099 * g.nextDouble();
        row.bias = 0.8 + 0.4 * g.nextDouble();
        sites.push_back({"c", uint32_t(i), row.r, row.a});
    }
    AllelicFraction af;
    load(af, sites);
    std::vector<int32_t> ends;
    for (int32_t i = 1; i <= int32_t(rows.size()); ++i) ends.push_back(i);
    af.setSegmentation(ends);
    af.initMinorFractions();

    std::ifstream in(std::string(PEL_SOURCE_DIR) + "/tests/algo/cnv/revuv/data/af_vectors.tsv");
    ASSERT_TRUE(in);
    std::string line;
    std::getline(in, line);  // header
    auto near = [](double got, double want) { return std::fabs(got - want) <= 1e-10 * std::fabs(want); };
    int bad = 0;
    for (size_t i = 0; i < rows.size() && bad < 5; ++i) {
        ASSERT_TRUE(std::getline(in, line)) << "vector file ends at row " << i;
        double site = 0, segment = 0, init = 0;
        std::istringstream(line) >> site >> segment >> init;
        const Row& row = rows[i];
        const double gotSite = siteLogLikelihood(row.a, row.r, row.bias, row.f);
        const double gotSegment = af.segmentLogLikelihood(int32_t(i), row.mu, row.v, row.pi, row.f);
        const double gotInit = af.segmentMinorFractions[i];
        if (!near(gotSite, site) || !near(gotSegment, segment) || !near(gotInit, init)) {
            ++bad;
            ADD_FAILURE() << "row " << i << " (a " << row.a << ", r " << row.r << "): site " << gotSite << " vs "
                          << site << ", segment " << gotSegment << " vs " << segment << ", init " << gotInit
                          << " vs " << init;
        }
    }
}

TEST(AllelicFraction, SiteMinorFractionsAndTheirCache)
{
    // Equal counts start at 0.5, no alternate (or no reference) reads at 0:
    // every estimate lies in (0, 0.5] and at the grid maximum.
    const std::vector<HetSite> sites = {
        {"c", 1, 10, 10}, {"c", 2, 20, 0}, {"c", 3, 0, 20}, {"c", 4, 7, 3}, {"c", 5, 400, 1}, {"c", 6, 1, 1}};
    AllelicFraction af;
    load(af, sites);
    ASSERT_EQ(af.siteMinorFractionCache.size(), sites.size());
    for (size_t i = 0; i < sites.size(); ++i) {
        const double f = af.siteMinorFractionCache[i];
        SCOPED_TRACE(i);
        EXPECT_GT(f, 0);
        EXPECT_LE(f, 0.5);
        const double grid = gridArgMax(
            [&](double x) { return siteLogLikelihood(sites[i].altCount, sites[i].refCount, 1.0, x); }, 0, 0.5, 1e-5);
        EXPECT_NEAR(f, grid, 0.002);
    }
    // Within 1e-8 of the cache's bias the cache answers; 1.1 recomputes
    // every site.
    EXPECT_EQ(af.siteMinorFractions(1.0 + 1e-9), af.siteMinorFractionCache);
    const std::vector<double> at11 = af.siteMinorFractions(1.1);
    const BrentOptimizer optimizer(1000, 0.001, 0.001);
    for (size_t i = 0; i < sites.size(); ++i) {
        const double c = double(sites[i].altCount) / (sites[i].altCount + sites[i].refCount);
        const double expected =
            optimizer
                .optimize([&](double x) { return siteLogLikelihood(sites[i].altCount, sites[i].refCount, 1.1, x); },
                          false, 0, 0.5, std::min(c, 1 - c))
                .first;
        EXPECT_EQ(at11[i], expected);
    }
    EXPECT_NE(at11, af.siteMinorFractionCache);
}

TEST(AllelicFraction, SegmentCases)
{
    AllelicFraction af;
    load(af, {{"c", 1, 0, 10}, {"c", 2, 5, 5}});
    // No segments: 0.
    EXPECT_EQ(af.logLikelihood(1, 0.1, 0.01), 0);
    // A segment without sites: 0.
    af.setSegmentation({0, 1, 2});
    af.initMinorFractions();
    EXPECT_EQ(af.segmentLogLikelihood(0, 1, 0.1, 0.01, 0.3), 0);
    // 10 alternate and no reference reads: I = I_1/2(11, 1) = 2^-11.
    EXPECT_DOUBLE_EQ(boost::math::ibeta(11.0, 1.0, 0.5), std::ldexp(1.0, -11));
    EXPECT_DOUBLE_EQ(af.segmentMinorFractions[1], (10 * std::ldexp(1.0, -11) + 1) / 12);
    // Equal counts: the minor count is half of them.
    EXPECT_DOUBLE_EQ(af.segmentMinorFractions[2], (5.0 + 1) / 12);
}

TEST(AllelicFraction, FitFindsTheMaximaAndRepeats)
{
    AllelicFraction af;
    load(af, simulate(3, {{0.5, 80}, {0.3, 60}, {0.15, 70}}));
    af.setSegmentation({80, 140, 210});
    const double ll = af.fit();
    EXPECT_GE(af.lastFitRounds, 2);
    EXPECT_LE(af.lastFitRounds, 50);
    EXPECT_EQ(ll, af.logLikelihood(af.meanBias, af.biasVariance, af.outlierProbability));
    EXPECT_NEAR(af.meanBias, 1.05, 0.05);
    EXPECT_NEAR(af.segmentMinorFractions[1], 0.3, 0.03);
    EXPECT_NEAR(af.segmentMinorFractions[2], 0.15, 0.03);

    // Each one-dimensional maximisation lands at the grid maximum of its
    // objective.
    const double mean = af.meanBias, variance = af.biasVariance, outlier = af.outlierProbability;
    EXPECT_NEAR(af.optimizeMeanBias().first,
                gridArgMax([&](double x) { return af.logLikelihood(x, variance, outlier); }, 0, 5, 2e-4), 0.002);
    EXPECT_NEAR(af.optimizeBiasVariance().first,
                gridArgMax([&](double x) { return af.logLikelihood(mean, x, outlier); }, 0, 1, 5e-5), 0.002);
    EXPECT_NEAR(af.optimizeOutlierProbability().first,
                gridArgMax([&](double x) { return af.logLikelihood(mean, variance, x); }, 0, 0.1, 1e-5), 0.002);
    // A balanced segment's maximum is the bound 0.5, where the likelihood is
    // flat (f and 1 - f swap the alleles): Brent stops within twice its
    // tolerance (0.001 x 0.5 + 0.001) of a bracket end.
    const std::vector<double> minor = af.optimizeMinorFractions();
    for (int32_t s = 0; s < 3; ++s) {
        auto objective = [&](double x) { return af.segmentLogLikelihood(s, mean, variance, outlier, x); };
        const double grid = gridArgMax(objective, 0, 0.5, 1e-5);
        EXPECT_NEAR(minor[size_t(s)], grid, grid > 0.497 ? 2 * (0.001 * 0.5 + 0.001) : 0.002);
    }

    // Every fit starts from the defaults.
    const std::vector<double> fractions = af.segmentMinorFractions;
    af.meanBias = 3;
    EXPECT_EQ(af.fit(), ll);
    EXPECT_EQ(af.meanBias, mean);
    EXPECT_EQ(af.segmentMinorFractions, fractions);
}

TEST(AllelicFraction, LikelihoodLoopsAllocateNothing)
{
    if (!testalloc::available()) GTEST_SKIP() << "operator new belongs to the sanitizer";
    AllelicFraction af;
    load(af, simulate(4, {{0.5, 40}, {0.2, 40}}));
    af.setSegmentation({40, 80});
    af.initMinorFractions();
    double sink = 0;
    EXPECT_EQ(testalloc::count([&] { sink += af.logLikelihood(1.1, 0.05, 0.02); }), 0);
    EXPECT_EQ(testalloc::count([&] { sink += af.segmentLogLikelihood(1, 1.1, 0.05, 0.02, 0.2); }), 0);
    EXPECT_TRUE(std::isfinite(sink));
}

TEST(SnpSegmentation, PassesAndTheRepeatRule)
{
    using Lists = std::vector<std::vector<int32_t>>;
    const std::vector<int32_t> a = {10, 20}, b = {15};
    struct Case {
        const char* what;
        int32_t maxIterations;
        Lists lists;  // what each segmentation returns, in turn
        int segmentations;
        int fits;
    };
    const Case cases[] = {
        {"one pass: one segmentation, no fit", 1, {a}, 1, 0},
        {"one segment twice: one fit, then one more segmentation", 25, {{}, {}, {}}, 3, 1},
        {"A, B, A: A repeats at the third pass", 25, {a, b, a, a}, 4, 2},
        {"no repeat: maxIterations passes", 3, {a, b, {1}}, 3, 2},
        {"a repeat at the last pass still segments once more", 2, {a, a, a}, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int segmentations = 0, fits = 0;
        const int32_t ran = alternateUntilRepeat(
            c.maxIterations, [&] { ++fits; }, [&] { return c.lists.at(size_t(segmentations++)); });
        EXPECT_EQ(segmentations, c.segmentations);
        EXPECT_EQ(ran, c.segmentations);
        EXPECT_EQ(fits, c.fits);
    }
}

class SnpSegmentationRun : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pel_snpseg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        revuvDebugLevel = 0;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    size_t files() const { return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
    std::string dir_;
};

TEST_F(SnpSegmentationRun, FindsThePlantedBoundaryAndPrintsOnlyWhenAsked)
{
    const std::vector<HetSite> sites = simulate(5, {{0.5, 60}, {0.1, 60}});
    for (const int level : {0, 1}) {
        SCOPED_TRACE(level);
        revuvDebugLevel = level;
        AllelicFraction af;
        af.debugOutputPath = dir_ + "/out";
        load(af, sites);
        testing::internal::CaptureStderr();
        af.runSnpSegmentation(1);
        const std::string err = testing::internal::GetCapturedStderr();
        // One pass: no fit ran.
        EXPECT_EQ(af.lastFitRounds, 0);
        ASSERT_EQ(af.segmentCount(), 2);
        EXPECT_NEAR(af.segmentSites(0).second, 60, 3);
        const int32_t cut = af.segmentSites(0).second;
        if (level == 0) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(files(), 0u);
            continue;
        }
        // The signal and the segments, named on standard error; segments
        // numbered from 0 with exclusive ends.
        EXPECT_EQ(files(), 2u);
        char lines[200];
        std::snprintf(lines, sizeof lines, "SNP segmentation result:\n0: chrS 1000 -> %u\n1: chrS %u -> %u\n",
                      sites[size_t(cut - 1)].position + 1, sites[size_t(cut)].position, sites.back().position + 1);
        EXPECT_NE(err.find(lines), std::string::npos) << err;
        EXPECT_NE(err.find("SNP segmentation debug file: " + dir_ + "/segmentation_signal_"), std::string::npos);
        for (const auto& entry : fs::directory_iterator(dir_)) {
            std::ifstream in(entry.path());
            std::string first;
            std::getline(in, first);
            if (entry.path().filename().string().rfind("segments_", 0) == 0) {
                EXPECT_EQ(first, "chrS\t1000\t" + std::to_string(sites[size_t(cut - 1)].position) + "\t" +
                                     std::to_string(cut));
            } else {
                char expected[100];
                std::snprintf(expected, sizeof expected, "chrS\t1000\t%g", af.siteMinorFractionCache[0]);
                EXPECT_EQ(first, expected);
            }
        }
    }
}

TEST(SnpSegmentation, EstimatesAtTheFittedBiasAfterTheFirstPass)
{
    AllelicFraction af;
    load(af, simulate(9, {{0.5, 50}, {0.25, 50}, {0.5, 50}}, 1.2));
    af.runSnpSegmentation(25);
    EXPECT_GE(af.lastFitRounds, 2);
    EXPECT_NEAR(af.meanBias, 1.2, 0.1);
    ASSERT_EQ(af.segmentCount(), 3);
    EXPECT_NEAR(af.segmentSites(0).second, 50, 3);
    EXPECT_NEAR(af.segmentSites(1).second, 100, 3);
}

} // namespace
