#pragma once

// The count tables of base-quality recalibration while they are being
// counted: the arguments, the read groups with their platforms, and per read
// group one array of cells laid out by event, reported quality and
// covariate. One table belongs to one thread at a time: it also carries the
// scratch buffers of the per-read work (so counting never allocates per
// read), and per-thread tables made with copyLayout are added into the main
// one with merge.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/BaqLanes.h"
#include "algo/qcal/QCalCovariates.h"
#include "base/Error.h"

class Read;

// The arguments written to and read from the table file.
struct RecalArgs {
    int32_t maximumQuality = 93;
    std::string binary_tag_name;
    std::vector<std::string> covariates;
    std::string default_platform;
    uint8_t deletions_default_quality = 45;
    std::string force_platform;
    int32_t indels_context_size = 3;
    uint8_t insertions_default_quality = 45;
    uint8_t low_quality_tail = 2;
    int32_t maximum_cycle_value = 500;
    int32_t mismatches_context_size = 2;
    int8_t mismatches_default_quality = -1;
    bool no_standard_covs = false;
    int32_t quantizing_levels = 16;
    double prior = -1.0;
    bool run_without_dbsnp = false;
    int32_t minimumQuality = 6;
    uint8_t lowQualityTailThreshold = 2;
};

// The largest maximum_cycle_value accepted: above it one read group's cells
// would no longer fit in memory (each cycle costs 3 x 94 x 2 cells).
constexpr int32_t kQCalMaxCycleLimit = 100000;

// The most doubles the base alignment quality of one read may take (96 MiB
// per counting thread): three planes of (query bases + 2) x (2 band + 3)
// cells, two rows of each of three more and a scaling factor per base. The
// band is as wide as the difference between the read's aligned length and
// its reference span, so the bound takes a 500-base read with a 4-kb
// deletion, a 10-kb read whose lengths differ by 200 and a 100-kb read whose
// lengths differ by 19. Wider reads are counted without BAQ.
constexpr int64_t kQCalMaxBaqDoubles = int64_t(3) << 22;

// A read with more cycles (counted bases) than the table's
// maximum_cycle_value: counting stops at it, before any work on it. The
// message names the read (when given) and a fix the options accept.
class CycleLimitError : public InvalidArgument {
public:
    CycleLimitError(const Read* read, int32_t cycles, int32_t limit);
    // Applying the recalibration table of that file, made with limit.
    CycleLimitError(const Read* read, int32_t cycles, int32_t limit, const std::string& table);
};

// Entry kinds of a read's operation list: the CIGAR walk's kind bits, and -1
// for a reference stretch no operation covers (an N operation).
enum QCalOpKind : int32_t { kOpGap = -1, kOpAligned = 1, kOpInsertion = 2, kOpDeletion = 4, kOpSoftClip = 16 };

// What prepareRead learns about a read (offsets are 0-based).
struct PreparedRead {
    int32_t A = 0;           // read offset of the first base inside the window
    int32_t L = 0;           // read length less the bases the window cut off
    int32_t R0 = 0, R1 = 0;  // reference start of the first entry, end of the last
    int32_t baqStart = 0, baqEnd = 0;
    int32_t Li = 0, Lt = 0;  // leading / trailing insertion lengths without read bases beyond
    bool leading = false, trailing = false, softClipEntry = false, gap = false;
    int32_t skippedLeading = 0;
    int32_t opCount = 0;     // 0: nothing of the read lies in its window
};

// A read's operation list as prepareRead writes it, grown to the longest
// read seen and never shrunk. Each thread that prepares reads has its own.
struct QCalOpList {
    std::vector<int32_t> kinds, lens;
};

// A known-site interval, relative to the window start.
struct QCalSite {
    int32_t start, end;
};

class RecalTables {
public:
    RecalTables();
    ~RecalTables();
    RecalTables(const RecalTables&) = delete;
    RecalTables& operator=(const RecalTables&) = delete;

    // Sets the derived values from the arguments (BAQ parameters, layout).
    void initDerived();
    // Changes maximum_cycle_value; only before any cell array exists.
    // Throws InvalidArgument outside 1..kQCalMaxCycleLimit.
    void setMaxCycle(int32_t M);
    // A table with this one's read groups and layout and no counts.
    std::unique_ptr<RecalTables> copyLayout() const;

    // Registers a read group; returns its index (shared by read groups of
    // the same key). Unsupported platforms are registered with platform -1.
    int getRGId(const char* id, const char* pu, const char* pl);
    // Looks a read group up; -1 when unknown.
    int lookupRGId(const char* id, const char* pu, const char* pl) const;

    // Adds other's arrays into this table and empties other's slots.
    void merge(RecalTables& other);
    // The same with a list of arrays in place of other's slots; the arrays
    // are taken over.
    void mergeArrays(std::vector<std::unique_ptr<QCalDataUnit[]>>& arrays);

