#pragma once

// The traversal intervals on a shard's contig, as the active-region callers
// use them: activity only inside them, regions cut at their edges.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/ref/Locus.h"

struct AlgoContext;

// The intervals of the shard's contig in start order, clipped to
// contigLength (the whole contig without an interval list; the shard itself
// when the list has none there). Returns the index of the interval the
// shard was cut from: the last one starting at or before the shard.
size_t loadShardIntervals(const AlgoContext& ctx, uint32_t contigLength, std::vector<Locus>& out);

// Index of the first interval, scanning back from current, that may still
// reach past `from` (intervals before it all end at or before it).
inline size_t firstIntervalReaching(const std::vector<Locus>& intervals, size_t current, uint32_t from)
{
    size_t first = current + 1;
    while (first > 0 && intervals[first - 1].end > from) --first;
    return first;
}

// mask[p - a] becomes 1 for the positions of [a, d) inside the current
// interval and, with earlier, inside the ones before it; 0 elsewhere.
void markIntervals(const std::vector<Locus>& intervals, size_t current, bool earlier, uint32_t a, uint32_t d,
                   char* mask);

// Calls piece(s, e) for the parts of [rs, re) inside the intervals up to the
// current one, in order, each cut into consecutive pieces of at most maxSize.
template <class Piece>
void forEachIntervalPiece(const std::vector<Locus>& intervals, size_t current, uint32_t rs, uint32_t re,
                          uint32_t maxSize, Piece&& piece)
{
    if (maxSize == 0) maxSize = 1;
    for (size_t i = firstIntervalReaching(intervals, current, rs); i <= current && i < intervals.size(); ++i) {
        const uint32_t s = intervals[i].start > rs ? intervals[i].start : rs;
        const uint32_t e = intervals[i].end < re ? intervals[i].end : re;
        for (uint32_t p = s; p < e;) {
            const uint32_t q = e - p > maxSize ? p + maxSize : e;
            piece(p, q);
            p = q;
        }
    }
}
