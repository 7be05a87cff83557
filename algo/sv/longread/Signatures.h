#pragma once

// The long-read caller's first stage: every read cut into gap-free aligned
// blocks, and the blocks of one read (its primary and supplementary
// records, joined by name) turned into edge signatures.
//
// Positions are 0-based; reference ends are exclusive. Query coordinates
// count from the first base of the read as sequenced, clips included.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// CIGAR operator letters to their BAM codes (M 0 ... B 9), -1 for any other
// character, lower case included.
extern const std::array<int8_t, 128> kCigarOpCode;

// One gap-free aligned piece. A reverse-strand block keeps its reference
// coordinates swapped (refStart > refEnd), which is how it is recognised.
struct AlignBlock {
    int32_t contig = 0;
    int32_t refStart = 0;
    int32_t refEnd = 0;
    int32_t queryStart = 0;
    int32_t queryEnd = 0;

    bool isRefNeg() const { return refEnd < refStart; }
    auto key() const { return std::array<int32_t, 5>{queryStart, queryEnd, contig, refStart, refEnd}; }
};

// One alignment record of a read: its blocks in query order.
struct ReadAlignment {
    std::vector<AlignBlock> blocks;
    std::string name;
    int32_t length = 0; // front hard clip + sequence + back hard clip
};

// One signature: two ends with an orientation each, kept in ascending order
// (contig, position, isRefNeg true first). The name is a view: collect
// points it into the algo's name store, so that a read with many
// signatures holds its name once.
struct SvEdgeSignature {
    int32_t contig0 = 0;
    int32_t pos0 = 0;
    bool neg0 = false;
    int32_t contig1 = 0;
    int32_t pos1 = 0;
    bool neg1 = false;
    int32_t len = 0;    // query bases between the ends (negative: overlap)
    bool split = false; // an edge between two pieces ('S'), else a segment ('R')
    std::string_view name;

    // Swaps the ends when they are out of order.
    void orderEnds();
};

// The total order of the signature queue.
bool signatureLess(const SvEdgeSignature& a, const SvEdgeSignature& b);

// What block extraction needs to know of a read.
struct CigarRead {
    const char* name = "";
    const uint32_t* cigar = nullptr; // BAM encoding: length << 4 | op
    uint32_t nCigar = 0;
    int32_t contig = 0;
    int32_t pos = 0;
    bool reverse = false;
    bool unmapped = false;
};

// Cuts a read into blocks (merging across insertions and deletions both
// shorter than minSvSize); out.length becomes the CIGAR's query length.
// Returns false, with out.blocks empty, when the CIGAR cannot be used (a
// warning is printed); throws RuntimeError for a CIGAR that cannot be read
// at all.
bool extractBlocks(const CigarRead& read, int32_t minSvSize, ReadAlignment& out);

// Byte-wise name, then the first and the last block.
bool readAlignmentLess(const ReadAlignment& a, const ReadAlignment& b);

struct CollectParam {
    int32_t minSvSize = 40;
    int32_t maxBndOffDist = 5000;
};

// The signatures of one read: the records of a run of equal names, sorted
// by readAlignmentLess. Appends segments, inner edges and split edges with
// the given name.
void readSignatures(const ReadAlignment* const* records, size_t n, std::string_view name, const CollectParam& param,
                    std::deque<SvEdgeSignature>& out);
