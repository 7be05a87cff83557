#pragma once

// The allele-fraction half of REvuv's joint segment model: starts from the
// maximum-likelihood fit of the AllelicFraction model on the current
// segments and samples its three global parameters (mean allelic bias,
// bias variance, outlier probability) and every segment's minor allele
// fraction by Gibbs sampling with slice draws.

#include <cstdint>
#include <functional>
#include <vector>

#include "algo/cnv/revuv/JointSegment.h"
#include "algo/cnv/revuv/Sampling.h"

class AllelicFraction;

// The slice width for a parameter at theta of the log-likelihood g, from a
// second difference: sqrt(-1/d2) when d2 < 0, else |theta| / 10 (0 for an
// estimate of 0, whose step is 0 too).
double sliceWidth(const std::function<double(double)>& g, double theta);

class AllelicFractionModeller {
public:
    virtual ~AllelicFractionModeller() = default;

    // Copies the segments, runs the model's maximum-likelihood fit (its
    // segmentation must already match the segments) and derives the
    // widths. The model must outlive the sampling.
    void initialize(const std::vector<JointSegment>& segments, AllelicFraction& model);
    // Iterations 1 to samples - 1; those from burnin on are kept (none
    // when samples < 2). The model ends holding the last minor fractions.
    void sample(Rand48& generator, int32_t samples, int32_t burnin);
    // One summary per segment (NaN for a segment without sites).
    std::vector<PosteriorSummary> summarizeMinorFractions(double alpha) const;

    // Current state.
    double meanBias = 0;
    double biasVariance = 0;
    double outlierProbability = 0;
    std::vector<double> minorFractions;

    std::vector<double> keptMeanBiases;
    std::vector<double> keptBiasVariances;
    std::vector<double> keptOutlierProbabilities;
    std::vector<std::vector<double>> keptMinorFractions;

    std::vector<JointSegment> segments;
    AllelicFraction* model = nullptr;  // not owned
    double meanBiasWidth = 0;
    double biasVarianceWidth = 0;
    double outlierWidth = 0;
    std::vector<double> minorFractionWidths;
};
