#pragma once

#include <cstdint>

// One contig of the reference or of a merged header. The name is borrowed:
// it points into whatever table produced the contig (a `.fai` index, an
// interval list, a genome index) and lives as long as that table.
struct Contig {
    const char* name = nullptr;
    int32_t start = 0; // always 0; with length it reads as the whole-contig region
    uint32_t length = 0;
};
