#pragma once

// Counts, per named target of a BED or Picard interval list, the distinct
// reads (by name, so mates count once) that cover the target and those of
// them that carry an edit inside it: an insertion, a deletion or a base of
// good quality that differs from the reference. One tab-separated line per
// target name.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/core/Algo.h"
#include "readdata/io/OutputFile.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/ref/IntervalList.h"

class FAHandle;
class Read;

class EditCounterByTarget : public Algo {
public:
    struct Param {
        int minBaseQual = 6;                              // weaker mismatches are no edit; also the end-trimming threshold
        int minMapQual = 10;                              // weaker reads are left out
        int clipMode = 6;                                 // soft clips of inward pairs, cut to the fragment; no shifting
        uint32_t readMask = 0x360704;                     // reads with any of these flag-word bits are not fetched
        static constexpr uint32_t kFixedMask = 0x360204;  // bits read_flag_mask cannot change
        std::vector<char> samples;                        // per input sample: counted; empty = all
    };

    // Target name -> (reads, edited reads).
    using Counts = std::map<std::string, std::pair<uint64_t, uint64_t>>;
    using Targets = std::map<std::string, std::vector<IntervalList::Entry>>;

    class Result : public Algo::Result {
    public:
        Counts counts;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, EditCounterByTarget* algo);
        ~Engine() override;
        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;

        // Adds one target's covering and edited reads to the counts.
        void countTarget(const IntervalList::Entry& target);

    private:
        const Param* param;
        const Targets* targets;
        const std::string* algoName;
        std::unique_ptr<FAHandle> ref;
        Counts counts;
        std::vector<char> refBuf;
        std::vector<Read*> reads;
        std::vector<ReadClip> clips;
        std::vector<const char*> covering, edited;
        // The shard's targets: those starting inside it, counted once each.
        const std::vector<IntervalList::Entry>* contigTargets = nullptr;
        size_t first = 0, last = 0; // [first, last): targets of the shard not all counted
        std::vector<char> counted;  // per target of the shard, from its first
        size_t shardFirst = 0;
    };

    EditCounterByTarget(const AlgoContext& ctx, int argc, char** argv);
    ~EditCounterByTarget() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    Param param;
    IntervalList targetList; // owns the contig names the targets point at
    Targets targets;         // per contig, by start
    Counts totals;
    std::string targetPath;
    std::string outputPath;

private:
    AtomicOutput output_;
    FILE* file_ = nullptr;
};
