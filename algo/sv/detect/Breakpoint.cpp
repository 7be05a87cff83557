/*
 * Joins the breakpoint map with the contig list by name, filling the name-to-ordinal map and its
 * inverse array together.
 */
#include "algo/sv/detect/Breakpoint.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace sv {

void buildContigOrdinals(std::map<std::string, int32_t>& ordinals, const std::vector<Contig>& contigs,
                         std::vector<const Contig*>& out, const BreakpointMap& breakpoints)
{
    ordinals.clear();
    out.clear();
    std::unordered_map<std::string_view, const Contig*> byName;
    // The first of several contigs sharing a name wins, because emplace does not replace.
    for (const Contig& c : contigs)
        if (c.name) byName.emplace(c.name, &c);
    for (const auto& [name, points] : breakpoints) {
        if (points.empty()) continue;
        const auto it = byName.find(name);
        if (it == byName.end()) continue;
        // Read before the push, so the ordinal equals the contig's index in out.
        ordinals[name] = int32_t(out.size());
        out.push_back(it->second);
    }
}

} // namespace sv
