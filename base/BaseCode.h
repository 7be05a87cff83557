#pragma once

#include <array>
#include <cstdint>

// 0-3 for upper-case A, C, G, T; 4 for every other byte, so that lower case
// and N never count as one of the four bases.
inline constexpr std::array<uint8_t, 256> kBaseCode = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 4;
    t['A'] = 0;
    t['C'] = 1;
    t['G'] = 2;
    t['T'] = 3;
    return t;
}();

// 0-3 for A, C, G, T in either case, 4 for N and n, 5 for D and d (a deletion
// in a consensus), 4 for every other byte, so that any ambiguity code
// complements to N.
inline constexpr std::array<uint8_t, 256> kBaseCodeAnyCase = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 4;
    const char* letters = "ACGTND";
    for (uint8_t code = 0; code < 6; ++code) {
        t[uint8_t(letters[code])] = code;
        t[uint8_t(letters[code] + ('a' - 'A'))] = code;
    }
    return t;
}();
