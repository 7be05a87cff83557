/*
 * Draws from the posterior of the allele-fraction model by Gibbs sampling, starting at its
 * maximum-likelihood fit. Initialisation fits the model, copies its parameters and derives a slice
 * width for each; sampling then updates the parameters in turn and keeps the draws after the
 * burn-in. The global draws read the segment fractions stored in the shared model, so each
 * iteration writes its new fractions back there.
 */
#include "algo/cnv/revuv/AllelicFractionModeller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "algo/cnv/revuv/AllelicFraction.h"
#include "base/Error.h"

double sliceWidth(const std::function<double(double)>& g, double theta)
{
    // At most half of theta, so theta - h stays above 0 for a positive theta. For theta = 0 the
    // step is 0 and d2 is NaN, which fails the test below and gives width 0.
    const double h = std::min(0.5 * std::fabs(theta), 1e-6);
    const double d2 = (g(theta + h) - 2 * g(theta) + g(theta - h)) / (h * h);
    // For a normal density -1 / d2 is the variance, so the width is one standard deviation: d2 =
    // -400 gives 0.05.
    return d2 < 0 ? std::sqrt(-1 / d2) : std::fabs(theta) / 10;
}

void AllelicFractionModeller::initialize(const std::vector<JointSegment>& list, AllelicFraction& af)
{
    segments = list;
    model = &af;
    if (size_t(af.segmentCount()) != segments.size())
        throw RuntimeError("The allele-fraction model has " + std::to_string(af.segmentCount()) +
                           " segments, the joint model " + std::to_string(segments.size()) + ".");
    af.fit();
    meanBias = af.meanBias;
    biasVariance = af.biasVariance;
    outlierProbability = af.outlierProbability;
    minorFractions = af.segmentMinorFractions;

    // The widths come after all the parameters are copied, because each function varies one and
    // reads the others from the members.
    meanBiasWidth =
        sliceWidth([&](double x) { return af.logLikelihood(x, biasVariance, outlierProbability); }, meanBias);
    biasVarianceWidth =
        sliceWidth([&](double x) { return af.logLikelihood(meanBias, x, outlierProbability); }, biasVariance);
    outlierWidth =
        sliceWidth([&](double x) { return af.logLikelihood(meanBias, biasVariance, x); }, outlierProbability);
    minorFractionWidths.clear();
    for (size_t i = 0; i < minorFractions.size(); ++i)
        minorFractionWidths.push_back(sliceWidth(
            [&](double f) { return af.segmentLogLikelihood(int32_t(i), meanBias, biasVariance, outlierProbability, f); },
            minorFractions[i]));

    keptMeanBiases.clear();
    keptBiasVariances.clear();
    keptOutlierProbabilities.clear();
    keptMinorFractions.clear();
}

void AllelicFractionModeller::sample(Rand48& generator, int32_t samples, int32_t burnin)
{
    AllelicFraction& af = *model;
    std::vector<double> next(minorFractions.size());
    // The state left by initialize counts as iteration 0. With samples = 100 and burnin = 50,
    // iterations 50 to 99 are kept, 50 draws.
    for (int32_t i = 1; i < samples; ++i) {
        meanBias = sliceSample(
            generator, [&](double x) { return af.logLikelihood(x, biasVariance, outlierProbability); }, 0, 5,
            meanBias, meanBiasWidth);
        biasVariance = sliceSample(
            generator, [&](double x) { return af.logLikelihood(meanBias, x, outlierProbability); }, 0, 1,
            biasVariance, biasVarianceWidth);
        outlierProbability = sliceSample(
            generator, [&](double x) { return af.logLikelihood(meanBias, biasVariance, x); }, 0, 0.1,
            outlierProbability, outlierWidth);
        for (size_t s = 0; s < minorFractions.size(); ++s) {
            // Without sites the likelihood is flat, so nothing is drawn and the generator does not
            // advance. The NaN does not spread: segmentLogLikelihood returns 0 for such a segment
            // before it uses the fraction.
            if (segments[s].siteCount == 0) {
                next[s] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            next[s] = sliceSample(
                generator,
                [&](double f) {
                    return af.segmentLogLikelihood(int32_t(s), meanBias, biasVariance, outlierProbability, f);
                },
                0, 0.5, minorFractions[s], minorFractionWidths[s]);
        }
        minorFractions = next;
        // The next iteration's global draws see these fractions.
        af.segmentMinorFractions = minorFractions;
        if (i >= burnin) {
            keptMeanBiases.push_back(meanBias);
            keptBiasVariances.push_back(biasVariance);
            keptOutlierProbabilities.push_back(outlierProbability);
            keptMinorFractions.push_back(minorFractions);
        }
    }
}

std::vector<PosteriorSummary> AllelicFractionModeller::summarizeMinorFractions(double alpha) const
{
    return summarizeColumns(keptMinorFractions, segments.size(), alpha);
}
