/*
 * Fits a weighted set of Gaussians to annotation vectors, then scores data against the fit in
 * log10 space. Training seeds the means by k-means, alternates between sharing each datum out
 * among the components and refitting them from those shares, and ends with a refit whose prior
 * arguments are zero. Scoring follows training and takes two models in turn: the positive one
 * writes lod, then the negative one turns it into log odds. The steps hand state on through the
 * components, responsibilities and mixture weights. Draws from the shared generator are kept off
 * the pool, so their order does not depend on thread timing.
 */
#include "algo/vqsr/model/GaussianMixtureModel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>

#include "algo/vqsr/model/model_internal.h"
#include "base/Error.h"
#include "base/JavaRandom.h"
#include "base/LogSpace.h"

using vqsr_internal::partCount;
using vqsr_internal::runParts;

namespace {

// Times z * z this is log10 of exp(-z * z / 2): z = 2 gives 4 * -0.21715 = -0.869.
constexpr double kMinusHalfLog10E = -0.21714724095162588;
constexpr double kSqrtTwoPi = 2.5066282746310002;

// Data per task of the passes that work datum by datum (the expectation,
// the k-means assignment, the culprits).
constexpr int32_t kExpectationChunk = 8192;

// 10^x, skipping the library's slow underflow path where the result is 0
// anyway: 10^-400 is far below half the smallest subnormal (about 10^-323.6).
double pow10Underflow(double x)
{
    return x < -400.0 ? 0.0 : pow10(x);
}

// Index of the first maximum (NaN entries never win over an earlier value).
size_t firstMax(const double* r, size_t K)
{
    // A NaN in entry 0 stays the result, since no comparison with it succeeds. The callers then
    // subtract a NaN maximum; a NaN further back reaches their sum instead. Either way the score
    // becomes NaN and scoreRange notices it.
    size_t best = 0;
    for (size_t k = 1; k < K; ++k)
        if (r[k] > r[best]) best = k;
    return best;
}

// The seed of part j's generator, from the draw d of the model's generator.
int32_t partSeed(int32_t d, int32_t j)
{
    // The shift and the sums are done unsigned so that they wrap instead of overflowing, while d
    // >> 2 keeps the sign of d. For one d, different j give different seeds, because adding a
    // constant and the exclusive or with ud both map distinct values to distinct values.
    const auto ud = static_cast<uint32_t>(d);
    const uint32_t mix =
        static_cast<uint32_t>(j) + 0x9E3779B9u + (ud << 6) + static_cast<uint32_t>(d >> 2);
    return static_cast<int32_t>(ud ^ mix);
}

void refuseBelowOne(const char* option, int32_t value)
{
    if (value >= 1) return;
    const std::string text = std::to_string(value);
    throw InvalidArgument(format_message("%s: %s val %s is %s\n", "GaussianMixtureModel", option, text.c_str(),
                                         "not an integer >= 1"));
}

} // namespace

GaussianMixtureModel::GaussianMixtureModel(int32_t K, int32_t n, const ModelParams& p, JavaUtil::Random& rng)
    : numGaussians(K), params(p), priorMean(static_cast<size_t>(n), 0.0),
      priorScale(static_cast<size_t>(n) * n, 0.0), rng(rng)
{
    // Training reads the responsibilities of at least one expectation step,
    // and every pass cuts the data into parts of at least one datum.
    refuseBelowOne("max_iter", params.max_iter);
    refuseBelowOne("partsize", params.partsize);
    // All checks stand before the first component is created: a constructor that throws does not
    // run the destructor, so components made earlier would leak. K must also be positive before it
    // is cast to size_t and used as a divisor.
    refuseBelowOne("number of gaussians", K);
    for (int32_t i = 0; i < n; ++i) priorScale[static_cast<size_t>(i) * n + i] = 1.0 / 200.0;
    gaussians.reserve(static_cast<size_t>(K));
    for (int32_t k = 0; k < K; ++k)
        gaussians.push_back(
            new BayesianMultivariateGaussian(n, params.prior_counts, params.shrinkage, params.dirichlet));
    // Equal weights to start with, so the first delta of updateMixtureWeights is measured from
    // here: K = 4 gives log10(0.25) = -0.602 for each component.
    mixtureWeightLog10.assign(static_cast<size_t>(K), std::log10(1.0 / K));
    responsibilities.assign(static_cast<size_t>(K), {});
}

