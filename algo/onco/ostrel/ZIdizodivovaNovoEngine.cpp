#include "algo/onco/ostrel/ZIdizodivovaNovoEngine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/core/ReadFilterChain.h"
#include "algo/onco/ostrel/ZIdizodivovaNovo.h"
#include "algo/onco/region/TNnovoAnnotators.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "readdata/reads/Read.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace {

Logger logger("Onco2Algo");

std::mutex& regionDebugMutex()
{
    static std::mutex m;
    return m;
}

onco::LocusRules locusRulesOf(const ZIdizodivovaNovoBase& algo)
{
    const ZIdizodivovaNovoBase::Param& p = algo.param;
    onco::LocusRules rules;
    rules.tumorSample = algo.tumorId;
    rules.minMapQual = p.min_map_qual_active;
    rules.minBaseQual = p.min_base_qual;
    rules.minTumorAlleleFrac = p.min_tumor_allele_frac;
    rules.minInitTumorLod = p.min_init_tumor_lod;
    rules.minNormalLodActive = p.min_normalLOD_active;
    rules.maxNormalAltActive = p.max_normalAlt_active;
    rules.maxFisherPv = p.max_fisher_pv_active;
    rules.haveNormal = !algo.normalName.empty();
    rules.skipNormal = p.on(ZIdizodivovaNovoBase::kIgnoreNormalLodLoc);
    return rules;
}

} // namespace

ZIdizodivovaNovoBase::Result::~Result() { delete inner; }

ZIdizodivovaNovoBase::Engine::Engine(const AlgoContext& ctx, ZIdizodivovaNovoBase* owner)
    : SomaticRegionEngine(ctx, owner, owner->param.resample_read_len), onco::LocusEvidence(locusRulesOf(*owner)),
      algo(owner), param(owner->param), readFilters(owner->readFilters->clone(ctx)), tumorId(owner->tumorId),
      normalId(owner->normalId), outputs(owner->name, !owner->areaInfoPath.empty(), owner->hapBamWriter.get())
{
    givenAtStartOnly = true;
    road.caller = onco::Caller::ZIdizodivova;
    onco::SomaticAssemblySettings& a = road.assembly;
    a.caller = road.caller;
    a.assembleMode = param.assemble_mode;
    a.resampleDepth = param.resample_depth;
    a.kmerSizes = param.kmer_sizes.empty() ? std::vector<int32_t>{10, 25} : param.kmer_sizes;
    a.minBaseQual = param.min_base_qual_asm;
    a.pruneFactor = param.prune_factor;
    a.pruneInitErr = param.prune_init_err;
    a.pruneMinLod = param.prune_min_lod;
    a.pruneMinSeedLod = param.prune_min_seed_lod;
    a.pruneMaxVariants = param.prune_max_variants;
    a.adaptivePruning = true;
    a.givenHaplotypes = true;
    a.maxMnpDistance = 0;
    onco::FeatureGraphBlock fg;
    fg.first = param.fg_read_param;
    fg.minMapQual = param.min_map_qual;
    fg.minBaseQual = param.fg_min_base_qual;
    fg.minDepth = param.fg_min_depth;
    fg.minIndelSupport = param.fg_min_indel_support;
    fg.minIndelRatio = param.fg_min_indel_ratio;
    fg.minSnpSupport = param.fg_min_snp_support;
    fg.minSnpRatio = param.fg_min_snp_ratio;
    fg.minScaffoldSupport = param.fg_min_scaffold_support;
    fg.maxHaplotype = param.fg_max_haplotype;
    fg.flag = param.carried_flag != 0;
    fg.extendSoftclip = param.fg_extend_softclip != 0;
    fg.extendSoftclipThresh = param.fg_extend_softclip_thresh;
    a.featureGraph = onco::featureGraphSettings(fg);
    road.trim = owner->trimSettings;
    road.minBaseQual = param.min_base_qual;
    road.clipFlags = param.trim_flags;
    road.clipByMinBq = param.clip_by_minbq != 0;
    road.minMapQual = param.min_map_qual;
    road.normalSample = normalId;
    road.phmmChunkSize = param.phmm_chunk_size;
    road.maxErrorPerRead = param.max_error_per_read;
    road.phmm = owner->pairHmm.get();
    road.pool = ctx.pool;
    road.logger = &logger;
    road.debugLevel = [owner](const char* c, uint32_t s, uint32_t e) { return owner->debugLevelAt(c, s, e); };
    road.debugMutex = &regionDebugMutex();
    road.lengthFaults = &owner->realignLengthFaults;
    road.pairHmmCells = &owner->pairHmmCells;
    road.stageTimers[0] = getTimer((owner->name + " assembly").c_str());
    road.stageTimers[1] = getTimer((owner->name + " pairhmm").c_str());
    road.stageTimers[2] = getTimer((owner->name + " realign").c_str());
    road.qualification = ostrel::clipQualification(param, owner->synMode, normalId);
    road.linkOverlappingMates = param.keep_overlap != 0;
    road.givenOnly = owner->givenReader != nullptr;
    road.novoDiagnostics = true;
    road.assembled = [this](const onco::RegionAssembled& done) { traceAssembled(done); };
    road.hapBam = outputs.hapBam();
    road.novoDebugRecords = true;
    road.genotype = [this](onco::RegionCall& call) {
        traceCall(call);
        regionCalled(call);
    };
    if (const auto* novo = dynamic_cast<const ZIdizodivovaNovo*>(owner)) {
        fractions.minTumorGlFrac = novo->param.min_tumor_gl_frac;
        fractions.minNormalGlfFrac = novo->param.min_normal_glf_frac;
        fractions.sigThreshFrac = novo->param.sig_thresh_frac;
    }
    locationTimer = getTimer((owner->name + " location steps").c_str());
}

