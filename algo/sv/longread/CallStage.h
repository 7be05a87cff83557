#pragma once

// The call stage's own steps around the calling: the candidate filter, the
// cutting of oversized call groups and the ".call" report.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "algo/sv/longread/DiveZadaRE.h"
#include "algo/sv/longread/SvCandidate.h"

// Candidates each rule of the call-stage filter removed (first failing
// rule counted).
struct CallFilterCounts {
    uint64_t notSplit = 0;
    uint64_t filtered = 0;
    uint64_t notIntra = 0;
    uint64_t contigName = 0;
    uint64_t size = 0;
};

// Keeps, in order, the split, passing, one-contig opposite-orientation
// candidates on contigs named with at most 5 characters whose size fits.
void filterCallCandidates(std::deque<SVCandidate>& queue, const std::vector<Contig>& contigs,
                          const DiveZadaRE::Param& param, CallFilterCounts& counts);
// Whether any contig name has at most 5 characters (else the filter keeps nothing).
bool hasShortContigName(const std::vector<Contig>& contigs);

class ReadCache;

// Small insertion and deletion bases (below min_sv_size) against aligned
// bases, over the reads around up to 32 evenly spaced candidates: long
// reads' error rate, which tells noisy reads (CLR) from accurate ones (HiFi).
struct ReadNoise {
    uint64_t indelBases = 0;
    uint64_t alignedBases = 0;
    uint64_t reads = 0;
    double percent() const { return alignedBases ? 100.0 * double(indelBases) / double(alignedBases) : 0.0; }
};
ReadNoise sampleReadNoise(ReadCache& cache, const std::deque<SVCandidate>& candidates,
                          const std::vector<Contig>& contigs, const DiveZadaRE::Param& param);
// The group mode for reads of that noise when the model names none: 2 (by
// length, then polished) above kNoisyIndelPercent, else 0 (by alignment).
inline constexpr double kNoisyIndelPercent = 4.0;
int32_t groupModeForNoise(const ReadNoise& noise);

// The flag letters of a ".call" line: M, L, R for bits 1, 2, 4, then 1
// (bit 8), 2 (bit 16) or 0.
std::string callFlagLetters(int32_t flags);
// One ".call" line per called candidate: its candidate line, a tab, its letters.
void writeCallLines(FILE* out, const std::vector<SVCalledCandidate>& called, const std::vector<Contig>& contigs);

using CallGroup = std::vector<SVCalledCandidate*>;

struct CallGroupLimits {
    int64_t pad = 500;       // margin around each member's breakend ranges
    int64_t maxSpan = 10000; // a wider piece is cut
    int64_t maxSize = 1000;  // a piece with this many members or more is cut
};

// Cuts a group (members in position order) where the padded extents of the
// members before and after overlap least, until every piece is small, and
// appends the pieces in order.
void splitCallGroup(const CallGroupLimits& limits, const CallGroup& group, std::deque<CallGroup>& out);
// The cutter over members [first, last): appends the inner cut points.
void split(int64_t spanLimit, int64_t sizeLimit, const std::vector<int64_t>& ends, const std::vector<int64_t>& starts,
           const std::vector<int64_t>& overlaps, size_t first, size_t last, std::vector<size_t>& cuts);
