#pragma once

// LocusCollector: the score pass of duplicate marking. Every engine writes
// the score lines of its windows into its own sort buffer; finish merges
// the buffers' sorted runs into one sorted, indexed score file, which the
// marking pass reads.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/dedup/DedupScore.h"
#include "algo/dedup/DuplicateSets.h"
#include "algo/dedup/UmiContext.h"
#include "readdata/vcf/VcfSortBuffer.h"

class LocusCollector : public Algo {
public:
    using Counters = std::map<std::string, uint64_t>;

    class Result : public Algo::Result {
    public:
        Counters counters;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, LocusCollector* algo);
        // Removes the run files of a buffer that was never handed over.
        ~Engine() override;

        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;
        // Writes the lines of the reads starting in [from, to).
        void process(uint32_t from, uint32_t to);

        // Finishes the sort buffer; its runs then belong to the caller.
        const VcfRunTable& handOver();
        // The engine's training counts (consensus mode), or null.
        UMI_MODEL::LocusAlleleCount* trainingCounts() const { return umi ? umi->alleleCount.get() : nullptr; }

    private:
        // Consensus mode: the UMI training counts of the reads starting in [from, to).
        void collectTraining(uint32_t from, uint32_t to);

        LocusCollector* owner;
        VcfSortBuffer buffer;
        bool handedOver = false;
        std::vector<Read*> reads;
        ScoreLineScratch scratch;
        Counters counters;
        std::unique_ptr<UmiContext> umi; // copy of the algo's, with its own counts
        std::vector<Read*> masked;       // scratch of collectTraining
        std::vector<PairSignature> pairSigs;
        std::vector<ReadSignature> readSigs;
    };

    static constexpr int64_t kSortBufferBytes = 0x2000000;

    // argv[0] is the algo name, the last argument the score file.
    LocusCollector(const AlgoContext& ctx, int argc, char** argv);
    ~LocusCollector() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    void release(Algo::Engine* engine) override;

    std::string outputPath;
    std::string tempDir;
    DedupParams params;
    int32_t function = 0;   // 0 score_info, 1 fixmate
    int32_t fixmate = 0;    // 1: --fixmate, +2: --fun fixmate
    uint32_t readMask = 0x20B04;
    LibraryMap libraries;
    // The umi_ options as given (the last of each), in name order.
    std::map<std::string, std::string> umiOptions;
    std::unique_ptr<UmiContext> umi; // consensus mode only
    int32_t debug = 0;

    // The "umi_options" header value: name=value items joined by ",".
    static std::string umiOptionsText(const std::map<std::string, std::string>& options);

private:
    std::mutex mutex_;
    VcfRunTable runs_;      // gathered from released engines
    Counters counters_;
};
