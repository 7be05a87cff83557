/*
 * Implements filters that return the read they were given to keep it, or null to drop it. parse
 * turns the option text into limits or a tag pattern and reports false on bad input; filter then
 * applies those settings to one read at a time. The two range filters share parseRange, and clone
 * copies the whole configured object, since none of these filters needs the reference.
 */
#include "readdata/filters/ReadFiltersBasic.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/StringUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"
#include "readdata/filters/ReadFilters.h"

namespace {

// usage is itself the format string, so it must hold exactly one %s, for the name, and write a
// literal percent sign as %%.
void printHelp(const char* name, const char* usage)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, usage, name);
    std::fprintf(stderr, "\n");
}

// Shared by the two range filters: min and max keys over [0, top]; false
// after printing every problem.
bool parseRange(const std::string& label, const char* params, const char* minKey, const char* maxKey, unsigned top,
                uint32_t& minValue, uint32_t& maxValue)
{
    if (!params) return true;
    std::map<std::string, std::string> items;
    parseOptionMap(params, ",", "=", items);
    const unsigned lo = 0;
    bool ok = true;
    for (const auto& [key, value] : items) {
        // The keys are compared as text, and a key that matches neither is reported without
        // stopping the loop.
        uint32_t* field = key == minKey ? &minValue : key == maxKey ? &maxValue : nullptr;
        if (!field) {
            std::fprintf(stderr, "%s: Unknown option %s\n", label.c_str(), key.c_str());
            ok = false;
            continue;
        }
        unsigned v = 0;
        const int r = parseUnsignedInRange(value.c_str(), &lo, &top, &v);
        // On 22 nothing usable was read, so the field keeps its earlier value.
        if (r == 22) {
            std::fprintf(stderr, "%s: Invalid %s value %s\n", label.c_str(), key.c_str(), value.c_str());
            ok = false;
            continue;
        }
        *field = v;
        // The clamped value has already been stored: min_map_qual=300 leaves 255 in the field, but
        // parse still fails.
        if (r == 34) {
            std::fprintf(stderr, "%s: %s val %s is %s\n", label.c_str(), key.c_str(), value.c_str(),
                         rangeText(lo, top).c_str());
            ok = false;
        }
    }
    return ok;
}

} // namespace

// ---- MapQualFilter ----------------------------------------------------------------

bool MapQualFilter::parse(const char* params)
{
    if (!parseRange(label, params, "min_map_qual", "max_map_qual", 255, min_map_qual, max_map_qual)) return false;
    // The limits are compared only after both keys are read, because the map yields max_map_qual
    // before min_map_qual whatever order the user typed.
    if (min_map_qual > max_map_qual) {
        std::fprintf(stderr, "%s: min_map_qual %u is larger than max_map_qual %u\n", label.c_str(), min_map_qual,
                     max_map_qual);
        return false;
    }
    return true;
}

Read* MapQualFilter::filter(Read* read)
{
    // Both limits are inclusive: with min_map_qual 20, a read of quality 20 stays and one of 19 is
    // dropped.
    return read->mapq < min_map_qual || read->mapq > max_map_qual ? nullptr : read;
}

ReadFilter* MapQualFilter::clone(FAHandle*)
{
    return new MapQualFilter(*this);
}

void MapQualFilter::help(const char* name)
{
    printHelp(name, "\n  --read_filter %s,min_map_qual=INT,max_map_qual=INT\n");
}

// ---- ReadLengthFilter ---------------------------------------------------------------

bool ReadLengthFilter::parse(const char* params)
{
    // The upper limit is the whole 32-bit range, so only larger or negative numbers are out of
    // range here.
    if (!parseRange(label, params, "min_read_len", "max_read_len", 4294967295u, min_read_len, max_read_len))
        return false;
    if (min_read_len > max_read_len) {
        std::fprintf(stderr, "%s: min_read_len %u is larger than max_read_len %u\n", label.c_str(), min_read_len,
                     max_read_len);
        return false;
    }
    return true;
}

Read* ReadLengthFilter::filter(Read* read)
{
    const uint32_t len = static_cast<uint32_t>(read->l_qseq);
    return len < min_read_len || len > max_read_len ? nullptr : read;
}

ReadFilter* ReadLengthFilter::clone(FAHandle*)
{
    return new ReadLengthFilter(*this);
}

void ReadLengthFilter::help(const char* name)
{
    printHelp(name, "\n  --read_filter %s,min_read_len=INT,max_read_len=INT\n");
}

// ---- ReadTagFilter ----------------------------------------------------------------

