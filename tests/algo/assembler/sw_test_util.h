#pragma once

// Helpers for the Smith-Waterman tests: run any engine by name and compare
// whole results.

#include "algo/assembler/SWEngines.h"
#include "algo/assembler/SmithWaterman.h"

#include <ostream>
#include <string>
#include <vector>

namespace swtest {

struct Outcome {
    std::string cigar;
    int score = 0, offset = 0, refEnd = 0, altEnd = 0;
    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o)
{
    return os << o.cigar << " off=" << o.offset << " score=" << o.score << " end=" << o.refEnd << ","
              << o.altEnd;
}

inline Outcome toOutcome(const SMITHWATERMAN::SWAlignmentResult& r)
{
    return {r.cigar->toString(), r.score, r.alignmentOffset, r.refEnd, r.altEnd};
}

inline Outcome run(SMITHWATERMAN::SWEngine& e, const std::string& ref, const std::string& alt,
                   const SMITHWATERMAN::Parameters& p, int strategy)
{
    Cigar cig;
    SMITHWATERMAN::SWAlignmentResult r(&cig);
    e.align(r, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()), p, strategy);
    return toOutcome(r);
}

// Every engine this processor can run.
inline std::vector<std::string> engineNames()
{
    std::vector<std::string> names = {"orig", "base-ra", "base-ar", "sse2-ra", "sse2-ar"};
    if (SMITHWATERMAN::cpuHasSse41()) {
        names.push_back("sse4-ra");
        names.push_back("sse4-ar");
    }
    return names;
}

inline SMITHWATERMAN::Parameters assemblyParams() { return SMITHWATERMAN::Parameters(200, -150, -260, -11); }

} // namespace swtest
