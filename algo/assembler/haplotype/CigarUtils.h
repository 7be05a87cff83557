#pragma once

#include "algo/align/sw/Cigar.h"
#include "algo/align/sw/SmithWaterman.h"

#include <cstdint>
#include <vector>

// Every function builds its result in a fresh vector and merges adjacent
// elements of one operation as it appends.

// Moves each insertion and deletion as far left as the bases allow, one
// [M, indel] group at a time, never further than the M before it. refIndex
// and readIndex locate the CIGAR's first base in ref and read. out may be
// cigar itself. strictInsertionShift also asks a shifted insertion's read
// bases to equal the reference.
void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, const char* read, int32_t refIndex,
                                int32_t readIndex, Cigar& out, bool strictInsertionShift);

// Keeps the part covering query positions [start, end); deletions right
// after the window stay. Only M, I, S, =, X and D may occur.
void trimCigar(Cigar& cigar, int32_t start, int32_t end);

// Whether any element is N.
bool cigarHasSkip(const Cigar& cigar);

// Composes a read's CIGAR against a haplotype (starting at haplotype base
// readStart) with the haplotype's CIGAR against the reference. Writes the
// read's CIGAR against the reference to out (empty on entry; may be
// readCigar only when readStart is past the haplotype) and returns the
// read's reference offset from the haplotype's reference start.
int32_t mapCigarToReference(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int32_t readStart);

// Scoring of path alignments (match 200, mismatch -150, open -260, extend -11).
extern const SMITHWATERMAN::Parameters pathAlignmentParameters;

// CIGAR of an assembled path against the reference window, covering the
// whole window with left-aligned indels; false when the path does not align
// end to end (out then holds no usable CIGAR).
bool alignPathToReference(const char* ref, int32_t refLen, const char* path, int32_t pathLen, Cigar& out);

struct PathBases {
    const char* bases;
    int32_t length;
};

// One CIGAR per path in the paths' order; empty for a path that did not
// align. Many paths share one prepared reference.
std::vector<Cigar> alignPathsToReference(const char* ref, int32_t refLen, const std::vector<PathBases>& paths);
