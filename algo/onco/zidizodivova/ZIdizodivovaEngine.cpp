// The older tumour-normal caller's engine: the staged evidence of each
// range (tumour counts, the non-reference fraction, the tumour log-odds at
// the candidates, the normal's log-odds at the survivors), the per-shard
// area-statistics part, and the hand-over of regions to the shared road.

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "algo/core/ReadCacheSource.h"
#include "algo/onco/region/AreaInfo.h"
#include "algo/onco/zidizodivova/ZIdizodivovaAnnotators.h"
#include "algo/onco/zidizodivova/ZIdizodivova.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/base/RegionReads.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/Timer.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

Logger logger("Onco2Algo");

// Diagnostic output of regions on several walkers goes out one region at a time.
std::mutex& regionDebugMutex()
{
    // Created on first use, which C++ makes thread-safe, and shared by the engines of the process.
    static std::mutex m;
    return m;
}

} // namespace

// Deleting null does nothing, so a result whose inner pointer was never set or has been cleared
// needs no check.
ZIdizodivova::Result::~Result() { delete inner; }

// Spreads the caller's settings over three places: the locus rules, the region road and the
// genotyper. The values are copies, so the samples and options must be settled before an engine is
// made. The pair-HMM, the fault and cell counters and the strand-bias power table stay with the
// caller and are reached by pointer, so the caller must outlive its engines.
ZIdizodivova::Engine::Engine(const AlgoContext& ctx, ZIdizodivova* caller)
    : SomaticRegionEngine(ctx, caller, caller->param.resampleReadLen), onco::LocusEvidence(onco::LocusRules{}),
      algo(caller), param(caller->param),
      tumorSample(caller->chosen.tumor), normalSample(caller->chosen.normal), hapBamPath(caller->options.bamOutput)
{
    // The evidence base was built with default rules and gets its real ones here, except
    // haveNormal, which judgeRange sets for each range.
    onco::LocusRules& rules = lociRules;
    rules.tumorSample = tumorSample;
    rules.minMapQual = param.minMapQual;
    rules.minBaseQual = param.minBaseQual;
    rules.minTumorAlleleFrac = param.minTumorAlleleFrac;
    rules.minInitTumorLod = param.minInitTumorLod;
    rules.minNormalLodActive = param.minNormalLodActive;
    rules.maxNormalAltActive = param.maxNormalAltActive;
    rules.skipNormal = param.on(kIgnoreNormalLodLoc);
    if (caller->hapBam) hapBamWriter = std::make_unique<HapBamWriter>(caller->hapBam.get());
    // Each engine works on its own clones, because begin and genotype move them to the contig and
    // positions of this engine's shard.
    for (const auto& r : caller->cosmicReaders) cosmicCaches.push_back(r->clone());
    for (const auto& r : caller->ponReaders) ponCaches.push_back(r->clone());

    road.caller = onco::Caller::ZIdizodivova;
    onco::SomaticAssemblySettings& a = road.assembly;
    a.caller = road.caller;
    a.assembleMode = param.assembleMode;
    a.resampleDepth = param.resampleDepth;
    a.kmerSizes = param.kmerSizes;
    a.minBaseQual = param.minBaseQual;
    a.pruneFactor = param.pruneFactor;
    a.maxMnpDistance = 0; // this caller merges no nearby mismatches
    a.featureGraph = onco::featureGraphSettings(param.fg);
    // The seven values are matched to the fields by position alone, so their order must follow the
    // declaration of TrimParameters.
    road.trim = TrimParameters{caller->trimIndelMargin, caller->trimSnvMargin, caller->trimIndelExtent,
                               caller->trimMaxExtension, caller->trimFlag1, caller->trimFlag2, caller->trimFlag3};
    // The road takes the clip and likelihood thresholds, while the locus rules and the assembly
    // use minBaseQual and the locus rules minMapQual. The defaults agree (10 and 10, 20 and 20),
    // so mixing up the pairs would show only with changed options.
    road.minBaseQual = param.minBaseQualClip;
    road.clipFlags = param.clipFlags;
    road.clipByMinBq = param.clipByMinbq;
    road.minMapQual = param.minMapQualLikelihood;
    road.normalSample = normalSample;
    road.phmmChunkSize = param.phmmChunkSize;
    road.maxErrorPerRead = param.maxErrorPerRead;
    road.phmm = caller->phmm.get();
    road.pool = ctx.pool;
    road.hapBam = hapBamWriter.get();
    road.logger = &logger;
    road.debugLevel = &ZIdizodivova::debugLevel;
    road.debugMutex = &regionDebugMutex();
    road.lengthFaults = &caller->realignLengthFaults;
    road.pairHmmCells = &caller->pairHmmCells;
    // The lambda holds this engine's address, so the road must not be handed to another engine or
    // used after this one is gone.
    road.genotype = [this](onco::RegionCall& call) { genotype(call); };

    onco::LodGenotypeSettings g;
    g.minInitTumorLod = param.minInitTumorLod;
    g.minInitNormalLod = param.minInitNormalLod;
    g.minTumorLod = param.minTumorLod;
    g.minNormalLod = param.minNormalLod;
    g.minDbsnpNormalLod = param.minDbsnpNormalLod;
    g.filterTAltFrac = param.filterTAltFrac;
    g.maxNormalAltCnt = param.maxNormalAltCnt;
    g.maxNormalAltFrac = param.maxNormalAltFrac;
    g.maxNormalAltQsum = param.maxNormalAltQsum;
    g.strandBias = param.on(kFilterStrandBias);
    g.minStrandBiasLod = param.minStrandBiasLod;
    g.minStrandBiasPower = param.minStrandBiasPower;
    g.strContraction = param.on(kFilterStrContraction);
    g.clusteredReadPosition = param.on(kFilterClusteredReadPosition);
    g.minPirMedian = param.minPirMedian;
    g.minPirMad = param.minPirMad;
    g.detectPon = param.detectPon;
    g.tumorContaminationFrac = param.tumorContaminationFrac;
    g.normalContaminationFrac = param.normalContaminationFrac;
    g.downsampleMode = param.contaminationDownsampleMode;
    g.phasing = param.phasing;
    g.tumorSample = tumorSample;
    g.normalSample = normalSample;
    g.tumorName = caller->chosen.tumorName;
    g.normalName = caller->options.normalSample;
    // The settings are moved from here; g must not be read below this line.
    genotyper = std::make_unique<onco::LodGenotyper>(std::move(g));
    genotyper->power = &caller->strandBiasPower;
    // The genotyper gets bare pointers; the vectors of clones keep ownership. They are declared
    // before the genotyper, so they are destroyed after it.
    for (auto& c : cosmicCaches) genotyper->cosmic.push_back(c.get());
    for (auto& c : ponCaches) genotyper->pons.push_back(c.get());
    genotyper->annotatorDiagnosticsOn = &onco::switchOnTNnovoDiagnostics;
}

