#pragma once

// Pairing single breakends by their assembled haplotypes: the records, the
// filters applied while reading, the seed search and extension, and the
// mate notation of an accepted pair. Everything here is free of I/O so that
// the algo and the tests share it.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class thread_coop;

namespace svsolver {

struct Params {
    int64_t repeatCopies = 3;
    int64_t repeatSpan = 20;
    int64_t repeatPeriod = 6;
    int64_t minSupport = 2;
    int64_t minMatch = 20;
    int64_t seedCap = 20;
    int64_t maxInsertion = 30;
    int64_t maxOverlap = 50;
    int64_t chunkSize = 100;

    int seedLength() const { return int(std::min(minMatch, seedCap)); }
};

struct CigarOp {
    char op;
    uint32_t len;
};

struct Adjacency;

// One single-breakend ALT allele.
struct Breakend {
    std::string contig;
    uint32_t pos = 0;  // the record's 0-based position
    uint32_t pos2 = 0; // the record's end
    std::string allele;
    std::string hap;   // oriented away from the breakend, inserted bases first
    std::string cigar; // the haplotype's CIGAR text
    int32_t alleleIndex = 0;
    int side = 0; // 1: the allele ends with the dot
    int32_t dp = -1;
    double mq = -1.0;
    int64_t support = 0;
    const Adjacency* match = nullptr; // the accepted match

    uint64_t record = 0;       // input record number, to find the allele again when writing
    std::vector<CigarOp> ops;  // the parsed CIGAR

    int inserted() const { return int(allele.size()) - 2; }
};

// One match between two breakends (indices into the breakend map).
struct Adjacency {
    int32_t overlap = 0;
    int32_t junction = 0;
    int32_t offset1 = 0;
    int32_t offset2 = 0;
    uint32_t b1 = 0;
    uint32_t b2 = 0;
    int32_t hit = 0; // the seed's offset in breakend 2's haplotype (orders ties)
};

// Map order: contig (byte order), position, second position, allele index.
bool breakendLess(const Breakend& a, const Breakend& b);

char iupacComplement(char c);
std::string reverseComplement(std::string_view s);

// The haplotype oriented away from the breakend: inserted bases first.
std::string orientedHaplotype(std::string_view allele, std::string_view bndhapSequence);

// True when the haplotype begins with a tandem repeat (periods 1 to
// params.repeatPeriod, at least repeatCopies copies spanning repeatSpan).
bool startsWithTandemRepeat(std::string_view hap, const Params& params);

// Parses a CIGAR text; false for an unknown operation or a missing length.
bool parseCigar(std::string_view text, std::vector<CigarOp>& ops);

// The junction offset carried through the breakend's CIGAR, negated for
// side 1; 0 for an offset of 0 or less. False when the walk would pass the
// last operation.
bool referenceOffset(const Breakend& b, int32_t junction, int32_t& offset);

// The mate notation of r paired with s. False when the junction bases would
// be read from before the start of s's allele (out keeps nothing then).
bool mateNotation(const Breakend& r, const Breakend& s, int32_t junction, int32_t sOffset, std::string& out);

// INFO with the items `added` (";"-separated) in place of any CIPOS and
// BNDOVL items it had; an INFO of "." holds no items.
std::string replaceSolverInfo(std::string_view info, std::string_view added);

struct SolveCounts {
    uint64_t walkDrops = 0; // matches whose CIGAR walk passed the last operation
};

// Seed index over every breakend's widest search window, in buckets by
// key, built on the pool when there is one.
class SeedIndex {
public:
    SeedIndex(const std::vector<Breakend>& map, const Params& params, thread_coop* pool = nullptr);
    struct Entry {
        uint64_t key;
        uint32_t breakend;
        uint32_t offset;
    };
    // Entries whose m-mer has the key, sorted by breakend then offset.
    const Entry* begin(uint64_t key, const Entry*& end) const;

private:
    static constexpr int kBucketBits = 12;
    static size_t bucketOf(uint64_t key) { return size_t((key * 0x9E3779B97F4A7C15ULL) >> (64 - kBucketBits)); }
    std::unique_ptr<Entry[]> entries_; // filled by the build tasks, not zeroed first
    std::vector<size_t> starts_; // bucket b holds entries_[starts_[b], starts_[b + 1])
};

// The key of an m-mer: its bases packed two bits each when they are all
// A, C, G or T, else a hash with the top bit set. Equal keys are confirmed
// by comparing the bases.
uint64_t seedKey(std::string_view s);

// Matches of the breakends [from, to) of the map against themselves and
// every later breakend, through the index (or the all-pairs scan when index
// is null: the reference the indexed search must equal).
void solveChunk(const std::vector<Breakend>& map, size_t from, size_t to, const Params& params,
                const SeedIndex* index, std::vector<Adjacency>& out, SolveCounts& counts);

// All matches, in chunk order (pool tasks for more than one chunk).
std::vector<Adjacency> solve(const std::vector<Breakend>& map, const Params& params, thread_coop* pool,
                             bool indexed, SolveCounts& counts);

// Sorts the matches (largest overlap first, ties as documented) and gives
// each pair of free breakends its match, in that order. With dump, every
// match is printed to standard error.
void applyMatches(std::vector<Breakend>& map, std::vector<Adjacency>& matches, bool dump);

} // namespace svsolver
