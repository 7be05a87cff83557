#pragma once

#include <memory>
#include <vector>

// A beta-binomial distribution of k successes in n trials, its shapes'
// log beta function computed once. Natural logarithms.
struct BetaBinomial {
    double alpha = 1;
    double beta = 1;
    double logBeta = 0; // lgamma(alpha) + lgamma(beta) - lgamma(alpha + beta)

    BetaBinomial() = default;
    // tableSize > 0 tables the lgamma terms of counts below it: a fixed
    // distribution queried once per record is then a few lookups (the same
    // values, computed once). Copies share the table.
    BetaBinomial(double alpha, double beta, int tableSize = 0);

    // ln P(k | n); NaN when k > n or either is negative. Reentrant: the
    // output pass calls it from every walker.
    double logProbability(int n, int k) const;

private:
    // lgamma(i + alpha), lgamma(i + beta), lgamma(i + alpha + beta) per i.
    std::shared_ptr<const std::vector<double>> terms_;
    int tableSize_ = 0;
};
