/*
 * Places a container's span before, over or after a read range, and stores the learnt spans by
 * offset.
 */
#include "readdata/cram/CramSpanMap.h"

#include <algorithm>

CramRangeSide cramCompareToRange(int refId, int64_t first, int64_t last, int rangeRef, int64_t start, int64_t end)
{
    const int K = refId, R = rangeRef;
    if (K == -2 || R == -2) return CramRangeSide::Overlaps;
    if (K >= 0 && R >= 0 && K != R) return K < R ? CramRangeSide::Before : CramRangeSide::After;
    if (K >= 0 && R == -1) return CramRangeSide::Before;
    if (K == -1 && R >= 0) return CramRangeSide::After;
    if (K == -1) return CramRangeSide::Overlaps;
    // Only two equal references get this far. Both ends are inclusive, so 100..200 still overlaps
    // a range starting at 200.
    if (last < start) return CramRangeSide::Before;
    if (end < first) return CramRangeSide::After;
    return CramRangeSide::Overlaps;
}

void CramSpanMap::put(const CramContainerSpan& span)
{
    if (map_.size() > kMaxEntries) {
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (const auto& [off, s] : map_) {
            lo = std::min(lo, off);
            hi = std::max(hi, off);
        }
        // Halving by offset keeps the part of the file a reader moving
        // forward will meet again.
        const int64_t mid = lo + (hi - lo) / 2;
        // With offsets 100 and 300 the middle is 200, so 100 goes and 300 stays; the highest
        // offset is never dropped.
        for (auto it = map_.begin(); it != map_.end();)
            it = it->first < mid ? map_.erase(it) : std::next(it);
    }
    map_[span.offset] = span;
}
