// The model-assisted caller's per-walker engine: windows trailing the reads,
// the activity of every position, active regions cut from the activity
// track, and region tasks created, run on the pool and finished strictly in
// creation order.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>

#include "algo/annotator/Phaser.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/base/ShardIntervals.h"
#include "algo/vcall/halvane/Halvane.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/OverlapCap.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

// ---- activity model ----

void HalvaneActivity::prepare(size_t n)
{
    const size_t g = size_t(table->activityWidth);
    if (site.size() != samples) site.resize(samples);
    // Sample k's block starts at k * cap * g whatever n is, so the stride follows the largest
    // window seen. Growing reassigns the arrays in full, zeros included, which is why this branch
    // returns early.
    if (n > cap) {
        cap = n;
        ++growths;
        likelihoods.assign(samples * cap * g, 0.0);
        depth.assign(cap, 0);
        extent.assign(cap, 0);
        value.assign(cap, 0.0);
        return;
    }
    // A window smaller than the capacity clears only the front of each block. With cap 300, n 100
    // and g 3, sample 1 starts at 900 and cells 900 to 1199 are zeroed; what lies behind them is
    // stale and must not be read.
    for (size_t k = 0; k < samples; ++k)
        std::fill_n(likelihoods.begin() + std::ptrdiff_t(k * cap * g), n * g, 0.0);
    std::fill_n(depth.begin(), n, 0);
    std::fill_n(extent.begin(), n, 0);
    std::fill_n(value.begin(), n, 0.0);
}

