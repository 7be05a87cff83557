#pragma once

// The second stage: breakend pairs from clipped sequences. A fusion shows
// up as two clipped breakpoints, possibly on different contigs, whose
// clipped bases are each other's anchored bases. For every well-supported
// candidate the stage looks, among the later candidates, for one whose
// junction seed occurs in the candidate's reverse-complemented sequence,
// and extends the seed into a long exact match. Also the overlap matcher
// that the read-pair stage runs on candidates its mates bring together.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"
#include "algo/sv/detect/CandidateScans.h"
#include "algo/sv/detect/JunctionPair.h"
#include "algo/sv/detect/PackedBases.h"

class thread_coop;

namespace sv {

// The bases between the two junctions of a match: the first min(offset, r)
// bases of X after its junction, where r = xMatchStart + matched -
// xJunction; a set flag asks for that text reverse-complemented. Both empty
// unless offset and r are positive.
struct InsertedTexts {
    std::string first, second;
};
InsertedTexts insertedBases(int32_t offset, const uint64_t* reverse, uint32_t xLen, int32_t xMatchStart,
                            uint32_t xJunction, int32_t matched, bool firstFlag, bool secondFlag);

// Limits of the seed matcher.
struct SeedMatchLimits {
    int64_t minDist = 0;          // same contig: pairs at most this far apart are refused
    int64_t maxDist = 2147483647; // and farther than this
    uint32_t minFlank = 10;
    uint32_t k = 20;
    int32_t initialOffset = 60; // what offset reads before any seed position is tried
};

// A's reverse buffer (with its seed index) against B's junction seed. On a
// match fills out (first A, second B) and returns true.
bool matchBySeed(const SeedIndex& index, PointMtStruct& a, const uint64_t* reverse, uint32_t aLen, PointMtStruct& b,
                 int32_t ordinalA, int32_t ordinalB, const SeedMatchLimits& limits, uint32_t minLen, BNDIndex& out);

// k-mers of a reverse buffer (every position, masked), for the overlap
// matcher's prefilter.
using KmerSet = std::unordered_set<uint64_t>;
KmerSet reverseKmers(const uint64_t* reverse, uint32_t len, uint32_t k);

struct WindowMatchLimits {
    int64_t minDist = 0;
    int64_t maxDist = 2147483647;
    uint32_t minOverlap = 40;
    uint32_t minFlank = 10;
    int32_t maxShift = 60;
    uint32_t k = 20;
    uint64_t keyMask = (uint64_t(1) << 40) - 1;
};

// Overlap matcher: B laid against A's reverse buffer (pad: where X index 0
// lies in it) at shifts 0, -1, ..., -maxShift, then 1, ..., maxShift
// around facing junctions; the first accepted shift makes the pair.
std::optional<BNDIndex> matchPairInWindow(PointMtStruct& a, PointMtStruct& b, const KmerSet& kmers,
                                          const uint64_t* reverse, uint32_t aLen, uint32_t pad, int32_t ordinalA,
                                          int32_t ordinalB, const std::vector<PMUGroup>& groups,
                                          const WindowMatchLimits& limits);

// Counts finished work and reports each 5 % step crossed: "ZUda 2nd
// stage: progress ..." (stage names the stage). Shared by the stage's tasks:
// the count is atomic, and only an add that crosses a step takes the lock,
// so the lines come in order, at most one per step.
class StageProgress {
public:
    StageProgress(uint64_t total, double start, FILE* err, const char* stage = "2nd")
        : total_(total), start_(start), err_(err), stage_(stage)
    {
    }
    void add(uint64_t n);
    uint64_t done() const { return done_.load(); }

private:
    std::atomic<uint64_t> done_{0};
    std::mutex mutex_; // guards the lines and printed_
    uint64_t printed_ = 0; // the last step with a line
    uint64_t total_;
    double start_;
    FILE* err_;
    const char* stage_;
};

struct SecondStageSettings {
    int32_t minSupport = 3; // candidates need more reads than this
    uint32_t minLen = 40;   // matched length, raised by both clip lengths
    SeedMatchLimits limits;
};

// Wall seconds of the stage's phases (for the bench).
struct SecondStagePhases {
    double entries = 0;   // candidates listed in map order
    double seedTable = 0; // (seed, candidate) table
    double bitTable = 0;  // its bit filter and word index
    double match = 0;     // the searches
    double output = 0;    // found pairs into the index, tables freed
};

// One run of the stage over the fusion candidates. Candidates are numbered
// in map order (contig name, then position order); candidate g is compared
// with later ones only. The tables are built on the pool when there is one;
// they come out the same for any thread count.
class SecondStage {
public:
    SecondStage(FusionCandidates& candidates, const std::map<std::string, int32_t>& ordinals,
                const std::vector<PMUGroup>& groups, const SecondStageSettings& settings, uint32_t maxWords,
                thread_coop* pool, SecondStagePhases* phases = nullptr);

