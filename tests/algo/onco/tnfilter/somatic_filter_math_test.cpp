// The model-based filters' formulas on the worked examples, to the digits
// an independent evaluation (scipy's betainc, binom.sf) gives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/SomaticFilterMath.h"
#include "algo/onco/tnfilter/TNFilter.h"

namespace {

TEST(SomaticFilterMath, SlippageWorkedExample)
{
    // Two-base unit, RPA 6,5, tumour AD 30,5, rate 0.1, F = ln 0.01, P = ln 1e-7.
    const double j = slippageLogProbability(30, 5, 0.1);
    EXPECT_NEAR(std::exp(j), 0.1453973, 5e-8);
    EXPECT_NEAR(j, -1.9282853, 5e-8);
    const double f = std::log(0.01);
    EXPECT_NEAR(f - j, -2.6768849, 5e-8);
    const double value = SomaticClustering::error_posterior(f - j, std::log(1e-7));
    EXPECT_NEAR(value, 0.9999999931, 5e-11);
    EXPECT_EQ(phredAnnotation({value}), 1);
}

TEST(SomaticFilterMath, SlippageRateZeroGivesMinusInfinity)
{
    EXPECT_EQ(slippageLogProbability(30, 5, 0), -std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(slippageLogProbability(30, 5, 1), 0);
}

TEST(SomaticFilterMath, NormalErrorPValue)
{
    EXPECT_NEAR(errorPValue(106, 6, 30), 1.5658376e-9, 1e-15);
    EXPECT_EQ(errorPValue(106, 0, 30), 1);
    // Beyond the 128-entry table the same formula: 1e-20 per base, so
    // 1 - F(0) is below what a double tells from 1.
    EXPECT_EQ(errorPValue(106, 1, 200), 0);
    EXPECT_GT(errorPValue(106, 1, 60), 0);
    EXPECT_LT(errorPValue(106, 1, 60), 1.1e-4);
    EXPECT_NEAR(errorPValue(106, 1, 127), 106 * std::pow(10, -12.7), 1e-3 * 106 * std::pow(10, -12.7));
}

TEST(SomaticFilterMath, GermlineWorkedExample)
{
    // POPAF 2, tumour AD 10,10, AF 0.5, no NLOD, no segments;
    // s = ln 0.05, p = ln 1e-6 - ln 3.
    const GermlineTerms t = germlineTerms(0.01, 20, 10, 0.5, 0.5, 0, std::log(0.05), std::log(1e-6) - std::log(3));
    EXPECT_NEAR(t.h, -0.4529714, 5e-8);
    EXPECT_NEAR(t.het, -2.6624937, 5e-8);
    EXPECT_EQ(t.hom, -std::numeric_limits<double>::infinity());
    EXPECT_NEAR(t.g, -1.1563063, 5e-8);
    EXPECT_NEAR(t.s, -6.4858509, 5e-8);
    EXPECT_NEAR(t.value, 0.9999953, 5e-8);
    EXPECT_EQ(phredAnnotation({t.value}), 1);
}

TEST(SomaticFilterMath, GermlineHomozygousTermFromNinetyPercent)
{
    const double s = std::log(0.05), p = std::log(1e-6);
    const GermlineTerms below = germlineTerms(0.3, 20, 18, 0.89, 0.5, 0, s, p);
    const GermlineTerms at = germlineTerms(0.3, 20, 18, 0.9, 0.5, 0, s, p);
    EXPECT_EQ(below.hom, -std::numeric_limits<double>::infinity());
    EXPECT_NEAR(at.hom, std::log(1 - std::exp(p)) + 2 * std::log(0.3), 1e-12);
    EXPECT_DOUBLE_EQ(below.het, at.het);
    EXPECT_GT(at.g, below.g);
    // The normal's log odds lower both germline terms.
    const GermlineTerms normal = germlineTerms(0.3, 20, 18, 0.9, 0.5, 2.0, s, p);
    EXPECT_NEAR(normal.het, at.het - 2.0, 1e-12);
    EXPECT_NEAR(normal.hom, at.hom - 2.0, 1e-12);
}

struct PhredCase {
    std::vector<double> probs;
    int q;
};

TEST(PhredAnnotation, Table)
{
    const PhredCase cases[] = {
        {{0.5}, 3},      {{1e-10}, 93}, {{1}, 1},       {{}, 93},     {{0}, 93},   {{0.5, 1e-10}, 3},
        {{0.9}, 1},      {{0.1}, 10},   {{5e-10}, 93},  {{1e-9}, 90}, {{0.89125093813}, 1},
        {{0.316227766}, 5}, // x = 5.0000000
        {{0.2818382931}, 6}, // x = 5.5: halves away from zero
        {{1.5}, 1},
    };
    for (const PhredCase& c : cases)
        EXPECT_EQ(phredAnnotation(c.probs), c.q) << (c.probs.empty() ? -1 : c.probs[0]);
}

} // namespace
