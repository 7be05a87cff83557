/*
 * Finds where a shard may hold somatic variants and hands those stretches to the caller's region
 * driver. Each exec window is turned into a lagging range. For that range findActiveLoci gathers
 * reads, lets the caller's hooks judge them and feeds activity and depth to the track and coverage
 * window. processActiveRegions then cuts settled regions into pieces for processRegion. begin must
 * run before the first exec, and finishRegions drains what is left. The windows have to arrive in
 * ascending order, because the track, the coverage window and the last-region markers move forward
 * with them.
 */
#include "algo/onco/region/SomaticRegionEngine.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "algo/annotator/AnnotationContext.h"
#include "algo/onco/region/RegionDriver.h"
#include "algo/vcall/base/ShardIntervals.h"
#include "base/Timer.h"
#include "readdata/ref/FAHandle.h"

SomaticRegionEngine::SomaticRegionEngine(const AlgoContext& ctx, VariantCallAlgo* algo, int32_t coverageWidth)
    : VariantCallAlgo::Engine(ctx, algo), activityTimer(getTimer((algo->name + " activity").c_str()))
{
    coverageWindow.width = coverageWidth;
}

SomaticRegionEngine::~SomaticRegionEngine() = default;

void SomaticRegionEngine::begin()
{
    VariantCallAlgo::Engine::begin();
    const Shard& shard = context->shard;
    contigLength = context->contig ? context->contig->length : shard.end;
    currentInterval = loadShardIntervals(*context, contigLength, intervals);
    // The index from loadShardIntervals is used at once, so it must name an existing entry of
    // intervals.
    activityTrack.reset(intervals[currentInterval].start);
    // Activity starts well before the shard: regions are cut one after the
    // other, so the cut at the shard's start is the one a run without this
    // edge makes only once the track has passed a settled inactive position.
    // Activity runs on past the shard's end so that a region across it is
    // seen whole.
    const uint32_t ext = std::max<uint32_t>(kRangeLag, static_cast<uint32_t>(activityTrack.span()));
    // With a track span of at most 100, ext is 100 and lead is 2100, so a shard starting at 10000
    // is read from 7900; a start below lead becomes 0 instead of wrapping.
    const uint32_t lead = ext + kLeadIn;
    start = shard.start < lead ? 0 : shard.start - lead;
    end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(shard.end) + ext + kTailReach, contigLength));
    lastRegion[0] = lastRegion[1] = shard.start;
    lastProcessed[0] = lastProcessed[1] = shard.start;
    coverageWindow.reset(start, coverageWindow.width);
}

void SomaticRegionEngine::exec(uint32_t windowStart, uint32_t windowEnd)
{
    beforeRanges();
    const Shard& shard = context->shard;
    const uint32_t lo = windowStart < kRangeLag ? 0 : windowStart - kRangeLag;
    const uint32_t hi = windowEnd < kRangeLag ? 0 : windowEnd - kRangeLag;
    // Only the first window fills the lead-in. For a shard start of 10000 and a window 10000 to
    // 10500, this covers 7900 to 9900 and the next call 9900 to 10400, so ranges abut without
    // overlap.
    if (windowStart == shard.start && start < lo) findActiveLoci(start, lo);
    findActiveLoci(lo, hi);
    // The last window makes up for the lag and runs on to end; otherwise the final 100 bases would
    // never be judged.
    if (windowEnd == shard.end && hi < end) findActiveLoci(hi, end);
    processActiveRegions();
}

bool SomaticRegionEngine::claimRegion(const Locus& piece)
{
    // With a hook set the piece goes there and lastProcessed stays as it was.
    if (regionHook) {
        regionHook(piece);
        return false;
    }
    const Shard& shard = context->shard;
    if (!onco::regionInShard(piece, shard.start, shard.end, lastProcessed[0], lastProcessed[1])) return false;
    lastProcessed[0] = piece.start;
    lastProcessed[1] = piece.end;
    return true;
}

void SomaticRegionEngine::finishRegions()
{
    activityTrack.trim(intervals[currentInterval].end);
    processActiveRegions();
}

