#pragma once

// Traceback of the row-by-row engines, shared with the stitched alignment.

#include "algo/align/sw/Cigar.h"
#include "algo/align/sw/SmithWaterman.h"

#include <cstdint>

namespace SMITHWATERMAN {
namespace detail {

// Walks back through traceback codes (rows of K bytes; RA rows are reference
// positions, AR rows alternate positions) from reference position i and
// alternate position k in the given state (0 M, 1 I, 2 D), appending one base
// per step to the reversed CIGAR. Stops at a stop code or a border; i and k
// are left at the unconsumed counts.
void walkCodes(const uint8_t* trace, int32_t K, bool ar, uint32_t state, int32_t& i, int32_t& k, Cigar& reversed);

// Ends a traceback stopped at reference position i and alternate position k:
// the leading overhang becomes D and I, M or a soft clip as the strategy
// says, res.alignmentOffset follows, and the CIGAR is put in reading order.
void finishLeading(int32_t strategy, int32_t i, int32_t k, Cigar& reversed, SWAlignmentResult& res);

} // namespace detail
} // namespace SMITHWATERMAN
