#pragma once

// One tumour site as the orientation learner sees it: its reference context
// and the counts of its reference and alt bases, all reads and those in
// F1R2 orientation. Sites with two or more alt reads are kept one by one
// (the alt table); the rest are only counted per depth.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct SiteCounts {
    std::string context; // previous, this and next reference base, forward strand
    std::array<int32_t, 4> counts{};
    std::array<int32_t, 4> f1r2{};
    int32_t refCount = 0;
    int32_t altCount = 0;
    int32_t refF1R2 = 0;
    int32_t altF1R2 = 0;
    int32_t depth = 0;
    int32_t indelEvents = 0;
    int32_t medianMapQual = 0;
    char alt = 0;

    // Seen from the canonical context's strand: the reverse complement
    // context, the complement alt base, and F1R2 and F2R1 swapped. A
    // context outside the 64 becomes empty.
    void canonicalize();
};

// Canonical context -> its sites with two or more alt reads, in table order.
using AltTableData = std::map<std::string, std::vector<SiteCounts>, std::less<>>;
