// The multinomial genotype model. An oracle follows the model's definition
// literally (GenotypeCounts walks, exact sums in linear space) for as many
// iterations as the model ran; worked cases check the numbers by hand and
// the edge rules; sites with hundreds of ALTs run on pool threads, whose
// stacks could not hold the per-genotype scratch.

#include "algo/annotator/AlleleCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "TestUtil.h"
#include "base/LogSpace.h"

namespace {

// Pseudocounts in allele order, REF first and then one ALT. They sum to 10.01, so a site with one
// haploid sample divides its updated counts by 11.01.
const std::vector<double> kPseudoSnp = {10, 0.01};

// In r the oracle fills only the per-allele absence values and the AC0 / AC>0 likelihoods and
// posteriors. Called counts are left out, because the tests round counts themselves and can then
// skip values too close to a half.
struct Oracle {
    AFResult r;
    std::vector<double> counts;  // expected allele counts, REF first
    std::vector<double> changes; // largest change of each iteration
};

// Linear posteriors of one sample's genotypes under the frequencies f.
std::vector<double> posteriors(const SampleLikelihoods& s, const std::vector<double>& f)
{
    // f holds REF as well, so the number of ALTs is one less than its size.
    const int alts = static_cast<int>(f.size()) - 1;
    std::vector<double> p;
    GenotypeCounts g(alts, s.ploidy);
    do {
        // tgamma(n + 1) is n!, so this and the next line build ploidy! / (product of count!) times
        // the product of f^count. A diploid het under f = (0.9, 0.1) gets 2 x 0.9 x 0.1 = 0.18
        // before its likelihood is applied.
        double v = std::pow(10.0, s.log10GLs[g.index]) * std::tgamma(s.ploidy + 1);
        for (int i = 0; i <= alts; ++i) v *= std::pow(f[i], g.counts[i]) / std::tgamma(g.counts[i] + 1);
        // The walk visits genotypes in index order from 0, which is what lets the callers read the
        // result back as p[g.index].
        p.push_back(v);
    } while (g.next());
    const double sum = std::accumulate(p.begin(), p.end(), 0.0);
    for (double& v : p) v /= sum;
    return p;
}

// Repeats two steps: expected counts from the posteriors under f, then new frequencies from counts
// plus pseudocounts. The iteration count comes from the model under test, so both sides are
// compared after the same number of updates; whether that was the right place to stop is checked
// separately through changes.
Oracle oracle(int alts, const std::vector<SampleLikelihoods>& samples, const std::vector<double>& pseudo,
              int iterations)
{
    Oracle o;
    std::vector<double> f(alts + 1, 1.0 / (alts + 1));
    // Counts start at 0 while frequencies start uniform, so the first recorded change is simply
    // the largest expected count.
    o.counts.assign(alts + 1, 0.0);
    // A sample without likelihoods or with ploidy 0 is left out of both the iterations and the
    // absence pass.
    auto used = [](const SampleLikelihoods& s) { return !s.log10GLs.empty() && s.ploidy > 0; };
    for (int it = 0; it < iterations; ++it) {
        // Collected apart from o.counts so that all samples of an iteration are weighed under the
        // same f, and the old counts are still there to measure the change.
        std::vector<double> acc(alts + 1, 0.0);
        for (const SampleLikelihoods& s : samples) {
            if (!used(s)) continue;
            const std::vector<double> p = posteriors(s, f);
            GenotypeCounts g(alts, s.ploidy);
            do {
                // Adds the expected number of copies. Diploid posteriors (0.81, 0.18, 0.01) give
                // ALT 0.18 + 2 x 0.01 = 0.2 and REF 1.8, together the ploidy.
                for (int i = 0; i <= alts; ++i) acc[i] += g.counts[i] * p[g.index];
            } while (g.next());
        }
        double change = 0, total = 0;
        for (int i = 0; i <= alts; ++i) {
            // The change must be taken before the next line overwrites the old count. It is
            // measured on counts without pseudocounts, not on frequencies.
            change = std::max(change, std::abs(acc[i] - o.counts[i]));
            o.counts[i] = acc[i];
            total += acc[i] + pseudo[i];
        }
        // Runs after the last iteration too, so the absence pass below works with frequencies one
        // update newer than the posteriors behind o.counts.
        for (int i = 0; i <= alts; ++i) f[i] = (o.counts[i] + pseudo[i]) / total;
        o.changes.push_back(change);
    }
    std::vector<double> absence(alts, 0.0);
    double noVariant = 0;
    for (const SampleLikelihoods& s : samples) {
        if (!used(s)) continue;
        const std::vector<double> p = posteriors(s, f);
        // Probability that this sample carries the ALT at all. A genotype with two copies adds its
        // posterior once here, whereas the expected counts above add it twice.
        std::vector<double> presence(alts, 0.0);
        GenotypeCounts g(alts, s.ploidy);
        do {
            for (int i = 1; i <= alts; ++i)
                if (g.counts[i] > 0) presence[i - 1] += p[g.index];
        } while (g.next());
        // Samples are independent, so the chances of absence multiply, which is a sum in log10.
        // When presence is close to 1 the subtraction loses digits, and at exactly 1 the term is
        // -infinity; expectLogProbNear allows for both.
        for (int i = 0; i < alts; ++i) absence[i] += std::log10(1 - presence[i]);
        // Index 0 is the genotype made of REF only, so this sum is the log10 probability that no
        // sample carries any ALT.
        noVariant += std::log10(p[0]);
    }
    o.r.log10PRefByAllele = absence;
    // The pair is AC = 0 and AC > 0. With no usable sample noVariant stays 0 and the second entry
    // is log10(0) = -infinity.
    double lk[2] = {noVariant, std::log10(1 - std::pow(10.0, noVariant))};
    // Both entries are shifted by the same -1e-10, the value the model reports as its two log10
    // priors, so the shift cancels in the normalisation apart from rounding.
    double post[2] = {lk[0] - 1e-10, lk[1] - 1e-10};
    normalizeFromLog10(lk, lk + 2, true);
    normalizeFromLog10(post, post + 2, true);
    o.r.log10LikelihoodAC0 = lk[0];
    o.r.log10LikelihoodACGt0 = lk[1];
    o.r.log10PosteriorAC0 = post[0];
    o.r.log10PosteriorACGt0 = post[1];
    return o;
}

// log10 probabilities: close where the oracle's value is well conditioned;
// where it says "almost surely not" both must agree on that.
void expectLogProbNear(double got, double want, const char* what)
{
    // The two limits differ on purpose: a wanted value just below -2.5 still accepts anything
    // under -2. A wanted -infinity or NaN fails this comparison and also lands in the second
    // branch.
    if (want > -2.5)
        EXPECT_NEAR(got, want, 3e-3) << what;
    else
        EXPECT_LT(got, -2.0) << what << " (want " << want << ")";
}

// Likelihoods as an engine hands them over: best genotype 0, steps of 0.1.
SampleLikelihoods randomSample(std::mt19937& rng, int ploidy, int alts)
{
    SampleLikelihoods s;
    s.ploidy = ploidy;
    std::uniform_real_distribution<double> u(0, 1);
    // One draw picks the kind out of ten equal parts: 0 has no data, 1 is flat, 2 to 5 favour
    // hom-ref, and 6 to 9 favour a random genotype.
    const int kind = static_cast<int>(u(rng) * 10);
    if (kind == 0) return s; // no data
    const int n = genotypeCount(ploidy, alts + 1);
    if (kind == 1) {
        s.log10GLs.assign(n, 0.0); // no reads
        return s;
    }
    const int favourite = kind < 6 ? 0 : static_cast<int>(u(rng) * n);
    // The favourite gets 0 and the others a value from -6 to 0; a draw of 0.42 gives round(-25.2)
    // / 10 = -2.5. Another genotype can also round to 0 and tie with the favourite.
    for (int g = 0; g < n; ++g) s.log10GLs.push_back(g == favourite ? 0 : std::round(-u(rng) * 60) / 10);
    return s;
}

// Steps both walkers in lockstep and compares them at every genotype. The order matters as much as
// the set, since likelihood vectors are addressed by the genotype's index.
TEST(GenotypeAlleleList, WalksLikeGenotypeCounts)
{
    for (int alts = 0; alts <= 5; ++alts)
        for (int p = 0; p <= 5; ++p) {
            SCOPED_TRACE(testing::Message() << "alts " << alts << " ploidy " << p);
            GenotypeCounts counts(alts, p);
            GenotypeAlleleList list(alts, p);
            int steps = 0;
            for (;;) {
                // Adding up the callback's numbers gives counts per allele, and alleles that are
                // not reported stay 0 as in GenotypeCounts.
                std::vector<int> fromList(alts + 1, 0);
                list.forEachAllele([&](int a, int n) { fromList[a] += n; });
                ASSERT_EQ(fromList, counts.counts);
                // Where GenotypeCounts reports a negative index, the list is expected to report 0.
                ASSERT_EQ(list.index, std::max(counts.index, 0));
                ++steps;
                // next() moves the walker, so its answer is kept and each walker advances exactly
                // once per round; both must run out at the same step.
                const bool more = counts.next();
                ASSERT_EQ(list.next(), more);
                if (!more) break;
            }
            // The body runs before the first next(), hence at least one step. Two ALTs at ploidy 2
            // take C(4, 2) = 6 steps.
            EXPECT_EQ(steps, std::max(1, genotypeCount(p, alts + 1)));
        }
}

TEST(Multinomial, GenotypePosteriors)
{
    // Each test that runs the model's code sets up the cache itself, so none relies on another
    // test having run first.
    initLog10Cache<double>(64);
    struct Case {
        const char* what;
        int ploidy;
        std::vector<double> freqs, gls, want; // want: linear, before normalising
    };
    // The wanted values are coefficient x frequencies x likelihood. In the triploid case 0.5^3 =
    // 0.125 is multiplied by 1, 3, 3 and 1, and the last one also by 10^-1, giving 0.0125.
    const Case cases[] = {
        {"flat data: Hardy-Weinberg", 2, {0.9, 0.1}, {0, 0, 0}, {0.81, 0.18, 0.01}},
        {"data times prior", 2, {0.9, 0.1}, {0, -1, -2}, {0.81, 0.018, 0.0001}},
        {"haploid, three alleles", 1, {0.5, 0.3, 0.2}, {-1, 0, 0}, {0.05, 0.3, 0.2}},
        {"triploid", 3, {0.5, 0.5}, {0, 0, 0, -1}, {0.125, 0.375, 0.375, 0.0125}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> logF;
        for (double f : c.freqs) logF.push_back(std::log10(f));
        // Built with ploidy 0 although the cases have ploidy 1 to 3. The real ploidy is passed
        // only to the call, so the walker has to be set for it there.
        GenotypeAlleleList walker(static_cast<int>(c.freqs.size()) - 1, 0);
        // NAN makes an entry that was not written fail the comparison below.
        std::vector<double> out(c.want.size(), NAN);
        computeGenotypePosteriors(out.data(), logF.data(), c.gls, c.ploidy, walker);
        const double sum = std::accumulate(c.want.begin(), c.want.end(), 0.0);
        for (size_t g = 0; g < out.size(); ++g) EXPECT_NEAR(out[g], std::log10(c.want[g] / sum), 1e-12) << g;
    }
}

TEST(Multinomial, AgainstDefinition)
{
    initLog10Cache<double>(64);
    // The seed fixes the generator's output, but the standard does not fix how
    // uniform_real_distribution uses it, so the samples may differ between standard libraries.
    std::mt19937 rng(27);
    // The model and the result are shared by all trials, whose number of ALTs and ploidies keep
    // changing, so state left from one site would show up in the next.
    AFCalculator model;
    AFResult r;
    for (int trial = 0; trial < 300; ++trial) {
        // ALTs cycle through 1 to 4 and the sample count moves on every fourth trial, so 24 trials
        // cover each pairing. Trial 5 has 2 ALTs and 2 samples.
        const int alts = 1 + trial % 4;
        const int nSamples = 1 + (trial / 4) % 6;
        std::vector<SampleLikelihoods> samples;
        // Every third trial is purely diploid; in the others each sample draws its own ploidy from
        // 0 to 4.
        for (int j = 0; j < nSamples; ++j)
            samples.push_back(randomSample(rng, trial % 3 == 0 ? 2 : static_cast<int>(rng() % 5), alts));
        std::vector<double> pseudo = {10};
        // Every fifth trial gives all ALTs the weight 0.5; the others alternate a light and a
        // lighter weight, so mixing up the order of the pseudocounts would change the result.
        for (int a = 0; a < alts; ++a) pseudo.push_back(trial % 5 == 0 ? 0.5 : (a % 2 ? 0.00125 : 0.01));
        SCOPED_TRACE(trial);
        ASSERT_TRUE(model.computeMultinomial(alts, samples, pseudo, r));
        const int n = model.multinomialIterations();
        const Oracle want = oracle(alts, samples, pseudo, n);
        // The model went on exactly while the largest change was above 0.1.
        for (int it = 0; it + 1 < n; ++it) EXPECT_GT(want.changes[it], 0.1 - 1e-3) << "iteration " << it;
        // Together with the loop above this pins the stopping rule from both sides. The 1e-3 slack
        // covers the small numeric difference between the model and the exact sums.
        EXPECT_LE(want.changes[n - 1], 0.1 + 1e-3);

        ASSERT_EQ(r.mleAlleleCounts.size(), static_cast<size_t>(alts));
        ASSERT_EQ(r.log10PRefByAllele.size(), static_cast<size_t>(alts));
        for (int a = 0; a < alts; ++a) {
            const double c = want.counts[a + 1];
            // Counts within 0.01 of a half are skipped: 1.497 in the oracle and 1.503 in the model
            // agree well but round to 1 and 2.
            if (std::abs(c - std::floor(c) - 0.5) > 0.01) {
                EXPECT_EQ(r.mleAlleleCounts[a], std::lround(c)) << "allele " << a + 1 << " count " << c;
            }
            expectLogProbNear(r.log10PRefByAllele[a], want.r.log10PRefByAllele[a], "absence");
        }
        expectLogProbNear(r.log10LikelihoodAC0, want.r.log10LikelihoodAC0, "likelihood AC0");
        expectLogProbNear(r.log10LikelihoodACGt0, want.r.log10LikelihoodACGt0, "likelihood AC>0");
        expectLogProbNear(r.log10PosteriorAC0, want.r.log10PosteriorAC0, "posterior AC0");
        expectLogProbNear(r.log10PosteriorACGt0, want.r.log10PosteriorACGt0, "posterior AC>0");
        EXPECT_EQ(r.log10PriorAC0, -1e-10);
        EXPECT_EQ(r.log10PriorACGt0, -1e-10);
    }
}

// Ploidy is left at the type's default, so the rows must list diploid genotypes in index order:
// 0/0, 0/1, 1/1, then 0/2, 1/2, 2/2 with a second ALT. An empty row is a sample without data.
std::vector<SampleLikelihoods> diploids(const std::vector<std::vector<double>>& rows)
{
    std::vector<SampleLikelihoods> out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) out[i].log10GLs = rows[i];
    return out;
}

TEST(Multinomial, EdgeCases)
{
    initLog10Cache<double>(64);
    const double inf = INFINITY;
    const std::vector<double> homRef = {0, -30, -60};
    SampleLikelihoods haploidAlt;
    haploidAlt.ploidy = 1;
    // REF is ruled out outright, not just made unlikely, which is why the absence of the ALT is
    // expected to be exactly -infinity.
    haploidAlt.log10GLs = {kImpossible, 0};
    SampleLikelihoods ploidyZero;
    ploidyZero.ploidy = 0;
    // The list is not empty, so it is the ploidy alone that must keep this sample from counting.
    ploidyZero.log10GLs = {0};

    struct Case {
        const char* what;
        int alts;
        std::vector<SampleLikelihoods> samples;
        int iterations;               // -1: not checked
        std::vector<int> mle;
        std::vector<double> absence;  // NAN: finite, in (-2, 0]
        double lkAC0, lkACGt0;        // NAN: not checked
    };
    std::vector<SampleLikelihoods> refsAndAlt = diploids({homRef, homRef, homRef, homRef, homRef});
    refsAndAlt.push_back(haploidAlt);
    const std::vector<SampleLikelihoods> noData = diploids({{}, {}});
    std::vector<SampleLikelihoods> withPloidyZero = refsAndAlt;
    // Placed in the middle, so that samples on both sides of it still have to be counted.
    withPloidyZero.insert(withPloidyZero.begin() + 2, ploidyZero);
    // In the 1/2 and 2/2 case the first iteration weighs 2 against 10^-0.3 = 0.501, giving ALT
    // counts 0.80 and 1.20. The second gives about 0.73 and 1.27, a change of 0.07 that ends the
    // loop, and both round to 1.
    const Case cases[] = {
        {"no sample with likelihoods", 2, noData, 1, {0, 0}, {0, 0}, 0, -inf},
        {"no samples at all", 1, {}, 1, {0}, {0}, 0, -inf},
        {"only ploidy 0", 1, {ploidyZero}, 1, {0}, {0}, 0, -inf},
        // One sample surely carries the ALT: absent is impossible, however
        // many samples say REF.
        {"one sure carrier among references", 1, refsAndAlt, -1, {1}, {-inf}, NAN, NAN},
        {"a ploidy-0 sample adds nothing", 1, withPloidyZero, -1, {1}, {-inf}, NAN, NAN},
        // Weight on 1/2 and 2/2 only: ALT 2 surely present, ALT 1 likely not.
        {"sure carrier of the second ALT", 2, diploids({{-60, -60, -60, -60, 0, -0.3}}), -1, {1, 1}, {NAN, -inf},
         NAN, NAN},
        {"hom-ALT and het: three copies", 1, diploids({{-60, -30, 0}, {-30, 0, -30}, homRef}), -1, {3}, {-inf},
         NAN, NAN},
        {"all confident references", 1, diploids({homRef, homRef, homRef}), -1, {0}, {NAN}, NAN, NAN},
    };
    AFCalculator model;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AFResult r;
        r.mleAlleleCounts = {9, 9, 9, 9}; // stale values are cleared
        std::vector<double> pseudo(c.alts + 1, 0.01);
        pseudo[0] = 10;
        EXPECT_TRUE(model.computeMultinomial(c.alts, c.samples, pseudo, r));
        if (c.iterations >= 0) {
            EXPECT_EQ(model.multinomialIterations(), c.iterations);
        }
        EXPECT_EQ(r.mleAlleleCounts, c.mle);
        ASSERT_EQ(r.log10PRefByAllele.size(), c.absence.size());
        for (size_t a = 0; a < c.absence.size(); ++a) {
            if (std::isnan(c.absence[a])) {
                EXPECT_TRUE(std::isfinite(r.log10PRefByAllele[a])) << a;
                EXPECT_LE(r.log10PRefByAllele[a], 0) << a;
                EXPECT_GT(r.log10PRefByAllele[a], -2) << a;
            } else {
                // Exact equality is needed because the wanted values include -infinity, and a
                // difference of two infinities is NaN.
                EXPECT_EQ(r.log10PRefByAllele[a], c.absence[a]) << a;
            }
        }
        if (!std::isnan(c.lkAC0)) {
            EXPECT_EQ(r.log10LikelihoodAC0, c.lkAC0);
            EXPECT_EQ(r.log10LikelihoodACGt0, c.lkACGt0);
            // QUAL = -10 x posterior of AC = 0 = 0.
            EXPECT_EQ(-10 * r.log10PosteriorAC0, 0);
        }
    }
}

