#include "algo/cnv/segment/StoppingBoundary.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "base/LogSpace.h"

namespace {

constexpr double kLn10 = 2.302585092994045684;

// ln C(a, c), -infinity when the coefficient is 0.
double lnChoose(int64_t a, int64_t c)
{
    if (c < 0 || a < c) return -std::numeric_limits<double>::infinity();
    return log10BinomialCoefficient<double>(static_cast<int>(a), static_cast<int>(c)) * kLn10;
}

double lnCount(int64_t v)
{
    return v > 0 ? std::log(static_cast<double>(v)) : -std::numeric_limits<double>::infinity();
}

// P(X <= x) for X hypergeometric: population n, m successes, draws drawn.
// Boost.Math's own takes a prime factorisation per call, minutes for one
// table at nperm 10000; this sums the terms up from the first possible one
// by their ratio, rescaled so that a start far below the double range still
// adds up, from a log-gamma start. Both agree to about 1e-13, far inside the
// bisection's steps.
double hypergeometricCdf(int64_t n, int64_t m, int64_t draws, int64_t x)
{
    const int64_t first = std::max<int64_t>(0, draws + m - n);
    if (x < first) return 0.0;
    const int64_t last = std::min(x, std::min(m, draws));
    auto lnC = [](int64_t a, int64_t c) {
        return std::lgamma(a + 1.0) - std::lgamma(c + 1.0) - std::lgamma(a - c + 1.0);
    };
    double scale = lnC(m, first) + lnC(n - m, draws - first) - lnC(n, draws);
    double term = 1.0;
    double sum = 1.0;
    for (int64_t k = first; k < last; ++k) {
        term *= static_cast<double>(m - k) * static_cast<double>(draws - k) /
                (static_cast<double>(k + 1) * static_cast<double>(n - m - draws + k + 1));
        sum += term;
        if (term > 1e100) {
            scale += std::log(term);
            sum /= term;
            term = 1.0;
        }
    }
    return std::min(1.0, std::exp(scale + std::log(sum)));
}

}  // namespace

double boundaryExceedProbability(int32_t nperm, int32_t m, int32_t* block, double e)
{
    const int64_t n = nperm;
    for (int32_t i = 0; i < m; ++i) {
        int64_t lo = i == 0 ? 1 : block[i - 1] + 1;
        int64_t hi = n;
        while (hi - lo >= 2) {
            int64_t mid = (lo + hi) / 2;
            double p = 0.0;
            if (i >= m + mid - n) p = hypergeometricCdf(n, m, mid, i);
            if (p <= e)
                hi = mid;
            else
                lo = mid;
        }
        block[i] = static_cast<int32_t>(hi);
    }

    // Each term as the exponential of a sum of logarithms: the coefficients
    // overflow doubles long before nperm does.
    const double lnTotal = lnChoose(n, m);
    auto b = [&](int32_t j) -> int64_t { return block[j]; };
    double prob = 0.0;
    for (int32_t j = 0; j < m; ++j) {
        const double tail = lnChoose(n - b(j), m - j) - lnTotal;
        double lnTerms[4];
        int terms = 0;
        if (j == 0) {
            lnTerms[terms++] = 0.0;
        } else if (j == 1) {
            lnTerms[terms++] = lnCount(b(0));
        } else if (j == 2) {
            lnTerms[terms++] = lnChoose(b(0), 2);
            lnTerms[terms++] = lnCount(b(0)) + lnCount(b(1) - b(0));
        } else {
            const int64_t b3 = b(j - 3), b2 = b(j - 2), b1 = b(j - 1);
            lnTerms[terms++] = lnChoose(b3, j);
            lnTerms[terms++] = lnCount(b1 - b3) + lnChoose(b3, j - 1);
            lnTerms[terms++] = lnChoose(b3, j - 2) + lnCount(b2 - b3) + lnCount(b1 - b2);
            lnTerms[terms++] = lnChoose(b3, j - 2) + lnChoose(b2 - b3, 2);
        }
        for (int t = 0; t < terms; ++t) prob += std::exp(lnTerms[t] + tail);
    }
    return prob;
}

int64_t boundaryRejections(int32_t nperm, double alpha)
{
    return static_cast<int64_t>(std::floor(nperm * alpha));
}

void buildStoppingBoundary(std::vector<int32_t>& table, int32_t nperm, double alpha, double eta)
{
    if (!table.empty()) return;
    const int32_t mo = static_cast<int32_t>(boundaryRejections(nperm, alpha)) + 1;
    table.assign(static_cast<size_t>(mo) * (mo + 1) / 2, 0);
    table[0] = nperm - static_cast<int32_t>(nperm * eta);
    double base = eta;
    for (int32_t m = 2; m <= mo; ++m) {
        int32_t* block = table.data() + static_cast<size_t>(m) * (m - 1) / 2;
        double hi = 1.1 * base;
        double pHi = boundaryExceedProbability(nperm, m, block, hi);
        double lo = 0.25 * base;
        double pLo = boundaryExceedProbability(nperm, m, block, lo);
        while ((hi - lo) / lo > 0.01) {
            double level = lo + (hi - lo) * (eta - pLo) / (pHi - pLo);
            double p = boundaryExceedProbability(nperm, m, block, level);
            if (p > eta) {
                hi = level;
                pHi = p;
            } else {
                lo = level;
                pLo = p;
            }
            base = level;
        }
    }
}

const std::vector<int32_t>& stoppingBoundary(int32_t nperm, double alpha, double eta)
{
    static std::map<std::tuple<int32_t, double, double>, std::vector<int32_t>> tables;
    std::vector<int32_t>& table = tables[{nperm, alpha, eta}];
    buildStoppingBoundary(table, nperm, alpha, eta);
    return table;
}
