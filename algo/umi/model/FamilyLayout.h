#pragma once

// A UMI family's common coordinates: the composite CIGAR over the reference
// window its reads cover, with the insertions enough reads agree on, and the
// repeat code (homopolymer, di- or trinucleotide run) of every column. The
// routines write only into the caller's containers and are reentrant.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

class Read;

// Repeat codes: unit length 1 -> [1, 5), 2 -> [5, 21), 3 -> [21, 85); 0 none.
inline constexpr int32_t kMaxRepeatUnit = 3;

// Code of a repeat unit of 1 to 3 bases (rotations share a code); 0 for a
// unit with a base other than A, C, G, T or a length outside 1..3.
uint8_t getCategory(const char* unit, int32_t length);

// Codes the runs of at least minRepeatLength bases made of whole copies of a
// unit of `unitLength` bases; positions already coded keep their code.
// Returns the positions newly coded.
int32_t markRepeats(const char* bases, int32_t length, uint8_t* codes, int32_t minRepeatLength, int32_t unitLength);
// markRepeats for unit lengths 1 up to maxUnitLength (refused above 3).
int32_t markRepeatsAllUnits(const char* bases, int32_t length, uint8_t* codes, int32_t minRepeatLength,
                            int32_t maxUnitLength);
// The codes of all reads of a family over the first read's length; returns
// the coded positions. Throws InvalidArgument for a unit length above 3.
int32_t markFamilyRepeats(const std::vector<Read*>& reads, std::vector<uint8_t>& codes, int32_t minRepeatLength,
                          int32_t maxUnitLength);

struct LayoutCount {
    int32_t aligned = 0;
    int32_t deleted = 0;
    int32_t clipped = 0;
};
// (reference position, length) -> (reads with flag 0x40, other reads).
using InsertionCounts = std::map<std::pair<int64_t, int32_t>, std::pair<int32_t, int32_t>>;
// Reference position -> the chosen (position, length).
using ChosenInsertions = std::map<int64_t, std::pair<int64_t, int32_t>>;
// Composite operation codes of rawCigar.
enum : uint8_t { kRawM = 0, kRawD = 2, kRawS = 4, kRawUndecided = 255 };

// clips[i] = (leading, trailing) soft clip of read i.
void countLayoutCoverage(const std::vector<Read*>& reads, const std::vector<std::pair<uint32_t, uint32_t>>& clips,
                         int64_t start, int64_t end, std::vector<LayoutCount>& counts, InsertionCounts& insertions);
// Picks the operation of every window position and the insertions; start and
// end move inwards past poorly covered and deleted ends.
void buildRawCigar(const std::vector<Read*>& reads, const std::vector<LayoutCount>& counts,
                   const InsertionCounts& insertions, int64_t& start, int64_t& end, std::vector<uint8_t>& rawCigar,
                   ChosenInsertions& chosen);
void trimRawCigarRuns(int64_t& start, int64_t& end, std::vector<uint8_t>& rawCigar, uint8_t code);
void buildConsensusCigar(const std::vector<uint8_t>& rawCigar, const ChosenInsertions& chosen, int64_t start,
                         int64_t end, std::vector<uint32_t>& cigar);
// The repeat mask: per composite column, the smallest code any read gives
// it. Returns the columns coded. Throws InvalidArgument for a unit length
// above 3.
int32_t mark_reads_common_repeating(const std::vector<Read*>& reads,
                                    const std::vector<std::pair<uint32_t, uint32_t>>& clips, int64_t start,
                                    int64_t end, int32_t columns, const std::vector<uint8_t>& rawCigar,
                                    const std::vector<uint32_t>& cigar, std::vector<uint8_t>& mask,
                                    int32_t minRepeatLength, int32_t maxUnitLength);
