#include "algo/onco/orientation/BetaBinomial.h"

#include <cmath>

#include "base/LogSpace.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;

// lgamma_r, not lgamma: no write to the shared signgam.
double lnGamma(double x)
{
    int sign = 0;
    return lgamma_r(x, &sign);
}

} // namespace

BetaBinomial::BetaBinomial(double a, double b)
    : alpha(a), beta(b), logBeta(lnGamma(a) + lnGamma(b) - lnGamma(a + b))
{
}

double BetaBinomial::logProbability(int n, int k) const
{
    // NaN from the coefficient (k > n, negatives) carries through.
    const double lnChoose = log10BinomialCoefficient(n, k) / kLog10E;
    return lnChoose + lnGamma(k + alpha) + lnGamma(n - k + beta) - lnGamma(n + alpha + beta) - logBeta;
}
