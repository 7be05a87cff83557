#pragma once

// A detector context writing into memory, and planted events: the four
// clipped-read records of an inversion and the two of a deletion, cut from
// seeded random sequence.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SvDetectFixtures.h"
#include "algo/sv/detect/Detectors.h"

namespace svtest {

struct DetectorHarness {
    sv::BaseArena arena;
    sv::BreakpointMap map;
    std::vector<sv::PMUGroup> groups;
    std::vector<sv::MemberEntry> used;
    char* buffer = nullptr;
    size_t length = 0;
    FILE* file = open_memstream(&buffer, &length);
    sv::TextSink out{file, "memory"};
    sv::SvCallWriter writer{false};
    int32_t counter = 0;
    std::vector<sv::CoverageFileCache> pileups;
    std::vector<std::string> names;
    sv::CandidateLists cands;
    sv::DetectorContext ctx;

    DetectorHarness(int64_t minSize, int64_t maxSize)
        : ctx{map, groups, used, out, writer, counter, pileups, names, cands, minSize, maxSize}
    {
    }
    ~DetectorHarness()
    {
        std::fclose(file);
        std::free(buffer);
    }
    std::string text()
    {
        std::fflush(file);
        return std::string(buffer, length);
    }
};

// Inversion of genome bases [s, e) (0-based): L1 and R1 at s + 1, L2 and
// (withR2) R2 at e + 1, in position order. tmapq1 and tmapq2 are each
// site's summed mapping quality over 10 reads.
inline void plantInversion(std::vector<sv::PointMtStruct>& v, sv::BaseArena& arena, size_t s, size_t e,
                           int32_t tmapq1, int32_t tmapq2, bool withR2)
{
    const std::string g = randomBases(e + 200, 17);
    const auto rc = [](const std::string& t) { return sv::reverseComplement(t); };
    const uint32_t p1 = uint32_t(s + 1), p2 = uint32_t(e + 1);
    v.push_back(breakpoint('L', p1, rc(g.substr(e, 30)), g.substr(s, 50), arena, 10, tmapq1));
    v.push_back(breakpoint('R', p1, rc(g.substr(e - 30, 30)), g.substr(s - 50, 50), arena, 10, tmapq1));
    v.push_back(breakpoint('L', p2, rc(g.substr(s, 30)), g.substr(e, 50), arena, 10, tmapq2));
    if (withR2) v.push_back(breakpoint('R', p2, rc(g.substr(s - 30, 30)), g.substr(e - 50, 50), arena, 10, tmapq2));
}

// A right-clipped record S at sPos and a left-clipped record O at oPos whose
// reads join with t bases of microhomology: v gets S, then O.
inline void plantDeletion(std::vector<sv::PointMtStruct>& v, sv::BaseArena& arena, uint32_t sPos, uint32_t oPos,
                          int t, int32_t tmapqS, int32_t tmapqO)
{
    const std::string x = randomBases(50, 21), y = randomBases(30, 22), z = randomBases(40, 23);
    v.push_back(breakpoint('R', sPos, y, x, arena, 10, tmapqS));
    v.push_back(breakpoint('L', oPos, x.substr(size_t(20 - t), 30), x.substr(size_t(50 - t)) + y + z, arena, 10,
                           tmapqO));
}

} // namespace svtest