GaussianMixtureModel::~GaussianMixtureModel()
{
    for (BayesianMultivariateGaussian* g : gaussians) delete g;
}

void GaussianMixtureModel::initialize(const std::vector<Datum*>& data, int32_t kmeansIter)
{
    // The components draw from the shared generator in index order; changing the order of these
    // loops changes the model that a given seed produces.
    for (BayesianMultivariateGaussian* g : gaussians) g->randomizeMean(rng);
    for (int32_t i = 0; i < kmeansIter; ++i) {
        assignClusters(data);
        updateClusterMeans(data);
    }
    // The covariances are drawn last because the k-means passes compare plain squared distances to
    // mu and do not read sigma.
    for (BayesianMultivariateGaussian* g : gaussians) {
        g->probSum = 1.0 / numGaussians;
        g->randomizeSigma(rng);
    }
}

void GaussianMixtureModel::assignClusters(const std::vector<Datum*>& data)
{
    const auto N = static_cast<int32_t>(data.size());
    // Per datum, like the expectation pass: cut finer than partsize.
    runParts(pool, N, std::min(params.partsize, kExpectationChunk), [&](int32_t, int32_t first, int32_t last) {
        for (int32_t i = first; i < last; ++i) {
            Datum& d = *data[i];
            const double* x = d.values.data();
            // The strict comparison below gives ties to the lower index. A datum whose distances
            // are all NaN or infinite keeps a null cluster, and updateClusterMeans leaves it out.
            double best = DBL_MAX;
            const MultivariateGaussian* cluster = nullptr;
            for (const BayesianMultivariateGaussian* g : gaussians) {
                double dist = 0.0;
                for (int32_t a = 0; a < g->dim; ++a) {
                    const double diff = g->mu[a] - x[a];
                    dist += diff * diff;
                }
                if (dist < best) {
                    cluster = g;
                    best = dist;
                }
            }
            d.cluster = cluster;
        }
    });
}

void GaussianMixtureModel::updateClusterMeans(const std::vector<Datum*>& data)
{
    const auto N = static_cast<int32_t>(data.size());
    const auto K = static_cast<size_t>(numGaussians);
    const size_t n = priorMean.size();
    // The sums are cut by partsize itself, not by the finer chunk of assignClusters:
    // floating-point addition depends on grouping, so another cut could change the last bits of
    // the means.
    const int32_t parts = partCount(N, params.partsize);
    std::vector<std::vector<int32_t>> counts(static_cast<size_t>(parts), std::vector<int32_t>(K, 0));
    std::vector<std::vector<double>> sums(static_cast<size_t>(parts), std::vector<double>(K * n, 0.0));
    runParts(pool, N, params.partsize, [&](int32_t p, int32_t first, int32_t last) {
        int32_t* count = counts[p].data();
        double* sum = sums[p].data();
        for (int32_t i = first; i < last; ++i) {
            const Datum& d = *data[i];
            // The scan below has no end check. It relies on the pointer having been set by
            // assignClusters of this same model, so the two steps belong together.
            if (!d.cluster) continue;
            // The components are few: find the index by a scan.
            size_t k = 0;
            while (gaussians[k] != d.cluster) ++k;
            ++count[k];
            // One flat row of n sums per component: with n = 3, annotation 2 of component 1 is at
            // 1 * 3 + 2 = 5.
            for (size_t a = 0; a < n; ++a) sum[k * n + a] += d.values[a];
        }
    });
    for (BayesianMultivariateGaussian* g : gaussians) std::fill(g->mu.begin(), g->mu.end(), 0.0);
    std::vector<int32_t> total(K, 0);
    for (int32_t p = 0; p < parts; ++p)
        for (size_t k = 0; k < K; ++k) {
            for (size_t a = 0; a < n; ++a) gaussians[k]->mu[a] += sums[p][k * n + a];
            total[k] += counts[p][k];
        }
    for (size_t k = 0; k < K; ++k) {
        // A component that attracted no datum would be divided by zero; it gets a fresh random
        // mean instead and can win data in the next pass. This runs after the parallel pass, so
        // the draws come in component order.
        if (total[k] != 0)
            for (double& v : gaussians[k]->mu) v /= total[k];
        else
            gaussians[k]->randomizeMean(rng);
    }
}

