#pragma once

// Copy-number variation from read counts per capture target and sample.
// The algo's options and run checks, the set-up of targets and sample
// columns, and the counting of reads per target over the shards; finish
// writes the coverage table and then either builds a panel of normals from
// the counted samples (--create_pon) or calls the one sample's copy-number
// segments against a panel (--pon), which also supplies the targets.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/pon/Matrix.h"
#include "algo/cnv/pon/PanelOfNormals.h"
#include "algo/core/Algo.h"
#include "readdata/ref/IntervalList.h"

class OptionSet;
class Read;

class CNV : public Algo {
public:
    // Option values; defaults as documented in the usage.
    struct Param {
        int32_t target_padding = 250;                     // bases added on each side of a target
        int32_t target_min_split = 500;                   // split bin; -1 cuts overlaps at midpoints instead
        double min_median_target_percentile = 25;         // panel creation filters
        double max_zero_sample_percentile = 2;
        double max_zero_target_percentile = 5;
        double outlier_median_sample_percentile = 2.5;
        double truncate_percentile = 0.1;
        int32_t num_eigen_samples = -1;                   // below 1: chosen by the decomposition
        int32_t min_target_per_segment = 2;               // segmentation settings
        double alpha = 0.01;
        int32_t nperm = 10000;
        int32_t kmax = 25;
        int32_t nmin = 200;
        double eta = 0.05;                                // no option
        double trim = 0.025;
        double undo_prune = 0.05;
        int32_t undo_SD = 3;
        std::string undo_splits;                          // "", "prune" or "sdundo"
        double outlier_cutoff = 0.1;                      // segment calling
        double neutral_threshold = 2.0;
        // Excluded reads: unmapped, QC failure, duplicate, Malformed-Ncigar, Ncigar.
        uint32_t read_flag_mask = 0x220604;
        static constexpr uint32_t kFixedMask = 0x220204;  // all of the above but duplicates
    };

    // One contig's targets sorted by start, then stop, with their rows
    // (-1 for a target that gets no row: its contig is not in the reference).
    struct ContigTargets {
        std::vector<TargetPtr> targets;
        std::vector<int32_t> rows;
    };

    // Per target row with counts: one count per sample column.
    using ShardCounts = std::map<uint32_t, std::vector<int32_t>>;

    class Result : public Algo::Result {
    public:
        ShardCounts shardCounts;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, CNV* algo);
        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;

    private:
        void count(const Read& read, const ContigTargets& group, int32_t column);

        const CNV* cnv;
        ShardCounts shardCounts;
        int32_t sampleCount;
        size_t cursor = 0;                        // first target a later read may still overlap
        const ContigTargets* cursorGroup = nullptr; // the contig the cursor belongs to
        const char* groupContig = nullptr;          // the shard contig whose targets are in group
        const ContigTargets* group = nullptr;
        std::vector<Read*> reads;
    };

    CNV(const AlgoContext& ctx, int argc, char** argv);
    ~CNV() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    // The contig's targets, or null when it has none.
    const ContigTargets* targetsOfContig(const std::string& contig) const;
    void printSettings() const;
    // Refuses segmentation settings that would take unreasonably long.
    void checkSegmentationCost() const;

    // Builds the panel of normals from countMatrix (its columns already
    // divided by their totals) and saves it at outputFile.
    void createPanel();
    // Normalises the counts (targets x the run's samples) against the panel,
    // writes the tangent-normalised values, segments and calls each sample
    // and writes the calls file. m is aligned and divided in place.
    void callSamples(TargetWeightMatrix& m);

    Param param;
    std::string outputFile;
    std::string targetWeightsFile;
    std::string target;
    std::map<std::string, int32_t> targetIndex;
    std::vector<TargetPtr> targetList;
    std::map<std::string, ContigTargets> contigTargets;
    std::vector<std::string> sampleNames;
    std::map<std::string, int32_t> sampleIndex;
    // Column of each sample of the merged read header (-1: not counted).
    std::vector<int32_t> headerColumns;
    uint64_t sampleCount = 0;
    uint64_t targetCount = 0;
    bool create_pon = false;
    bool create_coverage = false;
    bool noReadInput = false;
    std::string pon;
    std::string coverage;
    bool no_qc = false;
    bool dump_pon = false;
    std::unique_ptr<TargetWeightMatrix> countMatrix;
    std::unique_ptr<TargetWeightMatrix> coverageFileMatrix;
    std::unique_ptr<TargetWeightMatrix> normalizedMatrix; // panel creation: the cleaned log2 copy
    std::unique_ptr<PanelOfNormals> panel; // loaded from --pon, or being built
    std::unique_ptr<IntervalList> targetIntervals; // the --target file; null without one

private:
    void parseOptions(OptionSet& options, int argc, char** argv);
    void runChecks(int argc, char** argv);
    void targetsFromIntervals();
    void targetsFromList();
    void loadPanel();
    void writeProcessedBed() const;
    void setUpSamples();
};
