#pragma once

// Realigner: rewrites a BAM so that the reads around known and observed
// indels share the best consensus alignment. Each engine analyses its shard
// widened by max_isize_for_matefix + 500 bases on both sides, so that every
// engine that sees a target sees all of it and decides alike; its mate fixer
// writes only the reads whose final position lies in the shard proper.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/realign/Consensus.h"
#include "algo/realign/RealignMateFixer.h"
#include "algo/rewrite/ReadWriterAlgo.h"
#include "readdata/ref/Locus.h"

class FAHandle;
class IntervalList;
class VCFCache;

// Evidence at one position of the range being collected.
struct LocusMark {
    static constexpr uint8_t kIndel = 1, kPoint = 2, kInsertion = 4;
    uint8_t flags = 0;
    int32_t furthest = -1; // furthest reference end of the evidence; -1 none
};

// A candidate target.
struct RealignEvent {
    static constexpr uint8_t kPoint = 1, kIndel = 2;
    Locus locus;
    int32_t furthestStop = -1;
    int32_t eventStart = -1; // inclusive; -1 for point-only evidence
    int32_t eventStop = -1;
    uint8_t type = 0;
    std::vector<int32_t> points;

    // At most 500 positions, not inverted, with a start.
    bool realignable() const
    {
        return eventStart >= 0 && eventStop >= eventStart && eventStop - eventStart <= 499;
    }
    // Folds a later event into this one.
    void merge(const RealignEvent& later);
};

// Bits of the `dbglevel` environment variable (read once by the algo).
enum RealignDebug : int {
    kDebugEmit = 0x01,
    kDebugClean = 0x02,
    kDebugTarget = 0x04,
    kDebugEvent = 0x08,
    kDebugMark = 0x10,
    kDebugMateFix = 0x20,
    kDebugExec = 0x40,
    kDebugMemory = 0x80,
};

class Realigner : public ReadWriterAlgo {
public:
    class Engine : public ReadWriterAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, Realigner* algo, std::unique_ptr<ReadWriter> writer);
        ~Engine() override;

        void begin() override;
        void exec(uint32_t from, uint32_t to) override;

        // Marks [start, end) and appends or merges events into pending.
        void collectEvents(uint32_t start, uint32_t end);
        // Cleans and emits the reads of one finished event.
        void processTarget(const RealignEvent& event);
        // Hands on, unchanged, the held reads that end by limit.
        void emitReadsBefore(uint32_t limit);

        std::vector<RealignEvent> pending;
        double cleanSeconds = 0; // time spent in cleanReads

    private:
        void emitReads(const std::vector<Read*>& toClean, const std::vector<Read*>& notToClean, RealignedMap& map,
                       int64_t floor);
        void emit(Read* read);
        bool mayClean(const Read* read) const;
        bool insideShard(int64_t pos) const;

        Realigner* realigner;
        RealignMateFixer fixer;
        std::vector<std::unique_ptr<VCFCache>> caches;
        std::vector<const VCFCache::Event*> events; // scratch
        std::vector<LocusMark> marks;
        std::vector<Read*> held;     // the reads of the current exec, in cache order
        size_t cursor = 0;           // first read of held not yet handed on
        Read* lastEmitted = nullptr; // the last read handed to the fixer
        uint32_t lastCollected = 0;
        size_t intervalCursor = 0;
        const std::vector<Locus>* contigIntervals = nullptr;
        // The engine's own reference handle: the walker's handle is also
        // read by the CRAM writer's encoding tasks on other threads.
        std::unique_ptr<FAHandle> reference;
    };

    Realigner(const AlgoContext& ctx, int argc, char** argv);
    ~Realigner() override;

    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    void release(Algo::Engine* engine) override;
    void summary(RunSummary& summary) override;

    std::vector<std::string> knownSitePaths;
    std::vector<std::unique_ptr<VCFCache>> knownSites;
    int32_t chunkSize = 10000;
    bool intervalMode = false;
    std::unique_ptr<IntervalList> intervalList; // owns the names the map's loci point at
    LocusMap intervals;
    bool all454 = false;
    bool some454 = false;
    int32_t maxInsertSize = 3000;
    int debug = 0;
    bool helpOnly = false;

    // Totals of the released engines.
    double cleanSeconds = 0;

    static constexpr uint32_t kTargetExcludeMask = 0x3F0704;
    static constexpr uint32_t kCleanExcludeMask = 0x3A0304;
    static constexpr size_t kMaxTargetReads = 20000;
    static constexpr size_t kFixerLimit = 150000;
};
