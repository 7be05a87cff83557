#pragma once

// One component of a Gaussian mixture over n annotations: a multivariate
// normal with its variational-Bayes hyper-parameters, and the maximisation
// step that re-estimates all components of a model from the data in parts
// on the pool. Matrices are n x n, row-major, in plain vectors.
//
// Numeric failures are the standard std::domain_error ("Singular matrix",
// "Failed matrix inverse"); callers end the run with them as with any error.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/vqsr/model/Datum.h"

class thread_coop;
namespace JavaUtil {
class Random;
}

class MultivariateGaussian {
public:
    explicit MultivariateGaussian(int32_t n);
    virtual ~MultivariateGaussian() = default;
    MultivariateGaussian(const MultivariateGaussian&) = default;
    MultivariateGaussian& operator=(const MultivariateGaussian&) = default;

    // mu[d] uniform in [-4, 4).
    void randomizeMean(JavaUtil::Random& rng);
    // sigma = L L^T for a random lower-triangular L with magnitudes in
    // [0.55, 1.8) and random signs.
    void randomizeSigma(JavaUtil::Random& rng);
    // precision = sigma^-1 (Cholesky); throws std::domain_error.
    void invertSigma();
    // Adds eps to the diagonal until sigma factorises (at most n times),
    // then inverts whatever the outcome; says whether it factorised.
    bool regularizeSigma(double eps);
    void prepareForScoring();
    void prepareForUpdate(double sumLambda);
    // log10 density of the datum's values, with cachedDenomLog10.
    double logDensity10(const Datum& d) const { return logDensity10(d.values.data()); }
    double logDensity10(const double* x) const;
    void print(FILE* out, const char* prefix) const;

    // sum_i log(C[i][i]) of a Cholesky factor of sigma (natural logarithm);
    // throws "Singular matrix" when sigma does not factorise.
    double logDetHalf() const;

    int32_t dim;
    std::vector<double> mu;
    std::vector<double> sigma;     // covariance (or inverse Wishart scale while training)
    std::vector<double> precision; // sigma^-1, times hp_a when prepared for an update
    double probSum = 0.0;
    double hp_a = 0.0;
    double hp_b = 0.0;
    double hp_lambda = 0.0;
    double cachedDenomLog10 = 0.0;
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    BayesianMultivariateGaussian(int32_t n, double priorCounts, double shrinkage, double dirichlet);

    void resetPartials(int32_t parts, bool plain);
    void finishMean(int32_t parts, const std::vector<double>& m0, double shrinkage);
    void finishSigma(int32_t parts, const std::vector<double>& m0, const std::vector<double>& W0, bool plain,
                     double shrinkage, double dirichlet, double priorCounts);

    std::vector<double> shrinkTerm;
    std::vector<double> scatter;
    double meanWeight = 0.0;
    double priorWeight = 0.0;
    std::vector<double> partProb;                 // by part
    std::vector<std::vector<double>> partSums;    // by part: n
    std::vector<std::vector<double>> partScatter; // by part: n x n, upper triangle
};

using Components = std::vector<BayesianMultivariateGaussian*>;

// The per-part tasks of the maximisation step, for components kFirst to
// kLast - 1; resp[k][i] is component k's responsibility for datum i. A
// component's sums do not depend on the others', so a part may be split by
// component without changing a bit.
void accumulateMeans(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& resp,
                     const Components& comps, int32_t first, int32_t last, int32_t part, size_t kFirst,
                     size_t kLast);
void accumulateScatter(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& resp,
                       const Components& comps, int32_t first, int32_t last, int32_t part, size_t kFirst,
                       size_t kLast);

// Groups the components of a part are split into, so that a pass has a
// task for every pool thread even when the data make fewer parts.
int32_t componentGroups(int32_t parts, int32_t components, int32_t threads);

// The maximisation step: variational-Bayes (plain = false) or maximum
// likelihood (plain = true). Depends on partsize, not on the pool size.
void maximizeComponents(const std::vector<Datum*>& data, const std::vector<std::vector<double>>& resp,
                        const Components& comps, const std::vector<double>& m0, const std::vector<double>& W0,
                        thread_coop* pool, double shrinkage, double dirichlet, double priorCounts,
                        int32_t partsize, bool plain);