ZIdizodivova::Engine::~Engine()
{
    // Only a failed run gets here with the part open; the part goes with it.
    if (areaInfoFile) std::fclose(areaInfoFile);
}

void ZIdizodivova::Engine::begin()
{
    SomaticRegionEngine::begin(); // also moves the dbSNP cursor to the contig
    const char* contig = context->shard.contig;
    for (auto& c : cosmicCaches) c->setContig(contig, contigLength);
    for (auto& c : ponCaches) c->setContig(contig, contigLength);
    const std::string& area = algo->options.areaInfo;
    if (!area.empty()) {
        areaInfoPartPath = tempfile(area, 0);
        areaInfoFile = std::fopen(areaInfoPartPath.c_str(), "w");
        if (!areaInfoFile)
            throw RuntimeError(format_message("%s: Failed to open file %s: %s\n", algo->name.c_str(),
                                              areaInfoPartPath.c_str(), std::strerror(errno)));
    }
    if (hapBamWriter) {
        hapBamPartPath = tempfile(hapBamPath, 0);
        hapBamWriter->open(hapBamPartPath);
    }
    // Both marks are compared with positions of the current shard. A value left from an earlier
    // shard would make genotype skip spans that lie below it.
    genotypedEnd = 0;
    lastAreaRegion = Locus{};
}

void ZIdizodivova::Engine::closeAreaPart()
{
    if (!areaInfoFile) return;
    FILE* f = areaInfoFile;
    // Cleared before the close, so that the destructor does not close the stream a second time
    // when this function throws.
    areaInfoFile = nullptr;
    // The error state must be read before fclose, which ends the stream. errno is saved as well,
    // since fclose can change it: an earlier write error is reported with the saved value, a
    // failed close with the new one.
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    if (std::fclose(f) != 0 || failed)
        throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", algo->name.c_str(),
                                          areaInfoPartPath.c_str(), std::strerror(failed ? err : errno)));
}

Algo::Result* ZIdizodivova::Engine::done()
{
    // Must come before the closes: a region handled after closeAreaPart would find areaInfoFile
    // null and get no area line.
    finishRegions();
    closeAreaPart();
    if (hapBamWriter) hapBamWriter->close();
    // Held by a unique_ptr until the end, so that an exception from the base's done does not leak
    // it.
    auto result = std::make_unique<Result>();
    result->areaPart = areaInfoPartPath;
    result->inner = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    result->hapBamPart = hapBamPartPath;
    return result.release();
}

