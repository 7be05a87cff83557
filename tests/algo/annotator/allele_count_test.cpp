// Genotype counts and the exact allele-frequency model. The model is checked
// against a brute-force oracle that enumerates every assignment of ALT copies
// to samples (biallelic) and, for several ALTs, collapses each sample's
// genotypes by enumerating sorted allele lists rather than walking
// GenotypeCounts.

#include "algo/annotator/AlleleCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "base/LogSpace.h"

namespace {

// Absolute tolerance in log10 units: 0.002 allows probabilities to differ by a factor of about
// 1.005, whatever their size.
constexpr double kTol = 2e-3;

// Equal infinities (a site without chromosomes) count as near.
#define EXPECT_CLOSE(a, b) \
    EXPECT_TRUE((a) == (b) || std::abs((a) - (b)) <= kTol) << #a << " = " << (a) << ", want " << (b)

TEST(GenotypeCounts, CanonicalIndexes)
{
    // counts[a] is the number of copies of allele a, with REF first. For {0, 1, 1} the sorted
    // alleles are 1 and 2, and the index is C(1,1) + C(3,2) = 1 + 3 = 4.
    struct Case {
        std::vector<int> counts;
        int ploidy, index;
    };
    const Case cases[] = {
        {{0, 1, 1}, 2, 4}, {{2, 0, 0}, 2, 0}, {{0, 0, 3}, 3, 9}, {{1, 1}, 2, 1},  {{0, 2}, 2, 2},
        {{1, 0, 1}, 2, 3}, {{0, 0, 2}, 2, 5}, {{0, 1}, 1, 1},    {{1, 1, 1, 1}, 4, -1},
    };
    for (const Case& c : cases) {
        GenotypeCounts g;
        g.counts = c.counts;
        g.recalc();
        EXPECT_EQ(g.ploidy, c.ploidy);
        // Sorted allele numbers through the index formula agree.
        std::vector<int> sorted;
        // Alleles are visited in ascending order, so the list comes out sorted, as the index
        // formula needs: {0, 1, 1} becomes 1, 2.
        for (int a = 0; a < static_cast<int>(c.counts.size()); ++a)
            for (int k = 0; k < c.counts[a]; ++k) sorted.push_back(a);
        EXPECT_EQ(g.index, canonicalIndex(sorted.data(), c.ploidy));
        // The four-allele case is checked only against canonicalIndex; the index in its table row
        // is not compared.
        if (c.counts.size() <= 3) {
            EXPECT_EQ(g.index, c.index);
        }
    }
}

TEST(GenotypeCounts, WalksInCanonicalOrder)
{
    struct Case {
        int alts, ploidy;
        std::vector<std::vector<int>> order;
    };
    // The highest allele grows slowest: with two ALTs and ploidy 2 the order is 0/0, 0/1, 1/1,
    // 0/2, 1/2, 2/2. Likelihood vectors are indexed in this same order, so a change here would
    // pair likelihoods with the wrong genotypes.
    const Case cases[] = {
        {1, 3, {{3, 0}, {2, 1}, {1, 2}, {0, 3}}},
        {2, 2, {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}}},
        {1, 1, {{1, 0}, {0, 1}}},
    };
    for (const Case& c : cases) {
        GenotypeCounts g(c.alts, c.ploidy);
        std::vector<std::vector<int>> seen;
        int index = 0;
        // A new GenotypeCounts already stands on genotype 0 and next() returns false after the
        // last one, so the body has to run before the first next().
        do {
            EXPECT_EQ(g.index, index++);
            seen.push_back(g.counts);
        } while (g.next());
        EXPECT_EQ(seen, c.order);
    }
    // Every ploidy and allele count: the walk visits C(P+A-1, P) genotypes
    // whose recomputed index is their position.
    for (int alleles = 1; alleles <= 5; ++alleles)
        for (int p = 1; p <= 5; ++p) {
            // The constructor takes the number of ALTs, while genotypeCount below takes ploidy
            // first and then all alleles including REF. For 3 alleles and ploidy 2 the walk must
            // visit C(4,2) = 6 genotypes.
            GenotypeCounts g(alleles - 1, p);
            int n = 0;
            do {
                // Only the counts are copied, so recalc() has to derive the index from them and
                // cannot lean on what next() has kept up to date.
                GenotypeCounts copy;
                copy.counts = g.counts;
                copy.recalc();
                ASSERT_EQ(copy.index, n);
                ++n;
            } while (g.next());
            EXPECT_EQ(n, genotypeCount(p, alleles));
        }
}

