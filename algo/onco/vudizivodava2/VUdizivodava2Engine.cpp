// The tumour-normal caller's engine: per-position tumour and normal evidence
// of each range, the tumour log odds and the rules that keep germline,
// normal and panel-of-normals sites out, the callable count, and the
// diagnostics of chosen loci.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algo/core/ReadFilterChain.h"
#include "algo/onco/model/SomaticLikelihoodModel.h"
#include "algo/onco/region/DiscordantReads.h"
#include "algo/onco/vudizivodava2/SomaticAnnotators.h"
#include "algo/onco/vudizivodava2/SomaticGenotyper.h"
#include "algo/onco/vudizivodava2/VUdizivodava2.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/base/RegionReads.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/Timer.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

// Class c of position i sits at index i * kClasses + c in normalCounts and normalQuals, so every
// loop and allocation over those arrays depends on this value.
constexpr int kClasses = 6;
constexpr int kIndel = 5;
constexpr int kMinQual = 7; // lower base qualities are never evidence
// Turns a natural logarithm into a base-10 one; kLn10 is its inverse and turns it back.
constexpr double kLog10E = 0.4342944819032518;
constexpr double kLn10 = 2.302585092994046;

int classOf(char b)
{
    switch (b) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
    }
}

// The plain lgamma sets a process-wide sign: a race between walker threads.
double lnGamma(double x)
{
    int sign = 0;
    return lgamma_r(x, &sign);
}

// Highest quality sum, the lowest class on ties.
int bestClass(const int32_t* quals)
{
    // When all sums are zero the answer is class 0, the same as for real evidence of an A. Callers
    // have to look at the count of the returned class to know whether anything was seen.
    int best = 0;
    for (int c = 1; c < kClasses; ++c)
        if (quals[c] > quals[best]) best = c;
    return best;
}

Logger logger("VUdizivodava2");

// Diagnostic output of regions on several walkers goes out one region at a time.
std::mutex& regionDebugMutex()
{
    // A function-local static is built on first use, and C++ makes that safe when several walkers
    // arrive together.
    static std::mutex m;
    return m;
}

} // namespace

// The three terms are natural logarithms and add up to one log odds, scaled here to base 10.
// Evidence that summarize() left untouched has all three at zero and so gives 0.
double VUdizivodava2::Evidence::lod() const { return (entropySum + logBeta + weightedLogOdds) * kLog10E; }

// The result owns inner until someone takes it over, and whoever does must clear the pointer, or
// it is deleted twice.
VUdizivodava2::Result::~Result() { delete inner; }

