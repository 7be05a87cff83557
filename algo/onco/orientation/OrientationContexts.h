#pragma once

// The fixed tables of the read-orientation model: base codes, complements
// and the three-base reference contexts with their alt keys. They are built
// before main and only read afterwards, so any thread may use them.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A, C, G, T, N, D (either case) -> 0..5; any other byte -> kNoBase.
constexpr uint8_t kNoBase = 78;
const std::array<uint8_t, 256>& baseIndex();
inline uint8_t baseIndexOf(char c)
{
    return baseIndex()[static_cast<unsigned char>(c)];
}

// The complement by base index ("TGCANN": D and N complement to N); a byte
// that is no base is kept.
char complementBase(char c);
std::string reverseComplement(std::string_view s);

// The 64 contexts over ACGT in lexicographic order.
const std::vector<std::string>& allContexts();
// Context -> the smaller of itself and its reverse complement (64 entries).
const std::map<std::string, std::string, std::less<>>& canonicalContext();
// The 32 contexts not larger than their reverse complement, in the order
// of allContexts.
const std::vector<std::string>& canonicalContexts();
// For every context and every base but its middle one: "<ctx>_<b>_F1R2",
// then "<ctx>_<b>_F2R1" (384 keys over allContexts, 192 over canonical).
const std::vector<std::string>& altKeys();
const std::vector<std::string>& canonicalAltKeys();
// The alt key of the same sites seen from the other strand: the reverse
// complement context, the complement alt base, the other orientation.
std::string altKeyPartner(std::string_view key);