// One haploid sample, L(REF) = 1 and L(ALT) = 0.1, pseudocounts 10 and
// 0.01, worked by hand: the first iteration moves the counts from 0 to
// (10/11, 1/11); the second moves them by about 0.09 and ends the loop.
// The absence pass uses the frequencies of that last update.
TEST(Multinomial, WorkedHaploidSite)
{
    initLog10Cache<double>(64);
    SampleLikelihoods s;
    s.ploidy = 1;
    s.log10GLs = {0, -1};
    // Uniform frequencies cancel, leaving the likelihoods 1 and 0.1 over their sum 1.1.
    const double c1[2] = {10.0 / 11, 1.0 / 11};
    // The divisor is one observed copy plus pseudocounts 10 and 0.01. The ALT frequency falls from
    // 0.5 to about 0.0092.
    const double f2[2] = {(c1[0] + 10) / 11.01, (c1[1] + 0.01) / 11.01};
    const double alt2 = f2[1] * 0.1 / (f2[0] + f2[1] * 0.1);
    const double c2[2] = {1 - alt2, alt2};
    // Guards the hand calculation: the REF count goes from 0.909 to 0.999, a move of 0.09, so the
    // loop is due to end at the second iteration.
    ASSERT_LE(std::abs(c2[0] - c1[0]), 0.1);
    const double f3[2] = {(c2[0] + 10) / 11.01, (c2[1] + 0.01) / 11.01};
    // About 0.0001, which is where the QUAL of about 40 below comes from.
    const double alt3 = f3[1] * 0.1 / (f3[0] + f3[1] * 0.1);

    AFCalculator model;
    AFResult r;
    ASSERT_TRUE(model.computeMultinomial(1, {s}, kPseudoSnp, r));
    EXPECT_EQ(model.multinomialIterations(), 2);
    EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{0});
    ASSERT_EQ(r.log10PRefByAllele.size(), 1u);
    EXPECT_NEAR(r.log10PRefByAllele[0], std::log10(1 - alt3), 1e-6);
    EXPECT_NEAR(r.log10LikelihoodACGt0, std::log10(alt3), 1e-3);
    EXPECT_NEAR(r.log10LikelihoodAC0, std::log10(1 - alt3), 1e-6);
    // A reference site's QUAL (-10 x posterior of AC > 0) is about 40.
    EXPECT_NEAR(-10 * r.log10PosteriorACGt0, -10 * std::log10(alt3), 1e-2);

    // The same site with the cap at one iteration: not settled, still filled.
    ASSERT_FALSE(model.computeMultinomial(1, {s}, kPseudoSnp, r, 1));
    EXPECT_EQ(model.multinomialIterations(), 1);
    EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{0});
    // With one iteration the absence pass sees f2 instead of f3, so the ALT's posterior is about
    // 0.0009, roughly nine times that of the settled site.
    const double f2alt = f2[1] * 0.1 / (f2[0] + f2[1] * 0.1);
    EXPECT_NEAR(r.log10PRefByAllele[0], std::log10(1 - f2alt), 1e-6);
}

