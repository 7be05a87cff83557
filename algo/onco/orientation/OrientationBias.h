#pragma once

// Learns read-orientation artifact priors from the tumour reads: every
// tumour base is counted by reference context and read orientation in one
// pass; sites without alt reads and with one alt read are counted per depth,
// sites with more alt reads are written to the alt table; finish learns the
// priors per canonical context and writes the orientation prior table.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/onco/orientation/DepthHistogram.h"
#include "algo/onco/orientation/SiteCounts.h"
#include "readdata/io/OutputFile.h"

class Read;
class ReadFilterChain;
struct CigarIter;

class OrientationBias : public Algo {
public:
    struct Param {
        uint32_t readFlagMask = 0x360704;
        static constexpr uint32_t kFixedFlags = 0x360204;
        int32_t minMedianMapQual = 50;
        int32_t minBaseQual = 20;
        int32_t maxDepth = 200;
        int32_t minMapQual = 20;
        int32_t trimPalindromes = 1;
        float maxIndelRatio = 0.01f;
    };
    // Deep panels stay well inside; bins are 32-bit either way.
    static constexpr int32_t kMaxDepthLimit = 100000;

    // Per-bin site counts of one shard, by context (64 x bins) and by alt key
    // (384 x bins), in allContexts and altKeys order.
    class Result : public Algo::Result {
    public:
        std::vector<int32_t> refCounts;
        std::vector<int32_t> altCounts;
        std::vector<SiteCounts> altSites; // sites with two or more alt reads, in position order
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, OrientationBias* algo);
        ~Engine() override;
        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        // Each position is counted with every read over it, whatever the cut.
        bool splitsFreely() const override { return true; }
        Algo::Result* done() override;

    private:
        void execWindow(uint32_t a, uint32_t b);
        void pileup(Read& read, uint32_t a, uint32_t b, uint32_t recLo, uint32_t recHi);
        void countMatch(const Read& read, const CigarIter& it, uint32_t recLo, uint32_t recHi, bool f1r2);
        void addMapQual(size_t i, int mq);
        void summarize(uint32_t n);

        const OrientationBias* ob;
        std::unique_ptr<ReadFilterChain> chain;
        std::string altTablePath;
        std::vector<char> window;
        std::vector<Read*> reads;
        // Per position of the window being counted (flat, reused).
        std::vector<std::array<int32_t, 4>> counts;
        std::vector<std::array<int32_t, 4>> f1r2;
        std::vector<int32_t> indels;
        // The mapping qualities of a position, as much as the median test
        // needs: how many, how many at or above the threshold, the largest
        // below it and the smallest at or above it.
        std::vector<int32_t> mqCount;
        std::vector<int32_t> mqAtLeast;
        std::vector<int16_t> mqBelowMax;
        std::vector<int16_t> mqAboveMin;
        std::unique_ptr<Result> result;
    };

    OrientationBias(const AlgoContext& ctx, int argc, char** argv);
    ~OrientationBias() override;

    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    // Fills altTableData from an alt table, each site under its canonical
    // context; limit > 0 stops after that many rows.
    void readAltTable(const std::string& path, int64_t limit);
    void writeRefHistogram();
    void writeAltHistogram();
    void foldRefHistograms();
    void foldAltHistograms();

    Param param;
    std::string outputPath;
    std::string refHistogramPath;
    std::string altHistogramPath;
    std::string altTablePath; // the final name with f1r2_stats, else a temporary file
    std::string f1r2Stats;
    std::string tumorSample;
    int32_t tumorSampleIndex = -1;
    orientation::DepthBins depthBins;
    orientation::DepthHistogramSet refHistograms;
    orientation::DepthHistogramSet altHistograms;
    AltTableData altTableData;
    std::unique_ptr<ReadFilterChain> filters;

private:
    void parseOptions(int argc, char** argv);
    void openAltTable();
    void writeHistogram(const orientation::DepthHistogramSet& set, const std::string& path, AtomicOutput& out);
    void failAltTable(int err);

    // With f1r2_stats the alt table and the histograms are outputs, renamed
    // into place once the prior table is written.
    AtomicOutput altTableOut;
    AtomicOutput refHistogramOut;
    AtomicOutput altHistogramOut;
    std::string altTableWork; // the name written to
    std::FILE* altTable = nullptr;
    std::vector<char> altTableBuffer;
};
