#pragma once

// Kernel change-point segmentation of an ordered list of points compared
// only through a kernel. The kernel is approximated by a low-rank feature
// map built from a random subsample (at most approximationDimension
// points), every split is scored with fixed-size circular windows, the most
// persistent minima of that score become candidate change points, and a
// penalised cost decides how many of them stay.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/onco/contamination/Persistence1D.h"
#include "algo/onco/contamination/Svd.h"
#include "base/Error.h"
#include "base/JavaRandom.h"

template <class T>
class KernelSegmentation {
public:
    struct Segment {
        int32_t start = 0; // first point
        int32_t end = 0;   // one past the last point
        double cost = 0;
    };

    virtual ~KernelSegmentation() = default;

    // Similarity of two points.
    virtual double kernel(const T&, const T&) const { return 0; }

    // Fills segmentList with half-open index ranges covering the points.
    void segment(const std::vector<T>& input);

    std::vector<T> points;
    std::vector<std::vector<double>> features;
    std::vector<double> featureNorms;
    JavaUtil::Random random{0};
    int32_t seed = 1216;
    int32_t numPoints = 0;
    int32_t approximationDimension = 100;
    int32_t numFeatures = 50;
    int32_t windowSize = 50;
    int32_t maxChangepoints = 10;
    double linearPenaltyFactor = 1.0;
    double logLinearPenaltyFactor = 1.0;
    std::vector<int32_t> changepoints;
    std::vector<Segment> segmentList;

    // Cost of the range [a, b), circular over the points: indices from a
    // modulo N until b modulo N is reached.
    double cost(int32_t a, int32_t b) const;

private:
    // A window sliding over the points: its sum of squared norms and the
    // squared length of its feature sum, updated one point at a time.
    struct Window {
        std::vector<double> sum;
        double norms = 0;
        double squared = 0;
        int32_t first = 0; // index of its first point
        int32_t size = 0;
    };
    void computeFeatures();
    void startWindow(Window& w, int32_t first, int32_t size) const;
    void addPoint(Window& w, int32_t i, double sign) const;
    void advance(Window& w) const;
    static double windowCost(const Window& w) { return w.norms - w.squared / w.size; }
    std::vector<int32_t> candidates(const std::vector<float>& scores) const;
    void setSegments(const std::vector<int32_t>& cuts);
};

