/*
 * Turns a comma-separated selection of variant kinds into a bit mask. The list parser passes each
 * name to the lookup and keeps two masks, one built up from named kinds and one cut down by
 * removals. Whether ALL occurs decides which of them is returned.
 */
#include "algo/sv/detect/SvTypes.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace sv {

int32_t svTypeBit(const char* name, size_t len)
{
    std::string upper(name, len);
    // The cast matters because toupper is undefined for negative char values.
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    if (upper == "INV") return int32_t(kSelectInv);
    if (upper == "DEL") return int32_t(kSelectDel);
    if (upper == "DUP") return int32_t(kSelectDup);
    if (upper == "FUS") return int32_t(kSelectFus);
    if (upper == "ALL") return -1;
    std::fprintf(stderr, "Error: unrecognized SV Type: %s\n", upper.c_str());
    return 0;
}

uint32_t parseSVTypes(std::string_view list)
{
    // "DEL,DUP" returns 1 | 4 = 5. "ALL,-INV" returns all bits except 2, including bits that name
    // no kind.
    uint32_t added = 0, kept = ~0u;
    bool allSeen = false;
    for (;;) {
        const size_t comma = list.find(',');
        std::string_view token = list.substr(0, comma);
        const bool removal = !token.empty() && token.front() == '-';
        if (removal) token.remove_prefix(1);
        // An unknown or empty name gives 0, which changes neither mask, so parsing goes on after
        // the message. The minus sign is already stripped, so "-ALL" counts as ALL.
        const int32_t bit = svTypeBit(token.data(), token.size());
        if (comma == std::string_view::npos) {
            if (bit == -1) return kept;
            if (allSeen) return removal ? kept & ~uint32_t(bit) : kept;
            return removal ? added : added | uint32_t(bit);
        }
        if (bit == -1)
            allSeen = true;
        else if (removal)
            kept &= ~uint32_t(bit);
        else
            added |= uint32_t(bit);
        list.remove_prefix(comma + 1);
    }
}

} // namespace sv