// Builds everything that stays the same from shard to shard: the copied parameters, the engine's
// own clones of the caller's resources, the region road and the genotyper. begin() resets the
// state of a shard, and genotype() fills the genotyper's fields that change with the region.
VUdizivodava2::Engine::Engine(const AlgoContext& ctx, VUdizivodava2* caller)
    : SomaticRegionEngine(ctx, caller, caller->param.resampleReadLen), algo(caller), param(caller->param),
      pairHMM(caller->phmm.get()), tumorSample(caller->chosen.tumor), normalSample(caller->chosen.normal),
      hapBamPath(caller->options.bamOutput)
{
    // Each resource is optional. Its pointer stays null, or the panel list empty, when the caller
    // has none, and every later use tests for that.
    if (caller->filters) filterChain = caller->filters->clone(ctx);
    if (caller->hapBam) hapBamWriter = std::make_unique<HapBamWriter>(caller->hapBam.get());
    if (caller->germlineReader) germlineCache = caller->germlineReader->clone();
    for (const auto& pon : caller->ponReaders) ponCaches.push_back(pon->clone());
    givenIncludeAll = param.givenIncludeAll;

    road.caller = onco::Caller::VUdizivodava2;
    onco::SomaticAssemblySettings& a = road.assembly;
    a.caller = road.caller;
    a.assembleMode = param.assembleMode;
    a.resampleDepth = param.resampleDepth;
    a.kmerSizes = param.kmerSizes;
    a.minBaseQual = param.minBaseQualAssembly;
    a.pruneFactor = param.pruneFactor;
    a.pruneInitErr = param.pruneInitErr;
    a.pruneMinLod = param.pruneMinLod;
    a.pruneMinSeedLod = param.pruneMinSeedLod;
    a.pruneMaxVariants = param.pruneMaxVariants;
    a.maxMnpDistance = param.maxMnpDistance;
    a.featureGraph = onco::featureGraphSettings(param.fg);
    road.trim = TrimParameters{caller->trimIndelMargin, caller->trimSnvMargin, caller->trimIndelExtent,
                               caller->trimMaxExtension, caller->trimFlag1, caller->trimFlag2, caller->trimFlag3};
    road.minBaseQual = param.minBaseQualClip;
    road.clipFlags = param.clipFlags;
    road.minMapQual = param.minMapQual;
    road.normalSample = normalSample;
    road.phmmChunkSize = param.phmmChunkSize;
    road.maxErrorPerRead = param.maxErrorPerRead;
    road.phmm = pairHMM;
    road.pool = ctx.pool;
    road.hapBam = hapBamWriter.get();
    road.logger = &logger;
    road.debugLevel = &VUdizivodava2::debugLevel;
    road.debugMutex = &regionDebugMutex();
    road.lengthFaults = &caller->realignLengthFaults;
    road.pairHmmCells = &caller->pairHmmCells;
    // The hook captures this engine by pointer, so the road may only run while the engine lives at
    // the same address.
    road.genotype = [this](onco::RegionCall& call) { genotype(call); };

    onco::SomaticGenotypeSettings g;
    g.algoName = caller->name;
    g.independentMates = param.independentMates;
    g.phasing = param.phasing;
    g.callGermlineSites = param.callGermlineSites;
    g.minTumorLod = param.minTumorLod;
    g.minNormalLod = param.minNormalLod;
    g.defaultAfTumorNormal = param.defaultAfTumorNormal;
    g.defaultAfTumorOnly = param.defaultAfTumorOnly;
    g.tumorContaminationFrac = param.tumorContaminationFrac;
    g.normalContaminationFrac = param.normalContaminationFrac;
    g.downsampleMode = param.contaminationDownsampleMode;
    g.tumorSample = tumorSample;
    g.normalSample = normalSample;
    g.tumorName = caller->chosen.tumorName;
    // Without a normal sample name in the options the genotyper still gets a non-empty name for
    // the normal.
    g.normalName = caller->options.normalSample.empty() ? "NORMAL" : caller->options.normalSample;
    genotyper = std::make_unique<onco::SomaticGenotyper>(std::move(g));
    // The genotyper only borrows the caches. It is declared after them in the class, so it is
    // destroyed before them.
    genotyper->germline = germlineCache.get();
    genotyper->germlinePath = caller->options.germlineVcf;
    for (auto& pon : ponCaches) genotyper->pons.push_back(pon.get());
}

VUdizivodava2::Engine::~Engine()
{
    // The count gathers in the genotyper's workspace and reaches the caller's atomic only here, so
    // the caller's total is complete once its engines are destroyed.
    if (genotyper) algo->unsettledFits += genotyper->workspace.unsettledFits;
}

void VUdizivodava2::Engine::begin()
{
    SomaticRegionEngine::begin();
    const char* contig = context->shard.contig;
    if (germlineCache) germlineCache->setContig(contig, contigLength);
    for (auto& pon : ponCaches) pon->setContig(contig, contigLength);
    if (hapBamWriter) {
        // Each shard writes its haplotypes to a temporary part of its own, whose path done()
        // passes on in the result.
        hapBamPartPath = tempfile(hapBamPath, 0);
        hapBamWriter->open(hapBamPartPath);
    }
    callableCount = 0;
    // Positions start anew with a shard. An end kept from an earlier one would make genotype()
    // skip regions that lie before it.
    genotypedEnd = 0;
}

// The order matters: processRegion() needs the filter chain and the haplotype writer, so the
// remaining regions are finished before the writer is closed and the chain is moved to the end.
Algo::Result* VUdizivodava2::Engine::done()
{
    finishRegions();
    if (hapBamWriter) hapBamWriter->close();
    if (filterChain) filterChain->advance(UINT32_MAX);
    auto result = std::make_unique<Result>();
    // The unique_ptr frees the half-filled result if a later step throws; release() then hands the
    // whole of it to the walker. hapBamPartPath is still empty when there is no writer, because
    // begin() sets it only with one.
    result->inner = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    result->hapBamPart = hapBamPartPath;
    result->callable = callableCount;
    return result.release();
}

void VUdizivodava2::Engine::beforeRanges()
{
    if (filterChain) filterChain->advance(start);
}

