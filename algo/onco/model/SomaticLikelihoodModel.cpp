/*
 * Fits a Dirichlet over a site's alleles to a matrix of read likelihoods and scores how well the
 * fitted model explains the reads. The public functions check the sizes and pass raw pointers to
 * the file-local ones, which do not check again. There, fit alternates between turning
 * pseudocounts into allele weights and sharing the reads out by those weights, and evidence scores
 * its result. The odds come from one evidence for all alleles and one more per alternate allele
 * left out. A workspace carries the buffers between these steps, and each evidence overwrites its
 * alpha, weights and counts but leaves the prior and the matrices alone.
 */
#include "algo/onco/model/SomaticLikelihoodModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/Error.h"
#include "base/LogSpace.h"

namespace onco {

namespace {

constexpr double kLog10E = 0.4342944819032518;
constexpr double kEulerGamma = 0.5772156649015329;
// Bound on the summed change of the pseudocounts in one pass, as a share of their new total. With
// 30 usable reads and two priors of 1 the total is 32, so a fit settles once a pass moves less
// than 0.032.
constexpr double kSettleFraction = 0.001;
// Smaller responsibilities are left out of the entropy: at 1e-8 a term is only about -8e-8, and at
// 0 it would be 0 * -inf, a NaN.
constexpr double kMinResponsibility = 1e-8;

void require(bool cond, const char* text)
{
    if (!cond) throw InvalidArgument(text);
}

// nRead * nAllele == size, without the product wrapping round.
bool matrixFits(uint64_t nRead, uint64_t nAllele, size_t size)
{
    uint64_t cells = 0;
    // A wrapped product could match by accident: 2^32 reads by 2^32 alleles would give 0 cells and
    // pass for an empty vector.
    return !__builtin_mul_overflow(nRead, nAllele, &cells) && cells == size;
}

// lgamma_r: the plain lgamma writes a process-wide sign, which threads
// calling the model at once would race on.
double lnGamma(double x)
{
    int sign = 0;
    return lgamma_r(x, &sign);
}

// The weights do not sum to 1. For alpha {1, 1}, psi(1) - psi(2) is -1, so each weight is exp(-1),
// about 0.368, where the mean fraction is 0.5. Each alpha must be positive, or digamma throws.
void weightsOf(const double* alpha, uint64_t n, double* w)
{
    // Without alleles the total would be 0, which digamma rejects.
    if (n == 0) return;
    double total = 0;
    for (uint64_t j = 0; j < n; ++j) total += alpha[j];
    const double psiTotal = digamma(total);
    for (uint64_t j = 0; j < n; ++j) w[j] = std::exp(digamma(alpha[j]) - psiTotal);
}

// An empty or not finite weighted sum: every weighted likelihood of the read
// underflowed (or one was not a number), so its responsibilities are 0/0.
bool usable(double s) { return s > 0 && s < std::numeric_limits<double>::infinity(); }

// Leaves the weights of alpha in w and the counts in counts, both with room for nAllele values. A
// usable read adds 1 in total: with equal weights, a row {1, 0.25} adds 0.8 and 0.2. Dividing by
// the row's own sum also cancels any scale the row carries.
void effectiveCounts(uint64_t nRead, uint64_t nAllele, const double* lik, const double* alpha, double* w,
                     double* counts)
{
    weightsOf(alpha, nAllele, w);
    for (uint64_t j = 0; j < nAllele; ++j) counts[j] = 0;
    for (uint64_t r = 0; r < nRead; ++r) {
        const double* row = lik + r * nAllele;
        double s = 0;
        for (uint64_t j = 0; j < nAllele; ++j) s += w[j] * row[j];
        if (!usable(s)) continue;
        for (uint64_t j = 0; j < nAllele; ++j) counts[j] += w[j] * row[j] / s;
    }
}

// The fixed point of posterior = counts(posterior) + prior from all ones.
bool fit(uint64_t nRead, uint64_t nAllele, const double* lik, const double* prior, std::vector<double>& posterior,
         SomaticFitWorkspace& ws)
{
    // Starting from ones makes the result independent of what the vector held before, which in
    // evidence is the previous fit's alpha.
    posterior.assign(nAllele, 1.0);
    if (nAllele == 0) return true;
    ws.counts.resize(nAllele);
    ws.weights.resize(nAllele);
    // At least one pass runs even at a cap of 0 or below, so the reads and the prior always enter
    // the result.
    for (int pass = 0; pass < std::max(ws.maxIterations, 1); ++pass) {
        effectiveCounts(nRead, nAllele, lik, posterior.data(), ws.weights.data(), ws.counts.data());
        double change = 0, total = 0;
        for (uint64_t j = 0; j < nAllele; ++j) {
            // An allele that no read supports has a count of 0, so only a positive prior keeps its
            // pseudocount valid for digamma in the next pass.
            const double next = ws.counts[j] + prior[j];
            change += std::abs(next - posterior[j]);
            total += next;
            posterior[j] = next;
        }
        if (change < kSettleFraction * total) return true;
    }
    // The posterior keeps the values of the last pass, and evidence goes on to use them whether or
    // not the fit settled.
    ++ws.unsettledFits;
    return false;
}

// Adds two parts: the log normalizer of the prior Dirichlet less that of the fitted one, and per
// read the expected log10 likelihood less the sum of rho * log10(rho). The prior must not be
// ws.alpha, which the fit overwrites before the prior is read here.
double evidence(uint64_t nRead, uint64_t nAllele, const double* log10L, const double* lik,
                const std::vector<double>& prior, SomaticFitWorkspace& ws)
{
    if (nAllele == 0) return 0;
    fit(nRead, nAllele, lik, prior.data(), ws.alpha, ws);
    const std::vector<double>& alpha = ws.alpha;
    double priorSum = 0, alphaSum = 0, p = 0, q = 0;
    for (uint64_t j = 0; j < nAllele; ++j) {
        priorSum += prior[j];
        alphaSum += alpha[j];
        p -= lnGamma(prior[j]);
        q -= lnGamma(alpha[j]);
    }
    p += lnGamma(priorSum);
    q += lnGamma(alphaSum);

    double* w = ws.weights.data();
    // The fit leaves the weights of the pseudocounts before its last update, so they are taken
    // again from the final alpha.
    weightsOf(alpha.data(), nAllele, w);
    double sum = 0;
    for (uint64_t r = 0; r < nRead; ++r) {
        const double* row = lik + r * nAllele;
        const double* row10 = log10L + r * nAllele;
        double s = 0;
        for (uint64_t j = 0; j < nAllele; ++j) s += w[j] * row[j];
        if (!usable(s)) continue;
        const double inv = 1 / s;
        double expected = 0, entropy = 0;
        for (uint64_t j = 0; j < nAllele; ++j) {
            const double rho = w[j] * row[j] * inv;
            // A zero responsibility weighs nothing, even against a log10
            // likelihood of -infinity.
            if (rho > 0) expected += rho * row10[j];
            if (rho >= kMinResponsibility) entropy += rho * std::log10(rho);
        }
        // The entropy variable is zero or negative, so subtracting it raises the sum: a read split
        // evenly between two alleles gains about 0.301.
        sum += expected - entropy;
    }
    // The gamma terms are natural logarithms and the read terms are already log10, so only the
    // former are converted.
    return p * kLog10E - q * kLog10E + sum;
}

// Linear values of each row relative to its largest entry; a row without a
// finite entry becomes zeros, which the fit skips.
void raiseRows(uint64_t nRead, uint64_t nAllele, const double* log10L, double* out)
{
    for (uint64_t r = 0; r < nRead; ++r) {
        const double* row = log10L + r * nAllele;
        double top = -std::numeric_limits<double>::infinity();
        for (uint64_t j = 0; j < nAllele; ++j)
            if (row[j] > top) top = row[j];
        double* dst = out + r * nAllele;
        // A row {-400, -401} becomes {1, 0.1}, where raising the entries directly would underflow
        // to zeros and lose the read.
        for (uint64_t j = 0; j < nAllele; ++j) dst[j] = std::isfinite(top) ? pow10(row[j] - top) : 0.0;
    }
}

}  // namespace

double digamma(double x)
{
    // A NaN fails this comparison too, so it throws instead of spreading.
    require(x > 0, "x > 0.");
    if (x <= 1e-5) return -1 / x - kEulerGamma;
    // The recursion psi(x) = psi(x + 1) - 1/x, unrolled: the arguments on the
    // way up, then the reciprocals taken off from the top down.
    double steps[50];
    // From just above 1e-5 it takes 49 steps to reach 49, so the 50 slots are enough.
    int n = 0;
    while (x < 49) {
        steps[n++] = x;
        x = x + 1;
    }
    // ln x - 1/(2x) - 1/(12x^2) + 1/(120x^4) - 1/(252x^6): the asymptotic
    // series to the x^-6 term, within 1e-15 at 49.
    const double b = 1 / (x * x);
    double v = (std::log(x) - 0.5 / x) - ((b / 252 - 0.008333333333333333) * b + 0.08333333333333333) * b;
    while (n > 0) v = v - 1 / steps[--n];
    return v;
}

void expectedFractionWeights(const std::vector<double>& alpha, std::vector<double>& out)
{
    out.resize(alpha.size());
    weightsOf(alpha.data(), alpha.size(), out.data());
}

void getEffectiveCounts(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                        const std::vector<double>& alpha, std::vector<double>& counts)
{
    require(matrixFits(nRead, nAllele, likelihoods.size()), "likelihoods.size() == nRead * nAllele");
    require(alpha.size() == nAllele, "pseudocounts.size() == nAllele");
    std::vector<double> w(nAllele);
    counts.resize(nAllele);
    effectiveCounts(nRead, nAllele, likelihoods.data(), alpha.data(), w.data(), counts.data());
}

// The posterior must be a different vector from the prior and from the workspace's counts and
// weights, since it is set to ones before the prior is read.
bool getAlleleFractionsPosterior(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                                 const std::vector<double>& priorPseudocounts, std::vector<double>& posterior,
                                 SomaticFitWorkspace& ws)
{
    require(matrixFits(nRead, nAllele, likelihoods.size()), "likelihoods.size() == nRead * nAllele");
    require(priorPseudocounts.size() == nAllele, "priorPseudocounts.size() == nAllele");
    return fit(nRead, nAllele, likelihoods.data(), priorPseudocounts.data(), posterior, ws);
}

// The local workspace has the default iteration cap, and its count of unsettled fits is dropped,
// so the return value alone reports one.
bool getAlleleFractionsPosterior(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                                 const std::vector<double>& priorPseudocounts, std::vector<double>& posterior)
{
    SomaticFitWorkspace ws;
    return getAlleleFractionsPosterior(nRead, nAllele, likelihoods, priorPseudocounts, posterior, ws);
}

// On return ws.alpha holds the fitted pseudocounts if there are alleles.
double log10Evidence(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts,
                     SomaticFitWorkspace& ws)
{
    require(matrixFits(nRead, nAllele, log10Likelihoods.size()), "log10Likelihoods.size() == nRead*nAllele");
    require(likelihoods.size() == log10Likelihoods.size(), "likelihoods.size() == log10Likelihoods.size()");
    require(priorPseudocounts.size() == nAllele, "priorPseudocounts.size() == nAllele");
    return evidence(nRead, nAllele, log10Likelihoods.data(), likelihoods.data(), priorPseudocounts, ws);
}

double log10Evidence(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts)
{
    SomaticFitWorkspace ws;
    return log10Evidence(nRead, nAllele, log10Likelihoods, likelihoods, priorPseudocounts, ws);
}

// Runs one fit per allele: the full model, then one for each alternate left out. With no reads
// each posterior equals its prior, and the odds are all 0.
void alleleLog10Odds(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     std::vector<double>& out, SomaticFitWorkspace& ws)
{
    require(matrixFits(nRead, nAllele, log10Likelihoods.size()), "log10Likelihoods.size() == nRead*nAllele");
    out.resize(nAllele > 1 ? nAllele - 1 : 0);
    if (nAllele < 2) return;
    ws.linear.resize(log10Likelihoods.size());
    raiseRows(nRead, nAllele, log10Likelihoods.data(), ws.linear.data());
    ws.prior.assign(nAllele, 1.0);
    const double full = evidence(nRead, nAllele, log10Likelihoods.data(), ws.linear.data(), ws.prior, ws);

    const uint64_t kept = nAllele - 1;
    // Every reduced model has the same number of alleles, so one flat prior serves them all. It
    // replaces the full model's prior, which is no longer needed.
    ws.prior.assign(kept, 1.0);
    ws.reducedLog10.resize(nRead * kept);
    ws.reducedLinear.resize(nRead * kept);
    for (uint64_t a = 1; a < nAllele; ++a) {
        double* dst = ws.reducedLog10.data();
        double* lin = ws.reducedLinear.data();
        for (uint64_t r = 0; r < nRead; ++r) {
            const double* row = log10Likelihoods.data() + r * nAllele;
            const double* rowLin = ws.linear.data() + r * nAllele;
            // Two maxima tell whether the removed allele alone held the row's top. For a row
            // {-400, 0} without allele 1, the old linear value of allele 0 is 0 and the read would
            // be skipped; raised against -400 it becomes 1.
            double top = -std::numeric_limits<double>::infinity(), keptTop = top;
            for (uint64_t j = 0; j < nAllele; ++j) {
                if (row[j] > top) top = row[j];
                if (j != a && row[j] > keptTop) keptTop = row[j];
            }
            for (uint64_t j = 0; j < nAllele; ++j) {
                if (j == a) continue;
                *dst++ = row[j];
                // Raised again only where the removed allele was the row's
                // largest: the rest keeps its linear values.
                *lin++ = keptTop == top ? rowLin[j] : std::isfinite(keptTop) ? pow10(row[j] - keptTop) : 0.0;
            }
        }
        // Positive odds mean that the reads are better explained with allele a than without it.
        out[a - 1] = full - evidence(nRead, kept, ws.reducedLog10.data(), ws.reducedLinear.data(), ws.prior, ws);
    }
}

void alleleLog10Odds(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     std::vector<double>& out)
{
    SomaticFitWorkspace ws;
    alleleLog10Odds(nRead, nAllele, log10Likelihoods, out, ws);
}

}  // namespace onco
