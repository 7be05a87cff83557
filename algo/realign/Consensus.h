#pragma once

// Consensus realignment of one target: alternative sequences of the
// target's reference window, made from known indels and from reads with one
// indel, scored against the reads that disagree with the reference; the
// reads that fit the best one get a new start, CIGAR and mapping quality
// when that lowers their mismatch score enough.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/VCFCache.h"

class AlignedRead;
class Read;
class thread_coop;

struct Consensus {
    int32_t start = 0;              // window offset where cigar begins
    int32_t total = 0;              // summed score of the alt reads against it
    std::vector<uint32_t> cigar;    // from start, against the window
    std::string bases;              // window before start, the aligned part, the rest
};

// Kinds of an ALT allele against a REF of refLen bases.
enum AlleleKind : int { kAlleleSnp = 1, kAlleleMnp = 2, kAlleleIndel = 3, kAlleleMixed = 4, kAlleleUnusable = 5 };
int classifyAllele(int32_t refLen, const char* alt, int32_t altLen);
// The common kind of the comma-separated ALT list, or mixed.
int classifyAlleles(int32_t refLen, const char* alts);

// Known indel at pos (window coordinates from windowStart) as a consensus.
// Throws RuntimeError when REF and ALT have the same length.
Consensus createConsensus(const std::string& window, int32_t windowStart, int32_t pos, int32_t refLen,
                          const std::string& alt);
// The consensus of a read's (new) CIGAR with exactly one indel; false when
// the read cannot give one.
bool createConsensusFromRead(const std::string& window, int32_t windowStart, const AlignedRead& read, Consensus& out);
int countAlignedOps(const std::vector<uint32_t>& cigar);

// Quality sum of the read's unclipped bases placed without gaps at its start
// + offset against c (c[0] at origin); 99 per base past c's end. A sum above
// limit may be returned early.
int32_t mismatchQualitySum(Read* read, const std::string& c, int32_t origin, uint32_t leftClip, uint32_t rightClip,
                           int32_t offset, int32_t limit);
// Quality sum of the mismatches along the read's own aligned blocks.
int32_t alignedMismatchQualitySum(Read* read, const std::string& window, int32_t windowStart);
// (start index in c, score) of the read's best gapless placement on c.
std::pair<int32_t, int32_t> findBestOffset(AlignedRead& read, const std::string& c, int32_t windowStart);

// (alt read index, start index) of the reads that fit a consensus.
using FitList = std::vector<std::pair<int32_t, int32_t>>;
// Index of the best consensus (-1 for none) with its fitting reads.
int findBestConsensus(std::vector<Consensus>& cons, std::vector<AlignedRead*>& alts, int32_t windowStart,
                      FitList& fits);
int findBestConsensusParallel(std::vector<Consensus>& cons, std::vector<AlignedRead*>& alts, int32_t windowStart,
                              thread_coop& pool, int32_t chunkSize, FitList& fits);
// True when realigning the alt reads leaves fewer columns of the window
// with many mismatches (or there were none).
bool reducesMismatchColumns(const std::vector<AlignedRead*>& alts, const std::string& window, int32_t windowStart);

// What the cleaning of one target reads from outside.
struct CleanContext {
    // Upper-case reference bases of [start, end) of the target's contig
    // into bases; their number (fewer at the contig end), -1 on failure.
    std::function<int(uint32_t start, uint32_t end, std::string& bases)> reference;
    // Appends the known-site records overlapping [start, end); may be empty.
    std::function<void(uint32_t start, uint32_t end, std::vector<const VCFCache::Event*>& out)> knownEvents;
    thread_coop* pool = nullptr;
    int32_t chunkSize = 10000; // read x consensus comparisons per task
    FILE* trace = nullptr;     // cleaning trace, or none
    const char* contig = "";   // for the trace and messages
};

// Reads whose new alignment was committed, with it (owned by the map's user).
using RealignedMap = std::map<const Read*, AlignedRead*>;

// Realigns the reads of one target (in read order) and fills out. Throws
// RuntimeError when the reference cannot be read. Either every listed read
// of the best consensus is placed on it, or no read changes.
void cleanReads(const CleanContext& ctx, const std::vector<Read*>& reads, RealignedMap& out);

// The largest start move a realignment may make.
inline constexpr int32_t kMaxRealignMove = 200;
