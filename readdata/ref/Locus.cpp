/*
 * Turns text such as NAME:5-9 into 0-based half-open loci, cutting the text in place instead of
 * copying names. Locus::read separates the contig name from the range, which readRange converts;
 * forEachRegion splits a list at its commas and passes the items through read. parseShardList
 * collects the loci in a map, and mergeLocusMap sorts and joins them. Outside such a map a locus
 * points into the caller's text, which must outlive it.
 */
#include "readdata/ref/Locus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
constexpr const char* kNoCoor = "NO_COOR";
// Positions are signed 32-bit in BAM records.
constexpr uint32_t kMaxPosition = 2147483647u;

// Decimal digits only, 1 .. kMaxPosition; p moves past them.
bool readPosition(const char*& p, uint32_t& out)
{
    uint64_t v = 0;
    const char* start = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + uint64_t(*p - '0');
        // Checked after each digit, so v cannot overflow 64 bits however long the number is.
        if (v > kMaxPosition) return false;
    }
    if (p == start || v == 0) return false;
    out = uint32_t(v);
    return true;
}

// The text after a region's ':' into start and end: "" (the whole contig),
// "B", "B-E", "B-" (to the contig's end), "B+L" or "B+".
bool readRange(const char* p, Locus& locus)
{
    locus.start = 0;
    locus.end = Locus::kWholeContig;
    if (*p == '\0') return true;
    uint32_t s = 0;
    if (!readPosition(p, s)) return false;
    // Only the start drops by one on the way to half-open: "5" becomes 4 to 5, a single base.
    locus.start = s - 1;
    locus.end = s;
    if (*p == '-' || *p == '+') {
        const char sep = *p++;
        locus.end = Locus::kWholeContig;
        if (*p != '\0') {
            uint32_t e = 0;
            if (!readPosition(p, e)) return false;
            // "10-20" becomes 9 to 20, and "10+5" becomes 9 to 14, five bases. The sum is taken in
            // 64 bits so that it cannot wrap before the check.
            if (sep == '+' && uint64_t(locus.start) + e > kMaxPosition) return false;
            locus.end = sep == '-' ? e : locus.start + e;
        }
    }
    // Refuses trailing text and reversed ranges: "20-10" would be 19 to 10.
    return *p == '\0' && locus.start < locus.end;
}
} // namespace

bool Locus::parse(Locus& locus, char* text)
{
    return read(locus, text, nullptr) == RegionReading::kRegion;
}

RegionReading Locus::read(Locus& locus, char* text, const ContigTest& isContig)
{
    locus.contig = text;
    locus.start = 0;
    locus.end = kWholeContig;
    // "{NAME}" and "{NAME}:RANGE" take NAME whole (names hold no braces).
    if (text[0] == '{') {
        char* close = std::strchr(text, '}');
        if (!close || (close[1] != '\0' && close[1] != ':')) return RegionReading::kMalformed;
        // The range is read before the brace is cut, so a malformed text stays whole for the
        // caller's message.
        if (close[1] == ':' && !readRange(close + 2, locus)) return RegionReading::kMalformed;
        *close = '\0';
        locus.contig = text + 1;
        return RegionReading::kRegion;
    }
    // A name may itself hold colons, so the last one separates the range.
    char* colon = std::strrchr(text, ':');
    if (isContig && isContig(text)) {
        Locus range;
        // With contigs A and A:5 both known, "A:5" can mean either. The trial goes into a separate
        // locus, which leaves the result at the whole contig.
        if (colon && isContig(std::string_view(text, size_t(colon - text))) && readRange(colon + 1, range))
            return RegionReading::kAmbiguous;
        return RegionReading::kRegion;
    }
    if (!colon) return RegionReading::kRegion;

    // Only the exact name "NO_COOR" is the pseudo-contig; "N:1-5" is a region.
    size_t nameLen = static_cast<size_t>(colon - text);
    if (nameLen == std::strlen(kNoCoor) && std::memcmp(text, kNoCoor, nameLen) == 0) {
        *colon = '\0';
        return RegionReading::kRegion;
    }
    if (!readRange(colon + 1, locus)) return RegionReading::kMalformed;
    *colon = '\0';
    return RegionReading::kRegion;
}