// Adds one read to its sample's block, where index 0 is position s. A cell's entry j collects the
// log-likelihood for j non-reference copies: evidence for the reference adds the table row as it
// stands, evidence against it adds the row reversed.
void HalvaneActivity::accumulateRead(uint32_t s, uint32_t t, const char* ref, Read& read, size_t sample)
{
    if (read.mapq < settings.minMapQual) return;
    const int g = table->activityWidth;
    const int last = g - 1;
    double* lk = likelihoods.data() + sample * cap * size_t(g);

    // Depth, counting the overlap of a short fragment's mates once.
    uint32_t h = std::max<uint32_t>(s, uint32_t(std::max(read.pos, 0)));
    uint32_t e = std::min<uint32_t>(t, uint32_t(std::max(read.end, 0)));
    const bool reverse = read.flag & BAM_FREVERSE, mateReverse = read.flag & BAM_FMREVERSE;
    // The depth interval is held inside the fragment. A forward read at 1000 to 1150 with isize 80
    // counts up to 1080; a reverse read at 980 to 1080 whose mate starts at 1000 counts from 1000.
    // Negative insert sizes pass the upper bound as well.
    if (read.isize != 0 && read.isize <= 100 &&
        (read.flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) == BAM_FPAIRED && reverse != mateReverse) {
        if (reverse && read.end > read.mpos + 1)
            h = std::max<uint32_t>(h, uint32_t(std::max(read.mpos, 0)));
        else if (!reverse && int64_t(read.mpos) + read.isize >= read.pos)
            e = std::min<uint32_t>(e, uint32_t(read.pos + std::abs(read.isize)));
    }
    // The same integer holds the read count and, ORed in further down, the kEvidence bit.
    for (uint32_t p = h; p < e; ++p) ++depth[p - s];

    uint32_t lead = 0, trail = 0;
    read.clipQualCounts(lead, trail, 29);
    const double clipLength = double(lead) + double(trail);

    const char* bases = read.getBases();
    const char* quals = read.getQuals();
    // The mask is ANDed onto each quality, so a zero mask turns the qualities into 0 and, with
    // minQ at 0 or more, the bases drop out at the threshold test.
    const uint8_t known = read.qualityMask();
    const int minQ = settings.minBaseQual;
    CigarIter it;
    read.initCigarIter(it, s, t, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (read.nextCigarSeg(it)) {
        if (it.kind == CIGAR_KIND_DEL) {
            // A deleted base has no quality of its own and is scored as 30. It therefore has to
            // pass the same test as a real base, bq > minQ, which fails from minQ 30 on.
            if (minQ > 29) continue;
            const double* row = table->activityRow(30);
            for (uint32_t p = it.segRefStart; p < it.refPos; ++p) {
                double* cell = lk + size_t(p - s) * size_t(g);
                // Reversing the row swaps the roles of reference and non-reference: at width 3 a
                // row {x, y, z} is added as {z, y, x}.
                for (int j = 0; j <= last; ++j) cell[j] += row[last - j];
                depth[p - s] |= int32_t(kEvidence);
            }
            continue;
        }
        if (!quals) continue;
        // The aligned base right beside an insertion, deletion or soft clip counts as
        // non-reference even when it equals the reference, so the event leaves a signal at its
        // edge.
        const bool edgeBefore = it.kindBefore & (CIGAR_KIND_INS | CIGAR_KIND_DEL | CIGAR_KIND_SOFT);
        const bool edgeAfter = it.kindAfter & (CIGAR_KIND_INS | CIGAR_KIND_DEL | CIGAR_KIND_SOFT);
        const bool softBefore = it.kindBefore == CIGAR_KIND_SOFT, softAfter = it.kindAfter == CIGAR_KIND_SOFT;
        for (uint32_t p = it.segRefStart; p < it.refPos; ++p) {
            const int32_t qi = it.segQueryStart + int32_t(p - it.segRefStart);
            // Stops when the CIGAR covers more bases than the read stores.
            if (qi >= read.l_qseq) break;
            const int bq = uint8_t(quals[qi] & known);
            if (bq <= minQ) continue;
            const bool first = qi == it.segQueryStart, lastBase = qi + 1 == it.queryPos;
            const size_t i = p - s;
            double* cell = lk + i * size_t(g);
            const double* row = table->activityRow(std::min(bq, 255));
            if (bases[qi] == ref[i] && !(first && edgeBefore) && !(lastBase && edgeAfter)) {
                for (int j = 0; j <= last; ++j) cell[j] += row[j];
                continue;
            }
            for (int j = 0; j <= last; ++j) cell[j] += row[last - j];
            depth[i] |= int32_t(kEvidence);
            if ((first && softBefore) || (lastBase && softAfter)) {
                // Running mean of the clip lengths seen at this position, with extent as the
                // number of reads so far. Clips of 10 and then 20 give 10, then 10 + (20 - 10) / 2
                // = 15.
                const int32_t n = ++extent[i];
                value[i] += (clipLength - value[i]) / n;
            }
        }
    }
}

// ---- engine ----

Halvane::Engine::Engine(const AlgoContext& ctx, Halvane* algo)
    : VariantCallAlgo::Engine(ctx, algo), param(algo->param), hv(algo),
      activity(&algo->table, algo->samples.size(), HalvaneActivity::Settings{algo->param.minBaseQual,
                                                                              algo->param.minMapQual})
{
    // Zero or a negative setting leaves the track's own threshold in place.
    if (param.activeThresh > 0) track.activeThreshold = param.activeThresh;
    // Extents spread a value to both sides, not only at its position.
    track.stackExtent = false;
    if (algo->hapBam) hapBam = std::make_unique<HapBamWriter>(algo->hapBam.get());
    sampleLikelihoods.resize(samples.size());
    for (SampleLikelihoods& s : sampleLikelihoods) s.ploidy = param.ploidy;
}

Halvane::Engine::~Engine() = default;

// Maps a read to its output sample, or to -1 when it has no source or its sample index lies
// outside the table. Callers have to test for -1 before they use the result as an index.
int Halvane::Engine::columnOf(const Read* read) const
{
    const int s = read->source ? read->source->sampleIndex : -1;
    return s < 0 || s >= int(outputSampleOf.size()) ? -1 : outputSampleOf[size_t(s)];
}

void Halvane::Engine::begin()
{
    VariantCallAlgo::Engine::begin();
    const Shard& shard = context->shard;
    contigLength = context->contig ? context->contig->length : shard.end;

    currentInterval = loadShardIntervals(*context, contigLength, intervals);

    track.reset(intervals[currentInterval].start);
    // The scan starts far enough left of the shard for both the spread of activity and the read
    // window of a first region.
    const uint32_t pad = uint32_t(std::max(track.span(), param.regionExtension));
    start = shard.start > pad ? shard.start - pad : 0;
    // The right side gets two further region lengths, so that a region begun near the shard's end
    // can be followed past it. Shard 10000 to 20000 with pad 100 and maxRegionSize 300 scans 9900
    // to 20700, cut at the contig end. The sum is taken in 64 bits because it could wrap in 32.
    end = uint32_t(std::min<uint64_t>(contigLength, uint64_t(shard.end) + pad + 2 * uint64_t(param.maxRegionSize)));
    // Gaps are measured from lastEnd, so the first one begins at the shard's start and not at the
    // padded scan start.
    lastStart = lastEnd = shard.start;
    depthWindow.reset(start, param.resampleReadLen);
    valueWindow.reset(start);
    trace.clear();
    if (hapBam) {
        const std::string& path = hv->bamOutput;
        const size_t ext = path.rfind(".bam");
        // The second argument is the length of the path from ".bam" on, 4 for "out.bam", or 0 when
        // there is no such suffix.
        hapBamPart = tempfile(path, ext == std::string::npos ? 0 : int(path.size() - ext));
        hapBam->open(hapBamPart);
    }
}

// Works regionExtension behind the reads: with an extension of 100, the call for 5000 to 6000
// handles 4900 to 5900 and the next one goes on at 5900. The shard's first call also takes the
// padding on the left and its last call the padding on the right, so the windows join without
// holes.
void Halvane::Engine::exec(uint32_t from, uint32_t to)
{
    const Shard& shard = context->shard;
    const uint32_t ext = uint32_t(std::max(param.regionExtension, 0));
    const uint32_t s = from > ext ? from - ext : 0;
    const uint32_t e = to > ext ? to - ext : 0;
    if (from == shard.start && start < s) processWindow(start, s);
    processWindow(s, e);
    if (to == shard.end && e < end) processWindow(e, end);
    scheduleRegions(false);
}

void Halvane::Engine::processWindow(uint32_t a, uint32_t b)
{
    if (a >= b) return;
    static Timer* const timer = getTimer("Halvane activity");
    TimerScope timing(timer);
    activity.prepare(b - a);
    refBases.resize(b - a);
    const int got = context->reference->read(context->shard.contig, a, b, refBases.data());
    if (got <= 0) return;
    // Near the contig end fewer bases than asked for may come back; everything below stops at d.
    const uint32_t d = a + uint32_t(got);
    refStart = int(a);
    refEnd = int(d);

    std::list<Read*> list;
    if (ReadCache* cache = readCacheOf(*context)) cache->fetch(a, d, param.readMask, list);
    fetched.assign(list.begin(), list.end());
    if (!fetched.empty())
        activity.accumulate(a, d, refBases.data(), fetched, [this](const Read* r) { return columnOf(r); });

    // Positions outside every interval carry no depth.
    char* mask = refBases.data();
    // The reference buffer is reused as the interval mask and its bases are lost here, so the
    // reads must have been accumulated before.
    markIntervals(intervals, currentInterval, true, a, d, mask);
    int32_t* depths = activity.depths();
    for (uint32_t p = a; p < d; ++p)
        if (!mask[p - a]) depths[p - a] = 0;

    if (!fetched.empty()) {
        // Activity needs no more than a modest score, so high calling thresholds are capped: a
        // call_conf of 30 works as 4 here, while genotypeSite applies the full value.
        const double callConf = std::min(call_conf, 4.0), emitConf = std::min(emit_conf, 4.0);
        activityAlts.assign(1, nonRefAllele);
        static const char kAnyBase = 'N';
        activity.compute(a, d, [&](uint32_t, double& qual) {
            return computeQual(VcfAllele{&kAnyBase, 1}, activityAlts, activity.site, qual, emit_mode, callConf,
                               emitConf, genotype_model, true);
        });
    }

    if (givenCursor) {
        givenCursor->load(start, d);
        events.clear();
        givenCursor->getEvents(a, d, events);
        for (const VCFCache::Event* ev : events) {
            // An event forces activity only if it has a filter column reading "." or "PASS".
            if (ev->pos < a || ev->pos >= d || !ev->has(VCFCache::Event::kFilter)) continue;
            const char* filter = ev->column(VCFCache::Event::kFilter);
            if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
            // Overwrites the computed activity, so this has to come after compute and before the
            // values go to the track.
            activity.values()[ev->pos - a] = 1.0;
            activity.extents()[ev->pos - a] = 0;
        }
    }
    track.addSpread(a, d, activity.values(), activity.extents());
    depthWindow.set(a, d, activity.depths());
    valueWindow.set(a, d, activity.values());
}

void Halvane::Engine::scheduleRegions(bool flush)
{
    const uint32_t maxSize = uint32_t(param.maxRegionSize);
    uint32_t rs = 0, re = 0;
    // The gap test below reads re once the loop is over and so depends on what the last nextRegion
    // call leaves in it.
    while (track.nextRegion(rs, re, 50, maxSize)) {
        forEachIntervalPiece(intervals, currentInterval, rs, re, maxSize, [&](uint32_t s, uint32_t e) {
            createTask(Locus{context->shard.contig, s, e});
        });
    }
    const Shard& shard = context->shard;
    if (emit_mode == kEmitGvcf && lastEnd < re && lastEnd < shard.end) {
        // The reference stretch up to where the track stands: a task with an
        // empty region that only carries the gap.
        auto gap = std::make_unique<AssemblyTask>();
        gap->param = &param;
        const uint32_t to = std::min(shard.end, re);
        gap->gap = Locus{shard.contig, lastEnd, to};
        // An empty region makes calcRegion stop once the gap is covered, so no assembly result is
        // looked at.
        gap->region = gap->window = Locus{shard.contig, re, re};
        gap->gvcf = true;
        lastStart = lastEnd = to;
        ++stats_.created;
        gap->seq = nextSeq++;
        pending.push(std::move(gap), nullptr);
    }

    thread_coop* pool = context->pool;
    auto finish = [&](AssemblyTask& task, bool ran) {
        finishTask(task, ran);
        const uint32_t ext = uint32_t(std::max(param.regionExtension, 0));
        // The next load of the given alleles begins here, one extension before the end of the
        // region just finished.
        start = task.region.end > ext ? task.region.end - ext : 0;
    };
    // The number of tasks that may stay pending. A flush leaves none; otherwise it is assembleQlen
    // or, if that is negative, twice the thread count: 16 for 8 threads, 0 without a pool.
    size_t limit = 0;
    if (!flush)
        limit = param.assembleQlen >= 0 ? size_t(param.assembleQlen) : 2 * (pool ? pool->num_threads() : 0);
    stats_.limit = limit;
    pending.drain(pool, limit, finish);
    stats_.maxPendingAfterWindow = std::max(stats_.maxPendingAfterWindow, pending.size());
}

// Turns one piece into a task and moves lastStart, lastEnd and both windows forward, so pieces
// must arrive in ascending order.
void Halvane::Engine::createTask(const Locus& piece)
{
    const Shard& shard = context->shard;
    if (piece.end <= shard.start) return;
    // A piece starting at or past the shard's end is kept only if it touches a region that began
    // inside. With the end at 20000, 20000 to 20150 is kept after 19900 to 20000; a piece at 20150
    // is then refused, as lastStart has become 20000.
    if (piece.start >= shard.end && !(lastStart < shard.end && lastEnd >= piece.start && lastEnd > lastStart))
        return; // the next shard takes it

    auto task = std::make_unique<AssemblyTask>();
    task->param = &param;
    task->metrics = &metrics;
    task->region = piece;
    task->gap = Locus{piece.contig, lastEnd, piece.start};
    lastStart = piece.start;
    lastEnd = piece.end;

    const int32_t ext = param.regionExtension;
    Locus& w = task->window;
    w.contig = piece.contig;
    if (ext > 0) {
        w.start = piece.start > uint32_t(ext) ? piece.start - uint32_t(ext) : 0;
        w.end = uint32_t(std::min<uint64_t>(uint64_t(piece.end) + uint32_t(ext), contigLength));
    } else if (ext == 0) {
        w.start = piece.start;
        w.end = piece.end;
    } else {
        // A negative extension shrinks the window: -10 turns 1000 to 1200 into 1010 to 1190. Short
        // pieces can end up inverted, which fetchRegionReads treats as empty.
        const uint32_t x = uint32_t(-int64_t(ext));
        w.start = uint32_t(std::min<uint64_t>(uint64_t(piece.start) + x, contigLength));
        w.end = piece.end > x ? piece.end - x : 0;
    }
    task->gvcf = emit_mode == kEmitGvcf;
    task->varTypeMask = uint32_t(var_type);

    task->depth = int32_t(depthWindow.minWindowAverage(piece.start, piece.end));
    depthWindow.advance(piece.end);
    valueWindow.get(w.start, w.end, task->windowValues);
    // Values are kept from the window's start because the next region's window may reach back over
    // this one; depths are not shared in that way and were dropped up to the piece's end.
    valueWindow.advance(w.start);

    fetchRegionReads(w, task->reads);
    // The task takes the reference with it, since the engine's buffer is refilled for later
    // windows before this task is finished.
    task->refBases.swap(refBases);
    refBases.clear();
    // A window cut short by the contig end.
    if (w.end > w.start && task->refBases.size() < w.end - w.start) w.end = w.start + uint32_t(task->refBases.size());

    if (!task->refBases.empty()) {
        clipReads(w.start, w.end, param.minBaseQual, task->reads, task->clips, int(param.trimFlags));
        if (param.trimStrErrors > 0)
            clipStrErrors(task->clips, 3, param.assemblerMinBaseQual, task->refBases, w.start, nullptr);
        adjustOverlappingMates(task->clips, 20, 0, 255);
        if (param.trimLargeInsert > 0) trimLongInsertions(task->clips, (param.trimLargeInsert + 1) / 2);
    }

    if (givenCursor) {
        if (!collectGivenEvents(*task)) return; // nothing to call here
    }

    thread_coop* pool = context->pool;
    const bool submit = param.assembleQlen != 0 && pool && pool->num_threads() >= 2;
    ++stats_.created;
    // Numbered only when it is really queued, so a task dropped above leaves no hole in the order
    // finishTask checks.
    task->seq = nextSeq++;
    pending.push(std::move(task), submit ? pool : nullptr);
}

// Replaces refBases, refStart and refEnd along with the read list, so a caller that still needs
// the old reference must have moved it away.
void Halvane::Engine::fetchRegionReads(const Locus& w, std::vector<Read*>& out)
{
    out.clear();
    refBases.clear();
    if (w.end <= w.start) return;
    refBases.resize(w.end - w.start);
    const int got = context->reference->read(context->shard.contig, w.start, w.end, refBases.data());
    if (got <= 0) {
        refBases.clear();
        return;
    }
    refBases.resize(size_t(got));
    refStart = int(w.start);
    refEnd = int(w.start) + got;
    // Lower-case and ambiguous bases become N too, so they equal no A, C, G or T of a read.
    for (char& c : refBases)
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') c = 'N';
    std::list<Read*> list;
    if (ReadCache* cache = readCacheOf(*context)) cache->fetch(w.start, uint32_t(refEnd), param.readMask, list);
    for (Read* r : list) {
        if (columnOf(r) < 0 || r->mapq < param.minMapQual) continue;
        // Reads fill these lazily and unsynchronised: fill them here, before
        // pool threads share them.
        r->getBases();
        r->getBI();
        r->getBD();
        out.push_back(r);
    }
}

void Halvane::Engine::finishTask(AssemblyTask& task, bool ran)
{
    (void)ran; // a task the pool has not run is still in state 0
    // Sequence numbers and the finished count both start at 0 for a shard, so they agree as long
    // as tasks finish in creation order.
    if (task.seq != stats_.finished) ++stats_.outOfOrder;
    ++stats_.finished;
    if (!hv->traceRegions) {
        calcRegion(task);
        task.clear();
        return;
    }
    if (task.state == 0) task();
    task.state = 2;
    if (task.region.start >= task.region.end) {
        task.clear();
        return;
    }
    // The listing of the trace mode: the region, what the assembly kept and
    // every haplotype with its CIGAR against the reference.
    char line[256];
    // Starts are printed 1-based and ends unchanged: the half-open 999 to 1200 reads 1000 to 1200.
    std::snprintf(line, sizeof line, "REGION\t%s\t%u\t%u\t%u\t%u\t%d\t%zu\t%zu\n", task.region.contig,
                  task.region.start + 1, task.region.end, task.trimmed.start + 1, task.trimmed.end, task.depth,
                  task.clips.size(), task.haplotypes.size());
    trace += line;
    for (const auto& h : task.haplotypes) {
        std::snprintf(line, sizeof line, "HAP\t%u\t%d\t", uint32_t(h->loc.start) + 1, h->isRef ? 1 : 0);
        trace += line;
        // Appended directly, since a haplotype can be longer than the line buffer.
        trace.append(h->bases, h->length);
        trace += '\t';
        trace += h->cigar.toString();
        trace += '\n';
    }
    task.clear();
}

Algo::Result* Halvane::Engine::done()
{
    // Trimming comes first so that the flush sees the final track, and the base class is closed
    // after it because finishing regions still writes records.
    track.trim(intervals[currentInterval].end);
    scheduleRegions(true);
    auto result = std::make_unique<Result>();
    result->inner = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    std::swap(result->metrics, metrics);
    metrics = AssemblyMetrics{};
    result->trace.swap(trace);
    trace.clear();
    if (hapBam) {
        hapBam->close();
        result->bamPart = hapBamPart;
    }
    if (hv->traceRegions)
        std::fprintf(stderr, "Halvane: shard %s:%u-%u: %llu tasks, at most %zu pending after a window (bound %zu), "
                             "%llu finished out of order\n",
                     context->shard.contig, context->shard.start + 1, context->shard.end,
                     static_cast<unsigned long long>(stats_.created), stats_.maxPendingAfterWindow,
                     param.assembleQlen >= 0 ? size_t(param.assembleQlen)
                                             : 2 * (context->pool ? context->pool->num_threads() : 0),
                     static_cast<unsigned long long>(stats_.outOfOrder));
    stats_ = Stats{};
    nextSeq = 0;
    return result.release();
}
