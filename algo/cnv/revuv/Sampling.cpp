/*
 * Draws from a bounded one-dimensional log density and condenses the resulting draws into a
 * centre, an interval and deciles. summarizeColumns turns a table of draws into one summary per
 * column through summarizePosterior, which locates the centre on a kernel density of the samples.
 * isSimilar and combineSummaries work on finished summaries alone: one compares two of them, the
 * other pools them.
 */
#include "algo/cnv/revuv/Sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/BrentOptimizer.h"
#include "base/Error.h"

// Entry k-1 holds the sum of ln(2)^i / i! for i = 1 to k, which climbs towards e^ln(2) - 1 = 1:
// 0.693, 0.933, 0.989 and so on. The table is built once, on first use.
const std::vector<double>& exponentialTable()
{
    static const std::vector<double> table = [] {
        std::vector<double> q;
        const double ln2 = std::log(2.0);
        double sum = 0, factorial = 1;
        for (int k = 1; k <= 19; ++k) {
            factorial *= k;  // exact up to 22!
            sum += std::pow(ln2, k) / factorial;
            q.push_back(sum);
            if (sum >= 1) break;
        }
        return q;
    }();
    return table;
}

// Slice sampling with f as a log density: subtracting an Exp(1) draw from f(x) equals picking a
// uniform height under the density. The bracket doubles towards a random side until both ends lie
// below that height, then shrinks towards x after each rejected point. The order of the generator
// calls fixes the result for a given seed.
double sliceSample(Rand48& generator, const std::function<double(double)>& f, double lo, double hi, double x0,
                   double width)
{
    constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
    const double first = lo + 1e-10, last = hi - 1e-10;
    auto clamp = [&](double v) { return std::min(last, std::max(first, v)); };
    const double x = clamp(x0);
    const double z = sampleExponential(1, generator);
    const double y = f(x) - z;
    const double u = generator.nextDouble();
    double left = x - width * u;
    double right = left + width;
    // Outside (lo, hi) the density counts as minus infinity, so f is never called there and that
    // end stops asking for growth.
    double fLeft = left > lo ? f(left) : kMinusInf;
    double fRight = right < hi ? f(right) : kMinusInf;
    for (int k = 0; k < 16 && (fLeft > y || fRight > y); ++k) {
        const double d = right - left;
        if (generator.nextBoolean()) {
            left -= d;
            fLeft = left > lo ? f(left) : kMinusInf;
        } else {
            right += d;
            fRight = right < hi ? f(right) : kMinusInf;
        }
    }
    double x1 = left + generator.nextDouble() * (right - left);
    for (int k = 0; k < 100; ++k) {
        const double f1 = lo < x1 && x1 < hi ? f(x1) : kMinusInf;
        if (f1 > y) return clamp(x1);
        if (x1 < x)
            left = x1;
        else
            right = x1;
        x1 = left + generator.nextDouble() * (right - left);
    }
    return clamp(x1);
}

// Mean of Gaussian kernels of width h centred on the samples; needs at least one sample and h
// above 0.
double kernelDensity(const std::vector<double>& samples, double x, double h)
{
    constexpr double kLnSqrtTwoPi = 0.9189385332046727;
    const double logNorm = std::log(h) + kLnSqrtTwoPi;
    double sum = 0;
    for (const double s : samples) {
        const double t = (x - s) / h;
        sum += std::exp(-0.5 * t * t - logNorm);
    }
    return 1.0 / double(samples.size()) * sum;
}

