#pragma once

// Whole-genome coverage: per reference position the depth of high-quality
// bases after the read and base exclusions, what each exclusion removed, and
// three histograms (base qualities, unfiltered and high-quality depth). The
// shards' counts are added in shard order; finish derives the coverage
// statistics and a theoretical het-SNP sensitivity and writes one file.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/metrics/HistogramMedian.h"
#include "readdata/reads/Read.h"

class TableFile;

struct WgsOptions {
    int32_t minMapQual = 20;      // reads below it are excluded whole
    int32_t minBaseQual = 20;     // bases below it are excluded
    int32_t coverageCap = 250;    // depths above it are capped (and counted as excluded)
    bool includeUnpaired = false; // count reads without a mapped mate
    bool baseQualHistogram = false; // third histogram column
    int32_t sampleSize = 10000;   // samples of the sensitivity estimate
};

// Counts while counting; finish turns fields 2 to 28 into the reported
// values in place.
struct WgsStatistics {
    static constexpr int kThresholds = 14;
    static constexpr int32_t kThreshold[kThresholds] = {1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100};
    enum Exclusion { kMapq, kDupe, kUnpaired, kBaseq, kOverlap, kCapped, kExclusions };

    int64_t territory = 0;
    double mean = 0, sd = 0, median = 0, mad = 0;
    double excluded[kExclusions] = {};
    double excludedTotal = 0;
    double coverage[kThresholds] = {};
    double hetSnpSensitivity = 0, hetSnpQ = 0;
    std::vector<int64_t> baseQual;     // by base quality
    std::vector<int64_t> unfiltered;   // by unfiltered depth, capped
    std::vector<int64_t> highQuality;  // by high-quality depth, capped

    void clear();
    // Adds the counts of a shard (derived fields are not added).
    void add(const WgsStatistics& other);
};

// Detection probability of a heterozygous SNP: quality and depth
// probabilities indexed by quality and depth, `sampleSize` samples drawn
// with the JDK generator of seed 51, log-odds threshold `logOdds`.
double theoreticalSensitivity(const std::vector<double>& qualityProb, const std::vector<double>& depthProb,
                              int32_t sampleSize, double logOdds);

// Bytes of the sampled-sum table the estimate needs for sampleSize samples
// under the cap (depths beyond 1000 never enter it).
uint64_t sensitivityTableBytes(int32_t coverageCap, int32_t sampleSize);

// Turns the counts into the reported values (nothing when no position was
// called).
void deriveWgsStatistics(WgsStatistics& s, const WgsOptions& options);

// The metrics file body after its first line.
std::string formatWgsMetrics(const WgsStatistics& s, const WgsOptions& options);

class WgsMetricsAlgo : public Algo {
public:
    class Result : public Algo::Result {
    public:
        WgsStatistics stats;
        int64_t size() const override
        {
            return 1024 + static_cast<int64_t>(
                (stats.baseQual.size() + stats.unfiltered.size() + stats.highQuality.size()) * sizeof(int64_t));
        }
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, WgsMetricsAlgo* algo);

        void begin() override;
        void exec(uint32_t start, uint32_t end) override;
        Algo::Result* done() override;

    private:
        // Passing bases of a read in the window: calls f(window offset) for
        // each; failing bases on called positions add to the base-quality
        // exclusion.
        template <class F>
        void highQualityBases(Read* read, F&& f);

        const WgsMetricsAlgo* owner;
        const WgsOptions* options;
        WgsStatistics stats;
        // Scratch of one window, reused.
        std::vector<char> ref;
        std::vector<Read*> fetched, retained, singles;
        std::vector<int32_t> unfilteredDepth, highDepth, groupCount;
        std::unordered_map<std::string_view, int32_t> groupOf; // name -> group index + 1, or -(read index + 1)
        std::vector<std::vector<Read*>> groups;
        size_t groupsUsed = 0;
        uint32_t winStart = 0, winEnd = 0;
    };

    WgsMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~WgsMetricsAlgo() override;

    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    const WgsOptions& options() const { return options_; }

private:
    void parseOptions(int argc, char** argv);

    WgsOptions options_;
    WgsStatistics stats_;
    std::string outputPath_;
    std::unique_ptr<TableFile> output_;
};
