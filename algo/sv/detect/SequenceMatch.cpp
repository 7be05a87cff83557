/*
 * Compares 2-bit packed bases by XORing 64-bit words, so the position of a set bit gives the
 * position of a mismatch. Two run-length scans, one going up and one going down, do the comparing
 * for both matchers. One matcher tests a fixed placement of Y on X and measures the runs on either
 * side of Y's junction. The other starts from seed positions in an index, extends each outwards,
 * and may shift the reported position. Both matchers return true for a rejection, and their output
 * then holds only partial values.
 */
#include "algo/sv/detect/SequenceMatch.h"

#include <algorithm>
#include <bit>

namespace sv {

namespace {

// The 32 bases from base offset `from`; the phase stays the same along a
// scan, so the branch is predicted.
inline uint64_t load32(const uint64_t* words, uint64_t from)
{
    // An unaligned start needs two words, so words[w + 1] must be readable. The aligned case is
    // separate because a shift by 64 is undefined, and it reads one word only.
    const uint64_t w = from / 32;
    const uint32_t shift = uint32_t(from % 32) * 2;
    return shift == 0 ? words[w] : (words[w] >> shift) | (words[w + 1] << (64 - shift));
}

} // namespace

// Base 0 sits in the lowest bits, so the lowest set bit of the XOR marks the first mismatch. If
// that is bit 11 in the second chunk, the result is 32 + 5 = 37.
int64_t forwardMatchLength(const uint64_t* X, uint64_t xBase, const uint64_t* Y, uint64_t yBase, int64_t n)
{
    int64_t t = 0;
    for (; t + int64_t(BASE_PER_DATA) <= n; t += BASE_PER_DATA) {
        const uint64_t d = load32(X, xBase + uint64_t(t)) ^ load32(Y, yBase + uint64_t(t));
        if (d != 0) return t + (std::countr_zero(d) >> 1);
    }
    if (t < n) {
        // The partial word at the end, masked.
        const uint32_t c = uint32_t(n - t);
        const uint64_t d = packedBasesAt(X, xBase + uint64_t(t), c) ^ packedBasesAt(Y, yBase + uint64_t(t), c);
        if (d != 0) return t + (std::countr_zero(d) >> 1);
    }
    return std::max<int64_t>(n, 0);
}

// The first chunk covers xBase - 31 to xBase, so n must not reach below the start of either
// buffer. A mismatch in the chunk's top base has no leading zeros and gives 31 - 31 = 0, while one
// in its lowest base gives 31.
int64_t backwardMatchLength(const uint64_t* X, uint64_t xBase, const uint64_t* Y, uint64_t yBase, int64_t n)
{
    // Chunks of 32 bases ending at xBase - t, lowest base first: the
    // mismatch nearest the top is the first one met going down.
    int64_t t = 0;
    for (; t + int64_t(BASE_PER_DATA) <= n; t += BASE_PER_DATA) {
        const uint64_t back = uint64_t(t) + BASE_PER_DATA - 1;
        const uint64_t d = load32(X, xBase - back) ^ load32(Y, yBase - back);
        if (d != 0) return t + (31 - ((63 - std::countl_zero(d)) >> 1));
    }
    if (t < n) {
        const uint32_t c = uint32_t(n - t);
        const uint64_t back = uint64_t(t) + c - 1;
        const uint64_t d = packedBasesAt(X, xBase - back, c) ^ packedBasesAt(Y, yBase - back, c);
        if (d != 0) return t + (c - 1 - ((63 - std::countl_zero(d)) >> 1));
    }
    return std::max<int64_t>(n, 0);
}

bool checkPartialMatch2(const PartialMatchQuery& q, PartialMatch& out)
{
    const int64_t shift = q.shift, xLen = q.xLen, yLen = q.yLen, yJunction = q.yJunction;
    // A negative shift lets Y begin before X. With shift -5, yLen 100 and xLen 80, X starts at 0,
    // Y at 5, and the overlap is min(95, 80) = 80.
    const int64_t xStart = std::max<int64_t>(shift, 0);
    const int64_t yStart = std::max<int64_t>(-shift, 0);
    const int64_t overlap = std::min(yLen - yStart, xLen - xStart);
    out = PartialMatch{int32_t(xStart), int32_t(yStart), int32_t(overlap), 0, 0};
    if (overlap < int64_t(q.minOverlap) || xStart >= xLen || yStart >= yLen) return true;

    // t: the X index facing Y's junction.
    int64_t t = shift + yJunction;
    int64_t xFrom, y0, u;
    // Y's junction faces X's first base or lies before it, so the rightward run starts at the
    // first shared base and covers the whole overlap. The leftward scan below then gets a length
    // of zero or less and reads nothing.
    if (t <= 0) {
        xFrom = 0;
        y0 = -shift;
        u = std::min(yLen + shift, xLen);
        t = 0;
    } else {
        xFrom = t;
        y0 = yJunction;
        u = std::min(yLen - yJunction, xLen - t);
    }
    uint32_t rightRun = uint32_t(forwardMatchLength(q.X, q.xOffset + uint64_t(xFrom), q.Y, uint64_t(y0), u));

    // The flank tests compare unsigned 32-bit values.
    const uint32_t ys = uint32_t(yStart), ov = uint32_t(overlap), yj = q.yJunction, flank = q.minFlank;
    // A run that stops early rules out a fully matching overlap, so weak flanks can reject here
    // and save the leftward scan. A run that reaches the end goes on, because the whole overlap
    // may still agree.
    if (u > 0 && rightRun < uint64_t(u) && !(rightRun >= flank && ys + flank <= yj && yj + flank <= ys + ov))
        return true;

    int64_t back;
    // Y's junction lies beyond X's end, so the scan starts at X's last base and at the Y base
    // facing it. The rightward length was negative in this case, which made rightRun 0.
    if (t > xLen)
        back = backwardMatchLength(q.X, q.xOffset + uint64_t(xLen - 1), q.Y, uint64_t(y0 - 1 + xLen - t),
                                   y0 + xLen - t - yStart);
    else
        back = backwardMatchLength(q.X, q.xOffset + uint64_t(t - 1), q.Y, uint64_t(y0 - 1), yJunction - yStart);
    uint32_t leftRun = uint32_t(back) + 1;

    if (rightRun + (leftRun - 1) == ov) {
        // The whole overlap agrees: report it split at X's junction.
        const uint32_t xs = uint32_t(xStart), xj = q.xJunction;
        // With xs 0, ov 80 and xj 30 this gives 50 right and 30 left. Taking the maximum before
        // subtracting keeps the unsigned differences from wrapping when X's junction lies outside
        // the overlap.
        out.rightRun = std::max(ov + xs, xj) - xj;
        out.leftRun = std::max(xj, xs) - xs;
        return false;
    }
    if (ys + flank > yj || rightRun < flank || yj + flank > ys + ov || leftRun <= flank ||
        rightRun + leftRun < q.minOverlap)
        return true;
    out.rightRun = rightRun;
    out.leftRun = leftRun;
    return false;
}

bool extendSeedMatch(const SeedQuery& q, SeedMatch& out)
{
    // A record without a junction seed (seed_offset -1) has nothing to find.
    if (q.minLen > q.yLen || q.ySeedPos < 0 || q.index == nullptr) return true;
    const auto it = q.index->find(q.key);
    if (it == q.index->end() || it->second.empty()) return true;

    const uint64_t pad = reversePad(q.xLen);
    const int64_t half = q.k / 2, k = q.k, ys = q.ySeedPos, flank = q.minFlank;
    // The first position that passes all tests ends the search, so the order of the index's list
    // decides between several good seeds.
    for (const int32_t at : it->second) {
        const int64_t x = at;
        // The middle of the seed stands for Y's junction. A seed at x 70 with k 20 and xJunction
        // 75 gives offset 5. The value is stored before the tests, so a rejected query still
        // reports the offset of the last position tried.
        int64_t offset = x + half - int64_t(q.xJunction);
        out.offset = int32_t(offset);

        // The X index where either sequence runs out. The seed's own bases are not compared again,
        // and each half of the seed is counted into the flank on its side.
        const int64_t limit = std::min<int64_t>(x + q.yLen - ys, q.xLen);
        const int64_t from = x + k;
        const int64_t stop = from + forwardMatchLength(q.X, pad + uint64_t(from), q.Y, uint64_t(ys + k), limit - from);
        int64_t rightLen = stop - x - half;
        if (rightLen < flank) continue;

        const int64_t back = backwardMatchLength(q.X, pad + uint64_t(x - 1), q.Y, uint64_t(ys - 1), std::min(x, ys));
        int64_t leftLen = back + half;
        if (leftLen < flank) continue;
        if (leftLen + rightLen < int64_t(q.minLen)) continue;

        bool accepted = false;
        if (offset >= 0) {
            accepted = true;
        } else if (q.side != 'R') {
            // The offset is negative here, so subtracting it moves the position up. posAdj changes
            // only together with acceptance, so seeds that fail leave the caller's value intact
            // for the next one.
            out.posAdj -= offset;
            accepted = true;
        } else if (out.posAdj + offset > 0) {
            out.posAdj += offset;
            accepted = true;
        } else {
            // Give up the right flank beyond minFlank to move the junction
            // right, as far as the position allows.
            offset += rightLen - flank;
            out.offset = int32_t(offset);
            if (offset >= 0 || out.posAdj + offset > 0) {
                // Bases move from the right flank to the left one, so the total stays the same.
                // With offset -8, rightLen 30 and minFlank 10, the offset becomes 12 and leftLen
                // gains 20.
                leftLen += rightLen - flank;
                rightLen = flank;
                out.posAdj += offset;
                accepted = true;
            }
        }
        if (!accepted) continue;
        out.offset = int32_t(offset);
        // Both starts come from the leftward extension alone, so moving the split between the
        // flanks does not change them.
        out.xMatchStart = int32_t(x - back);
        out.yMatchStart = int32_t(ys - back);
        out.leftLen = int32_t(leftLen);
        out.rightLen = int32_t(rightLen);
        out.total = int32_t(leftLen + rightLen);
        return false;
    }
    return true;
}

} // namespace sv
