#pragma once

#include <functional>
#include <utility>

// Brent's method on one variable: parabolic steps through the three best
// points while they behave, golden-section steps otherwise. Callers
// maximise log-likelihoods of one parameter.
class BrentOptimizer {
public:
    BrentOptimizer() = default;
    BrentOptimizer(int maxIterations, double relativeTolerance, double absoluteTolerance)
        : maxIterations(maxIterations),
          relativeTolerance(relativeTolerance),
          absoluteTolerance(absoluteTolerance)
    {
    }
    virtual ~BrentOptimizer() = default;

    // Best point (x, f(x)) found on [min(bound1, bound2), max(bound1, bound2)]
    // starting from start (expected inside). Reaching maxIterations is not an
    // error: the best point so far is returned. Points whose value is NaN
    // lose to any number; when every value is NaN the start is returned.
    std::pair<double, double> optimize(const std::function<double(double)>& f, bool minimise,
                                       double bound1, double bound2, double start) const;

    int maxIterations = 100;
    double relativeTolerance = 0.01;
    double absoluteTolerance = 0.01;
};
