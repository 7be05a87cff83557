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
#include "algo/onco/zidizodivova/AreaInfo.h"
#include "algo/onco/zidizodivova/TNnovoAnnotators.h"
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

// What one covered position of a read gives.
enum Observation { kNone, kRef, kNonRef };

// Diagnostic output of regions on several walkers goes out one region at a time.
std::mutex& regionDebugMutex()
{
    static std::mutex m;
    return m;
}

int32_t sampleOf(const Read& r) { return r.source ? r.source->sampleIndex : -1; }

bool besideGap(uint32_t kind) { return kind == CIGAR_KIND_INS || kind == CIGAR_KIND_DEL || kind == CIGAR_KIND_SOFT; }

} // namespace

ZIdizodivova::Result::~Result() { delete inner; }

ZIdizodivova::Engine::Engine(const AlgoContext& ctx, ZIdizodivova* caller)
    : SomaticRegionEngine(ctx, caller, caller->param.resampleReadLen), algo(caller), param(caller->param),
      tumorSample(caller->chosen.tumor), normalSample(caller->chosen.normal), hapBamPath(caller->options.bamOutput),
      q30(qualTable()[30]), bases(baseIndex())
{
    if (caller->hapBam) hapBamWriter = std::make_unique<HapBamWriter>(caller->hapBam.get());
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
    road.trim = TrimParameters{caller->trimIndelMargin, caller->trimSnvMargin, caller->trimIndelExtent,
                               caller->trimMaxExtension, caller->trimFlag1, caller->trimFlag2, caller->trimFlag3};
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
    genotyper = std::make_unique<onco::LodGenotyper>(std::move(g));
    genotyper->power = &caller->strandBiasPower;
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
    lastProcessed[0] = lastProcessed[1] = context->shard.start;
    genotypedEnd = 0;
    lastAreaRegion = Locus{};
}

void ZIdizodivova::Engine::closeAreaPart()
{
    if (!areaInfoFile) return;
    FILE* f = areaInfoFile;
    areaInfoFile = nullptr;
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    if (std::fclose(f) != 0 || failed)
        throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", algo->name.c_str(),
                                          areaInfoPartPath.c_str(), std::strerror(failed ? err : errno)));
}

Algo::Result* ZIdizodivova::Engine::done()
{
    finishRegions();
    closeAreaPart();
    if (hapBamWriter) hapBamWriter->close();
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
    const size_t n = hi - lo;
    lociRecords.assign(n, LocusRecord{});
    locusFlags.assign(n, 0);
    candidates.clear();
    lodCandidates.clear();
    candidateCounts.assign(n + 1, 0);
    lodCandidateCounts.assign(n + 1, 0);

    // Each position's own diagnostic level, only where a locus of the list
    // meets the range and the level asks for evidence lines.
    debugRange = false;
    const char* contig = context->shard.contig;
    if (debugLociEmpty() || (debugLevelSetting() & 0xc0) == 0 || debugLevel(contig, lo, hi) == 0) return;
    debugRange = true;
    for (size_t j = 0; j < n; ++j) {
        const uint32_t x = lo + static_cast<uint32_t>(j);
        lociRecords[j].marks |= (debugLevel(contig, x, x + 1) & 0xffff) << 1;
    }
}

