#pragma once

// Realignment of a somatic region's scored clips to their best haplotype,
// expressed against the reference, and the region's debug BAM records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "algo/onco/region/GivenAlleles.h"
#include "algo/vcall/base/RegionReads.h"

class HapBamWriter;
class Haplotype;
struct ReadClip;

namespace onco {

// isRef + 1 - CIGAR elements (isRef alone for an empty CIGAR): the fewer
// indels and clips, the higher.
std::vector<int32_t> haplotypeScores(const std::vector<Haplotype*>& haplotypes);

// The haplotype a clip goes to from its likelihood row. VUdizivodava2
// prefers, among the haplotypes within 0.2 of the best when a second one
// is that close, the highest score; ZIdizodivova takes the first best.
size_t pickHaplotype(Caller caller, const double* row, size_t n, const std::vector<int32_t>& scores);

// Realigns every scored clip (row not opening with NaN) in place: its read
// becomes a RealignedRead owned by made[r] and the clip covers that read.
// A clip without a Smith-Waterman placement, or whose composed alignment
// does not cover exactly its bases, keeps its read. Returns how many clips
// were kept for the second reason.
size_t realignClips(Caller caller, const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                    const std::vector<double>& matrix, std::vector<ReadClip>& clips,
                    std::vector<std::unique_ptr<RealignedRead>>& made);

// One clip's composed alignment against the reference: start and CIGAR
// (hard clips included for VUdizivodava2); false when it cannot be placed.
// lengthFault is set when a CIGAR does not cover the clip's bases.
bool composeAlignment(Caller caller, const Haplotype& ref, const Haplotype& hap, const ReadClip& clip,
                      int64_t& start, Cigar& cigar, bool& lengthFault);
// The same with the intermediate CIGARs in the caller's buffers, so that a
// region's clips reuse them.
struct AlignmentScratch {
    Cigar sw, composed;
};
bool composeAlignment(Caller caller, const Haplotype& ref, const Haplotype& hap, const ReadClip& clip,
                      int64_t& start, Cigar& cigar, bool& lengthFault, AlignmentScratch& scratch);

// What realignment keeps from region to region: the realigned reads by
// clip, the earlier regions' reads for reuse and the CIGAR buffers. Once
// regions of a size have passed, realigning allocates nothing per read.
struct RealignBuffers {
    std::vector<std::unique_ptr<RealignedRead>> made; // by clip; null: the clip kept its read
    std::vector<std::unique_ptr<RealignedRead>> spare;
    AlignmentScratch scratch;
    Cigar cigar;
};
// realignClips with the reads in buffers.made; what made held before is
// reused.
size_t realignClips(Caller caller, const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                    const std::vector<double>& matrix, std::vector<ReadClip>& clips, RealignBuffers& buffers);

// The region's haplotype and read records on the debug BAM, flushing what
// lies before the region start less 100.
void queueHaplotypeBamRecords(HapBamWriter& writer, uint32_t regionStart, const Haplotype& ref,
                              const std::vector<Haplotype*>& haplotypes, const std::vector<ReadClip>& clips,
                              const std::vector<std::unique_ptr<RealignedRead>>& made,
                              const std::vector<double>& matrix);

// The small-variant detector's form: only a clip that some haplotype
// explains keeps its realigned read (the others go as aligned, haplotype
// -1), the MAPQ follows novoDebugMapq, and a record before the window is
// an internal error naming contig.
void queueNovoHaplotypeBamRecords(HapBamWriter& writer, const char* contig, uint32_t regionStart,
                                  const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                                  const std::vector<ReadClip>& clips,
                                  const std::vector<std::unique_ptr<RealignedRead>>& made,
                                  const std::vector<double>& matrix, const std::vector<int32_t>& status);

// The debug MAPQ of a read with its likelihood row over n haplotypes: its
// own when the row was never scored (NaN first), 10 x (best - second) for
// a realigned read some haplotype explains, capped to 0..254 (255 means
// unknown, and the value must not wrap), else 0; 0 without a second value.
int novoDebugMapq(const double* row, size_t n, bool realignedAndExplained, int own);

} // namespace onco
