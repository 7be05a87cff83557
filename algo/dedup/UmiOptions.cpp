#include "algo/dedup/UmiOptions.h"

#include "base/StringUtil.h"

const char* umiOptionProblem(const std::string& key, const std::string& text, int32_t* value)
{
    // Tags name a two-letter field of the records: anything else would look
    // up a field that no read can carry.
    if (key == "umi_tag" || key == "umi_group_size_tag") {
        if (text.size() != 2) return "a two-character tag expected";
        // The score file keeps the options on one header line.
        if (text.find_first_of("\t\r\n") != std::string::npos) return "a tag without tabs or line breaks expected";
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
