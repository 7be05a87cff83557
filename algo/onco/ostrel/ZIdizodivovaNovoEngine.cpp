/*
 * Calls small variants shard by shard: filtered reads are judged locus by locus, and the regions
 * cut from that scan are assembled, genotyped and written as VCF records. The base class drives
 * the scan through the range hooks and hands regions to processRegion, which passes reference and
 * reads to the road. The road comes back through callbacks set in the constructor, which lead to
 * traceAssembled, callRegion and regionCalled. These steps share refBases, locationAlleles,
 * currentCall and currentPos, so an engine handles one region at a time. begin() resets the
 * shard's state and done() hands over its result.
 */
#include "algo/onco/ostrel/ZIdizodivovaNovoEngine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/core/ReadFilterChain.h"
#include "algo/onco/ostrel/TNPhaser.h"
#include "algo/onco/ostrel/ZIdizodivovaNovo.h"
#include "algo/onco/region/AreaInfo.h"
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
    // A function-local static is built once, on first use, even when threads race for it. All
    // engines in the process therefore get the same mutex.
    static std::mutex m;
    return m;
}

// Reads from the owner and not from an Engine, because the result initialises the LocusEvidence
// base, and bases are built before Engine members such as param and tumorId.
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

// The result owns inner, and deleting null does nothing. Code that takes inner over has to clear
// the pointer, or it would be deleted twice.
ZIdizodivovaNovoBase::Result::~Result() { delete inner; }

// The engine works on its own copy of the parameters and its own clone of the filter chain. The
// road keeps raw pointers into owner (pair-HMM, fault and cell counters), so owner must outlive
// the engine.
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
    // An empty list means k-mer sizes 10 and 25; a list that is given replaces both.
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
    // This callback and the ones for genotype and annotate capture this, so the engine must stay
    // at the address where it was constructed.
    road.assembled = [this](const onco::RegionAssembled& done) { traceAssembled(done); };
    road.hapBam = outputs.hapBam();
    road.novoDebugRecords = true;
    // regionCalled comes after callRegion because the by-products are taken from the call once
    // genotyping has finished with it, phase sets included. The timer covers both.
    road.genotype = [this](onco::RegionCall& call) {
        TimerScope timing(genotypeTimer);
        callRegion(call);
        regionCalled(call);
    };

    ostrel::LocationCallSettings s;
    // The fractions and the syn tables belong to the derived detector's param. With another kind
    // of owner the cast gives null, the fractions keep their defaults and the tables pointer stays
    // null.
    const auto* novo = dynamic_cast<const ZIdizodivovaNovo*>(owner);
    if (novo) {
        s.fractions.minTumorGlFrac = novo->param.min_tumor_gl_frac;
        s.fractions.minNormalGlfFrac = novo->param.min_normal_glf_frac;
        s.fractions.sigThreshFrac = novo->param.sig_thresh_frac;
    }
    s.synMode = owner->synMode;
    s.hasNormal = normalId != -1;
    s.given = owner->givenReader != nullptr;
    s.keepOverlap = param.keep_overlap != 0;
    s.minMapQualClip = param.min_map_qual_clip;
    s.minInitTumorLod = double(param.min_init_tumor_lod);
    s.minInitNormalLod = param.min_init_normal_lod;
    s.minTumorLod = double(param.min_tumor_lod);
    s.minNormalLod = param.min_normal_lod;
    s.minDbsnpNormalLod = double(param.min_dbsnp_normal_lod);
    s.filterTAltFrac = param.filter_t_alt_frac;
    s.maxNormalAltCnt = param.max_normal_alt_cnt;
    s.maxNormalAltFrac = param.max_normal_alt_frac;
    s.maxNormalAltQsum = param.max_normal_alt_qsum;
    s.detectPon = param.detect_pon != 0;
    s.strContraction = param.on(kFilterStrContraction);
    s.entropy = param.ann_entropy != 0;
    s.tumorContaminationFrac = param.tumor_contamination_frac;
    s.normalContaminationFrac = param.normal_contamination_frac;
    s.downsampleMode = param.contamination_downsample_mode;
    s.tumorName = owner->tumorName;
    s.normalName = normalId != -1 ? owner->normalName : std::string();
    locationCaller = std::make_unique<ostrel::LocationCaller>(std::move(s));
    // The engine holds clones of the owner's readers, so setContig and load here act on its own
    // objects. The location caller gets plain pointers to them, so both vectors must keep their
    // elements as long as it makes calls.
    for (const auto& r : owner->cosmicReaders) cosmicCaches.push_back(r->clone());
    for (const auto& r : owner->ponReaders) ponCaches.push_back(r->clone());
    locationCaller->dbsnp = dbsnpCursor.get();
    for (auto& c : cosmicCaches) locationCaller->cosmic.push_back(c.get());
    for (auto& c : ponCaches) locationCaller->pons.push_back(c.get());
    // Valid only while callRegion is walking its locations: currentCall is dereferenced without a
    // test and is null outside that loop's setting.
    locationCaller->annotate = [this](size_t alt, VCFRecord& record, ostrel::AlleleAnnotation& out) {
        annotateAllele(*currentCall, currentPos, alt, record, out);
    };

    regionSettings.synMode = owner->synMode;
    regionSettings.hasNormal = normalId != -1;
    regionSettings.given = owner->givenReader != nullptr;
    regionSettings.tables = novo ? &novo->param.syn_tables : nullptr;
    regionSettings.tumorName = tumorId != -1 ? owner->tumorName : std::string();
    regionSettings.normalName = normalId != -1 ? owner->normalName : std::string();
    locationTimer = getTimer((owner->name + " location steps").c_str());
    genotypeTimer = getTimer((owner->name + " genotype").c_str());
}