TEST(GenotypeCounts, PloidyZero)
{
    GenotypeCounts g(2, 0);
    EXPECT_EQ(g.index, -1);
    // With no allele copies recalc() sets the ploidy to 0 but leaves the index alone. Starting
    // from 7 rather than -1 tells an index that was kept from one that was reset.
    g.index = 7;
    g.counts = {0, 0, 0};
    g.recalc();
    EXPECT_EQ(g.index, 7);
    EXPECT_EQ(g.ploidy, 0);
}

// ---- the oracle ----

std::vector<double> priorsFor(int n, double h)
{
    // Prior of k ALT copies among n chromosomes: h/k for k > 0, and the remainder for k = 0. For n
    // = 2 and h = 0.1 that is 0.85, 0.1, 0.05. The sum of h/k must stay below 1, or the logarithm
    // for k = 0 has no finite value. With n = 0 the only entry is log10(1) = 0.
    std::vector<double> p(n + 1);
    double s = 0;
    for (int k = 1; k <= n; ++k) {
        p[k] = std::log10(h / k);
        s += h / k;
    }
    p[0] = std::log10(1 - s);
    return p;
}

// An empty sum is probability zero, so it is minus infinity. This arises when the priors cover no
// chromosome and nothing lies beyond count 0.
double logSum(const std::vector<double>& v) { return v.empty() ? -INFINITY : log10SumLog10(v); }

// The 0.0 start value keeps the sum in double; an integer 0 would truncate at each step.
double sumOf(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// In lk and post, entry 0 stands for no ALT copy and entry 1 for at least one; both pairs are
// normalised log10 values. perCount and postCount have one entry per ALT count and are not
// normalised, so they serve only for comparing counts with each other.
struct Biallelic {
    double lk[2], post[2];
    std::vector<double> perCount; // log10 P(data | k)
    std::vector<double> postCount;
};

// rows[j][m]: log10 likelihood of m ALT copies in used sample j.
Biallelic bruteBiallelic(const std::vector<std::vector<double>>& rows, const std::vector<double>& priors)
{
    // A row has ploidy + 1 entries, so its size less one is the number of chromosomes the sample
    // adds.
    int n = 0;
    for (const auto& r : rows) n += static_cast<int>(r.size()) - 1;
    std::vector<double> lin(n + 1, 0.0);
    std::vector<int> m(rows.size(), 0);
    // Depth-first over the samples: k is the ALT copies handed out so far and lp the log10 weight
    // of the path. A sample of ploidy p with c copies is weighted by C(p, c), the ways to choose
    // which of its chromosomes carry ALT. Each full assignment adds its linear probability to
    // lin[k]. The leaves number the product of all (ploidy + 1), so this suits only a handful of
    // samples.
    std::function<void(size_t, int, double)> walk = [&](size_t j, int k, double lp) {
        if (j == rows.size()) {
            lin[k] += std::pow(10.0, lp);
            return;
        }
        const int p = static_cast<int>(rows[j].size()) - 1;
        for (int c = 0; c <= p; ++c)
            walk(j + 1, k + c, lp + rows[j][c] + std::log10(std::tgamma(p + 1) / std::tgamma(c + 1) / std::tgamma(p - c + 1)));
    };
    walk(0, 0, 0);
    Biallelic b;
    for (int k = 0; k <= n; ++k) {
        // Dividing by C(n, k) turns the sum over chromosome arrangements into their mean, which is
        // P(data | k). For two diploid samples and k = 2 the weights 1, 4 and 1 add up to 6 =
        // C(4,2), so flat rows give probability 1. lgamma is a natural logarithm, hence the
        // division by log(10).
        const double binom = std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1);
        b.perCount.push_back(std::log10(lin[k]) - binom / std::log(10.0));
        b.postCount.push_back(b.perCount.back() + priors[k]);
    }
    b.lk[0] = b.perCount[0];
    // Without rows the walk reaches its leaf at once and perCount[0] is 0. No count above 0 exists
    // then, and kImpossible takes the place of an empty sum.
    b.lk[1] = n == 0 ? kImpossible : logSum(std::vector<double>(b.perCount.begin() + 1, b.perCount.end()));
    // This sums the whole prior vector, which can reach past n: callers size it by each sample
    // that has likelihoods, including those whose rows were left out as uninformative.
    const double pg = logSum(std::vector<double>(priors.begin() + 1, priors.end()));
    b.post[0] = b.lk[0] + priors[0];
    b.post[1] = b.lk[1] + pg;
    normalizeFromLog10(b.lk, b.lk + 2, true);
    normalizeFromLog10(b.post, b.post + 2, true);
    return b;
}

