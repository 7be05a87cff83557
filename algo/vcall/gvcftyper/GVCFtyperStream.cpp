/*
 * Joint-genotypes GVCFs in windows along each contig. The walkers' engines only record step
 * boundaries; the shard results pass waitTurn in shard order and submit turns their boundaries
 * into windows. Each window is read by I/O jobs in load, cut at its end and queued by
 * submitLoaded, genotyped by a handler into text lines, and written from the front of the queue,
 * so output keeps window order while handlers run in parallel. The queue, nextStart and loadEnd
 * have no lock, so submit and drain need a single calling thread; gate covers just the
 * turn-taking.
 */
#include "algo/vcall/gvcftyper/GVCFtyperStream.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/Error.h"
#include "base/FatalCheck.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/IntervalList.h"

namespace {

// At most this many shard results wait for the collector before the walker
// whose shard is next is held back.
constexpr int kMaxPendingResults = 5;

// The whole ALT column is compared, so "<NON_REF>" alone or a missing ALT is a reference block,
// while "A,<NON_REF>" is a variant.
bool isVariant(const VCFCache::Event* e)
{
    return e->has(VCFCache::Event::kAlt) && !GVCFtyperBase::isNonRefText(e->column(VCFCache::Event::kAlt));
}

// Jobs of different inputs mark the same mask bytes. Relaxed order is enough because submitLoaded
// waits on the jobs' futures before it reads the mask.
void atomicOr(uint8_t& byte, uint8_t bits) { std::atomic_ref<uint8_t>(byte).fetch_or(bits, std::memory_order_relaxed); }

void lowerTo(std::atomic<uint32_t>& a, uint32_t v)
{
    // A failed exchange reloads cur, so the loop ends once v is stored or another input's job has
    // already stored a value at least as low.
    for (uint32_t cur = a.load(); v < cur && !a.compare_exchange_weak(cur, v);) {
    }
}

void raiseTo(std::atomic<uint32_t>& a, uint32_t v)
{
    for (uint32_t cur = a.load(); v > cur && !a.compare_exchange_weak(cur, v);) {
    }
}

} // namespace

// ---- the walkers' engine ----

GVCFtyper::StreamEngine::StreamEngine(const AlgoContext& ctx, GVCFtyper* algo, Streamer* streamer)
    : Algo::Engine(ctx, algo), streamer(streamer)
{
}

void GVCFtyper::StreamEngine::exec(uint32_t from, uint32_t to)
{
    if (steps.empty()) {
        const Shard& s = context->shard;
        const uint32_t width = std::max(to - from, 1u);
        // Room for every boundary: a shard [0, 1000) walked in steps of 300 gives 1299 / 300 + 1 =
        // 5, for 0, 300, 600, 900 and 1000.
        steps.reserve((s.end - s.start + width - 1) / width + 1);
        steps.push_back(from);
    }
    steps.push_back(to);
    start = to;
}

Algo::Result* GVCFtyper::StreamEngine::done()
{
    // Blocks the walker before it hands its boundaries over, which is what keeps walking from
    // running far ahead of reading and genotyping.
    streamer->waitTurn(context->shard.seq + 1);
    auto result = std::make_unique<StreamResult>();
    result->steps = std::move(steps);
    steps.clear();
    return result.release();
}

void GVCFtyper::Streamer::waitTurn(int s)
{
    std::unique_lock lock(gate);
    turn.wait(lock, [&] {
        // The walker whose turn it is passes with up to 5 results pending and makes it 6 at most;
        // submit notifies when the count falls from 6 back to 5, the one drop that can let a
        // waiter through.
        return aborted || s < nextShard || (s == nextShard && pendingResults <= kMaxPendingResults);
    });
    if (s == nextShard) {
        nextShard = s + 1;
        turn.notify_all();
    }
    ++pendingResults;
}

void GVCFtyper::Streamer::abort()
{
    // Set under the lock so that a walker between testing the condition and sleeping cannot miss
    // the wake-up.
    std::lock_guard lock(gate);
    aborted = true;
    turn.notify_all();
}

// ---- the handlers ----

GVCFtyper::StreamHandler::StreamHandler(const AlgoContext& ctx, GVCFtyper* algo) : Engine(ctx, algo) {}

