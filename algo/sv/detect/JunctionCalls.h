#pragma once

// Calls from junction pairs: the called-position registry, the reference
// base of a call, and the writers of insertion lines and mated breakend
// lines. Every writer consumes the breakpoints of each pair it handles, so
// no breakpoint takes part in two calls.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"
#include "algo/sv/detect/BreakpointGroups.h"
#include "algo/sv/detect/CandidateScore.h"
#include "algo/sv/detect/JunctionPair.h"
#include "algo/sv/detect/SvText.h"
#include "readdata/ref/Contig.h"

class FAHandle;

namespace sv {

// "No call nearby" and "different contigs" in distances and scores.
inline constexpr uint64_t kFarAway = 2147483647;

// Positions at which calls were made, per contig: the left registry for
// breakpoints of side 'L', the right one for the others. A count per
// position, since several calls may land on one.
struct CalledPositions {
    std::map<std::string, std::map<uint32_t, uint32_t>> left;
    std::map<std::string, std::map<uint32_t, uint32_t>> right;

    void add(char side, const std::string& contig, uint32_t pos)
    {
        ++(side == 'L' ? left : right)[contig][pos];
    }
};

// Where reference bases come from: FAHandle::read's contract (bases of
// [start, end), 0 past the contig, -1 on failure).
class ReferenceBases {
public:
    virtual ~ReferenceBases() = default;
    virtual int read(const char* contig, uint32_t start, uint32_t end, char* buf) = 0;
};

class FastaBases : public ReferenceBases {
public:
    explicit FastaBases(FAHandle& fasta) : fasta_(fasta) {}
    int read(const char* contig, uint32_t start, uint32_t end, char* buf) override;

private:
    FAHandle& fasta_;
};

// The reference base at 1-based pos, or fallback without a reference or
// past the contig's end. A failed read throws RuntimeError naming the
// contig and position: a REF that is not the reference's base must never
// reach the output.
char referenceBase(ReferenceBases* reference, const char* contig, uint32_t pos, char fallback);

// Fallback bases from a breakpoint's packed sequence ('N' past its end).
// Breakends: the base at index clip_len, complemented unless side 'L'.
char junctionBase(const PointMtStruct& p);
// Insertions: for side 'L' the base at clip_len, else the complement of
// the last base.
char insertionFallbackBase(const PointMtStruct& p);

// What the call writers share; owned by the detection driver.
struct CallContext {
    std::vector<PMUGroup>& groups;
    CalledPositions& registry;
    TextSink& out;
    SvCallWriter& writer;
    const ScoreParams& scores;
    const std::vector<const Contig*>& contigs; // by ordinal
    int32_t& breakendCounter;                  // numbers bnd_N lines
    int32_t& insertionCounter;                 // numbers ins_N lines
    ReferenceBases* reference = nullptr;       // null: bases from the reads
    bool scoreWeighted = false;                // the score argument
    double passThreshold = 30.0;
    double minScore = 30.0;
};

// Scores round half up by truncation.
inline int roundedScore(double v)
{
    return int(v + 0.5);
}

// Both records of a pair still take part.
inline bool pairAlive(const BNDIndex& pair, const std::vector<PMUGroup>& groups)
{
    return isAlive(*pair.first, groups) && isAlive(*pair.second, groups);
}

inline void consumePair(const BNDIndex& pair, std::vector<PMUGroup>& groups)
{
    consume(*pair.first, groups);
    consume(*pair.second, groups);
}

// Breakend inputs shared by the scores: smaller mean mapping quality,
// anchor length, matched flank and read support; the distance of the two
// breakends (kFarAway across contigs).
struct PairFeatures {
    double mapq = 0, anchor = 0, flank = 0, support = 0, distance = 0;
};
PairFeatures breakendFeatures(const BNDIndex& pair);

// insertionScore of a pair with the given read counts and flank distances;
// the rest (mapping quality, anchor, clip, support, spread) from its records.
double insertionScoreOf(const CallContext& ctx, const BNDIndex& pair, uint64_t normal1, uint64_t normal2,
                        uint64_t tumour1, uint64_t tumour2, uint64_t dist1, uint64_t dist2);

// A call at pair.pos1 (insertions: under contig, for both records) or at
// both ends (breakends), in the registry of each record's side.
void registerInsertion(CallContext& ctx, const BNDIndex& pair, const std::string& contig);
void registerBreakends(CallContext& ctx, const BNDIndex& pair);

// The mated lines of a breakend pair with its score; reference bases from
// the reference or the records.
void writeBreakendLines(CallContext& ctx, const BNDIndex& pair, double score);
// The insertion line at pair.pos1 of contig pair.contig1.
void writeInsertionLine(CallContext& ctx, const BNDIndex& pair, double score, char fallbackBase);

// Distance from one end of a breakend pair (first: pos1) to the nearest
// registered call facing it; kFarAway when there is none.
uint64_t distanceToCall(const BNDIndex& pair, const CalledPositions& registry,
                        const std::vector<const Contig*>& contigs, bool first);

// Consumes both records and writes the pair with the call distance.
void writeBreakendOfPair(CallContext& ctx, const BNDIndex& pair, uint64_t callDistance);

// Pairs without read-pair support, written only within maxDistance of an
// earlier call.
void writeSupportedBreakends(CallContext& ctx, const BreakendIndex& index, uint64_t maxDistance);

// Insertion pairs. strict: only pairs with at most one normal read and
// minTumour tumour reads on each strand; the others stay for later passes.
void writeInsertionCalls(CallContext& ctx, InsertionPairs& pairs, uint32_t minTumour, bool strict);

// Distances from pair.pos1 to the nearest call at or before it (left
// registry) and at or after it (right registry).
std::pair<uint64_t, uint64_t> flankDistances(const BNDIndex& pair, const CalledPositions& registry,
                                             const std::vector<const Contig*>& contigs);

// Second insertion pass: pairs next to calls made already.
void writeInsertionsNearCalls(CallContext& ctx, InsertionPairs& pairs, uint64_t maxDistance, uint32_t minTumour);
void writeNearCallInsertion(CallContext& ctx, const BNDIndex& pair, uint64_t dist1, uint64_t dist2);

// Breakend pairs with their read-pair counts. strict: close pairs of one
// contig (within [lowOffset - slack, highOffset + slack]) are written but
// never registered, pairs without tumour read pairs wait for later passes.
void writeBreakendCalls(CallContext& ctx, const BreakendIndex& pairs, int64_t lowOffset, int64_t highOffset,
                        int64_t slack, bool strict);

} // namespace sv