// Sorted allele lists of ploidy p over A alleles, with their canonical index.
void sortedLists(int p, int alleles, const std::function<void(const std::vector<int>&, int)>& f)
{
    // Each position starts from the allele before it, so lists never decrease and each genotype
    // appears once. The index is the sum of C(k[m-1] + m - 1, m) over m = 1..p; REF positions add
    // 0.
    std::vector<int> k(p, 0);
    std::function<void(int, int)> rec = [&](int pos, int from) {
        if (pos == p) {
            long idx = 0;
            for (int m = 1; m <= p; ++m) {
                const int n = k[m - 1] + m - 1;
                long c = 1;
                // Multiplying before dividing keeps this exact in integers: after step i, c is C(n
                // - m + i, i).
                for (int i = 1; i <= m; ++i) c = c * (n - m + i) / i;
                idx += n >= m ? c : 0;
            }
            f(k, static_cast<int>(idx));
            return;
        }
        for (int a = from; a < alleles; ++a) {
            k[pos] = a;
            rec(pos + 1, a);
        }
    };
    rec(0, 0);
}

void roundRow(std::vector<double>& row)
{
    // Shifts the best entry to 0 and rounds the others to tenths: {-1, -1.26} becomes {0, -0.3}.
    // Minus infinity stays as it is, but the row needs at least one finite entry, or the shift
    // yields NaN.
    const double m = *std::max_element(row.begin(), row.end());
    for (double& v : row) v = std::round((v - m) * -10) * -0.1;
}

// pref has one entry per ALT in input order: the log10 posterior that this ALT is absent. lk and
// post come from the last pass, which pools all ALTs.
struct Expected {
    std::vector<double> pref;
    double lk[2], post[2];
};