template <class See>
void ZIdizodivova::Engine::walkRead(Read& read, uint32_t lo, uint32_t hi, See&& see) const
{
    uint32_t ws = static_cast<uint32_t>(std::max(read.pos, 0)), we = static_cast<uint32_t>(std::max(read.end, 0));
    narrowToFragment(read, ws, we);
    ws = std::max(ws, lo);
    we = std::min(we, hi);
    if (ws >= we) return;
    const char* readBases = read.getBases();
    const char* quals = read.getQuals();
    const char* ref = refBases.data() + (lo - static_cast<uint32_t>(refStart));
    const int minQual = param.minBaseQual;
    CigarIter it;
    read.initCigarIter(it, ws, we, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (read.nextCigarSeg(it)) {
        const uint32_t p = it.segRefStart, q = it.refPos;
        if (it.kind == CIGAR_KIND_DEL) {
            // A deletion counts as a base of quality 30.
            for (uint32_t x = p; x < q; ++x) see(x, minQual < 30 ? kNonRef : kNone, 'D', 30);
            continue;
        }
        for (uint32_t x = p; x < q; ++x) {
            const int32_t qi = it.segQueryStart + static_cast<int32_t>(x - p);
            if (qi >= read.l_qseq) break;
            const int bq = static_cast<uint8_t>(quals[qi]);
            const char b = readBases[qi];
            if (bq <= minQual) {
                see(x, kNone, b, bq);
                continue;
            }
            // A base next to a gap or a clip is no evidence of the reference.
            const bool edge = (qi == it.segQueryStart && besideGap(it.kindBefore)) ||
                              (qi + 1 == it.queryPos && besideGap(it.kindAfter));
            const char upper = b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : b;
            see(x, !edge && upper == ref[x - lo] ? kRef : kNonRef, b, bq);
        }
    }
}

namespace {

// The evidence line of one observation at a position whose level has 0x80.
void observationLine(const char* stage, const Read& read, Observation obs, char base, int qual)
{
    std::fprintf(stderr, "%s %s %d %c %d %c\n", stage, read.qname, int(read.mapq), base, qual, obs == kRef ? 'R' : 'N');
}

bool dumped(const ZIdizodivova::LocusRecord& r) { return ((r.marks >> 1) & 0x80) != 0; }

} // namespace

void ZIdizodivova::Engine::lociCalcSingleRead1(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads)
{
    if (lociRecords.size() != hi - lo) prepareRange(lo, hi); // called on its own (tests)
    for (Read* read : reads) {
        if (sampleOf(*read) != tumorSample || read->mapq < param.minMapQual) continue;
        walkRead(*read, lo, hi, [&](uint32_t x, Observation obs, char base, int qual) {
            LocusRecord& r = lociRecords[x - lo];
            r.depth += 1;
            r.tumorRef += obs == kRef;
            r.tumorNonRef += obs == kNonRef;
            if (debugRange && dumped(r) && (obs != kNone || base == 'D'))
                observationLine("lociCalcSingleRead1", *read, base == 'D' ? kNonRef : obs, base, qual);
        });
    }
}

void ZIdizodivova::Engine::selectCandidates(uint32_t lo, uint32_t hi)
{
    const size_t n = hi - lo;
    const char* ref = refBases.data() + (lo - static_cast<uint32_t>(refStart));
    const double minFraction = param.minTumorAlleleFrac;
    candidates.clear();
    altTerms.resize(2 * n); // set where read: at the candidates
    for (size_t j = 0; j < n; ++j) {
        LocusRecord& r = lociRecords[j];
        if (bases[static_cast<uint8_t>(ref[j])] == 4) {
            locusFlags[j] |= kNotACGT;
        } else if (r.tumorRef + r.tumorNonRef == 0) {
            locusFlags[j] |= kNoTumorBase;
        } else {
            r.tumorFraction = double(r.tumorNonRef) / double(r.tumorRef + r.tumorNonRef);
            if (r.tumorFraction >= minFraction) {
                candidates.push_back(static_cast<int32_t>(lo + j));
                // The alternative model's terms at this fraction, once per
                // candidate rather than per observation. The non-reference
                // term takes (1 - e)/3, not e/3, as the model was first
                // stated; it only decides activity.
                const double f = r.tumorFraction;
                altTerms[2 * j] = std::log10((1 - f) * q30.c + f * q30.e3);
                altTerms[2 * j + 1] = std::log10(f * q30.c + (1 - f) * q30.c3);
            } else
                locusFlags[j] |= kLowFraction;
        }
        candidateCounts[j + 1] = candidateCounts[j] + (locusFlags[j] == 0);
    }
    candidates.push_back(static_cast<int32_t>(hi));
}

void ZIdizodivova::Engine::lociCalcSingleRead2(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads)
{
    if (candidates.size() <= 1) return;
    const QualTerms& e = q30;
    for (Read* read : reads) {
        if (sampleOf(*read) != tumorSample || read->mapq < param.minMapQual) continue;
        const uint32_t a = std::max<uint32_t>(static_cast<uint32_t>(std::max(read->pos, 0)), lo);
        const uint32_t b = std::min<uint32_t>(static_cast<uint32_t>(std::max(read->end, 0)), hi);
        if (a >= b || candidateCounts[b - lo] == candidateCounts[a - lo]) continue;
        walkRead(*read, lo, hi, [&](uint32_t x, Observation obs, char base, int qual) {
            if (locusFlags[x - lo] != 0) return;
            LocusRecord& r = lociRecords[x - lo];
            if (obs == kRef) {
                r.tumorRefLogLik += e.logC;
                r.tumorAltLogLik += altTerms[2 * (x - lo)];
            } else if (obs == kNonRef) {
                r.tumorRefLogLik += e.logE3;
                r.tumorAltLogLik += altTerms[2 * (x - lo) + 1];
            }
            if (debugRange && dumped(r) && (obs == kNonRef || base == 'D'))
                observationLine("lociCalcSingleRead2", *read, kNonRef, base, qual);
        });
    }
}

void ZIdizodivova::Engine::selectLodCandidates(uint32_t lo, uint32_t hi)
{
    const double minLod = param.minInitTumorLod;
    lodCandidates.clear();
    for (size_t i = 0; i + 1 < candidates.size(); ++i) {
        const size_t j = static_cast<size_t>(candidates[i]) - lo;
        if (locusFlags[j] != 0) continue;
        LocusRecord& r = lociRecords[j];
        r.tumorLod = r.tumorAltLogLik - r.tumorRefLogLik;
        if (r.tumorLod <= minLod)
            locusFlags[j] = kLowTumorLod;
        else
            lodCandidates.push_back(candidates[i]);
    }
    lodCandidates.push_back(static_cast<int32_t>(hi));
    const size_t n = hi - lo;
    for (size_t j = 0; j < n; ++j) lodCandidateCounts[j + 1] = lodCandidateCounts[j] + (locusFlags[j] == 0);
}

void ZIdizodivova::Engine::lociCalcSingleRead3(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads)
{
    if (lodCandidates.size() <= 1) return;
    const QualTerms& e = q30;
    for (Read* read : reads) {
        if (sampleOf(*read) == tumorSample) continue;
        const uint32_t a = std::max<uint32_t>(static_cast<uint32_t>(std::max(read->pos, 0)), lo);
        const uint32_t b = std::min<uint32_t>(static_cast<uint32_t>(std::max(read->end, 0)), hi);
        if (a >= b || lodCandidateCounts[b - lo] == lodCandidateCounts[a - lo]) continue;
        walkRead(*read, lo, hi, [&](uint32_t x, Observation obs, char base, int qual) {
            if (locusFlags[x - lo] != 0) return;
            LocusRecord& r = lociRecords[x - lo];
            r.marks |= 1;
            r.depth += 1;
            if (obs == kRef) {
                r.normalHomRefLogLik += e.logC;
                r.normalHetLogLik += e.logHet;
                r.normalRef += 1;
            } else if (obs == kNonRef) {
                // Two thirds of 1 - e, not one half: kept as first stated;
                // it only decides activity.
                r.normalHomRefLogLik += e.logE3;
                r.normalHetLogLik += e.logTwoC3;
                r.normalNonRef += 1;
            }
            if (debugRange && dumped(r) && (obs == kNonRef || base == 'D'))
                observationLine("lociCalcSingleRead3", *read, kNonRef, base, qual);
        });
    }
}

void ZIdizodivova::Engine::checkNormal(uint32_t lo, uint32_t)
{
    const bool haveNormal = !algo->options.normalSample.empty();
    for (size_t i = 0; i + 1 < lodCandidates.size(); ++i) {
        const size_t j = static_cast<size_t>(lodCandidates[i]) - lo;
        if (locusFlags[j] != 0) continue;
        LocusRecord& r = lociRecords[j];
        r.normalLod = r.normalHomRefLogLik - r.normalHetLogLik;
        if ((r.normalLod <= param.minNormalLodActive || r.normalNonRef >= param.maxNormalAltActive) && haveNormal &&
            (r.marks & 1))
            locusFlags[j] |= kNormalEvidence;
    }
}

void ZIdizodivova::Engine::judgeRange(uint32_t lo, uint32_t hi, std::vector<Read*>& reads)
{
    lociCalcSingleRead1(lo, hi, reads);
    selectCandidates(lo, hi);
    lociCalcSingleRead2(lo, hi, reads);
    selectLodCandidates(lo, hi);
    if (algo->param.on(kIgnoreNormalLodLoc)) return;
    lociCalcSingleRead3(lo, hi, reads);
    checkNormal(lo, hi);
}

void ZIdizodivova::Engine::rangeDone(uint32_t lo, uint32_t hi, const double*, const int32_t*, bool hadReads)
{
    if (!hadReads || !debugRange || (debugLevelSetting() & 0x40) == 0) return;
    const char* contig = context->shard.contig;
    const char* mask = refBases.data(); // the interval mask by now
    for (size_t j = 0; j < hi - lo; ++j) {
        const LocusRecord& r = lociRecords[j];
        const int32_t flags = locusFlags[j];
        if (!((r.marks >> 1) & 0x40) || !mask[j] || (flags & (kNotACGT | kLowFraction | kNoTumorBase))) continue;
        const unsigned long at = lo + j + 1;
        std::fprintf(stderr, "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n",
                     contig, at, r.tumorRef, r.tumorNonRef, r.tumorFraction, r.tumorAltLogLik, r.tumorRefLogLik,
                     r.tumorLod);
        if (flags & kLowTumorLod) continue;
        std::fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n", contig,
                     at, r.normalRef, r.normalNonRef, r.normalHomRefLogLik, r.normalHetLogLik, r.normalLod);
        if (flags & kNormalEvidence) continue;
        if (r.marks & 1)
            std::fprintf(stderr, "Locus %s:%lu is active after check normal.\n", contig, at);
        else
            std::fprintf(stderr, "Locus %s:%lu is active without normal.\n", contig, at);
    }
}