void GVCFtyper::StreamHandler::exec(uint32_t, uint32_t)
{
    PEL_CHECK(false, "stream handlers are never walked");
}

// Appends the record to the current window's output instead of the file, since handlers finish out
// of order. The end kept for the index is exclusive.
void GVCFtyper::StreamHandler::writeRecord(VCFRecord& r)
{
    line.clear();
    r.write(&line, samples);
    StreamTask::Line out;
    out.start = static_cast<uint32_t>(r.pos);
    out.end = static_cast<uint32_t>(r.pos + r.ref.len);
    out.text.assign(line.data(), line.length());
    current->output.push_back(std::move(out));
    line.clear();
}

// Zeroes the mask outside the target intervals; false means the contig has none and the window is
// skipped.
bool GVCFtyper::StreamHandler::maskIntervals(StreamTask& task) const
{
    const IntervalList* list = context->intervals;
    if (!list) return true;
    const auto c = list->index.find(task.contig);
    if (c == list->index.end()) return false;
    const auto& entries = list->intervals[static_cast<size_t>(c->second)];
    uint32_t p = task.procStart;
    const uint32_t end = task.procEnd;
    // Merged and sorted: clear each stretch before the next interval.
    auto it = std::upper_bound(entries.begin(), entries.end(), p,
                               [](uint32_t q, const IntervalList::Entry& e) { return q < e.start; });
    // The interval before it may still cover p. With [100, 200) and [300, 400) and a range of
    // [150, 350), p moves to 200, 200 to 299 are cleared, and p then jumps to 400 and ends the
    // loop.
    if (it != entries.begin() && p < std::prev(it)->end) p = std::prev(it)->end;
    for (; p < end; ++it) {
        const uint32_t stop = it == entries.end() ? end : std::min(end, it->start);
        for (; p < stop; ++p) task.mask[p - task.from] = 0;
        if (it == entries.end()) break;
        p = std::max(p, it->end);
    }
    return true;
}

void GVCFtyper::StreamHandler::process(StreamTask& task)
{
    if (!maskIntervals(task)) return;
    // The states still point at events of this handler's previous window, which the readers may
    // have dropped since.
    for (InputState& s : inputStates) s.set(nullptr);
    const size_t n = task.events.size();
    live.assign(n, 0);
    current = &task;
    const uint32_t end = task.procEnd;
    try {
        for (uint32_t p = task.procStart; p < end; ++p) {
            const uint8_t m = task.mask[p - task.from];
            if (m == 0 || (!(m & StreamTask::kVariantStart) && emit_mode == kEmitVariant)) continue;
            bool start = false, cover = false;
            for (size_t i = 0; i < n; ++i) {
                const std::vector<const VCFCache::Event*>& ev = task.events[i];
                // Only moves forward, past leading records that have ended. A shorter record
                // behind a long one can end first, so the scan below tests each end again.
                size_t& k0 = live[i];
                while (k0 < ev.size() && ev[k0]->end <= p) ++k0;
                const VCFCache::Event* chosen = nullptr;
                // A record starting at p beats one that merely covers it: with a block over [100,
                // 200) and a SNP at 150, the block is used at 149 and the SNP at 150.
                for (size_t k = k0; k < ev.size() && ev[k]->pos <= p; ++k) {
                    const VCFCache::Event* e = ev[k];
                    if (e->end <= p) continue;
                    if (e->pos == p) {
                        chosen = e; // the first record starting here
                        break;
                    }
                    if (!chosen) chosen = e;
                }
                inputStates[i].set(chosen);
                if (chosen) (chosen->pos == p ? start : cover) = true;
            }
            if (start || (cover && emit_mode != kEmitVariant))
                mergeRecords(task.contig.c_str(), p, inputStates, task.refWindowStart, task.refWindowEnd,
                             task.refBases.data(), task.dbsnp);
        }
    } catch (...) {
        // The handler's next window can lie anywhere, so no deletion may be carried into it.
        clearActiveDeletions();
        current = nullptr;
        throw;
    }
    clearActiveDeletions();
    current = nullptr;
}

// ---- the pipeline ----

