#pragma once

// Candidate alleles of a somatic region by position: the alleles of the
// `given` VCF in a minimal form, and the events of the region's haplotypes
// (see RegionLikelihoods.h), with their splicing into assembled haplotypes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "algo/align/sw/Cigar.h"

class AssemblyResultSet;
class GivenRecordCheck;
class Haplotype;
class VCFCache;

namespace onco {

// The two assembly-based tumour-normal callers share the region road; where
// a step differs they branch on this.
enum class Caller { VUdizivodava2, ZIdizodivova };

// One allele or event record at a position. The bases point into the
// cached VCF line, the reference or a haplotype, all of which outlive the
// region. An empty ALT stands for a site without a usable ALT (given) or for
// a haplotype covering the position with an earlier event (spanning record).
struct GivenAllele {
    int32_t haplotypeIndex = -1;
    const char* ref = nullptr;
    int32_t refLen = 0;
    const char* alt = nullptr;
    int32_t altLen = 0;
    uint32_t extension = 0; // kIndelExtension on insertions and deletions
};
constexpr uint32_t kIndelExtension = 0x80000000u;

using GivenAlleleMap = std::map<uint32_t, std::vector<GivenAllele>>;

// One given record at pos (0-based) with its FILTER, REF and ALT columns:
// entries for its usable ALTs go into map when the record lies in
// [regionStart, regionEnd) and its REF ends by windowEnd. With cutToAnchor,
// an indel of two longer alleles loses the agreeing bases after its anchor.
// True when an entry went in.
bool addGivenRecord(uint32_t pos, std::string_view filter, std::string_view ref, std::string_view alt,
                    uint32_t regionStart, uint32_t regionEnd, uint32_t windowEnd, bool includeAll,
                    GivenAlleleMap& map, bool cutToAnchor = true);

// A region whose given records are collected, and the reference bases
// [windowStart, windowEnd) around it that they are checked against.
struct GivenRegion {
    uint32_t start = 0, end = 0;
    const char* bases = nullptr;
    uint32_t windowStart = 0, windowEnd = 0;
};

// Every cached record of the given VCF over the region. A record whose REF
// disagrees with the reference is left out and noted by check; one that
// agrees takes the reference's bases as its REF (an N of REF is no base).
void collectGivenAlleles(VCFCache& given, const GivenRegion& region, bool includeAll, GivenRecordCheck& check,
                         GivenAlleleMap& map, bool cutToAnchor = true);

// The CIGAR of a haplotype whose bases at haplotype offset p were REF and
// are now ALT, from the source haplotype's CIGAR; false when the splice does
// not fall inside one aligned operation.
bool rebuildSplicedCigar(const Cigar& source, int32_t p, int32_t refLen, int32_t altLen, Cigar& out);

// Splices the given alleles into the first five haplotypes of the set (the
// reference first) and adds the new haplotypes; alleles that some
// haplotype already carries are skipped. ref is the window's reference
// haplotype.
void spliceGivenAlleles(AssemblyResultSet& set, const Haplotype& ref, const GivenAlleleMap& given,
                        int maxMnpDistance);

// Bytes the events of the positions in [from, to) need once their ALTs are
// rewritten to their position's longest REF: an event with an ALT needs
// L + ALT - REF bytes when its REF is shorter than L or it is an indel.
// Genotyping sizes its allele buffer with this once per region, so that
// rewritten alleles never move.
size_t rewrittenAlleleBytes(const GivenAlleleMap& events, uint32_t from, uint32_t to);

// Writes e's ALT rewritten to the site REF siteRef[0, L) into dst (L +
// altLen - refLen bytes): the first base (eventRef's for an indel, else the
// ALT's own), the ALT's other bases, then the site REF's bases past the
// event's REF. Returns the rewritten length.
int32_t rewriteToSiteRef(const GivenAllele& e, const char* eventRef, const char* siteRef, int32_t L, char* dst);

} // namespace onco
