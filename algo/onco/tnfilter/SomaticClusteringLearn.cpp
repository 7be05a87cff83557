// The learning side of the somatic clustering model: the one-time search
// for sub-clonal binomial clusters and the EM steps that relearn weights,
// shapes and priors.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <numeric>
#include <stdexcept>

#include <boost/math/special_functions/digamma.hpp>

#include "algo/onco/tnfilter/SomaticClustering.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "base/coop/thread_coop.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Double arithmetic throughout (no promotion to long double: it is the
// hot call of the gradient passes); poles and overflow raise.
using DigammaPolicy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;

// psi at the last argument asked, kept: alpha or beta often sit at their
// clamp for many data in a row.
class Psi {
public:
    double operator()(double x)
    {
        if (x != x_) {
            x_ = x;
            v_ = boost::math::digamma(x, DigammaPolicy());
        }
        return v_;
    }

private:
    // NaN compares unequal to any argument, so the first call computes the value and does not
    // return the unset v_.
    double x_ = NAN;
    double v_ = NAN;
};

double psi(double x)
{
    return boost::math::digamma(x, DigammaPolicy());
}

// The same blocks at every thread count, so sums formed per block and
// added in block order give the same bits.
constexpr size_t kBlock = 2048;

} // namespace

// Splits [0, n) into blocks of kBlock and returns their number: 5000 items give [0, 2048), [2048,
// 4096), [4096, 5000) and 3. Blocks may run at once and in any order, so body must write only to
// slots of its own range or of block b.
template <class F>
size_t SomaticClustering::forBlocks(size_t n, F&& body) const
{
    const size_t blocks = (n + kBlock - 1) / kBlock;
    if (pool_ && pool_->num_threads() > 1 && blocks > 1) {
        std::vector<std::future<void>> futures;
        futures.reserve(blocks);
        for (size_t b = 0; b < blocks; ++b)
            futures.push_back(pool_->async([&body, b, n] { body(b * kBlock, std::min(n, (b + 1) * kBlock), b); }));
        waitAll(pool_, futures);
    } else {
        for (size_t b = 0; b < blocks; ++b) body(b * kBlock, std::min(n, (b + 1) * kBlock), b);
    }
    return blocks;
}

// ---- cluster refits ----

// Flattened: the six digamma calls of a datum, inlined, can overlap; the
// operations and their order stay those of the calls (no contraction).
[[gnu::flatten]] void AlleleFractionCluster::learn(const std::vector<SomaticDatum>& data, const std::vector<double>& rho)
{
    if (kind == kBinomial) {
        // The tiny starting counts keep k / d defined when no datum carries responsibility: the
        // ratio is then 1, and the clamp sets the mean to 1 - sdRatio.
        double k = 1e-4, d = 1e-4;
        for (size_t j = 0; j < data.size(); ++j) {
            k += rho[j] * data[j].altCount;
            d += rho[j] * data[j].depth;
        }
        mean = std::min(k / d, 1 - sdRatio);
        // Solves for v = alpha + beta so that the beta distribution's standard deviation,
        // sqrt(mean (1 - mean) / (v + 1)), equals sdRatio * mean. With mean 0.2 and sdRatio 0.1, v
        // = 0.8 / 0.002 - 1 = 399, alpha = 79.8 and beta = 319.2.
        const double v = (1 - mean) / (sdRatio * mean * sdRatio) - 1;
        alpha = mean * v;
        beta = v - alpha;
        updateNormaliser();
        return;
    }
    if (kind != kBetaBinomial) return;
    Psi psiA, psiB, psiAB;
    try {
        // Stochastic gradient ascent on the beta-binomial log likelihood: the shapes move after
        // each datum, not once per pass, so the result depends on the order of data.
        for (int64_t pass = 0; pass < iterations; ++pass) {
            for (size_t j = 0; j < data.size(); ++j) {
                // A datum without responsibility moves nothing.
                if (rho[j] == 0) continue;
                const int k = data[j].altCount;
                const int n = data[j].depth;
                const double step = learningRate * rho[j];
                // The part both derivatives share: d/dalpha is psi(k + alpha) - psi(alpha) - u,
                // and d/dbeta the same with n - k and beta. Both are taken at the old shapes, so a
                // and b are stored only once both are known.
                const double u = psi(n + alpha + beta) - psiAB(alpha + beta);
                double a = alpha + step * (psi(k + alpha) - u - psiA(alpha));
                // The floors of 1 and 0.5 keep the digamma arguments positive, away from the poles
                // at 0 and the negative integers.
                if (a < 1) a = 1;
                double b = beta + step * (psi(n - k + beta) - u - psiB(beta));
                if (b < 0.5) b = 0.5;
                alpha = a;
                beta = b;
            }
        }
    } catch (const std::exception& e) {
        // The special-function library raises its own types.
        throw RuntimeError(e.what());
    }
    updateNormaliser();
}