// The reduction of several ALTs, by enumeration. classOf(list) gives the
// collapsed class of a genotype for one sub-problem.
Expected bruteMulti(const std::vector<SampleLikelihoods>& samples, int alts, const std::vector<double>& priors,
                    bool diploid)
{
    // The comparison is strict, so a flat row, or one summing to exactly -0.1, carries no
    // information.
    auto informative = [](const SampleLikelihoods& s) { return sumOf(s.log10GLs) < -0.1; };
    // Reduces a sample's genotypes to one value per class, then normalises and rounds. Counting
    // copies of ALT 1 in a diploid with two ALTs, class 0 gathers 0/0, 0/2 and 2/2, class 1
    // gathers 0/1 and 1/2, and class 2 is 1/1. The any-ploidy path adds with
    // approximateLog10SumLog10; for diploids those sums are replaced by logSum of the whole group.
    auto collapse = [&](const SampleLikelihoods& s, const std::function<int(const std::vector<int>&)>& cls) {
        std::vector<double> row(s.ploidy + 1, -INFINITY);
        std::vector<std::vector<double>> groups(s.ploidy + 1);
        sortedLists(s.ploidy, alts + 1, [&](const std::vector<int>& k, int idx) {
            const int c = cls(k);
            groups[c].push_back(s.log10GLs[idx]);
            row[c] = approximateLog10SumLog10(row[c], s.log10GLs[idx]);
        });
        if (diploid)
            for (size_t c = 0; c < groups.size(); ++c) row[c] = logSum(groups[c]);
        roundRow(row);
        return row;
    };
    // The any-ploidy biallelic step uses only informative collapsed rows.
    auto usable = [&](const std::vector<double>& row) { return diploid || sumOf(row) < -0.1; };
    Expected e;
    std::vector<double> keys(alts);
    std::vector<std::array<double, 2>> pairs(alts);
    // First pass: each ALT in turn is tested against everything else, REF and the other ALTs
    // together. Its posterior of being present becomes the sort key, and its likelihood pair is
    // kept for the ranking below.
    for (int a = 1; a <= alts; ++a) {
        std::vector<std::vector<double>> rows;
        for (const SampleLikelihoods& s : samples)
            if (!s.log10GLs.empty() && informative(s)) {
                std::vector<double> row = collapse(s, [&](const std::vector<int>& k) {
                    return static_cast<int>(std::count(k.begin(), k.end(), a));
                });
                if (usable(row)) rows.push_back(row);
            }
        const Biallelic b = bruteBiallelic(rows, priors);
        keys[a - 1] = b.post[1];
        pairs[a - 1] = {b.lk[0], b.lk[1]};
    }
    std::vector<int> order(alts);
    std::iota(order.begin(), order.end(), 0);
    // Stable, so ALTs with equal keys keep their input order and the earlier one gets the milder
    // prior.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return keys[x] > keys[y]; });
    const double p1 = logSum(std::vector<double>(priors.begin() + 1, priors.end()));
    e.pref.assign(alts, 0);
    for (int r = 1; r <= alts; ++r) {
        const int a = order[r - 1];
        // The ALT of rank r has prior P^r of being present, where P is the prior of any ALT copy.
        // With P = 0.01 the second-ranked ALT starts from 0.0001, so it needs stronger evidence.
        double pr[2] = {std::log10(1 - std::pow(10.0, r * p1)), r * p1};
        normalizeFromLog10(pr, pr + 2, true);
        double post[2] = {pr[0] + pairs[a][0], pr[1] + pairs[a][1]};
        normalizeFromLog10(post, post + 2, true);
        // Stored under the ALT's own number, not its rank, which undoes the sort.
        e.pref[a] = post[0];
    }
    std::vector<std::vector<double>> rows;
    for (const SampleLikelihoods& s : samples) {
        if (s.log10GLs.empty()) continue;
        if (!informative(s)) {
            // In this pass an uninformative diploid sample stays as a flat row and adds two
            // chromosomes to the count. The per-ALT pass drops such samples, and the any-ploidy
            // path drops them in both passes.
            if (diploid) rows.push_back({0, 0, 0});
            continue;
        }
        // Last pass: the class is the number of copies that are not REF, whichever ALT they are.
        std::vector<double> row = collapse(s, [](const std::vector<int>& k) {
            return static_cast<int>(k.size() - std::count(k.begin(), k.end(), 0));
        });
        if (usable(row)) rows.push_back(row);
    }
    const Biallelic b = bruteBiallelic(rows, priors);
    std::copy(b.lk, b.lk + 2, e.lk);
    std::copy(b.post, b.post + 2, e.post);
    return e;
}

// Likelihoods as an engine hands them over: best genotype 0, steps of 0.1.
SampleLikelihoods randomSample(std::mt19937& rng, int ploidy, int alts)
{
    SampleLikelihoods s;
    s.ploidy = ploidy;
    const int n = genotypeCount(ploidy, alts + 1);
    std::uniform_real_distribution<double> u(0, 1);
    const int kind = static_cast<int>(u(rng) * 10);
    // The ploidy is already set here, so callers must look at log10GLs, not at the ploidy, when
    // they count chromosomes.
    if (kind == 0) return s;                          // no data
    if (kind == 1) {                                  // no reads: flat
        s.log10GLs.assign(n, 0.0);
        return s;
    }
    const int favourite = static_cast<int>(u(rng) * n);
    for (int g = 0; g < n; ++g) s.log10GLs.push_back(g == favourite ? 0 : -u(rng) * 4);
    roundRow(s.log10GLs);
    return s;
}

