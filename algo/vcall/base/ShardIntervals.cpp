/*
 * Picks the traversal intervals on a shard's contig and turns them into per-position masks. The
 * index returned by loadShardIntervals is the `current` from which markIntervals scans back, so
 * both need the same start-ordered list.
 */
#include "algo/vcall/base/ShardIntervals.h"

#include <algorithm>
#include <cstring>

#include "algo/core/Algo.h"
#include "readdata/ref/IntervalList.h"

size_t loadShardIntervals(const AlgoContext& ctx, uint32_t contigLength, std::vector<Locus>& out)
{
    const Shard& shard = ctx.shard;
    out.clear();
    size_t current = 0;
    if (const IntervalList* list = ctx.intervals) {
        auto it = list->index.find(shard.contig);
        if (it != list->index.end())
            for (const IntervalList::Entry& e : list->intervals[static_cast<size_t>(it->second)])
                out.push_back(Locus{shard.contig, e.start, std::min(e.end, contigLength)});
        std::sort(out.begin(), out.end(), [](const Locus& a, const Locus& b) { return a.start < b.start; });
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i].start <= shard.start) current = i;
    } else {
        out.push_back(Locus{shard.contig, 0, contigLength});
    }
    // Keeps `out` non-empty, so index 0 is valid even for a contig the list lacks.
    if (out.empty()) out.push_back(Locus{shard.contig, shard.start, shard.end});
    return current;
}

void markIntervals(const std::vector<Locus>& intervals, size_t current, bool earlier, uint32_t a, uint32_t d,
                   char* mask)
{
    if (d <= a) return;
    std::memset(mask, 0, d - a);
    // `i-- > 0` tests before it decrements, so the unsigned index runs from current down to 0
    // without wrapping.
    for (size_t i = current + 1; i-- > 0;) {
        const Locus& iv = intervals[i];
        if (iv.end <= a) break;
        for (uint32_t p = std::max(a, iv.start); p < std::min(d, iv.end); ++p) mask[p - a] = 1;
        if (!earlier) break;
    }
}
