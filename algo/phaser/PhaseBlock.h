#pragma once

// Phase blocks: runs of variants on one contig whose alleles reads have
// assigned to two haplotypes, with the reads that support the assignment
// and the stretch of the contig whose input records the block writes. Also
// the BED runs that label positions phased or unphased. Positions are
// 0-based, unsigned 32-bit, half-open, except BedInterval's (see there).

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/phaser/VariantTracker.h"

// A read supporting a block: its span and, per haplotype, the log10
// likelihood of the read given that haplotype.
struct BlockRead {
    uint32_t start = 0;
    uint32_t end = 0;
    std::vector<double> scores;

    bool operator==(const BlockRead&) const = default;
};

// Tag bits of PhaseBlock::variant_tags.
enum PhaseTag : uint8_t {
    kTagPoor = 0x08,       // kept in the block, written without phase
    kTagBias = 0x10,       // allele bias
    kTagNoEvidence = 0x80, // no read evidence
};

struct PhaseBlock {
    const char* chr = nullptr; // borrowed; blocks compare contigs by name
    uint32_t s = 0;            // first phased variant
    uint32_t e = 0;            // last phased variant + 1
    uint32_t rs = 0;           // span of the supporting reads
    uint32_t re = 0;
    uint32_t ext_s = 0;        // the range whose input records the block writes
    uint32_t ext_e = 0;
    std::vector<VcfEvt> variants;
    std::vector<uint8_t> variant_tags;        // one per variant
    std::vector<std::vector<int32_t>> haps;   // haps[h][i]: allele of haplotype h at variant i
    std::unordered_map<std::string, BlockRead> reads;

    // The phase-set value: the 1-based position of the first variant, or
    // empty for a block without variants.
    std::string phaseSet() const;
};

// BED flag bits.
enum BedFlag : uint8_t {
    kBedPhased = 1,
    kBedLowCov = 2,
    kBedPhaseBias = 4,
    kBedPoor = 8,
    kBedExtLowCov = 16,
};

// A run of positions with one label. start and end count from 1: the run
// of 0-based positions p0..p1 holds start = p0 + 1 and end = p1 + 2.
struct BedInterval {
    const char* contig = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    uint8_t flags = 0;

    bool operator==(const BedInterval&) const = default;
};
using BedList = std::deque<BedInterval>;

// True when both names are set and equal.
bool sameContig(const char* a, const char* b);

// The position invariants of a block; a violation stops the program.
void check(const PhaseBlock& pb);
void dropBlockReads(PhaseBlock& pb);
// Prints the block to standard error; more detail at levels 2 and 3.
void debugoutPhaseBlock(const PhaseBlock& pb, int level);
// Cuts the variants (with their tags and alleles) to [ext_s, ext_e).
void trimToExt(PhaseBlock& pb);
// Makes the extended ranges of neighbours (pb0 before pb1) disjoint and cuts
// both to them; blocks on different contigs are left alone.
void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1);
// Joins pb1 onto pb0 when the reads they share say how, with at least
// callConf confidence; true when joined (pb0 holds the result).
bool mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, double callConf);
// Appends r, dropping what the last interval already covers and extending
// the last one when the flags are equal.
void appendBedInterval(BedList& list, BedInterval r);
// Where two neighbouring blocks meet: list0 (pb0's) keeps the positions
// below pb1.rs, list1 (pb1's) those at or after pb0.re.
void trimBedAtBoundary(const PhaseBlock& pb0, const PhaseBlock& pb1, BedList& list0, BedList& list1);
