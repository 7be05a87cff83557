#pragma once

// Moves the soft-clip boundaries of one record to where its bases agree
// with the reference, and the read-only check of those boundaries. Both
// routines are re-entrant: they touch only the record they are given and
// the caller's reference window.
//
// The reference window ref[0, refEnd - refStart) holds the letters of contig
// positions [refStart, refEnd); the caller makes it cover the record's
// aligned span and the clips beside it, so a window that ends before a clip
// does marks the contig's end. A position outside the window is never read:
// it counts as a letter that matches nothing, and no clip is absorbed into
// positions before the contig or past the window.

#include <cstdint>

struct bam1_t;

// Rewrites the CIGAR, the position, the bin and the cached end of the record
// in place; true when it changed. Clips shorter than minScLen become aligned
// bases (minScLen <= 1: no such rule). An end whose clip run holds more than
// one soft-clip operation is left alone.
bool polishSoftClip(bam1_t* record, const char* ref, int refStart, int refEnd, int minScLen);

// True when a soft-clip boundary of the record looks misplaced: the aligned
// base next to the clip disagrees with the reference, or the clipped base
// next to the alignment agrees with it. Never changes the record; with the
// diagnostics on (environment variable debug_polish_sc) it describes such a
// record on standard error.
bool checkSoftClip(const bam1_t* record, const char* ref, int refStart, int refEnd);

// Appends the three-line picture of the record's clips and alignment over
// contig positions [start, end) to buf (at most size bytes, NUL-terminated);
// returns the characters appended.
int formatClipAlignment(char* buf, int size, const uint32_t* cigar, int nCigar, const char* readLetters, int start,
                        int end, const char* ref, int refStart, int refEnd);

// Whether debug_polish_sc was set when the program started.
bool polishDiagnosticsEnabled();
// For tests: switches the diagnostics on or off.
void setPolishDiagnostics(bool on);
