#pragma once

// Breakpoints whose reads overlap are merged into groups before any
// detector runs: each member gets the merged read's texts, and consuming one
// member consumes the group. Also the read support of breakpoints counted
// over their groups.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"
#include "algo/sv/detect/PackedBases.h"

namespace sv {

// The merged read of two overlapping reads, cut at each read's junction.
struct ReadOverlap {
    std::string firstBefore, firstAfter;
    std::string secondBefore, secondAfter;
    int32_t offset = 0; // where s2[0] lies in s1
};

// Lays s2 over s1 (junctions at a and b) at offsets a - b, then a - b + j
// and a - b - j for j = 1, 2, ..., and returns the first whose overlap is
// identical.
std::optional<ReadOverlap> findReadOverlap(std::string_view s1, std::string_view s2, int32_t a, int32_t b);

// Merges B into A's group (or A into B's, or both into a new group) when
// their reads overlap, directly or with B reverse complemented, and repacks
// both with the merged read. Breakpoints that both have groups already, or
// whose merged read would not fit the 16-bit lengths, are left alone.
bool mergeBreakpoints(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const MemberEntry& entryA,
                      const MemberEntry& entryB, BaseArena& arena);

// The same on texts decoded already: tA and tB are the read texts of a and
// b, rcB the reverse complement of tB (callers comparing many pairs keep
// them, and refresh both records' texts after a merge).
bool mergeBreakpoints(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const MemberEntry& entryA,
                      const MemberEntry& entryB, BaseArena& arena, const std::string& tA, const std::string& tB,
                      const std::string& rcB);

// Clears the breakpoint's group flag, or its own without a group.
inline void consume(PointMtStruct& p, std::vector<PMUGroup>& groups)
{
    if (p.group >= 0)
        groups[size_t(p.group)].alive = 0;
    else
        p.alive = 0;
}

// rct of each ungrouped record plus, once per distinct group, the rct of
// every member of that group. Null records are skipped.
int32_t groupSupport(const std::vector<PMUGroup>& groups, const BreakpointMap& breakpoints,
                     std::initializer_list<const PointMtStruct*> records);

} // namespace sv