void VUdizivodava2::Engine::fetchRangeReads(uint32_t lo, uint32_t hi, std::vector<Read*>& reads)
{
    if (filterChain) filterChain->fetch(lo, hi, reads);
}

// Must run before lociCalcSingleRead1() on each range, since that method adds to the evidence and
// does not clear it when the size already fits.
void VUdizivodava2::Engine::prepareRange(uint32_t lo, uint32_t hi)
{
    // Loading begins at start and not at lo, because genotype() can ask for positions before the
    // current range.
    for (auto& pon : ponCaches) pon->load(start, hi);
    if (germlineCache) germlineCache->load(start, hi);
    const size_t n = hi - lo;
    tumorEvidence.assign(n, Evidence{});
    normalEvidence.assign(n, Evidence{});
    locusFlags.assign(n, 0);
    // The outer vector only grows, so it may be longer than the range. Loops over it must stop at
    // n and not at its size.
    if (tumorCodes.size() < n) tumorCodes.resize(n);
    for (size_t i = 0; i < n; ++i) tumorCodes[i].clear(); // capacity stays for the next range
    normalCounts.assign(n * kClasses, 0);
    normalQuals.assign(n * kClasses, 0);

    dumpAt = -1;
    const char* contig = context->shard.contig;
    // One question for the whole range spares the per-position search in the usual case of no
    // diagnostic locus here.
    if ((debugLevel(contig, lo, hi) & 0x80) == 0) return;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t locus = lo + static_cast<uint32_t>(i);
        if ((debugLevel(contig, locus, locus + 1) & 0x80) == 0) continue;
        locusFlags[i] |= kDumped;
        // Only the first diagnostic position is kept, so a range prints one pileup even when
        // several of its positions carry the flag.
        if (dumpAt < 0) dumpAt = static_cast<int32_t>(i);
    }
}

void VUdizivodava2::Engine::judgeRange(uint32_t lo, uint32_t hi, std::vector<Read*>& reads)
{
    if (dumpAt >= 0) dumpPileup(lo, hi, reads);
    // The evidence has to be complete before the loci are judged, as judgeLoci() only reads it.
    lociCalcSingleRead1(lo, hi, reads);
    judgeLoci(lo);
}

