#pragma once

// The scans that hand breakpoints to the detectors: duplicate merging over
// all pairs (synthetic-data mode), three inversion passes and two
// deletion/duplication passes per contig, the seeds of the fusion stage and
// the insertion pairs. Every scan re-reads aliveness after each detector
// call, since detectors consume breakpoints.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"
#include "algo/sv/detect/Detectors.h"
#include "algo/sv/detect/JunctionPair.h"
#include "algo/sv/detect/PackedBases.h"

namespace sv {

// Neighbours a and a + 1, both alive, of different sides, at most gap bases
// apart (as an unsigned 32-bit difference).
bool isAdjacentPair(const std::vector<PointMtStruct>& points, size_t a, uint32_t gap,
                    const std::vector<PMUGroup>& groups);

// Compares every pair of breakpoints of the map once (genome-wide) with
// mergeBreakpoints.
void mergeDuplicateBreakpoints(BreakpointMap& breakpoints, std::vector<PMUGroup>& groups, BaseArena& arena,
                               bool verbose);

// Passes A (two pairs within gaptolinit), B (a single breakpoint and a
// pair) and C (a pair and a single breakpoint), per contig.
void scanInversions(DetectorContext& ctx, int32_t gaptolinit);

// Forward, then backward over every contig.
void scanDeletionsDuplications(DetectorContext& ctx);

// The k bases of a record from base `from`, without reading past its
// packed words (bases past the record are zero).
uint64_t seedAt(const PointMtStruct& p, uint32_t from, uint32_t k);

// Contig name -> the breakpoints seeding the fusion stage.
using FusionCandidates = std::map<std::string, std::vector<PointMtStruct*>>;

struct FusionSeeds {
    uint32_t k = 0;            // seed length
    int64_t candidates = 0;    // breakpoints listed
    uint32_t maxWords = 0;     // largest packed length in 64-bit words
};

// Sets every breakpoint's seed_offset (-1 when it cannot seed) and, for
// those with more than minSupport reads, its junction_seed; lists the
// latter in out.
FusionSeeds prepareFusionSeeds(BreakpointMap& breakpoints, int32_t minMatchLen, int32_t minSupport,
                               FusionCandidates& out);

// Adjacent pairs within 10 bases of contigs that have an ordinal (groups
// decide aliveness).
void scanInsertionPairs(BreakpointMap& breakpoints, const std::vector<PMUGroup>& groups,
                        const std::map<std::string, int32_t>& ordinals, int32_t minSupport, InsertionPairs& out);

} // namespace sv
