#pragma once

// Constant tables shared by the structural-variant code: the INFO keys of
// the evidence files, base codes, the packed reverse-complement table and
// the class codes of realigned sequences. Built at compile time; never
// changed.

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace sv {

// INFO keys of the data evidence file.
inline constexpr const char* kKeyReadCount = "rct";
inline constexpr const char* kKeyClipType = "type";
inline constexpr const char* kKeyAnchor = "ref";
inline constexpr const char* kKeyClipped = "alt";
inline constexpr const char* kKeyEnd = "end";
inline constexpr const char* kKeyMapqSum = "tmapq";
inline constexpr const char* kKeyDepth = "rd";
// INFO keys of the mate evidence file: the read's own placement, filed
// under its mate's position.
inline constexpr const char* kKeyMateContig = "aprrname";
inline constexpr const char* kKeyMatePos = "aprpos";
inline constexpr const char* kKeyMateEnd = "aprend";
inline constexpr const char* kKeyMateMapq = "aprmapq";

inline constexpr uint8_t kNoBase = 255;

// A, C, G, T in either case -> 0..3; anything else -> kNoBase.
inline constexpr std::array<uint8_t, 256> kSvBaseCode = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kNoBase;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    return t;
}();

// Reverse complement of one byte of four 2-bit codes (first base in the
// high bits): complement every code, reverse their order.
constexpr uint8_t reverseComplementByte(uint8_t b)
{
    const uint8_t c = static_cast<uint8_t>(b ^ 0xFF);
    return static_cast<uint8_t>(((c & 0x03) << 6) | ((c & 0x0C) << 2) | ((c & 0x30) >> 2) | ((c & 0xC0) >> 6));
}

// Entry w: the reverse complement of the eight bases packed in w (two
// bytes, each reversed by reverseComplementByte, swapped).
extern const std::array<uint16_t, 65536> kReverseComplement16;

// Two-letter prefixes naming the sequences sent to the external mapper.
const std::map<std::string, int>& realignClassCodes();

} // namespace sv
