#pragma once

// Hand-made breakpoints for the detector tests: a seeded random genome and
// records cut from it as the evidence step would report them.

#include <cstdint>
#include <random>
#include <string>

#include "algo/sv/detect/Breakpoint.h"
#include "algo/sv/detect/PackedBases.h"

namespace svtest {

inline std::string randomBases(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() & 3];
    return s;
}

// A record with its texts as they appear in the read; mean mapping quality
// 60 unless set.
inline sv::PointMtStruct breakpoint(char side, uint32_t pos, const std::string& clip, const std::string& anchor,
                                    sv::BaseArena& arena, int32_t rct = 10, int32_t tmapq = 600)
{
    sv::PointMtStruct p;
    p.side = side;
    p.pos = pos;
    p.end = pos + 1;
    p.rct = rct;
    p.tmapq = tmapq;
    p.rd = 30;
    sv::packBreakpoint(p, clip, anchor, arena);
    return p;
}

} // namespace svtest
