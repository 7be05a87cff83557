#pragma once

// The random draws and posterior summaries of REvuv's samplers: the 48-bit
// generator, exponential draws, a univariate slice sampler, and the
// summary (mode, highest-density interval, deciles) of a sampled parameter.
// With a fixed seed every fit is reproducible draw for draw, so the number
// of draws each step consumes is part of the contract.

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

#include "base/JavaRandom.h"

// The JDK's generator: seeding with 42 gives the state 0x5DEECE647 the
// samplers are reset to.
using Rand48 = JavaUtil::Random;

struct PosteriorSummary {
    double centre = 0;  // posterior mode
    double lower = 0;   // highest-density interval
    double upper = 0;
    std::array<double, 9> deciles{};  // 10th, 20th, ..., 90th percentiles

    bool operator==(const PosteriorSummary&) const = default;
};

// q_k = sum of (ln 2)^i / i! for i = 1..k, until an entry reaches 1 (16
// entries in double arithmetic). Built on first use.
const std::vector<double>& exponentialTable();

// An exponential draw of the given mean (Ahrens and Dieter's method SA):
// one uniform draw when it lands at most ln 2 past its halvings, more
// otherwise. nextUniform gives draws in [0, 1).
template <class Uniform>
double sampleExponentialFrom(double mean, Uniform&& nextUniform)
{
    const std::vector<double>& q = exponentialTable();
    double u = nextUniform();
    double a = 0;
    while (u < 0.5) {
        a += q[0];
        u *= 2;
    }
    u = 2 * u - 1;
    if (u <= q[0]) return mean * (a + u);
    double umin = nextUniform();
    // q ends with 1.0 and u < 1, so the walk ends inside the table.
    for (size_t i = 1; i < q.size(); ++i) {
        const double v = nextUniform();
        if (v < umin) umin = v;
        if (u <= q[i]) break;
    }
    return mean * (a + q[0] * umin);
}

inline double sampleExponential(double mean, Rand48& generator)
{
    return sampleExponentialFrom(mean, [&generator] { return generator.nextDouble(); });
}

// One slice-sampling step from x0 for the log density f on (lo, hi):
// random-side doubling of an interval of the given width (at most 16
// times), then shrinkage (at most 100 evaluated proposals; after the 100th
// rejection the next proposal is taken as it is). f is evaluated at x,
// then at the ends, the doubled ends and the proposals, in that order. The
// result lies in [lo + 1e-10, hi - 1e-10].
double sliceSample(Rand48& generator, const std::function<double(double)>& f, double lo, double hi, double x0,
                   double width);

// The average of normal densities of standard deviation h centred at the
// samples, at x.
double kernelDensity(const std::vector<double>& samples, double x, double h);

// Mode (kernel-density maximum), the narrowest interval holding
// floor(n (1 - alpha)) + 1 sorted samples (earliest on ties) and the
// deciles ((n + 1) p rule). Samples holding a NaN give a NaN centre and
// interval. Throws InvalidArgument for no samples or alpha outside (0, 1).
PosteriorSummary summarizePosterior(const std::vector<double>& samples, double alpha);

// One summary per column of kept sample vectors (each of `columns`
// entries), over the kept vectors in order.
std::vector<PosteriorSummary> summarizeColumns(const std::vector<std::vector<double>>& kept, size_t columns,
                                               double alpha);

// True when either centre is NaN, or the centres lie closer than threshold
// times either interval's width.
bool isSimilar(double threshold, const PosteriorSummary& a, const PosteriorSummary& b);

// Precision-weighted centre of two summaries, half-widths as standard
// deviations; a NaN centre gives the other summary. The deciles are not
// combined (they are recomputed by the next fit).
PosteriorSummary combineSummaries(const PosteriorSummary& a, const PosteriorSummary& b);