GVCFtyper::Streamer::Streamer(const AlgoContext& ctx, GVCFtyper* typer) : context(ctx), algo(typer)
{
    const int threads = ctx.pool ? std::max<int>(static_cast<int>(ctx.pool->num_threads()), 1) : 1;
    qdepth = static_cast<uint32_t>(algo->io_qdepth < 1 ? threads : algo->io_qdepth);
    winsize = static_cast<uint32_t>(algo->io_winsize < 1 ? 1000000 : algo->io_winsize);
    minskip = static_cast<uint32_t>(algo->io_minskip < 1 ? 2000 : algo->io_minskip);
    variantOnly = algo->emit_mode == kEmitVariant;

    // Handlers made without these get no part writer and no reader clones:
    // they only see what the I/O jobs load into each window.
    writer = std::move(algo->writer);
    dbsnpReader = std::move(algo->dbsnpReader);
    givenReader = std::move(algo->givenReader);
    // One handler per pool thread, since jobs pick theirs by worker index and so use it without a
    // lock.
    for (int i = 0; i < threads; ++i) {
        handlers.push_back(std::make_unique<StreamHandler>(ctx, algo));
        handlerPool.add_thread([] {});
    }
    ioThreads = std::max<size_t>(std::min(static_cast<size_t>(std::max(algo->io_threads, 1)), algo->inputs.size()), 1);
    for (size_t i = 0; i < ioThreads; ++i) ioPool.add_thread([] {});
    (void)writer->setThreadPool(&ioPool);
}

GVCFtyper::Streamer::~Streamer()
{
    // Nothing in flight may outlive the windows it reads or writes.
    auto settle = [](TaskPtr& t) {
        if (!t) return;
        for (auto& f : t->futures)
            if (f.valid()) f.wait();
    };
    settle(loading);
    for (TaskPtr& t : taskQueue) settle(t);
    handlerPool.join();
    if (writer) (void)writer->setThreadPool(nullptr);
    ioPool.join();
    taskQueue.clear();
    loading.reset();
    handlers.clear();
    algo->writer = std::move(writer);
    algo->dbsnpReader = std::move(dbsnpReader);
    algo->givenReader = std::move(givenReader);
}

void GVCFtyper::Streamer::waitAll(std::vector<std::future<void>>& futures)
{
    // Waits for all jobs before rethrowing, because the others still hold references into the
    // window. The first error in list order wins, and the emptied list makes a second call
    // harmless.
    for (auto& f : futures) f.wait();
    std::exception_ptr first;
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    futures.clear();
    if (first) std::rethrow_exception(first);
}

void GVCFtyper::Streamer::submit(const Shard& shard, const std::vector<uint32_t>& steps)
{
    {
        std::lock_guard lock(gate);
        if (--pendingResults == kMaxPendingResults) turn.notify_all();
    }
    if (std::strcmp(shard.contig, kNoCoor) == 0) return; // nothing to genotype
    // The last window of the previous shard may still be loading; nextStart and loadEnd are final
    // only after it is cut.
    submitLoaded();
    PEL_CHECK(!loading, "!loading.contig");
    if (!hasContig || contig != shard.contig) {
        finishPending();
        flushQueue();
        startContig(shard.contig);
        nextStart = loadEnd = shard.start;
    }
    if (steps.empty()) return;
    if (loadEnd < steps[0]) {
        PEL_CHECK(shard.start == steps[0], "shard.start == steps[0]");
        if (nextStart < loadEnd) {
            if (load(loadEnd)) submitLoaded();
        }
        // With minskip 2000 and loadEnd 10000, a shard starting at 15000 first writes out the
        // queue, so the readers need not keep events across the gap; one starting at 11000 leaves
        // it running.
        if (loadEnd + minskip < shard.start && !taskQueue.empty()) flushQueue();
        nextStart = loadEnd = shard.start;
    }
    for (size_t k = 1; k < steps.size(); ++k) {
        if (loading) {
            submitLoaded();
            PEL_CHECK(!loading, "!loading.contig");
        }
        // Boundaries short of loadEnd are passed over, so a cluster carried from the last window
        // is read whole.
        if (steps[k] >= loadEnd) load(steps[k]);
    }
}

