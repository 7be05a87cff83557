#pragma once

#include <cstdint>
#include <string>

// One genomic interval, 0-based and end-exclusive; a plain value.
struct GenomeLoc {
    int32_t start = 0;
    int32_t end = 0;
    const char* contigName = nullptr; // not owned: points into reference or header data

    // "contig:start+1-end" (1-based, inclusive end).
    std::string toString() const;
};
