#pragma once

// Per-position steps the tumour-normal callers share once each read has one
// log10 likelihood per site allele (a row of `width` columns, column 0 the
// reference): mate-overlap resolution, the known-site look-ups and the
// diagnostic line of one read.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "algo/onco/region/SiteAlleles.h"
#include "readdata/vcf/VCFCache.h"

struct ReadClip;
class VCFRecord;

namespace onco {

// The reads of one position and their likelihood rows.
struct SiteReads {
    const std::vector<ReadClip>* clips = nullptr;
    std::vector<int32_t>* status = nullptr;
    const double* likelihoods = nullptr; // clips x width
    size_t width = 1;
    int32_t tumorSample = -1, normalSample = -1;
    const char* contig = "";
    uint32_t pos = 0;
    FILE* diagnostics = nullptr; // the debug lines, or null

    int32_t sampleOf(size_t r) const;
    bool isTumor(size_t r) const { return sampleOf(r) == tumorSample; }
    const double* row(size_t r) const { return likelihoods + r * width; }
    // "R%d %s\t%u\t%d\t%s\t%c\n" after prefix; 'N' for a read of the normal.
    void printRead(size_t r, const char* prefix = "") const;
    // "%s\t%u\t%d\t%s\t%c\n" after prefix (no read index).
    void printReadFields(size_t r, const char* prefix) const;
    void printRow(size_t r) const; // "\t%f" per column and a newline
};

// The two reads of a pair that both cover pos count once. Reads with every
// bit of `kept` take part and get `counted`; links (one entry per clip, the
// mate's index or -1) is rewritten so that each read that took part points
// to its mate or to itself. A taking-part read without likelihoods is an
// internal error (RuntimeError naming contig and position).
void resolveMateOverlaps(const SiteReads& site, std::vector<int32_t>& links, int32_t kept, int32_t counted);

// Whether the cache holds an event starting at pos; found is scratch.
bool eventStartsAt(VCFCache& cache, uint32_t pos, std::vector<const VCFCache::Event*>& found);

// dbSNP holds an event starting at pos and no COSMIC cache does; found is
// scratch.
bool germlineAtRisk(VCFCache* dbsnp, const std::vector<VCFCache*>& cosmic, uint32_t pos,
                    std::vector<const VCFCache::Event*>& found, FILE* diagnostics);

// The ID and the DB flag of the first dbSNP event at pos whose REF is ref
// and whose ALT list holds alt (symbolic alleles as their codes).
void annotateDbsnpId(VCFCache& dbsnp, uint32_t pos, std::string_view ref, std::string_view alt, VCFRecord& record,
                     std::vector<const VCFCache::Event*>& found);

} // namespace onco
