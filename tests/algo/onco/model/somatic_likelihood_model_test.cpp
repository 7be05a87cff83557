// The somatic allele-fraction model: digamma's branches, the fit's edge
// cases, the log10 odds of two-allele sites against their closed form,
// reads whose likelihoods all underflow, the iteration cap, the workspace
// form and calls from several threads. Reference digamma values are
// scipy.special.digamma's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "algo/onco/model/SomaticLikelihoodModel.h"
#include "base/Error.h"
#include "base/LogSpace.h"

namespace {

using namespace onco;

// log10 likelihoods of nRead reads: a share `altShare` favours allele 1 by
// `gap`, the rest allele 0; allele 2 (when present) trails both.
std::vector<double> makeSite(uint64_t nRead, uint64_t nAllele, double altShare, double gap, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::bernoulli_distribution alt(altShare);
    std::vector<double> m(nRead * nAllele);
    for (uint64_t r = 0; r < nRead; ++r) {
        const bool isAlt = alt(rng);
        for (uint64_t a = 0; a < nAllele; ++a) {
            double v = -1.0 + jitter(rng);
            if ((a == 1) == isAlt && a < 2) v += gap;
            if (a >= 2) v -= gap;
            m[r * nAllele + a] = v;
        }
    }
    return m;
}

std::vector<double> raised(const std::vector<double>& log10L)
{
    std::vector<double> out(log10L.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = pow10(log10L[i]);
    return out;
}

TEST(SomaticDigamma, BranchesAndReferenceValues)
{
    struct Case {
        double x, want, tol;
    } cases[] = {
        {49.0, 3.881581510162586, 1e-15},           // the series alone
        {150.0, 5.007298257075679, 1e-15},
        {1.0, -0.5772156649015329, 1e-14},          // 48 recursion steps
        {0.5, -1.9635100260214235, 1e-14},
        {1e-5, -1 / 1e-5 - 0.5772156649015329, 0}, // below 1e-5: -1/x - gamma, exactly
    };
    for (const Case& c : cases) EXPECT_NEAR(digamma(c.x), c.want, c.tol) << c.x;
    // 48.5 takes one recursion step to 49.5.
    EXPECT_EQ(digamma(48.5), digamma(49.5) - 1 / 48.5);
    for (double bad : {0.0, -1.0, std::nan("")}) {
        try {
            digamma(bad);
            ADD_FAILURE() << bad;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "x > 0.");
        }
    }
}

TEST(SomaticFit, NoReadsGivesThePriorAndZeroOdds)
{
    const std::vector<double> none;
    std::vector<double> posterior;
    EXPECT_TRUE(getAlleleFractionsPosterior(0, 3, none, {2.0, 0.5, 1.0}, posterior));
    EXPECT_EQ(posterior, (std::vector<double>{2.0, 0.5, 1.0}));
    EXPECT_EQ(log10Evidence(0, 3, none, none, {1.0, 1.0, 1.0}), 0.0);
    std::vector<double> odds;
    alleleLog10Odds(0, 3, none, odds);
    EXPECT_EQ(odds, (std::vector<double>{0.0, 0.0}));
}

TEST(SomaticFit, OneAlleleAddsEveryRead)
{
    const std::vector<double> lik = {0.2, 1e-3, 0.7, 0.9};
    std::vector<double> posterior;
    EXPECT_TRUE(getAlleleFractionsPosterior(4, 1, lik, {0.5}, posterior));
    ASSERT_EQ(posterior.size(), 1u);
    EXPECT_DOUBLE_EQ(posterior[0], 4.5);
    std::vector<double> odds = {7.0};
    alleleLog10Odds(4, 1, {-1.0, -2.0, -0.5, -0.1}, odds);
    EXPECT_TRUE(odds.empty());
}

TEST(SomaticFit, NoAllelesGiveEmptyOutputs)
{
    std::vector<double> posterior = {1.0}, odds = {1.0}, counts = {1.0};
    EXPECT_TRUE(getAlleleFractionsPosterior(5, 0, {}, {}, posterior));
    EXPECT_TRUE(posterior.empty());
    getEffectiveCounts(5, 0, {}, {}, counts);
    EXPECT_TRUE(counts.empty());
    alleleLog10Odds(5, 0, {}, odds);
    EXPECT_TRUE(odds.empty());
    EXPECT_EQ(log10Evidence(5, 0, {}, {}, {}), 0.0);
}

TEST(SomaticFit, EqualLikelihoodsAddTheWeightsNotAnEvenShare)
{
    const std::vector<double> alpha = {1.0, 3.0};
    std::vector<double> w, counts;
    expectedFractionWeights(alpha, w);
    getEffectiveCounts(1, 2, {0.25, 0.25}, alpha, counts);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_DOUBLE_EQ(counts[0], w[0] / (w[0] + w[1]));
    EXPECT_DOUBLE_EQ(counts[1], w[1] / (w[0] + w[1]));
    EXPECT_GT(std::abs(counts[0] - 0.5), 0.1);
}

TEST(SomaticFit, TwoAllelesOddsAreFullMinusTheReferenceColumn)
{
    const uint64_t n = 40;
    const std::vector<double> log10L = makeSite(n, 2, 0.3, 2.0, 7);
    double refOnly = 0;
    std::vector<double> column0;
    for (uint64_t r = 0; r < n; ++r) {
        refOnly += log10L[r * 2];
        column0.push_back(log10L[r * 2]);
    }
    // The reference-only model under a flat prior is the plain sum.
    EXPECT_NEAR(log10Evidence(n, 1, column0, raised(column0), {1.0}), refOnly, 1e-9);
    const double full = log10Evidence(n, 2, log10L, raised(log10L), {1.0, 1.0});
    std::vector<double> odds;
    alleleLog10Odds(n, 2, log10L, odds);
    ASSERT_EQ(odds.size(), 1u);
    EXPECT_NEAR(odds[0], full - refOnly, 1e-9);
    EXPECT_GT(odds[0], 10);
}

TEST(SomaticFit, SizeMismatchesThrowTheConditionText)
{
    std::vector<double> out;
    struct Case {
        std::string want;
        std::function<void()> call;
    } cases[] = {
        {"likelihoods.size() == nRead * nAllele", [&] { getAlleleFractionsPosterior(2, 2, {1, 1, 1}, {1, 1}, out); }},
        {"priorPseudocounts.size() == nAllele", [&] { getAlleleFractionsPosterior(1, 2, {1, 1}, {1}, out); }},
        {"log10Likelihoods.size() == nRead*nAllele", [&] { log10Evidence(3, 1, {0, 0}, {1, 1}, {1}); }},
        {"likelihoods.size() == log10Likelihoods.size()", [&] { log10Evidence(2, 1, {0, 0}, {1}, {1}); }},
        {"priorPseudocounts.size() == nAllele", [&] { log10Evidence(2, 1, {0, 0}, {1, 1}, {1, 1}); }},
        {"log10Likelihoods.size() == nRead*nAllele", [&] { alleleLog10Odds(2, 3, {0, 0, 0}, out); }},
        // A product that wraps round must not pass for a match.
        {"log10Likelihoods.size() == nRead*nAllele", [&] { alleleLog10Odds(uint64_t(1) << 63, 2, {}, out); }},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.want;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.what(), c.want);
        }
    }
}