// Walks the CIGAR of each read once, counting depth and recording what differs from the reference.
// Tumour observations are kept one by one, because summarize() needs each quality again after it
// has picked the winning class; for the normal, counts and sums per class are enough.
void VUdizivodava2::Engine::lociCalcSingleRead1(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads)
{
    const size_t n = hi - lo;
    // When the sizes match, the arrays are taken as freshly cleared by prepareRange(). A second
    // call on the same range without that step would count every read twice.
    if (tumorEvidence.size() != n) { // called on its own (tests)
        tumorEvidence.assign(n, Evidence{});
        normalEvidence.assign(n, Evidence{});
        locusFlags.assign(n, 0);
        if (tumorCodes.size() < n) tumorCodes.resize(n);
        for (size_t i = 0; i < n; ++i) tumorCodes[i].clear();
        normalCounts.assign(n * kClasses, 0);
        normalQuals.assign(n * kClasses, 0);
    }
    // From here ref is indexed by position minus lo, so the loaded reference must begin at or
    // before lo and reach hi.
    const char* ref = refBases.data() + (lo - static_cast<uint32_t>(refStart));
    for (Read* read : reads) {
        // Whatever is not the tumour sample goes to the normal side. A read without a source has
        // index -1, which counts as tumour only if tumorSample is -1 as well.
        const bool tumor = (read->source ? read->source->sampleIndex : -1) == tumorSample;
        Evidence* ev = tumor ? tumorEvidence.data() : normalEvidence.data();
        auto observe = [&](uint32_t x, int cls, int q) {
            const size_t i = x - lo;
            if (tumor) {
                // The class sits above bit 16 and the quality below it: class 2 with quality 35
                // becomes 2 * 65536 + 35 = 131107. Callers must pass a position inside [lo, hi),
                // as nothing here checks it.
                tumorCodes[i].push_back(static_cast<uint32_t>(cls) << 16 | static_cast<uint32_t>(q));
            } else {
                normalCounts[i * kClasses + static_cast<size_t>(cls)] += 1;
                normalQuals[i * kClasses + static_cast<size_t>(cls)] += q;
            }
        };
        // A negative position is raised to 0 before the cast, which would otherwise turn it into a
        // huge unsigned one.
        uint32_t ws = static_cast<uint32_t>(std::max(read->pos, 0)), we = static_cast<uint32_t>(std::max(read->end, 0));
        narrowToFragment(*read, ws, we);
        if (ws >= we) continue;
        const char* bases = read->getBases();
        const char* quals = read->getQuals();
        const uint8_t known = read->qualityMask();
        const bool mateMapped = (read->flag & BAM_FPAIRED) && !(read->flag & BAM_FMUNMAP);
        CigarIter it;
        read->initCigarIter(it, ws, we, CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
        while (read->nextCigarSeg(it)) {
            const uint32_t p = it.segRefStart, q = it.refPos;
            // A segment that starts exactly at hi is still looked at, because an indel there is
            // recorded on the base before it, hi - 1, the last position of this range.
            if (p > hi) break;
            if (it.kind == CIGAR_KIND_INS || it.kind == CIGAR_KIND_DEL) {
                const int len = it.kind == CIGAR_KIND_INS ? it.queryPos - it.segQueryStart : static_cast<int>(q - p);
                // Longer indels are stronger evidence: one base gives 30, three give 50, and
                // eleven would give 130 but are held at 127.
                const int qual = std::min(10 * len + 20, 127);
                // The indel is booked on the last aligned base before it. That base got its depth
                // from the match segment, so none is added here. With p equal to lo the base
                // belongs to the previous range and is left out.
                if (p > lo && it.kindBefore == CIGAR_KIND_MATCH) observe(p - 1, kIndel, qual);
                // Deleted positions have no base of their own, so each gets its depth and its
                // indel observation here. An insertion covers no reference position and has only
                // the one before it.
                if (it.kind == CIGAR_KIND_DEL)
                    for (uint32_t x = std::max(p, lo); x < std::min(q, hi); ++x) {
                        ev[x - lo].depth += 1;
                        observe(x, kIndel, qual);
                    }
                continue;
            }
            if (q <= lo) continue;
            for (uint32_t x = std::max(p, lo); x < std::min(q, hi); ++x) {
                const int32_t qi = it.segQueryStart + static_cast<int32_t>(x - p);
                // The query index only rises within the segment, so once it passes the stored
                // bases the rest can be dropped.
                if (qi >= read->l_qseq) break;
                ev[x - lo].depth += 1;
                const int bq = static_cast<uint8_t>(quals[qi] & known);
                // The last base before an insertion or deletion keeps its depth but is not
                // compared, since the indel's own segment records the observation for it.
                // Comparing it as well could book the same read twice at one position.
                if (qi + 1 == it.queryPos) {
                    if (it.kindAfter == CIGAR_KIND_INS || it.kindAfter == CIGAR_KIND_DEL) continue;
                    // A soft clip may hide an indel, so the aligned base at its edge counts as
                    // indel evidence with the quality of a one-base indel. Both that base and the
                    // first clipped one must reach kMinQual; otherwise the base is compared like
                    // any other.
                    if (it.kindAfter == CIGAR_KIND_SOFT && bq >= kMinQual && qi + 1 < read->l_qseq &&
                        static_cast<uint8_t>(quals[qi + 1] & known) >= kMinQual) {
                        observe(x, kIndel, 30);
                        continue;
                    }
                }
                // The same rule for a clip in front of the segment, with the neighbour now on the
                // left.
                if (qi == it.segQueryStart && it.kindBefore == CIGAR_KIND_SOFT && bq >= kMinQual && qi > 0 &&
                    static_cast<uint8_t>(quals[qi - 1] & known) >= kMinQual) {
                    observe(x, kIndel, 30);
                    continue;
                }
                const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(bases[qi])));
                // Matching bases and those of low quality add to the depth alone. The read base is
                // in upper case here, so the reference must be too, or a match would look like a
                // mismatch.
                if (b == ref[x - lo] || bq < kMinQual) continue;
                const int cls = classOf(b);
                if (cls == 4) {
                    observe(x, cls, std::min(bq, 20));
                    continue;
                }
                // Where the mate reads the same bases, a base is worth at most Q20.
                const bool mateCovers = mateMapped && int64_t(read->mpos) <= int64_t(x) &&
                                        int64_t(x) < int64_t(read->mpos) + read->l_qseq;
                // A base of quality 37 enters as 42, or as 20 + 5 = 25 where the mate covers it;
                // one of quality 12 enters as 17 either way.
                observe(x, cls, (mateCovers ? std::min(bq, 20) : bq) + 5);
            }
        }
    }
    summarize(n);
}

