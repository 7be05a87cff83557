#include "algo/onco/model/PowerTables.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace onco {

namespace {

// The least alternate count whose LOD reaches the threshold (-1: none) and
// the fractional weight of the count below it.
struct Boundary {
    int32_t count = -1;
    double weight = 0;
};

// c * log10(p), 0 for c = 0 (so that a probability of 0 times no read
// stays 0 instead of turning 0 * -inf into NaN).
double weighted(int c, double p) { return c == 0 ? 0.0 : c * std::log10(p); }

// log10 odds of k alternate reads of n at their observed fraction against
// the fraction capped at f0.
double tumorLod(int k, int n, double e, double f0)
{
    const double g = static_cast<double>(k) / n;
    const double m = std::min(f0, g);
    auto ref = [e](double x) { return (1 - e) * (1 - x) + e * x; };
    auto alt = [e](double x) { return (1 - x) * e + x * (1 - e); };
    return (weighted(k, alt(g)) + weighted(n - k, ref(g))) - (weighted(k, alt(m)) + weighted(n - k, ref(m)));
}

Boundary findBoundary(int n, double e, double f0, double threshold)
{
    Boundary b;
    if (n <= 0) return b; // no fraction is observed at depth 0
    double previous = 0;
    for (int k = 0; k <= n; ++k) {
        const double lod = tumorLod(k, n, e, f0);
        if (lod >= threshold) {
            b.count = k;
            // At k = 0 there is no count below, and no fractional term.
            if (k > 0) b.weight = 1 - (threshold - previous) / (lod - previous);
            return b;
        }
        previous = lod;
    }
    return b;
}

// log(n!) - log(sqrt(2 pi n) (n/e)^n), the error of Stirling's formula.
double stirlingError(double n)
{
    constexpr double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680, s4 = 1.0 / 1188;
    if (n <= 15) {
        int sign = 0;
        return lgamma_r(n + 1, &sign) - (n + 0.5) * std::log(n) + n - 0.9189385332046728;
    }
    const double nn = n * n;
    if (n > 500) return (s0 - s1 / nn) / n;
    if (n > 80) return (s0 - (s1 - s2 / nn) / nn) / n;
    if (n > 35) return (s0 - (s1 - (s2 - s3 / nn) / nn) / nn) / n;
    return (s0 - (s1 - (s2 - (s3 - s4 / nn) / nn) / nn) / nn) / n;
}

// x log(x / m) + m - x without the cancellation of its terms near x = m.
double deviance(double x, double m)
{
    if (std::abs(x - m) < 0.1 * (x + m)) {
        double v = (x - m) / (x + m);
        double s = (x - m) * v;
        double ej = 2 * x * v;
        v *= v;
        for (int j = 1; j < 1000; ++j) {
            ej *= v;
            const double next = s + ej / (2 * j + 1);
            if (next == s) return next;
            s = next;
        }
        return s;
    }
    return x * std::log(x / m) + m - x;
}

// Binomial probabilities C(n, j) p^j (1 - p)^(n - j) of one depth and one
// p, by the saddle-point form: relative error near 1e-15 at any depth, where
// 10 to the log10 of the terms loses digits to the size of log10 n!.
class Binomial {
public:
    Binomial(int n, double p) : n_(n), p_(p), stirlingN_(n > 0 ? stirlingError(n) : 0) {}
    double operator()(int j) const
    {
        if (!(p_ >= 0 && p_ <= 1)) return std::numeric_limits<double>::quiet_NaN();
        if (j < 0 || j > n_) return 0;
        const double n = n_, x = j, q = 1 - p_;
        if (p_ == 0) return j == 0 ? 1.0 : 0.0;
        if (j == 0) return n_ == 0 ? 1.0 : std::exp(p_ < 0.1 ? -deviance(n, n * q) - n * p_ : n * std::log(q));
        if (j == n_) return std::exp(q < 0.1 ? -deviance(n, n * p_) - n * q : n * std::log(p_));
        const double lc = stirlingN_ - stirlingError(x) - stirlingError(n - x) - deviance(x, n * p_) -
                          deviance(n - x, n * q);
        const double lf = 1.8378770664093453 + std::log(x) + std::log1p(-x / n); // log(2 pi x (n - x) / n)
        return std::exp(lc - 0.5 * lf);
    }
    // The sum over j = from .. to, taken outward from the term nearest the
    // mode, each next term from its neighbour by the ratio of the two; each
    // side stops where its terms (falling from there on) drop below 1e-17 of
    // the sum, which leaves out less than depth * 1e-17 of it.
    double sum(int from, int to) const
    {
        from = std::max(from, 0);
        to = std::min(to, n_);
        if (from > to) return 0;
        if (!(p_ > 0 && p_ < 1)) {
            double s = 0;
            for (int j = from; j <= to; ++j) s += (*this)(j);
            return s;
        }
        const double odds = p_ / (1 - p_);
        const double mode = std::floor((n_ + 1) * p_);
        const int start = static_cast<int>(std::clamp(mode, double(from), double(to)));
        const double first = (*this)(start);
        double s = first, t = first;
        for (int j = start + 1; j <= to; ++j) {
            t *= double(n_ - j + 1) / j * odds;
            s += t;
            if (t < s * 1e-17) break;
        }
        t = first;
        for (int j = start - 1; j >= from; --j) {
            t *= double(j + 1) / (n_ - j) / odds;
            s += t;
            if (t < s * 1e-17) break;
        }
        return s;
    }

private:
    int n_;
    double p_;
    double stirlingN_;
};

double powerAt(int n, double p, Boundary b)
{
    if (b.count < 0) return 0;
    const Binomial bin(n, p);
    double sum = bin.sum(b.count, n);
    if (b.count > 0) sum += b.weight * bin(b.count - 1);
    return sum;
}

}  // namespace

