#pragma once

// How coverage follows reference GC: every reference position starts a
// window of 100 bases with a GC percent (0 to 100, or none with five or more
// N); windows and read starts are counted per GC percent, for all reads and,
// on request, per sample, library and read group, each optionally without
// duplicates. Two files: the per-GC detail rows and a summary per level.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "algo/metrics/ReadMetricsAlgo.h"
#include "readdata/io/OutputFile.h"

class ReadFileHeader;

struct AccumulationLevel {
    std::string kind; // "ALL_READS", "SAMPLE", "LIBRARY" or "READ_GROUP"
    bool uniqueOnly = false;
    std::string value;
    // takes[k]: reads of read group k count here; the last entry is for
    // reads without a read group.
    std::vector<bool> takes;
};

struct GCBiasParams {
    int32_t windowSize = 100;
    bool alsoIgnoreDuplicates = false;
    std::set<std::string> accumLevels{"ALL_READS"};
    const std::vector<AccumulationLevel>* levels = nullptr;
};

// The level list: all reads, then samples, libraries and read groups in
// header order, each followed by its unique-only twin when asked.
std::vector<AccumulationLevel> buildLevels(const GCBiasParams& params, const ReadFileHeader* header);

// Mismatches of a read against the reference bytes that start at refStart,
// inserted and deleted bases counting one each, letter case ignored. Throws
// RuntimeError for a read whose CIGAR consumes more bases than it holds.
int countMismatchesWithInsDel(Read* read, std::string_view ref, uint32_t refStart);

// The GC percent of [a, b) of text (which starts at reference position
// base), sliding one base from the previous window unless a full count is due.
struct GcWindowState {
    int32_t nCount = 0;
    int32_t gcCount = 0;
    char firstBase = 0;
    bool needsFullCount = true;
};
int windowGcPercent(const char* text, uint32_t base, uint32_t a, uint32_t b, GcWindowState& state);

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
public:
    explicit GCBiasMetricMetricBuilder(const GCBiasParams& params) : params(params) {}
    ReadMetrics* create() const override;

    GCBiasParams params;
};

class GCBiasMetric : public ReadMetrics {
public:
    static constexpr int kBins = 101;

    struct LevelCounts {
        std::array<int64_t, kBins> readStarts{};
        std::array<int64_t, kBins> bases{};
        std::array<int64_t, kBins> errors{};
        int64_t totalClusters = 0;
        int64_t alignedReads = 0;
        bool valid = false;
        double atDropout = 0, gcDropout = 0;
        std::array<double, 5> bands{};
    };

    explicit GCBiasMetric(const GCBiasParams& params);

    void handleRead(Read* read, std::string_view ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return 0; }
    void getSummaryTitles(std::vector<std::string>& titles) const;
    void getSummaryOutputs(std::vector<std::vector<std::string>>& lines) const;

    // A window with the given GC percent, counted in every level.
    void addWindow(int gc) { ++windows_[static_cast<size_t>(gc)]; }
    // One read in every level; gc is the percent of its window, or -1 when
    // it has none.
    void addRead(Read* read, int gc, std::string_view ref, uint32_t refStart);

    const LevelCounts& level(size_t i) const { return levels_[i]; }
    const std::array<int64_t, kBins>& windows() const { return windows_; }

private:
    void computeLevel(LevelCounts& c);
    std::string names(const AccumulationLevel& level) const;

    const GCBiasParams& params_;
    std::array<int64_t, kBins> windows_{}; // the same for every level
    std::vector<LevelCounts> levels_;
    bool finalized_ = false;
};

// --algo GCBias --summary gc_summary.txt [--accum_level L,...] [--also_ignore_duplicates] gc_metrics.txt
class GCBias : public ReadMetricsAlgo {
public:
    class Engine : public ReadMetricsAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, GCBias* algo) : ReadMetricsAlgo::Engine(ctx, algo) {}
        void begin() override;

    protected:
        void processReads(const std::vector<Read*>& reads, uint32_t refStart, uint32_t execEnd,
                          uint32_t refEnd) override;

    private:
        static constexpr int8_t kUncomputed = -2;
        std::vector<int8_t> gcOfWindow_; // by window start from arrayStart_; -1 too many N
        std::vector<int8_t> scratch_;
        uint32_t arrayStart_ = 0;
        uint32_t nextWindow_ = 0; // the next window start to compute
        GcWindowState state_;
        bool firstBatch_ = true;
        std::vector<char> text_;
    };

    GCBias(const AlgoContext& ctx, int argc, char** argv);
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }
    void finish() override;

private:
    std::string summaryPath_;
    AtomicOutput summaryOutput_;
    FILE* summaryFile_ = nullptr;
    std::vector<AccumulationLevel> levels_;
    std::string firstLine_;

public:
    ~GCBias() override;
};
