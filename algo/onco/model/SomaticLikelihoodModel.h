#pragma once

// The allele fractions of one sample at one site as a Dirichlet distribution
// over the site's alleles, fitted to per-read allele likelihoods by
// mean-field variational inference: the posterior pseudocounts, the log10
// evidence of the reads, and per alternate allele the log10 odds that it is
// present (the tumour log odds of the assembly caller).
//
// Likelihood matrices are flat and read-major: read r, allele a at
// r * nAllele + a; allele 0 is the reference. Every function is pure and may
// run on any number of threads at once. A size that does not match, or a
// digamma argument that is not positive, throws InvalidArgument naming the
// broken condition.

#include <cstdint>
#include <vector>

namespace onco {

// A fit that has not settled after this many passes stops there.
inline constexpr int kSomaticFitMaxIterations = 1000;

// Scratch of the fit and the odds, owned by the caller (one per engine) and
// reused site after site, so that a site allocates nothing once the vectors
// have grown to its size.
struct SomaticFitWorkspace {
    std::vector<double> weights;
    std::vector<double> counts;
    std::vector<double> next;
    std::vector<double> alpha;
    std::vector<double> prior;
    std::vector<double> linear;
    std::vector<double> reducedLog10;
    std::vector<double> reducedLinear;
    // The passes a fit may take before it stops unsettled.
    int maxIterations = kSomaticFitMaxIterations;
    // Fits stopped that way; the owner adds them up and warns once at the
    // end of the run.
    uint64_t unsettledFits = 0;
};

// psi(x) for x > 0 by the recursion psi(x) = psi(x + 1) - 1/x up to 49 and an
// asymptotic series there; -1/x - gamma below 1e-5.
double digamma(double x);

// out[j] = exp(psi(alpha_j) - psi(sum of alpha)).
void expectedFractionWeights(const std::vector<double>& alpha, std::vector<double>& out);

// The expected allele counts under the fractions of alpha: each read adds
// its responsibilities. A read whose weighted likelihoods sum to 0 (all of
// them underflowed) or to no finite number says nothing and is skipped.
void getEffectiveCounts(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                        const std::vector<double>& alpha, std::vector<double>& counts);

// The posterior pseudocounts given linear likelihoods and the prior; false
// when the fit stopped at the iteration cap without settling (the
// workspace form also counts it).
bool getAlleleFractionsPosterior(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                                 const std::vector<double>& priorPseudocounts, std::vector<double>& posterior);
bool getAlleleFractionsPosterior(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                                 const std::vector<double>& priorPseudocounts, std::vector<double>& posterior,
                                 SomaticFitWorkspace& ws);

// log10 of the evidence of the reads under the model. likelihoods holds the
// linear values of log10Likelihoods, each read's row possibly scaled by its
// own factor (the factor cancels). 0 without alleles.
double log10Evidence(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts);
double log10Evidence(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts,
                     SomaticFitWorkspace& ws);

// out[a - 1]: the log10 odds of the model with all alleles against the model
// without allele a, for a = 1 .. nAllele - 1 (flat priors of 1). Each read's
// row is raised to linear scale relative to its largest entry, so rows far
// below 1e-308 keep their information. Empty for fewer than two alleles.
void alleleLog10Odds(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     std::vector<double>& out);
void alleleLog10Odds(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     std::vector<double>& out, SomaticFitWorkspace& ws);

}  // namespace onco
