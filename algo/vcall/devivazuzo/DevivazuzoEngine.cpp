// The assembly caller's per-walker engine: per-position evidence and
// activity of each window, active regions cut from the activity track, and
// the region tasks created, run on the pool and finished in creation order.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>

#include "algo/annotator/Phaser.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "algo/vcall/base/RegionDebug.h"
#include "algo/vcall/base/ShardIntervals.h"
#include "base/FatalCheck.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/OverlapCap.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

// The ALT of the activity score; its bases are never read.
const char kPlaceholder[] = "<*>";

// Top bit of a depth word; the low 31 bits hold the count. accumulatePileup sets it and
// computeActivity strips it, so that the depth window receives plain counts.
constexpr uint32_t kNonRef = 0x80000000u;

} // namespace

Devivazuzo::Engine::Engine(const AlgoContext& ctx, Devivazuzo* algo)
    : VariantCallAlgo::Engine(ctx, algo), param(algo->param), hc(algo), phmm(algo->phmm.get()),
      tables(&algo->tables)
{
    activitySamples.resize(samples.size());
    sampleLikelihoods.resize(samples.size());
    for (SampleLikelihoods& s : sampleLikelihoods) s.ploidy = param.ploidy;
    if (algo->hapBam) hapBam = std::make_unique<HapBamWriter>(algo->hapBam.get());
}

Devivazuzo::Engine::~Engine() = default;

// Returns -1 for a read without a source or with a sample index outside outputSampleOf. Callers
// skip negative columns, since the column selects a sample's likelihood block.
int Devivazuzo::Engine::columnOf(const Read* read) const
{
    const int s = read->source ? read->source->sampleIndex : -1;
    return s < 0 || s >= static_cast<int>(outputSampleOf.size()) ? -1 : outputSampleOf[s];
}

void Devivazuzo::Engine::begin()
{
    VariantCallAlgo::Engine::begin();
    const Shard& shard = context->shard;
    contigLength = context->contig ? context->contig->length : shard.end;

    currentInterval = loadShardIntervals(*context, contigLength, intervals);

    track.reset(intervals[currentInterval].start);
    const uint32_t pad = static_cast<uint32_t>(std::max(track.span(), param.regionExtension));
    start = shard.start > pad ? shard.start - pad : 0;
    // The sum is taken in 64 bits so that it cannot wrap before the clamp to the contig. With a
    // pad of 100 and regions of 300, a shard [10000, 20000) gives start 9900 and end 20700, contig
    // length permitting.
    end = static_cast<uint32_t>(
        std::min<uint64_t>(contigLength, uint64_t(shard.end) + pad + 2 * uint64_t(param.maxRegionSize)));
    lastStart = lastEnd = shard.start;
    depthWindow.reset(start, param.resampleReadLen);
    valueWindow.reset(start);
    if (hapBam) {
        const std::string& path = hc->bamOutput;
        const size_t ext = path.rfind(".bam");
        hapBamPart = tempfile(path, ext == std::string::npos ? 0 : static_cast<int>(path.size() - ext));
        hapBam->open(hapBamPart);
    }
}

// Processes windows that lag the walker by the region extension, so calls have to arrive in order
// and adjoin. With an extension of 100, exec(10000, 11000) covers [9900, 10900); the first call
// adds any padding before that, and the last adds the tail up to end.
void Devivazuzo::Engine::exec(uint32_t from, uint32_t to)
{
    const Shard& shard = context->shard;
    const uint32_t ext = static_cast<uint32_t>(std::max(param.regionExtension, 0));
    const uint32_t s = from > ext ? from - ext : 0;
    const uint32_t e = to > ext ? to - ext : 0;
    if (from == shard.start && start < s) processWindow(start, s);
    processWindow(s, e);
    if (to == shard.end && e < end) processWindow(e, end);
    scheduleRegions(false);
}

// Storage only grows, and just the first n positions are zeroed, so cells beyond the current
// window may be stale. The stride follows the capacity, not n: with ploidy 2 and capacity 1000 a
// sample's block is 3000 doubles, and position 10 of sample 1 starts at 3030 even for a shorter
// window.
void Devivazuzo::Engine::resizeWorkspace(size_t n)
{
    const size_t q = static_cast<size_t>(std::max(param.ploidy, 2)) + 1;
    if (n > capacity) {
        capacity = n;
        stride = n * q;
        likelihoods.assign(samples.size() * stride, 0.0);
        depthWords.assign(n, 0);
        extents.assign(n, 0);
        probabilities.assign(n, 0.0);
    }
    for (size_t s = 0; s < samples.size(); ++s)
        std::fill_n(likelihoods.begin() + static_cast<std::ptrdiff_t>(s * stride), n * q, 0.0);
    std::fill_n(depthWords.begin(), n, 0);
    std::fill_n(extents.begin(), n, 0);
    std::fill_n(probabilities.begin(), n, 0.0);
}