ZIdizodivovaNovoBase::Engine::~Engine() = default;

void ZIdizodivovaNovoBase::Engine::begin()
{
    SomaticRegionEngine::begin(); // the scan window, the track and the given cursor
    trace.clear();
    outputs.begin(outputs.wantsArea() ? tempfile(algo->areaInfoPath, 0) : std::string(),
                  outputs.hapBam() ? tempfile(algo->hapBamPath, 0) : std::string());
}

Algo::Result* ZIdizodivovaNovoBase::Engine::done()
{
    finishRegions();
    readFilters->advance(UINT32_MAX);
    auto result = std::make_unique<Result>();
    result->inner = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    result->trace.swap(trace);
    outputs.done(result->areaPart, result->hapBamPart);
    return result.release();
}

void ZIdizodivovaNovoBase::Engine::beforeRanges() { readFilters->advance(start); }

void ZIdizodivovaNovoBase::Engine::fetchRangeReads(uint32_t lo, uint32_t hi, std::vector<Read*>& reads)
{
    readFilters->fetch(lo, hi, reads);
}

void ZIdizodivovaNovoBase::Engine::prepareRange(uint32_t lo, uint32_t hi)
{
    prepareLoci(lo, hi, refBases.data() + (lo - static_cast<uint32_t>(refStart)));
    const char* contig = context->shard.contig;
    const onco::DebugLoci& loci = algo->debugLoci;
    if (loci.empty() || (loci.setting() & 0xc0) == 0 || loci.level(contig, lo, hi) == 0) return;
    debugRange = true;
    for (size_t j = 0; j < hi - lo; ++j) {
        const uint32_t x = lo + static_cast<uint32_t>(j);
        lociRecords[j].marks |= (loci.level(contig, x, x + 1) & 0xffff) << 1;
    }
}

void ZIdizodivovaNovoBase::Engine::judgeRange(uint32_t lo, uint32_t hi, std::vector<Read*>& reads)
{
    judgeLoci(lo, hi, reads);
}

