#pragma once

// Repairs of the mate fields duplicate marking makes in mate-fixing mode:
// the mate-unmapped and mate-reverse flags and the insert size of every
// read a step accounts for, worked out from both reads of a pair when both
// are at hand, or from the mate's score line when the mate is far away.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "algo/dedup/DedupScore.h"

class Read;

struct MateFix {
    int32_t flag;  // the corrected 16-bit BAM flag
    int32_t isize; // the corrected template length
};

// Read -> its correction; only reads whose fields change have an entry.
using MateFixMap = std::map<const Read*, MateFix>;

// A step accounts for a read starting in [start, end) and ending after from.
inline bool accountedByStep(const Read& r, uint32_t start, uint32_t from, uint32_t end)
{
    return r.pos >= 0 && uint32_t(r.pos) >= start && uint32_t(r.pos) < end && r.end > 0 && uint32_t(r.end) > from;
}

// The mate's score-line facts when the mate is on another contig or starts
// pair_start_dist_thr or more away (second: a lookup was made).
std::pair<const ScoreInfo*, bool> needsMateInfo(const DedupParams& params, const MateInfoBase& mates, const Read& read);

// Repairs a pair whose two reads are at hand.
void fixPairMates(MateFixMap& map, const Read& a, const Read& b, uint32_t start, uint32_t from, uint32_t end);
// Repairs one read from its mate's score-line facts.
void fixMateFromInfo(MateFixMap& map, const Read& r, const ScoreInfo& mate, uint32_t start, uint32_t from,
                     uint32_t end);
// Repairs the reads of one step whose flag the mask does not exclude.
void fixMates(const DedupParams& params, const MateInfoBase& mates, uint32_t start, uint32_t from, uint32_t end,
              const std::vector<Read*>& reads, uint32_t mask, MateFixMap& map);