// ---- learning ----

std::vector<SomaticDatum> SomaticClustering::ordered() const
{
    // A contiguous copy: the gradient passes stream over it ten times per
    // cluster, which the map's scattered nodes would turn into cache misses.
    std::vector<SomaticDatum> out;
    // Data follow the order of the listed contigs, then the map's position order; data on an
    // unlisted contig are left out. The gradient passes depend on this order.
    for (const std::string& contig : contigs()) {
        auto it = data_.find(contig);
        if (it == data_.end()) continue;
        for (const auto& [pos, list] : it->second) out.insert(out.end(), list.begin(), list.end());
    }
    return out;
}

// Called for its effect, the result being dropped. It runs on the calling thread before the block
// passes ask for the same lengths through a const reference, possibly from several threads.
void SomaticClustering::storePriors(const std::vector<SomaticDatum>& data)
{
    for (const SomaticDatum& d : data) log_prior(d.indelLength);
}

const std::vector<std::string>& SomaticClustering::contigs() const
{
    static const std::vector<std::string> none;
    return contigs_ ? *contigs_ : none;
}

// Consumes the data gathered so far: the cluster search runs only while learned_ is unset, the EM
// steps with prior updates in every call that has data. The contig list must be set first, because
// ordered() reads it.
void SomaticClustering::learn(const std::vector<std::string>& contigs)
{
    contigs_ = std::make_shared<const std::vector<std::string>>(contigs);
    if (data_.empty()) return;
    if (!learned_) learn_clusters();
    for (int i = 0; i < emIterations_; ++i) em_step(true);
    // The filters of the next pass query the model as learned.
    refreshTables();
    artifactCount_ = 0;
    data_.clear();
}

