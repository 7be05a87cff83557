#pragma once

// Calling one candidate through its route, and calling one reference
// window from the clips of every read crossing it, after widening the
// window until both ends lie in quiet reference.

#include <cstdint>
#include <deque>
#include <vector>

#include "algo/sv/longread/SvCandidate.h"
#include "algo/sv/longread/SvReadClips.h"

// Results of callRegionBases.
enum : int32_t {
    kRegionCalled = 0,
    kRegionSkipped = 1, // too deep, or behind the previous window
    kRegionFewClips = 2,
};

// The calls of one candidate: the window route, or one of the two
// consensus routes. A breakend-like candidate with call_mode 0 throws.
void callSingleCanidate(SvCallContext& ctx, const SVCandidate& cand, std::deque<SVCalledCandidate>& out);

// The calls of the window [s, e) of contig tid, appended to out after it is
// cleared; one of the results above.
int32_t callRegionBases(SvCallContext& ctx, int32_t tid, uint32_t s, uint32_t e, std::deque<SVCalledCandidate>& out);

// The previous window's rule (overlap >= 0): false when the window ends
// by lastLoc; else a start more than overlap before lastLoc moves up to it.
bool afterLastLoc(int32_t lastLoc, int32_t overlap, uint32_t& sExt, uint32_t eExt);

// The padded window of [s, e): status holds one counter per position of
// [sPadding, ePadding).
struct LocusStatus {
    uint32_t s = 0, e = 0;
    uint32_t sPadding = 0, ePadding = 0;
    std::vector<int32_t> status;

    LocusStatus(uint32_t s, uint32_t e, uint32_t padding);
    // One read's unstable stretches: its longer indels (100 bases around
    // them) and its long clips (10 each towards the window).
    void addRead(const Read& read, int32_t minSvSize);
    // The window s - 100 to e + 100, each end moved out while its counter
    // is above the least counter of its flank.
    void callWindow(uint32_t& sExt, uint32_t& eExt) const;

private:
    void add(int64_t from, int64_t to, int32_t value);
};
