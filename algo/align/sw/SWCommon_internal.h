#pragma once

// Helpers shared by the Smith-Waterman translation units (baseline code only).

#include "algo/align/sw/SmithWaterman.h"

#include <cstdint>

namespace SMITHWATERMAN {
namespace detail {

// Caller errors are programming errors: report the condition and stop.
[[noreturn]] void assertFail(const char* cond, const char* file, int line, const char* func);

// Diagnostic switches, read from the environment once.
bool debugTrace(); // swdbg nonzero
int stitchMode();  // stitch, default 1
int dumpCap();     // swcap, default 0

// The profile row of each byte: letterIndex, or the default table.
inline const uint8_t* outerTable(const Parameters& p)
{
    return p.letterIndex ? p.letterIndex.get() : defaultLetterIndex();
}

// Profile letters: the alphabet's, else "ACGTN".
int32_t profileRows(const Parameters& p);
// Score of outer letter row k against an inner byte (see the profile rules).
int32_t profileScore(const Parameters& p, int32_t k, uint8_t inner);

// Whether the vector fills of blocks of `lanes` cells compute exactly what the
// scalar fill does for these parameters (scores within their 16-bit limits,
// open <= extend <= 0).
bool vectorSafe(const Parameters& p, int32_t lanes = 8);

} // namespace detail
} // namespace SMITHWATERMAN

#define SW_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::SMITHWATERMAN::detail::assertFail(#cond, __FILE__, __LINE__, __func__))
