#pragma once

// Sliding per-position buffers of an active-region caller: read depth
// (CountWindow, with the weakest average over sub-windows of a region) and
// activity values (ValueWindow). Index k holds position start + k; both grow
// at the end as windows are stored and drop their front as regions are used.

#include <cstdint>
#include <deque>
#include <vector>

class CountWindow {
public:
    // width must be positive.
    void reset(uint32_t pos, int32_t width);
    void advance(uint32_t pos);
    // Stores counts[0 .. to - from) at from .. to - 1; the stored range ends at to.
    void set(uint32_t from, uint32_t to, const int32_t* counts);
    // Smallest average over the width-long windows centred in [from, to],
    // rounded up; 0 when too few counts are stored.
    uint32_t minWindowAverage(uint32_t from, uint32_t to) const;

    uint32_t start = 0;
    int32_t width = 1;
    std::deque<int32_t> counts;
};

class ValueWindow {
public:
    void reset(uint32_t pos);
    void advance(uint32_t pos);
    void set(uint32_t from, uint32_t to, const double* values);
    // out[p - from] for p in [from, to); positions not stored are 0.
    void get(uint32_t from, uint32_t to, std::vector<double>& out) const;

    uint32_t start = 0;
    std::deque<double> values;
};
