#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/ref/Contig.h"
#include "readdata/ref/Locus.h"

class IOHandle;

// A set of named target intervals, 0-based half-open, kept per contig in the
// order they were read. Filled from interval files and region strings;
// padded, merged and exported by the operations below. Messages go to
// standard error; nothing here throws.
class IntervalList {
public:
    struct Entry {
        const char* contig = nullptr; // key string of `index`
        uint32_t start = 0;
        uint32_t end = 0;
        bool negativeStrand = false;
        std::string name;
    };

    // Bits of `format`: kinds of file loaded so far.
    enum Format : int { kRegionFile = 1, kPicard = 2, kBed = 4, kVcf = 8 };
    static constexpr uint32_t kUnknownLength = 4294967295u;

    int format = 0;
    std::vector<Contig> contigs;      // names point at the keys of `index`
    std::map<std::string, int> index; // contig name -> position in `contigs`
    // Per contig, where it was first named ("interval file F line N",
    // "interval string T"), for messages; empty when not known.
    std::vector<std::string> origins;
    std::vector<std::vector<Entry>> intervals;
    uint64_t count = 0; // recomputed by load only

    IntervalList() = default;
    // Contig names are borrowed from `index`; map nodes survive a move, not a copy.
    IntervalList(const IntervalList&) = delete;
    IntervalList& operator=(const IntervalList&) = delete;
    IntervalList(IntervalList&&) = default;
    IntervalList& operator=(IntervalList&&) = default;

    bool load(const char* path);
    // Adds a comma-separated list of region strings.
    bool parse(const char* text);
    // Region strings read after this (parse, and region-string files) know
    // these contig names: a whole name with ':' is that contig.
    void knowContigs(const std::vector<Contig>& ref);

    void pad(int32_t padding);
    void merge();
    void split(uint64_t binSize);
    void separate();
    // -1 on a length mismatch, 0 when a list contig is missing from ref, else 1.
    // Each missing contig is reported with where it was named and `against`
    // (what ref is: "the reference"). A contig only a header declares, with
    // no interval on it, is no conflict: it selects nothing.
    int checkContigs(const std::vector<Contig>& ref, const char* against = "the reference") const;
    bool getTargets(std::map<std::string, std::vector<Entry>>& targets) const;
    void toMap(LocusMap& map) const;

    // Position of the contig, registering it with the given length when new
    // (named at that line of the file being loaded; 0: no line).
    int addContig(const char* name, uint32_t length = kUnknownLength, int line = 0);
    void addEntry(int contig, uint32_t start, uint32_t end, bool negativeStrand = false,
                  std::string name = std::string());

    // Internal readers, public for tests; each reads from the current position.
    static int detectFormat(IOHandle* io);
    bool loadPicard(IOHandle* io);
    bool loadBed(IOHandle* io);
    bool loadVcf(IOHandle* io);
    bool loadRegionStrings(IOHandle* io);

private:
    uint32_t contigLength(int pos) const { return contigs[static_cast<size_t>(pos)].length; }

    std::string source_; // what load or parse is reading, for `origins`
    // Per contig, whether an interval (empty ones too) was added on it.
    std::vector<bool> entered_;
    std::set<std::string, std::less<>> known_; // the contig names of knowContigs
    ContigTest contigTest() const;
};

// Column splitters over a NUL-terminated line (modified in place).
// splitColumns: trims, cuts at a single tab or a run of spaces, stops at an
// empty column. splitTabs: trims, cuts at every tab (empty columns count).
size_t splitColumns(char* line, std::vector<char*>& cols);
size_t splitTabs(char* line, std::vector<char*>& cols);