void GaussianMixtureModel::expectation(const std::vector<Datum*>& data)
{
    const auto N = static_cast<int32_t>(data.size());
    const auto K = static_cast<size_t>(numGaussians);
    // The total covers all components, so it is complete before the first prepareForUpdate call is
    // made with it.
    double sumLambda = 0.0;
    for (const BayesianMultivariateGaussian* g : gaussians) sumLambda += g->hp_lambda;
    for (BayesianMultivariateGaussian* g : gaussians) g->prepareForUpdate(sumLambda);
    // The first pass allocates K arrays of N: zero-filling them (and the
    // page faults) one per task keeps that off the serial path.
    runParts(pool, static_cast<int32_t>(K), 1, [&](int32_t k, int32_t, int32_t) {
        responsibilities[k].resize(static_cast<size_t>(N), 0.0);
    });
    // Each datum's responsibilities stand alone, so this pass may be cut
    // finer than partsize without changing a bit; small tasks keep every
    // worker busy when parts are few or a worker is slow.
    runParts(pool, N, std::min(params.partsize, kExpectationChunk), [&](int32_t, int32_t first, int32_t last) {
        std::vector<double> r(K);
        for (int32_t i = first; i < last; ++i) {
            const double* x = data[i]->values.data();
            for (size_t k = 0; k < K; ++k) r[k] = gaussians[k]->logDensity10(x);
            // Dividing by the largest density before leaving log space keeps far-off data usable.
            // Densities of -500 and -501 would both become 0; less the maximum they are 0 and -1,
            // so 1 and 0.1 with s = 1.1, and the responsibilities are 0.909 and 0.091.
            const double m = r[firstMax(r.data(), K)];
            double s = 0.0;
            for (size_t k = 0; k < K; ++k) {
                r[k] = pow10Underflow(r[k] - m);
                s += r[k];
            }
            for (size_t k = 0; k < K; ++k) responsibilities[k][i] = r[k] / s;
        }
    });
}

double GaussianMixtureModel::updateMixtureWeights()
{
    const auto K = static_cast<size_t>(numGaussians);
    double total = 0.0;
    for (const BayesianMultivariateGaussian* g : gaussians) total += g->probSum;
    std::vector<double> w(K);
    // With probSum 30 and 10 the logs are -0.125 and -0.602. Scaled by the larger they become 1
    // and 0.333, and dividing by their sum 1.333 gives weights 0.75 and 0.25 again, now
    // normalised. Starting from two equal weights, delta is 0.176 + 0.301 = 0.477.
    for (size_t k = 0; k < K; ++k) w[k] = std::log10(gaussians[k]->probSum / total);
    const double m = w[firstMax(w.data(), K)];
    double s = 0.0;
    for (size_t k = 0; k < K; ++k) {
        w[k] = pow10(w[k] - m);
        s += w[k];
    }
    for (size_t k = 0; k < K; ++k) w[k] = std::log10(w[k] / s);
    double delta = 0.0;
    for (size_t k = 0; k < K; ++k) delta += std::fabs(mixtureWeightLog10[k] - w[k]);
    mixtureWeightLog10 = std::move(w);
    return delta;
}

void GaussianMixtureModel::finalMaximization(const std::vector<Datum*>& data)
{
    // The refit uses the responsibilities left by the last expectation call, so it cannot run
    // before one.
    const std::vector<double> zeroMean(priorMean.size(), 0.0);
    const std::vector<double> zeroScale(priorScale.size(), 0.0);
    maximizeComponents(data, responsibilities, gaussians, zeroMean, zeroScale, pool, 0.0, 0.0, 0.0, params.partsize,
                       true);
    for (BayesianMultivariateGaussian* g : gaussians) g->regularizeSigma(1e-4);
    // The returned delta is of no interest here; the call brings the stored weights, which scoring
    // reads, in line with the final components.
    updateMixtureWeights();
}

void GaussianMixtureModel::train(const std::vector<Datum*>& data)
{
    initialize(data, params.kmeans_iter);
    if (params.debug != 0) {
        std::fprintf(stderr, "Model after random init\n");
        print(stderr);
    }
    for (int32_t i = 0; i < params.max_iter; ++i) {
        expectation(data);
        maximizeComponents(data, responsibilities, gaussians, priorMean, priorScale, pool, params.shrinkage,
                           params.dirichlet, params.prior_counts, params.partsize, false);
        const double delta = updateMixtureWeights();
        if (params.debug != 0) std::fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
        // i counts from 0, so min_iter = 2 allows the first stop after the second pass. A NaN
        // delta fails the comparison and training goes on.
        if (i >= params.min_iter - 1 && params.prob_tol > delta) break;
    }
    finalMaximization(data);
    if (params.debug != 0) {
        std::fprintf(stderr, "Model after EM\n");
        print(stderr);
    }
}

