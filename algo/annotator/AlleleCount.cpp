/*
 * Estimates how many copies of each ALT allele a set of samples carries, and how likely the site
 * is to have no variant, from log10 genotype likelihoods. Two models are offered. The exact one
 * runs a recursion over samples and ALT counts for a single ALT, and reduces several ALTs to one
 * such problem per allele plus a final REF-against-any-ALT run. The multinomial one iterates
 * between genotype posteriors and allele frequencies. Both rely on one canonical genotype order,
 * which the walkers step through, and both reuse member buffers, so one calculator cannot serve
 * two computations at once.
 */
#include "algo/annotator/AlleleCount.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/FatalCheck.h"
#include "base/LogSpace.h"

namespace {

// The log10 of probability zero, used as the starting value of sums and for impossible states.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// C(n, k) for the small arguments of genotype indexes.
long binomial(int n, int k)
{
    // Impossible choices count as 0, which lets the index sums below use terms such as C(0, 1)
    // without a special case.
    if (k < 0 || n < 0 || k > n) return 0;
    k = std::min(k, n - k);
    long r = 1;
    // After step i, r equals C(n - k + i, i), so each division is exact. For C(5, 2) it goes 1, 4,
    // 10.
    for (int i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    return r;
}

// The plain arithmetic sum decides; a flat row (no reads) sums to about 0.
bool informative(const SampleLikelihoods& s)
{
    double sum = 0;
    for (double v : s.log10GLs) sum += v;
    return sum < -0.1;
}

double lg(int i) { return log10Cached<double>(i); }

} // namespace

// Counts multisets of alleles: ploidy 2 with 3 alleles gives C(4, 2) = 6 genotypes.
int genotypeCount(int ploidy, int alleles) { return static_cast<int>(binomial(ploidy + alleles - 1, ploidy)); }

// The allele numbers in k must be in ascending order. For the diploid genotype 1/2 the sum is C(1,
// 1) + C(3, 2) = 1 + 3 = 4, the same as y * (y + 1) / 2 + x with x = 1 and y = 2.
int canonicalIndex(const int* k, int ploidy)
{
    long index = 0;
    for (int m = 1; m <= ploidy; ++m) index += binomial(k[m - 1] + m - 1, m);
    return static_cast<int>(index);
}

// Starts at the genotype with all copies on REF, which has index 0; ploidy 0 is marked by index
// -1.
GenotypeCounts::GenotypeCounts(int alts, int ploidy) : index(ploidy == 0 ? -1 : 0), ploidy(ploidy), counts(alts + 1, 0)
{
    counts[0] = ploidy;
}

// Rebuilds ploidy and index after the counts were edited directly. With no copies at all, the
// index keeps its earlier value.
void GenotypeCounts::recalc()
{
    int sum = 0;
    for (int c : counts) sum += c;
    ploidy = sum;
    if (sum == 0) return;
    // Canonical index without sorting: allele numbers come in ascending
    // order when the counts are read from REF on.
    long idx = 0;
    int m = 0;
    for (int a = 0; a < static_cast<int>(counts.size()); ++a)
        for (int c = 0; c < counts[a]; ++c) {
            ++m;
            // Counts {1, 0, 1} mean genotype 0/2: the terms are C(0, 1) = 0 and C(3, 2) = 3, so
            // the index is 3.
            idx += binomial(a + m - 1, m);
        }
    PEL_CHECK(idx >= 0, "index >= 0");
    index = static_cast<int>(idx);
}

// Keeps the number of alleles, so counts must already have the right length.
void GenotypeCounts::reset(int p)
{
    std::fill(counts.begin(), counts.end(), 0);
    if (!counts.empty()) counts[0] = p;
    ploidy = p;
    index = p == 0 ? -1 : 0;
}

// Steps to the next genotype in canonical order without recomputing the index. For ploidy 2 and
// two ALTs the counts go {2,0,0}, {1,1,0}, {0,2,0}, {1,0,1}, {0,1,1}, {0,0,2}. False means the
// last genotype was reached, and the state is left there.
bool GenotypeCounts::next()
{
    const int n = static_cast<int>(counts.size());
    // The last genotype has all copies on the highest allele. Ruling it out first also keeps
    // counts[1] and counts[k + 1] below within the vector.
    if (n == 0 || ploidy == 0 || counts[n - 1] == ploidy) return false;
    if (counts[0] > 0) {
        --counts[0];
        ++counts[1];
    } else {
        // No REF copy is left, so the lowest allele present gives one copy to the next allele and
        // its remaining copies return to REF.
        int k = 1;
        while (counts[k] == 0) ++k;
        counts[0] = counts[k] - 1;
        counts[k] = 0;
        ++counts[k + 1];
    }
    ++index;
    return true;
}

void GenotypeAlleleList::reset(int ploidy)
{
    alleles.assign(ploidy, 0);
    index = 0;
}

bool GenotypeAlleleList::next()
{
    // Canonical order is colexicographic on the sorted allele lists: raise
    // the lowest copy that may grow, and put every copy below it on REF.
    const int p = static_cast<int>(alleles.size());
    for (int m = 0; m < p; ++m) {
        // A copy may not pass its upper neighbour, which keeps the list sorted. With two ALTs, {1,
        // 1} cannot raise its first copy, so the second becomes 2 and the first falls back to 0,
        // giving {0, 2}.
        const int limit = m + 1 < p ? alleles[m + 1] : alts;
        if (alleles[m] < limit) {
            ++alleles[m];
            std::fill(alleles.begin(), alleles.begin() + m, 0);
            ++index;
            return true;
        }
    }
    // The list and index stay on the last genotype, so a caller can take index + 1 as the number
    // of genotypes.
    return false;
}

void normalizeAndRound(double* first, double* last)
{
    if (first == last) return;
    const double m = *std::max_element(first, last);
    for (double* v = first; v != last; ++v) *v = std::round((*v - m) * -10.0) * -0.1;
}

// ---- biallelic recursions ----

bool AFCalculator::account(int k, const std::vector<double>& log10Priors)
{
    // Judges the count k whose likelihood was just appended to perCount_, and returns whether
    // larger counts are worth computing. Call it with k = 0 first, since that call resets the
    // running maxima.
    const double l = perCount_.back();
    const double post = l + log10Priors[k];
    // The strict comparison keeps the smaller count on a tie.
    if (k == 0 || l > maxL_) {
        mle_ = k;
        maxL_ = l;
    }
    if (k == 0 || post > maxPost_) {
        bestPost_ = k;
        maxPost_ = post;
    }
    // Stops once the likelihood is more than six log10 units, a factor of a million, below the
    // best so far: with a best of -2, a value of -8.5 ends the recursion. Counts beyond that point
    // are left out of the sum for AC > 0.
    return !(l < maxL_ - 6.0);
}

void AFCalculator::finishBiallelic(int lastK, const std::vector<double>& priors, AFResult& r)
{
    r.log10LikelihoodAC0 = perCount_[0];
    // lastK is 0 only when the samples used carry no chromosomes, and then no ALT count exists to
    // sum over.
    r.log10LikelihoodACGt0 =
        lastK == 0 ? kImpossible : log10SumLog10(perCount_.data() + 1, perCount_.data() + lastK + 1);
    r.log10PriorAC0 = priors[0];
    // The prior covers every count in the table, including those the recursion did not reach.
    r.log10PriorACGt0 = log10SumLog10(priors.data() + 1, priors.data() + priors.size());
    double lk[2] = {r.log10LikelihoodAC0, r.log10LikelihoodACGt0};
    double post[2] = {lk[0] + r.log10PriorAC0, lk[1] + r.log10PriorACGt0};
    normalizeFromLog10(lk, lk + 2, true);
    normalizeFromLog10(post, post + 2, true);
    r.log10LikelihoodAC0 = lk[0];
    r.log10LikelihoodACGt0 = lk[1];
    r.log10PosteriorAC0 = post[0];
    r.log10PosteriorACGt0 = post[1];
    r.mleAlleleCounts.clear();
    r.log10PRefByAllele.clear();
    r.mleAlleleCounts.push_back(mle_);
    // This is an all-or-nothing answer: REF is ruled out if the best posterior lies at a nonzero
    // count, otherwise it is certain.
    r.log10PRefByAllele.push_back(bestPost_ > 0 ? kImpossible : 0.0);
}

// Computes the likelihood of k ALT copies among 2n chromosomes, one row per k. Entry j of a row
// covers the first j samples and combines the three genotypes of sample j with the rows for k, k -
// 1 and k - 2. Priors must cover counts 0 to 2n.
void AFCalculator::biallelic_diploid_compute(const std::vector<SampleLikelihoods>& samples,
                                              const std::vector<double>& priors, AFResult& result,
                                              bool informativeOnly)
{
    used_.clear();
    for (const SampleLikelihoods& s : samples) {
        if (s.log10GLs.empty() || (informativeOnly && !informative(s))) continue;
        used_.push_back(s.log10GLs.data());
    }
    const int n = static_cast<int>(used_.size());
    const int numChr = 2 * n;
    PEL_CHECK(static_cast<int>(priors.size()) >= numChr + 1, "(int)log10Priors.size() >= numChr+1");
    const size_t width = static_cast<size_t>(n) + 1;
    // Only three rows are held and reused in turn, because a row looks back at most two counts.
    rows_.assign(3 * width, kNegInf);
    perCount_.clear();

    double* row0 = rows_.data();
    row0[0] = 0;
    // With no ALT copy there is one possibility, every sample homozygous REF, so the row is a
    // running sum.
    for (int j = 1; j <= n; ++j) row0[j] = row0[j - 1] + used_[j - 1][0];
    perCount_.push_back(row0[n]);
    account(0, priors);

    int lastK = numChr;
    for (int k = 1; k <= numChr; ++k) {
        double* cur = rows_.data() + (k % 3) * width;
        const double* p1 = rows_.data() + ((k - 1) % 3) * width;
        const double* p2 = k >= 2 ? rows_.data() + ((k - 2) % 3) * width : nullptr;
        // The row may be the recycled one for k = 0, whose first entry was 0; zero samples cannot
        // carry k >= 1 copies.
        cur[0] = kNegInf;
        for (int j = 1; j <= n; ++j) {
            const double* g = used_[j - 1];
            const int twoJ = 2 * j;
            // The factors weigh the ways to place k ALT copies on 2j chromosomes. For j = 2 and k
            // = 1, the REF and heterozygous terms weigh 3 * 2 = 6 and 2 * 1 * 3 = 6; divided by 4
            // * 3 = 12 below, each gets one half. The conditions on k keep lg away from arguments
            // below 1.
            const double aa = k < twoJ - 1 ? lg(twoJ - k) + lg(twoJ - k - 1) + cur[j - 1] + g[0] : kNegInf;
            const double ab = k < twoJ ? lg(2) + lg(k) + lg(twoJ - k) + p1[j - 1] + g[1] : kNegInf;
            double v;
            if (k >= 2) {
                const double bb = lg(k) + lg(k - 1) + p2[j - 1] + g[2];
                v = approximateLog10SumLog10(aa, approximateLog10SumLog10(ab, bb));
            } else {
                v = approximateLog10SumLog10(aa, ab);
            }
            cur[j] = v - (lg(twoJ) + lg(twoJ - 1));
        }
        perCount_.push_back(cur[n]);
        if (!account(k, priors)) {
            lastK = k;
            break;
        }
    }
    finishBiallelic(lastK, priors, result);
}

// The same recursion for samples of mixed ploidy: sample j may hold m = 0 to p ALT copies,
// weighted by C(k, m) * C(cJ - k, p - m) / C(cJ, p), where cJ is the number of chromosomes up to
// and including j. With p = 2 these weights equal those of the diploid version.
void AFCalculator::biallelic_omniploid_compute(const std::vector<SampleLikelihoods>& samples,
                                                const std::vector<double>& priors, AFResult& result)
{
    used_.clear();
    usedPloidy_.clear();
    int maxPloidy = 0, numChr = 0;
    for (const SampleLikelihoods& s : samples) {
        if (s.log10GLs.empty() || !informative(s)) continue;
        PEL_CHECK(static_cast<int>(s.log10GLs.size()) == s.ploidy + 1, "(int)gl.size() == ploidy+1");
        used_.push_back(s.log10GLs.data());
        usedPloidy_.push_back(s.ploidy);
        maxPloidy = std::max(maxPloidy, s.ploidy);
        numChr += s.ploidy;
    }
    PEL_CHECK(static_cast<int>(priors.size()) >= numChr + 1, "(int)log10Priors.size() >= numChr+1");
    const int n = static_cast<int>(used_.size());
    const size_t width = static_cast<size_t>(n) + 1;
    // A row looks back by as many counts as the largest ploidy, so that many earlier rows plus the
    // current one are needed.
    const int kept = maxPloidy + 1;
    rows_.assign(static_cast<size_t>(kept) * width, 0.0);
    perCount_.clear();

    double* row0 = rows_.data();
    for (int j = 1; j <= n; ++j) row0[j] = row0[j - 1] + used_[j - 1][0];
    perCount_.push_back(row0[n]);
    account(0, priors);

    int lastK = numChr;
    for (int k = 1; k <= numChr; ++k) {
        double* cur = rows_.data() + (k % kept) * width;
        cur[0] = 0; // never read for k >= 1
        int cPrev = 0;
        for (int j = 1; j <= n; ++j) {
            const int p = usedPloidy_[j - 1];
            const int cJ = cPrev + p;
            const double* g = used_[j - 1];
            double acc = kNegInf;
            bool any = false;
            // The lower bound leaves no more ALT copies to the earlier samples than they have
            // chromosomes. With cPrev = 2, p = 2 and k = 3, m runs from 1 to 2.
            for (int m = std::max(0, k - cPrev); m <= std::min(p, k); ++m) {
                const double prev = rows_[((k - m) % kept) * width + (j - 1)];
                acc = approximateLog10SumLog10(acc, prev + g[m] + log10BinomialCoefficient<double>(k, m) +
                                                        log10BinomialCoefficient<double>(cJ - k, p - m));
                any = true;
            }
            // An empty loop means k exceeds the chromosomes seen so far, which is impossible.
            cur[j] = any ? acc - log10BinomialCoefficient<double>(cJ, p) : kNegInf;
            cPrev = cJ;
        }
        perCount_.push_back(cur[n]);
        if (!account(k, priors)) {
            lastK = k;
            break;
        }
    }
    finishBiallelic(lastK, priors, result);
}

// ---- entry points ----

void AFCalculator::compute(int alts, const std::vector<SampleLikelihoods>& samples,
                           const std::vector<double>& priors, AFResult& result)
{
    PEL_CHECK(alts >= 1, "alts == 1");
    if (alts == 1)
        biallelic_diploid_compute(samples, priors, result, true);
    else
        multiallelic(alts, samples, priors, result, true);
}

void AFCalculator::computeOmniploid(int alts, const std::vector<SampleLikelihoods>& samples,
                                    const std::vector<double>& priors, AFResult& result)
{
    PEL_CHECK(alts >= 1, "alts == 1");
    if (alts == 1)
        biallelic_omniploid_compute(samples, priors, result);
    else
        multiallelic(alts, samples, priors, result, false);
}

void AFCalculator::computeBiallelic(int alts, const std::vector<SampleLikelihoods>& samples,
                                    const std::vector<double>& priors, AFResult& result)
{
    PEL_CHECK(alts == 1, "alts == 1");
    biallelic_diploid_compute(samples, priors, result, true);
}

void AFCalculator::computeBiallelicOmniploid(int alts, const std::vector<SampleLikelihoods>& samples,
                                             const std::vector<double>& priors, AFResult& result)
{
    PEL_CHECK(alts == 1, "alts == 1");
    biallelic_omniploid_compute(samples, priors, result);
}

// ---- several ALT alleles: one biallelic problem per allele ----

void AFCalculator::multiallelic(int alts, const std::vector<SampleLikelihoods>& samples,
                                const std::vector<double>& priors, AFResult& result, bool diploid)
{
    // Each slot keeps its sample's position, and its vector is cleared and refilled for every
    // pass, which saves allocations.
    collapsed_.resize(samples.size());
    result.mleAlleleCounts.assign(alts, 0);
    result.log10PRefByAllele.assign(alts, 0.0);
    lkPairs_.assign(2 * static_cast<size_t>(alts), 0.0);
    keys_.assign(alts, 0.0);
    auto& groups = groups_;

    auto runBiallelic = [&] {
        // The diploid run is told to accept every non-empty vector: flatness was judged on the
        // full likelihoods, so a sample whose collapsed values came out flat still counts its two
        // chromosomes. The omniploid run applies the test again.
        if (diploid)
            biallelic_diploid_compute(collapsed_, priors, sub_, false);
        else
            biallelic_omniploid_compute(collapsed_, priors, sub_);
    };

    for (int a = 1; a <= alts; ++a) {
        for (size_t i = 0; i < samples.size(); ++i) {
            const SampleLikelihoods& s = samples[i];
            SampleLikelihoods& c = collapsed_[i];
            c.ploidy = s.ploidy;
            c.log10GLs.clear();
            if (s.log10GLs.empty()) continue;
            if (!informative(s)) {
                if (!diploid) c.log10GLs.assign(s.ploidy + 1, 0.0); // left out by the omniploid run
                continue;
            }
            if (diploid) {
                // Sorts the genotypes by their copies of allele a. With two ALTs and a = 1,
                // indexes 0, 3 and 5 have none, 1 and 4 have one, and 2 has two.
                for (auto& g : groups) g.clear();
                for (int y = 0; y <= alts; ++y)
                    for (int x = 0; x <= y; ++x)
                        groups[(x == a) + (y == a)].push_back(s.log10GLs[y * (y + 1) / 2 + x]);
                for (auto& g : groups) c.log10GLs.push_back(log10SumLog10(g));
            } else {
                c.log10GLs.assign(s.ploidy + 1, kNegInf);
                walker_.counts.assign(alts + 1, 0);
                walker_.reset(s.ploidy);
                do {
                    // The walker's index follows the order of the likelihood vector, so each
                    // genotype is added to the cell for its number of copies of a.
                    double& cell = c.log10GLs[walker_.counts[a]];
                    cell = approximateLog10SumLog10(cell, s.log10GLs[walker_.index]);
                } while (walker_.next());
            }
            normalizeAndRound(c.log10GLs.data(), c.log10GLs.data() + c.log10GLs.size());
        }
        runBiallelic();
        // sub_ is overwritten by the next run, so what is needed later is copied out now.
        result.mleAlleleCounts[a - 1] = sub_.mleAlleleCounts[0];
        lkPairs_[2 * (a - 1)] = sub_.log10LikelihoodAC0;
        lkPairs_[2 * (a - 1) + 1] = sub_.log10LikelihoodACGt0;
        keys_[a - 1] = sub_.log10PosteriorACGt0;
    }

    // Each further ALT allele, by decreasing evidence, needs a stronger
    // prior against it. Equal keys keep ALT order.
    const double p1 = log10SumLog10(priors.data() + 1, priors.data() + priors.size());
    order_.resize(alts);
    std::iota(order_.begin(), order_.end(), 0);
    std::stable_sort(order_.begin(), order_.end(), [&](int x, int y) { return keys_[x] > keys_[y]; });
    for (int r = 1; r <= alts; ++r) {
        const int a = order_[r - 1];
        // The log10 prior is multiplied by the rank: if p1 is -3, the first allele gets -3 and the
        // second -6, with the REF side taking the remainder.
        double prior[2] = {std::log10(1.0 - pow10(r * p1)), r * p1};
        normalizeFromLog10(prior, prior + 2, true);
        double post[2] = {prior[0] + lkPairs_[2 * a], prior[1] + lkPairs_[2 * a + 1]};
        normalizeFromLog10(post, post + 2, true);
        // Results go back under the allele's own number, not its rank.
        result.log10PRefByAllele[a] = post[0];
    }

    // Final pass: REF against any ALT.
    for (size_t i = 0; i < samples.size(); ++i) {
        const SampleLikelihoods& s = samples[i];
        SampleLikelihoods& c = collapsed_[i];
        c.ploidy = s.ploidy;
        c.log10GLs.clear();
        if (s.log10GLs.empty()) continue;
        if (!informative(s)) {
            // In the diploid case a flat sample stays in this run with three equal likelihoods,
            // unlike in the runs per allele, so the priors must cover its two chromosomes as well.
            c.log10GLs.assign(diploid ? 3 : s.ploidy + 1, 0.0);
            continue;
        }
        if (diploid) {
            for (auto& g : groups) g.clear();
            for (int y = 0; y <= alts; ++y)
                for (int x = 0; x <= y; ++x) groups[(x > 0) + (y > 0)].push_back(s.log10GLs[y * (y + 1) / 2 + x]);
            c.log10GLs.push_back(groups[0][0]);
            c.log10GLs.push_back(log10SumLog10(groups[1]));
            c.log10GLs.push_back(log10SumLog10(groups[2]));
        } else {
            c.log10GLs.assign(s.ploidy + 1, kNegInf);
            walker_.counts.assign(alts + 1, 0);
            walker_.reset(s.ploidy);
            do {
                // Whatever is not REF is ALT, so the cell number is the ploidy less the REF
                // copies.
                double& cell = c.log10GLs[s.ploidy - walker_.counts[0]];
                cell = approximateLog10SumLog10(cell, s.log10GLs[walker_.index]);
            } while (walker_.next());
        }
        normalizeAndRound(c.log10GLs.data(), c.log10GLs.data() + c.log10GLs.size());
    }
    runBiallelic();
    // Only the site-wide values come from this run; the counts and REF probabilities per allele
    // set above remain.
    result.log10LikelihoodAC0 = sub_.log10LikelihoodAC0;
    result.log10LikelihoodACGt0 = sub_.log10LikelihoodACGt0;
    result.log10PriorAC0 = sub_.log10PriorAC0;
    result.log10PriorACGt0 = sub_.log10PriorACGt0;
    result.log10PosteriorAC0 = sub_.log10PosteriorAC0;
    result.log10PosteriorACGt0 = sub_.log10PosteriorACGt0;
}

// ---- the multinomial model ----

void computeGenotypePosteriors(double* out, const double* log10Freqs, const std::vector<double>& gls, int ploidy,
                               GenotypeAlleleList& walker)
{
    // Adds to each likelihood the multinomial prior ploidy! / (product of n!) times each frequency
    // to the power n. For a diploid heterozygote the factor is 2, for a homozygote 2 / 2 = 1. The
    // walker's alts must be set beforehand, and out needs room for every genotype.
    const double base = log10Factorial<double>(ploidy);
    walker.reset(ploidy);
    do {
        double v = gls[walker.index] + base;
        walker.forEachAllele([&](int a, int n) { v += n * log10Freqs[a] - log10Factorial<double>(n); });
        out[walker.index] = v;
    } while (walker.next());
    // The walker has stopped on the last genotype, so index + 1 is the number of values written.
    normalizeFromLog10(out, out + walker.index + 1, true);
}

// Alternates between expected allele counts under the current frequencies and new frequencies from
// those counts plus the pseudocounts. At least one round runs, whatever maxIterations is. Returns
// whether the counts settled before the limit; the result is filled in either way.
bool AFCalculator::computeMultinomial(int alts, const std::vector<SampleLikelihoods>& samples,
                                      const std::vector<double>& pseudocounts, AFResult& result, int maxIterations)
{
    const int nAlleles = alts + 1;
    PEL_CHECK(alts >= 0 && static_cast<int>(pseudocounts.size()) == nAlleles,
              "(int)alleleCountPseudocounts.size() == alts+1");
    // Likelihood vectors come from the engines; a wrong size would read
    // past them, so it stops the run here rather than corrupting results.
    int maxPloidy = 0;
    for (const SampleLikelihoods& s : samples) {
        if (s.log10GLs.empty()) continue;
        PEL_CHECK(s.ploidy >= 0 && s.log10GLs.size() == static_cast<size_t>(genotypeCount(s.ploidy, nAlleles)),
                  "(int)gl.size() == genotypeCount(ploidy, alts+1)");
        maxPloidy = std::max(maxPloidy, s.ploidy);
    }
    // The buffer is sized once for the largest ploidy; samples of smaller ploidy use its front
    // part.
    posteriors_.resize(std::max(1, genotypeCount(maxPloidy, nAlleles)));
    alleleWalker_.alts = alts;
    // The start gives all alleles the same frequency: with three alleles, log10(1/3), about
    // -0.477.
    log10Freqs_.assign(nAlleles, -std::log10(static_cast<double>(nAlleles)));
    expectedCounts_.assign(nAlleles, 0.0);
    double* post = posteriors_.data();

    // A sample of ploidy 0 has only the empty genotype: it carries no
    // allele and adds nothing to either pass.
    auto used = [](const SampleLikelihoods& s) { return !s.log10GLs.empty() && s.ploidy > 0; };

    bool settled = false;
    emIterations_ = 0;
    do {
        ++emIterations_;
        accumulators_.assign(nAlleles, kNegInf);
        for (const SampleLikelihoods& s : samples) {
            if (!used(s)) continue;
            computeGenotypePosteriors(post, log10Freqs_.data(), s.log10GLs, s.ploidy, alleleWalker_);
            alleleWalker_.reset(s.ploidy);
            do {
                const double pg = post[alleleWalker_.index];
                alleleWalker_.forEachAllele([&](int a, int n) {
                    // A genotype adds its posterior times its copies of the allele, so a certain
                    // 1/1 adds 2 to the count of allele 1.
                    accumulators_[a] = approximateLog10SumLog10(accumulators_[a], lg(n) + pg);
                });
            } while (alleleWalker_.next());
        }
        double largest = 0;
        double total = 0;
        for (int i = 0; i < nAlleles; ++i) {
            const double count = pow10(accumulators_[i]);
            // The expected counts still hold the previous round here, so the change must be
            // measured before they are replaced.
            largest = std::max(largest, std::abs(count - expectedCounts_[i]));
            expectedCounts_[i] = count;
            total += count + pseudocounts[i];
        }
        const double log10Total = std::log10(total);
        for (int i = 0; i < nAlleles; ++i)
            log10Freqs_[i] = std::log10(expectedCounts_[i] + pseudocounts[i]) - log10Total;
        // Settled means that no allele's expected count moved by more than 0.1 copies in this
        // round.
        settled = !(largest > 0.1);
    } while (!settled && emIterations_ < maxIterations);

    result.mleAlleleCounts.clear();
    result.log10PRefByAllele.clear();
    // Expected counts are fractions and are rounded to the nearest whole number, halves upward:
    // 2.5 gives 3.
    for (int i = 1; i <= alts; ++i) result.mleAlleleCounts.push_back(static_cast<int>(std::lround(expectedCounts_[i])));

    absence_.assign(alts, 0.0);
    double noVariant = 0;
    for (const SampleLikelihoods& s : samples) {
        if (!used(s)) continue;
        // The frequencies changed at the end of the last round, so the posteriors are computed
        // once more with the final ones.
        computeGenotypePosteriors(post, log10Freqs_.data(), s.log10GLs, s.ploidy, alleleWalker_);
        presence_.assign(alts, kNegInf);
        alleleWalker_.reset(s.ploidy);
        do {
            const double pg = post[alleleWalker_.index];
            alleleWalker_.forEachAllele([&](int a, int) {
                // Unlike the counting above, the number of copies does not matter here: a genotype
                // adds its posterior once for each ALT allele it contains.
                if (a > 0) presence_[a - 1] = approximateLog10SumLog10(presence_[a - 1], pg);
            });
        } while (alleleWalker_.next());
        for (int i = 0; i < alts; ++i) {
            // Approximate sums can reach or pass probability 1, where the logarithm below has no
            // finite value. Absence is then impossible, and it stays so when later samples are
            // added.
            if (presence_[i] >= 0)
                absence_[i] = kNegInf;
            else
                absence_[i] += std::log10(1 - pow10(presence_[i]));
        }
        // Index 0 is the all-REF genotype, so this sum is the log10 probability that no sample
        // carries a variant: two samples at -1 each give -2.
        noVariant += post[0];
    }

    result.log10PRefByAllele.assign(absence_.begin(), absence_.end());
    // A flat dummy prior: QUAL rests on the posteriors of the samples alone.
    constexpr double kFlatPrior = -1e-10;
    double lk[2] = {noVariant, std::log10(1 - pow10(noVariant))};
    // The same prior is added to both sides, so it cancels when the pair is normalised.
    double posterior[2] = {lk[0] + kFlatPrior, lk[1] + kFlatPrior};
    normalizeFromLog10(lk, lk + 2, true);
    normalizeFromLog10(posterior, posterior + 2, true);
    result.log10LikelihoodAC0 = lk[0];
    result.log10LikelihoodACGt0 = lk[1];
    result.log10PriorAC0 = kFlatPrior;
    result.log10PriorACGt0 = kFlatPrior;
    result.log10PosteriorAC0 = posterior[0];
    result.log10PosteriorACGt0 = posterior[1];
    return settled;
}
