#pragma once

// Reference and read bases of the contamination tests' hand-made runs.

#include <cstdint>
#include <string>

namespace contamtest {

// n bases from a fixed linear congruential sequence.
inline std::string randomBases(size_t n, uint32_t seed)
{
    static const char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = kBases[(seed >> 16) & 3];
    }
    return s;
}

// The base k steps after b in ACGT order.
inline char otherBase(char b, int k = 1)
{
    static const char kBases[] = "ACGT";
    int i = 0;
    while (kBases[i] != b) ++i;
    return kBases[(i + k) % 4];
}

} // namespace contamtest
