#pragma once

// How TNfilter turns its filters' per-allele probabilities into a record's
// FILTER and AS_FilterStatus, learns its probability threshold and keeps
// the expected costs of each filter.

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/tnfilter/TNFilter.h"
#include "readdata/ref/Contig.h"

class VCFRecord;

// Per ALT allele: the largest probability of each filter kind, and the
// combined error probability 1 - (1 - artifact)(1 - non-somatic)(1 - evidence).
struct KindMaxima {
    std::vector<double> byKind[3];
    std::vector<double> combined;
};

void combineByKind(size_t altCount, const PredictionList& predictions, KindMaxima& out);

// Replaces the record's FILTER and adds AS_FilterStatus; t is the
// threshold in force.
void applyFilters(VCFRecord& record, const PredictionList& predictions, double t);

struct ThresholdState {
    enum Strategy { kConstant = 0, kFScore = 1, kPrecision = 2 };

    int strategy = kFScore;
    double fScoreBeta = 1;
    double maxFpRate = 0.05;
    double constant = 0.1;
    double current = 0.1;
    // Contig -> (0-based POS, combined error probability) of the pass.
    std::map<std::string, std::vector<std::pair<int, double>>> collected;

    // The current threshold clamped to [1e-10, 0.9999999999].
    double inForce() const;
};

// Adds from's entries to into's, contigs in reference order.
void mergeThresholdState(ThresholdState& into, const std::vector<Contig>& contigs, const ThresholdState& from);
void computeThreshold(ThresholdState& state, const std::vector<Contig>& contigs);

struct FilterStats {
    long passingAlleles = 0;
    double expectedTruePositives = 0;
    double expectedFalsePositives = 0;
    double expectedFalseNegatives = 0;
    std::map<std::string, std::pair<double, double>> perFilter; // name -> {FP, FN}
};

void accumulateFilterStats(FilterStats& stats, const PredictionList& predictions, const std::vector<double>& combined,
                           double t);

// What accumulateFilterStats would add for a run of records, kept term by
// term and added later: records judged apart (slices of a shard on
// different threads) then give the shard's sums bit for bit, as every sum
// takes its terms in record order. Predictions list the same filters in
// the same order for every record.
class FilterStatsLog {
public:
    void add(const PredictionList& predictions, const std::vector<double>& combined, double t);
    // Adds the terms to stats in the order they came, then forgets them.
    void replay(FilterStats& stats);

private:
    struct PerFilter {
        const TNFilter* filter = nullptr;
        bool touched = false; // stats get the filter's entry even without terms
        std::vector<double> fp, fn;
    };
    long passingAlleles_ = 0;
    std::vector<double> tp_, fp_, fn_;
    std::vector<PerFilter> perFilter_;
};
void mergeFilterStats(FilterStats& into, const FilterStats& from);
// The fdr, sensitivity and per-filter lines; false when a write fails.
[[nodiscard]] bool writeFilterStats(const FilterStats& stats, FILE* out);