void ZIdizodivovaNovoBase::Engine::rangeDone(uint32_t lo, uint32_t hi, const double*, const int32_t*, bool hadReads)
{
    if (!hadReads || !debugRange || (algo->debugLoci.setting() & 0x40) == 0) return;
    reportLoci(context->shard.contig, lo, hi, refBases.data()); // the interval mask by now
}

bool ZIdizodivovaNovoBase::Engine::loadRegion(const Locus& window, std::vector<Read*>& reads)
{
    refBases.assign(window.end > window.start ? window.end - window.start : 0, 0);
    const int got =
        refBases.empty() ? 0 : context->reference->read(window.contig, window.start, window.end, refBases.data());
    if (got <= 0) return false;
    refBases.resize(static_cast<size_t>(got));
    for (char& c : refBases) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    refStart = static_cast<int>(window.start);
    refEnd = refStart + got;
    readFilters->fetch(window.start, static_cast<uint32_t>(refEnd), reads);
    return true;
}

void ZIdizodivovaNovoBase::Engine::collectGiven(const Locus& region, uint32_t windowEnd, onco::GivenAlleleMap& given)
{
    if (!givenCursor) return;
    givenCursor->load(region.start, region.end);
    onco::collectGivenAlleles(*givenCursor, region.start, region.end, windowEnd, false, given, false);
}

void ZIdizodivovaNovoBase::Engine::processRegion(const Locus& piece)
{
    if (!claimRegion(piece)) return;

    Locus window = onco::paddedWindow(piece, contigLength);
    regionReads.clear();
    if (!loadRegion(window, regionReads)) return; // nothing to assemble against
    window.end = static_cast<uint32_t>(refEnd);
    onco::GivenAlleleMap given;
    collectGiven(piece, window.end, given);
    if (givenCursor && given.empty()) {
        regionReads.clear();
        return;
    }
    const int32_t depth = static_cast<int32_t>(coverageWindow.minWindowAverage(piece.start, piece.end));
    coverageWindow.advance(piece.end);
    onco::processRegionReads(road, piece, window, refBases, regionReads, depth, given);
    regionReads.clear();
}

void ZIdizodivovaNovoBase::Engine::regionCalled(const onco::RegionCall& call)
{
    const Shard& shard = context->shard;
    outputs.regionCalled(shard.contig, call, tumorId, shard.start, shard.end);
}

void ZIdizodivovaNovoBase::Engine::traceAssembled(const onco::RegionAssembled& done)
{
    if (!algo->tracing()) return;
    const Locus& r = *done.region;
    appendf(trace, "REGION\t%s\t%u\t%u\t%u\t%u\t%d\t%zu\t%zu\n", r.contig, r.start + 1, r.end, done.calling.start + 1,
            done.calling.end, done.depth, done.clips, done.haplotypes->size());
    for (const Haplotype* h : *done.haplotypes) {
        appendf(trace, "HAP\t%d\t%d\t", h->loc.start + 1, h->isRef ? 1 : 0);
        trace.append(h->bases, h->length);
        trace += '\t';
        trace += h->cigar.toString();
        trace += '\n';
    }
}

void ZIdizodivovaNovoBase::Engine::traceCall(onco::RegionCall& call)
{
    if (!algo->tracing()) return;
    const std::vector<int32_t>& status = *call.status;
    const size_t base = size_t(std::count_if(status.begin(), status.end(),
                                             [](int32_t s) { return (s & ostrel::CLIP_PASS_BASE_FILTER) != 0; }));
    const size_t model = size_t(std::count_if(status.begin(), status.end(),
                                              [](int32_t s) { return (s & ostrel::CLIP_PASS_HAP_MODEL) != 0; }));
    appendf(trace, "READS\t%zu\t%zu\t%zu\t%zu\n", call.clips->size(), base, model, call.realigned);
    ostrel::EventAlleles::Inputs in;
    in.clips = call.clips;
    in.matrix = call.matrix;
    in.status = call.status;
    in.haplotypes = call.alleles->size();
    in.givenOnly = givenCursor != nullptr;
    in.keepOverlap = param.keep_overlap != 0;
    in.tumorSample = tumorId;
    const uint32_t lo = static_cast<uint32_t>(refStart), hi = static_cast<uint32_t>(refEnd);
    for (auto& [pos, events] : *call.given) {
        in.refAt = pos >= lo && pos < hi ? refBases.data() + (pos - lo) : nullptr;
        const bool called = locationAlleles.calc(pos, events, in);
        const ostrel::EventAlleles& a = locationAlleles;
        appendf(trace, "LOC\t%u\t", pos + 1);
        trace.append(a.ref ? a.ref : "", size_t(a.ref ? a.refLen : 0));
        trace += '\t';
        for (size_t k = 0; k < a.sortedAlts.size(); ++k) {
            if (k) trace += ',';
            trace += a.alts[a.sortedAlts[k]];
        }
        if (a.sortedAlts.empty()) trace += '.';
        appendf(trace, "\t%zu\n", a.covering);
        if ((called || givenCursor) && algo->synMode == 0) traceLocation(call, pos);
    }
}

