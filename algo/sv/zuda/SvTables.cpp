/*
 * Builds the reverse-complement table at compile time and the map of class codes on first use.
 */
#include "algo/sv/zuda/SvTables.h"

namespace sv {

constexpr std::array<uint16_t, 65536> kReverseComplement16 = [] {
    std::array<uint16_t, 65536> t{};
    for (uint32_t w = 0; w < 65536; ++w) {
        const uint8_t hi = reverseComplementByte(static_cast<uint8_t>(w >> 8));
        const uint8_t lo = reverseComplementByte(static_cast<uint8_t>(w & 0xFF));
        // The two halves trade places: AAAAAAAC, packed as 0x0001, becomes GTTTTTTT, 0xBFFF.
        t[w] = static_cast<uint16_t>((lo << 8) | hi);
    }
    return t;
}();

const std::map<std::string, int>& realignClassCodes()
{
    static const std::map<std::string, int> codes = {
        {"RS", 0}, {"DS", 1}, {"IS", 2}, {"DD", 3}, {"ID", 4}, {"FS", 5}, {"FD", 6},
    };
    return codes;
}

} // namespace sv