namespace {

// Ascending, NaN last: a sample list holding a NaN still sorts.
bool sampleLess(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// The (n + 1) p rule over sorted samples.
double percentile(const std::vector<double>& sorted, int p)
{
    const auto n = int64_t(sorted.size());
    const double c = double(n + 1) * p / 100;
    const auto i = int64_t(std::floor(c));
    // With 4 samples, p = 50 gives c = 2.5, halfway between the 2nd and 3rd; p = 10 gives 0.5 and
    // p = 90 gives 4.5, which fall off the ends and take the extreme sample.
    if (i < 1) return sorted.front();
    if (i >= n) return sorted.back();
    return sorted[size_t(i - 1)] + (c - double(i)) * (sorted[size_t(i)] - sorted[size_t(i - 1)]);
}

} // namespace

PosteriorSummary summarizePosterior(const std::vector<double>& samples, double alpha)
{
    if (samples.empty()) throw InvalidArgument("Cannot get posterior for zero-length dataset.");
    if (!(alpha > 0 && alpha < 1)) throw InvalidArgument("Alpha should be within 0 and 1.");
    const size_t n = samples.size();
    double total = 0;
    for (const double s : samples) total += s;
    const double mean = total / double(n);
    double sumD = 0, sumD2 = 0;
    for (const double s : samples) {
        const double d = s - mean;
        sumD += d;
        sumD2 += d * d;
    }
    // In exact arithmetic sumD is 0; its term only removes rounding error left in the mean. One
    // sample gives 0 / 0, hence the separate n == 1 branch below.
    const double sd = std::sqrt((sumD2 - sumD * sumD / double(n)) / double(n - 1));
    const auto [smallest, largest] = std::minmax_element(samples.begin(), samples.end());

    PosteriorSummary out;
    if (std::isnan(mean)) {
        out.centre = mean;
    } else if (n == 1) {
        // Its deviation is undefined; the only sample is its own mode.
        out.centre = samples.front();
    } else if (std::fabs(sd) < 1e-10) {
        out.centre = mean;
    } else {
        // Normal-reference bandwidth: 32 samples give 0.53 sd. Near-constant samples were handled
        // above, as h would collapse towards 0.
        const double h = 1.06 * sd * std::pow(double(n), -0.2);
        const BrentOptimizer optimizer(100, 0.01, 0.01 * (*largest - *smallest));
        out.centre = optimizer
                         .optimize([&](double x) { return kernelDensity(samples, x, h); }, false, *smallest,
                                   *largest, mean)
                         .first;
    }

    std::vector<double> sorted(samples);
    // Plain < is no valid ordering once a NaN is present, and std::sort requires one.
    std::sort(sorted.begin(), sorted.end(), sampleLess);
    if (std::isnan(out.centre)) {
        out.lower = out.upper = out.centre;
    } else {
        // Narrowest window of k + 1 sorted samples: n = 10 and alpha = 0.25 give k = 7, so three
        // windows of 8 samples compete. On ties the lowest window stays.
        const auto k = size_t(std::floor(double(n) * (1 - alpha)));
        out.lower = sorted.front();
        out.upper = sorted.back();
        if (k < n)
            for (size_t i = 0; i + k < n; ++i)
                if (sorted[i + k] - sorted[i] < out.upper - out.lower) {
                    out.lower = sorted[i];
                    out.upper = sorted[i + k];
                }
    }
    for (int d = 0; d < 9; ++d) out.deciles[size_t(d)] = percentile(sorted, 10 * (d + 1));
    return out;
}

// Each row must hold at least the given number of columns. With no rows, any column requested
// makes summarizePosterior throw.
std::vector<PosteriorSummary> summarizeColumns(const std::vector<std::vector<double>>& kept, size_t columns,
                                               double alpha)
{
    std::vector<PosteriorSummary> out;
    std::vector<double> draws;
    for (size_t i = 0; i < columns; ++i) {
        draws.clear();
        for (const std::vector<double>& row : kept) draws.push_back(row[i]);
        out.push_back(summarizePosterior(draws, alpha));
    }
    return out;
}

// Passing against either interval's full width is enough, so one wide interval can make a pair
// similar. An undefined centre matches anything.
bool isSimilar(double threshold, const PosteriorSummary& a, const PosteriorSummary& b)
{
    if (std::isnan(a.centre) || std::isnan(b.centre)) return true;
    const double distance = std::fabs(a.centre - b.centre);
    return distance < threshold * (a.upper - a.lower) || distance < threshold * (b.upper - b.lower);
}

// Inverse-variance weighting with half the interval width as the deviation: centres 1 and 2 with
// half-widths 0.1 and 0.2 weigh 100 and 25, giving 1.2 ± 0.089. Only centre and bounds are
// recomputed; the rest is copied from a.
PosteriorSummary combineSummaries(const PosteriorSummary& a, const PosteriorSummary& b)
{
    if (std::isnan(a.centre)) return std::isnan(b.centre) ? a : b;
    if (std::isnan(b.centre)) return a;
    const double sa = (a.upper - a.lower) / 2, sb = (b.upper - b.lower) / 2;
    const double v = 1 / (1 / (sa * sa) + 1 / (sb * sb));
    const double m = (a.centre / (sa * sa) + b.centre / (sb * sb)) * v;
    PosteriorSummary out = a;
    out.centre = m;
    out.lower = m - std::sqrt(v);
    out.upper = m + std::sqrt(v);
    return out;
}
