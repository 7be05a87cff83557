/*
 * Counts how often each value occurs in a data series and picks a codec kind from the counts.
 * Values 0..1023 are counted in an array, the rest in a map created on demand. Adding and removing
 * only widen the bounds lo..hi, which the encoding scan and the clear rely on; clearing resets
 * them.
 */
#include "readdata/cram/CramStats.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "readdata/cram/CramFile.h"

cram_stats* cram_stats_new() { return new (std::nothrow) cram_stats; }

void cram_stats_free(cram_stats* st)
{
    if (!st) return;
    delete st->large;
    delete st;
}

void cram_stats_clear(cram_stats* st)
{
    // With no small value seen, lo is 1024 and hi is -1, so nothing is filled.
    if (st->lo <= st->hi) std::fill(st->freqs + st->lo, st->freqs + st->hi + 1, 0);
    delete st->large;
    st->large = nullptr;
    st->nsamp = st->nvals = 0;
    st->lo = 1024;
    st->hi = -1;
}

void cram_stats_add_value(cram_stats* st, int32_t value)
{
    // The cast turns negatives into huge numbers: -1 becomes 4294967295 and goes to the map.
    if (static_cast<uint32_t>(value) < 1024) {
        ++st->freqs[value];
        ++st->nsamp;
        st->lo = std::min(st->lo, value);
        st->hi = std::max(st->hi, value);
        return;
    }
    // Count only what was stored, so nsamp always equals the counts' sum.
    try {
        if (!st->large) st->large = new std::unordered_map<int32_t, int32_t>;
        ++(*st->large)[value];
        ++st->nsamp;
    } catch (const std::bad_alloc&) {
    }
}

void cram_stats_del(cram_stats* st, int32_t value)
{
    if (static_cast<uint32_t>(value) < 1024) {
        --st->freqs[value];
        --st->nsamp;
        st->lo = std::min(st->lo, value);
        st->hi = std::max(st->hi, value);
        return;
    }
    auto it = st->large ? st->large->find(value) : decltype(st->large->end()){};
    if (!st->large || it == st->large->end()) {
        std::fprintf(stderr, "Failed to remove val %d from cram_stats\n", value);
        return;
    }
    // A zero count must leave the map, because the encoding takes each map entry for a distinct
    // value.
    if (--it->second == 0) st->large->erase(it);
    --st->nsamp;
}

int cram_stats_encoding(const cram_file* fd, cram_stats* st)
{
    int32_t nvals = 0;
    int64_t ntot = 0;
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (int32_t v = st->lo; v <= st->hi; ++v) {
        if (!st->freqs[v]) continue;
        ++nvals;
        ntot += st->freqs[v];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    if (st->large) {
        for (const auto& [v, n] : *st->large) {
            ++nvals;
            ntot += n;
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
    }
    st->nvals = nvals;
    if (nvals < 2) return 3;
    if (fd && fd->verbose >= 2)
        std::fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%d\n", lo, hi, nvals,
                     static_cast<int>(ntot));
    // So 300 samples give 1, 250 samples with 220 distinct values give 6, and 250 with 40 give 3.
    if (ntot > 256) return 1;
    return nvals >= 200 ? 6 : 3;
}
