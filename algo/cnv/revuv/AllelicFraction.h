#pragma once

// The allele-fraction half of REvuv's model. Every SNP segment has one
// minor allele fraction; every site has an allelic bias (reference reads
// favoured by that factor) drawn from one genome-wide gamma distribution,
// and a small genome-wide probability of being an outlier. The bias is
// integrated out by a Laplace approximation, so every likelihood is closed
// form. The SNP segmentation alternates a fit of this model with a
// segmentation of the per-site minor fraction estimates.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/pon/Matrix.h"
#include "algo/cnv/revuv/HetSite.h"
#include "algo/cnv/revuv/JointSegment.h"
#include "algo/cnv/revuv/Sampling.h"
#include "base/BrentOptimizer.h"

class Segments;

// Log-likelihood of one site at minor fraction f and bias: the reference
// allele minor (its reads favoured by the bias) or the alternate, summed
// without a factor 1/2. NaN at f = 0.
double siteLogLikelihood(int32_t altCount, int32_t refCount, double bias, double f);

// The loop of the SNP segmentation over its two steps: segment (which
// returns the new breakpoint list: the end site numbers of all segments but
// the last) and, before every pass after the first, fit. Stops after
// maxIterations passes, or when a list equals any earlier one, after one
// more segment without a fit. Returns the number of segmentations run.
int32_t alternateUntilRepeat(int32_t maxIterations, const std::function<void()>& fit,
                             const std::function<std::vector<int32_t>()>& segment);

class AllelicFraction {
public:
    AllelicFraction();
    virtual ~AllelicFraction();
    AllelicFraction(const AllelicFraction&) = delete;
    AllelicFraction& operator=(const AllelicFraction&) = delete;

    // inputSites in contig order into sites (a contig's sites together, in
    // input order; contigs in byte order of their names), with the run
    // names of the input.
    void sortSitesByContig();
    // Once, after sortSitesByContig: site intervals, per-site constants,
    // the cached per-site estimates at bias 1.0, the coin reseeded.
    void prepare();

    // The per-site minor fraction maximising siteLogLikelihood at the bias
    // (the cache when the bias is within 1e-8 of cacheBias).
    std::vector<double> siteMinorFractions(double bias) const;
    // Per segment: (sum of expected minor counts + 1) / (reads + 2), the
    // minor allele under a flat prior.
    void initMinorFractions();
    // 0 for a segment without sites.
    double segmentLogLikelihood(int32_t segment, double meanBias, double biasVariance, double outlierProbability,
                                double minorFraction) const;
    // Over all segments at the stored segment minor fractions; 0 without
    // segments.
    double logLikelihood(double meanBias, double biasVariance, double outlierProbability) const;

    // (value, log-likelihood) of one maximisation from the current values.
    std::pair<double, double> optimizeMeanBias() const;
    std::pair<double, double> optimizeBiasVariance() const;
    std::pair<double, double> optimizeOutlierProbability() const;
    // One maximisation per segment at the current global parameters.
    std::vector<double> optimizeMinorFractions() const;
    // Maximum likelihood from the defaults, at most 50 rounds, stopping when
    // a round (after the first) changes the log-likelihood by less than 0.5.
    // Returns the final log-likelihood.
    double fit();
    void resetParameters();

    // One segmentation of the sites at the current mean bias (replaces the
    // owned one).
    void segmentSnps();
    // Fit and segment until a list of breakpoints repeats (then one more
    // segmentation), at most maxIterations passes. Returns the number of
    // segmentations run.
    int32_t runSnpSegmentation(int32_t maxIterations);

    // Cuts the genome at every boundary of the copy-number segmentation and
    // of the current SNP one, joins pieces that only exist because the two
    // place a boundary slightly differently, and merges away pieces without
    // sites that are no whole copy-number segment.
    std::vector<JointSegment> joinSegments(const Segments& copyNumber);
    // Merges every segment with fewer than minWidth targets into a neighbour
    // on its contig (the more similar one when it has two).
    std::vector<JointSegment> mergeSmallSegments(std::vector<JointSegment> segments, int32_t minWidth);

    // The current segmentation (null before the first segmentSnps).
    const Segments* segmentation() const { return segmentation_.get(); }
    int32_t segmentCount() const;
    // Site numbers [first, end) of a segment.
    std::pair<int32_t, int32_t> segmentSites(int32_t segment) const;
    // Replaces the segmentation by one whose segments end at the given site
    // numbers (ascending, the last one the site count); for tests and
    // callers that segment by other means.
    void setSegmentation(const std::vector<int32_t>& ends);
    // One segment per joint segment, over its sites (the joint model's
    // current list); throws RuntimeError before any segmentation.
    void resetSegmentation(const std::vector<JointSegment>& joint);

    std::vector<HetSite> sites;       // contig order; site numbers index it
    std::vector<HetSite> inputSites;  // as handed over
    std::vector<std::string> runNames;
    std::vector<std::string> sortedRunNames;
    std::vector<Target> siteIntervals;  // one per site: [position, position + 1)
    std::vector<double> segmentMinorFractions;
    std::vector<double> siteMinorFractionCache;
    double cacheBias = 1.0;
    double meanBias = 1.0;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;
    int32_t lastFitRounds = 0;  // rounds of the last fit

    // Where segmentSnps writes its debug files (debug level not 0): the
    // run's temporary folder, else beside outputPath.
    std::string debugTempDir;
    std::string debugOutputPath;
    // Breaks exact ties when neighbouring segments are merged; reseeded with
    // 42 by prepare.
    Rand48 coin{42};

private:
    std::pair<double, double> maximise(const std::function<double(double)>& f, double lo, double hi,
                                       double start) const;
    std::string debugFile(const char* base) const;

    // The sites as flat arrays, with each site's outlier constant
    // lnG(a + 1) + lnG(r + 1) - lnG(n + 2), computed once by prepare.
    std::vector<double> alt_;
    std::vector<double> ref_;
    std::vector<double> outlierConstant_;
    std::unique_ptr<Segments> segmentation_;
    // Every maximisation of the model: 1000 iterations, tolerances 0.001.
    BrentOptimizer optimizer_{1000, 0.001, 0.001};
};
