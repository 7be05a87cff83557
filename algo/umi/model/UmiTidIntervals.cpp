/*
 * Turns named intervals into intervals keyed by a contig's index in the input header. Loading
 * reads, pads and merges the list, then hands it to the conversion, which looks up each name that
 * has intervals and throws when there are none or a name is unknown.
 */
#include "algo/umi/model/UmiTidIntervals.h"

#include <map>

#include "base/Error.h"
#include "readdata/ref/IntervalList.h"

namespace UMI_MODEL {

std::shared_ptr<std::vector<TidInterval>> makeTidIntervals(const std::string& text, const IntervalList& list,
                                                           const std::vector<Contig>& contigs)
{
    std::map<std::string, int32_t> tidOf;
    // emplace keeps the first index when a name occurs twice.
    for (size_t i = 0; i < contigs.size(); ++i)
        if (contigs[i].name) tidOf.emplace(contigs[i].name, int32_t(i));
    std::map<std::string, const std::vector<IntervalList::Entry>*> byName;
    for (size_t c = 0; c < list.intervals.size() && c < list.contigs.size(); ++c)
        if (!list.intervals[c].empty()) byName[list.contigs[c].name] = &list.intervals[c];
    if (byName.empty()) throw InvalidArgument(format_message("Empty interval %s\n", text.c_str()));
    auto out = std::make_shared<std::vector<TidInterval>>();
    // The map orders names as text, so chr10 comes before chr2 in the output, whatever the header
    // order.
    for (const auto& [name, entries] : byName) {
        const auto tid = tidOf.find(name);
        if (tid == tidOf.end())
            throw InvalidArgument(
                format_message("Invalid interval %s: %s not found in input header\n", text.c_str(), name.c_str()));
        for (const IntervalList::Entry& e : *entries) out->push_back({tid->second, e.start, e.end});
    }
    return out;
}

std::shared_ptr<std::vector<TidInterval>> loadTidIntervals(const std::string& path, const std::vector<Contig>& contigs,
                                                           int32_t padding)
{
    IntervalList list;
    if (!list.load(path.c_str())) throw RuntimeError(format_message("Failed to load file %s\n", path.c_str()));
    // Padding runs before merging, so overlaps it creates are already present when merge is
    // called.
    if (padding != 0) list.pad(padding);
    list.merge();
    return makeTidIntervals(path, list, contigs);
}

} // namespace UMI_MODEL