void ZIdizodivova::Engine::fetchRangeReads(uint32_t lo, uint32_t hi, std::vector<Read*>& reads)
{
    readCacheOf(*context)->fetch(lo, hi, param.readFlagMask, reads);
}

void ZIdizodivova::Engine::prepareRange(uint32_t lo, uint32_t hi)
{
    // refBases[0] is the base at refStart, so the range's first base lies at lo - refStart: with
    // refStart 1000 and lo 1200 that is index 200. lo must not be below refStart.
    prepareLoci(lo, hi, refBases.data() + (lo - static_cast<uint32_t>(refStart)));
    // Each position's own diagnostic level, only where a locus of the list
    // meets the range and the level asks for evidence lines.
    const char* contig = context->shard.contig;
    if (debugLociEmpty() || (debugLevelSetting() & 0xc0) == 0 || debugLevel(contig, lo, hi) == 0) return;
    debugRange = true;
    for (size_t j = 0; j < hi - lo; ++j) {
        const uint32_t x = lo + static_cast<uint32_t>(j);
        // The level's low 16 bits go in one place higher, which leaves bit 0 of the marks as it
        // was: level 0x40 sets 0x80.
        lociRecords[j].marks |= (debugLevel(contig, x, x + 1) & 0xffff) << 1;
    }
}

void ZIdizodivova::Engine::judgeRange(uint32_t lo, uint32_t hi, std::vector<Read*>& reads)
{
    lociRules.haveNormal = !algo->options.normalSample.empty(); // the caller's, as it is now
    judgeLoci(lo, hi, reads);
}

void ZIdizodivova::Engine::rangeDone(uint32_t lo, uint32_t hi, const double*, const int32_t*, bool hadReads)
{
    // Bit 0x40 alone decides about the report here; a level with only 0x80 passes the test in
    // prepareRange and marks the positions, but prints nothing at this point.
    if (!hadReads || !debugRange || (debugLevelSetting() & 0x40) == 0) return;
    reportLoci(context->shard.contig, lo, hi, refBases.data()); // the interval mask by now
}

int ZIdizodivova::Engine::fetchRegionReads(const Locus& window, std::list<Read*>& reads)
{
    // A window whose end is not past its start gives an empty buffer, and so the return value 0,
    // instead of an unsigned wrap-around to a huge size.
    refBases.resize(window.end > window.start ? window.end - window.start : 0);
    const int got = refBases.empty() ? 0 : context->reference->read(window.contig, window.start, window.end,
                                                                   refBases.data());
    // refStart and refEnd are left alone on this path. processRegion set them equal beforehand,
    // and so can tell a missing reference from a window without reads, which also returns 0.
    if (got <= 0) return got;
    // The reference may yield fewer bases than asked for. For a window 1000-1500 with 420 bases
    // read, the buffer shrinks to 420, refEnd becomes 1420 and reads are fetched only up to there.
    refBases.resize(static_cast<size_t>(got));
    // The cast to unsigned char is needed because toupper is undefined for negative char values
    // other than EOF.
    for (char& c : refBases) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    refStart = static_cast<int>(window.start);
    refEnd = refStart + got;
    readCacheOf(*context)->fetch(window.start, static_cast<uint32_t>(refEnd), param.readFlagMask, reads);
    return static_cast<int>(reads.size());
}

void ZIdizodivova::Engine::processRegion(const Locus& piece)
{
    if (!claimRegion(piece)) return;

    Locus window = onco::paddedWindow(piece, contigLength);
    regionReadList.clear();
    refStart = refEnd = static_cast<int>(window.start); // until bases are read
    // A window with bases but no reads passes this test and still goes to the road.
    if (fetchRegionReads(window, regionReadList) < 0 || refEnd == refStart) return; // nothing to assemble against
    // Keeps the window as long as refBases when the reference came up short.
    window.end = static_cast<uint32_t>(refEnd);
    regionReads.assign(regionReadList.begin(), regionReadList.end());
    onco::GivenAlleleMap given; // no given alleles here; the road adds the haplotypes' events
    // Taken before the coverage window advances, and over the piece itself, not the padded window.
    const int32_t depth = static_cast<int32_t>(coverageWindow.minWindowAverage(piece.start, piece.end));
    coverageWindow.advance(piece.end);
    // The road's last step comes back into genotype, which reads refBases, refStart and refEnd, so
    // these must not change until this call returns.
    onco::processRegionReads(road, piece, window, refBases, regionReads, depth, given);
    regionReads.clear();
    regionReadList.clear();
}

void ZIdizodivova::Engine::writeAreaLine(const std::string& line)
{
    // Writing is buffered, so a full disk may show only when closeAreaPart closes the file. If
    // errno is 0 the message falls back on ENOSPC, so that it still names a cause.
    if (std::fwrite(line.data(), 1, line.size(), areaInfoFile) != line.size() || std::ferror(areaInfoFile))
        throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", algo->name.c_str(),
                                          areaInfoPartPath.c_str(), std::strerror(errno ? errno : ENOSPC)));
}

