/*
 * Looks a read's name up in sets collected by parse() and drops it, passes it on or returns it
 * flagged as a duplicate. parse() turns each ';' group into additions to an include or an exclude
 * list, with inline names and text files going into hash sets and ".db" paths into LMDB sets.
 * filter() asks the exclude sets first, so a name on both lists counts as excluded. Parsing has to
 * be finished before clones are used, because they share the sets.
 */
#include "readdata/filters/ReadNameFilter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/bam/bam.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/reads/Read.h"

PEL_REGISTER_READ_FILTER(ReadNameFilter, "ReadNameFilter", kInternalReadFilter);

namespace {

// Map size of the name databases that duplicate marking writes.
constexpr size_t kMdbMapSize = 10485760;

bool endsWith(const std::string& s, const char* suffix)
{
    // The size test comes first because s.size() - n would wrap around for a shorter string. The
    // match is case-sensitive, so "names.DB" is loaded as a text file.
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

bool ReadNameFilter::parse(const char* params)
{
    // Null parameters are accepted and leave no sets, so such a filter keeps every read.
    if (!params) return true;
    const char* who = label.c_str();
    std::vector<std::string> groups;
    split(params, ";", groups);
    std::vector<std::shared_ptr<StringSetBase>> lists[2]; // include, exclude
    bool ok = true;
    for (const std::string& group : groups) {
        std::map<std::string, std::string> items;
        parseOptionMap(group.c_str(), ",", "=", items);
        // The list is settled in a pass of its own, before any name is stored. The map is sorted,
        // so "include" is handled after "exclude" and wins when a group gives both.
        int list = 0;
        for (const auto& [key, value] : items) {
            if (key == "include" || key == "exclude") {
                bool v = false;
                if (parseBool(value.c_str(), &v) != 0) {
                    std::fprintf(stderr, errorFormat("%s: Invalid %s value %s\n"), who, key.c_str(), value.c_str());
                    ok = false;
                    continue;
                }
                // A false value selects the opposite list: include=true and exclude=false give 0
                // (include), include=false and exclude=true give 1 (exclude).
                list = (key == "include") != v ? 1 : 0;
            } else if (key == "mark_dup") {
                // This applies to the whole filter, not just to this group, and the item's value
                // is not looked at.
                mark_flags = BAM_FDUP;
            }
        }
        // Names of later groups of the same list share one in-memory set.
        StringSetBase* memory = nullptr;
        for (auto& s : lists[list])
            if (auto* h = dynamic_cast<StringHashSet*>(s.get())) {
                memory = h;
                break;
            }
        // The set is created on first use, so a group with only ".db" files adds no empty set.
        auto memorySet = [&]() {
            if (!memory) {
                lists[list].push_back(std::make_shared<StringHashSet>());
                memory = lists[list].back().get();
            }
            return memory;
        };
        for (const auto& [key, value] : items) {
            if (key == "include" || key == "exclude" || key == "mark_dup") continue;
            if (key != "read_name" && key != "read_name_file") {
                std::fprintf(stderr, errorFormat("%s: Unknown option %s\n"), who, key.c_str());
                ok = false;
                continue;
            }
            std::vector<std::string> pieces;
            split(value.c_str(), "|", pieces);
            if (pieces.empty()) {
                std::fprintf(stderr, errorFormat("%s: Empty %s param\n"), who, key.c_str());
                ok = false;
            }
            if (key == "read_name") {
                StringSetBase* set = memorySet();
                for (const std::string& name : pieces) set->insert(name.c_str());
                continue;
            }
            for (const std::string& path : pieces) {
                if (endsWith(path, ".db")) {
                    lists[list].push_back(std::make_shared<StringMdbSet>(path.c_str(), "r", kMdbMapSize));
                    continue;
                }
                // Cleared so that the message below cannot report an error left by an earlier
                // call.
                errno = 0;
                if (!memorySet()->load(path.c_str())) {
                    std::fprintf(stderr, errorFormat("%s: Failed to open file %s, %s\n"), who, path.c_str(),
                                 std::strerror(errno));
                    ok = false;
                    break;
                }
            }
        }
    }
    // Sets are appended even when ok is false, and a second parse() call adds to the first one's
    // lists.
    include_sets.insert(include_sets.end(), lists[0].begin(), lists[0].end());
    exclude_sets.insert(exclude_sets.end(), lists[1].begin(), lists[1].end());
    return ok;
}

Read* ReadNameFilter::filter(Read* read)
{
    for (auto& set : exclude_sets) {
        if (!set->contains(read->qname)) continue;
        // Without mark_dup the first hit drops the read; with it the read is returned marked and
        // the include sets are not asked.
        if (mark_flags == 0) return nullptr;
        if (auto* b = dynamic_cast<BAMRead*>(read)) {
            // The flag is the only change; the summary fields keep the
            // cache's contig numbering, which the stored record lacks.
            b->bam.flag = uint16_t(b->bam.flag | mark_flags);
            b->flag = b->bam.flag;
            b->biOffset = b->bdOffset = 0;
            return read;
        }
        // Other read types are converted to a BAM record first. The caller gets a new object and
        // must go on with the returned pointer; rec.data is released here once that object is
        // built.
        bam1_t rec{};
        read->toBam(&rec);
        rec.flag = uint16_t(rec.flag | mark_flags);
        Read* marked = new BAMRead(&rec, read->source, 0);
        std::free(rec.data);
        return marked;
    }
    // With no include set, every read that was not excluded is kept; otherwise one hit in any set
    // is enough.
    if (include_sets.empty()) return read;
    for (auto& set : include_sets)
        if (set->contains(read->qname)) return read;
    return nullptr;
}

ReadFilter* ReadNameFilter::clone(FAHandle*)
{
    // The copy shares the sets through their shared_ptrs, so large name lists are not duplicated.
    return new ReadNameFilter(*this);
}

void ReadNameFilter::help(const char*) {}
