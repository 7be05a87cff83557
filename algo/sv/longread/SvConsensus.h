#pragma once

// Consensus haplotypes of a calling region: polishing a consensus by the
// vote of its aligned read clips, and giving reads anchored on one side
// only to the haplotype whose k-mers they match clearly best.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algo/align/sw/SmithWaterman.h"
#include "algo/sv/longread/SvReadClips.h"

struct HapConsensus {
    std::string seq;
    std::vector<SvReadClip> clips; // the clips that support it
};

// What the k-mer matching decided for one read (for harnesses and tests).
struct KmerAssignment {
    std::string name;
    int32_t hap = -1; // -1: not assigned
    double best = 0, second = 0;
};

// A read that reaches into a region from one side only, as its clips are
// cut: the record, the anchor's stored-base offset in it and whether the
// clips are reverse complements of its bases.
struct OneSidedRead {
    Read* read = nullptr;
    int32_t base = 0;
    bool reversed = false;
    bool left = false; // anchored on the left
};

// The record of a one-sided anchor entry: its own, or its main record when
// the anchor's record is hard-clipped on the open side with fewer stored
// bases beyond the anchor than the longest haplotype. False when that main
// record is not found, or does not hold the anchor's base (itself
// hard-clipped). alignTrace picks the traces of alignment matching.
bool resolveOneSided(SvCallContext& ctx, const ClipAnchors& a, const std::vector<HapConsensus>& haps, bool alignTrace,
                     OneSidedRead& out);
// The stored-base range of n bases beyond the anchor (cut at the read's
// ends); false when it falls outside the stored bases.
bool oneSidedRange(const OneSidedRead& o, int32_t n, int32_t& soff, int32_t& eoff);

// Smith-Waterman work of the calling thread: matrix cells and thread CPU
// time, for the harness's figures.
struct SwTally {
    uint64_t cells = 0;
    uint64_t nanos = 0;
};
SwTally& swTally();

// The pool that forEachAlignment spreads n alignments over: the context's,
// when it has one with workers and nothing is traced; else null.
thread_coop* alignmentPool(const SvCallContext& ctx, size_t n);
// fn(0) .. fn(n - 1) as tasks on the pool, their tallies moved to the
// calling thread's; the first failure is rethrown once all are done.
void runAlignmentTasks(thread_coop* pool, size_t n, const std::function<void(size_t)>& fn);

// fn(0) .. fn(n - 1), independent of each other: as tasks where
// alignmentPool gives a pool, else in order on this thread (allocating
// nothing of its own).
template <class Fn>
void forEachAlignment(const SvCallContext& ctx, size_t n, Fn&& fn)
{
    if (thread_coop* pool = alignmentPool(ctx, n)) {
        runAlignmentTasks(pool, n, std::ref(fn));
        return;
    }
    for (size_t i = 0; i < n; ++i) fn(i);
}

// aligner.align, counted in the thread's tally.
void countedAlign(SMITHWATERMAN::SWPairwiseAlignment& aligner, SMITHWATERMAN::SWAlignmentResult& res, const char* ref,
                  int32_t refLen, const char* alt, int32_t altLen, const SMITHWATERMAN::Parameters& params);

// Appends every one-sided read of the anchor map to the haplotype whose
// k-mer set its stretch matches best, when that beats the second best by
// more than 0.001.
// report, when given, receives one entry per read scored.
void matchDanglingReadsByKmer(SvCallContext& ctx, const ClipAnchorMap& anchors, std::vector<HapConsensus>& haps,
                              std::vector<KmerAssignment>* report = nullptr);

// Aligns the clip's sequence against the consensus (match 1, mismatch -4,
// open -6, extend -1) and keeps the cigar, span and statistics in the clip.
void alignToConsensus(const std::string& consensus, SvReadClip& clip, bool trace, int32_t strategy);

// The clips' sequences made ready (bases unpacked, reverse complements
// filled), so that tasks may then read them side by side.
void prepareClipSequences(std::vector<SvReadClip>& clips);

// Every clip of hap aligned against its consensus (alignToConsensus), as
// tasks where forEachAlignment allows.
void alignClipsToConsensus(const SvCallContext& ctx, HapConsensus& hap, int32_t strategy);

// Rebuilds the consensus by a vote per position over the clips' alignments;
// true when the text changed.
bool updateConsensus(std::string& consensus, std::vector<SvReadClip>& clips, bool trace);

// One polishing pass: every clip aligned (strategy 1), then one vote.
void refineConsensus(SvCallContext& ctx, HapConsensus& hap);

// The k-mer hash of s[0, k): sum of s[i] * 33^(k-1-i), signed letters,
// wrapping.
uint64_t kmerHash(const char* s, int32_t k);