void GaussianMixtureModel::mixtureSum(const double* x, double& m, double& s) const
{
    const auto K = static_cast<size_t>(numGaussians);
    // Per-datum path: no allocation for the usual handful of components.
    double rStack[64] = {};
    std::vector<double> rHeap;
    double* r = rStack;
    if (K > 64) {
        rHeap.resize(K);
        r = rHeap.data();
    }
    for (size_t k = 0; k < K; ++k) r[k] = mixtureWeightLog10[k] + gaussians[k]->logDensity10(x);
    // With terms -3 and -4, m is -3 and s is 1 + 0.1 = 1.1, standing for a density of 0.0011.
    // Returning the pair lets the caller choose between log and plain space.
    m = r[firstMax(r, K)];
    s = 0.0;
    for (size_t k = 0; k < K; ++k) s += std::pow(10.0, r[k] - m);
}

double GaussianMixtureModel::scoreDatum(Datum& d, JavaUtil::Random& g) const
{
    // With no missing bits at all this takes the direct path, so a NaN value then yields a NaN
    // score.
    if (d.missing.any()) return scoreDatumMarginal(d, g);
    double m = 0.0, s = 0.0;
    mixtureSum(d.values.data(), m, s);
    return m + std::log10(s);
}

double GaussianMixtureModel::scoreDatumMarginal(Datum& d, JavaUtil::Random& g) const
{
    double total = 0.0;
    int64_t count = 0;
    auto evaluate = [&] {
        double m = 0.0, s = 0.0;
        mixtureSum(d.values.data(), m, s);
        total += std::pow(10.0, m) * s;
        ++count;
    };
    const uint32_t n = d.missing.size();
    const int32_t iters = params.iter_for_marginal;
    // One at a time, the other missing annotations keep what d.values holds, so they need numbers
    // there beforehand. Two missing annotations and 20 draws make 40 evaluations in either mode,
    // but 40 random numbers here against 80 below. The draws overwrite d.values while the missing
    // bits stay set, so a later call samples again.
    if (params.iter_for_marginal_mode == 0) {
        for (uint32_t a = 0; a < n; ++a) {
            if (!d.missing.test(a)) continue;
            for (int32_t t = 0; t < iters; ++t) {
                d.values[a] = g.nextGaussian();
                evaluate();
            }
        }
    } else {
        const int64_t rounds = static_cast<int64_t>(d.missing.count()) * iters;
        for (int64_t t = 0; t < rounds; ++t) {
            for (uint32_t a = 0; a < n; ++a)
                if (d.missing.test(a)) d.values[a] = g.nextGaussian();
            evaluate();
        }
    }
    // The average is over densities, not logs. If every draw underflows to 0 the result is minus
    // infinity, which scoreRange treats separately in the negative pass. With no evaluations it is
    // 0 / 0, a NaN.
    return std::log10(total / static_cast<double>(count));
}

void GaussianMixtureModel::scoreRange(const std::vector<Datum*>& data, int32_t first, int32_t last, bool negative,
                                      JavaUtil::Random& g)
{
    for (int32_t i = first; i < last; ++i) {
        // Relaxed order is enough, as the flag just ends the work early and publishes no other
        // data. scoreData does not set it back to true, so one failure also stops later calls on
        // this model.
        if (!scoringOk.load(std::memory_order_relaxed)) return;
        Datum& d = *data[i];
        const double v = scoreDatum(d, g);
        if (std::isnan(v)) {
            scoringOk.store(false, std::memory_order_relaxed);
            return;
        }
        // The negative pass reads the lod of the positive one, so that has to come first. With lod
        // -2, prior 0.5 and v -5 the result is -2 + 0.5 + 5 = 3.5. An infinite lod is replaced by
        // a random value from min_accept_lod up to twice it: -2000 to -4000 by default.
        if (!negative)
            d.lod = v;
        else if (std::isinf(d.lod))
            d.lod = (g.nextDouble() + 1.0) * params.min_accept_lod;
        else
            d.lod = d.lod + (d.prior - v);
    }
}

