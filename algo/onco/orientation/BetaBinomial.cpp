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

BetaBinomial::BetaBinomial(double a, double b, int tableSize)
    : alpha(a), beta(b), logBeta(lnGamma(a) + lnGamma(b) - lnGamma(a + b))
{
    if (tableSize <= 0) return;
    auto terms = std::make_shared<std::vector<double>>(3 * static_cast<size_t>(tableSize));
    for (int i = 0; i < tableSize; ++i) {
        // The arguments exactly as logProbability forms them.
        double* t = terms->data() + 3 * static_cast<size_t>(i);
        t[0] = lnGamma(i + alpha);
        t[1] = lnGamma(i + beta);
        t[2] = lnGamma(i + alpha + beta);
    }
    terms_ = std::move(terms);
    tableSize_ = tableSize;
}

double BetaBinomial::logProbability(int n, int k) const
{
    // NaN from the coefficient (k > n, negatives) carries through.
    const double lnChoose = log10BinomialCoefficient(n, k) / kLog10E;
    if (k >= 0 && k <= n && n < tableSize_) {
        const double* t = terms_->data();
        return lnChoose + t[3 * static_cast<size_t>(k)] + t[3 * static_cast<size_t>(n - k) + 1] -
               t[3 * static_cast<size_t>(n) + 2] - logBeta;
    }
    return lnChoose + lnGamma(k + alpha) + lnGamma(n - k + beta) - lnGamma(n + alpha + beta) - logBeta;
}
