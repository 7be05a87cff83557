#pragma once

// Breakpoint sequences packed two bits a base (A 0, C 1, G 2, T 3), 32 bases
// per 64-bit word, first base in the lowest bits; bits past the last base
// are zero. Every record is stored clip first, oriented so that the clip's
// last base meets the anchor's first base at the junction: a right clip is
// stored as the reverse complement of its read, so all records look like
// left clips.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"

namespace sv {

inline constexpr uint32_t BASE_PER_DATA = 32;

// 0-3 for 'A', 'C', 'G', 'T'; any other character is reported on standard
// error ("Invalid base X") and gives -1.
int baseCode(char c);
// 'A'<->'T', 'C'<->'G', 'N'->'N'; any other character is reported
// ("unrecognized base X") and gives 'N'.
char complementBase(char c);
// Reversed and complemented; other characters (lower case too) are copied
// unchanged after being reported.
std::string reverseComplement(std::string_view text);

// Words holding n bases.
constexpr uint32_t packedWords(uint32_t n)
{
    return ((n + 3) / 4 + 7) / 8;
}

// Owner of all packed words of one detection run: words are carved from
// blocks that live as long as the arena, so millions of small records need
// no allocation of their own.
class BaseArena {
public:
    // Blocks of 131072 words (1 MiB), the size a detection run uses.
    static constexpr size_t kRunCapacity = 131072;

    explicit BaseArena(size_t capacity = kRunCapacity) : capacity_(capacity), used_(capacity) {}
    BaseArena(const BaseArena&) = delete;
    BaseArena& operator=(const BaseArena&) = delete;

    // n zeroed words, valid as long as the arena.
    uint64_t* take(size_t n);
    size_t blockCount() const { return blocks_.size(); }
    size_t capacity() const { return capacity_; }

private:
    std::vector<std::unique_ptr<uint64_t[]>> blocks_;
    size_t capacity_;
    size_t used_; // words served from the last block
};

// Packs a record: clipText (the evidence ALT) and anchorText (its REF) as
// they appear in the read, side 'L' or 'R' already set on the record.
// Texts must hold only A, C, G and T and be at most 65535 bases each:
// anything else is refused with a RuntimeError naming the letter and its
// offset (or the length), and the record and arena are left untouched.
void packBreakpoint(PointMtStruct& record, std::string_view clipText, std::string_view anchorText,
                    BaseArena& arena);

// The texts as they appear in the read.
std::string clipText(const PointMtStruct& record);
std::string anchorText(const PointMtStruct& record);
// Clip then anchor for 'L', anchor then clip for 'R'.
std::string readText(const PointMtStruct& record);
// Where the junction lies in readText.
inline uint32_t readJunction(const PointMtStruct& record)
{
    return record.side == 'L' ? record.clip_len : record.anchor_len;
}

// Bases [from, from + n) of a packed sequence as letters (n <= 32 not
// required).
std::string decodeBases(const uint64_t* words, size_t from, size_t n);

// The k <= 32 bases starting at base offset `from`, first base lowest.
inline uint64_t packedBasesAt(const uint64_t* words, size_t from, uint32_t k)
{
    const size_t w = from / 32;
    const uint32_t shift = uint32_t(from % 32) * 2;
    uint64_t v = words[w] >> shift;
    if (shift != 0 && shift + 2 * k > 64) v |= words[w + 1] << (64 - shift);
    return k >= 32 ? v : v & ((uint64_t(1) << (2 * k)) - 1);
}

// Reverse buffer: the reverse complement of the whole word area of an
// n-base sequence (packedWords(n) words). The sequence's reverse
// complement starts at base reversePad(n) of it; "X index j" means buffer
// base reversePad(n) + j.
void reverseWords(const uint64_t* words, uint32_t n, uint64_t* out);
constexpr uint32_t reversePad(uint32_t n)
{
    return 32 * packedWords(n) - n;
}

// k-base key (first base lowest) -> X indexes holding it, in decreasing
// position order.
using SeedIndex = std::unordered_map<uint64_t, std::vector<int32_t>>;

struct SeedIndexResult {
    SeedIndex index;
    uint32_t length = 0; // the record's base count
};

// Fills buffer (at least packedWords(n) words) with the record's reverse
// buffer and indexes every k-base key of it (1 <= k <= 32).
SeedIndexResult buildSeedIndex(const PointMtStruct& record, uint32_t k, uint64_t* buffer);

} // namespace sv
