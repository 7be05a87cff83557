#pragma once

// Value statistics of one data series of a container being encoded, and
// the codec kind they suggest.

#include <cstdint>
#include <unordered_map>

struct cram_file;

struct cram_stats {
    int32_t freqs[1024] = {};
    // Values outside 0..1023 (negative ones included); created on first use.
    std::unordered_map<int32_t, int32_t>* large = nullptr;
    int32_t nsamp = 0;
    int32_t nvals = 0; // distinct values, set by cram_stats_encoding
    // Bounds of the small values ever added (a removal may leave zeros
    // inside): scans and clears touch only freqs[lo..hi].
    int32_t lo = 1024, hi = -1;
};

cram_stats* cram_stats_new();
void cram_stats_add_value(cram_stats* st, int32_t value);
void cram_stats_del(cram_stats* st, int32_t value);
// Codec kind for the series: 1 EXTERNAL, 3 HUFFMAN or 6 BETA; sets nvals.
int cram_stats_encoding(const cram_file* fd, cram_stats* st);
void cram_stats_free(cram_stats* st);
// Back to the empty state, touching only what was used.
void cram_stats_clear(cram_stats* st);
