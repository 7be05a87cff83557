#pragma once

// samtools' view of records in a form that compares across round trips:
// what the readers and writers are checked against.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "TestUtil.h"

namespace testutil {

// SAM text with each record's fields 1-11 followed by its tags in name
// order, for comparing records whose tags a round trip may reorder. Tags
// named in `drop` (e.g. {"MD", "NM"}) are left out; with maskQual the
// qualities read "-".
inline std::string sortedTags(std::string_view sam, const std::vector<std::string>& drop = {}, bool maskQual = false)
{
    std::string out;
    out.reserve(sam.size());
    std::vector<std::string_view> tags;
    while (!sam.empty()) {
        const size_t eol = sam.find('\n');
        std::string_view line = sam.substr(0, eol);
        sam = eol == std::string_view::npos ? std::string_view() : sam.substr(eol + 1);
        tags.clear();
        for (int field = 0;; ++field) {
            const size_t tab = line.find('\t');
            const std::string_view f = line.substr(0, tab);
            if (field < 11) {
                if (field) out += '\t';
                out += field == 10 && maskQual ? std::string_view("-") : f;
            } else if (std::find(drop.begin(), drop.end(), f.substr(0, 2)) == drop.end() || f.size() < 3 ||
                       f[2] != ':') {
                tags.push_back(f);
            }
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        std::sort(tags.begin(), tags.end());
        for (std::string_view t : tags) (out += '\t') += t;
        out += '\n';
    }
    return out;
}

// `samtools view ARGS` (its messages dropped) through sortedTags; *status
// gets its exit status.
inline std::string samRecords(const std::string& viewArgs, int* status = nullptr,
                              const std::vector<std::string>& drop = {}, bool maskQual = false)
{
    return sortedTags(run("samtools view " + viewArgs + " 2>/dev/null", status), drop, maskQual);
}

} // namespace testutil