TEST(AFModel, BiallelicAgainstEnumeration)
{
    initLog10Cache<double>(64);
    std::mt19937 rng(20211206);
    AFCalculator model;
    AFResult r;
    for (int trial = 0; trial < 400; ++trial) {
        const int nSamples = 1 + trial % 5;
        // Even trials use compute with diploids; odd ones use computeOmniploid with ploidies 1 to
        // 3.
        const bool diploidOnly = trial % 2 == 0;
        std::vector<SampleLikelihoods> samples;
        int chromosomes = 0;
        for (int j = 0; j < nSamples; ++j) {
            const int ploidy = diploidOnly ? 2 : 1 + static_cast<int>(rng() % 3);
            samples.push_back(randomSample(rng, ploidy, 1));
            if (!samples.back().log10GLs.empty()) chromosomes += ploidy;
        }
        // Sized by all samples with likelihoods, flat ones included, while the oracle below is
        // given only the informative rows.
        const std::vector<double> priors = priorsFor(chromosomes, trial % 3 == 0 ? 0.1 : 0.001);
        std::vector<std::vector<double>> used;
        for (const SampleLikelihoods& s : samples)
            if (!s.log10GLs.empty() && sumOf(s.log10GLs) < -0.1) used.push_back(s.log10GLs);
        const Biallelic want = bruteBiallelic(used, priors);
        if (diploidOnly)
            model.compute(1, samples, priors, r);
        else
            model.computeOmniploid(1, samples, priors, r);
        SCOPED_TRACE(trial);
        EXPECT_CLOSE(r.log10LikelihoodAC0, want.lk[0]);
        EXPECT_CLOSE(r.log10LikelihoodACGt0, want.lk[1]);
        EXPECT_CLOSE(r.log10PosteriorAC0, want.post[0]);
        EXPECT_CLOSE(r.log10PosteriorACGt0, want.post[1]);
        EXPECT_DOUBLE_EQ(r.log10PriorAC0, priors[0]);
        ASSERT_EQ(r.mleAlleleCounts.size(), 1u);
        const double bestL = *std::max_element(want.perCount.begin(), want.perCount.end());
        // Compares the likelihood of the reported count rather than the count itself, so near ties
        // within 0.01 may go either way.
        EXPECT_NEAR(want.perCount[r.mleAlleleCounts[0]], bestL, 0.01);
        const auto bestPost = std::max_element(want.postCount.begin(), want.postCount.end()) - want.postCount.begin();
        // With one ALT the expected value is a hard call. It is compared only when the best count
        // beats count 0 by more than 0.01, beyond the reach of small approximation errors.
        if (std::abs(want.postCount[0] - want.postCount[bestPost]) > 0.01) {
            EXPECT_EQ(r.log10PRefByAllele[0], bestPost > 0 ? kImpossible : 0.0);
        }
    }
}

TEST(AFModel, SeveralAltsAgainstEnumeration)
{
    initLog10Cache<double>(64);
    std::mt19937 rng(7);
    AFCalculator model;
    AFResult r;
    for (int trial = 0; trial < 300; ++trial) {
        const int alts = 2 + trial % 2;
        const int nSamples = 1 + trial % 5;
        // Dividing by 2 first decouples this from the ALT count: any four trials in a row starting
        // at a multiple of 4 cover 2 and 3 ALTs on both paths.
        const bool diploidOnly = (trial / 2) % 2 == 0;
        std::vector<SampleLikelihoods> samples;
        int chromosomes = 0;
        for (int j = 0; j < nSamples; ++j) {
            const int ploidy = diploidOnly ? 2 : 1 + static_cast<int>(rng() % 3);
            samples.push_back(randomSample(rng, ploidy, alts));
            if (!samples.back().log10GLs.empty()) chromosomes += ploidy;
        }
        const std::vector<double> priors = priorsFor(chromosomes, trial % 3 == 0 ? 0.05 : 0.001);
        const Expected want = bruteMulti(samples, alts, priors, diploidOnly);
        if (diploidOnly)
            model.compute(alts, samples, priors, r);
        else
            model.computeOmniploid(alts, samples, priors, r);
        SCOPED_TRACE(trial);
        ASSERT_EQ(r.log10PRefByAllele.size(), static_cast<size_t>(alts));
        ASSERT_EQ(r.mleAlleleCounts.size(), static_cast<size_t>(alts));
        for (int a = 0; a < alts; ++a) EXPECT_CLOSE(r.log10PRefByAllele[a], want.pref[a]) << "allele " << a;
        EXPECT_CLOSE(r.log10LikelihoodAC0, want.lk[0]);
        EXPECT_CLOSE(r.log10LikelihoodACGt0, want.lk[1]);
        EXPECT_CLOSE(r.log10PosteriorAC0, want.post[0]);
        EXPECT_CLOSE(r.log10PosteriorACGt0, want.post[1]);
    }
}

