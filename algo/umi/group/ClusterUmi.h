#pragma once

// Grouping one locus window's reads into families by coordinates (or by
// lengths and mismatches), and the string distances the grouping and the
// barcode correction use. One grouping object serves many calls from many
// threads: it keeps no state between calls.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algo/umi/group/ReadCluster.h"

class Read;
struct UMIParam;

class ClusterUmiReads {
public:
    explicit ClusterUmiReads(const UMIParam* param) : param_(param) {}
    virtual ~ClusterUmiReads() = default;
    // Clears both outputs, then fills them. The reads are re-ordered in place.
    virtual void cluster(std::span<Read*> reads, std::vector<PairedReadCluster>& paired,
                         std::vector<SingleReadCluster>& single) const = 0;

protected:
    const UMIParam* param_; // the run's settings, read-only, outlive this object
};

// Families of pairs (and of single reads) whose unclipped 5' positions,
// orientation, mapping and strand agree with their neighbour's in sorted
// order, within coord_cmp_tol and, when edit_dist_tol is not negative,
// within that many base edits. Labels are coordinate checksums.
class ClusterUmiReadsByCoord : public ClusterUmiReads {
public:
    using ClusterUmiReads::ClusterUmiReads;
    void cluster(std::span<Read*> reads, std::vector<PairedReadCluster>& paired,
                 std::vector<SingleReadCluster>& single) const override;
};

// Families of reads of equal lengths that differ in at most
// simpleMismatchLimit bases (twice that over both mates of a pair).
class ClusterUmiReadsSimple : public ClusterUmiReads {
public:
    using ClusterUmiReads::ClusterUmiReads;
    void cluster(std::span<Read*> reads, std::vector<PairedReadCluster>& paired,
                 std::vector<SingleReadCluster>& single) const override;
};

// Levenshtein distance (with adjacent swaps counting 1 when transpositions
// is set). Works in rows of a per-thread buffer that only grows, so calls
// allocate nothing once the buffer fits the longest strings seen.
uint64_t editDistance(const char* a, const char* b, size_t lenA, size_t lenB, int transpositions);
// Mismatches among the first n positions.
int64_t hammingDistance(const char* a, const char* b, int64_t n);
// editDistance of the reads' bases.
uint64_t readsEditDistance(Read* a, Read* b);

// Eight lowercase hex digits of the zlib CRC-32 of the bytes, lowest nibble
// first.
std::string crcLabel(const uint8_t* bytes, size_t n);
