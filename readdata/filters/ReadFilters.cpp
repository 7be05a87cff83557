/*
 * Keeps one process-wide map from filter names to builders and turns option text into ready
 * filters. Registration fills the map, parseReadFilterOption looks a name up and lets the builder
 * create and parse the filter, and the help printer walks the same map. The number reader and
 * range text serve the parameter parsing of the filters.
 */
#include "readdata/filters/ReadFilters.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>


namespace {

// Made on first use, so registrations from any static initialiser find it.
std::map<std::string, std::unique_ptr<ReadFilterBuilder>>& registry()
{
    static std::map<std::string, std::unique_ptr<ReadFilterBuilder>> builders;
    return builders;
}

} // namespace

bool registerReadFilter(const char* name, ReadFilterBuilder* builder)
{
    // reset deletes a builder registered earlier under the same name, so pointers to it from
    // findReadFilterBuilder become invalid.
    registry()[name].reset(builder);
    return true;
}

ReadFilterBuilder* findReadFilterBuilder(const char* name)
{
    if (!name) return nullptr;
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second.get();
}

std::vector<std::string> listReadFilters(bool all)
{
    std::vector<std::string> names;
    for (const auto& [name, builder] : registry())
        if (all || builder->listed()) names.push_back(name);
    return names;
}

void printReadFilterHelp(int argc, char** argv)
{
    if (argc <= 1) {
        std::fprintf(stderr, "\nAvailable read filters:\n");
        for (const std::string& name : listReadFilters(false)) std::fprintf(stderr, "  %s\n", name.c_str());
        std::fprintf(stderr, "\nFor specific read filter help information, type\n");
        std::fprintf(stderr, "  driver --help read_filter read_filter_name\n");
        return;
    }
    // Names that are not registered are skipped without a message.
    for (int i = 1; i < argc; ++i)
        if (ReadFilterBuilder* builder = findReadFilterBuilder(argv[i])) builder->help(argv[i]);
}

std::unique_ptr<ReadFilter> parseReadFilterOption(const char* text)
{
    const char* comma = std::strchr(text, ',');
    // Only the first comma separates: "MapQualFilter,min_map_qual=20,max_map_qual=60" passes
    // "min_map_qual=20,max_map_qual=60" on whole. Without a comma the params are null, while a
    // trailing comma gives an empty string.
    const std::string name = comma ? std::string(text, static_cast<size_t>(comma - text)) : std::string(text);
    ReadFilterBuilder* builder = findReadFilterBuilder(name.c_str());
    if (!builder) {
        std::fprintf(stderr, "Unknown ReadFilter %s\n", name.c_str());
        return nullptr;
    }
    return builder->create(name.c_str(), comma ? comma + 1 : nullptr);
}

int parseUnsignedInRange(const char* text, const unsigned* lo, const unsigned* hi, unsigned* out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 0);
    // Trailing text means the value is not a number ("4x", "1.5").
    if (end == text || *end != '\0') return EINVAL;
    // strtoul turns "-1" into a huge number and saturates on overflow, so
    // both land above any upper bound.
    if (errno == ERANGE) v = ULONG_MAX;
    // With lo 10 and hi 50, "7" stores 10 and "99" stores 50, both returning ERANGE; "50" itself
    // is accepted.
    if (lo && v < *lo) {
        *out = *lo;
        return ERANGE;
    }
    const unsigned long top = hi ? *hi : UINT_MAX;
    if (v > top) {
        *out = static_cast<unsigned>(top);
        return ERANGE;
    }
    *out = static_cast<unsigned>(v);
    return 0;
}

std::string rangeText(unsigned lo, unsigned hi)
{
    return "out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}