    // Counts the reads [first, last) of one contig window. ref holds the
    // reference from window start - refOffset; sites are relative to the
    // window start S. rgMap maps a header read-group index to a table index.
    // The reads counted without BAQ (baqFits) are appended to noBaq when it
    // is given. A read with more cycles than maximum_cycle_value stops the
    // count with CycleLimitError; the reads before it stay counted.
    int countReadRange(int32_t S, int32_t windowEnd, int32_t refOffset, const char* ref, const QCalSite* sites,
                       int nSites, Read* const* first, Read* const* last, int32_t maxOps, int32_t contigLength,
                       const std::vector<int>& rgMap, std::vector<const Read*>* noBaq = nullptr);

    // Fills `out` for a read and writes its operation list into ops. It
    // touches no table: the walkers that share an algo's table prepare their
    // reads at once, each into a list of its own.
    static void prepareRead(Read* read, int32_t contigLength, QCalOpList& ops, PreparedRead& out);

    // Posterior alignment of a query against a reference window: per query
    // base the state (reference offset x 4 + kind, -1 when unaligned) and
    // its base alignment quality. best and sum, when given, receive per
    // query base the best state's posterior and the row's total, from which
    // the quality comes (for checks that must see every bit). 0, or -1 with
    // nothing written for lengths baqFits refuses.
    int calcBAQ(const char* ref, int lRef, const char* query, int lq, const uint8_t* quals, int32_t* state,
                uint8_t* baq, double* best = nullptr, double* sum = nullptr);
    // calcBAQ for several reads, run side by side by the lane kernel (the
    // states and qualities are calcBAQ's to the bit).
    void calcBAQs(const BaqJob* jobs, size_t n);
    // The lane kernel counting uses; the widest this processor runs unless
    // set. With the scalar one, reads are counted one by one.
    const BaqLaneKernel& baqLaneKernel() const { return *baqKernel_; }
    void setBaqLaneKernel(const BaqLaneKernel& k) { baqKernel_ = &k; }
    // Band width calcBAQ uses for these lengths.
    int baqBandWidth(int lRef, int lq) const;
    // The doubles calcBAQ works in for these lengths.
    int64_t baqBufferSize(int lRef, int lq) const;
    // Whether calcBAQ takes a query of lq bases against lRef reference bases
    // (at most kQCalMaxBaqDoubles); it refuses others (-1).
    bool baqFits(int lRef, int lq) const;

    // ---- layout ----
    int64_t cellsPerReadGroup() const { return cellsPerReadGroup_; }
    int64_t blockOffset(int event) const { return blockOffset_[event]; }
    int contextSize(int event) const
    {
        return event == kQCalMismatch ? args.mismatches_context_size : args.indels_context_size;
    }
    int64_t contextCells(int event) const { return event == kQCalMismatch ? mismatchContextCells_ : indelContextCells_; }
    int64_t cycleCells() const { return cycleCells_; }
    int32_t cycleSlots() const { return cycleSlots_; }
    int32_t smallestCycle() const { return smallestCycle_; }
    int32_t largestCycle() const { return largestCycle_; }
    const std::vector<int32_t>& cycleOffsetTable() const { return cycleOffsets_; }
    // Cell indexes inside a block.
    static int64_t qualityCell(int key) { return 1 + key; }
    int64_t contextCell(int event, int key, int code) const
    {
        return 1 + kQCalQualityCells + int64_t(key) * ((int64_t(1) << (2 * contextSize(event))) + 1) + code;
    }
    int64_t cycleCell(int event, int key, int slot) const
    {
        return 1 + kQCalQualityCells + contextCells(event) + int64_t(key) * cycleSlots_ + slot;
    }

    struct ReadGroupEntry {
        int32_t platform;
        std::string key;
    };

    RecalArgs args;
    std::map<std::string, int32_t> keyIndex;                 // read-group key -> index
    std::vector<ReadGroupEntry> entries;                     // by index
    std::map<std::string, std::vector<std::string>> keyIds;  // key -> IDs sharing it
    std::map<std::string, int32_t> platformValues;           // PL value -> platform index
    std::vector<std::unique_ptr<QCalDataUnit[]>> cells;      // by index; null until first counted
    int32_t minimumCountedQuality = 6;
    // The argument record and dimensions of the first binary partial merged
    // into this table, as stored; empty until one is loaded.
    std::string partialLayout;

    // BAQ parameters.
    double baqGapOpen = 1e-4;
    double baqGapExtension = 0.1;
    int32_t baqBand = 7;
    uint8_t baqMinBaseQuality = 4;

    // The fractional errors (M, I, D per base) of the last counted read.
    const double* fractionalErrorsOfLastRead() const { return perBase_.data(); }