ostrel::LocationReads ZIdizodivovaNovoBase::Engine::locationReads(const onco::RegionCall& call, uint32_t pos)
{
    ostrel::LocationReads at;
    at.clips = call.clips;
    at.status = call.status;
    at.likelihoods = locationAlleles.readLikelihoods.data();
    at.width = locationAlleles.alts.size() + 1;
    at.tumorSample = tumorId;
    at.normalSample = normalId;
    at.contig = context->shard.contig;
    at.pos = pos;
    at.diagnostics = (call.level & 0x100) ? stderr : nullptr;
    return at;
}

void ZIdizodivovaNovoBase::Engine::traceLocation(onco::RegionCall& call, uint32_t pos)
{
    using namespace ostrel;
    TimerScope timing(locationTimer);
    const EventAlleles& a = locationAlleles;
    const LocationReads at = locationReads(call, pos);
    std::vector<int32_t>& status = *call.status;

    alleleTexts.assign(1, std::string(a.ref ? a.ref : "", size_t(a.ref ? a.refLen : 0)));
    alleleTexts.insert(alleleTexts.end(), a.alts.begin(), a.alts.end());
    DownsampleFractions df;
    df.tumor = param.tumor_contamination_frac;
    df.normal = param.normal_contamination_frac;
    df.mode = param.contamination_downsample_mode;
    df.tumorName = algo->tumorName.c_str();
    df.normalName = algo->normalName.c_str();
    applyContaminationDownsample(at, a.readLikelihoods, alleleTexts, df);

    if (param.keep_overlap) {
        for (int32_t& s : status)
            if (s & CLIP_PASS_CONTAMINATION) s |= CLIP_ALLELE_PASS_OVERLAP;
    } else {
        mateLinks.assign(status.size(), -1);
        if (call.mates) std::copy_n(call.mates->begin(), std::min(mateLinks.size(), call.mates->size()), mateLinks.begin());
        onco::resolveMateOverlaps(at, mateLinks, CLIP_PASS_CONTAMINATION, CLIP_ALLELE_PASS_OVERLAP);
    }

    if (at.diagnostics) std::fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n", at.diagnostics);
    calcTNInfo(at, CLIP_ALLELE_PASS_OVERLAP, tnInfo, false, fractions);
    if (at.diagnostics) std::fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", at.diagnostics);
    calcTNInfo(at, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, tnInfoLowMq, false, fractions);

    const size_t nAlt = a.alts.size();
    auto passes = [&](size_t alt) {
        return givenCursor || (tnInfo.tlod(alt) >= double(param.min_init_tumor_lod) &&
                               (normalId == -1 || tnInfo.nlod(alt) >= param.min_init_normal_lod));
    };
    int numPass = 0, callIdx = -1;
    for (size_t k = 1; k <= nAlt; ++k)
        if (passes(k)) {
            ++numPass;
            callIdx = int(k) - 1;
        }
    if (at.diagnostics) std::fprintf(at.diagnostics, "numPass %d call_alt_idx %d\n", numPass, callIdx);
    if (numPass == 0) return;

    const bool multi = numPass > 1;
    const std::string& tumorName = algo->tumorName;
    const std::string& normalName = algo->normalName;
    const uint32_t lo = uint32_t(refStart);
    for (size_t k = 1; k <= nAlt; ++k) {
        if (!passes(k)) continue;
        if (at.diagnostics) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n", at.diagnostics);
        calcAltRefCnt(at, CLIP_ALLELE_PASS_OVERLAP, k - 1, altRefCounts, multi, fractions.sigThreshFrac);
        if (tnInfo.refCount[k - 1] + tnInfo.altCount[k - 1] == 0 && !givenCursor) continue;
        markAnnotated(status);
        VCFRecord scratch;
        annotateAllele(call, pos, k - 1, scratch);

        // The event's own alleles, without the padding to the location's REF.
        const onco::GivenAllele& e = *a.introducing[k - 1];
        const int32_t pad = a.refLen - e.refLen;
        std::string ref, alt;
        if (pad > 0 && pos >= lo && pos - lo + size_t(e.refLen) <= refBases.size()) {
            ref.assign(refBases.data() + (pos - lo), size_t(e.refLen));
            alt = a.alts[k - 1].substr(0, a.alts[k - 1].size() - size_t(pad));
        } else {
            ref.assign(e.ref, size_t(e.refLen));
            alt.assign(e.alt, size_t(e.altLen));
        }
        appendf(trace, "TN\t%u\t%s\t%s\t%.2f\t%.2f\t%.2f\t%g\t%d\t%d", pos + 1, ref.c_str(), alt.c_str(),
                tnInfo.tlod(k), tnInfo.nlod(k), tnInfo.nlodf(k), tnInfo.af[k - 1], altRefCounts[0], altRefCounts[6]);
        for (const char* key : {"AD", "QSS"})
            for (const std::string* sample : {&tumorName, &normalName}) {
                trace += '\t';
                const auto column = scratch.format.find(*sample);
                const VCFRecord::Values* values = nullptr;
                if (!sample->empty() && column != scratch.format.end()) {
                    const auto v = column->second.find(key);
                    if (v != column->second.end()) values = &v->second;
                }
                if (!values || values->empty()) {
                    trace += '.';
                    continue;
                }
                for (size_t i = 0; i < values->size(); ++i) {
                    if (i) trace += ',';
                    trace += (*values)[i];
                }
            }
        trace += '\n';
    }
}

