/*
 * Puts a thin layer over the shared small-variant detector. The constructor lets the base check
 * and complete its parameter block, takes that block back into the wider one kept here, then
 * checks and opens the given-alleles VCF and adjusts the pair-HMM. init settles the output name
 * before the base opens it, and the base's init reaches initHeader here through virtual dispatch.
 * The free functions hold what syn mode changes, and prefilterReads applies the clip rule among
 * them to the reads of a region.
 */
#include "algo/onco/ostrel/ZIdizodivovaNovo.h"

#include <cstdio>

#include "algo/align/pairhmm/PairHMM.h"
#include "algo/onco/ostrel/ZIdizodivovaNovoEngine.h"
#include "algo/onco/region/CallerSetup.h"
#include "base/Error.h"
#include "readdata/io/OutputFile.h"

namespace ostrel {

// Has to run after applyDetectorPreset, which sets pcr_indel_model and assemble_mode to 1 and
// would undo the 0 and 4 written here.
void applySynModeDefaults(ZIdizodivovaNovoBase::Param& p)
{
    p.pcr_indel_model = 0;
    // The bits are added, not assigned, so filter bits already set survive: the construction value
    // 4 becomes 4 | 1 | 2 = 7.
    p.param_flags |= ZIdizodivovaNovoBase::kNoMapqCap | ZIdizodivovaNovoBase::kIgnoreNormalLodLoc;
    p.min_map_qual = p.min_map_qual_active = p.min_map_qual_clip = 6;
    p.assemble_mode = 4;
    p.max_error_per_read = 3.0;
}

onco::ClipQualification clipQualification(const ZIdizodivovaNovoBase::Param& p, int32_t synMode, int32_t normalSample)
{
    onco::ClipQualification q{p.min_clip_len, p.min_map_qual_clip, normalSample};
    // With the preset min_clip_len of 10, a 25-base clip is long enough when synMode is 0 but too
    // short otherwise, because 30 replaces the 10.
    if (synMode != 0) {
        // Low-mapping-quality reads stay in; the genotyping tells them apart.
        q.minClipLength = kSynMinClipLen;
        q.lengthOnly = true;
    }
    return q;
}

} // namespace ostrel

// param hides the base's field of the same name, so two blocks exist: base methods read theirs,
// methods of this class read this one. They are aligned once, in the body, and a later change to
// one does not reach the other.
ZIdizodivovaNovo::ZIdizodivovaNovo(const AlgoContext& ctx, const std::string& label, const Param& p,
                                   const Inputs& inputs)
    : ZIdizodivovaNovoBase(ctx, label, p, inputs), pre_default(inputs.pre_default), param(p)
{
    // The base block as set-up left it (the forced read masks), the extra fields as given.
    static_cast<ZIdizodivovaNovoBase::Param&>(param) = ZIdizodivovaNovoBase::param;
    // The base block has no syn_mode field, so code that sees only the base class needs this copy.
    synMode = param.syn_mode;
    if (!inputs.given.empty()) {
        if (!onco::resourceContigsAgree(inputs.given, ctx.reference))
            throw InvalidArgument(name + ": contigs in vcf " + inputs.given +
                                  " are not compatible with the reference");
        given = inputs.given;
        givenReader = std::make_unique<VCFCache>(given);
    }
    // Reads are never dropped as poorly modelled inside the pair-HMM.
    (void)pairHmm->setParams({{"filterPoorlyModeledRead", 0.0}});
}

ZIdizodivovaNovo::~ZIdizodivovaNovo() = default;

void ZIdizodivovaNovo::init()
{
    if (context.mode == kModeNonTraversal || context.mode == kModeHelp) return;
    // ".vcf.gz" is kept: 7 characters of suffix.
    if (!pre_default.empty()) {
        // output has to change before the base's init runs, because that call opens the VCF.
        output = Algo::tempfile(context.tempDir, pre_default, 7);
        registerIndexesOf(output);
    }
    try {
        ZIdizodivovaNovoBase::init();
    } catch (...) {
        // Only a temporary made above is removed; without pre_default, output is the path the
        // caller gave and is left alone.
        if (!pre_default.empty()) std::remove(output.c_str());
        throw;
    }
    trimSettings.protectIndels = true;
    trimSettings.widenByDeletions = true;
}

void ZIdizodivovaNovo::initHeader()
{
    ZIdizodivovaNovoBase::initHeader();
    addInfoAnnotation("FS");
    addInfoAnnotation("SOR");
    header.addFormat("AFDP", "1", "Integer", "\"Read depth to calculate AF\"");
    header.addFormat("DPHC", "1", "Integer", "\"Read depth of high confidence alt and ref\"");
    header.addFormat("ALTHC", "1", "Integer", "\"Depth of high confidence alt\"");
    // The low-mapping-quality FORMAT fields are declared whatever syn_mode is; only the INFO
    // fields of that kind depend on it, below.
    header.addFormat("AFLOWMQ", "1", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\"");
    header.addFormat("AFDPLOWMQ", "1", "Integer", "\"Read depth to calculate AF with low mapq reads\"");
    header.addFormat("DPHCLOWMQ", "1", "Integer",
                     "\"Read depth of high confidence alt and ref with low mapq reads\"");
    header.addFormat("ALTHCLOWMQ", "1", "Integer", "\"Depth of high confidence alt with low mapq reads\"");
    header.addInfo("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
    header.addInfo("PV", "1", "Float", "\"Fisher's exact test p-value\"");
    header.addInfo("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
    // Every syn mode writes these values, so every syn mode declares them.
    if (param.syn_mode >= 1 && param.syn_mode <= 4) {
        header.addInfo("NLODLOWMQ", "1", "Float", "\"Normal LOD score with low mapq reads\"");
        header.addInfo("NLODFLOWMQ", "1", "Float", "\"Normal LOD score at tumor frac with low mapq reads\"");
        header.addInfo("TLODLOWMQ", "1", "Float", "\"Tumor LOD score with low mapq reads\"");
        header.addInfo("PVLOWMQ", "1", "Float", "\"Fisher's exact test p-value for reads with lowmq\"");
        header.addInfo("PVLOWMQ2", "1", "Float",
                       "\"Fisher's exact test p-value for high-confidence reads with lowmq\"");
    }
}

Algo::Engine* ZIdizodivovaNovo::newEngine(const AlgoContext& ctx)
{
    return new ZIdizodivovaNovoBase::Engine(ctx, this);
}

void ZIdizodivovaNovo::prefilterReads(const Param& p, int32_t normalSample, const std::vector<ReadClip>& clips,
                                      size_t nAlleles, std::vector<int32_t>& status, std::vector<double>& matrix)
{
    // The NaN that opens a failing clip's row is the same mark by which selectHaplotypes
    // recognises an excluded read.
    onco::prefilterReads(onco::Caller::ZIdizodivova, ostrel::clipQualification(p, p.syn_mode, normalSample), clips,
                         nAlleles, status, matrix);
}