bool ReadTagFilter::parse(const char* params)
{
    if (!params) {
        std::fprintf(stderr, "%s: tag missing\n", label.c_str());
        return false;
    }
    // "-XT:A:U" sets exclude and leaves "XT:A:U" as the pattern; '+' clears exclude, and without a
    // sign it keeps its current value.
    if (*params == '-' || *params == '+') exclude = *params++ == '-';
    const size_t n = std::strlen(params);
    // The length test comes first so that params[2] and params[4] exist. The shortest accepted
    // pattern is five characters, such as "XT:A:".
    if (n <= 4 || params[2] != ':' || params[4] != ':') {
        std::fprintf(stderr, "%s: invalid tag %s\n", label.c_str(), params);
        return false;
    }
    tag_spec = params;
    return true;
}

Read* ReadTagFilter::filter(Read* read)
{
    const size_t specLen = tag_spec.size();
    // A pattern this short means parse has not succeeded, and then each read is dropped, whatever
    // exclude says.
    if (specLen < 5) return nullptr;
    bool match = false;
    if (auto* bamRead = dynamic_cast<BAMRead*>(read)) {
        const char tag[2] = {tag_spec[0], tag_spec[1]};
        if (const uint8_t* type = bam_find_tag(&bamRead->bam, tag)) {
            text_.resize(specLen + 1);
            // In a BAM record the two tag letters precede the type byte, so type - 2 is where the
            // tag begins.
            const int full = bam_format_tag(text_.data(), specLen + 1, type - 2);
            // A five-character pattern has no value and only its prefix is compared. A longer one
            // must also equal full in length, so "NM:i:1" does not match a tag rendered as
            // "NM:i:12".
            match = full >= 0 && static_cast<size_t>(full) >= specLen && (specLen < 6 || size_t(full) == specLen) &&
                    std::memcmp(text_.data(), tag_spec.data(), specLen) == 0;
        }
    }
    // A missing tag counts as no match, so such a read is dropped normally and kept with exclude.
    return match != exclude ? read : nullptr;
}

ReadFilter* ReadTagFilter::clone(FAHandle*)
{
    // The copy gets its own text_, which filter overwrites for each read; threads therefore need
    // separate clones.
    return new ReadTagFilter(*this);
}

void ReadTagFilter::help(const char* name)
{
    printHelp(name, "\n  --read_filter %s,[-]TAG:TYPE:VALUE\n");
}

// ---- OverclippingFilter -------------------------------------------------------------

bool OverclippingFilter::parse(const char* params)
{
    if (!params) return true;
    std::map<std::string, std::string> items;
    parseOptionMap(params, ",", "=", items);
    bool ok = true;
    for (const auto& [key, value] : items) {
        if (key == "min_align_len") {
            if (!parseIntStrict(value.c_str(), INT_MIN, INT_MAX, min_align_len)) {
                std::fprintf(stderr, "%s: Invalid %s value %s\n", label.c_str(), key.c_str(), value.c_str());
                ok = false;
            } else if (min_align_len < 0) {
                std::fprintf(stderr, "%s: min_align_len need be non-negative\n", label.c_str());
                ok = false;
            }
        } else if (key == "count_both_ends") {
            if (parseBool(value.c_str(), &count_both_ends) != 0) {
                std::fprintf(stderr, "%s: Unknown count_both_ends val %s\n", label.c_str(), value.c_str());
                ok = false;
            }
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", label.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

Read* OverclippingFilter::filter(Read* read)
{
    uint32_t lead = 0, trail = 0;
    read->getSoftClips(lead, trail);
    // Inserted bases count as aligned here, since only soft clips are subtracted. The 64-bit type
    // lets the result go negative instead of wrapping.
    const int64_t aligned = int64_t(read->l_qseq) - lead - trail;
    if (aligned >= min_align_len) return read;
    const int ends = (lead != 0) + (trail != 0);
    // With the defaults, 100 bases clipped by 40 and 35 leave 25 and are dropped, while a single
    // clip of 75 also leaves 25 but is kept. A short read without soft clips is kept in both
    // modes.
    const bool drop = count_both_ends ? ends == 2 : ends >= 1;
    return drop ? nullptr : read;
}

ReadFilter* OverclippingFilter::clone(FAHandle*)
{
    return new OverclippingFilter(*this);
}

void OverclippingFilter::help(const char* name)
{
    printHelp(name, "\n  --read_filter %s,min_align_len=INT,count_both_ends=true/false\n");
}

PEL_REGISTER_READ_FILTER(MapQualFilter, "MapQualFilter", kInternalReadFilter);
// This label has no leading underscore, so this is the one filter of the four that the general
// help lists.
PEL_REGISTER_READ_FILTER(OverclippingFilter, "OverclippingFilter", "OverclippingFilter");
PEL_REGISTER_READ_FILTER(ReadLengthFilter, "ReadLengthFilter", kInternalReadFilter);
PEL_REGISTER_READ_FILTER(ReadTagFilter, "ReadTagFilter", kInternalReadFilter);