template <class T>
void KernelSegmentation<T>::segment(const std::vector<T>& input)
{
    points = input;
    numPoints = static_cast<int32_t>(points.size());
    const int32_t n = numPoints;
    numFeatures = std::min(n, approximationDimension);
    random = JavaUtil::Random(seed);
    features.clear();
    featureNorms.clear();
    changepoints.clear();
    segmentList.clear();
    if (n < 2 * windowSize) {
        segmentList.push_back({0, n, 0.0});
        return;
    }
    computeFeatures();

    // score[t] rates a change point t: the cost change of splitting the
    // 2w-point window that starts at t + 1 - w into its two halves.
    const int32_t w = windowSize;
    std::vector<double> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    Window wa, wb;
    startWindow(wa, n - 1, w);
    startWindow(wb, n - 1, 2 * w);
    for (int32_t i = 0; i < n; ++i) {
        advance(wa);
        advance(wb);
        a[static_cast<size_t>(i)] = windowCost(wa);
        b[static_cast<size_t>(i)] = windowCost(wb);
    }
    auto mod = [n](int64_t v) { return static_cast<size_t>(((v % n) + n) % n); };
    std::vector<float> scores(static_cast<size_t>(n));
    for (int32_t j = 1; j <= n; ++j) {
        const float first = static_cast<float>(a[mod(j)]);
        const float second = static_cast<float>(a[mod(int64_t(j) - w)]);
        const float whole = static_cast<float>(b[mod(int64_t(j) - w)]);
        scores[static_cast<size_t>(j - 1)] = first + second - whole;
    }

    changepoints = candidates(scores);
    std::sort(changepoints.begin(), changepoints.end());
    setSegments(changepoints);

    // Merge backwards to one segment, always the adjacent pair that costs
    // least to join; removed[i] is the change point that left with i kept.
    const auto k = static_cast<int32_t>(changepoints.size());
    std::vector<double> cum(static_cast<size_t>(k) + 1, 0.0);
    std::vector<int32_t> removed(static_cast<size_t>(k), 0);
    std::vector<Segment> merged = segmentList;
    for (int32_t i = k - 1; i >= 0; --i) {
        double best = 1e10;
        size_t at = 0;
        for (size_t j = 0; j + 1 < merged.size(); ++j) {
            const double delta = cost(merged[j].start, merged[j + 1].end) - merged[j].cost - merged[j + 1].cost;
            if (delta < best) {
                best = delta;
                at = j;
            }
        }
        // Only a non-finite cost keeps every delta above the start value.
        if (best == 1e10)
            best = cost(merged[at].start, merged[at + 1].end) - merged[at].cost - merged[at + 1].cost;
        removed[static_cast<size_t>(i)] = merged[at].end - 1;
        cum[static_cast<size_t>(i)] = cum[static_cast<size_t>(i) + 1] + best;
        merged[at].cost = merged[at].cost + merged[at + 1].cost + best;
        merged[at].end = merged[at + 1].end;
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }

    int32_t chosen = 0;
    double bestTotal = 0;
    for (int32_t i = 0; i <= k; ++i) {
        const double total = cum[static_cast<size_t>(i)] + linearPenaltyFactor * i +
                             logLinearPenaltyFactor * i * std::log(n / (i + 1e-10));
        if (i == 0 || total < bestTotal) {
            bestTotal = total;
            chosen = i;
        }
    }
    std::vector<int32_t> kept(removed.begin(), removed.begin() + chosen);
    std::sort(kept.begin(), kept.end());
    changepoints = kept;
    setSegments(changepoints);
}

template <class T>
void KernelSegmentation<T>::computeFeatures()
{
    const int32_t n = numPoints, m = numFeatures;
    std::vector<int32_t> sub(static_cast<size_t>(m));
    for (int32_t i = 0; i < m; ++i) sub[static_cast<size_t>(i)] = m < n ? random.nextInt(n) : i;

    // K column-major for LAPACK; R row by row.
    std::vector<double> K(static_cast<size_t>(m) * static_cast<size_t>(m));
    for (int32_t l = 0; l < m; ++l)
        for (int32_t k = 0; k < m; ++k)
            K[static_cast<size_t>(l) * m + k] =
                kernel(points[static_cast<size_t>(sub[static_cast<size_t>(k)])],
                       points[static_cast<size_t>(sub[static_cast<size_t>(l)])]);
    svd decomposition;
    if (!decomposition.compute(K, m, m, 'S', 'S', false))
        throw RuntimeError("Could not perfrom on reduced Kernel matrix.");
    std::vector<double> W(static_cast<size_t>(m) * static_cast<size_t>(m)); // row-major W[k][l]
    for (int32_t k = 0; k < m; ++k)
        for (int32_t l = 0; l < m; ++l)
            W[static_cast<size_t>(k) * m + l] = decomposition.U[static_cast<size_t>(l) * m + k] /
                                                std::sqrt(decomposition.S[static_cast<size_t>(l)] + 1e-10);

    features.assign(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(m), 0.0));
    featureNorms.assign(static_cast<size_t>(n), 0.0);
    std::vector<double> row(static_cast<size_t>(m));
    for (int32_t i = 0; i < n; ++i) {
        const T& p = points[static_cast<size_t>(i)];
        for (int32_t k = 0; k < m; ++k)
            row[static_cast<size_t>(k)] = kernel(p, points[static_cast<size_t>(sub[static_cast<size_t>(k)])]);
        std::vector<double>& f = features[static_cast<size_t>(i)];
        for (int32_t k = 0; k < m; ++k) {
            const double r = row[static_cast<size_t>(k)];
            const double* w = &W[static_cast<size_t>(k) * m];
            for (int32_t l = 0; l < m; ++l) f[static_cast<size_t>(l)] += r * w[l];
        }
        double norm = 0;
        for (double v : f) norm += v * v;
        featureNorms[static_cast<size_t>(i)] = norm;
    }
}

