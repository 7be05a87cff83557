/*
 * Packs clip and anchor letters into two-bit codes in arena words, turns them back into read text,
 * and derives the reverse-complement buffer and k-base index from them. packBreakpoint checks both
 * texts, takes zeroed words and fills them. It stores any side but 'L' reversed and complemented,
 * and the text functions undo that for 'R', so side must be set before packing and kept
 * afterwards. buildSeedIndex runs reverseWords into the caller's buffer, then reads its keys from
 * there.
 */
#include "algo/sv/detect/PackedBases.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "algo/sv/zuda/SvTables.h"
#include "base/Error.h"

namespace sv {

namespace {

// The index is the code, and the order makes 3 - code the complement: A 0 pairs with T 3, C 1 with
// G 2.
constexpr char kLetters[4] = {'A', 'C', 'G', 'T'};

// -1 for every byte but the four upper-case bases: packing takes nothing
// else.
constexpr std::array<int8_t, 256> kCode = [] {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    t['A'] = 0;
    t['C'] = 1;
    t['G'] = 2;
    t['T'] = 3;
    return t;
}();

// Decoded texts hold only A, C, G and T: no messages needed.
void reverseComplementInPlace(std::string& s)
{
    std::reverse(s.begin(), s.end());
    for (char& c : s) c = kLetters[3 - kCode[uint8_t(c)]];
}

void checkPackable(std::string_view text, const char* what)
{
    // Both lengths are stored as uint16_t, so the cast in packBreakpoint would cut a longer text.
    if (text.size() > 65535)
        throw RuntimeError(format_message("The %s text of %zu bases is longer than 65535 bases", what, text.size()));
    for (size_t i = 0; i < text.size(); ++i)
        if (kCode[uint8_t(text[i])] < 0)
            throw RuntimeError(format_message("Invalid base '%c' at offset %zu of the %s text", text[i], i, what));
}

inline void putCode(uint64_t* words, size_t i, uint64_t code)
{
    // ORs without clearing, so the slot must still be zero, as in words fresh from take. Base 33
    // lands in word 1, bits 2 and 3.
    words[i / 32] |= code << (2 * (i % 32));
}

} // namespace

int baseCode(char c)
{
    const int code = kCode[uint8_t(c)];
    if (code < 0) std::fprintf(stderr, "Invalid base %c\n", c);
    return code;
}

char complementBase(char c)
{
    switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    case 'N': return 'N';
    default: std::fprintf(stderr, "unrecognized base %c\n", c); return 'N';
    }
}

std::string reverseComplement(std::string_view text)
{
    std::string out(text.rbegin(), text.rend());
    for (char& c : out) {
        switch (c) {
        case 'A': c = 'T'; break;
        case 'C': c = 'G'; break;
        case 'G': c = 'C'; break;
        case 'T': c = 'A'; break;
        case 'N': break;
        default: std::fprintf(stderr, "unrecognized base %c\n", c); break;
        }
    }
    return out;
}

uint64_t* BaseArena::take(size_t n)
{
    // Strict, with used_ starting at capacity_, so even a first take(0) makes a block instead of
    // calling back() on an empty vector.
    if (used_ + n < capacity_) {
        uint64_t* p = blocks_.back().get() + used_;
        used_ += n;
        return p;
    }
    // Value-initialised: served words are zero, and words are never reused.
    blocks_.push_back(std::make_unique<uint64_t[]>(std::max(n, capacity_)));
    // A request above capacity_ gets a block of its own; used_ then exceeds capacity_, so the next
    // call starts another.
    used_ = n;
    return blocks_.back().get();
}

void packBreakpoint(PointMtStruct& record, std::string_view clip, std::string_view anchor, BaseArena& arena)
{
    checkPackable(clip, "clipped");
    checkPackable(anchor, "anchored");
    const size_t n = clip.size() + anchor.size();
    uint64_t* words = arena.take(packedWords(uint32_t(n)));
    record.bases = words;
    record.clip_len = uint16_t(clip.size());
    record.anchor_len = uint16_t(anchor.size());
    size_t i = 0;
    if (record.side == 'L') {
        for (char c : clip) putCode(words, i++, uint64_t(kCode[uint8_t(c)]));
        for (char c : anchor) putCode(words, i++, uint64_t(kCode[uint8_t(c)]));
    } else {
        // Walking backwards with 3 - code writes the reverse complement: clip ACG is stored as
        // codes 1, 2, 3, that is CGT.
        for (auto it = clip.rbegin(); it != clip.rend(); ++it) putCode(words, i++, uint64_t(3 - kCode[uint8_t(*it)]));
        for (auto it = anchor.rbegin(); it != anchor.rend(); ++it)
            putCode(words, i++, uint64_t(3 - kCode[uint8_t(*it)]));
    }
}

std::string decodeBases(const uint64_t* words, size_t from, size_t n)
{
    std::string s(n, 'A');
    for (size_t i = 0; i < n; ++i) s[i] = kLetters[(words[(from + i) / 32] >> (2 * ((from + i) % 32))) & 3];
    return s;
}

std::string clipText(const PointMtStruct& record)
{
    std::string s = decodeBases(record.bases, 0, record.clip_len);
    if (record.side == 'R') reverseComplementInPlace(s);
    return s;
}

std::string anchorText(const PointMtStruct& record)
{
    std::string s = decodeBases(record.bases, record.clip_len, record.anchor_len);
    if (record.side == 'R') reverseComplementInPlace(s);
    return s;
}

std::string readText(const PointMtStruct& record)
{
    // Undoing the orientation over the whole run also swaps the two parts, which puts the anchor
    // before the clip for 'R'.
    std::string s = decodeBases(record.bases, 0, size_t(record.clip_len) + record.anchor_len);
    if (record.side == 'R') reverseComplementInPlace(s);
    return s;
}

void reverseWords(const uint64_t* words, uint32_t n, uint64_t* out)
{
    const uint32_t w = packedWords(n);
    for (uint32_t i = 0; i < w; ++i) {
        const uint64_t in = words[i];
        // Words and their 16-bit quarters swap ends, eight bases per lookup. Zero padding counts
        // as A and comes out as T in front: 40 bases fill two words, so the sequence starts at
        // base 24. out must not be words itself, since out[1] is written before words[1] is read.
        out[w - 1 - i] = uint64_t(kReverseComplement16[in & 0xFFFF]) << 48 |
                         uint64_t(kReverseComplement16[(in >> 16) & 0xFFFF]) << 32 |
                         uint64_t(kReverseComplement16[(in >> 32) & 0xFFFF]) << 16 |
                         uint64_t(kReverseComplement16[in >> 48]);
    }
}

SeedIndexResult buildSeedIndex(const PointMtStruct& record, uint32_t k, uint64_t* buffer)
{
    SeedIndexResult r;
    const uint32_t n = uint32_t(record.anchor_len) + record.clip_len;
    r.length = n;
    r.index.max_load_factor(1.0);
    reverseWords(record.bases, n, buffer);
    // Here length and buffer are already set, so only the index stays empty. The n < k test also
    // keeps n - k + 1 from wrapping.
    if (k == 0 || k > 32 || n < k) return r;
    r.index.reserve(n - k + 1);
    const uint32_t pad = reversePad(n);
    // j is signed so the loop can end below 0. With n 40 and k 20 it runs from 20 down to 0,
    // giving 21 keys.
    for (int64_t j = int64_t(n) - k; j >= 0; --j) r.index[packedBasesAt(buffer, pad + size_t(j), k)].push_back(int32_t(j));
    return r;
}

} // namespace sv
