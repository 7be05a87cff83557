/*
 * Samples the copy-ratio half of the model: a mean for each segment, one variance shared by all,
 * and an outlier flag for each target with a common outlier probability. Initialisation copies
 * each segment's target values and derives starting values and slice widths from them; sampling
 * then updates the variance, outlier probability, means and flags in that order. The per-segment
 * vectors run parallel to the segment list, so a segment without targets still has an entry in
 * each.
 */
#include "algo/cnv/revuv/CopyRatioModeller.h"

#include <cmath>
#include <limits>

#include <boost/math/special_functions/beta.hpp>

#include "algo/cnv/segment/Segments.h"
#include "base/Error.h"
#include "base/LogSpace.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLog10E = 0.4342944819032518;  // log10(e)

// Left to right, as the sampler's draws depend on the exact bits.
double varianceLogLikelihoodOf(const std::vector<double>& squaredDeviations, double x)
{
    const double twoX = 2 * x;
    const double halfLogX = 0.5 * std::log(x);
    double sum = 0;
    // Log density of a normal distribution without its constant -0.5 ln(2 pi), which does not
    // depend on x. A squared deviation of 0.04 at x = 0.04 adds -0.5 + 1.61 = 1.11.
    for (const double d2 : squaredDeviations) sum -= d2 / twoX + halfLogX;
    return sum;
}

} // namespace

void CopyRatioModeller::initialize(const std::vector<JointSegment>& list)
{
    // The caller may pass the member itself to start over on the same segments; then there is
    // nothing to copy.
    if (&list != &segments) segments = list;
    targetCount = 0;
    targetValues.clear();
    outlierIndicators.clear();
    keptSegmentMeans.clear();
    keptIndicators.clear();
    keptVariances.clear();
    keptOutlierProbabilities.clear();
    // Start values beyond the expected data on the opposite side, so the first target value
    // replaces both.
    smallest = 2147483647.0;
    largest = -2147483647.0;
    segmentMeans.clear();

    double varianceSum = 0;
    int32_t withVariance = 0;
    for (const JointSegment& s : segments) {
        std::vector<double> values;
        // lastTarget is exclusive: 10 and 14 select four values. A segment without a copy-ratio
        // range keeps an empty list.
        if (s.copyRatioOwner && s.firstTarget >= 0 && s.lastTarget > s.firstTarget) {
            const std::vector<double>& all = s.copyRatioOwner->values;
            if (size_t(s.lastTarget) > all.size())
                throw RuntimeError("Joint segment " + s.contig + ":" + std::to_string(s.start) + "-" +
                                   std::to_string(s.end) + " has targets outside the copy-ratio table.");
            values.assign(all.begin() + s.firstTarget, all.begin() + s.lastTarget);
        }
        const auto m = int32_t(values.size());
        targetCount += m;
        double total = 0;
        for (const double v : values) {
            if (v < smallest) smallest = v;
            if (v > largest) largest = v;
            total += v;
        }
        const double mean = m > 0 ? total / m : kNaN;
        double sumD = 0, sumD2 = 0;
        for (const double v : values) {
            const double d = v - mean;
            sumD += d;
            sumD2 += d * d;
        }
        // In exact arithmetic sumD is 0; subtracting its square over m removes the rounding error
        // of the mean. Fewer than two values give NaN, as the divisor would be 0.
        const double sampleVariance = m > 1 ? (sumD2 - sumD * sumD / m) / (m - 1) : kNaN;
        // A segment of one target (a small contig of a panel) has no
        // variance of its own; it must not make the shared one NaN.
        if (!std::isnan(sampleVariance)) {
            varianceSum += sampleVariance;
            ++withVariance;
        }
        segmentMeans.push_back(mean);
        outlierIndicators.emplace_back(size_t(m), false);
        targetValues.push_back(std::move(values));
    }
    if (withVariance == 0)
        throw RuntimeError("No segment has two targets or more: the copy-ratio variance cannot be estimated.");
    // A plain average over the segments, not weighted by size: variances of 0.02 and 0.04 give
    // 0.03 whatever their target counts.
    initialVariance = variance = varianceSum / withVariance;
    varianceWidth = std::sqrt(2 * initialVariance / targetCount) / 10;
    // The standard error of a mean over the average number of targets per segment. With 10
    // segments, 1000 targets and variance 0.02 it is sqrt(0.02 / 100), about 0.014.
    meanWidth = std::sqrt(double(segments.size()) * initialVariance / targetCount);
    // Outliers are taken as uniform over the range of the data: values from -1 to 3 give a density
    // of 1/4, and -1.39 as its log.
    outlierLogDensity = -std::log(largest - smallest);
    outlierProbability = 0.05;
}

