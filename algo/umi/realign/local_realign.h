#pragma once

// Local realignment of the read pairs of one UMI family, so that they agree
// on one alignment before consensus calling. When mates overlap, the best
// pair is merged into one fragment template and every read is realigned
// against it; otherwise every first mate is realigned against a
// representative first mate and every second mate against a representative
// second mate. Realigned reads are new records: position and CIGAR change,
// everything else is copied.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/align/sw/SmithWaterman.h"

class Read;
struct UMIParam;

namespace UMI_MODEL {

using ReadPair = std::pair<Read*, Read*>; // (first mate, second mate), not owned

// [start, end) on the reference.
struct RealignWindow {
    int64_t start = 0;
    int64_t end = 0;
};

// One aligner with its strategy and reusable buffers.
struct RealignContext {
    RealignContext(int32_t strategy, const SMITHWATERMAN::Parameters* params);

    Cigar rawCigar; // written by the engine
    int32_t strategy;
    const SMITHWATERMAN::Parameters* params; // not owned
    SMITHWATERMAN::SWAlignmentResult result;
    SMITHWATERMAN::SWPairwiseAlignment aligner;
    std::vector<uint32_t> cigar; // final operations
    int32_t offset = 0;          // start of the aligned sequence in ref
    int32_t refSpan = 0;         // reference bases covered by cigar
    std::string refBuffer;
    std::string seqBuffer;
};

// Aligns seq against ref with an anchor of pad 'N' (one 'Z' when pad is
// above 999) at the start, or at the end when anchorAtEnd, so that the
// alignment reaches that end of ref; the anchor is stripped again. On
// success (0) ctx.cigar, ctx.offset and ctx.refSpan describe seq against
// ref; *clipOut (may be null) gets the length of an anchored-end clip that
// was removed. -1 when no anchored alignment exists.
int align(RealignContext& ctx, const char* ref, int32_t refLen, const char* seq, int32_t seqLen, int32_t pad,
          bool anchorAtEnd, int32_t* clipOut);

// The anchor of length l taken off an alignment's operations: a gap at the
// free end is dropped (a deletion) or clipped (an insertion); at the anchored
// end an insertion or clip shorter than l is removed (its length to *clipOut
// at the end, off offset at the start) and the rest of the anchor comes off
// the match there. False when the anchored end is no match long enough.
bool stripAnchor(std::vector<uint32_t>& cigar, int32_t& offset, int32_t l, bool anchorAtEnd, int32_t* clipOut);

// Realigns the family in place: pairs are replaced by the realigned pairs
// (a pair whose mate cannot be realigned is dropped; a pair whose new start
// would fall before the contig start is kept as it was), window by the
// template window after an overlap realignment. The new reads go to out.
// Returns the number of overlapping pairs, 0 when none overlap.
int local_realign_readpairs(const UMIParam& param, RealignWindow& window, std::vector<ReadPair>& pairs,
                            std::vector<std::unique_ptr<Read>>& out);

// The bases of the read at reference position refStart when the first
// aligned segment that overlaps [refStart, refEnd) reaches refEnd; null
// otherwise.
const char* readBasesAt(Read* read, int64_t refStart, int64_t refEnd);

// Debug picture of one read in three lines, columns relative to
// origin.start: the name, the insertion lengths, the read with clips in
// lower case and '-' for deleted bases.
void printReadLayout(FILE* stream, const RealignWindow& origin, Read* read);

} // namespace UMI_MODEL
