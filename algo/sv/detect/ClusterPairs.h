#pragma once

// The read-pair stage of the detector: well-supported breakpoints become
// junction seeds indexed by how far along the genome their read pairs may
// lie, each contig is walked window by window (one task per window)
// matching the discordant pairs of the mate evidence file against those
// seeds, and finally the breakend and insertion calls of the second and
// third stages are written.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"
#include "algo/sv/detect/JunctionCalls.h"
#include "algo/sv/detect/JunctionPair.h"
#include "algo/sv/detect/ReadPairCore.h"
#include "algo/sv/detect/ReadPairWindows.h"
#include "readdata/ref/Contig.h"

class FAHandle;
class ReadCache;
class VCFCache;
class thread_coop;

namespace sv {

class StageProgress;

// Seed length: min(2 x seed base, minMatchLen) with its two low bits
// cleared, at most 32.
uint32_t clusterSeedLength(uint32_t seedBase, int32_t minMatchLen);

// Sets the record's seed offset and its start, junction and end seeds.
void setSeeds(PointMtStruct& p, uint32_t k);

// Seeds the breakpoints of contigs with an ordinal that have at least band
// reads and k bases, in map then position order; tables get one entry per
// ordinal and direction.
void buildSeedTables(BreakpointMap& breakpoints, const std::map<std::string, int32_t>& ordinals, int32_t band,
                     uint32_t k, SeedTables& tables, SeedVector& seeds);

// Frees the state of every seed whose reach lies before next: the walk has
// passed it, and it is never a read's seed again.
void dropPassedSeeds(SeedStates& states, const SeedVector& seeds, uint64_t next);

// A window's own results, merged in window order after every task ended.
struct WindowResult {
    std::vector<std::unique_ptr<BNDIndex>> breakends; // in (seed, mate seed) order
    std::map<int32_t, std::vector<BNDIndex>> insertions;
    size_t statesMade = 0;   // per-seed states made during the walk
    size_t liveAtEnd = 0;    // still held after the walk's last step
    uint32_t walkStart = 0;  // first step's start
    uint32_t walkEnd = 0;    // last step's end
};

// Pairs two unmapped-mate entries of one window into an insertion (see
// the stage's docs); true stops the caller's search.
bool pairCloseEntries(const BNDIndex& x, const BNDIndex& y, int32_t contigIndex, uint32_t distanceLimit,
                      uint32_t minPairSupport, uint32_t minClip, std::map<int32_t, std::vector<BNDIndex>>& out,
                      bool orderFlag);

// Both passes over a window's entry maps (both must be non-empty).
void pairWindowEntries(const PairEntries& entries, int32_t contigIndex, uint32_t distanceLimit,
                       uint32_t minPairSupport, std::map<int32_t, std::vector<BNDIndex>>& out);

struct WindowTask {
    int32_t contigIndex = 0; // ordinal
    const Contig* contig = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
};

struct WindowSettingsThird {
    uint32_t step = 1000;
    uint32_t margin = 620;
    uint32_t pairDistance = 10;
    uint32_t minReadPairSupport = 2;
};

// One window: walks [start - margin, end + tail) in steps, clipped at the
// contig's end, and returns what it found; advances progress by the
// window's part of the contig.
WindowResult thirdStageWindow(const CoreInputs& in, const WindowSettingsThird& settings, const WindowTask& task,
                              VCFCache& mates, ReadCache* reads, StageProgress& progress);

struct ClusterSettings {
    uint32_t step = 1000;
    uint32_t windowLength = 1000000;
    uint32_t flankBase = 100;
    bool fusion = true;
    bool nonSynthetic = true;
    uint32_t seedBase = 10;
    int32_t isizeMargin = 0;
    int32_t minSVSize = 0;
    int64_t maxSVSize = 2147483647;
    int32_t minMatchLen = 40;
    int32_t maxShift = 60;
    int32_t supportBand = 2;
    uint32_t pairDistance = 10;
    int32_t minIsize = 0;
    int32_t maxIsize = 0;
    uint64_t pairOutputBound = 300;
    uint32_t minReadPairSupport = 2;
    int32_t tumorIndex = -1;
    uint32_t excludeMask = 0;
    uint8_t minMapq = 0;
    bool verbose = false;
};

// What ClusterPairs saw, for tests and the bench.
struct ClusterStats {
    size_t seeds = 0;
    size_t windows = 0;
    size_t maxLiveAtEnd = 0;
    size_t statesMade = 0;
};

// The stage. breakends and insertions are the second stage's and the
// driver's; the second stage's breakend pairs are released once written.
ClusterStats ClusterPairs(thread_coop* pool, VCFCache& mates, ReadCache* reads, FAHandle* reference,
                          const std::vector<const Contig*>& contigs, const ReadFlagMap& readFlags,
                          BreakpointMap& breakpoints, const std::vector<PMUGroup>& groups,
                          const std::map<std::string, int32_t>& ordinals, const ClusterSettings& settings,
                          CallContext& calls, BreakendIndex& breakends, InsertionPairs& insertions,
                          const RangeTables& ranges, uint32_t maxWindowWidth);

// Test-only: the window length the detector runs the stage with (0: the
// usual 1000000). Small windows make many racing tasks.
void setClusterWindowForTesting(uint32_t length);
uint32_t clusterWindowLength();

} // namespace sv