void SomaticRegionEngine::findActiveLoci(uint32_t lo, uint32_t hi)
{
    if (lo >= hi) return;
    TimerScope timing(activityTimer);
    const char* contig = context->shard.contig;
    refBases.resize(hi - lo);
    // The read may return fewer bases than asked for. hi and the buffer shrink to match, so
    // everything below indexes only positions that have a reference base.
    const int got = context->reference->read(contig, lo, hi, refBases.data());
    if (got <= 0) return;
    hi = lo + static_cast<uint32_t>(got);
    const size_t n = hi - lo;
    refBases.resize(n);
    for (char& c : refBases) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    refStart = static_cast<int>(lo);
    refEnd = static_cast<int>(hi);

    rangeReads.clear();
    fetchRangeReads(lo, hi, rangeReads);
    prepareRange(lo, hi);
    // Zero is the default, so a range without reads still reports inactive positions and zero
    // depth to the track and window, leaving no gap.
    probabilities.assign(n, 0.0);
    spreads.assign(n, 0);
    depths.assign(n, 0);
    const bool hadReads = !rangeReads.empty();
    if (hadReads) {
        judgeRange(lo, hi, rangeReads);
        // The reference has been read: its buffer becomes the interval mask.
        char* mask = refBases.data();
        markIntervals(intervals, currentInterval, maskEarlierIntervals(), lo, hi, mask);
        // The mask limits activity only; depth is taken at every position, inside the intervals or
        // not.
        for (size_t j = 0; j < n; ++j) {
            if (mask[j]) probabilities[j] = locusActive(j) ? 1.0 : 0.0;
            depths[j] = locusDepth(j);
        }
    }
    // Runs after the masking, so given events are active even outside the intervals or where no
    // read was found.
    addGivenActivity(lo, hi);
    activityTrack.addSpread(lo, hi, probabilities.data(), spreads.data());
    coverageWindow.set(lo, hi, depths.data());
    rangeDone(lo, hi, probabilities.data(), depths.data(), hadReads);
    rangeReads.clear();
}

void SomaticRegionEngine::addGivenActivity(uint32_t lo, uint32_t hi)
{
    if (!givenCursor) return;
    givenCursor->load(start, hi);
    givenEvents.clear();
    givenCursor->getEvents(lo, hi, givenEvents);
    using E = VCFCache::Event;
    for (const E* ev : givenEvents) {
        if (!ev->has(E::kFilter)) continue;
        const char* filter = ev->column(E::kFilter);
        if (!givenIncludeAll && std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
        const char* ref = ev->column(E::kRef);
        uint32_t len = ev->length(E::kRef);
        if (len > 2 && ref[0] == '<' && ref[len - 1] == '>') len = 1; // symbolic
        if (givenAtStartOnly) len = 1;
        const uint64_t evEnd = uint64_t(ev->pos) + len;
        // Clips the event to the range: an event at 98 with a reference length of 5 marks offsets
        // 0 to 2 of a range starting at 100.
        for (uint64_t p = std::max<uint64_t>(ev->pos, lo); p < std::min<uint64_t>(evEnd, hi); ++p) {
            probabilities[p - lo] = 1.0;
            spreads[p - lo] = 0;
        }
    }
}

void SomaticRegionEngine::processActiveRegions()
{
    const char* contig = context->shard.contig;
    uint32_t rs = 0, re = 0;
    while (activityTrack.nextRegion(rs, re, kMinRegion, kMaxPiece)) {
        pieces.clear();
        forEachIntervalPiece(intervals, currentInterval, rs, re, kMaxPiece,
                             [&](uint32_t s, uint32_t e) { pieces.push_back(Locus{contig, s, e}); });
        for (const Locus& piece : pieces) {
            processRegion(piece);
            // Also past a piece another shard takes, as a run without the
            // shard edge moves past it.
            coverageWindow.advance(piece.end);
            lastRegion[0] = piece.start;
            lastRegion[1] = piece.end;
        }
    }
    pieces.clear();
    // Uses whatever the nextRegion calls left in re, including the one that ended the loop; a re
    // of 5000 moves the start to 4900.
    start = re < kRangeLag ? 0 : re - kRangeLag;
}

bool SomaticRegionEngine::inShard(const VCFRecord& record) const
{
    const Shard& shard = context->shard;
    // The sign test comes before the cast, which would turn a negative position into a huge one.
    // The half-open bounds give a record at a shared edge to one shard only.
    return record.pos >= 0 && uint32_t(record.pos) >= shard.start && uint32_t(record.pos) < shard.end;
}

void SomaticRegionEngine::fillSiteContext(AnnotationContext& ctx, uint32_t pos, VcfAllele ref,
                                          const std::vector<VcfAllele>& alts, const onco::RegionCall& call,
                                          const double* readAlleles) const
{
    static const std::vector<SampleLikelihoods> noLikelihoods(2); // the annotators read no genotypes
    ctx.contig = context->shard.contig;
    ctx.pos = static_cast<int>(pos);
    ctx.ref = ref;
    ctx.alts = &alts;
    ctx.qual = 0;
    ctx.sampleLikelihoods = &noLikelihoods;
    ctx.reads = call.reads;
    ctx.clips = call.clips;
    ctx.readAlleleLikelihoods = readAlleles;
    ctx.refStart = refStart;
    ctx.refEnd = refEnd;
    // The context borrows this buffer, so it is valid only until the next findActiveLoci resizes
    // or overwrites it.
    ctx.refBases = refBases.data();
    ctx.sampleNames = &samples;
    ctx.inputSampleOf = &inputSampleOf;
    ctx.outputSampleOf = &outputSampleOf;
    ctx.variantType = getVariantType(ref, alts);
    ctx.header = &header;
}
