#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class IOHandle;

// A GVCF reference block: positions [start, end) whose GQ lies in the band
// [gqLow, gqHigh). The per-position lists hold end - start values each.
struct GQBlock {
    int32_t gqLow = -1;
    int32_t gqHigh = -1;
    int32_t start = 0;
    int32_t end = 0;
    std::vector<int32_t> minPL; // per genotype over REF and <NON_REF>
    std::vector<int32_t> GQs;
    std::vector<int32_t> DPs;
    std::string refBases;

    bool empty() const { return start == end; }
    // Empty at `at`; the lists keep their storage.
    void clearAt(int32_t at);
    void clear() { clearAt(end); }

    // One "#FGQB" line; false when the handle is in error afterwards.
    [[nodiscard]] bool write(IOHandle* out, const std::string& contig) const;
    // Reads one "#FGQB" line and its contig name (NUL-terminated into a
    // buffer of size bytes). When the next line is something else the
    // handle stays put, the block is cleared and the name is empty. False on
    // a malformed line.
    [[nodiscard]] bool read(IOHandle* in, char* contig, size_t size);
};

// Reads a run-length coded integer list ("v", "vxN" runs joined by "+",
// ended by a tab) into a list presized to the expected count.
[[nodiscard]] bool readRunLengthList(IOHandle* in, std::vector<int32_t>& list);
