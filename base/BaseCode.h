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
