#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Whether a name is one of the reference's contigs.
using ContigTest = std::function<bool(std::string_view)>;

// What a region string is once the contig names are known.
enum class RegionReading { kRegion, kMalformed, kAmbiguous };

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
    // "{NAME}" and "{NAME}:RANGE" name the contig NAME whole.
    static bool parse(Locus& locus, char* text);
    // parse, knowing the contig names (isContig, may be empty): a text that
    // is a contig's whole name is that contig, and ambiguous when it also
    // reads as a range of the contig before its last ':'. Text is cut only
    // when the reading is kRegion.
    static RegionReading read(Locus& locus, char* text, const ContigTest& isContig);
    // The refusal of an ambiguous text: both readings and the brace forms
    // that write each (no newline).
    static std::string ambiguity(const std::string& text);
    static std::string toString(const Locus& locus);
};

// Contig name -> loci; the loci's contig pointers point at the map's keys.
using LocusMap = std::map<std::string, std::vector<Locus>>;

// Calls add for every region of a comma-separated list (cut in place) that
// names a contig. A null text succeeds; the first bad item is reported and
// stops the list. Empty items and contig names are skipped, or refused
// when strict. With isContig, items resolve as Locus::read does.
bool forEachRegion(char* text, const std::function<void(const Locus&)>& add, bool strict = false,
                   const ContigTest& isContig = {});

// Adds every region of a comma-separated list (cut in place) to the map.
// A null text succeeds; the first bad item is reported and stops the list.
// With isContig, items resolve as Locus::read does.
bool parseShardList(char* text, LocusMap& map, const ContigTest& isContig = {});

// Sorts and merges each contig's loci (touching ones join); drops empty
// entries. Returns the number of loci left.
uint64_t mergeLocusMap(LocusMap& map);
