#pragma once

// The copy-ratio half of REvuv's joint segment model. Every joint segment
// has one mean log2 copy ratio; all targets share one variance and one
// probability of being an outlier, which is drawn from a uniform density
// over the range of all copy ratios instead of its segment's normal one.
// Gibbs sampling with slice draws; the draws after burn-in are kept.

#include <cstdint>
#include <vector>

#include "algo/cnv/revuv/JointSegment.h"
#include "algo/cnv/revuv/Sampling.h"

class CopyRatioModeller {
public:
    virtual ~CopyRatioModeller() = default;

    // Copies the segments and reads their targets' copy ratios from each
    // segment's copy-ratio owner. The starting variance averages the
    // sample variances of the segments that have two targets or more;
    // throws RuntimeError when none has.
    void initialize(const std::vector<JointSegment>& segments);
    // Iterations 1 to samples - 1; those from burnin on are kept (none
    // when samples < 2).
    void sample(Rand48& generator, int32_t samples, int32_t burnin);
    // One summary per segment over the kept means (NaN for a segment
    // without targets).
    std::vector<PosteriorSummary> summarizeSegmentMeans(double alpha) const;

    // Log densities with flat priors, at the current state.
    double segmentMeanLogLikelihood(double mean, size_t segment) const;
    double varianceLogLikelihood(double variance) const;

    // One draw each from the current state; only the indicator step
    // replaces state.
    double sampleOutlierProbability(Rand48& generator) const;
    std::vector<double> sampleSegmentMeans(Rand48& generator) const;
    void sampleOutlierIndicators(Rand48& generator);

    // Current state.
    std::vector<double> segmentMeans;
    std::vector<std::vector<bool>> outlierIndicators;  // one bit per target
    double variance = 0;
    double outlierProbability = 0.05;

    std::vector<std::vector<double>> keptSegmentMeans;
    std::vector<std::vector<std::vector<bool>>> keptIndicators;
    std::vector<double> keptVariances;
    std::vector<double> keptOutlierProbabilities;

    std::vector<JointSegment> segments;
    std::vector<std::vector<double>> targetValues;  // per segment, log2 copy ratios
    double initialVariance = 0;
    double varianceWidth = 0;
    double meanWidth = 0;
    double smallest = 2147483647.0;
    double largest = -2147483647.0;
    double outlierLogDensity = 0;
    int32_t targetCount = 0;

private:
    void collectInlierDeviations() const;

    // Per-iteration scratch: the squared deviations of the targets that are
    // no outliers, in segment and target order.
    mutable std::vector<double> inlierDeviations_;
};
