#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One 0-based, half-open region of one contig.
struct Locus {
    // Borrowed: points into the parsed text or into the key of the map
    // holding the locus.
    const char* contig = nullptr;
    uint32_t start = 0;
    uint32_t end = 0; // kWholeContig: up to the contig's end

    static constexpr uint32_t kWholeContig = 4294967295u;

    // Parses a 1-based inclusive region string in place: on success the last
    // ':' is overwritten by NUL so that `contig` (pointing at text) names the
    // contig alone. Prints nothing; callers report failures.
    static bool parse(Locus& locus, char* text);
    static std::string toString(const Locus& locus);
};

// Contig name -> loci; the loci's contig pointers point at the map's keys.
using LocusMap = std::map<std::string, std::vector<Locus>>;

// Calls add for every region of a comma-separated list (cut in place) that
// names a contig. A null text succeeds; the first bad item is reported and
// stops the list. Empty items and contig names are skipped, or refused
// when strict.
bool forEachRegion(char* text, const std::function<void(const Locus&)>& add, bool strict = false);

// Adds every region of a comma-separated list (cut in place) to the map.
// A null text succeeds; the first bad item is reported and stops the list.
bool parseShardList(char* text, LocusMap& map);

// Sorts and merges each contig's loci (touching ones join); drops empty
// entries. Returns the number of loci left.
uint64_t mergeLocusMap(LocusMap& map);
