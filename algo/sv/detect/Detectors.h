#pragma once

// The detectors that turn breakpoints of one contig into calls: an
// inversion from two breakpoint sites, a deletion or tandem duplication
// from a right-clipped and a left-clipped breakpoint. Each either writes a
// call or, when the mapping quality around it is too low to trust, files a
// JunctionCandidate for realignment; either way its breakpoints are
// consumed and its junction sequences join the used-sequence list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"
#include "algo/sv/detect/CoveragePileup.h"
#include "algo/sv/detect/SvText.h"

namespace sv {

// Candidates for realignment: single-sequence and two-sequence lists of the
// inversion ("IS", "ID") and deletion/duplication ("DS", "DD") detectors.
struct CandidateLists {
    std::vector<JunctionCandidate> inversionSingle;
    std::vector<JunctionCandidate> inversionDouble;
    std::vector<JunctionCandidate> delDupSingle;
    std::vector<JunctionCandidate> delDupDouble;
};

// What the detectors read and fill; owned by the detection driver, used on
// its thread only.
struct DetectorContext {
    BreakpointMap& breakpoints;
    std::vector<PMUGroup>& groups;
    std::vector<MemberEntry>& usedSequences;
    TextSink& out;
    SvCallWriter& writer;
    int32_t& svCounter;
    std::vector<CoverageFileCache>& pileups;
    const std::vector<std::string>& pileupNames;
    CandidateLists& candidates;
    int64_t minSize = 0;
    int64_t maxSize = 0;
};

// Below this mean mapping quality a site is left to realignment.
inline constexpr double kLowMapq = 5.0;

// tmapq / rct; 0 for an absent record (or one without reads).
inline double meanMapq(const PointMtStruct* p)
{
    return p && p->rct > 0 ? double(p->tmapq) / double(p->rct) : 0.0;
}

// Junction sequences of an inversion seen from one side only.
struct InversionJunctions {
    std::string j1, j2;
    int32_t o1 = 0, o2 = 0;
};

// Joins the read texts of site X (rx, lx) and site Y (ry, ly); absent reads
// are null. fromFirst: X is the first site.
std::optional<InversionJunctions> joinInversionJunctions(const std::string* rx, const std::string* lx,
                                                         const std::string* ry, const std::string* ly, int32_t aX,
                                                         int32_t cX, int32_t aY, int32_t cY, bool fromFirst);

// Site 1 is the record at i and, unless firstSingle, the one at i + 1; site
// 2 likewise from j. True when the sites formed an inversion (written,
// listed or out of the size range).
bool detectInversion(DetectorContext& ctx, std::vector<PointMtStruct>& points, size_t i, size_t j,
                     const std::string& contig, bool firstSingle, bool secondSingle, bool echo, int64_t maxGap);

// s: the right-clipped record, o: the left-clipped one. True when their
// reads join with at most 10 bases of microhomology.
bool detectDeletionDuplication(DetectorContext& ctx, PointMtStruct& s, PointMtStruct& o, const std::string& contig,
                               const std::string& otherContig, bool realignLowQuality);

} // namespace sv