void GaussianMixtureModel::scoreData(const std::vector<Datum*>& data, bool negative)
{
    // Done once, before the parts start, as they share the components. train does not clear the
    // flag, so training has to be finished before the first call.
    if (!scoringReady) {
        for (BayesianMultivariateGaussian* g : gaussians) g->prepareForScoring();
        scoringReady = true;
    }
    const auto N = static_cast<int32_t>(data.size());
    if (params.debug != 0) std::fprintf(stderr, "evaluating %lu variants\n", static_cast<unsigned long>(N));
    // One generator serves all data in order, so where the parts are cut does not affect which
    // draws a datum gets.
    if (params.consistent != 0) {
        runParts(nullptr, N, params.partsize, [&](int32_t, int32_t first, int32_t last) {
            scoreRange(data, first, last, negative, rng);
        });
        return;
    }
    // Generators belong to parts, not workers, and are made up front, so scheduling cannot change
    // a score. For the same reason this pass keeps to partsize: a finer cut would hand data to
    // other generators.
    const int32_t d = rng.deriveSeed();
    const int32_t parts = partCount(N, params.partsize);
    std::vector<std::unique_ptr<JavaUtil::Random>> generators;
    generators.reserve(static_cast<size_t>(parts));
    for (int32_t j = 0; j < parts; ++j)
        generators.push_back(std::make_unique<JavaUtil::Random>(static_cast<int64_t>(partSeed(d, j))));
    runParts(pool, N, params.partsize, [&](int32_t p, int32_t first, int32_t last) {
        scoreRange(data, first, last, negative, *generators[p]);
    });
}

double GaussianMixtureModel::scoreAnnotation(const Datum& d, uint32_t a) const
{
    if (d.isMissing(a)) return NAN;
    const auto K = static_cast<size_t>(numGaussians);
    double rStack[64] = {};
    std::vector<double> rHeap;
    double* r = rStack;
    if (K > 64) {
        rHeap.resize(K);
        r = rHeap.data();
    }
    for (size_t k = 0; k < K; ++k) {
        const MultivariateGaussian& g = *gaussians[k];
        const double S = g.sigma[static_cast<size_t>(a) * g.dim + a];
        const double z = (d.values[a] - g.mu[a]) / S;
        r[k] = z * z * kMinusHalfLog10E - std::log10(S * kSqrtTwoPi) + mixtureWeightLog10[k];
    }
    const double m = r[firstMax(r, K)];
    double s = 0.0;
    for (size_t k = 0; k < K; ++k) s += std::pow(10.0, r[k] - m);
    return m + std::log10(s);
}

void GaussianMixtureModel::print(FILE* out) const
{
    std::fprintf(out, "GaussianMixtureModel: \n");
    std::vector<std::pair<double, int32_t>> order;
    for (int32_t k = 0; k < numGaussians; ++k) order.emplace_back(mixtureWeightLog10[k], k);
    // A total order even for NaN weights: after every number, ties by index.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        const bool nanA = std::isnan(a.first), nanB = std::isnan(b.first);
        if (nanA != nanB) return nanB;
        if (!nanA && a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    // Walking backwards puts NaN weights first, then the heaviest component; equal weights appear
    // with the higher index first.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        std::fprintf(out, "Gaussians[%d]:\n", it->second);
        std::fprintf(out, "    mixtureWeightLog10 = %f\n", it->first);
        gaussians[it->second]->print(out, "    ");
    }
}

void findCulprits(const std::vector<Datum*>& data, const GaussianMixtureModel& positive,
                  const GaussianMixtureModel& negative)
{
    const auto N = static_cast<int32_t>(data.size());
    // Per datum: cut finer than partsize.
    runParts(positive.pool, N, std::min(positive.params.partsize, kExpectationChunk),
             [&](int32_t, int32_t first, int32_t last) {
        for (int32_t i = first; i < last; ++i) {
            Datum& d = *data[i];
            int32_t culprit = -1;
            double best = DBL_MAX;
            for (uint32_t j = 0; j < d.values.size(); ++j) {
                const double p = positive.scoreAnnotation(d, j);
                const double q = negative.scoreAnnotation(d, j);
                if (std::isnan(p) || std::isnan(q)) continue;
                // Differences of 0.4, -1.2 and 0.1 give culprit 1, and ties keep the earlier
                // annotation. Two scores of minus infinity differ by NaN: this test fails, and
                // std::min returns its first argument, so best has to stay in first place.
                if (p - q < best) culprit = static_cast<int32_t>(j);
                best = std::min(best, p - q);
            }
            d.culprit = culprit;
        }
    });
}
