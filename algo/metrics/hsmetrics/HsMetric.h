#pragma once

// Hybrid-selection metrics: how well a capture kit put reads on its baits
// and targets. Every read adds to read and base counters, to the bases on,
// near or off the baits, and its high-quality bases to per-target depths;
// at the end these become one fifty-column summary row (enrichment,
// coverage, exclusions, library size, coverage penalties, GC dropouts) and
// a coverage histogram.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "algo/metrics/ReadMetricsAlgo.h"
#include "readdata/ref/IntervalList.h"

struct HsMetricOptions {
    int32_t nearDistance = 250;
    int32_t minMapQual = 20;
    int32_t minBaseQual = 20;
    bool clipOverlappingReads = true;
    int32_t coverageCap = 200; // 0 .. 32767
};

using IntervalTable = std::map<std::string, std::vector<IntervalList::Entry>>;

struct BaitSetInfo {
    std::string name;
    int64_t baitTerritory = 0;
    int64_t targetTerritory = 0;
    int64_t genomeSize = 0;
    std::map<std::string, std::vector<double>> targetGc; // per contig, per target
};

// The bait-set name of a bait file: the path less its last extension and
// its directories ("dir/baits.interval_list" -> "baits").
std::string baitSetName(const std::string& path);

// Intervals of a sorted vector that come within margin of [a, b), found from
// cursor on; the cursor moves past intervals that end before a - margin.
void findNearIntervals(int32_t a, int32_t b, const std::vector<IntervalList::Entry>& intervals, uint32_t& cursor,
                       int32_t margin, std::vector<const IntervalList::Entry*>& out);

// The library size estimated from pairs and unique pairs.
int64_t estimateHsLibrarySize(int64_t pairs, int64_t uniquePairs);

class HsMetricBuilder : public ReadMetricsFactory {
public:
    HsMetricBuilder(const HsMetricOptions& options, BaitSetInfo baitSet, IntervalTable targets, IntervalTable baits,
                    uint64_t targetIntervalCount);
    ReadMetrics* create() const override;

    // One contig of the tables: its targets and baits, and the number of
    // its first target among all targets in table order.
    struct ContigLists {
        const std::vector<IntervalList::Entry>* targets = nullptr;
        const std::vector<IntervalList::Entry>* baits = nullptr;
        int32_t firstTarget = 0;
    };
    const ContigLists* lists(const char* contig) const;

    HsMetricOptions options;
    BaitSetInfo baitSet;
    IntervalTable targets;
    IntervalTable baits;
    uint64_t targetIntervalCount = 0;
    int32_t targetCount = 0;

private:
    std::map<std::string, ContigLists, std::less<>> byContig_;
};

// Per-target depths, one 16-bit counter per base, indexed by target number;
// an object holds the numbers from the first target it touched on.
class TargetDepths {
public:
    // The depths of target t (length len), created at zero on first use.
    std::vector<int16_t>& at(int32_t t, uint32_t len);
    const std::vector<int16_t>* find(int32_t t) const;
    void merge(const TargetDepths& other);
    void clear();

private:
    int32_t first_ = 0;
    std::vector<std::vector<int16_t>> depths_;
};

class TargetMetric : public ReadMetrics {
public:
    explicit TargetMetric(const HsMetricBuilder& params);

    void handleRead(Read* read, std::string_view ref, uint32_t refStart) override;
    void addReadInTarget(Read* read, Read* mate, std::string_view ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;

    // Counters
    int64_t totalReads = 0, pfReads = 0, pfBases = 0, pfUniqueReads = 0, selectedPairs = 0, selectedUniquePairs = 0,
            pfUqReadsAligned = 0, pfUqBasesAligned = 0, onBaitBases = 0, nearBaitBases = 0, offBaitBases = 0,
            onTargetBases = 0, onTargetFromPairBases = 0, pfBasesAligned = 0;
    // Exclusion tallies; shares of PF_BASES_ALIGNED after finalize.
    double excDupe = 0, excMapq = 0, excBaseq = 0, excOverlap = 0, excOffTarget = 0;
    // Derived values
    double pctPfReads = 0, pctPfUqReads = 0, pctPfUqReadsAligned = 0, pctSelectedBases = 0, pctOffBait = 0,
           onBaitVsSelected = 0, meanBaitCoverage = 0, foldEnrichment = 0, meanTargetCoverage = 0,
           zeroCvgTargetsPct = 0, fold80BasePenalty = 0, atDropout = 0, gcDropout = 0;
    double pctTargetBases[8] = {}; // 1, 2, 10, 20, 30, 40, 50 and 100X

    const TargetDepths& depths() const { return depths_; }
    const std::vector<int64_t>& qualityHistogram() const { return qualHist_; }
    const std::vector<int64_t>& coverageHistogram() const { return covHist_; }

protected:
    const HsMetricBuilder& params_;
    std::vector<int64_t> qualHist_; // by base quality, coverage_cap + 1
    std::vector<int64_t> covHist_;  // by depth, coverage_cap + 1; made by finalize

private:
    int64_t overlapToClip(const Read* read) const;

    TargetDepths depths_;
    uint32_t targetCursor_ = 0, baitCursor_ = 0;
    int32_t cursorTid_ = -2;
    const HsMetricBuilder::ContigLists* contig_ = nullptr;
    std::vector<const IntervalList::Entry*> nearTargets_, nearBaits_;
};

class HsMetric : public TargetMetric {
public:
    using TargetMetric::TargetMetric;

    void finalize() override;
    int32_t getNumTypes() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return totalReads; }

    double baitDesignEfficiency = 0, pctUsableBasesOnBait = 0, pctUsableBasesOnTarget = 0;
    int64_t hsLibrarySize = 0;
    double hsPenalty[6] = {}; // 10, 20, 30, 40, 50 and 100X

private:
    double coveragePenalty(double goal) const;
};

// --algo HsMetricAlgo --targets_list targets --baits_list baits hs_metrics.txt
class HsMetricAlgo : public ReadMetricsAlgo {
public:
    HsMetricAlgo(const AlgoContext& ctx, int argc, char** argv);

private:
    IntervalList targetList_, baitList_;
};