void GVCFtyper::Streamer::finishPending()
{
    while (nextStart < loadEnd) {
        const uint32_t end = loadEnd;
        if (!load(end)) {
            // Past the contig's end: nothing left there.
            nextStart = loadEnd = end;
            break;
        }
        submitLoaded();
    }
}

void GVCFtyper::Streamer::startContig(const std::string& name)
{
    hasContig = true;
    contig = name;
    const FaiIndex::Entry* ref = context.reference ? context.reference->index().find(contig.c_str()) : nullptr;
    const uint32_t length = ref ? ref->length : 0;
    // Drops to the new contig only after the queue is flushed, as queued windows point at the
    // readers' events.
    for (auto& r : algo->inputReaders) r->setContig(contig.c_str(), length);
    if (dbsnpReader) dbsnpReader->setContig(contig.c_str(), length);
    // Completes the previous contig in the output's index.
    writer->continueContig(contig);
}

void GVCFtyper::Streamer::drain()
{
    if (hasContig) {
        submitLoaded();
        PEL_CHECK(!loading, "!loading.contig");
        finishPending();
        flushQueue();
        hasContig = false;
    }
}

// Starts reading [nextStart, end) and returns while the jobs run; submitLoaded collects them.
// Returns false, with the stream's position unchanged, when there are no reference bases.
bool GVCFtyper::Streamer::load(uint32_t end)
{
    auto task = std::make_unique<StreamTask>();
    StreamTask& t = *task;
    t.contig = contig;
    t.from = nextStart;
    t.to = end;
    fetchReferenceWindow(context.reference, contig.c_str(), t.from, t.to, t.refBases, t.refWindowStart,
                         t.refWindowEnd);
    if (t.refBases.empty()) return false;
    if (t.to < t.from) t.to = t.from;
    // An inverted, empty range that each input's scan widens; if it stays inverted the window is
    // dropped.
    t.procStart = t.to;
    t.procEnd = t.from;

    // The span in flight stays under winsize: older windows are written
    // before this one is read.
    while (!taskQueue.empty()) {
        StreamTask& f = *taskQueue.front();
        if (f.busy && f.from + winsize >= t.to) break;
        write(f);
        taskQueue.pop_front();
    }
    // The readers keep the events of every queued window.
    const uint32_t keepFrom = taskQueue.empty() ? t.from : taskQueue.front()->from;

    t.mask.assign(t.to - t.from, 0);
    t.events.assign(algo->inputReaders.size(), {});
    if (dbsnpReader) {
        t.futures.push_back(ioPool.async([this, &t, keepFrom] {
            std::vector<const VCFCache::Event*> ev;
            dbsnpReader->load(keepFrom, t.to);
            dbsnpReader->getEvents(t.from, t.to, ev);
            for (const VCFCache::Event* e : ev) {
                if (!e->has(VCFCache::Event::kAlt) || e->pos == UINT32_MAX) continue;
                t.dbsnp.push_back(DbsnpEvent{static_cast<int>(e->pos), e->column(VCFCache::Event::kId),
                                             e->column(VCFCache::Event::kRef), e->column(VCFCache::Event::kAlt)});
            }
        }));
    }
    const size_t n = algo->inputReaders.size();
    // Rounded up: 10 inputs on 4 threads give jobs of 3, 3, 3 and 1, and each reader belongs to
    // one job.
    const size_t chunk = (n + ioThreads - 1) / ioThreads;
    for (size_t first = 0; first < n; first += chunk) {
        const size_t last = std::min(n, first + chunk);
        t.futures.push_back(ioPool.async([this, &t, keepFrom, first, last] {
            for (size_t i = first; i < last; ++i) {
                VCFCache& r = *algo->inputReaders[i];
                r.load(keepFrom, t.to);
                r.getEvents(t.from, t.to, t.events[i]);
                scanInput(t, i);
            }
        }));
    }
    loading = std::move(task);

    // Runs after the reads are started, so writing overlaps them. Finished windows leave at once;
    // beyond qdepth it waits for the oldest.
    while (!taskQueue.empty() && (!taskQueue.front()->busy || taskQueue.size() > qdepth)) {
        write(*taskQueue.front());
        taskQueue.pop_front();
    }
    return true;
}

