#include "base/LogSpace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Reference values computed with mpmath at 40 significant digits
// (log10 of sums of powers of ten, loggamma(n + 1) / ln 10, binomials).

// The correction table is sampled every 1e-4 of the difference; its slope is
// below 0.5, so half a step costs at most 2.5e-5.
constexpr double kTableTol = 3e-5;

TEST(LogSpace, ApproximateSumAgainstReference)
{
    struct Case {
        double a, b, want, tol;
    };
    const Case cases[] = {
        {0, 0, 0.30102999566398119521, 1e-15},  // table entry 0
        {-1.2345, -2.5, -1.2115512306604627715, kTableTol},
        {-3.3, -0.25, -0.24961310701934480533, kTableTol},
        {0, -8, 0, 0},                         // difference 8 is cut off
        {0, -7.99995, 4.342944797e-9, 1e-15},  // last table entry
        {-kInf, -3, -3, 0},
        {-2, -kInf, -2, 0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(approximateLog10SumLog10(c.a, c.b), c.want, c.tol) << c.a << " " << c.b;
        EXPECT_NEAR(approximateLog10SumLog10(static_cast<float>(c.a), static_cast<float>(c.b)),
                    c.want, c.tol + 1e-6)
            << "float " << c.a << " " << c.b;
    }
    EXPECT_EQ(approximateLog10SumLog10(0.0, -8.0), 0.0);
    EXPECT_NEAR(approximateLog10SumLog10(-1.0, -2.0, -3.0), -0.9546770212133425659,
                2 * kTableTol);
    EXPECT_NEAR(approximateLog10SumLog10(-1.0f, -2.0f, -3.0f), -0.9546770212133425659,
                2 * kTableTol + 1e-6);
}

TEST(LogSpace, ExactSum)
{
    const double twoEqual[] = {-1, -1};
    EXPECT_NEAR(log10SumLog10(twoEqual, twoEqual + 2), -0.69897000433601880479, 1e-15);
    const std::vector<double> three{-3.2, -1.7, -2.25, -kInf};
    EXPECT_NEAR(log10SumLog10(three), -1.5815827949394336817, 1e-14);
    EXPECT_NEAR(log10SumLog10(three.data(), 1, 3), std::log10(std::pow(10, -1.7) + std::pow(10, -2.25)),
                1e-14);
    // Relative to the maximum: no overflow for large values.
    const double big[] = {300, 299.5};
    EXPECT_NEAR(log10SumLog10(big, big + 2), 300.11933104806609457, 1e-12);
    const double none[] = {-kInf, -kInf};
    EXPECT_EQ(log10SumLog10(none, none + 2), -kInf);
    const std::vector<float> f{-3.2f, -1.7f, -2.25f};
    EXPECT_NEAR(log10SumLog10(f), -1.5815827949394336817, 1e-5);
}

TEST(LogSpace, CachedLogsAndFactorials)
{
    EXPECT_EQ(log10Cached(0), -kInf);
    EXPECT_TRUE(std::isnan(log10Cached(-1)));
    EXPECT_TRUE(std::isnan(log10Factorial(-1)));
    EXPECT_EQ(log10Factorial(0), 0.0);
    struct Case {
        int n;
        double log10n, log10fact;
    };
    const Case cases[] = {
        {7, 0.84509804001425683071, 3.7024305364455252909},
        {150, std::log10(150.0), 262.7568934109260393},
        {200, std::log10(200.0), 374.89688864004025237},  // last cached entry
        {201, std::log10(201.0), 377.20008469746074124},  // first computed one
        {1000, 3.0, 2567.6046442221328488},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(log10Cached(c.n), c.log10n, 1e-15) << c.n;
        EXPECT_NEAR(log10Factorial(c.n), c.log10fact, 1e-15 * c.log10fact + 1e-15) << c.n;
        EXPECT_NEAR(log10Factorial<float>(c.n), c.log10fact, 1e-6 * c.log10fact) << c.n;
    }

    EXPECT_NEAR(log10BinomialCoefficient(50, 20), 13.673290180668601133, 1e-12);
    EXPECT_NEAR(log10BinomialCoefficient(300, 150), 88.972016221921396904, 1e-11);
    EXPECT_TRUE(std::isnan(log10BinomialCoefficient(5, 6)));
    EXPECT_TRUE(std::isnan(log10BinomialCoefficient(-1, 0)));
}

TEST(LogSpace, CacheGrowthKeepsValues)
{
    const double before = log10Factorial(1500);
    initLog10Cache(2000);
    initLog10Cache(10);  // never shrinks
    EXPECT_NEAR(log10Factorial(1500), 4114.6823254198218792, 1e-11);
    EXPECT_NEAR(log10Factorial(1500), before, 1e-11);
    EXPECT_NEAR(log10Cached(1999), std::log10(1999.0), 1e-15);
    initLog10Cache<float>(300);
    EXPECT_NEAR(log10Factorial<float>(250), log10Factorial(250), 1e-4);
}

TEST(LogSpace, BinomialProbability)
{
    EXPECT_NEAR(log10BinomialProbability(10, 3, std::log10(0.2)), -0.69609885801682648715, 1e-13);
    EXPECT_NEAR(log10BinomialProbability(1000, 10, -2.0), -0.9005258147757957679, 1e-11);
    EXPECT_NEAR(log10BinomialProbability(10, 3, static_cast<float>(std::log10(0.2))),
                -0.69609885801682648715, 1e-5);
    EXPECT_TRUE(std::isnan(log10BinomialProbability(10, 3, 0.1)));
    // p = 1: all successes is certain, anything else impossible.
    EXPECT_EQ(log10BinomialProbability(4, 4, 0.0), 0.0);
    EXPECT_EQ(log10BinomialProbability(4, 3, 0.0), -kInf);
    // Rounding noise just above log10 p = 0 counts as p = 1.
    EXPECT_EQ(log10BinomialProbability(4, 4, 1e-19), 4e-19);
}

TEST(LogSpace, FarBelowTheLargestValueCountsExactlyZero)
{
    // Entries whose power underflows (-1e6, -inf, just past the cut-off)
    // give the very bits of pow10 summed and normalised directly.
    const std::vector<std::vector<double>> cases = {
        {-1000000 * 0.4342944819032518, -2.5, -3.25, -kInf, -1000000, 0.125},
        {-399.99, -0.01, -400.01, -401, -5000}, {-310, -330, -0.5}, {12, -388, -412}};
    for (const auto& c : cases) {
        const double m = *std::max_element(c.begin(), c.end());
        double s = 0;
        for (double v : c) s += pow10(v - m);
        const double total = m + std::log10(s);
        EXPECT_EQ(log10SumLog10(c), total);
        std::vector<double> p = c;
        normalizeFromLog10(p);
        for (size_t i = 0; i < c.size(); ++i) {
            EXPECT_EQ(p[i], pow10(c[i] - total)) << i;
            EXPECT_FALSE(std::signbit(p[i])) << i;
        }
    }
    const std::vector<float> f = {-70.0f, -59.0f, -0.5f, -61.0f, -1000.0f};
    const float fm = -0.5f;
    float fs = 0;
    for (float v : f) fs += pow10(v - fm);
    EXPECT_EQ(log10SumLog10(f), fm + std::log10(fs));
}

TEST(LogSpace, Normalize)
{
    std::vector<double> p{0, 0};
    normalizeFromLog10(p);
    EXPECT_NEAR(p[0], 0.5, 1e-15);
    EXPECT_NEAR(p[1], 0.5, 1e-15);

    double l[] = {0, 0};
    normalizeFromLog10(l, l + 2, true);
    EXPECT_NEAR(l[0], -0.30102999566398119521, 1e-15);
    EXPECT_NEAR(l[1], -0.30102999566398119521, 1e-15);

    const double want[][3] = {
        {-0.12261811609722820646, -0.62261811609722820646, -2.1226181160972282065},
        {0.75401829581910886512, 0.23844152122270004623, 0.0075401829581910886512},
        {0, -0.5, -2},
    };
    for (int mode = 0; mode < 3; ++mode) {
        std::vector<double> v{-1, -1.5, -3};
        normalizeFromLog10(v, mode == 0, mode == 2);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(v[i], want[mode][i], 1e-14) << "mode " << mode << " i " << i;
        std::vector<float> f{-1, -1.5, -3};
        normalizeFromLog10(f, mode == 0, mode == 2);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(f[i], want[mode][i], 1e-6) << "float mode " << mode << " i " << i;
    }
}

TEST(LogSpace, Pow10AndQualityTables)
{
    EXPECT_EQ(pow10(2.0), 100.0);
    EXPECT_NEAR(pow10(-0.5), 0.31622776601683793320, 1e-16);
    EXPECT_NEAR(pow10(-0.5f), 0.31622776601683793320, 1e-7);

    const double* q = qualToErrorProb<double>();
    EXPECT_EQ(q[0], 1.0);
    EXPECT_NEAR(q[30], 1e-3, 1e-18);
    EXPECT_NEAR(q[127], std::pow(10.0, -12.7), 1e-27);
    EXPECT_NEAR(qualToErrorProb<float>()[20], 0.01f, 1e-9);

    auto m2m = [](int hi, int lo) { return matchToMatchProb<double>()[hi * (hi + 1) / 2 + lo]; };
    EXPECT_NEAR(m2m(40, 30), 0.9989, 1e-7);  // 1 - (1e-3 + 1e-4)
    EXPECT_EQ(m2m(10, 0), 0.0);              // 1 - 1.1 clamped
    EXPECT_NEAR(m2m(254, 90), 1 - 1e-9, 1e-15);  // the tiny term is left out
    EXPECT_NEAR(matchToMatchProb<float>()[40 * 41 / 2 + 30], 0.9989f, 1e-6);
}

}  // namespace
