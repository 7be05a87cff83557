// REvuv's random draws, slice sampler and posterior summaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <limits>
#include <vector>

#include <boost/math/special_functions/beta.hpp>

#include "algo/cnv/revuv/Sampling.h"
#include "base/BrentOptimizer.h"
#include "base/Error.h"

namespace {

// Kolmogorov-Smirnov p-value of samples against a distribution function
// (the asymptotic series with Stephens' correction).
template <class Cdf>
double ksPValue(std::vector<double> samples, Cdf cdf)
{
    std::sort(samples.begin(), samples.end());
    const double n = double(samples.size());
    double d = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double f = cdf(samples[i]);
        d = std::max({d, f - double(i) / n, double(i + 1) / n - f});
    }
    const double lambda = (std::sqrt(n) + 0.12 + 0.11 / std::sqrt(n)) * d;
    double p = 0;
    for (int k = 1; k <= 100; ++k) p += 2 * (k % 2 ? 1 : -1) * std::exp(-2.0 * k * k * lambda * lambda);
    return std::clamp(p, 0.0, 1.0);
}

TEST(Rand48, TheJdkGeneratorStepByStep)
{
    // Seed 42 is the fixed state 0x5DEECE647 the samplers are reset to.
    Rand48 g(42);
    EXPECT_EQ(g.state(), 0x5DEECE647u);
    uint64_t s = 0x5DEECE647u;
    auto step = [&s] { return s = (s * 0x5DEECE66Du + 0xB) & ((uint64_t(1) << 48) - 1); };
    for (int i = 0; i < 1000; ++i) {
        if (i % 3 == 2) {
            EXPECT_EQ(g.nextBoolean(), ((step() >> 47) & 1) != 0);
        } else {
            const uint64_t s1 = step(), s2 = step();
            EXPECT_EQ(g.nextDouble(), double((s1 >> 22) * (uint64_t(1) << 27) + (s2 >> 21)) * 0x1.0p-53);
        }
    }
    Rand48 a(42), b(42);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a.nextDouble(), b.nextDouble());
}

