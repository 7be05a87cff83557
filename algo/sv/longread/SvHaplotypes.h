#pragma once

// The read clips of a calling window sorted into haplotypes: by size
// against the window (group modes 1 and 2) or by alignment around seed
// clips (group mode 0), then at most two haplotypes kept, and in mode 0 the
// reads that reach in from one side only given to the haplotype their bases
// align to.

#include <cstdint>
#include <vector>

#include "algo/align/sw/LcsLength.h"
#include "algo/sv/longread/SvConsensus.h"
#include "algo/sv/longread/SvReadClips.h"

// The sequence of a clip that seeds a consensus; a clip without one is an
// internal error.
std::string seedSequence(SvReadClip& clip);

// One cluster per size group of the clips (size: clip length minus the
// window length), each seeded with a clip of the group's median size; mode
// 2 polishes every consensus once.
std::vector<HapConsensus> clusterConsensusByDist(SvCallContext& ctx, const std::vector<SvReadClip>& clips,
                                                 uint32_t start, uint32_t end, int32_t groupMode);

// Clusters grown around the first pending clip by alignment, then each
// consensus polished up to five passes. Consumes the clips.
std::vector<HapConsensus> clusterConsensus(SvCallContext& ctx, std::vector<SvReadClip>& clips);

// Keeps the two clusters with the most clips (the first of equal counts,
// the largest first); the clips of the others join the unsupporting ones.
void chooseTwoHaplotypes(std::vector<HapConsensus>& clusters, std::vector<SvReadClip>& unsupporting);

// Group mode 0: every one-sided read of the anchor map is cut once per
// cluster and joins the one cluster its clip aligns to; a clip matching
// none or several becomes unsupporting. A read whose record cannot serve
// (main record missing, or hard-clipped past the anchor) is left out.
void assignOneSidedByAlignment(SvCallContext& ctx, const ClipAnchorMap& anchors, std::vector<HapConsensus>& clusters,
                               std::vector<SvReadClip>& unsupporting);

// Whether an aligned clip matches a consensus span of consLen bases: no gap
// over max_match_gap, and enough matches for both the span and the clip.
bool clipMatches(const DiveZadaRE::Param& param, const SvReadClip& clip, int32_t consLen);

// Whether matches equal columns reach min_match_frac of len bases.
bool reachesMatchShare(const DiveZadaRE::Param& param, int32_t matches, int32_t len);

// Whether an alignment of the n-base clip text s to the consensus held by
// cons could match it. An alignment's equal columns (nMatch) are at most
// the LCS of the two texts, so false proves that the alignment would fail;
// wholeConsensus also asks for the share of the whole consensus (the
// clustering's rule; the one-sided rule's span is only known by aligning).
bool mayMatch(const DiveZadaRE::Param& param, LcsPattern& cons, const char* s, int32_t n, bool wholeConsensus);