std::string Locus::ambiguity(const std::string& text)
{
    // Needs a ':' in the text, which holds for a text that read calls ambiguous.
    const size_t colon = text.rfind(':');
    const std::string name = text.substr(0, colon), range = text.substr(colon + 1);
    return "Interval string " + text + " names both the contig " + text + " and positions " + range +
           " of the contig " + name + "; write {" + text + "} for the one or {" + name + "}:" + range +
           " for the other";
}

std::string Locus::toString(const Locus& locus)
{
    if (locus.contig && std::strcmp(locus.contig, kNoCoor) == 0) return kNoCoor;
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, "%s:%u-%u", locus.contig ? locus.contig : "",
                          locus.start + 1, locus.end);
    if (n < 0) return std::string();
    // snprintf returns the full length even when it cut the text, so the count is capped at 255.
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

bool forEachRegion(char* text, const std::function<void(const Locus&)>& add, bool strict, const ContigTest& isContig)
{
    if (!text) return true;
    // Kept for the message: an empty item says nothing on its own.
    const std::string whole = text;
    char* item = text;
    for (;;) {
        // A comma inside "{NAME}" belongs to the name.
        char* close = item[0] == '{' ? std::strchr(item, '}') : nullptr;
        // With an unclosed brace the item ends at the next comma, and read then refuses it.
        char* comma = std::strchr(close ? close : item, ',');
        if (comma) *comma = '\0';
        Locus locus;
        const RegionReading reading = Locus::read(locus, item, isContig);
        if (reading == RegionReading::kAmbiguous) {
            std::fprintf(stderr, "%s\n", Locus::ambiguity(item).c_str());
            return false;
        }
        if (reading != RegionReading::kRegion || (strict && locus.contig[0] == '\0')) {
            std::fprintf(stderr, "Failed to parse interval string %s\n",
                         item[0] ? item : whole.empty() ? "\"\"" : whole.c_str());
            return false;
        }
        // Regions ahead of a bad item have already been passed to add when the list fails.
        if (locus.contig[0] != '\0') add(locus);
        if (!comma) break;
        item = comma + 1;
    }
    return true;
}

bool parseShardList(char* text, LocusMap& map, const ContigTest& isContig)
{
    return forEachRegion(
        text,
        [&map](const Locus& parsed) {
            auto it = map.try_emplace(parsed.contig).first;
            Locus& locus = it->second.emplace_back(parsed);
            // The parsed name points into the caller's text. The map's key holds the same name and
            // does not move, so the stored locus can outlive that text.
            locus.contig = it->first.c_str();
        },
        false, isContig);
}

uint64_t mergeLocusMap(LocusMap& map)
{
    uint64_t total = 0;
    for (auto it = map.begin(); it != map.end();) {
        auto& loci = it->second;
        if (loci.empty()) {
            it = map.erase(it);
            continue;
        }
        std::sort(loci.begin(), loci.end(), [](const Locus& a, const Locus& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        std::vector<Locus> merged;
        merged.reserve(loci.size());
        for (const Locus& l : loci) {
            if (l.end <= l.start) continue;
            // After the sort by start, a locus can only join the last merged one. Touching is
            // enough: 0-10 and 10-20 give 0-20. The larger end is kept, since a locus may lie
            // inside the one before it.
            if (merged.empty() || merged.back().end < l.start)
                merged.push_back(l);
            else
                merged.back().end = std::max(merged.back().end, l.end);
        }
        loci = std::move(merged);
        total += loci.size();
        ++it;
    }
    return total;
}