// Leaves out the terms that do not depend on the mean, so the result serves to compare means at
// one variance and one set of outlier flags, not as a full likelihood.
double CopyRatioModeller::segmentMeanLogLikelihood(double mean, size_t segment) const
{
    const std::vector<double>& values = targetValues[segment];
    const std::vector<bool>& outliers = outlierIndicators[segment];
    const double denominator = -2 * variance;
    double sum = 0;
    for (size_t j = 0; j < values.size(); ++j) {
        if (outliers[j]) continue;
        const double d = values[j] - mean;
        sum += d * d / denominator;
    }
    return sum;
}

double CopyRatioModeller::varianceLogLikelihood(double x) const
{
    collectInlierDeviations();
    return varianceLogLikelihoodOf(inlierDeviations_, x);
}

// Fills a scratch member even though the method is const, so two threads must not call it, or
// varianceLogLikelihood, on the same object.
void CopyRatioModeller::collectInlierDeviations() const
{
    inlierDeviations_.clear();
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::vector<double>& values = targetValues[i];
        for (size_t j = 0; j < values.size(); ++j) {
            if (outlierIndicators[i][j]) continue;
            const double d = values[j] - segmentMeans[i];
            inlierDeviations_.push_back(d * d);
        }
    }
}

double CopyRatioModeller::sampleOutlierProbability(Rand48& generator) const
{
    int64_t k = 0;
    for (const std::vector<bool>& bits : outlierIndicators)
        for (const bool b : bits) k += b;
    const double u = generator.nextDouble();
    // Inverts the Beta posterior at one uniform draw. The 5 and 95 are prior counts, with mean
    // 0.05: 20 outliers among 1000 targets give Beta(25, 1075), with mean 0.023.
    return boost::math::ibeta_inv(double(k + 5), double(targetCount - k + 95), u);
}

std::vector<double> CopyRatioModeller::sampleSegmentMeans(Rand48& generator) const
{
    std::vector<double> out(segments.size(), kNaN);
    for (size_t i = 0; i < segments.size(); ++i) {
        if (targetValues[i].empty()) continue;
        // Given the variance and the flags the segments are independent, so each mean is drawn
        // alone, within the range of all target values. Segments without targets stay NaN and use
        // no draw.
        out[i] = sliceSample(
            generator, [this, i](double x) { return segmentMeanLogLikelihood(x, i); }, smallest, largest,
            segmentMeans[i], meanWidth);
    }
    return out;
}

void CopyRatioModeller::sampleOutlierIndicators(Rand48& generator)
{
    const double p = outlierProbability;
    const double o = std::log10(p) + kLog10E * outlierLogDensity;
    // Natural log of the inlier weight times the normal density's constant factor (the literal is
    // 2 pi). It is converted to base 10 below, to match the outlier term o.
    const double c = std::log(1 - p) - 0.5 * std::log(6.283185307179586 * variance);
    const double denominator = -2 * variance;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::vector<double>& values = targetValues[i];
        std::vector<bool>& bits = outlierIndicators[i];
        for (size_t j = 0; j < values.size(); ++j) {
            double q;
            // At p = 0 or 1 one term is minus infinity: take the limits.
            if (p == 0) {
                q = 0;
            } else if (p == 1) {
                q = 1;
            } else {
                const double d = values[j] - segmentMeans[i];
                double terms[2] = {o, (d * d / denominator + c) * kLog10E};
                normalizeFromLog10(terms, terms + 2);
                q = terms[0];
            }
            // Drawn even when q is already 0 or 1, so the generator advances once per target
            // whatever the probability.
            const double u = generator.nextDouble();
            bits[j] = q > u;
        }
    }
}

void CopyRatioModeller::sample(Rand48& generator, int32_t samples, int32_t burnin)
{
    for (int32_t i = 1; i < samples; ++i) {
        // The deviations stay fixed while the variance is drawn.
        collectInlierDeviations();
        // The lower bound stays above 0 because the likelihood divides by the variance and takes
        // its logarithm.
        variance = sliceSample(
            generator, [this](double x) { return varianceLogLikelihoodOf(inlierDeviations_, x); }, 1e-10, 10,
            variance, varianceWidth);
        // Counts the flags of the previous iteration. The means then use the new variance with
        // those same flags, and the new flags are drawn last from all three updated quantities.
        outlierProbability = sampleOutlierProbability(generator);
        segmentMeans = sampleSegmentMeans(generator);
        sampleOutlierIndicators(generator);
        if (i >= burnin) {
            keptVariances.push_back(variance);
            keptOutlierProbabilities.push_back(outlierProbability);
            keptSegmentMeans.push_back(segmentMeans);
            // Copies the flags of every target for each kept iteration, so memory grows with kept
            // iterations times targets.
            keptIndicators.push_back(outlierIndicators);
        }
    }
}

std::vector<PosteriorSummary> CopyRatioModeller::summarizeSegmentMeans(double alpha) const
{
    return summarizeColumns(keptSegmentMeans, segments.size(), alpha);
}