void ZIdizodivovaNovoBase::Engine::annotateAllele(onco::RegionCall& call, uint32_t pos, size_t alt, VCFRecord& record)
{
    using namespace ostrel;
    EventAlleles& a = locationAlleles;
    hideFromAnnotators(a.readLikelihoods, a.alts.size() + 1, *call.status, a.alts, alt, annotatedAlts);
    const uint32_t lo = uint32_t(refStart);
    alleleEvents.clear();
    for (size_t k = 0; k < a.alts.size(); ++k) {
        const onco::GivenAllele& e = *a.introducing[k];
        alleleEvents.push_back(onco::LodAlleleEvent{VcfAllele{e.ref, e.refLen},
                                                    VcfAllele{a.alts[k].data(), int32_t(a.alts[k].size())}});
    }
    onco::AnnotationContextTNnovo ctx;
    fillSiteContext(ctx, pos,
                    VcfAllele{pos >= lo && pos - lo < refBases.size() ? refBases.data() + (pos - lo) : a.ref, a.refLen},
                    annotatedAlts, call, a.readLikelihoods.data());
    ctx.normalSampleIndex = normalId;
    ctx.tumorSampleIndex = tumorId;
    ctx.siteRef = VcfAllele{a.ref, a.refLen};
    ctx.alleleEvents = &alleleEvents;
    ctx.readFlags = call.status;
    ctx.readMask = CLIP_ANNOTATE;
    ctx.calledAllele = int32_t(alt);
    for (const Annotator* annotator : annotators) annotator->annotate(record, ctx);
}