void Devivazuzo::Engine::processWindow(uint32_t a, uint32_t b)
{
    if (a >= b) return;
    static Timer* const timer = getTimer("Devivazuzo activity");
    TimerScope timing(timer);
    resizeWorkspace(b - a);
    refBases.resize(b - a);
    const int got = context->reference->read(context->shard.contig, a, b, refBases.data());
    if (got <= 0) return;
    const uint32_t d = a + static_cast<uint32_t>(got);
    refStart = static_cast<int>(a);
    refEnd = static_cast<int>(d);

    std::list<Read*> fetched;
    if (ReadCache* cache = readCacheOf(*context)) cache->fetch(a, d, param.readMask, fetched);
    const std::vector<Read*> reads(fetched.begin(), fetched.end());
    if (!reads.empty()) accumulatePileup(a, d, reads);

    // Positions outside every interval carry no depth.
    char* mask = refBases.data();
    // The mask shares the storage of refBases, so accumulatePileup has to compare read bases with
    // the reference before this call.
    markIntervals(intervals, currentInterval, true, a, d, mask);
    // Zeroing the word also drops the non-reference bit, so computeActivity leaves such a position
    // at probability 0.
    for (uint32_t p = a; p < d; ++p)
        if (!mask[p - a]) depthWords[p - a] = 0;

    if (!reads.empty()) computeActivity(a, d);

    // Given alleles whose FILTER is "." or PASS force their position active, even in a window
    // without reads. This has to follow computeActivity, which overwrites probabilities and
    // extents.
    if (givenCursor) {
        givenCursor->load(start, d);
        events.clear();
        givenCursor->getEvents(a, d, events);
        for (const VCFCache::Event* ev : events) {
            if (ev->pos < a || ev->pos >= d || !ev->has(VCFCache::Event::kFilter)) continue;
            const char* filter = ev->column(VCFCache::Event::kFilter);
            if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
            probabilities[ev->pos - a] = 1.0;
            extents[ev->pos - a] = 0;
        }
    }
    track.addSpread(a, d, probabilities.data(), extents.data());
    depthWindow.set(a, d, depthWords.data());
    valueWindow.set(a, d, probabilities.data());
}