    size_t size() const { return size_; }
    // P(P - 1) / 2 comparisons of the all-pairs scan.
    uint64_t comparisons() const;

    // Looks for candidate g's pair, visiting only the later candidates whose
    // junction seed occurs in g's sequence, in map order (fullScan: asking
    // every later candidate, the slow reference the index must agree with);
    // adds a found pair to out. Returns the count of later candidates for
    // the progress line, 0 when g is skipped.
    uint64_t search(size_t g, BreakendIndex& out, bool fullScan);
    void task(size_t g, BreakendIndex& out, StageProgress& progress) { progress.add(search(g, out, false)); }
    void taskFullScan(size_t g, BreakendIndex& out, StageProgress& progress) { progress.add(search(g, out, true)); }

    // Searches candidates [from, to) on the calling thread and keeps their
    // pairs in its slot until collect(); returns the progress count.
    uint64_t searchRange(size_t from, size_t to, bool fullScan);
    // Moves every kept pair into out.
    void collect(BreakendIndex& out);

private:
    struct Entry {
        PointMtStruct* record;
        const std::string* contig;
        int32_t ordinal; // -1: contig without an ordinal, never visited
        uint32_t index;  // in its contig's candidate list
    };
    // (hashed junction seed, candidate); the hash is a bijection of the seed.
    using SeedRef = std::pair<uint64_t, uint32_t>;
    using Run = std::pair<const SeedRef*, const SeedRef*>;
    // A thread's scratch and found pairs; a cache line apart from the next.
    struct alignas(64) Slot {
        uint64_t* reverse; // in reverseWords_
        std::vector<Run> runs; // the seed runs of a search, kept as a heap
        std::vector<std::pair<uint32_t, std::unique_ptr<BNDIndex>>> found;
    };
    void listEntries(FusionCandidates& candidates, const std::map<std::string, int32_t>& ordinals,
                     thread_coop* pool);
    void buildSeedTable(thread_coop* pool);
    void buildSeedBits(thread_coop* pool);
    std::unique_ptr<BNDIndex> find(size_t g, bool fullScan, Slot& slot, uint64_t& count);
    Slot& slot();

    size_t size_ = 0;
    std::unique_ptr<Entry[]> entries_;
    // Sorted; the seeds of one hash bucket (its top bits) lie in
    // [bucketStart_[b], bucketStart_[b + 1]), each seed's candidates one
    // ascending run.
    std::unique_ptr<SeedRef[]> bySeed_;
    std::vector<uint32_t> bucketStart_;
    // Two bits per hashed junction seed, in the word its top bits choose:
    // most k-mers of a candidate are no one's seed, and the word answers
    // them without touching the table. The seeds of word w lie in
    // [wordStart_[w], wordStart_[w + 1]).
    std::unique_ptr<uint64_t[]> seedBits_;
    std::unique_ptr<uint32_t[]> wordStart_;
    uint32_t filterLog2_ = 0; // log2 of the filter's word count
    const std::vector<PMUGroup>& groups_;
    SecondStageSettings settings_;
    // One slot per pool worker plus one for a thread outside the pool; the
    // reverse buffers are sized once for the longest record, cache lines
    // apart, since every search rewrites its thread's buffer.
    std::vector<Slot> slots_;
    std::unique_ptr<uint64_t[]> reverseWords_;
    std::mutex indexMutex_;
};

// Runs the searches in batches on the pool when there is one (every worker
// claiming batches from a shared cursor), else inline; progress lines go to
// standard error. fullScan: the all-pairs reference. phases, when given,
// receives the time of each phase.
void runSecondStage(thread_coop* pool, FusionCandidates& candidates, const std::map<std::string, int32_t>& ordinals,
                    const std::vector<PMUGroup>& groups, const SecondStageSettings& settings, uint32_t maxWords,
                    BreakendIndex& out, bool fullScan = false, SecondStagePhases* phases = nullptr);

} // namespace sv
