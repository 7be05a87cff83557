#pragma once

// The working copy of one read while its target is realigned: its scores,
// the proposed start, CIGAR and mapping quality, and the output record of a
// realigned read carrying its old alignment in OC and OP.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "readdata/bam/bam.h"

class Read;

class AlignedRead {
public:
    AlignedRead(Read* read, uint32_t leftClip, uint32_t rightClip);
    virtual ~AlignedRead();
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;

    // New CIGAR = the read's CIGAR between its leading and trailing clips.
    void initCigar();
    // New CIGAR = ops framed by the read's own leading and trailing clip runs.
    void setCigar(const std::vector<uint32_t>& ops);
    // True when the new alignment differs from the read's and moves its start
    // by at most limit; an unset new start becomes the read's start.
    bool isRealigned(int32_t limit);
    // Edit distance of the new alignment against window (starting at
    // windowStart on the read's contig).
    void computeNM(const std::string& window, int32_t windowStart);
    // The output record; with take the caller owns it (free with bam_destroy).
    bam1_t* toBam(bool take);

    Read* read;          // owned by the read cache
    uint32_t leftClip;   // leading soft clip
    uint32_t rightClip;  // trailing soft clip
    bam1_t* record = nullptr;
    int32_t nm = 0;
    int32_t newStart = -1; // -1: unchanged
    std::vector<uint32_t> newCigar;
    int32_t newMapq;
    int32_t mismatchScore = 0; // mismatches placed at the read's start without gaps
    int32_t alignedScore = 0;  // mismatches along the read's own CIGAR
};

// The read's CIGAR as operation words.
std::vector<uint32_t> readCigar(const Read* read);
// "*" for no operation, else "%d%c" per operation.
std::string printCigar(const std::vector<uint32_t>& ops);
// Debug row of a record: name, flag, contig, position, MAPQ, CIGAR, mate,
// insert size, bases and qualities, tab-separated.
void printRecordRow(FILE* out, const bam1_t* b);
// The same row for a read placed at pos with the given mate position and
// insert size.
void printReadRow(FILE* out, Read* r, int32_t pos, int32_t mpos, int32_t isize);
void printAlignedRead(FILE* out, AlignedRead& read);
