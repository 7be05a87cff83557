#include "algo/core/Walker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <sys/time.h>

#include "algo/core/DriverSettings.h"
#include "algo/core/Sharder.h"
#include "base/Error.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/cram/CramSupport.h"

namespace {

constexpr size_t kNoCoorBatch = 100000;

// Reads a fill aims at when every engine lets the walker cut its windows
// (a few MB): at high depth a whole step's worth of reads per walker would
// cost more in memory and page faults than the extra, shorter steps.
constexpr int64_t kCutFillReads = 2048;

// A walker's first cut step: short, so that a first window at high depth
// does not set the memory high-water mark; it doubles while reads are sparse.
constexpr uint32_t kFirstCutStep = 64;

// The step to take next after a fill loaded `loaded` reads over `bases`
// bases: about kCutFillReads reads, at most twice the last step and never
// more than the user's step.
uint32_t cutStep(uint32_t step, int64_t loaded, uint32_t bases)
{
    if (step == 0) return step;
    const int64_t want = loaded > 0 ? kCutFillReads * int64_t(bases) / loaded : int64_t(step);
    return uint32_t(std::clamp<int64_t>(want, 1, std::min<int64_t>(step, 2 * int64_t(std::max(bases, 1u)))));
}

// "YYYY-MM-DD hh:mm:ss.mmm" of the local time.
std::string timestampNow()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
    return text;
}

} // namespace

