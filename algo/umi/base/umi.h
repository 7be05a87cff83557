#pragma once

// Small record operations shared by the UMI grouping, the consensus and the
// duplicate marker. They keep no state.

#include <cstddef>
#include <cstdint>
#include <string>

#include "readdata/bam/bam.h"

class Read;
class BAMRead;

// "%u%c" per CIGAR operation; empty without operations.
std::string bam_cigar_string(const bam1_t* b);

// Aligned spans [pos, end) overlap on one contig; an unmapped read overlaps
// nothing.
bool readsOverlap(const Read* a, const Read* b);

// Unclipped (clips true) or aligned 5' position: the last base of a reverse
// read, the first of a forward one.
int64_t fivePrimePos(const Read* read, bool clips);

// Last character of a string field as a digit (the strand digit of a duplex
// UMI "...-1"); -1 when the field is absent, empty or not a string.
int32_t bam_get_tag_digit(const BAMRead* read, const char tag[2]);

// Record order of the duplicate marker and the grouping: coordinates, then
// CIGAR, bases and qualities.
bool bamFullLess(const bam1_t* a, const bam1_t* b);

// Makes the first (0x40) and second (0x80) primary records of a consensus
// pair point at each other: mate positions and flags, insert size, and the
// MC, MQ, Q2 and R2 fields the records already carry. An unmapped record
// is placed at its mapped mate. Nothing changes without both records.
void setMateTags(bam1_t** records, size_t count);
