#pragma once

// REvuv's joint segment model: the copy-ratio and allele-fraction samplers
// over one list of joint segments, the merging of neighbours whose
// posteriors agree, and the result files (".seg", ".af.param",
// ".cr.param"). Both samplers start from the same fixed generator state at
// every fit, so a fit of the same segments and data gives the same samples.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/revuv/AllelicFractionModeller.h"
#include "algo/cnv/revuv/CopyRatioModeller.h"
#include "algo/cnv/revuv/JointSegment.h"
#include "algo/cnv/revuv/Sampling.h"

class AllelicFraction;

class ACNVModeller {
public:
    // The MCMC settings, in the order the options give them.
    struct Counts {
        int32_t copyRatioSamples = 100;
        int32_t copyRatioBurnin = 50;
        int32_t alleleFractionSamples = 200;
        int32_t alleleFractionBurnin = 100;
    };

    // How similar neighbours are merged: up to `iterations` passes, a refit
    // every `resampleAfter` of them (0: only at the end), the thresholds in
    // widths of the 95% intervals.
    struct MergeSchedule {
        int32_t iterations = 2;
        int32_t resampleAfter = 1;
        double copyRatioThreshold = 2.0;
        double alleleFractionThreshold = 2.0;
    };

    // The model is owned by the caller and must outlive this object; its
    // segmentation is replaced at every fit.
    ACNVModeller(std::vector<JointSegment> segments, AllelicFraction& model, Counts counts);
    virtual ~ACNVModeller() = default;

    // Samples both halves on the current segments and summarises every
    // segment's copy ratio and minor allele fraction.
    void fit();
    // One pass from the left: a segment joins the entry before it when both
    // lie on one contig and both summaries are similar; the joined entry
    // carries the combined summaries into the next comparison.
    void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
    // One fit, then merging passes until one merges nothing or the
    // schedule ends; every way out ends with a fit on the final segments.
    // Returns the number of passes run.
    int32_t fitAndMerge(const MergeSchedule& schedule);
    // Writes path + ".seg", ".af.param" and ".cr.param" under hidden names
    // and renames them into place only after all three are written and
    // closed. Throws RuntimeError; nothing is left behind then.
    void writeResults(const std::string& path, const std::string& sampleName) const;

    const std::vector<JointSegment>& segments() const { return segments_; }
    const std::vector<PosteriorSummary>& copyRatioSummaries() const { return copyRatioSummaries_; }
    const std::vector<PosteriorSummary>& minorFractionSummaries() const { return minorFractionSummaries_; }
    const CopyRatioModeller& copyRatioModel() const { return copyRatio_; }
    const AllelicFractionModeller& alleleFractionModel() const { return alleleFraction_; }

    // Wall seconds spent in fits and in merging passes, and the fits run.
    double fitSeconds = 0;
    double mergeSeconds = 0;
    int32_t fits = 0;

    // For tests of the merge: summaries as a fit would leave them.
    void setSummaries(std::vector<PosteriorSummary> copyRatio, std::vector<PosteriorSummary> minorFraction);

private:
    std::vector<JointSegment> segments_;
    AllelicFraction& model_;
    Rand48 generator_{42};
    Counts counts_;
    std::vector<PosteriorSummary> copyRatioSummaries_;
    std::vector<PosteriorSummary> minorFractionSummaries_;
    CopyRatioModeller copyRatio_;
    AllelicFractionModeller alleleFraction_;
};
