#pragma once

// Growth of phase blocks around the runs of windows whose two haplotypes the
// diploid path search trusts, and the turn of a region's combined block into
// an output PhaseBlock with its BED labels. Variant indexes refer to the
// region's variant list, read indexes to its read list.

#include <array>
#include <cstdint>
#include <vector>

#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/ReadEvtThread.h"

struct PhaserParams;

// Tags of HighConfBlock::evt_tags; kTagAny is any of them.
inline constexpr uint8_t kTagAny = kTagPoor | kTagBias | kTagNoEvidence;
// Read flag bits.
inline constexpr uint8_t kReadPoor = 1;
inline constexpr uint8_t kReadInside = 2; // range inside the span; extend only

struct HighConfBlock {
    int32_t evts = 0;  // high-confidence range the block was made for
    int32_t evte = 0;
    int32_t ext_lo = 0; // lowest index the span may grow down to
    int32_t ext_hi = 0; // index the span may not reach growing up
    int32_t hc_s = 0;   // current span
    int32_t hc_e = 0;
    std::array<std::vector<int32_t>, 2> haps; // allele per variant; -1 unknown
    std::vector<uint8_t> evt_tags;
    std::vector<int32_t> read_phase; // 0 unphased, 1 or 2
    std::vector<uint8_t> read_flags;
    std::vector<double> read_wt;     // |E - F|
    std::vector<std::array<int32_t, 2>> hap_depth;
    std::vector<std::array<double, 2>> hap_wt;
    std::vector<std::array<std::array<double, 5>, 2>> base_wt;
};

// The haplotype alleles and tag bits (kTagPoor, kTagBias) that one variant's
// evidence calls.
struct AlleleCall {
    int32_t a0 = 0;
    int32_t a1 = 0;
    uint8_t tags = 0;
};
AlleleCall callAlleles(const VcfEvt& evt, const std::array<std::array<double, 5>, 2>& baseWt,
                       const std::array<double, 2>& hapWt);

// The phase of a read with mismatch weights E and F against the two
// haplotypes, as extend and update's first pass decide it.
struct ReadPhaseCall {
    int32_t phase = 0; // 0 unphased, 1 or 2
    bool poor = false;
    double wt = 0; // |E - F|
};
ReadPhaseCall decideReadPhase(double E, double F);

// Mismatch weights of t against the block's two haplotypes over [lo, hi),
// leaving out variants with any of skipTags.
void mismatchWeights(const HighConfBlock& b, const std::vector<VcfEvt>& evts, const ReadEvtThread& t, int32_t lo,
                     int32_t hi, uint8_t skipTags, double& E, double& F);

// Phases the reads over the block's span against hap0/hap1 (one allele per
// variant) and grows the span while the evidence calls clean heterozygous
// alleles. The block comes with evts, evte, ext_lo and ext_hi set.
void extend(HighConfBlock& b, const std::vector<VcfEvt>& evts, const std::vector<ReadEvtThread>& reads,
            const std::vector<int32_t>& hap0, const std::vector<int32_t>& hap1);
// Re-phases every read, re-calls every variant, tags doubtful ones and trims
// the span to clean heterozygous variants at both ends.
void update(HighConfBlock& b, const std::vector<VcfEvt>& evts, const std::vector<ReadEvtThread>& reads);
// The debug print of a block, to standard error.
void printHighConfBlock(const HighConfBlock& b);

// Per-position tallies of generatePhaseBlock, kept by the caller so that
// regions reuse them.
struct PhaseBlockScratch {
    std::vector<int32_t> poor, phase1, phase2;
};

// Adds to br the read's log10 likelihood under two haplotypes (one allele
// per variant of evts, which t was seen through): one less for each base of
// quality 10 or more unlike the haplotype's allele; variants with a kTagAny
// tag do not count. Sets br's span.
void scoreBlockRead(const ReadEvtThread& t, const std::vector<VcfEvt>& evts, const std::vector<uint8_t>& tags,
                    const std::vector<int32_t>& hap0, const std::vector<int32_t>& hap1, BlockRead& br);

// Fills pb and beds (both emptied first) from the combined block.
void generatePhaseBlock(const HighConfBlock& b, const PhaserParams& params, const char* chr,
                        const std::vector<VcfEvt>& evts, const std::vector<ReadEvtThread>& reads,
                        const ReadVariantTracker& tracker, PhaseBlock& pb, BedList& beds, PhaseBlockScratch& scratch);