int ZIdizodivova::Engine::fetchRegionReads(const Locus& window, std::list<Read*>& reads)
{
    refBases.resize(window.end > window.start ? window.end - window.start : 0);
    const int got = refBases.empty() ? 0 : context->reference->read(window.contig, window.start, window.end,
                                                                   refBases.data());
    if (got <= 0) return got;
    refBases.resize(static_cast<size_t>(got));
    for (char& c : refBases) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    refStart = static_cast<int>(window.start);
    refEnd = refStart + got;
    readCacheOf(*context)->fetch(window.start, static_cast<uint32_t>(refEnd), param.readFlagMask, reads);
    return static_cast<int>(reads.size());
}

void ZIdizodivova::Engine::processRegion(const Locus& piece)
{
    if (regionHook) {
        regionHook(piece);
        return;
    }
    const Shard& shard = context->shard;
    if (!onco::regionInShard(piece, shard.start, shard.end, lastProcessed[0], lastProcessed[1])) return;
    lastProcessed[0] = piece.start;
    lastProcessed[1] = piece.end;

    Locus window = onco::paddedWindow(piece, contigLength);
    regionReadList.clear();
    refStart = refEnd = static_cast<int>(window.start); // until bases are read
    if (fetchRegionReads(window, regionReadList) < 0 || refEnd == refStart) return; // nothing to assemble against
    window.end = static_cast<uint32_t>(refEnd);
    regionReads.assign(regionReadList.begin(), regionReadList.end());
    onco::GivenAlleleMap given; // no given alleles here; the road adds the haplotypes' events
    const int32_t depth = static_cast<int32_t>(coverageWindow.minWindowAverage(piece.start, piece.end));
    coverageWindow.advance(piece.end);
    onco::processRegionReads(road, piece, window, refBases, regionReads, depth, given);
    regionReads.clear();
    regionReadList.clear();
}

