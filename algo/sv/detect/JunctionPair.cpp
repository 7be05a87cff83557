/*
 * Orders two clipped breakpoints by side and appends them as one insertion pair if both are well
 * enough supported.
 */
#include "algo/sv/detect/JunctionPair.h"

#include <algorithm>

namespace sv {

bool pairInsertionBreakpoints(PointMtStruct& a, PointMtStruct& b, int32_t contigOrdinal, int32_t minSupport,
                              std::vector<BNDIndex>& out)
{
    PointMtStruct& left = a.side == 'R' ? b : a;
    PointMtStruct& right = a.side == 'R' ? a : b;
    // Support must exceed the minimum: with minSupport 3, three reads fail and four pass, while a
    // 20-base clip is enough.
    if (left.rct <= minSupport || right.rct <= minSupport || left.clip_len < 20 || right.clip_len < 20) return false;
    BNDIndex pair;
    pair.first = &left;
    pair.second = &right;
    pair.contig1 = contigOrdinal;
    // Unsigned: a left breakpoint at position 0 never wins.
    pair.pos1 = int32_t(std::min(right.pos, left.pos - 1));
    out.push_back(std::move(pair));
    return true;
}

} // namespace sv
