#pragma once

// Read families as they travel to the UMI consensus: a family of single
// reads or of read pairs taken to be copies of one source molecule. The
// reads belong to the read cache; a cluster never frees one.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

class Read;

struct ReadCluster {
    ReadCluster() = default;
    virtual ~ReadCluster() = default;
    // Families travel by value in vectors: moving must not copy the members.
    ReadCluster(const ReadCluster&) = default;
    ReadCluster(ReadCluster&&) noexcept = default;
    ReadCluster& operator=(const ReadCluster&) = default;
    ReadCluster& operator=(ReadCluster&&) noexcept = default;
    int32_t key = 0;     // family number, unique within one grouping call
    std::string barcode; // family label: the UMI, or a checksum of the coordinates
};

struct SingleReadCluster : ReadCluster {
    int64_t position = std::numeric_limits<int64_t>::min(); // the family's 5' position; min when unset
    std::vector<Read*> reads;
    std::vector<int32_t> scores; // one per read when the duplicate marker built it
};

struct PairedReadCluster : ReadCluster {
    // [spanStart, spanEnd): from a forward-reverse pair on one contig, else unbounded.
    int64_t spanStart = std::numeric_limits<int64_t>::min();
    int64_t spanEnd = std::numeric_limits<int64_t>::max();
    std::vector<std::pair<Read*, Read*>> reads; // (left, right); either may be null
    std::vector<int32_t> scores;                // one per pair
};