// Defined here, where ReadFilterChain and VCFCache are complete types, since the unique_ptr
// members need that to delete what they hold.
ZIdizodivovaNovoBase::Engine::~Engine() = default;

// Makes the engine ready for a shard, leaving nothing of an earlier one in the listing or in the
// written mark.
void ZIdizodivovaNovoBase::Engine::begin()
{
    SomaticRegionEngine::begin(); // the scan window, the track and the given cursor
    const uint32_t length = context->contig ? context->contig->length : 0;
    for (auto& c : cosmicCaches) c->setContig(context->shard.contig, length);
    for (auto& c : ponCaches) c->setContig(context->shard.contig, length);
    // Must restart with the shard. A mark left at 5000 by another shard would make callRegion drop
    // records below 5000 in this one.
    writtenEnd = 0;
    trace.clear();
    // A part file name is requested only for an output that is wanted; an empty name stands for no
    // file.
    outputs.begin(outputs.wantsArea() ? tempfile(algo->areaInfoPath, 0) : std::string(),
                  outputs.hapBam() ? tempfile(algo->hapBamPath, 0) : std::string());
}

// Closes the shard and gives the caller ownership of the result. finishRegions has to come first,
// because a region completed there still adds records, listing lines and by-products, which are
// collected below.
Algo::Result* ZIdizodivovaNovoBase::Engine::done()
{
    finishRegions();
    readFilters->advance(UINT32_MAX);
    auto result = std::make_unique<Result>();
    result->inner = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    // The swap moves the listing out without copying and leaves the engine's own string empty.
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
    // Hands over the reference base at lo: with refStart 1000 and lo 1200 the pointer is 200 bases
    // into refBases. refBases must therefore already cover the range.
    prepareLoci(lo, hi, refBases.data() + (lo - static_cast<uint32_t>(refStart)));
    const char* contig = context->shard.contig;
    const onco::DebugLoci& loci = algo->debugLoci;
    // Cheap tests first: without debug loci, without either 0xc0 bit in the setting, or with level
    // 0 over the whole range, the lookup per locus is skipped.
    if (loci.empty() || (loci.setting() & 0xc0) == 0 || loci.level(contig, lo, hi) == 0) return;
    debugRange = true;
    for (size_t j = 0; j < hi - lo; ++j) {
        const uint32_t x = lo + static_cast<uint32_t>(j);
        // The low 16 bits of the level go into bits 1 to 16 of marks, leaving bit 0 as it was. A
        // level of 0x40, for example, sets 0x80.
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
    // The test keeps the unsigned subtraction from wrapping to a huge size when the window is
    // empty or reversed.
    refBases.assign(window.end > window.start ? window.end - window.start : 0, 0);
    const int got =
        refBases.empty() ? 0 : context->reference->read(window.contig, window.start, window.end, refBases.data());
    // On this exit refStart and refEnd still describe the previous window, so a caller must not go
    // on with them after false.
    if (got <= 0) return false;
    // The read may give fewer bases than requested. For a window of 900 to 1400 with 350 bases
    // read, refBases shrinks to 350 and refEnd becomes 1250, and the reads are fetched up to
    // there.
    refBases.resize(static_cast<size_t>(got));
    // Lower-case reference bases are raised so that later comparisons see one case. The cast to
    // unsigned char is needed because toupper is undefined for negative values other than EOF.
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
    const onco::GivenRegion r{region.start, region.end, refBases.data(), static_cast<uint32_t>(refStart), windowEnd};
    onco::collectGivenAlleles(*givenCursor, r, false, givenCheck, given, false);
}

// Takes one region from claim to written records. It leaves early when the region is not claimed,
// when no reference could be read, or when a given list has nothing in it.
void ZIdizodivovaNovoBase::Engine::processRegion(const Locus& piece)
{
    if (!claimRegion(piece)) return;

    Locus window = onco::paddedWindow(piece, contigLength);
    regionReads.clear();
    if (!loadRegion(window, regionReads)) return; // nothing to assemble against
    // The window ends where the loaded reference ends, so given alleles and assembly do not reach
    // past refBases.
    window.end = static_cast<uint32_t>(refEnd);
    onco::GivenAlleleMap given;
    collectGiven(piece, window.end, given);
    // With a given list, a region without a usable given allele has nothing to call, so the
    // assembly is spared.
    if (givenCursor && given.empty()) {
        regionReads.clear();
        return;
    }
    // The depth is taken before the coverage window advances to the end of the piece. The cast
    // drops a fraction, so 37.9 becomes 37.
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
    // Coordinates are 0-based and half-open inside, 1-based and inclusive in the listing: the
    // start gains one and the end stays. [99, 200) is listed as 100 and 200.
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

// Bundles what the location caller needs about the reads at pos. The likelihood pointer leads into
// locationAlleles, so the bundle is good only until the next calc.
ostrel::LocationReads ZIdizodivovaNovoBase::Engine::locationReads(const onco::RegionCall& call, uint32_t pos)
{
    ostrel::LocationReads at;
    at.clips = call.clips;
    at.status = call.status;
    at.likelihoods = locationAlleles.readLikelihoods.data();
    // A read's row has one column for REF and one for each ALT, so two ALTs give a width of 3.
    at.width = locationAlleles.alts.size() + 1;
    at.tumorSample = tumorId;
    at.normalSample = normalId;
    at.contig = context->shard.contig;
    at.pos = pos;
    at.diagnostics = (call.level & 0x100) ? stderr : nullptr;
    return at;
}

// Works in three passes: set up what holds for the whole region (known sites, entropy, phaser),
// call the locations one after another into records, then finish the records together and write
// them.
void ZIdizodivovaNovoBase::Engine::callRegion(onco::RegionCall& call)
{
    using namespace ostrel;
    const bool tracing = algo->tracing();
    const std::vector<int32_t>& status = *call.status;
    if (tracing) {
        const size_t base = size_t(std::count_if(status.begin(), status.end(),
                                                 [](int32_t s) { return (s & CLIP_PASS_BASE_FILTER) != 0; }));
        const size_t model = size_t(std::count_if(status.begin(), status.end(),
                                                  [](int32_t s) { return (s & CLIP_PASS_HAP_MODEL) != 0; }));
        appendf(trace, "READS\t%zu\t%zu\t%zu\t%zu\n", call.clips->size(), base, model, call.realigned);
    }
    const Locus& span = call.trimmed;
    const size_t nHaps = call.alleles->size();
    records.clear();
    stats.clear();
    locationCaller->newRegion();
    currentCall = &call;

    // The known sites over the region.
    if (dbsnpCursor) dbsnpCursor->load(span.start, span.end + 1);
    for (auto& c : cosmicCaches) c->load(span.start, span.end + 1);
    for (auto& c : ponCaches) c->load(span.start, span.end + 1);

    Location loc;
    loc.mates = call.mates;
    if (param.ann_entropy && call.haplotypes) {
        const std::vector<int32_t> order = onco::haplotypeOrder(*call.haplotypes);
        // The first round counts the tumor sample's reads, the second those of other samples. When
        // no read counts, calcAreaInfo returns false and the entropy in loc keeps its initial
        // value.
        for (const bool tumor : {true, false}) {
            onco::AreaInfo info;
            if (onco::calcAreaInfo(*call.clips, *call.matrix, nHaps, order, status, tumorId, tumor, !tumor, info))
                (tumor ? loc.tumorEntropy : loc.normalEntropy) = info.entropy;
        }
    }
    std::unique_ptr<BuggyTNPhaser> phaser;
    if (param.phasing) {
        // selectedHaps must be filled before the phaser is built from it. With phasing off the
        // phaser stays null, and loc and finishRegionCalls receive that null.
        selectHaplotypes(call.clips->size(), nHaps, call.matrix->data(), selectedHaps, param.prune_factor);
        phaser = std::make_unique<BuggyTNPhaser>(nHaps, records, selectedHaps);
    }
    loc.phaser = phaser.get();

    EventAlleles::Inputs in;
    in.clips = call.clips;
    in.matrix = call.matrix;
    in.status = call.status;
    in.haplotypes = nHaps;
    in.givenOnly = givenCursor != nullptr;
    in.keepOverlap = param.keep_overlap != 0;
    in.tumorSample = tumorId;
    const uint32_t lo = static_cast<uint32_t>(refStart), hi = static_cast<uint32_t>(refEnd);
    for (auto& [pos, events] : *call.given) {
        if (pos < span.start || pos >= span.end) continue;
        // Null when pos lies outside the loaded reference; refAvail is then 0 as well. For hi 1250
        // and pos 1200 it is 50, the bases left from pos on.
        in.refAt = pos >= lo && pos < hi ? refBases.data() + (pos - lo) : nullptr;
        // calc refills locationAlleles for this position, and loc, the trace and annotateAllele
        // all read from it, so they must finish before the next turn of the loop.
        const bool called = locationAlleles.calc(pos, events, in);
        const EventAlleles& a = locationAlleles;
        if (tracing) {
            appendf(trace, "LOC\t%u\t", pos + 1);
            trace.append(a.ref ? a.ref : "", size_t(a.ref ? a.refLen : 0));
            trace += '\t';
            for (size_t k = 0; k < a.sortedAlts.size(); ++k) {
                if (k) trace += ',';
                trace += a.alts[a.sortedAlts[k]];
            }
            if (a.sortedAlts.empty()) trace += '.';
            appendf(trace, "\t%zu\n", a.covering);
        }
        // In given mode a location that calc did not call still goes to the location caller;
        // otherwise it is dropped here.
        if (!called && !givenCursor) continue;
        TimerScope timing(locationTimer);
        loc.at = locationReads(call, pos);
        loc.alleles = &locationAlleles;
        loc.refAt = in.refAt;
        loc.refAvail = in.refAt ? hi - pos : 0;
        currentPos = pos;
        // Remembers where this location's records begin, so that the trace lists those and not the
        // earlier ones again.
        const size_t first = records.size();
        locationCaller->call(loc, records, stats);
        if (tracing) traceRecords(first);
    }
    currentCall = nullptr;

    // Needs the records of the whole region and the live phaser, so it stands after the loop and
    // before the reset, and ahead of the writing.
    finishRegionCalls(records, stats, phaser.get(), regionSettings, call.phaseSets);
    phaser.reset();
    if (algo->writer) {
        // Each position is written by the one shard that holds it, and once
        // in a shard: regions whose spans overlap write only past the
        // earlier span, so the output stays sorted.
        const Shard& shard = context->shard;
        // In a shard of 1000 to 2000 with an earlier span that ended at 1300, a region over 1250
        // to 1500 writes from 1300 on.
        const uint32_t from = std::max(shard.start, writtenEnd);
        for (VCFRecord& r : records) {
            const uint32_t p = uint32_t(r.pos);
            if (p < from || p >= shard.end) continue;
            // A tail block that is not empty goes out before the record, so the two keep their
            // order in the output.
            if (tailBlock.start < tailBlock.end) flushBlock();
            writeRecord(r);
        }
        // Moves on even when the region wrote nothing. The maximum keeps the mark from going back:
        // after spans ending at 1500 and 1400 it stays 1500.
        writtenEnd = std::max(writtenEnd, span.end);
    }
    records.clear();
    stats.clear();
}

// Writes 14 tab-separated columns per record: the tag, position, REF and first ALT, three INFO
// values, three tumor values, then AD and QSS for tumor and normal. Missing values become a dot,
// so the columns never shift.
void ZIdizodivovaNovoBase::Engine::traceRecords(size_t first)
{
    const std::string& tumorName = algo->tumorName;
    // The conditional yields a temporary string, and binding it to a const reference keeps it
    // alive to the end of the function. It is empty without a normal sample, and value then prints
    // a dot.
    const std::string& normalName = normalId != -1 ? algo->normalName : std::string();
    auto value = [](const VCFRecord& r, const std::string& sample, const char* key, std::string& out) {
        const auto column = sample.empty() ? r.format.end() : r.format.find(sample);
        const VCFRecord::Values* values = nullptr;
        if (column != r.format.end()) {
            const auto v = column->second.find(key);
            if (v != column->second.end()) values = &v->second;
        }
        if (!values || values->empty()) {
            out += '.';
            return;
        }
        for (size_t i = 0; i < values->size(); ++i) {
            if (i) out += ',';
            out += (*values)[i];
        }
    };
    auto info = [](const VCFRecord& r, const char* key, std::string& out) {
        const auto v = r.info.find(key);
        if (v == r.info.end() || v->second.empty()) {
            out += '.';
            return;
        }
        out += v->second.front();
    };
    for (size_t i = first; i < records.size(); ++i) {
        const VCFRecord& r = records[i];
        appendf(trace, "TN\t%d\t", r.pos + 1);
        trace.append(r.ref.data, size_t(r.ref.len));
        trace += '\t';
        // Takes the first ALT without a test, so a record must have at least one.
        trace.append(r.alts[0].data, size_t(r.alts[0].len));
        for (const char* key : {"TLOD", "NLOD", "NLODF"}) {
            trace += '\t';
            info(r, key, trace);
        }
        for (const char* key : {"AF", "ALTHC", "DPHC"}) {
            trace += '\t';
            value(r, tumorName, key, trace);
        }
        for (const char* key : {"AD", "QSS"})
            for (const std::string* sample : {&tumorName, &normalName}) {
                trace += '\t';
                value(r, *sample, key, trace);
            }
        trace += '\n';
    }
}

// Reached from the location caller through the annotate callback, once locationAlleles holds the
// location. The annotators write into record, and the repeat and quality values go back through
// out.
void ZIdizodivovaNovoBase::Engine::annotateAllele(onco::RegionCall& call, uint32_t pos, size_t alt, VCFRecord& record,
                                                  ostrel::AlleleAnnotation& out)
{
    using namespace ostrel;
    EventAlleles& a = locationAlleles;
    // Has to run before the context is filled, since the context is built from annotatedAlts and
    // the likelihoods.
    hideFromAnnotators(a.readLikelihoods, a.alts.size() + 1, *call.status, a.alts, alt, annotatedAlts);
    const uint32_t lo = uint32_t(refStart);
    alleleEvents.clear();
    for (size_t k = 0; k < a.alts.size(); ++k) {
        // introducing runs parallel to alts and its entries must not be null. The event keeps its
        // own REF, which may differ in length from the site's REF in a.ref.
        const onco::GivenAllele& e = *a.introducing[k];
        alleleEvents.push_back(onco::LodAlleleEvent{VcfAllele{e.ref, e.refLen},
                                                    VcfAllele{a.alts[k].data(), int32_t(a.alts[k].size())}});
    }
    onco::AnnotationContextTNnovo ctx;
    // The bound pos >= lo is tested first because the unsigned pos - lo would wrap below it.
    // Outside the loaded bases the location's own REF is used.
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
    // Copied after the loop, so that whatever the annotators leave in the context is included.
    out.ruLen = ctx.repeatUnitLength;
    out.ru = ctx.repeatUnit;
    out.rpaRef = ctx.refRepeatCount;
    out.rpaAlt = ctx.altRepeatCount;
    out.normalAltQss = ctx.normalAltQualSum;
}