TEST(SampleExponential, TableAndScriptedDraws)
{
    const std::vector<double>& q = exponentialTable();
    ASSERT_EQ(q.size(), 16u);
    EXPECT_EQ(q.front(), std::log(2.0));
    EXPECT_EQ(q.back(), 1.0);
    EXPECT_LT(q[14], 1.0);

    const double ln2 = std::log(2.0);
    struct Case {
        const char* what;
        std::vector<double> uniforms;
        double mean;
        double expected;
        size_t used;
    };
    const Case cases[] = {
        {"0.75: mean x 0.5, one draw", {0.75, 0.1}, 3.0, 1.5, 1},
        {"halved once, then within ln 2", {0.3, 0.1}, 2.0, 2.0 * (ln2 + (2 * 0.6 - 1)), 1},
        // u = 0.98 lies above q1 and q2, at most q3: three more draws, the
        // smallest of them scaled by ln 2.
        {"the minimum of three", {0.99, 0.4, 0.3, 0.5, 0.01}, 1.0, ln2 * 0.3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t at = 0;
        const double x = sampleExponentialFrom(c.mean, [&] { return c.uniforms.at(at++); });
        EXPECT_NEAR(x, c.expected, 1e-15);
        EXPECT_EQ(at, c.used);
    }
}

TEST(SampleExponential, MillionDrawsAreExponential)
{
    Rand48 g(7);
    std::vector<double> xs(1000000);
    for (double& x : xs) x = sampleExponential(1, g);
    EXPECT_GT(ksPValue(xs, [](double x) { return x <= 0 ? 0.0 : 1 - std::exp(-x); }), 0.01);
}

TEST(SliceSample, NormalAndBetaDraws)
{
    struct Case {
        const char* what;
        std::function<double(double)> logDensity;
        std::function<double(double)> cdf;
        double lo, hi, x0, width;
    };
    const Case cases[] = {
        {"N(0, 1)", [](double x) { return -0.5 * x * x; }, [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); },
         -50, 50, 3, 1},
        {"Beta(2, 5)", [](double x) { return std::log(x) + 4 * std::log(1 - x); },
         [](double x) { return x <= 0 ? 0.0 : x >= 1 ? 1.0 : boost::math::ibeta(2.0, 5.0, x); }, 0, 1, 0.5, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto chain = [&c] {
            Rand48 g(42);
            std::vector<double> xs(20000);
            double x = c.x0;
            for (double& out : xs) out = x = sliceSample(g, c.logDensity, c.lo, c.hi, x, c.width);
            return xs;
        };
        const std::vector<double> xs = chain();
        EXPECT_GT(ksPValue(xs, c.cdf), 0.01);
        EXPECT_EQ(chain(), xs);
    }
}

TEST(SliceSample, ClampsAndGivesUpAfterHundredProposals)
{
    const double inf = std::numeric_limits<double>::infinity();
    // x0 outside [lo, hi] is clamped before the first evaluation.
    {
        Rand48 g(42);
        std::vector<double> at;
        const double x = sliceSample(g, [&](double t) { at.push_back(t); return -t * t; }, 0, 1, 5, 0.5);
        ASSERT_FALSE(at.empty());
        EXPECT_EQ(at.front(), 1 - 1e-10);
        EXPECT_GE(x, 1e-10);
        EXPECT_LE(x, 1 - 1e-10);
    }
    // A density only at x (its first evaluation; a shrinking interval could
    // otherwise land on x itself): no doubling, 100 rejected proposals, then
    // the 101st taken without evaluation.
    {
        const double x0 = 0.3;
        Rand48 g(42), replay(42);
        int evaluations = 0;
        const double x = sliceSample(g, [&](double) { return evaluations++ == 0 ? 0.0 : -inf; }, 0, 1, x0, 0.1);
        EXPECT_EQ(evaluations, 1 + 2 + 100);
        // The draws: the exponential, the interval's offset, 101 proposals.
        sampleExponential(1, replay);
        const double u = replay.nextDouble();
        double left = x0 - 0.1 * u, right = left + 0.1, x1 = 0;
        for (int k = 0; k < 101; ++k) {
            x1 = left + replay.nextDouble() * (right - left);
            if (k < 100) (x1 < x0 ? left : right) = x1;
        }
        EXPECT_EQ(g.state(), replay.state());
        EXPECT_EQ(x, x1);
    }
}

// The summary's rules by hand: mean, sd with n - 1, the narrowest window of
// k + 1 sorted samples, deciles by (n + 1) p.
TEST(SummarizePosterior, EdgeCases)
{
    const double nan = std::nan("");
    // 100 samples: k = 95, windows i = 0..4; the narrowest is i = 4.
    std::vector<double> hundred;
    for (int i = 0; i < 100; ++i) hundred.push_back(i < 4 ? -100.0 + i : double(i));
    const PosteriorSummary h = summarizePosterior(hundred, 0.05);
    EXPECT_EQ(h.lower, 4);
    EXPECT_EQ(h.upper, 99);
    // c = 101 x 0.1 = 10.1: s9 + 0.1 (s10 - s9).
    EXPECT_DOUBLE_EQ(h.deciles[0], 9 + 0.1 * 1);
    EXPECT_DOUBLE_EQ(h.deciles[8], 89 + (101 * 0.9 - 90) * 1);

    const PosteriorSummary same = summarizePosterior({2.5, 2.5, 2.5}, 0.05);
    EXPECT_EQ(same.centre, 2.5);
    EXPECT_EQ(same.lower, 2.5);
    EXPECT_EQ(same.upper, 2.5);
    for (double d : same.deciles) EXPECT_EQ(d, 2.5);

    // k = floor(1.9) = 1: the window [1, 3] is as wide as the whole range.
    const PosteriorSummary two = summarizePosterior({3, 1}, 0.05);
    EXPECT_EQ(two.lower, 1);
    EXPECT_EQ(two.upper, 3);
    EXPECT_GE(two.centre, 1);
    EXPECT_LE(two.centre, 3);

    const PosteriorSummary one = summarizePosterior({0.7}, 0.05);
    EXPECT_EQ(one.centre, 0.7);
    EXPECT_EQ(one.lower, 0.7);
    EXPECT_EQ(one.upper, 0.7);
    for (double d : one.deciles) EXPECT_EQ(d, 0.7);

    // A NaN sample: no centre, no interval; deciles still computed.
    const PosteriorSummary withNan = summarizePosterior({1, nan, 2, 3}, 0.05);
    EXPECT_TRUE(std::isnan(withNan.centre));
    EXPECT_TRUE(std::isnan(withNan.lower));
    EXPECT_TRUE(std::isnan(withNan.upper));
    EXPECT_DOUBLE_EQ(withNan.deciles[0], 1);  // c = 0.5 gives s0

    auto message = [](const std::vector<double>& s, double alpha) {
        try {
            summarizePosterior(s, alpha);
        } catch (const InvalidArgument& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message({}, 0.05), "Cannot get posterior for zero-length dataset.");
    EXPECT_EQ(message({1}, 0), "Alpha should be within 0 and 1.");
    EXPECT_EQ(message({1}, 1), "Alpha should be within 0 and 1.");
}

// Interval and deciles against af_check.py's numpy transcription, on sample
// sets drawn the same way (sizes 1-300, every third set with ties).
TEST(SummarizePosterior, EqualsTheNumpyTranscription)
{
    std::ifstream in(std::string(PEL_SOURCE_DIR) + "/tests/algo/cnv/revuv/data/summary_vectors.tsv");
    ASSERT_TRUE(in);
    std::string line;
    std::getline(in, line);  // header
    Rand48 g(99);
    for (int k = 0; k < 60; ++k) {
        SCOPED_TRACE(k);
        const int n = 1 + int(g.nextDouble() * 300);
        std::vector<double> xs(static_cast<size_t>(n));
        for (double& x : xs) {
            const double u = g.nextDouble();
            x = u * u * 10 - 3;
        }
        if (k % 3 == 2)
            for (double& x : xs) {
                // Python's round(x, 1): the nearest of the one-decimal
                // values, read back from its shortest text.
                char text[32];
                std::snprintf(text, sizeof text, "%.1f", x);
                x = std::strtod(text, nullptr);
            }
        ASSERT_TRUE(std::getline(in, line));
        std::istringstream fields(line);
        std::vector<double> expected(11);
        for (double& v : expected) fields >> v;
        const PosteriorSummary s = summarizePosterior(xs, 0.05);
        EXPECT_EQ(s.lower, expected[0]);
        EXPECT_EQ(s.upper, expected[1]);
        for (size_t d = 0; d < 9; ++d) EXPECT_EQ(s.deciles[d], expected[d + 2]) << "decile " << d;
    }
}

TEST(SummarizePosterior, ModeIsTheKernelDensityMaximum)
{
    Rand48 g(11);
    std::vector<double> xs;
    for (int i = 0; i < 500; ++i) xs.push_back(sampleExponential(1, g) + 0.3 * g.nextGaussian());
    const PosteriorSummary s = summarizePosterior(xs, 0.05);
    double mean = 0;
    for (double x : xs) mean += x;
    mean /= double(xs.size());
    double ss = 0;
    for (double x : xs) ss += (x - mean) * (x - mean);
    const double h = 1.06 * std::sqrt(ss / double(xs.size() - 1)) * std::pow(500.0, -0.2);
    const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
    double best = *lo, bestValue = -1;
    for (int i = 0; i <= 20000; ++i) {
        const double x = *lo + (*hi - *lo) * i / 20000;
        const double v = kernelDensity(xs, x, h);
        if (v > bestValue) {
            bestValue = v;
            best = x;
        }
    }
    // Brent's stopping rule: within twice its tolerance of the maximum.
    EXPECT_NEAR(s.centre, best, 2 * (0.01 * std::fabs(best) + 0.01 * (*hi - *lo)));
}

TEST(PosteriorSummaries, SimilarAndCombined)
{
    const double nan = std::nan("");
    const PosteriorSummary a{1.0, 0.0, 2.0, {}}, b{1.5, 1.4, 1.6, {}}, c{3.5, 3.0, 4.0, {}}, n{nan, nan, nan, {}};
    EXPECT_TRUE(isSimilar(0.5, a, b));   // 0.5 < 0.5 x 2 (a's width)
    EXPECT_FALSE(isSimilar(0.25, a, b)); // 0.5 is not below 0.5 nor 0.05
    EXPECT_FALSE(isSimilar(2.0, b, c));
    EXPECT_TRUE(isSimilar(0.0, a, n));
    EXPECT_TRUE(isSimilar(-1.0, n, c));

    // sigma 1 and 0.1: V = 1 / (1 + 100), m = (1 + 150) V.
    const PosteriorSummary ab = combineSummaries(a, b);
    const double v = 1 / (1 / 1.0 + 1 / (0.1 * 0.1));
    EXPECT_NEAR(ab.centre, (1.0 / 1.0 + 1.5 / (0.1 * 0.1)) * v, 1e-12);
    EXPECT_NEAR(ab.lower, ab.centre - std::sqrt(v), 1e-12);
    EXPECT_NEAR(ab.upper, ab.centre + std::sqrt(v), 1e-12);
    EXPECT_EQ(combineSummaries(n, b), b);
    EXPECT_EQ(combineSummaries(b, n), b);
    const PosteriorSummary nn = combineSummaries(n, n);
    EXPECT_TRUE(std::isnan(nn.centre));
}

} // namespace