// Greedy search: each round places one binomial cluster at the heaviest peak of the allele
// fractions that cluster 0 still explains, refits by EM and scores the result. It ends after
// maxRounds_, when no peak qualifies, or when the score falls.
void SomaticClustering::learn_clusters()
{
    const Clock::time_point start = Clock::now();
    const double emBefore = times_.estep + times_.gradient;
    const std::vector<SomaticDatum> data = ordered();
    storePriors(data);
    refreshTables();
    const SomaticClustering& self = *this;

    // Weights of the data as real background variants, fixed for the search.
    std::vector<double> w(data.size());
    std::vector<double> blockSum((data.size() + kBlock - 1) / kBlock);
    forBlocks(data.size(), [&](size_t first, size_t last, size_t b) {
        double s = 0;
        for (size_t j = first; j < last; ++j) s += (w[j] = self.somatic_probability(data[j]));
        blockSum[b] = s;
    });
    const double total = std::accumulate(blockSum.begin(), blockSum.end(), 0.0);
    double best = -1e10;
    // The price of one cluster in the score below. With an expected 1000 real variants, a cluster
    // after the first must raise the weighted log likelihood by about 6.9 to be kept.
    const double lnN = std::log(total);

    for (int round = 0; round < maxRounds_; ++round) {
        const std::vector<double> grid = weighted_af_quantiles(quantileCount_);
        // No datum on a listed contig: nothing to place a cluster on.
        if (grid.empty()) break;
        std::vector<double> saved;
        for (const AlleleFractionCluster& c : clusters_) saved.push_back(c.logWeight);

        // (n + 1) 10^log10BinomialProbability(n, k, log10 g), with the
        // routine's terms hoisted: log10 g and log10(1 - g) per grid point,
        // the binomial coefficient per datum (same operations, same bits).
        std::vector<double> log10Grid(grid.size()), log10Rest(grid.size());
        for (size_t i = 0; i < grid.size(); ++i) {
            log10Grid[i] = std::log10(grid[i]);
            log10Rest[i] = std::log10(1 - pow10(log10Grid[i]));
        }
        std::vector<std::vector<double>> partial(blockSum.size(), std::vector<double>(grid.size(), 0.0));
        forBlocks(data.size(), [&](size_t first, size_t last, size_t b) {
            std::vector<double>& dens = partial[b];
            ClusterBuffer r(clusters_.size());
            for (size_t j = first; j < last; ++j) {
                const int k = data[j].altCount, n = data[j].depth;
                self.clusterProbabilities(k, n, true, false, r.data());
                const double x = w[j] * r.data()[0];
                const double choose = log10BinomialCoefficient(n, k);
                for (size_t i = 0; i < grid.size(); ++i) {
                    double p = 0;
                    // At g = 0 the log is -infinity, and k = 0 would turn the product into NaN.
                    // The tail's test for n == k guards against the same product.
                    if (grid[i] > 0) {
                        const double tail = n - k == 0 ? 0.0 : static_cast<double>(n - k) * log10Rest[i];
                        p = pow10(tail + static_cast<double>(k) * log10Grid[i] + choose);
                    } else {
                        p = k == 0 ? 1.0 : 0.0; // the limit at an allele fraction of 0
                    }
                    // As a function of g, (n + 1) times the binomial probability is the Beta(k +
                    // 1, n - k + 1) density with area 1, so deep and shallow data weigh alike. For
                    // n = 10, k = 5, g = 0.5 it is 11 * 252 / 1024 = 2.71.
                    dens[i] += (n + 1) * p * x;
                }
            }
        });
        std::vector<double> density(grid.size(), 0.0);
        for (const std::vector<double>& dens : partial)
            for (size_t i = 0; i < grid.size(); ++i) density[i] += dens[i];

        const std::vector<std::pair<double, double>> peaks = identify_peaks(grid, density);
        double fBest = 0, mBest = 0, mass = 0;
        for (const auto& [f, m] : peaks) {
            if (m > mBest) {
                mBest = m;
                fBest = f;
            }
            mass += m;
        }
        // Near-equal quantiles are merged, so the grid can be shorter than quantileCount_, hence
        // the clamp. With 50 levels and a fraction of 0.1, a best peak below grid[5] ends the
        // search; so does a mass of zero or NaN.
        const size_t idx = std::min(grid.size() - 1, static_cast<size_t>(quantileCount_ * peakQuantileFraction_));
        if (grid[idx] > fBest || !(mass > 0)) break;

        const double t = std::min(mBest / mass, maxNewClusterWeight_);
        clusters_.push_back(AlleleFractionCluster::binomial(fBest, std::log(t) + clusters_[0].logWeight));
        clusters_[0].logWeight += std::log(1 + t);
        // The priors stay put during the search, in line with the fixed w; these steps move only
        // weights and shapes.
        for (int i = 0; i < emIterations_; ++i) em_step(false);
        refreshTables();

        forBlocks(data.size(), [&](size_t first, size_t last, size_t b) {
            double s = 0;
            for (size_t j = first; j < last; ++j) s += w[j] * self.log_likelihood(data[j].altCount, data[j].depth);
            blockSum[b] = s;
        });
        const double score = std::accumulate(blockSum.begin(), blockSum.end(), 0.0) -
                             static_cast<double>(clusters_.size()) * lnN;
        if (best > score) {
            clusters_.pop_back();
            for (size_t c = 0; c < clusters_.size(); ++c) clusters_[c].logWeight = saved[c];
            break;
        }
        best = score;
    }
    learned_ = true;
    times_.search += seconds(start) - (times_.estep + times_.gradient - emBefore);
}

