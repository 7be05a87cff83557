#pragma once

// The Ostrel caller's small-variant ("snv_indel") detector: the shared base
// plus its own parameters (the genotyping fractions, the syn mode and the
// syn-mode tables), the given-alleles check, a temporary VCF when the
// caller asks for one, its extra header lines and its read pre-filter.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/ostrel/SynThresholds.h"
#include "algo/onco/ostrel/ZIdizodivovaNovoBase.h"
#include "algo/onco/region/RegionLikelihoods.h"

struct ReadClip;

namespace ostrel {

// The read status word of a region (bits 0x1 and 0x2 belong to the region,
// the others to one event location).
enum ClipStatus : int32_t {
    CLIP_PASS_BASE_FILTER = onco::CLIP_PASS_BASE_FILTER, // passed the screening before the pair-HMM
    CLIP_PASS_HAP_MODEL = onco::CLIP_PASS_MODEL_FILTER,  // some haplotype explains it
    CLIP_COVERS_LOCATION = 0x4,          // reaches the current event location
    CLIP_PASS_CONTAMINATION = 0x8,       // kept by contamination downsampling
    CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10, // counts in the low-mapping-quality statistics
    CLIP_ALLELE_PASS_OVERLAP = 0x40,     // survived mate-overlap resolution
    CLIP_ANNOTATE = 0x80,                // handed to the annotators
    CLIP_MATE_COMBINED = 0x100,          // the weaker mate; its evidence is in its mate's row
};

// Least clip length of every read in syn mode, whatever min_clip_len says.
constexpr int32_t kSynMinClipLen = 30;

// Which clips the pair-HMM scores: at least min_clip_len long, and for a
// read not of the normal at least min_map_qual_clip with its mate on the
// contig; syn mode keeps every clip of at least 30 bases.
onco::ClipQualification clipQualification(const ZIdizodivovaNovoBase::Param& p, int32_t synMode,
                                          int32_t normalSample);

// Moves the detector defaults that syn mode changes; the caller's options
// are applied afterwards and may override them.
void applySynModeDefaults(ZIdizodivovaNovoBase::Param& p);

} // namespace ostrel

class ZIdizodivovaNovo : public ZIdizodivovaNovoBase {
public:
    struct Param : ZIdizodivovaNovoBase::Param {
        double sig_thresh_frac = 0.5;     // factor of the high-confidence read threshold
        double min_tumor_gl_frac = 0;     // least allele fraction of the tumour likelihoods
        double min_normal_glf_frac = 0.2; // least fraction of the normal likelihoods at the tumour fraction
        int32_t syn_mode = 0;             // 0 off, 1 to 4 syn mode
        ostrel::SynTables syn_tables;     // per-class thresholds, read in syn mode; copied into engines
    };

    ZIdizodivovaNovo(const AlgoContext& ctx, const std::string& label, const Param& param, const Inputs& inputs);
    ~ZIdizodivovaNovo() override;

    void init() override;
    void initHeader() override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    // Screens a region's read clips before the pair-HMM: a passing clip gets
    // CLIP_PASS_BASE_FILTER, a failing one a NaN opening its matrix row
    // (clips x nAlleles). Syn mode keeps every clip of at least 30 bases.
    static void prefilterReads(const Param& p, int32_t normalSample, const std::vector<ReadClip>& clips,
                               size_t nAlleles, std::vector<int32_t>& status, std::vector<double>& matrix);

    std::string pre_default;
    Param param;
};
