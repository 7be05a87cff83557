#pragma once

// The road of one active region of the assembly-based tumour-normal
// callers: shard membership and the padded window, clipping, assembly,
// trimming, read likelihoods, realignment, the debug BAM records and the
// hand-over to genotyping. The caller's engine fetches the reference and
// the reads and fills the settings; everything else is shared here.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "algo/assembler/haplotype/Trimmer.h"
#include "algo/onco/region/RegionLikelihoods.h"
#include "algo/onco/region/RegionRealign.h"
#include "algo/onco/region/SomaticAssembly.h"
#include "readdata/ref/Locus.h"
#include "readdata/reads/ReadClip.h"

class HapBamWriter;
class Haplotype;
class Logger;
class Read;
class thread_coop;
struct Timer;

namespace onco {

// What genotyping is handed for one region; all of it lives until the
// call returns.
struct RegionCall {
    Locus trimmed;                         // the genotyping span
    const std::vector<Read*>* reads = nullptr;
    std::vector<ReadClip>* clips = nullptr; // realigned
    const std::vector<Allele>* alleles = nullptr;
    const std::vector<Haplotype*>* haplotypes = nullptr; // the alleles' haplotypes, with their scores
    int level = 0;                          // diagnostic level
    const std::vector<int32_t>* mates = nullptr; // ZIdizodivova
    std::vector<double>* matrix = nullptr;  // clips x alleles, log10
    GivenAlleleMap* events = nullptr;       // VUdizivodava2: the haplotypes' events
    GivenAlleleMap* given = nullptr;        // ZIdizodivova: with the events
    std::vector<int32_t>* status = nullptr; // clip status words
    int32_t* phaseSets = nullptr;
    size_t realigned = 0;                   // clips given a new alignment
};
using GenotypeHook = std::function<void(RegionCall&)>;

// What the assembly and trimming of one region gave: the region, the
// calling region, the depth figure, the assembly clips and the trimmed
// haplotypes (empty when none remained).
struct RegionAssembled {
    const Locus* region = nullptr;
    Locus calling;
    int32_t depth = 0;
    size_t clips = 0;
    const std::vector<Haplotype*>* haplotypes = nullptr;
};

// A caller's settings of the region road.
struct RegionRoad {
    Caller caller = Caller::VUdizivodava2;
    SomaticAssemblySettings assembly;
    TrimParameters trim;
    int32_t minBaseQual = 10;
    int clipFlags = 2;          // the read-trimming flags of the caller
    bool clipByMinBq = true;    // ZIdizodivova: quality-trimmed clips, else whole overlaps
    int32_t minMapQual = 20;
    int32_t normalSample = -1;  // read-group sample index, -1 none
    int64_t phmmChunkSize = 1000;
    double maxErrorPerRead = 2.0;
    const PairHMM* phmm = nullptr;
    thread_coop* pool = nullptr;
    HapBamWriter* hapBam = nullptr;
    const Logger* logger = nullptr;
    // The diagnostic level of a contig range (0 when no locus matches).
    std::function<int(const char*, uint32_t, uint32_t)> debugLevel;
    std::mutex* debugMutex = nullptr;
    GenotypeHook genotype;
    std::function<void(const RegionAssembled&)> assembled; // after trimming, when set
    // Ostrel: its own screening before the pair-HMM (else the caller's),
    // and overlapping mates linked with their quality caps before it.
    std::optional<ClipQualification> qualification;
    bool linkOverlappingMates = false;
    bool givenOnly = false; // a given VCF decides the event positions
    // Ostrel's pair-HMM lines: the flag word of a clip line holds the
    // validity byte too, and the filtered clips come before the size line.
    bool novoDiagnostics = false;
    bool novoDebugRecords = false; // Ostrel's debug BAM records (queueNovoHaplotypeBamRecords)
    Timer* stageTimers[3] = {nullptr, nullptr, nullptr}; // assembly, pair-HMM, realignment; else the caller's
    std::atomic<uint64_t>* lengthFaults = nullptr; // clips kept for a composed alignment of the wrong length
    std::atomic<uint64_t>* pairHmmCells = nullptr; // read x haplotype bases scored
    // Realignment's reads and buffers, reused by the next region (a road
    // serves one engine, one region at a time).
    std::unique_ptr<RealignBuffers> realignBuffers = std::make_unique<RealignBuffers>();
};

// Whether a region is this shard's: not ending by its start, and starting
// before its end unless the last processed region reaches it.
bool regionInShard(const Locus& region, uint32_t shardStart, uint32_t shardEnd, uint32_t lastStart, uint32_t lastEnd);

// The region widened by 100 bases on each side within [0, contigLength).
Locus paddedWindow(const Locus& region, uint32_t contigLength);

// "R<i>\t<N|T>\tname\tpos\tmapq\tbases\tquals\tcigar" per read.
void dumpRegionReads(FILE* out, const std::vector<Read*>& reads, int32_t normalSample);

// Steps after the fetch: clips the reads to the window (refBases hold its
// bases from window.start), assembles, trims and calls the region when it
// has enough haplotypes. depth is the region's minimum average coverage.
void processRegionReads(const RegionRoad& road, const Locus& region, const Locus& window,
                        const std::vector<char>& refBases, const std::vector<Read*>& reads, int32_t depth,
                        GivenAlleleMap& given);

// Likelihoods, realignment, debug records and genotyping of a trimmed region.
void calcRegion(const RegionRoad& road, const Locus& region, const Locus& trimmed, const Locus& paddedTrimmed,
                const Haplotype& ref, const std::vector<Haplotype*>& haplotypes, const std::vector<Read*>& reads,
                GivenAlleleMap& given);

} // namespace onco