// Responsibilities for all data are computed under the current model before any weight, shape or
// prior is replaced, so no datum sees a half-updated model. It reads data_ afresh, which must not
// be cleared between steps.
void SomaticClustering::em_step(bool update_priors)
{
    Clock::time_point start = Clock::now();
    const std::vector<SomaticDatum> data = ordered();
    storePriors(data);
    refreshTables();
    const SomaticClustering& self = *this;
    const size_t nc = clusters_.size();

    struct BlockSums {
        std::vector<double> counts;
        std::map<int, double> lengthWeight;
        double artifact = 0;
    };
    // Indexed by cluster first, so each refit gets one vector; blocks write disjoint j and need no
    // lock.
    std::vector<std::vector<double>> resp(nc, std::vector<double>(data.size()));
    std::vector<BlockSums> sums((data.size() + kBlock - 1) / kBlock);
    forBlocks(data.size(), [&](size_t first, size_t last, size_t b) {
        BlockSums& s = sums[b];
        s.counts.assign(nc, 0.0);
        ClusterBuffer r(nc), e(nc);
        for (size_t j = first; j < last; ++j) {
            const SomaticDatum& d = data[j];
            self.evidence(d.altCount, d.depth, e.data());
            const double h = self.errorFromEvidence(e.data(), d, self.log_prior(d.indelLength));
            // Probability of a real somatic variant, taking the three objections as independent:
            // 0.1, 0.2 and 0.5 give 0.9 * 0.8 * 0.5 = 0.36. It scales the responsibilities, so
            // likely artifacts hardly move a cluster.
            const double o = (1 - h) * (1 - d.non_somatic_prob) * (1 - d.artifact_prob);
            s.lengthWeight[d.indelLength] += o;
            self.probabilitiesFromEvidence(e.data(), d.altCount, d.depth, true, false, r.data());
            for (size_t c = 0; c < nc; ++c) {
                const double v = r.data()[c] * o;
                s.counts[c] += v;
                resp[c][j] = v;
            }
            s.artifact += d.artifact_prob;
        }
    });
    std::vector<double> counts(nc, kPseudocount);
    std::map<int, double> lengthWeight;
    // A length in range gets an entry even when unseen, and so a prior at the lower bound. Lengths
    // out of range still join the sum s but get no new prior.
    for (int l = -maxIndelLength_; l <= maxIndelLength_; ++l) lengthWeight[l] = 0;
    double artifacts = artifactCount_;
    for (const BlockSums& s : sums) {
        for (size_t c = 0; c < nc; ++c) counts[c] += s.counts[c];
        for (const auto& [len, v] : s.lengthWeight) lengthWeight[len] += v;
        artifacts += s.artifact;
    }
    times_.estep += seconds(start);

    start = Clock::now();
    const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
    for (size_t c = 0; c < nc; ++c) clusters_[c].logWeight = std::log(counts[c] / total);
    // Each refit reads only its own cluster and responsibilities, in data
    // order, so the clusters refit side by side give the same shapes.
    if (pool_ && pool_->num_threads() > 1 && nc > 1) {
        std::vector<std::future<void>> futures;
        futures.reserve(nc);
        for (size_t c = 0; c < nc; ++c)
            futures.push_back(pool_->async([this, &data, &resp, c] { clusters_[c].learn(data, resp[c]); }));
        waitAll(pool_, futures);
    } else {
        for (size_t c = 0; c < nc; ++c) clusters_[c].learn(data, resp[c]);
    }
    times_.gradient += seconds(start);

    if (!update_priors) return;
    double s = 0;
    for (const auto& [len, v] : lengthWeight) s += v;
    // Smoothed by one count on each side: s = 8 with 2 artifacts gives 9 / 12 = 0.75, and no
    // evidence gives 1 / 2.
    log_variant_vs_artifact_prior = std::log((s + 1) / (s + artifacts + 2));
    // With no callable sites there is no rate to form, and the earlier length priors stay.
    if (callable_sites != 0) {
        for (int l = -maxIndelLength_; l <= maxIndelLength_; ++l) {
            const double bound = l == 0 ? kSnvPriorBound : kIndelPriorBound;
            logPriors_[l] = std::log(std::max(bound, lengthWeight[l] / callable_sites));
        }
    }
}