// A read 400 orders below 1 for every allele (two mates' sums reach that)
// underflows to 0 in linear scale. The fit skips it instead of spinning on
// 0/0, and the odds, which raise each row relative to its own maximum, are
// those of the same read at 0.
TEST(SomaticFit, UnderflowingReadEnds)
{
    const uint64_t n = 10000, k = 3;
    std::vector<double> log10L = makeSite(n, k, 0.1, 1.5, 11);
    for (uint64_t a = 0; a < k; ++a) log10L[500 * k + a] = -400.0;

    std::vector<double> odds;
    alleleLog10Odds(n, k, log10L, odds);
    std::vector<double> atZero = log10L;
    for (uint64_t a = 0; a < k; ++a) atZero[500 * k + a] = 0.0;
    std::vector<double> want;
    alleleLog10Odds(n, k, atZero, want);
    ASSERT_EQ(odds.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::isfinite(odds[i]));
        EXPECT_NEAR(odds[i], want[i], 1e-6 * std::abs(want[i]));
    }

    // Given the plain linear values, the read is all zeros and is skipped.
    const std::vector<double> lik = raised(log10L);
    ASSERT_EQ(lik[500 * k], 0.0);
    std::vector<double> posterior;
    EXPECT_TRUE(getAlleleFractionsPosterior(n, k, lik, {1, 1, 1}, posterior));
    EXPECT_TRUE(std::isfinite(log10Evidence(n, k, log10L, lik, {1, 1, 1})));
    double total = std::accumulate(posterior.begin(), posterior.end(), 0.0);
    EXPECT_NEAR(total, double(n - 1) + 3, 1e-6);
}

TEST(SomaticFit, TheIterationCapStopsAndCounts)
{
    const uint64_t n = 200;
    const std::vector<double> log10L = makeSite(n, 2, 0.4, 0.05, 3);
    const std::vector<double> lik = raised(log10L);
    std::vector<double> settled, capped;
    SomaticFitWorkspace ws;
    EXPECT_TRUE(getAlleleFractionsPosterior(n, 2, lik, {1, 1}, settled, ws));
    EXPECT_EQ(ws.unsettledFits, 0u);
    ws.maxIterations = 1;
    EXPECT_FALSE(getAlleleFractionsPosterior(n, 2, lik, {1, 1}, capped, ws));
    EXPECT_EQ(ws.unsettledFits, 1u);
    std::vector<double> odds;
    alleleLog10Odds(n, 2, log10L, odds, ws);
    EXPECT_EQ(ws.unsettledFits, 3u); // the full fit and the reduced one, after the one above
}

TEST(SomaticFit, WorkspaceFormMatchesAcrossSites)
{
    SomaticFitWorkspace ws;
    for (const auto& [n, k, seed] : {std::tuple<uint64_t, uint64_t, unsigned>{300, 3, 1}, {20, 2, 2}, {1000, 4, 3}}) {
        const std::vector<double> log10L = makeSite(n, k, 0.2, 1.0, seed);
        std::vector<double> plain, reused;
        alleleLog10Odds(n, k, log10L, plain);
        alleleLog10Odds(n, k, log10L, reused, ws);
        EXPECT_EQ(plain, reused) << n << "x" << k;
    }
}

// Engines on several walker threads fit their sites at once (run in the
// -DSANITIZE=thread build too).
TEST(SomaticFit, EvidenceFromEightThreads)
{
    const uint64_t n = 500, k = 3;
    const std::vector<double> log10L = makeSite(n, k, 0.15, 1.2, 5);
    const std::vector<double> lik = raised(log10L);
    const std::vector<double> prior = {1, 1, 1};
    const double want = log10Evidence(n, k, log10L, lik, prior);
    std::vector<double> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            SomaticFitWorkspace ws;
            for (int i = 0; i < 20; ++i) got[t] = log10Evidence(n, k, log10L, lik, prior, ws);
        });
    for (std::thread& th : threads) th.join();
    for (double v : got) EXPECT_EQ(v, want);
}

}  // namespace