// Picks each position's alternative class by quality sum and weighs its observations against the
// chance of sequencing error, leaving the three terms that Evidence::lod() adds up.
void VUdizivodava2::Engine::summarize(size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        Evidence& t = tumorEvidence[i];
        int32_t counts[kClasses] = {}, sums[kClasses] = {};
        for (uint32_t code : tumorCodes[i]) {
            counts[code >> 16] += 1;
            sums[code >> 16] += static_cast<int32_t>(code & 0xffff);
        }
        t.altAllele = bestClass(sums);
        t.alt = counts[t.altAllele];
        // Without an alternative the terms stay zero and the normal's altAllele stays -1, which
        // can never equal the tumour's class in judgeLoci().
        if (t.alt <= 0 || t.depth <= 0) continue;
        // Other alternative classes count on the reference side, as they are part of depth minus
        // alt. The floor of 1 keeps the gamma and digamma arguments positive.
        const double ref = std::max(t.depth - t.alt + 1, 1), a = t.alt + 1;
        // This is the log of Beta(a, ref), the cost of not knowing the allele fraction. Depth 10
        // with 3 alternatives gives a = 4 and ref = 8, so ln(3! * 7! / 11!) = ln(1/1320), about
        // -7.19.
        t.logBeta = lnGamma(a) + lnGamma(ref) - lnGamma(a + ref);
        const double c = 1 - std::exp(onco::digamma(ref) - onco::digamma(a));
        for (uint32_t code : tumorCodes[i]) {
            if (static_cast<int32_t>(code >> 16) != t.altAllele) continue;
            const int q = static_cast<int>(code & 0xffff);
            // The error probability of a Phred quality. The smallest quality recorded is 7, so eps
            // stays below 1 and the logarithms below are finite.
            const double eps = std::exp(-q * kLn10 * 0.1);
            // The probability that the observation is a true alternative and not an error. The
            // denominator equals (1 - eps) + eps * exp(digamma(ref) - digamma(a)), so r falls as
            // eps grows or as the alternative gets rarer.
            const double r = (1 - eps) / (1 - c * eps);
            const double v = r * (1 - r);
            // A rational approximation of the entropy -r ln r - (1 - r) ln(1 - r) that needs no
            // logarithm. At r = 0.5, v is 0.25 and the result 0.6875, against the exact 0.6931.
            t.entropySum += v * (33 * v + 11) / (20 * v + 2);
            // Three observations of quality 35 at depth 10 add about 24.16 here. With the Beta
            // term of -7.19 and almost no entropy the sum is about 16.99, a lod() near 7.38 and
            // well over the default minInitTumorLod of 2.
            t.weightedLogOdds += r * (std::log1p(-eps) - std::log(eps));
            t.altQualSum += q;
        }
        Evidence& nrm = normalEvidence[i];
        const int32_t* nq = normalQuals.data() + i * kClasses;
        // The normal's class is chosen from its own sums and not taken from the tumour;
        // judgeLoci() then asks whether the two agree.
        nrm.altAllele = bestClass(nq);
        nrm.alt = normalCounts[i * kClasses + static_cast<size_t>(nrm.altAllele)];
        nrm.altQualSum = nq[nrm.altAllele];
    }
}