    // Allocates the cell array of a read group when it has none.
    QCalDataUnit* cellArray(int index);

private:
    // Counting with a lane kernel walks a range twice: the first walk only
    // gathers the reads that need BAQ, which then run side by side; the
    // second counts, taking each read's BAQ from the gathered results in
    // the same order.
    enum class BaqPass { Direct, Gather, Replay };

    void countEach(int32_t S, int32_t refOffset, const char* ref, const QCalSite* sites, int nSites,
                   Read* const* first, Read* const* last, int32_t C, const std::vector<int>& rgMap,
                   std::vector<const Read*>* noBaq);
    void runLaneBatch(const BaqJob* jobs, const uint32_t* order, int count);
    bool quiet() const { return baqPass_ == BaqPass::Gather; } // messages only once per read
    int readGroupKeyIndex(const std::string& key, int platform);
    int registerPlatform(const char* pl);
    void countRead(const Read* read, int32_t* kinds, int32_t* lens, int nOps, const char* refWin, int32_t baqStart,
                   int32_t baqLen, int32_t R0, int32_t R1, int32_t C, int32_t L, const char* bases,
                   const uint8_t* quals, const char* bi, const char* bd, int rg, int platform,
                   const PreparedRead& pr, int32_t S, const QCalSite* sites, int nSites);
    void countAlignedRead(const int32_t* kinds, const int32_t* lens, int nOps, const char* refWin, int32_t baqStart,
                          int32_t baqLen, int32_t R0, int32_t R1, int32_t C, bool reverse, bool second, int32_t L,
                          const char* bases, const uint8_t* quals, const char* bi, const char* bd, int rg,
                          int platform, bool trailing, int32_t Lt);
    bool fractionalErrors(const int32_t* kinds, const int32_t* lens, int nOps, const char* refWin,
                          int32_t baqStart, int32_t baqLen, int32_t R0, int32_t L, const char* bases,
                          const uint8_t* quals, int32_t F0, int32_t F1, bool skip);
    void maskKnownSites(const int32_t* kinds, const int32_t* lens, int nOps, const QCalSite* sites, int nSites,
                        int32_t L, int32_t R0rel, int32_t span, int32_t readStartRel, int32_t readSpan);

    int64_t mismatchContextCells_ = 0, indelContextCells_ = 0, cycleCells_ = 0;
    int64_t blockOffset_[3] = {0, 0, 0};
    int64_t blockSize_[3] = {0, 0, 0};
    int64_t cellsPerReadGroup_ = 0;
    int32_t smallestCycle_ = 0, largestCycle_ = -1, cycleSlots_ = 1;
    std::vector<int32_t> cycleOffsets_;
    double emission_[kQCalQualityCells][2] = {}; // {mismatch, match}

    // Scratch, grown to the largest read seen and never shrunk.
    QCalOpList ops_;
    std::vector<int32_t> markers_[3];
    std::vector<uint8_t> mask_;
    std::vector<double> perBase_;      // 3 fractional errors per base
    std::vector<int32_t> states_;
    std::vector<uint8_t> baqValues_, uncertain_;
    std::vector<double> hmm_;          // forward, backward and emission bands, scaling
    std::vector<uint8_t> refCodes_;
    std::vector<int32_t> cycleWork_, contextCodes_;

    const BaqLaneKernel* baqKernel_ = &bestBaqLaneKernel();
    BaqPass baqPass_ = BaqPass::Direct;
    bool countedWithoutBaq_ = false;      // the read being counted: too wide for the BAQ
    std::vector<BaqJob> baqJobs_;         // gathered for one range
    std::vector<size_t> baqJobOffsets_;   // of each job's results
    size_t nextBaqJob_ = 0;
    std::vector<int32_t> baqJobStates_;
    std::vector<uint8_t> baqJobValues_;
    std::vector<uint64_t> laneOrder_;     // band width, length and job, packed for sorting
    std::vector<uint32_t> laneJobs_;
    std::vector<double> laneBuffer_;      // a lane batch's inputs, outputs and work
};

// Base alignment quality of a state whose posterior is `best` of `sum`:
// -4.343 ln(1 - best / sum) rounded, 4 at least; 99 beyond 100 or when the
// formula is infinite.
uint8_t baqFromPosterior(double best, double sum);

// Fractional errors of one event: an uncertain run of bases, with the
// certain base on either side, shares the errors marked in it evenly; other
// bases keep their marker. out[i * stride] for base i.
void spreadErrors(const int32_t* markers, const uint8_t* uncertain, int L, double* out, int stride);

// Adds the counted bases of one read to one event block. keys: the quality
// key per base (null: 45 + 33 for every base); errors: per base (stride 3)
// or null.
void addReadEventCounts(const uint8_t* keys, int L, const uint8_t* skip, QCalDataUnit* block,
                        const RecalTables& t, int event, const int32_t* cycles, const int* contexts,
                        const double* errors);
