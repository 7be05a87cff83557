#pragma once

// A beta-binomial distribution of k successes in n trials, its shapes'
// log beta function computed once. Natural logarithms.
struct BetaBinomial {
    double alpha = 1;
    double beta = 1;
    double logBeta = 0; // lgamma(alpha) + lgamma(beta) - lgamma(alpha + beta)

    BetaBinomial() = default;
    BetaBinomial(double alpha, double beta);

    // ln P(k | n); NaN when k > n or either is negative. Reentrant: the
    // output pass calls it from every walker.
    double logProbability(int n, int k) const;
};
