#pragma once

// A pair of clipped-read breakpoints of one rearrangement: the two sides of
// an insertion, or the two breakends of a junction, held while the read
// pairs that support it are counted.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"

namespace sv {

struct BNDIndex {
    std::string seq1; // breakends: inserted bases seen from the first; else empty
    std::string seq2; // breakends: inserted bases seen from the second; else empty
    // Not owned. Insertions: the left-side ('L') breakpoint; breakends: the
    // first breakend.
    PointMtStruct* first = nullptr;
    // Insertions: the right-side ('R') breakpoint; breakends: the second.
    PointMtStruct* second = nullptr;
    int32_t contig1 = 0; // contig ordinal of first
    int32_t contig2 = 0; // of second; 0 for insertions
    int32_t pos1 = 0;    // insertion position, or the first breakend's (compared unsigned)
    int32_t pos2 = 0;    // the second breakend's; 0 for insertions
    int32_t offset = 0;  // breakends: shift between the two junction sequences
    // Insertions: tumour reads with an unmapped mate, forward then reverse
    // strand; breakends: the matched lengths either side of the junction.
    int32_t count1 = 0;
    int32_t count2 = 0;
    // Insertions: the same for the normal; breakends: tumour then normal
    // read pairs whose mates land at the other breakend.
    int32_t count3 = 0;
    int32_t count4 = 0;
};

// Breakend pairs by contig name, then by the index of the pair's first
// record in its contig's candidate list; the index owns them.
using BreakendIndex = std::map<std::string, std::map<uint32_t, std::vector<std::unique_ptr<BNDIndex>>>>;

// Insertion pairs by contig name, then by the index of the pair's first
// breakpoint; held by value.
using InsertionPairs = std::map<std::string, std::map<int32_t, std::vector<BNDIndex>>>;

// Appends the insertion pair of a and b (one of each side, in either order)
// when both have more than minSupport reads and clips of 20 bases or more;
// its position is min(right pos, left pos - 1). True when appended.
bool pairInsertionBreakpoints(PointMtStruct& a, PointMtStruct& b, int32_t contigOrdinal, int32_t minSupport,
                              std::vector<BNDIndex>& out);

} // namespace sv