// The rules run in a fixed order and the first that applies ends the locus, so it gets at most one
// reason. A locus that passes them all keeps a zero low byte. Flags are added with |= so that a
// diagnostic mark set earlier survives.
void VUdizivodava2::Engine::judgeLoci(uint32_t lo)
{
    const bool verbose = (debugLevelSetting() & 1) != 0;
    const bool callGermline = algo->param.callGermlineSites;
    for (size_t i = 0; i < tumorEvidence.size(); ++i) {
        const Evidence& t = tumorEvidence[i];
        const Evidence& nrm = normalEvidence[i];
        const uint32_t locus = lo + static_cast<uint32_t>(i);
        const int shown = static_cast<int>(locus) + 1;
        int32_t& flags = locusFlags[i];
        if (t.depth == 0) {
            flags |= kNoTumorRead;
            continue;
        }
        const double lod = t.lod();
        if (verbose)
            std::fprintf(stderr, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", shown,
                         t.alt, t.depth - t.alt, t.altQualSum, lod * kLn10);
        // Both sides are base-10 values. A locus with depth but no alternative has a lod of 0 and
        // fails under any positive threshold.
        if (lod < static_cast<double>(param.minInitTumorLod)) {
            if (verbose)
                std::fprintf(stderr, "Locus %d is not active due to tumorLod(%.6f) < %.6f\n", shown, lod * kLn10,
                             static_cast<double>(param.minInitTumorLod));
            flags |= kLowTumorLod;
            continue;
        }
        // Allele frequencies from the germline resource are consulted only when there is no normal
        // sample; with one, its own reads decide further down.
        if (normalSample == -1 && !callGermline && germlineCache) {
            events.clear();
            germlineCache->getEvents(locus, locus + 1, events);
            bool germline = false;
            for (const VCFCache::Event* e : events) {
                // Keeps only events whose half-open span [pos, end) covers the locus.
                if (e->pos > locus || locus >= e->end) continue;
                // An event without an AF entry, or with an empty one, counts as frequency 0 and
                // cannot exclude the locus unless maxGermlineAf is negative.
                double af = 0;
                for (EventFieldIterator f(e, -1); f.index >= 0; f.next())
                    if (f.keyLen == 2 && std::strncmp(f.key, "AF", 2) == 0) {
                        af = f.value ? std::atof(f.value) : 0;
                        break;
                    }
                if (af > param.maxGermlineAf) {
                    if (verbose)
                        std::fprintf(stderr, "Locus %d is not active due to germline af %.6f > %.6f \n", shown, af,
                                     param.maxGermlineAf);
                    germline = true;
                    break;
                }
            }
            if (germline) {
                flags |= kGermline;
                continue;
            }
        }
        if (normalSample != -1 && !callGermline) {
            if (verbose)
                std::fprintf(stderr, "At locus %d normalAltCount=%d normalQualSum=%d\n", shown, nrm.alt,
                             nrm.altQualSum);
            // All three conditions must hold: the same class as the tumour, over 30% of the
            // normal's depth, and a quality sum over 100. At depth 20 that takes 7 reads, since 6
            // is not more than 6.0. Two reads of quality 40 at depth 4 pass the share but sum to
            // only 80, so the locus stays active.
            if (nrm.altAllele == t.altAllele && nrm.alt > 0.3 * nrm.depth && nrm.altQualSum > 100) {
                if (verbose)
                    std::fprintf(stderr, "Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                                 shown, nrm.alt, 0.3 * nrm.depth, nrm.altQualSum, 100);
                flags |= kNormalEvidence;
                continue;
            }
        }
        if (!param.callPonSites) {
            bool inPon = false;
            // One event from one panel is enough, and its alleles are not compared with the
            // tumour's.
            for (auto& pon : ponCaches) {
                events.clear();
                pon->getEvents(locus, locus + 1, events);
                if (!events.empty()) {
                    inPon = true;
                    break;
                }
            }
            if (inPon) {
                if (verbose) std::fprintf(stderr, "Locus %d is not active due to pon\n", shown);
                flags |= kPanelOfNormals;
                continue;
            }
        }
        if (verbose) std::fprintf(stderr, "Locus %d is active\n", shown);
    }
}

void VUdizivodava2::Engine::rangeDone(uint32_t lo, uint32_t hi, const double* prob, const int32_t* depth,
                                      bool hadReads)
{
    // A range without reads adds nothing, even when callableDepth is 0 and every position would
    // pass the depth test.
    if (!hadReads) return;
    const Shard& shard = context->shard;
    const int32_t minDepth = param.callableDepth;
    // Ranges can reach over the shard's edges. Clipping them keeps a position from being counted
    // by two shards, whose totals are later summed.
    for (uint32_t x = std::max(lo, shard.start); x < std::min(hi, shard.end); ++x)
        if (prob[x - lo] != 0 || depth[x - lo] >= minDepth) ++callableCount;
}

// Gathers the reference, reads, given alleles and depth of one active region and sends them down
// the road, which comes back into genotype() as its last step. genotype() reads regionWindow and
// regionRef, so both must describe this region before the road starts.
void VUdizivodava2::Engine::processRegion(const Locus& piece)
{
    if (!claimRegion(piece)) return;
    const char* contig = piece.contig;
    if (debugLevelSetting() & 1)
        std::fprintf(stderr, "%s\t%d\t%d\tsize=%d\t1.00000\n", contig, int(piece.start), int(piece.end),
                     int(piece.end - piece.start));

    Locus window = onco::paddedWindow(piece, contigLength);
    regionWindow = window;
    regionReadList.clear();
    regionRef.resize(window.end - window.start);
    const int got = window.end > window.start
                        ? context->reference->read(contig, window.start, window.end, regionRef.data())
                        : 0;
    if (got <= 0) return; // no reference bases: nothing to assemble against
    // The read may return fewer bases than asked for. The window shrinks to match, so that
    // regionRef covers exactly the window and the reads are fetched for the same span.
    window.end = window.start + static_cast<uint32_t>(got);
    regionWindow = window;
    regionRef.resize(size_t(got));
    for (char& c : regionRef) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (filterChain) filterChain->fetch(window.start, window.end, regionReadList);
    thinDiscordantReads(regionReadList);
    // Copied only after the thinning, so that the vector matches the list as thinDiscordantReads()
    // leaves it.
    regionReads.assign(regionReadList.begin(), regionReadList.end());

    onco::GivenAlleleMap given;
    if (givenCursor)
        onco::collectGivenAlleles(*givenCursor, {piece.start, piece.end, regionRef.data(), window.start, window.end},
                                  param.givenIncludeAll, givenCheck, given);
    // The depth is asked for before the coverage window moves on to the end of this piece.
    const int32_t depth = static_cast<int32_t>(coverageWindow.minWindowAverage(piece.start, piece.end));
    coverageWindow.advance(piece.end);
    onco::processRegionReads(road, piece, window, regionRef, regionReads, depth, given);
    // Drops the read pointers at once, so that none of them outlives the region; the vector keeps
    // its capacity for the next.
    regionReads.clear();
    regionReadList.clear();
}

void VUdizivodava2::Engine::genotype(onco::RegionCall& call)
{
    static Timer* const timer = getTimer("VUdizivodava2 genotype");
    TimerScope timing(timer);
    const Shard& shard = context->shard;
    // The whole region is genotyped, so that ECNT and the phase sets count
    // its records on both sides of a shard edge; each shard writes its own.
    const uint32_t from = std::max(call.trimmed.start, genotypedEnd);
    const uint32_t to = call.trimmed.end;
    // Moved forward before the early return, so that a span outside the shard counts as done too;
    // the maximum keeps a shorter later span from moving it back.
    genotypedEnd = std::max(genotypedEnd, call.trimmed.end);
    if (from >= to || to <= shard.start || from >= shard.end) return;
    // The resources hold the ranges read so far; a span behind them reloads.
    const uint32_t loadFrom = std::min(static_cast<uint32_t>(start), from);
    if (germlineCache) germlineCache->load(loadFrom, to + 1);
    for (auto& pon : ponCaches) pon->load(loadFrom, to + 1);

    onco::SomaticGenotyper& g = *genotyper;
    g.contig = shard.contig;
    // The genotyper borrows these buffers, which stay valid only until the next region refills
    // them.
    g.refStart = regionWindow.start;
    g.refBases = regionRef.data();
    g.refLength = regionRef.size();
    // The annotation context wants an entry for each sample, so it gets empty ones.
    std::vector<SampleLikelihoods> noLikelihoods(samples.size());
    // The callback holds references to locals of this call, such as noLikelihoods and call. It
    // must not be used after the method returns, and each call installs a new one.
    g.annotate = [&](VCFRecord& record, uint32_t pos, const VcfAllele& ref, const std::vector<VcfAllele>& alts,
                     const double* readAlleles) {
        onco::SomaticAnnotationContext ctx;
        ctx.contig = shard.contig;
        ctx.pos = static_cast<int>(pos);
        ctx.ref = ref;
        ctx.alts = &alts;
        ctx.qual = 0;
        ctx.sampleLikelihoods = &noLikelihoods;
        ctx.reads = call.reads;
        ctx.clips = call.clips;
        ctx.readAlleleLikelihoods = readAlleles;
        ctx.refStart = static_cast<int>(regionWindow.start);
        ctx.refEnd = static_cast<int>(regionWindow.start + regionRef.size());
        ctx.refBases = regionRef.data();
        ctx.sampleNames = &samples;
        ctx.inputSampleOf = &inputSampleOf;
        ctx.outputSampleOf = &outputSampleOf;
        ctx.variantType = getVariantType(ref, alts);
        ctx.header = &header;
        ctx.normalSample = normalSample;
        ctx.tumorSample = tumorSample;
        onco::annotateSomaticSite(annotators, ctx, record);
    };
    regionRecords.clear();
    g.genotype(call, from, to, regionRecords);
    for (VCFRecord& record : regionRecords) {
        if (!inShard(record)) continue;
        // A pending block is written out before the record, so that the two reach the output in
        // that order.
        if (tailBlock.start < tailBlock.end) flushBlock();
        writeRecord(record);
    }
    regionRecords.clear();
}

// Prints the reads at the range's first diagnostic position, tumour before normal, which takes two
// passes over the same reads. It needs dumpAt to be set, as judgeRange() checks.
void VUdizivodava2::Engine::dumpPileup(uint32_t lo, uint32_t hi, const std::vector<Read*>& reads)
{
    const uint32_t pos = lo + static_cast<uint32_t>(dumpAt);
    const char* ref = refBases.data() + (lo - static_cast<uint32_t>(refStart));
    auto isTumor = [&](const Read* r) { return (r->source ? r->source->sampleIndex : -1) == tumorSample; };
    std::fputs("S Tumor pileup :\n", stderr);
    for (Read* r : reads)
        if (isTumor(r)) dumpPileupForRead(lo, hi, r, pos, ref);
    std::fputs("S Normal pileup :\n", stderr);
    for (Read* r : reads)
        if (!isTumor(r)) dumpPileupForRead(lo, hi, r, pos, ref);
}

// Follows the segment walk of lociCalcSingleRead1() for one position, but prints the stored
// qualities without the mask or the kMinQual test, so it can list bases that never became
// evidence.
void VUdizivodava2::Engine::dumpPileupForRead(uint32_t lo, uint32_t, Read* read, uint32_t pos, const char* ref) const
{
    uint32_t ws = static_cast<uint32_t>(std::max(read->pos, 0)), we = static_cast<uint32_t>(std::max(read->end, 0));
    narrowToFragment(*read, ws, we);
    if (ws >= we) return;
    const char* bases = read->getBases();
    const char* quals = read->getQuals();
    auto line = [&](char base, int qual, char kind) {
        std::fprintf(stderr, "%s %d %c %d %c\n", read->qname, read->mapq, base, qual, kind);
    };
    CigarIter it;
    read->initCigarIter(it, ws, we, CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
    while (read->nextCigarSeg(it)) {
        const uint32_t p = it.segRefStart, q = it.refPos;
        if (it.kind == CIGAR_KIND_INS || it.kind == CIGAR_KIND_DEL) {
            // An indel shows on the base before it, as in the evidence, so the segment sought
            // starts at pos + 1. The check on segQueryStart keeps the index from going below the
            // first base.
            if (p == pos + 1 && it.kindBefore == CIGAR_KIND_MATCH && it.segQueryStart > 0)
                line(bases[it.segQueryStart - 1], static_cast<uint8_t>(quals[it.segQueryStart - 1]), 'N');
            // A deleted position has no base or quality, so a D and a fixed 16 stand in their
            // place.
            if (it.kind == CIGAR_KIND_DEL && p <= pos && pos < q) line('D', 16, 'N');
            continue;
        }
        if (pos < p || pos >= q) continue;
        const int32_t qi = it.segQueryStart + static_cast<int32_t>(pos - p);
        if (qi >= read->l_qseq) continue;
        const int bq = static_cast<uint8_t>(quals[qi]);
        // The indel's own segment prints this base, so printing it here would give the read a
        // second line.
        if (qi + 1 == it.queryPos && (it.kindAfter == CIGAR_KIND_INS || it.kindAfter == CIGAR_KIND_DEL)) continue;
        // A base at the edge of a soft clip is marked N even when it matches the reference.
        if ((qi + 1 == it.queryPos && it.kindAfter == CIGAR_KIND_SOFT) ||
            (qi == it.segQueryStart && it.kindBefore == CIGAR_KIND_SOFT)) {
            line(bases[qi], bq, 'N');
            continue;
        }
        const bool same = std::toupper(static_cast<unsigned char>(bases[qi])) == ref[pos - lo];
        line(bases[qi], bq, same ? 'R' : 'N');
    }
}