template <class T>
double KernelSegmentation<T>::cost(int32_t a, int32_t b) const
{
    const int32_t n = numPoints;
    if (n == 0 || features.empty()) return 0;
    std::vector<double> sum(features.front().size(), 0.0);
    double norms = 0;
    int64_t count = 0;
    int32_t i = ((a % n) + n) % n;
    const int32_t stop = ((b % n) + n) % n;
    do {
        norms += featureNorms[static_cast<size_t>(i)];
        const std::vector<double>& f = features[static_cast<size_t>(i)];
        for (size_t l = 0; l < sum.size(); ++l) sum[l] += f[l];
        ++count;
        i = i + 1 == n ? 0 : i + 1;
    } while (i != stop);
    double squared = 0;
    for (double v : sum) squared += v * v;
    return norms - squared / static_cast<double>(count);
}

template <class T>
void KernelSegmentation<T>::startWindow(Window& w, int32_t first, int32_t size) const
{
    w.sum.assign(static_cast<size_t>(numFeatures), 0.0);
    w.norms = 0;
    w.squared = 0;
    w.first = first;
    w.size = size;
    for (int32_t j = 0; j < size; ++j) addPoint(w, (first + j) % numPoints, 1.0);
}

template <class T>
void KernelSegmentation<T>::addPoint(Window& w, int32_t i, double sign) const
{
    const std::vector<double>& f = features[static_cast<size_t>(i)];
    double dot = 0;
    for (size_t l = 0; l < f.size(); ++l) dot += w.sum[l] * f[l];
    // |S ± f|^2 = |S|^2 ± 2 S.f + |f|^2
    w.squared += sign * 2 * dot + featureNorms[static_cast<size_t>(i)];
    w.norms += sign * featureNorms[static_cast<size_t>(i)];
    for (size_t l = 0; l < f.size(); ++l) w.sum[l] += sign * f[l];
}

template <class T>
void KernelSegmentation<T>::advance(Window& w) const
{
    const int32_t n = numPoints;
    addPoint(w, w.first, -1.0);
    addPoint(w, static_cast<int32_t>((int64_t(w.first) + w.size) % n), 1.0);
    w.first = w.first + 1 == n ? 0 : w.first + 1;
}

template <class T>
std::vector<int32_t> KernelSegmentation<T>::candidates(const std::vector<float>& scores) const
{
    const int32_t n = numPoints;
    persistence1d p;
    p.run(scores);
    std::vector<int32_t> out;
    const int32_t global = p.GetGlobalMinimumIndex();
    auto usable = [n](int32_t i) { return i != 0 && i != n - 1; };
    if (usable(global)) out.push_back(global);
    // Highest persistence first; equal persistences larger index first,
    // which is the ascending order read backwards.
    for (auto it = p.pairedExtrema.rbegin();
         it != p.pairedExtrema.rend() && static_cast<int32_t>(out.size()) < maxChangepoints; ++it) {
        const int32_t i = it->minIndex;
        if (usable(i) && i != global) out.push_back(i);
    }
    return out;
}

template <class T>
void KernelSegmentation<T>::setSegments(const std::vector<int32_t>& cuts)
{
    segmentList.clear();
    int32_t from = 0;
    for (int32_t c : cuts) {
        segmentList.push_back({from, c + 1, cost(from, c + 1)});
        from = c + 1;
    }
    segmentList.push_back({from, numPoints, cost(from, numPoints)});
}
