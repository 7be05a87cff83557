#include "algo/dedup/UmiOptions.h"

#include "base/StringUtil.h"

const char* umiOptionProblem(const std::string& key, const std::string& text, int32_t* value)
{
    // Tags name a two-letter field of the records: anything else would look
    // up a field that no read can carry.
    if (key == "umi_tag" || key == "umi_group_size_tag") {
        if (text.size() != 2) return "a two-character tag expected";
        // SAM's tag syntax, [A-Za-z][A-Za-z0-9]; it also keeps tabs and line
        // breaks out of the score file's header line.
        auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (!letter(text[0]) || !(letter(text[1]) || digit(text[1])))
            return "a tag of a letter, then a letter or digit, expected";
        return nullptr;
    }
    int32_t v = 0;
    if (!parseIntStrict(text.c_str(), INT32_MIN, INT32_MAX, v)) return "an integer expected";
    // Distances, counts and qualities below 0 mean nothing.
    if ((key == "umi_ecc_dist" || key == "umi_min_reads" || key == "umi_min_base_qual") && v < 0)
        return "an integer >= 0 expected";
    if (value) *value = v;
    return nullptr;
}