// Adds the usable reads' evidence to their samples' likelihood rows. Log10 values are summed, so a
// cell is the joint likelihood of the bases seen given j ALT copies. Until computeActivity runs,
// probabilities and extents serve as running mean and count of soft clips.
void Devivazuzo::Engine::accumulatePileup(uint32_t a, uint32_t d, const std::vector<Read*>& reads)
{
    const int q = std::max(param.ploidy, 2);
    const size_t width = static_cast<size_t>(q) + 1;
    const int minQ = param.minBaseQual;
    for (Read* read : reads) {
        const int column = columnOf(read);
        if (column < 0 || read->mapq < param.minMapQual) continue;
        double* lk = likelihoods.data() + static_cast<size_t>(column) * stride;

        // Depth, counting the overlap of a short fragment's mates once.
        uint32_t h = std::max<uint32_t>(a, static_cast<uint32_t>(std::max(read->pos, 0)));
        uint32_t t = std::min<uint32_t>(d, static_cast<uint32_t>(std::max(read->end, 0)));
        narrowToFragment(*read, h, t);
        for (uint32_t p = h; p < t; ++p) ++depthWords[p - a];

        uint32_t lead = 0, trail = 0;
        read->clipQualCounts(lead, trail, 29);
        const double highClip = double(lead) + double(trail);

        const char* bases = read->getBases();
        const char* quals = read->getQuals();
        const uint8_t known = read->qualityMask();
        CigarIter it;
        read->initCigarIter(it, a, d, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        while (read->nextCigarSeg(it)) {
            if (it.kind == CIGAR_KIND_DEL) {
                // Deleted bases have no quality of their own and count as 30, so they are dropped
                // once the minimum reaches 30, in line with the bq <= minQ test below.
                if (minQ > 29) continue;
                const double* row = tables->highRow(30);
                for (uint32_t p = it.segRefStart; p < it.refPos; ++p) {
                    double* cell = lk + (p - a) * width;
                    // A non-reference observation with j ALT copies is as likely as a reference
                    // one with q - j. For q = 2, cell[0] takes row[2] and cell[2] takes row[0].
                    for (int j = 0; j <= q; ++j) cell[j] += row[q - j];
                    depthWords[p - a] |= static_cast<int32_t>(kNonRef);
                }
                continue;
            }
            // Bases next to an indel or soft clip count as non-reference even when they match,
            // which is how an insertion leaves evidence in the pileup: in 10M2I10M these are the
            // tenth and eleventh aligned bases.
            const bool edgeBefore = it.kindBefore & (CIGAR_KIND_INS | CIGAR_KIND_DEL | CIGAR_KIND_SOFT);
            const bool edgeAfter = it.kindAfter & (CIGAR_KIND_INS | CIGAR_KIND_DEL | CIGAR_KIND_SOFT);
            const bool softBefore = it.kindBefore == CIGAR_KIND_SOFT, softAfter = it.kindAfter == CIGAR_KIND_SOFT;
            for (uint32_t p = it.segRefStart; p < it.refPos; ++p) {
                const int32_t qi = it.segQueryStart + static_cast<int32_t>(p - it.segRefStart);
                if (qi >= read->l_qseq) break;
                const int bq = static_cast<uint8_t>(quals[qi] & known);
                if (bq <= minQ) continue;
                const bool first = qi == it.segQueryStart, last = qi + 1 == it.queryPos;
                const size_t i = p - a;
                double* cell = lk + i * width;
                const double* row = tables->highRow(bq);
                const bool match = bases[qi] == refBases[i] && !(first && edgeBefore) && !(last && edgeAfter);
                if (match) {
                    for (int j = 0; j <= q; ++j) cell[j] += row[j];
                    continue;
                }
                for (int j = 0; j <= q; ++j) cell[j] += row[q - j];
                depthWords[i] |= static_cast<int32_t>(kNonRef);
                if ((first && softBefore) || (last && softAfter)) {
                    const int32_t n = ++extents[i];
                    // Running mean without a stored sum: totals of 10 and then 4 give 10, then 10
                    // + (4 - 10) / 2 = 7. The count is raised first, which keeps the divisor above
                    // zero.
                    probabilities[i] += (highClip - probabilities[i]) / n;
                }
            }
        }
    }
}

// Turns the likelihood rows of a position into an activity probability by running the caller's
// quality computation with a placeholder ALT over the samples that have evidence.
void Devivazuzo::Engine::computeActivity(uint32_t a, uint32_t d)
{
    const int q = std::max(param.ploidy, 2);
    const size_t width = static_cast<size_t>(q) + 1;
    // Both thresholds are capped at 4, so a strict setting such as 30 does not keep a weaker site
    // from becoming active.
    const double callConf = std::min(call_conf, 4.0), emitConf = std::min(emit_conf, 4.0);
    for (uint32_t p = a; p < d; ++p) {
        const size_t i = p - a;
        // Saved before the slots are cleared, because the same arrays now receive the results and
        // positions skipped below have to read as inactive.
        const double clipMean = probabilities[i];
        probabilities[i] = 0;
        extents[i] = 0;
        if (!(static_cast<uint32_t>(depthWords[i]) & kNonRef)) continue;
        depthWords[i] &= ~static_cast<int32_t>(kNonRef);
        bool any = false;
        for (size_t s = 0; s < samples.size(); ++s) {
            const double* cell = likelihoods.data() + s * stride + i * width;
            std::vector<double>& gl = activitySamples[s].log10GLs;
            gl.clear();
            // A sum still at 0 is taken as no evidence; the sample keeps an empty list, so nothing
            // carries over from the previous position.
            if (cell[0] == 0) continue;
            const double top = *std::max_element(cell, cell + width);
            // Scales to the best genotype and rounds to whole phred units: a difference of -1.234
            // becomes 12.34, then 12, then -1.2, while the best stays at 0.
            for (size_t j = 0; j < width; ++j) gl.push_back(std::round((cell[j] - top) * -10.0) * -0.1);
            activitySamples[s].ploidy = q;
            any = true;
        }
        if (!any) continue;
        activityAlts.assign(1, VcfAllele{kPlaceholder, 3});
        double qual = 0;
        const VcfAllele ref{&refBases[i], 1};
        const int n = computeQual(ref, activityAlts, activitySamples, qual, emit_mode, callConf, emitConf,
                                  genotype_model, true);
        if (n > 0) {
            probabilities[i] = 1 - std::pow(10.0, -qual / 10);
            // The mean must exceed 6 and is truncated: 6.0 gives 0 and 7.5 gives 7.
            extents[i] = clipMean > 6.0 ? static_cast<int32_t>(clipMean) : 0;
        } else {
            probabilities[i] = -qual;
        }
    }
}

void Devivazuzo::Engine::scheduleRegions(bool flush)
{
    const uint32_t maxSize = static_cast<uint32_t>(param.maxRegionSize);
    uint32_t rs = 0, re = 0;
    while (track.nextRegion(rs, re, 50, maxSize)) {
        forEachIntervalPiece(intervals, currentInterval, rs, re, maxSize, [&](uint32_t s, uint32_t e) {
            createTask(Locus{context->shard.contig, s, e});
        });
    }
    const Shard& shard = context->shard;
    if (emit_mode == kEmitGvcf && lastEnd < re && lastEnd < shard.end) {
        // Reference confidence up to where the track stands: an entry with
        // an empty region at that position that only covers the gap.
        auto gap = std::make_unique<AssemblyTask>();
        gap->param = &param;
        gap->contig = shard.contig;
        gap->prevEnd = lastEnd;
        gap->start = std::min(shard.end, re);
        gap->region = gap->window = Locus{shard.contig, re, re};
        gap->gvcf = true;
        lastStart = lastEnd = gap->start;
        ++stats_.created;
        gap->seq = nextSeq++;
        pending.push(std::move(gap), nullptr);
    }

    thread_coop* pool = context->pool;
    auto finish = [&](AssemblyTask& task, bool ran) {
        finishTask(task, ran);
        const uint32_t ext = static_cast<uint32_t>(std::max(param.regionExtension, 0));
        // Keeps one extension behind the finished region within reach of the next: a region ending
        // at 12000 with an extension of 100 moves start to 11900.
        start = task.region.end > ext ? task.region.end - ext : 0;
    };
    // A limit of 0 finishes everything, which a flush requires. Otherwise the default lets twice
    // the worker count stay pending, 16 for 8 workers; without a pool it is 0 as well.
    size_t limit = 0;
    if (!flush)
        limit = param.assembleQlen >= 0 ? static_cast<size_t>(param.assembleQlen)
                                        : 2 * (pool ? pool->num_threads() : 0);
    pending.drain(pool, limit, finish);
    // With nothing pending, no later region starts before where the track
    // stands: the reads behind it can go. Otherwise a stretch without
    // regions keeps every read since the last one (GVCF mode moves on
    // through its gap entries).
    if (emit_mode != kEmitGvcf && pending.empty() && re > 0) {
        const uint32_t ext = static_cast<uint32_t>(std::max(param.regionExtension, 0));
        start = std::max(start, re > ext ? re - ext : 0);
    }
    stats_.maxPendingAfterWindow = std::max(stats_.maxPendingAfterWindow, pending.size());
}

// The flush has to come before the rest: finishing the remaining tasks can still add records,
// metrics and debug-BAM output, which the base done(), the swap and the close then collect. The
// caller takes over the returned object.
Algo::Result* Devivazuzo::Engine::done()
{
    track.trim(intervals[currentInterval].end);
    scheduleRegions(true);
    auto result = std::make_unique<Result>();
    result->inner = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    std::swap(result->metrics, metrics);
    metrics = AssemblyMetrics{};
    if (hapBam) {
        hapBam->close();
        result->bamPart = hapBamPart;
    }
    return result.release();
}

// Leaves refBases and out empty when the range is empty or the reference cannot be read; refStart
// and refEnd then keep their earlier values. A short reference read shrinks refBases, while reads
// are still fetched for the full [s, t).
void Devivazuzo::Engine::loadRegion(uint32_t s, uint32_t t, std::vector<Read*>& out)
{
    out.clear();
    refBases.resize(t > s ? t - s : 0);
    if (t <= s) return;
    const int got = context->reference->read(context->shard.contig, s, t, refBases.data());
    if (got <= 0) {
        refBases.clear();
        return;
    }
    refBases.resize(static_cast<size_t>(got));
    refStart = static_cast<int>(s);
    refEnd = static_cast<int>(s) + got;
    for (char& c : refBases)
        if (!isValidBase(c)) c = 'N';
        else c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::list<Read*> fetched;
    if (ReadCache* cache = readCacheOf(*context)) cache->fetch(s, t, param.readMask, fetched);
    for (Read* r : fetched) {
        if (columnOf(r) < 0 || r->mapq < param.minMapQual) continue;
        // Reads fill these lazily and are not synchronised: fill them here,
        // before pool threads share them.
        r->getBases();
        r->getBI();
        r->getBD();
        out.push_back(r);
    }
}