// The posterior scratch of a diploid site is C(alts + 2, 2) doubles: a
// million at 1412 ALTs, more than a thread's whole stack.
TEST(Multinomial, ManyAltsOnPoolThread)
{
    initLog10Cache<double>(64);
    testutil::WorkerPool workers(2);
    for (int alts : {300, 1412}) {
        SCOPED_TRACE(alts);
        const int carried = alts / 2;
        // A confident 0/carried het and a confident REF sample.
        std::vector<SampleLikelihoods> samples(2);
        for (SampleLikelihoods& s : samples) s.log10GLs.assign(genotypeCount(2, alts + 1), -20.0);
        // Genotype j/k with j <= k has index k(k+1)/2 + j, so 0/k sits at k(k+1)/2; for ALT 150
        // that is 11325.
        samples[0].log10GLs[carried * (carried + 1) / 2] = 0;
        samples[1].log10GLs[0] = 0;
        std::vector<double> pseudo(alts + 1, 0.01);
        pseudo[0] = 10;
        AFCalculator model;
        AFResult r;
        bool settled = false;
        auto done = workers.pool.async([&] { settled = model.computeMultinomial(alts, samples, pseudo, r); });
        // The task writes settled and r through references to these locals, so it must have
        // finished before they are read or go out of scope.
        done.get();
        EXPECT_TRUE(settled);
        ASSERT_EQ(r.mleAlleleCounts.size(), static_cast<size_t>(alts));
        for (int a = 1; a <= alts; ++a) {
            EXPECT_EQ(r.mleAlleleCounts[a - 1], a == carried ? 1 : 0) << a;
            if (a == carried)
                EXPECT_LT(r.log10PRefByAllele[a - 1], -10);
            else
                EXPECT_GT(r.log10PRefByAllele[a - 1], -1e-3) << a;
        }
        EXPECT_GT(-10 * r.log10PosteriorAC0, 30);
    }
}

} // namespace