std::vector<double> SomaticClustering::weighted_af_quantiles(int levels)
{
    const std::vector<SomaticDatum> data = ordered();
    if (data.empty()) return {};
    storePriors(data);
    refreshTables();
    const SomaticClustering& self = *this;
    std::vector<std::pair<double, double>> pairs(data.size());
    forBlocks(data.size(), [&](size_t first, size_t last, size_t) {
        for (size_t j = first; j < last; ++j) {
            const SomaticDatum& d = data[j];
            // A datum without depth has no fraction to divide out; it sits at 0.
            const double f = d.depth > 0 ? static_cast<double>(d.altCount) / d.depth : 0.0;
            pairs[j] = {f, self.somatic_probability(d)};
        }
    });
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    double sum = 0;
    for (const auto& p : pairs) sum += p.second;
    const double step = sum / levels;
    double c = 0, threshold = step;
    std::vector<double> out;
    for (const auto& [f, w] : pairs) {
        c += w;
        // Four data of weight 1 at 0.1, 0.2, 0.3 and 0.4 with levels = 4 give 0.2, 0.3 and 0.4, as
        // the test is strict. A heavy datum that passes several thresholds adds one point at most.
        // A zero total passes none, leaving just the largest fraction.
        if (c > threshold) {
            if (out.empty() || std::fabs(f - out.back()) > 1e-10) out.push_back(f);
            while (c > threshold) threshold += step;
        }
    }
    const double fmax = pairs.back().first;
    if (out.empty() || std::fabs(fmax - out.back()) > 1e-10) out.push_back(fmax);
    // learn_clusters takes log10(1 - g), which would be -infinity at 1.
    if (out.back() >= 1) out.back() = 0.9999999999;
    return out;
}

// Cuts the curve at its valleys and returns, per piece, the position of its highest point and its
// trapezoid area. For x = 0.1, 0.2, 0.3, 0.4 and y = 2, 4, 1, 3 the valley at 0.3 gives (0.2,
// 0.65) and (0.4, 0.2). A single point closes no piece, so the result is empty and the search
// ends.
std::vector<std::pair<double, double>> SomaticClustering::identify_peaks(const std::vector<double>& x,
                                                                          const std::vector<double>& y)
{
    if (x.size() != y.size()) throw RuntimeError("af_quantiles.size() == background_quantiles.size()");
    const size_t n = x.size();
    std::vector<std::pair<double, double>> peaks;
    double mass = 0, runningMax = 0, candidate = 0;
    for (size_t i = 0; i < n; ++i) {
        const double xPrev = i > 0 ? x[i - 1] : 0;
        const double yPrev = i > 0 ? y[i - 1] : 0;
        const double yNext = i + 1 < n ? y[i + 1] : 0;
        mass += (yPrev + y[i]) * (x[i] - xPrev) * 0.5;
        if (y[i] > runningMax) candidate = x[i];
        const bool closes =
            i > 0 && (i == n - 1 || (yPrev >= y[i] && yNext > y[i]) || (yPrev > y[i] && yNext >= y[i]));
        if (closes) {
            peaks.emplace_back(candidate, mass);
            mass = 0;
            runningMax = y[i];
            candidate = x[i];
        } else {
            runningMax = std::max(runningMax, y[i]);
        }
    }
    return peaks;
}