// Does two jobs that are decided separately: the area line goes by where the span starts, the
// records by whether the span meets the shard. The statistics are counted first, but the line is
// written last, when the phase sets can be added.
void ZIdizodivova::Engine::genotype(onco::RegionCall& call)
{
    static Timer* const timer = getTimer("ZIdizodivova genotype");
    TimerScope timing(timer);
    const Shard& shard = context->shard;
    const Locus& span = call.trimmed;

    // The area statistics, before genotyping rewrites the status words'
    // per-position bits (it keeps the two they read). Only the shard that
    // holds the span's start writes the line, and a span once.
    onco::AreaInfo area;
    bool areaCounted = false;
    // The shard is half-open: for shard 1000-2000, a span 1990-2100 gets its line here, a span
    // starting at 2000 does not. The comparison with the last span prevents a repeated line.
    const bool areaHere = areaInfoFile && span.start >= shard.start && span.start < shard.end &&
                          !(lastAreaRegion.start == span.start && lastAreaRegion.end == span.end);
    // Without haplotypes there is nothing to count. When they are set, the clips, matrix, alleles
    // and status must be set too, as they are dereferenced unchecked.
    if (areaHere && call.haplotypes)
        areaCounted = onco::calcAreaInfo(*call.clips, *call.matrix, call.alleles->size(),
                                         onco::haplotypeOrder(*call.haplotypes), *call.status, tumorSample, true,
                                         true, area);

    // The whole span is genotyped, so that ECNT, MIN_ED and MAX_ED count its
    // records on both sides of a shard edge; each shard writes its own.
    const uint32_t from = std::max(span.start, genotypedEnd);
    const uint32_t to = span.end;
    // Spans can overlap. After one ending at 1500, a span 1450-1600 is genotyped from 1500, and a
    // span 1400-1480 not at all. Taking the larger end keeps such an inner span from moving the
    // mark back, and spans outside the shard move it too.
    genotypedEnd = std::max(genotypedEnd, span.end);
    if (from < to && to > shard.start && from < shard.end) {
        // The resources hold the ranges read so far; a span behind them reloads.
        const uint32_t loadFrom = std::min(static_cast<uint32_t>(refStart), from);
        if (dbsnpCursor) dbsnpCursor->load(loadFrom, to + 1);
        for (auto& c : cosmicCaches) c->load(loadFrom, to + 1);
        for (auto& c : ponCaches) c->load(loadFrom, to + 1);
        onco::LodGenotyper& g = *genotyper;
        g.contig = shard.contig;
        // Set anew for each region, because fetchRegionReads refills the buffer and may move it.
        g.refStart = static_cast<uint32_t>(refStart);
        g.refBases = refBases.data();
        g.refLength = static_cast<size_t>(refEnd - refStart);
        g.dbsnp = dbsnpCursor.get();
        std::vector<VcfAllele> alts;
        // Captures alts and call by reference, so it may run only during this call; the next
        // region installs its own before genotyping.
        g.annotate = [&](VCFRecord& record, const onco::LodSite& site, onco::CallSummary& summary) {
            alts.clear();
            for (const onco::LodSiteAllele& a : *site.alleles) alts.push_back(VcfAllele{a.data, a.len});
            onco::AnnotationContextTNnovo ctx;
            fillSiteContext(ctx, site.pos, site.ref, alts, call, site.readAlleles->data());
            ctx.normalSampleIndex = normalSample;
            ctx.tumorSampleIndex = tumorSample;
            ctx.siteRef = site.siteRef;
            ctx.alleleEvents = site.events;
            ctx.readFlags = site.flags;
            ctx.calledAllele = site.calledAllele;
            onco::annotateTNnovoSite(annotators, ctx, record, summary);
        };
        regionRecords.clear();
        g.genotype(call, from, to, regionRecords);
        for (VCFRecord& record : regionRecords) {
            if (!inShard(record)) continue;
            // A pending tail block goes out before the record, so that the two do not change order
            // in the output.
            if (tailBlock.start < tailBlock.end) flushBlock();
            writeRecord(record);
        }
        regionRecords.clear();
    }
    if (!areaCounted) return;
    // Read only after genotyping, unlike the other statistics; a null pointer counts as 0.
    area.phaseSpan = call.phaseSets ? *call.phaseSets : 0;
    // Remembered only for a span that gets a line, so a span whose counting gave nothing does not
    // block a later one with the same bounds.
    lastAreaRegion = span;
    writeAreaLine(onco::areaLine(span.contig, span.start, span.end, area));
}
