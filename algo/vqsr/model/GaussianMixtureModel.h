#pragma once

// A Gaussian mixture over the annotations, trained by variational-Bayes EM
// after a k-means initialisation. Every pass over the data runs in parts of
// `partsize` on the pool; partial results are summed in part order, so a
// fixed seed and partsize give the same model and scores at any pool size
// (and, with `consistent`, at any partsize).

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/vqsr/model/Datum.h"
#include "algo/vqsr/model/MultivariateGaussian.h"

class thread_coop;
namespace JavaUtil {
class Random;
}

class GaussianMixtureModel {
public:
    // K components over n annotations. Throws InvalidArgument for options
    // the model cannot run with (max_iter below 1, partsize below 1).
    GaussianMixtureModel(int32_t K, int32_t n, const ModelParams& params, JavaUtil::Random& rng);
    virtual ~GaussianMixtureModel();
    GaussianMixtureModel(const GaussianMixtureModel&) = delete;
    GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

    void train(const std::vector<Datum*>& data);
    // negative = false: lod = log10 likelihood; true: lod becomes the log
    // odds against this model. Read scoringOk afterwards.
    void scoreData(const std::vector<Datum*>& data, bool negative);
    // log10 density of annotation a alone under the mixture; NaN when missing.
    double scoreAnnotation(const Datum& d, uint32_t a) const;
    void print(FILE* out) const;

    int32_t numGaussians;
    ModelParams params;
    std::vector<double> priorMean;  // m0
    std::vector<double> priorScale; // W0
    std::vector<BayesianMultivariateGaussian*> gaussians; // owned
    std::vector<double> mixtureWeightLog10;
    std::vector<std::vector<double>> responsibilities; // [k][i]
    bool scoringReady = false;
    std::atomic<bool> scoringOk{true};
    JavaUtil::Random& rng;
    thread_coop* pool = nullptr; // set by the caller; not owned

    // Steps of train, public for tests.
    void initialize(const std::vector<Datum*>& data, int32_t kmeansIter);
    void assignClusters(const std::vector<Datum*>& data);
    void updateClusterMeans(const std::vector<Datum*>& data);
    void expectation(const std::vector<Datum*>& data);
    double updateMixtureWeights();
    void finalMaximization(const std::vector<Datum*>& data);
    void scoreRange(const std::vector<Datum*>& data, int32_t first, int32_t last, bool negative,
                    JavaUtil::Random& g);
    double scoreDatum(Datum& d, JavaUtil::Random& g) const;
    double scoreDatumMarginal(Datum& d, JavaUtil::Random& g) const;

private:
    // The mixture at x as m + log10(s): m the first largest of
    // w_k + density_k, s = sum_k 10^(w_k + density_k - m).
    void mixtureSum(const double* x, double& m, double& s) const;
};

// Writes every datum's culprit: the annotation where the positive model
// trails the negative one most (-1 when none can be scored).
void findCulprits(const std::vector<Datum*>& data, const GaussianMixtureModel& positive,
                  const GaussianMixtureModel& negative);
