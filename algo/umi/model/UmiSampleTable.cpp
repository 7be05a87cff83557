/*
 * Picks at most eight observations from a longer list, repeatably. One shuffle routine sees only a
 * count and a swap callback, so positions and raw entries are permuted identically. A table row
 * filled at start-up therefore gives the same choice as shuffling the entries themselves, which is
 * what happens to lists too long for the table.
 */
#include "algo/umi/model/UmiSampleTable.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

namespace UMI_MODEL {

namespace {

// A uniform draw from 0..k by rejection on k's bit width, so the sequence
// does not depend on the standard library's distribution code.
uint32_t drawUpTo(std::mt19937& engine, uint32_t k)
{
    if (k == 0) return 0;
    // More than half of the masked values are accepted, so few draws are expected: k = 5 has 3
    // bits and mask 7, and only 6 and 7 are drawn again. The width test avoids a shift by 32,
    // which is undefined.
    const int bits = std::bit_width(k);
    const uint32_t mask = bits >= 32 ? 0xffffffffu : ((1u << bits) - 1u);
    for (;;) {
        const uint32_t v = uint32_t(engine()) & mask;
        if (v <= k) return v;
    }
}

template <typename Swap>
void shuffleIndices(int32_t count, Swap swap)
{
    std::mt19937 engine(kSampleSeed);
    for (int32_t i = 0; i + 1 < count; ++i) {
        const int32_t j = i + int32_t(drawUpTo(engine, uint32_t(count - 1 - i)));
        if (j != i) swap(i, j);
    }
}

struct SampleTable {
    int32_t rows[kSampleRows][kSampleWidth] = {};
    SampleTable()
    {
        int32_t perm[kSampleRows];
        for (int32_t r = 1; r < kSampleRows; ++r) {
            for (int32_t i = 0; i <= r; ++i) perm[i] = i;
            shuffleWithFreshEngine(perm, r + 1);
            std::copy_n(perm, std::min(r + 1, kSampleWidth), rows[r]);
        }
    }
};

const SampleTable& table()
{
    static const SampleTable t;
    return t;
}

// Built at static initialisation, before any worker thread starts.
[[maybe_unused]] const SampleTable& gBuiltAtStart = table();

} // namespace

void shuffleWithFreshEngine(int32_t* items, int32_t count)
{
    shuffleIndices(count, [items](int32_t i, int32_t j) { std::swap(items[i], items[j]); });
}

void shuffleWithFreshEngine(uint8_t* entries, int32_t count, int32_t width)
{
    shuffleIndices(count, [entries, width](int32_t i, int32_t j) {
        // The scratch entry holds 8 bytes, so width must not exceed 8.
        uint8_t tmp[8];
        std::memcpy(tmp, entries + size_t(i) * size_t(width), size_t(width));
        std::memcpy(entries + size_t(i) * size_t(width), entries + size_t(j) * size_t(width), size_t(width));
        std::memcpy(entries + size_t(j) * size_t(width), tmp, size_t(width));
    });
}

const int32_t (&sampleTable())[kSampleRows][kSampleWidth] { return table().rows; }

ObsRange sampleObservations(ObsRange list, int32_t width)
{
    const int64_t count = (list.end - list.begin) / width;
    if (count <= kSampleWidth) return list;
    thread_local std::vector<uint8_t> buffer;
    if (count <= kSampleRows) {
        // Row count - 1 is a shuffle of exactly count positions: 20 entries use row 19, whose
        // values lie in 0..19, inside the list.
        const int32_t* row = table().rows[count - 1];
        buffer.resize(size_t(kSampleWidth) * size_t(width));
        for (int32_t i = 0; i < kSampleWidth; ++i)
            std::memcpy(buffer.data() + size_t(i) * size_t(width), list.begin + size_t(row[i]) * size_t(width),
                        size_t(width));
    } else {
        // Shuffling a copy leaves the caller's list unchanged; the resize then keeps the first
        // eight entries.
        buffer.assign(list.begin, list.begin + count * width);
        shuffleWithFreshEngine(buffer.data(), int32_t(count), width);
        buffer.resize(size_t(kSampleWidth) * size_t(width));
    }
    return {buffer.data(), buffer.data() + buffer.size()};
}

} // namespace UMI_MODEL