void Walker::walk()
{
    std::unique_ptr<FAHandle> ref;
    if (settings->reference) ref = settings->reference->clone();
    std::unique_ptr<ReadSource> reads;
    if (settings->reads) reads = settings->reads->clone(ref.get());
    if (!ref && !reads) throw InvalidArgument("No read input or reference file set");

    AlgoContext ctx;
    ctx.mode = settings->mode;
    ctx.intervals = settings->intervals.get();
    ctx.commandLine = settings->commandLine;
    ctx.tempDir = settings->tempDir;
    ctx.pool = pool;
    ctx.reference = ref.get();
    ctx.reads = reads.get();

    std::vector<Algo::Engine*> engines(algos.size(), nullptr);
    auto releaseAll = [&] {
        for (size_t a = 0; a < algos.size(); ++a) {
            algos[a]->release(engines[a]);
            engines[a] = nullptr;
        }
    };
    try {
        std::vector<char> wantsNoCoor(algos.size());
        for (size_t a = 0; a < algos.size(); ++a) {
            engines[a] = algos[a]->newEngine(ctx);
            wantsNoCoor[a] = !algos[a]->ignoreNoCoor();
        }
        const bool skip = settings->skipNoCoor != 0;
        const uint32_t step = settings->traverseStep;
        // Steps cut where reads are dense, carried from shard to shard.
        uint32_t cut = std::min(step, kFirstCutStep);
        int64_t readsBefore = reads ? reads->readsTaken() : 0;
        // The thread's CPU times serve only the progress lines; sampled once
        // a shard, each shard's end starting the next one's count.
        const bool sampleTimes = progressLevel() > 0;
        ThreadTimes t0;
        if (sampleTimes) sampleThreadTimes(t0);

        for (bool more = sharder->next(ctx.shard, index); more;) {
            const Shard& shard = ctx.shard;
            // Only the timing lines need the clock and a formatted time.
            const bool timing = progressLevel() >= 2;
            const double received = timing ? wallTime() : 0.0;
            const std::string stamp = timing ? timestampNow() : std::string();
            const bool noCoor = std::strcmp(shard.contig, kNoCoor) == 0;

            if (reads) {
                reads->setContig(shard.contig);
                reads->setOwnRange(shard.start, shard.end);
            }
            int contigAt = -1;
            if (contigByAddress) {
                auto byAddress = contigByAddress->find(shard.contig);
                if (byAddress != contigByAddress->end()) contigAt = byAddress->second;
            }
            if (contigAt < 0) {
                auto found = contigIndex->find(shard.contig);
                if (found == contigIndex->end())
                    throw RuntimeError(format_message("Shard contig %s is not in the contig table\n", shard.contig));
                contigAt = found->second;
            }
            const Contig& contig = (*contigs)[static_cast<size_t>(contigAt)];
            ctx.contig = &contig;

            // begun[a]: the engine takes part in this shard.
            std::vector<char> begun(algos.size(), 0);
            uint32_t lo = shard.end, hi = shard.end;
            bool cuttable = true;
            for (size_t a = 0; a < algos.size(); ++a) {
                if (noCoor && (skip || !wantsNoCoor[a])) continue;
                engines[a]->begin();
                begun[a] = 1;
                lo = std::min(lo, engines[a]->start);
                hi = std::max(hi, engines[a]->end);
                cuttable = cuttable && engines[a]->splitsFreely();
            }
            // Reads beyond a step that the engines look ahead to; measured
            // before hi is cut to the contig, so the contig's last shard
            // looks ahead like the others.
            const uint32_t lookAhead = hi - shard.end;
            hi = std::min(hi, contig.length);

            if (!noCoor && shard.start < shard.end) {
                lo = std::max(lo, static_cast<uint32_t>(contig.start));
                uint32_t pos = shard.start;
                for (;;) {
                    const uint32_t stride = cuttable ? cut : step;
                    // A zero step is refused by the driver; here it means one step.
                    uint32_t nextPos = stride ? pos + stride : shard.end;
                    if (nextPos < pos) nextPos = shard.end; // past 2^32
                    const uint32_t e = std::min(shard.end, nextPos);
                    const uint32_t needed = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(e) + lookAhead, contig.length));
                    if (reads && lo < needed) {
                        const int64_t before = reads->readsTaken();
                        reads->fill(lo, needed);
                        if (cuttable) cut = cutStep(step, reads->readsTaken() - before, e - pos);
                    }
                    for (Algo::Engine* engine : engines) engine->exec(pos, e);
                    lo = hi;
                    for (Algo::Engine* engine : engines) lo = std::min(lo, engine->start);
                    pos = nextPos;
                    if (pos >= shard.end) break;
                }
            } else if (noCoor && !skip && reads) {
                const size_t batch = cuttable ? size_t(kCutFillReads) : kNoCoorBatch;
                while (reads->fetchNoCoor(batch) != 0)
                    for (size_t a = 0; a < algos.size(); ++a)
                        if (begun[a]) engines[a]->exec_no_coor();
            }

            std::vector<Algo::Result*> results(algos.size(), nullptr);
            for (size_t a = 0; a < algos.size(); ++a)
                if (begun[a]) results[a] = engines[a]->done();

            ShardTimes times;
            if (sampleTimes) {
                ThreadTimes t1;
                sampleThreadTimes(t1);
                times.user = t1.user - t0.user;
                times.sys = t1.sys - t0.sys;
                times.real = t1.real - t0.real;
                t0 = t1;
            }
            times.count = 1;
            if (reads) {
                const int64_t now = reads->readsTaken();
                times.reads = now - readsBefore;
                readsBefore = now;
            }

            if (timing) {
                const double rcv = received - sharder->startTime();
                const double took = wallTime() - received;
                const int mem = static_cast<int>(maxRSS() >> 20);
                if (settings->countReads)
                    std::fprintf(stderr,
                                 "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, %ld reads, mem = %dM, "
                                 "timestamp %s\n",
                                 shard.seq, shard.contig, shard.start, shard.end, rcv, took,
                                 static_cast<long>(times.reads), mem, stamp.c_str());
                else
                    std::fprintf(stderr, "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, mem = %dM, timestamp %s\n",
                                 shard.seq, shard.contig, shard.start, shard.end, rcv, took, mem, stamp.c_str());
            }

            more = sharder->postResultAndNext(shard, std::move(results), times, ctx.shard, index);
            if (pool) pool->run(0);
        }
    } catch (...) {
        // Engines still go back to their algos; the failure is the first error.
        try {
            releaseAll();
        } catch (...) {
        }
        throw;
    }
    releaseAll();
    reads.reset();
    if (ref) CramRef::releaseFor(ref.get());
}

void runWalker(Walker& walker)
{
    try {
        walker.walk();
    } catch (...) {
        walker.sharder->fail(std::current_exception());
    }
}
