#pragma once

// The alignment summary: how many reads passed the vendor filter, aligned,
// how well, with how many mismatches, indels, chimeric pairs and adapter
// reads; one row per read category (AlignmentStat).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "algo/metrics/ReadMetricsAlgo.h"
#include "readdata/bam/bam.h"

// The parameters of the summary, shared read-only by every object it makes.
class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    static constexpr size_t kKmer = 16;

    // adapters: the sequences whose 16-mers (and their reverse complements)
    // mark an unmapped read as an adapter read.
    AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters, bool reference, int32_t maxInsertSize,
                                  bool bisulfite);
    ReadMetrics* create() const override;

    // True when the first 16 bases differ from some k-mer in at most one place.
    bool isAdapter(const char* bases, int32_t length) const;

    std::vector<std::string> adapterKmers; // distinct, in no particular order
    bool reference;                        // false: mapped reads add no alignment counts
    int32_t maxInsertSize;                 // a larger |insert size| makes a pair chimeric
    bool bisulfite;                        // C->T (G->A reverse) are conversions, not mismatches
};

class AlignmentSummaryMetric : public ReadMetrics {
public:
    explicit AlignmentSummaryMetric(const AlignmentSummaryMetricBuilder& params);
    ~AlignmentSummaryMetric() override;

    void handleRead(Read* read, std::string_view ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return totalReads; }

    // The row, after finalize.
    std::string row() const;

    // Counted (merged) fields.
    int64_t totalReads = 0;
    int64_t pfReads = 0;
    int64_t pfNoiseReads = 0;
    int64_t pfReadsAligned = 0;
    int64_t pfAlignedBases = 0;
    int64_t pfHqAlignedReads = 0;
    int64_t pfHqAlignedBases = 0;
    int64_t pfHqAlignedQ20Bases = 0;
    int64_t readsAlignedInPairs = 0;
    int64_t adapterReads = 0;
    int64_t forwardAlignedReads = 0;
    int64_t chimeraCandidates = 0;
    int64_t chimericReads = 0;
    int64_t totalBases = 0;
    int64_t indelEvents = 0;
    int64_t mismatches = 0;
    int64_t comparedBases = 0;
    int64_t hqComparedBases = 0;
    // badCycles[c]: reads with a mismatch or a no-call at cycle c (from 1);
    // hqMismatches[m]: reads with m high-quality mismatches. Vectors indexed
    // by key rather than maps: one add per base, nothing allocated once they
    // have grown to the longest read. Entries at and past the *Used marks
    // are 0, so a reset or a merge touches only what was used.
    std::vector<int64_t> badCycles;
    std::vector<int64_t> hqMismatches;
    size_t badCyclesUsed = 0;
    size_t hqMismatchesUsed = 0;

    // Derived by finalize.
    double pctPfReads = 0;
    double pctPfReadsAligned = 0;
    double pfHqMedianMismatches = 0;
    double pfMismatchRate = 0;
    double pfHqErrorRate = 0;
    double pfIndelRate = 0;
    double meanReadLength = 0;
    double pctReadsAlignedInPairs = 0;
    int64_t badCycleCount = 0;
    double strandBalance = 0;
    double pctChimeras = 0;
    double pctAdapter = 0;

private:
    void addBadCycle(int32_t cycle);
    void noCallScan(Read* read);
    // mq: the type pointer of the MQ tag, null without one.
    bool isChimeric(Read* read, const uint8_t* mq, bool hasSA);
    const bam1_t* recordOf(Read* read);

    const AlignmentSummaryMetricBuilder& params_;
    bam1_t scratch_{}; // records of reads that are not views of one; data is malloc'd
};

// The median of a histogram given as counts by key (0 for an empty one).
double histogramMedian(const std::vector<int64_t>& counts, size_t used);

// One object per read category over the same parameters: UNPAIRED,
// FIRST_OF_PAIR, SECOND_OF_PAIR and PAIR, plus a scratch object that
// accounts each read once before it is merged into its categories.
class MultiCategroyReadMetric : public ReadMetrics {
public:
    enum Category { kUnpaired = 0, kFirstOfPair = 1, kSecondOfPair = 2, kPair = 3 };
    static constexpr int kCategories = 4;

    explicit MultiCategroyReadMetric(const AlignmentSummaryMetricBuilder& builder);

    void handleRead(Read* read, std::string_view ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int32_t getNumTypes() const override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override;

    const AlignmentSummaryMetric& category(int c) const { return *categories_[c]; }

private:
    std::unique_ptr<AlignmentSummaryMetric> categories_[kCategories];
    std::unique_ptr<AlignmentSummaryMetric> scratch_;
};

class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    explicit MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters)
        : member(adapters, true, 100000, false)
    {
    }
    ReadMetrics* create() const override { return new MultiCategroyReadMetric(member); }

    AlignmentSummaryMetricBuilder member;
};

// --algo AlignmentStat [--adapter_seq A,B,...] aln_metrics.txt
class AlignmentStat : public ReadMetricsAlgo {
public:
    AlignmentStat(const AlgoContext& ctx, int argc, char** argv);

    // The default adapter list, in order (repeats included).
    static const std::vector<std::string>& defaultAdapters();
    // Splits at every comma: "" gives no piece, empty pieces stay, a trailing
    // comma gives a final empty piece.
    static std::vector<std::string> splitAdapters(const char* text);
};