void ZIdizodivova::Engine::writeAreaLine(const std::string& line)
{
    if (std::fwrite(line.data(), 1, line.size(), areaInfoFile) != line.size() || std::ferror(areaInfoFile))
        throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", algo->name.c_str(),
                                          areaInfoPartPath.c_str(), std::strerror(errno ? errno : ENOSPC)));
}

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
    const bool areaHere = areaInfoFile && span.start >= shard.start && span.start < shard.end &&
                          !(lastAreaRegion.start == span.start && lastAreaRegion.end == span.end);
    if (areaHere && call.haplotypes)
        areaCounted = onco::calcAreaInfo(*call.clips, *call.matrix, call.alleles->size(),
                                         onco::haplotypeOrder(*call.haplotypes), *call.status, tumorSample, true,
                                         true, area);

    const uint32_t from = std::max({span.start, shard.start, genotypedEnd});
    const uint32_t to = std::min(span.end, shard.end);
    genotypedEnd = std::max(genotypedEnd, span.end);
    if (from < to) {
        // The resources hold the ranges read so far; a span behind them reloads.
        const uint32_t loadFrom = std::min(static_cast<uint32_t>(refStart), from);
        if (dbsnpCursor) dbsnpCursor->load(loadFrom, to + 1);
        for (auto& c : cosmicCaches) c->load(loadFrom, to + 1);
        for (auto& c : ponCaches) c->load(loadFrom, to + 1);
        onco::LodGenotyper& g = *genotyper;
        g.contig = shard.contig;
        g.refStart = static_cast<uint32_t>(refStart);
        g.refBases = refBases.data();
        g.refLength = static_cast<size_t>(refEnd - refStart);
        g.dbsnp = dbsnpCursor.get();
        const std::vector<SampleLikelihoods> noLikelihoods(2);
        std::vector<VcfAllele> alts;
        g.annotate = [&](VCFRecord& record, const onco::LodSite& site, onco::CallSummary& summary) {
            alts.clear();
            for (const onco::LodSiteAllele& a : *site.alleles) alts.push_back(VcfAllele{a.data, a.len});
            onco::AnnotationContextTNnovo ctx;
            ctx.contig = shard.contig;
            ctx.pos = static_cast<int>(site.pos);
            ctx.ref = site.ref;
            ctx.alts = &alts;
            ctx.qual = 0;
            ctx.sampleLikelihoods = &noLikelihoods;
            ctx.reads = call.reads;
            ctx.clips = call.clips;
            ctx.readAlleleLikelihoods = site.readAlleles->data();
            ctx.refStart = refStart;
            ctx.refEnd = refEnd;
            ctx.refBases = refBases.data();
            ctx.sampleNames = &samples;
            ctx.inputSampleOf = &inputSampleOf;
            ctx.outputSampleOf = &outputSampleOf;
            ctx.variantType = getVariantType(site.ref, alts);
            ctx.header = &header;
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
            if (tailBlock.start < tailBlock.end) flushBlock();
            writeRecord(record);
        }
        regionRecords.clear();
    }
    if (!areaCounted) return;
    area.phaseSpan = call.phaseSets ? *call.phaseSets : 0;
    lastAreaRegion = span;
    writeAreaLine(onco::areaLine(span.contig, span.start, span.end, area));
}
