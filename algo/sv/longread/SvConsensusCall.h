#pragma once

// Structural variants from consensus haplotypes: each haplotype aligned to
// the reference, their insertions and deletions gathered per reference
// position, and every position where the alleles differ in length by
// min_sv_size or more called with its alleles, haplotype groups and read
// support. Also the window route over the clips of a window, and the two
// routes that call one candidate from its own supporting reads.

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/sv/longread/SvCandidate.h"
#include "algo/sv/longread/SvConsensus.h"
#include "algo/sv/longread/SvReadClips.h"

// One haplotype's insertion or deletion at a site.
struct SiteAllele {
    int32_t hap = 0;
    const char* refText = nullptr; // into the reference haplotype, from the site position
    int32_t refLen = 0;
    const char* alleleText = nullptr; // into the haplotype's bases
    int32_t alleleLen = 0;
    int32_t sitePad = 1;
};

using SiteMap = std::map<int32_t, std::vector<SiteAllele>>;

// Adds the insertions and deletions among events (of haplotype hap) to the
// site map; with checkBases an event with a letter other than A, C, G, T is
// skipped. An event starting where the haplotype's previous one did is
// merged into it (the longer reference and allele lengths kept).
void collectSiteEvents(int32_t hap, const Haplotype& ref, const std::vector<HaplotypeEvent>& events, SiteMap& sites,
                       bool checkBases);

// A CIGAR that opens with an insertion or deletion followed by mM becomes
// 1M, the indel, (m-1)M, the rest.
void shiftLeadingIndel(Cigar& cigar);

// Calls the region [start, end) of contig tid from its consensus haplotypes.
// ref holds the region's reference bases; reads is the region's read list
// (its first read is the haplotype records' template); unassigned clips
// come back rewritten when haplotype records are made.
void callFromConsensus(SvCallContext& ctx, int32_t tid, uint32_t start, uint32_t end, const char* refBegin,
                       const char* refEnd, const std::vector<Read*>& reads, std::vector<HapConsensus>& haps,
                       std::vector<SvReadClip>& unassigned, bool combine, bool uncheckedEvents, bool weightedSupport,
                       std::deque<SVCalledCandidate>& out);

// The clips of the window [start, end) of contig tid (the context's cache
// filled over it) grouped by group_mode into at most two haplotypes, the
// one-sided reads assigned, and the haplotypes called. 0: called; 2: fewer
// than min_dp clips. Sets last_loc to end.
int32_t callWindowClips(SvCallContext& ctx, int32_t tid, uint32_t start, uint32_t end, std::deque<SVCalledCandidate>& out);

// The two single-candidate routes.
void callLongDelByConsensus(SvCallContext& ctx, const SVCandidate& cand, std::deque<SVCalledCandidate>& out);
void callCandidateBasesByConsensus(SvCallContext& ctx, const SVCandidate& cand, std::deque<SVCalledCandidate>& out);

// The windows of the two routes: the support margin and the non-support
// margin, the read window [sExt, eExt) and the outer bounds [sExt2, eExt2).
// target is the size the supporting reads are measured against.
struct RouteWindow {
    bool ok = false; // the long-deletion guards passed
    int32_t padSupport = 0, padNonSupport = 0;
    int32_t sExt = 0, eExt = 0, sExt2 = 0, eExt2 = 0;
    int32_t target = 0;
};
// The supporting clip that seeds a route's consensus: the least (distance,
// index) pair of a non-empty list.
std::pair<int, size_t> nearestSupporting(std::vector<std::pair<int, size_t>> byDist);
// The non-supporting clip of the upper median length: (length, index) of a
// non-empty list.
std::pair<int32_t, size_t> medianLengthClip(const std::vector<SvReadClip>& clips);

RouteWindow longDelWindow(const DiveZadaRE::Param& p, const SVCandidate& c);
RouteWindow candidateWindow(const DiveZadaRE::Param& p, const SVCandidate& c);