void LodPowerTable::init(int size, double e, double f0, double threshold, double w)
{
    error = e;
    fractionCap = f0;
    lodThreshold = threshold;
    errorWeight = w;
    const size_t n = static_cast<size_t>(std::max(size, 0));
    minAltCount.resize(n);
    boundaryWeight.resize(n);
    for (size_t d = 0; d < n; ++d) {
        minAltCount[d] = -1;
        const Boundary b = findBoundary(static_cast<int>(d), e, f0, threshold);
        if (b.count < 0) continue; // the weight entry stays as it was
        minAltCount[d] = b.count;
        boundaryWeight[d] = b.weight;
    }
}

double LodPowerTable::power(int depth, double fraction) const
{
    const double p = (1 - fraction) * error * errorWeight + (1 - error) * fraction;
    if (depth < 0) return 0;
    if (static_cast<size_t>(depth) < minAltCount.size())
        return powerAt(depth, p, Boundary{minAltCount[depth], boundaryWeight[depth]});
    return powerAt(depth, p, findBoundary(depth, error, fractionCap, lodThreshold));
}

double TumorPowerTable::alternateProbability() const
{
    return error * (1 - powerFraction) * (errorsAsAlt ? 1 : 0) + (1 - error) * powerFraction;
}

void TumorPowerTable::init(int size, double e, double f0, double threshold, double fp, int errorsAsAltFlag)
{
    error = e;
    fractionCap = f0;
    lodThreshold = threshold;
    powerFraction = fp;
    errorsAsAlt = errorsAsAltFlag != 0;
    const double p = alternateProbability();
    powers.resize(static_cast<size_t>(std::max(size, 0)));
    for (size_t d = 0; d < powers.size(); ++d) {
        const int n = static_cast<int>(d);
        powers[d] = powerAt(n, p, findBoundary(n, e, f0, threshold));
    }
}

double TumorPowerTable::power(int depth) const
{
    if (depth < 0) return 0;
    if (static_cast<size_t>(depth) < powers.size()) return powers[depth];
    return powerAt(depth, alternateProbability(), findBoundary(depth, error, fractionCap, lodThreshold));
}

double normalPower(int depth, double e, double threshold)
{
    if (depth < 0) return 0;
    const int n = depth;
    // L_i: log10 odds of homozygous reference against heterozygous with i
    // reference reads of n.
    const double good = std::log10(1 - e), bad = std::log10(e), half = n * std::log10(0.5);
    auto lod = [&](int i) { return (i == 0 ? 0.0 : i * good) + (n - i == 0 ? 0.0 : (n - i) * bad) - half; };
    int m = -1;
    for (int i = 0; i <= n; ++i)
        if (lod(i) >= threshold) {
            m = i;
            break;
        }
    if (m < 0) return 0;
    const Binomial bin(n, e);
    double sum = bin.sum(0, n - m);
    if (m > 0) {
        const double below = lod(m - 1);
        sum += bin(n - m + 1) * (1 - (threshold - below) / (lod(m) - below));
    }
    return sum;
}

void NormalPowerTable::init(int size, double e, double threshold)
{
    error = e;
    lodThreshold = threshold;
    powers.resize(static_cast<size_t>(std::max(size, 0)));
    for (size_t d = 0; d < powers.size(); ++d) powers[d] = normalPower(static_cast<int>(d), e, threshold);
}

double NormalPowerTable::power(int depth) const
{
    if (depth >= 0 && static_cast<size_t>(depth) < powers.size()) return powers[depth];
    return normalPower(depth, error, lodThreshold);
}

}  // namespace onco