TEST(AFModel, WorkedCases)
{
    initLog10Cache<double>(64);
    AFCalculator model;
    AFResult r;
    const std::vector<double> priors = priorsFor(10, 0.001);

    // No used sample: everything on AC = 0.
    std::vector<SampleLikelihoods> none(2);
    // One sample is flat and the other has no likelihoods, so neither is used. The likelihood pair
    // is (0, kImpossible) before normalising, which gives the exact value expected below.
    none[0].log10GLs = {0, 0, 0};
    model.compute(1, none, priors, r);
    EXPECT_EQ(r.log10LikelihoodACGt0, kImpossible - std::log10(1 + std::pow(10.0, kImpossible)));
    EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{0});
    EXPECT_EQ(r.log10PRefByAllele, std::vector<double>{0});
    double want[2] = {priors[0], logSum(std::vector<double>(priors.begin() + 1, priors.end())) + kImpossible};
    normalizeFromLog10(want, want + 2, true);
    EXPECT_NEAR(r.log10PosteriorAC0, want[0], 1e-12);

    // Likelihoods summing to exactly -0.1 are not informative.
    std::vector<SampleLikelihoods> flat(1);
    flat[0].log10GLs = {0, -0.1, 0};
    model.compute(1, flat, priors, r);
    EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{0});
    EXPECT_EQ(r.log10PRefByAllele, std::vector<double>{0});

    // A confident hom-ALT sample: the AC of the best posterior is 2.
    std::vector<SampleLikelihoods> alt(1);
    // Count 2 scores 0 + log10(0.0005), about -3.3, against -6 for count 1 and -30 for count 0.
    alt[0].log10GLs = {-30, -3, 0};
    model.compute(1, alt, priors, r);
    EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{2});
    EXPECT_EQ(r.log10PRefByAllele, std::vector<double>{kImpossible});
    EXPECT_LT(r.log10PosteriorAC0, -20);

    // Two ALTs with identical evidence: the second ranked needs more.
    std::vector<SampleLikelihoods> twin(1);
    twin[0].log10GLs = {-3, -1, -3, -1, 0, -3}; // 1/2 best; 1 and 2 alike
    model.compute(2, twin, priors, r);
    // Final pass rows (-3, -0.7, 0): L0 = -3 against L1 = -0.7 and L2 = 0.
    EXPECT_NEAR(r.log10LikelihoodAC0, -3 - std::log10(1 + std::pow(10.0, -0.7) + std::pow(10.0, -3)), 0.01);
    // Both ALTs have the same key, so ALT 1 ranks first with prior P and ALT 2 second with P
    // squared, which leaves ALT 2 more likely to be absent.
    EXPECT_LT(r.log10PRefByAllele[0], r.log10PRefByAllele[1]); // equal keys keep ALT order
}

// Scratch lives on the heap: a cohort far beyond any stack works.
TEST(AFModel, LargeCohort)
{
    // Rows, counts and sample lists of this size pass 8 MB.
    const int n = 300000;
    initLog10Cache<double>(2 * n + 1);
    std::vector<SampleLikelihoods> samples(n);
    // Samples 7, 10007, 20007 and so on are confident hom-ALT: 30 of the 300000, with two copies
    // each, so both entry points must report 60.
    for (int j = 0; j < n; ++j) samples[j].log10GLs = j % 10000 == 7 ? std::vector<double>{-40, -20, 0}
                                                                        : std::vector<double>{0, -20, -40};
    const std::vector<double> priors = priorsFor(2 * n, 0.001);
    AFCalculator model;
    AFResult r;
    model.compute(1, samples, priors, r);
    EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{60});
    model.computeOmniploid(1, samples, priors, r);
    EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{60});
}

TEST(AFModel, NormaliseAndRound)
{
    // The maximum, -1.0, is neither first nor last, so the whole row has to be searched. The
    // shifted values are -0.04, -0.05, -2, 0 and minus infinity.
    std::vector<double> row = {-1.04, -1.05, -3.0, -1.0, -INFINITY};
    normalizeAndRound(row.data(), row.data() + row.size());
    EXPECT_EQ(row[3], 0.0);
    EXPECT_NEAR(row[0], 0.0, 1e-12);
    EXPECT_NEAR(row[1], -0.1, 1e-12); // half away from zero
    EXPECT_NEAR(row[2], -2.0, 1e-12);
    EXPECT_EQ(row[4], -INFINITY);
}

} // namespace
