#pragma once

// The learned strand-bias filter ("strand_bias"), declared for its tests:
// TNfilter itself reaches it through the filter registry.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/orientation/BetaBinomial.h"
#include "algo/onco/tnfilter/TNFilter.h"

class StrandBiasTNFilter : public CopyableTNFilter<StrandBiasTNFilter, AlleleLevelTNFilter> {
public:
    // One allele's strand evidence.
    struct VarRecord {
        int32_t forwardDepth = 0; // REF and every non-symbolic ALT
        int32_t reverseDepth = 0;
        int32_t forwardAlt = 0; // this ALT
        int32_t reverseAlt = 0;
        double forwardPosterior = 0; // artifact on the forward strand
        double reversePosterior = 0;
    };
    // Forward artifact, reverse artifact, no artifact.
    using Posteriors = std::array<double, 3>;

    StrandBiasTNFilter(const TNFilterOptions& options, const TNFilterContext& context, const std::string& key);

    // A learning copy: one chunk on one thread, so it may keep the records
    // predict made for accumulate to reuse.
    std::unique_ptr<TNFilter> clone() const override;

    // Empty, or one per ALT in ALT order (zeros for symbolic ALTs, alleles
    // without alt reads and length changes beyond 4).
    std::vector<VarRecord> makeRecords(const VCFRecord& record) const;
    Posteriors strandPosteriors(int forwardDepth, int reverseDepth, int forwardAlt, int reverseAlt,
                                int lengthDiff) const;
    // The fit's objective: the selected records' artifact-strand counts
    // under the shape alpha with the given mean.
    static double artifactLogLikelihood(const std::vector<const VarRecord*>& records, double mean, double alpha);

    void accumulate(const VCFRecord& record, const std::vector<double>& errorProbs,
                    const std::vector<double>& artifactMax, const std::vector<double>& nonSomaticMax,
                    const std::vector<double>& evidenceMax, const PredictionList& predictions) override;
    // Appends the other filter's records after this one's.
    void merge(const TNFilter& other) override;
    void learn() override;
    std::vector<double> predict(const VCFRecord& record, std::string_view ref, int64_t refStart) const override;
    const char* description() const override { return "Evidence for alt allele comes from one read direction only"; }

    double artifactPrior() const { return artifactPrior_; }
    double artifactAlpha() const { return artifactAlpha_; }
    double artifactBeta() const { return artifactBeta_; }
    const std::vector<VarRecord>& records() const { return records_; }
    const std::vector<BetaBinomial>& components() const { return components_; }

private:
    static constexpr int64_t kMaxCount = 2147483647;
    // Strand depths below this are looked up in the components' tables.
    static constexpr int kTableSize = 1024;

    std::string tumorSample_; // kept for symmetry with the other filters
    std::vector<VarRecord> records_;
    // Flat; the non-artifact strand of a substitution, of a 1-2 base and of
    // a longer indel; the artifact strand (refitted by every learn).
    std::vector<BetaBinomial> components_;
    int maxLengthDifference_ = 4;
    int longIndelLength_ = 3;
    double artifactPrior_ = 0.001;
    double artifactAlpha_ = 1.0;
    double artifactBeta_ = 20.0;
    double selectionThreshold_ = 0.1;
    double priorArtifactCount_ = 1.0;
    double priorNonArtifactCount_ = 1000.0;
    double shapeAlphaCount_ = 1.0; // also where the shape search starts
    double shapeBetaCount_ = 20.0;
    int learns_ = 0;
    // log10 of half the artifact prior and of its complement.
    double halfPriorLog10_ = 0;
    double restPriorLog10_ = 0;

    void setPriorTerms();
    // predict's records of the record open in a value cache (learning
    // copies only), for accumulate.
    bool learningCopy_ = false;
    mutable const RecordValueCache* lastCache_ = nullptr;
    mutable uint64_t lastStamp_ = 0;
    mutable std::vector<VarRecord> lastRecords_;
};
