/*
 * Turns plain counts and model values into filter probabilities, keeping no state between calls.
 * The slippage and base-error functions each evaluate one distribution tail. The germline function
 * weighs heterozygous and homozygous germline genotypes against a somatic variant, adding the
 * terms in log10 and normalising last.
 */
#include "algo/onco/tnfilter/SomaticFilterMath.h"

#include <cmath>
#include <limits>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/special_functions/beta.hpp>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "base/LogSpace.h"

namespace {

constexpr double kLog10E = SomaticClustering::kLog10E;
constexpr double kHomozygousFraction = 0.9;

} // namespace

double slippageLogProbability(int refCount, int altCount, double rate)
{
    return std::log(boost::math::ibeta(altCount + 1.0, refCount + 1.0, rate));
}

double errorPValue(int depth, int k, int q)
{
    // Below, k - 1 would be -1, outside the binomial's domain. For depth 10, k = 1 and q = 20 the
    // result is 1 - 0.99^10, about 0.096.
    if (k == 0) return 1;
    // The shared table where it reaches; beyond it the same formula.
    const double e = q < kQualToErrorProbSize ? qualToErrorProb<double>()[q] : std::pow(10.0, -q / 10.0);
    const boost::math::binomial_distribution<double> errors(depth, e);
    return 1 - boost::math::cdf(errors, k - 1);
}

GermlineTerms germlineTerms(double f, int depth, int k, double af, double maf, double normalLogOdds,
                            double somaticLogLikelihood, double logPrior)
{
    GermlineTerms t;
    const double haplotypes[2] = {log10BinomialProbability(depth, k, std::log10(maf)),
                                  log10BinomialProbability(depth, k, std::log10(1 - maf))};
    t.h = log10SumLog10(haplotypes, haplotypes + 2);
    const double notSomatic = std::log(1 - std::exp(logPrior));
    // ln(1/2 10^h) = ln 1/2 + h ln 10.
    t.het = notSomatic + std::log(2 * f * (1 - f)) + std::log(0.5) + t.h / kLog10E - somaticLogLikelihood -
            normalLogOdds;
    // Genotype frequencies follow Hardy-Weinberg: 2f(1 - f) above, f^2 here, (1 - f)^2 below. A
    // term of -infinity adds nothing to the sum.
    t.hom = af >= kHomozygousFraction ? notSomatic + 2 * std::log(f) - normalLogOdds
                                      : -std::numeric_limits<double>::infinity();
    const double terms[2] = {t.het * kLog10E, t.hom * kLog10E};
    t.g = log10SumLog10(terms, terms + 2);
    t.s = (logPrior + 2 * std::log(1 - f)) * kLog10E;
    double gs[2] = {t.g, t.s};
    normalizeFromLog10(gs, gs + 2);
    t.value = gs[0];
    return t;
}