void GVCFtyper::Streamer::scanInput(StreamTask& t, size_t input) const
{
    uint32_t lo = t.to, hi = t.from;
    for (const VCFCache::Event* e : t.events[input]) {
        if (e->end <= t.from) continue;
        if (e->pos >= t.to) break;
        const bool variant = isVariant(e);
        // A block starting here is read by no site when no variant meets it.
        if (e->pos >= t.from && !variant)
            checkBlockLikelihoods(*e, t.contig.c_str(), algo->inputs[input].c_str(), algo->sampleMaps[input],
                                  algo->samples);
        if (e->pos >= t.from && variant) {
            // A deletion over [100, 104) marks 100 as a start and 101 to 103 as inside, so an
            // unmarked inside bit is a place where the window can be cut.
            atomicOr(t.mask[e->pos - t.from], StreamTask::kVariantStart);
            for (uint32_t p = e->pos + 1, stop = std::min(e->end, t.to); p < stop; ++p)
                atomicOr(t.mask[p - t.from], StreamTask::kInsideVariant);
        } else if (!variantOnly) {
            for (uint32_t p = std::max(e->pos, t.from), stop = std::min(e->end, t.to); p < stop; ++p)
                atomicOr(t.mask[p - t.from], StreamTask::kInsideBlock);
        } else {
            continue;
        }
        lo = std::min(lo, e->pos);
        hi = std::max(hi, e->end);
    }
    lowerTo(t.procStart, lo);
    raiseTo(t.procEnd, hi);
}

void GVCFtyper::Streamer::submitLoaded()
{
    if (!loading) return;
    StreamTask& t = *loading;
    waitAll(t.futures);
    nextStart = loadEnd = t.to;
    // A record that began before the window pulls procStart below from, which would index before
    // the mask.
    t.procStart = std::max(t.procStart.load(), t.from);
    if (static_cast<int64_t>(t.to) == t.refWindowEnd) {
        t.procEnd = std::min(t.procEnd.load(), t.to);
    } else if (t.procEnd > t.to) {
        // A cluster of overlapping variant records across the window's end
        // goes whole to the next window, which starts at its first record.
        loadEnd = t.procEnd;
        // For window [1000, 2000) and a deletion over [1990, 2010), q stops at 1990: this window
        // ends there and the next runs from 1990 to a boundary at or past 2010. If q falls back to
        // from, the window becomes empty and is read again, longer.
        uint32_t q = t.to;
        bool found = false;
        while (q > t.from) {
            --q;
            if (!(t.mask[q - t.from] & StreamTask::kInsideVariant)) {
                found = true;
                break;
            }
        }
        if (found) {
            nextStart = q;
            t.procEnd = q;
        } else {
            t.procEnd = t.to;
        }
    }
    if (t.procStart >= t.procEnd) {
        loading.reset();
        return;
    }
    // Set before the job is queued, or a quick job could clear it first and the window would look
    // busy forever.
    t.busy = 1;
    StreamTask* job = &t;
    t.futures.push_back(handlerPool.async([this, job] {
        struct Done {
            StreamTask* t;
            // Also runs when process throws; the exception stays in the future until write
            // rethrows it.
            ~Done() { t->busy = 0; }
        } done{job};
        handlers[static_cast<size_t>(thread_coop::worker_index())]->process(*job);
    }));
    taskQueue.push_back(std::move(loading));
}

void GVCFtyper::Streamer::write(StreamTask& t)
{
    waitAll(t.futures);
    IOHandle* out = writer->output();
    for (const StreamTask::Line& l : t.output) {
        const int64_t w = out->write(l.text.data(), l.text.size());
        if (w != static_cast<int64_t>(l.text.size()) || out->error())
            throw RuntimeError(algo->name + ": failed to write to output file " + writer->outputPath() + ", " +
                               out->errorText());
        // Indexed only once its bytes are accepted, and in the order written.
        writer->indexRecord(l.start, l.end);
    }
    t.output.clear();
}

void GVCFtyper::Streamer::flushQueue()
{
    while (!taskQueue.empty()) {
        write(*taskQueue.front());
        taskQueue.pop_front();
    }
}
