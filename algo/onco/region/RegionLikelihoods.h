#pragma once

// Read likelihoods of a somatic region: the pair-HMM alleles and the
// haplotypes' event records, which clips are scored, the scoring itself in
// chunk tasks, the model-fit mark and ZIdizodivova's mates by name.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "algo/align/pairhmm/PairHMM.h"
#include "algo/onco/region/GivenAlleles.h"

class Haplotype;
class thread_coop;
struct Timer;
struct ReadClip;

namespace onco {

// Bits of the clip status word.
enum ClipStatus : int32_t {
    CLIP_PASS_BASE_FILTER = 1,  // qualified and scored
    CLIP_PASS_MODEL_FILTER = 2, // some haplotype explains it
};

// Appends one allele per haplotype (its bases, length, isRef) and the
// haplotypes' events against ref by position: VUdizivodava2 merges
// mismatches within maxMnpDistance and adds spanning records, ZIdizodivova
// uses no merge distance and no spanning records. Events holding other
// letters than ACGT are left out. With givenOnly, only events at positions
// the map already holds are taken.
void buildAllelesAndEvents(Caller caller, const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                           int maxMnpDistance, GivenAlleleMap& events, std::vector<Allele>& alleles,
                           bool givenOnly = false);

// What decides whether a clip is scored.
struct ClipQualification {
    int32_t minClipLength = 10;
    int32_t minMapQual = 0;     // ZIdizodivova, reads not of the normal
    int32_t normalSample = -1;  // read-group sample index
    bool lengthOnly = false;    // every read by its clip length alone (Ostrel's syn mode)
};
ClipQualification qualificationOf(Caller caller, int32_t minMapQual, int32_t normalSample);

// Marks each clip: CLIP_PASS_BASE_FILTER, or a negative NaN opening its row.
// status and matrix are sized by the caller (clips x nAlleles).
void prefilterReads(Caller caller, const ClipQualification& q, const std::vector<ReadClip>& clips, size_t nAlleles,
                    std::vector<int32_t>& status, std::vector<double>& matrix);

// Sizes status and matrix, qualifies the clips and fills the rows of the
// qualified ones; large jobs run as tasks of about chunkSize cells on the
// pool (null: on this thread). debug goes to the pair-HMM; qualified (if
// set) runs between qualification and scoring with the number of tasks.
// Each task adds its own thread's time to timer and its cells to cells
// (either may be null). Returns the number of tasks.
size_t scoreRegionClips(Caller caller, const ClipQualification& q, const PairHMM* phmm, thread_coop* pool,
                        int64_t chunkSize, int debug, const std::vector<ReadClip>& clips,
                        const std::vector<Allele>& alleles, std::vector<int32_t>& status,
                        std::vector<double>& matrix, const std::function<void(size_t)>& qualified = nullptr,
                        Timer* timer = nullptr, std::atomic<uint64_t>* cells = nullptr);

// CLIP_PASS_MODEL_FILTER on every scored clip whose best haplotype is
// within -4 x min(ceil(0.02 x length), maxErrorPerRead).
void markModelFit(const std::vector<ReadClip>& clips, const std::vector<double>& matrix, size_t nAlleles,
                  double maxErrorPerRead, std::vector<int32_t>& status);

// Mate indices by read name (-1 without one): a later clip of a name pairs
// with the first clip of that name, which points at the latest.
void pairMatesByName(const std::vector<ReadClip>& clips, std::vector<int32_t>& mates);

} // namespace onco
