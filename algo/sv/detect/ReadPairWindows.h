#pragma once

// Junction pairs made ready for read-pair counting: in pair-end mode each
// live pair gets the window of read positions next to one of its
// breakpoints and the window its supporting mates must land in; without
// pair-end mode each live pair is called at once from its clipped reads.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "algo/sv/detect/JunctionCalls.h"
#include "algo/sv/detect/JunctionPair.h"

namespace sv {

struct RPRangeStruct {
    uint32_t readEnd = 0; // the read window starts at the key that holds the entry
    uint32_t mateStart = 0;
    uint32_t mateEnd = 0;
    BNDIndex* pair = nullptr; // not owned
};

// Contig ordinal -> window start -> entries.
using RangeMap = std::map<int32_t, std::map<uint32_t, std::vector<RPRangeStruct>>>;

// Rows: breakend pairs of opposite sides (mates in the opposite
// orientation), of the same side, insertion pairs (unmapped mates).
// Columns: windows next to a side 'L' breakpoint, then the others.
enum RangeRow { kRowOpposite = 0, kRowSameSide = 1, kRowInsertion = 2 };
using RangeTables = std::array<std::array<RangeMap, 2>, 3>;

// [start, end) of read positions next to a breakpoint of this side at p.
struct Window {
    uint32_t start = 0;
    uint32_t end = 0;
};
Window breakpointWindow(char side, uint32_t p, uint32_t extension);

struct WindowSettings {
    bool pairEnd = true;       // count read pairs later; else call now
    uint32_t extension = 100;  // W
    bool registerCalls = true; // register calls made without pair-end mode
};

// Breakend pairs: returns new tables and sets maxWidth to the widest read
// window made (0 when none).
RangeTables GenerateIntervalsFromConnectedBNDs(CallContext& ctx, const BreakendIndex& index,
                                               const WindowSettings& settings, uint32_t& maxWidth);

// Insertion pairs: adds to row kRowInsertion of tables and raises maxWidth.
void GenerateIntervalsFromConnectedBNDs(CallContext& ctx, InsertionPairs& pairs, const WindowSettings& settings,
                                        RangeTables& tables, uint32_t& maxWidth);

} // namespace sv
