#pragma once

// How well a called region's reads fit its haplotypes: how many reads were
// scored, how many no haplotype explains, how many the two most supported
// haplotypes explain, and the entropy of the reads over the haplotypes.
// One line per region goes to the area-statistics file.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Haplotype;
struct ReadClip;

namespace onco {

struct AreaInfo {
    int32_t totReadCnt = 0;     // included reads whose likelihood row was scored
    int32_t poorReadCnt = 0;    // of those, the reads no haplotype explains
    int32_t diploidReadCnt = 0; // well-modelled reads of the two most supported haplotypes
    int32_t hapCnt = 0;
    int32_t phaseSpan = 0;      // the region's phase-set counter after genotyping
    double entropy = 0;         // natural log
};

// Haplotype indices by descending score; equal scores keep index order, so
// the lines do not depend on the sort.
std::vector<int32_t> haplotypeOrder(const std::vector<double>& scores);
std::vector<int32_t> haplotypeOrder(const std::vector<Haplotype*>& haplotypes);

// Fills info from the clips' rows (clips x nHaplotypes, log10, NaN first:
// not scored) and status words; tumor and others choose the reads by
// sample. False, info unchanged, when no read counted.
bool calcAreaInfo(const std::vector<ReadClip>& clips, const std::vector<double>& matrix, size_t nHaplotypes,
                  const std::vector<int32_t>& order, const std::vector<int32_t>& status, int32_t tumorSample,
                  bool tumor, bool others, AreaInfo& info);

// The line of a region: contig, 1-based start, end, then the columns of
// the file's header.
std::string areaLine(const char* contig, uint32_t start, uint32_t end, const AreaInfo& info);

} // namespace onco
