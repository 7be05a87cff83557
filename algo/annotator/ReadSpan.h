#pragma once

#include <cstdint>

class Read;

// Narrows [start, end) to the part of the read that comes from the
// sequenced fragment: a pair whose fragment is at most 100 bases reads into
// the adapter past the fragment's end. start and end begin as the window
// asked for; the result is the read's aligned span inside it.
void usableSpan(const Read& read, uint32_t& start, uint32_t& end);

// The read's base at reference position pos within its usable span, or 0
// when the read has none there (a deletion, a gap, outside the span).
char baseAtPosition(Read& read, uint32_t pos);
