#pragma once

// Mapping recalibrated qualities onto a few levels: the adaptive map the
// table writer stores as its Quantized table, and the static levels the
// applying side may use instead.

#include <cstddef>
#include <cstdint>
#include <vector>

// Per reported quality: its quantized quality and its observation count.
struct QuantizationMap {
    int32_t length = 0;
    std::vector<uint8_t> quantized;
    std::vector<int64_t> counts;

    void resize(int32_t n)
    {
        length = n;
        quantized.assign(std::size_t(n), 0);
        counts.assign(std::size_t(n), 0);
    }
    void resetIdentity(int32_t n)
    {
        resize(n);
        for (int32_t q = 0; q < n; ++q) quantized[std::size_t(q)] = uint8_t(q);
    }
};

// Greedy merging of adjacent quality intervals of the histogram h[0..N]
// until `levels` remain (1..N + 1; InvalidArgument naming the value
// otherwise); qualities at or below minInteresting cost nothing to merge.
// Fills map (length N + 1) with the counts and the quantized qualities.
void quantizeAdaptive(const std::vector<int64_t>& h, int levels, int N, int minInteresting, QuantizationMap& map);

// Rewrites the map's quantized qualities onto the sorted levels: rounding
// down, or to the level whose probability of a correct call is nearest.
// Qualities below 6, and values of 254 or more, stay as they are.
void applyStaticQuantization(QuantizationMap& map, std::vector<int>& levels, bool roundingDown);
