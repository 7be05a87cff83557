#pragma once

// A read seen through the variants of one phasing region: which of them it
// covers and the base and quality it shows at each.

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/phaser/VariantTracker.h"
#include "readdata/reads/Read.h"

struct ReadEvtThread {
    const Read* read = nullptr; // not owned
    const char* name = nullptr; // the read's own name
    uint32_t start = 0;         // 0-based alignment start
    int32_t end = 0;            // 0-based, exclusive
    int32_t readlen = 0;
    uint64_t iEvt_s = 0; // first variant index at or after start
    uint64_t iEvt_e = 0; // first variant index at or after end
    // (base letter, raw phred quality) per variant index in [iEvt_s, iEvt_e).
    std::vector<std::pair<char, uint8_t>> basequals;
};

// The pair a variant gets where no aligned base of the read covers it; its
// quality passes the phasing threshold, so it weighs as a mismatch.
inline constexpr std::pair<char, uint8_t> kUncoveredBaseQual{'N', 10};

// Fills t for read against totLocus, the region's variant positions sorted
// ascending. The read is not const: its bases may be decoded on first use.
void getReadEvtThread(Read& read, const std::vector<uint32_t>& totLocus, ReadEvtThread& t);

// Allele index of a read's (base, quality) at evt: -1 below quality 10, the
// 1-based index of the first equal alternate, 0 for the reference, else -1.
int alleleOfBase(const VcfEvt& evt, std::pair<char, uint8_t> basequal);
