/*
 * Turns breakpoints into seeds keyed by how far their read pairs reach, then cuts the contigs into
 * windows and walks each one against the mate evidence, on the pool or inline. The window tasks
 * borrow the same seed tables and settings, but each has its own evidence reader and its own
 * result slot. Results are merged in window order after the tasks have ended. Only then are the
 * second stage's calls and this stage's calls written, in a fixed sequence, through one shared
 * call context.
 */
#include "algo/sv/detect/ClusterPairs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>

#include "algo/sv/detect/CandidateScans.h"
#include "algo/sv/detect/PackedBases.h"
#include "algo/sv/detect/SecondStage.h"
#include "base/Error.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/cram/CramRef.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace sv {

namespace {

// Read windows reach this far past a breakpoint, before the flank base.
constexpr uint32_t kFlankReach = 520;
// The walk's tail past a window's end: the pairing distance plus 480.
constexpr uint32_t kTail = 490;
// Both breakpoints of an insertion need at least this many clipped bases before pairWindowEntries
// joins them.
constexpr uint32_t kMinInsertionClip = 20;

// Zero means no override, so clusterWindowLength falls back to 1000000.
std::atomic<uint32_t> testWindowLength{0};

// Each pool worker's reference and read-cache copies (slot 0: a thread
// outside the pool), made on first use and reused by that worker's later
// windows; released when the stage ends.
class ReaderSlots {
public:
    // The slot vector gets its full size here and never grows, so workers can fill different slots
    // at the same time without a lock. The two source pointers are borrowed and must outlive this
    // object.
    ReaderSlots(FAHandle* reference, ReadCache* reads, size_t slots)
        : reference_(reference), reads_(reads), slots_(slots)
    {
    }
    ReaderSlots(const ReaderSlots&) = delete;
    ReaderSlots& operator=(const ReaderSlots&) = delete;
    ~ReaderSlots()
    {
        // The read cache goes first because its clone was handed the slot's reference pointer.
        // CramRef::releaseFor also needs that handle while it still exists, so the handle is freed
        // last.
        for (Slot& s : slots_) {
            s.reads.reset();
            if (s.reference) CramRef::releaseFor(s.reference.get());
            s.reference.reset();
        }
    }

    // The calling thread's read-cache copy (null without a read cache).
    ReadCache* reads()
    {
        if (!reads_) return nullptr;
        // Worker indexes are shifted by one to leave slot 0 for a thread outside the pool: worker
        // 3 uses slot 4, and a pool of 8 threads needs 9 slots.
        const size_t index = size_t(thread_coop::worker_index() + 1);
        if (index >= slots_.size())
            throw RuntimeError("DetectSVs: read-pair task on a thread outside the stage's pool");
        Slot& s = slots_[index];
        // The reference is cloned before the read cache because the cache's clone takes the
        // pointer to this slot's own copy, not to the shared handle.
        if (!s.reads) {
            if (reference_ && !s.reference) s.reference = reference_->clone();
            s.reads = reads_->clone(s.reference.get());
        }
        return s.reads.get();
    }

private:
    struct Slot {
        std::unique_ptr<FAHandle> reference;
        std::unique_ptr<ReadCache> reads;
    };
    FAHandle* reference_;
    ReadCache* reads_;
    std::vector<Slot> slots_;
};

} // namespace

// With a seed base of 10 and minMatchLen 40 this gives min(20, 40) = 20. With 20 and 30 it gives
// 30, cut to 28, and with 20 and 50 it gives 40, capped at 32. A negative minMatchLen counts as 0
// and yields a length of 0.
uint32_t clusterSeedLength(uint32_t seedBase, int32_t minMatchLen)
{
    const int64_t k = std::min<int64_t>(int64_t(2) * seedBase, std::max(minMatchLen, 0)) & ~int64_t(3);
    return uint32_t(std::min<int64_t>(k, 32));
}

void setSeeds(PointMtStruct& p, uint32_t k)
{
    // The junction seed starts half a seed before the end of the clip length, so it takes bases
    // from both sides: clip_len 30 and k 20 give offset 20, covering bases 20 to 39. A clip of 8
    // gives -2, and the start seed then serves as the junction seed.
    p.seed_offset = int16_t(int32_t(p.clip_len) - int32_t(k / 2));
    p.start_seed = seedAt(p, 0, k);
    p.junction_seed = p.seed_offset > 0 ? seedAt(p, uint32_t(p.seed_offset), k) : p.start_seed;
    const uint32_t n = uint32_t(p.anchor_len) + p.clip_len;
    // The guard keeps the unsigned subtraction from wrapping when the sequence is shorter than k;
    // the end seed then starts at base 0.
    p.end_seed = seedAt(p, n >= k ? n - k : 0, k);
}

void buildSeedTables(BreakpointMap& breakpoints, const std::map<std::string, int32_t>& ordinals, int32_t band,
                     uint32_t k, SeedTables& tables, SeedVector& seeds)
{
    size_t count = 0;
    // Sized by the highest ordinal rather than the number of names, so any ordinal in the map can
    // index the tables; an ordinal without seeds keeps an empty table.
    for (const auto& [name, ordinal] : ordinals) count = std::max(count, size_t(ordinal) + 1);
    for (auto& byOrdinal : tables) byOrdinal.assign(count, SeedTable());
    for (auto& [contig, points] : breakpoints) {
        const auto ord = ordinals.find(contig);
        if (ord == ordinals.end()) continue;
        // The last reach seen in each direction, started afresh for every contig.
        uint32_t last[2] = {0, 0};
        for (PointMtStruct& p : points) {
            if (p.rct < band || uint32_t(p.anchor_len) + p.clip_len < k) continue;
            setSeeds(p, k);
            const int d = seedDirection(p);
            const uint32_t r = seedReach(p);
            // Reaches may repeat but must not fall within one direction of a contig. A list that
            // is out of order stops the run here instead of producing a table with misplaced
            // entries.
            if (r < last[d]) throw InternalError("DetectSVs: invariant Upbound>=LastUp[Dir] violated");
            SeedTable& table = tables[size_t(d)][size_t(ord->second)];
            // An entry holds the index its first seed is about to get in seeds, so it has to be
            // made before the push_back below; later seeds of the same reach only raise the count.
            auto [at, added] = table.try_emplace(r, SeedEntry{uint32_t(seeds.size()), 0});
            if (added || r > last[d]) at->second = SeedEntry{uint32_t(seeds.size()), 0};
            ++at->second.count;
            last[d] = r;
            // Seeds are pointers into the breakpoint vectors, so those vectors must not be resized
            // or reordered for as long as the seeds are in use.
            seeds.push_back(&p);
        }
    }
}

void dropPassedSeeds(SeedStates& states, const SeedVector& seeds, uint64_t next)
{
    // erase returns the following element, so the iterator is advanced by hand only when the state
    // stays. A seed whose reach equals next is kept.
    for (auto it = states.begin(); it != states.end();)
        if (seedReach(*seeds[it->first]) < next)
            it = states.erase(it);
        else
            ++it;
}

// P comes from the outer map and must not lie after Q. Returning false lets the caller try the
// next y, while true means either that a pair was stored or that Q is already too far away.
// Stopping on distance relies on the inner map running in ascending position.
bool pairCloseEntries(const BNDIndex& x, const BNDIndex& y, int32_t contigIndex, uint32_t distanceLimit,
                      uint32_t minPairSupport, uint32_t minClip, std::map<int32_t, std::vector<BNDIndex>>& out,
                      bool orderFlag)
{
    PointMtStruct& P = *x.first;
    PointMtStruct& Q = *y.first;
    // Two entries at the same position are accepted only in the pass with orderFlag false, so the
    // two passes cannot both report them. This check must also precede the distance test, whose
    // unsigned subtraction would wrap if Q lay before P.
    if (Q.pos < P.pos || (Q.pos == P.pos && orderFlag)) return false;
    if (Q.pos - P.pos > distanceLimit) return true;
    if (P.clip_len < minClip || Q.clip_len < minClip) return false;
    if (uint32_t(x.count3) + uint32_t(y.count3) > 1) return false;
    if (uint32_t(x.count1) < minPairSupport || uint32_t(y.count1) < minPairSupport) return false;
    BNDIndex pair;
    pair.contig1 = contigIndex;
    // The two passes hand the maps over in opposite roles, and this swap undoes it: for
    // pairWindowEntries, first always comes from entries[1] and second from entries[0].
    const BNDIndex& a = orderFlag ? y : x; // gives first, count1, count3
    const BNDIndex& b = orderFlag ? x : y;
    pair.first = a.first;
    pair.second = b.first;
    // With P at 100 and Q at 105, orderFlag true gives min(100, 104) = 100 and orderFlag false
    // gives min(105, 99) = 99.
    pair.pos1 = orderFlag ? int32_t(std::min(P.pos, Q.pos - 1)) : int32_t(std::min(Q.pos, P.pos - 1));
    pair.count1 = a.count1;
    pair.count3 = a.count3;
    pair.count2 = b.count1;
    pair.count4 = b.count3;
    out[pair.pos1].push_back(std::move(pair));
    return true;
}

void pairWindowEntries(const PairEntries& entries, int32_t contigIndex, uint32_t distanceLimit,
                       uint32_t minPairSupport, std::map<int32_t, std::vector<BNDIndex>>& out)
{
    const auto pass = [&](const std::map<uint32_t, BNDIndex>& xs, const std::map<uint32_t, BNDIndex>& ys,
                          bool orderFlag) {
        // Each x stops at its first accepted y, so it yields at most one pair per pass, whereas
        // one y may be joined to several x.
        for (const auto& [i, x] : xs)
            for (const auto& [j, y] : ys)
                if (pairCloseEntries(x, y, contigIndex, distanceLimit, minPairSupport, kMinInsertionClip, out,
                                     orderFlag))
                    break;
    };
    pass(entries[1], entries[0], false);
    pass(entries[0], entries[1], true);
}

WindowResult thirdStageWindow(const CoreInputs& in, const WindowSettingsThird& settings, const WindowTask& task,
                              VCFCache& mates, ReadCache* reads, StageProgress& progress)
{
    WindowResult result;
    const Contig& contig = *task.contig;
    // A clone per window gives every task its own contig and load position, so concurrent windows
    // do not disturb each other's reading.
    std::unique_ptr<VCFCache> mateCopy = mates.clone();
    mateCopy->setContig(contig.name, contig.length);
    // The worker's copy is reused between windows and may still be set to the contig of an earlier
    // one.
    if (reads) reads->setContig(contig.name);

    StepSpan span;
    span.windowStart = task.start;
    span.ordinal = task.contigIndex;
    span.contig = contig.name;
    const uint64_t maxFlank = std::max(in.flanks[0], in.flanks[1]);
    span.subEnd = uint32_t(std::min<uint64_t>(uint64_t(contig.length) + maxFlank + 1, task.end));
    const uint64_t limit = uint64_t(task.end) + in.tail;
    // Taking the maximum first keeps the start from going below zero: with a margin of 620, a
    // window at 0 starts at 0 and one at 1000000 starts at 999380.
    uint64_t S = uint64_t(std::max(task.start, settings.margin)) - settings.margin;
    result.walkStart = uint32_t(S);
    WindowState state;
    // Steps are not cut to the limit, so the last one may run past it. From 999380 in steps of
    // 1000 with a limit of 2000490, the last step is 2000380 to 2001380.
    while (S < limit && S < contig.length) {
        const uint64_t U = S + settings.step;
        span.start = uint32_t(S);
        span.end = uint32_t(std::min<uint64_t>(U, UINT32_MAX));
        const size_t before = state.seeds.size();
        collectStepReadPairs(in, span, *mateCopy, reads, state);
        // Counted before the drop below, which would otherwise hide the states this step added.
        result.statesMade += state.seeds.size() - before;
        dropPassedSeeds(state.seeds, *in.seeds, U);
        result.walkEnd = span.end;
        if (U >= limit || U >= contig.length) break;
        S = U;
    }
    // Has to be read before the states are cleared.
    result.liveAtEnd = state.seeds.size();
    state.seeds.clear();
    mateCopy.reset();

    if (in.fusion)
        for (auto& [k, byMate] : state.results)
            for (auto& [l, pair] : byMate) result.breakends.push_back(std::move(pair));
    if (in.nonSynthetic && !state.entries[0].empty() && !state.entries[1].empty())
        pairWindowEntries(state.entries, task.contigIndex, settings.pairDistance, settings.minReadPairSupport,
                          result.insertions);
    // Counts the window's own stretch without margin or tail, so the windows together add up to
    // the total given to StageProgress.
    progress.add(uint64_t(std::min(task.end, contig.length)) - task.start);
    return result;
}

void setClusterWindowForTesting(uint32_t length)
{
    testWindowLength = length;
}

uint32_t clusterWindowLength()
{
    // Read once, so a store from another thread cannot change the value between the test and the
    // return.
    const uint32_t n = testWindowLength;
    return n != 0 ? n : 1000000;
}

// The step and windowLength settings must be above zero, since both are loop increments. The
// position of a contig in contigs is used as its ordinal, so that list has to be in ordinal order.
ClusterStats ClusterPairs(thread_coop* pool, VCFCache& mates, ReadCache* reads, FAHandle* reference,
                          const std::vector<const Contig*>& contigs, const ReadFlagMap& readFlags,
                          BreakpointMap& breakpoints, const std::vector<PMUGroup>& groups,
                          const std::map<std::string, int32_t>& ordinals, const ClusterSettings& settings,
                          CallContext& calls, BreakendIndex& breakends, InsertionPairs& insertions,
                          const RangeTables& ranges, uint32_t maxWindowWidth)
{
    ClusterStats stats;
    const uint32_t k = clusterSeedLength(settings.seedBase, settings.minMatchLen);
    const double seedStart = settings.verbose ? wallTime() : 0.0;
    SeedTables tables;
    SeedVector seeds;
    buildSeedTables(breakpoints, ordinals, settings.supportBand, k, tables, seeds);
    stats.seeds = seeds.size();
    if (settings.verbose) {
        std::fprintf(stderr, "Set seed 32 takes %g\n", wallTime() - seedStart);
        std::fprintf(stderr, "Before ClusterPairs2: Current mem: %lld; peak mem: %lld\n",
                     (long long)(currentRSS() >> 20), (long long)(maxRSS() >> 20));
        std::fflush(stderr);
    }

    CoreInputs in;
    in.ranges = &ranges;
    in.maxWindowWidth = maxWindowWidth;
    in.seedTables = &tables;
    in.seeds = &seeds;
    in.flanks = {kFlankReach, kFlankReach + settings.flankBase};
    const OrdinalMap ordinalsByName(ordinals.begin(), ordinals.end());
    in.ordinals = &ordinalsByName;
    in.groups = &groups;
    in.readFlags = &readFlags;
    in.minSVSize = settings.minSVSize;
    in.maxSVSize = settings.maxSVSize;
    in.minMatchLen = uint32_t(std::max(settings.minMatchLen, 0));
    in.seedBase = settings.seedBase;
    in.maxShift = settings.maxShift;
    in.fusion = settings.fusion;
    in.nonSynthetic = settings.nonSynthetic;
    in.tail = kTail;
    in.tumorIndex = settings.tumorIndex;
    in.excludeMask = settings.excludeMask;
    in.minMapq = settings.minMapq;
    in.k = k;
    WindowSettingsThird third;
    third.step = settings.step;
    // The walk starts back far enough for the wider of the longer flank (520 + 100 = 620 by
    // default) and the widest range of the earlier stages.
    third.margin = std::max(in.flanks[1], maxWindowWidth);
    third.pairDistance = settings.pairDistance;
    third.minReadPairSupport = settings.minReadPairSupport;

    std::vector<WindowTask> tasks;
    uint64_t total = 0;
    for (size_t j = 0; j < contigs.size(); ++j) {
        const Contig& c = *contigs[j];
        const uint64_t from = uint64_t(std::max(c.start, 0));
        if (c.length > from) total += c.length - from;
        // A contig of 2500000 bases with windows of 1000000 gives starts 0, 1000000 and 2000000.
        // The last window's end stays at 3000000, and thirdStageWindow does the clipping to the
        // contig.
        for (uint64_t s = from; s < c.length; s += settings.windowLength)
            tasks.push_back({int32_t(j), &c, uint32_t(s), uint32_t(std::min<uint64_t>(s + settings.windowLength,
                                                                                     UINT32_MAX))});
    }
    stats.windows = tasks.size();
    StageProgress progress(total, wallTime(), stderr, "3rd");
    // Full size from the start: each task assigns only its own element, and nothing reallocates
    // under a running task.
    std::vector<WindowResult> results(tasks.size());
    {
        ReaderSlots readers(reference, reads, pool ? pool->num_threads() + 1 : 1);
        const auto one = [&](size_t t) {
            results[t] = thirdStageWindow(in, third, tasks[t], mates, readers.reads(), progress);
        };
        if (!pool) {
            for (size_t t = 0; t < tasks.size(); ++t) one(t);
        } else {
            std::vector<std::future<void>> futures;
            futures.reserve(tasks.size());
            // The index is captured by value because the loop variable changes while tasks are
            // still queued; one is captured by reference and outlives the wait below.
            for (size_t t = 0; t < tasks.size(); ++t) futures.push_back(pool->async([&one, t] { one(t); }));
            waitAll(pool, futures);
        }
    }

    // Merged in window order, as an inline run would: the calls never
    // depend on which task finished first.
    BreakendIndex thirdBreakends;
    InsertionPairs thirdInsertions;
    for (size_t t = 0; t < tasks.size(); ++t) {
        WindowResult& r = results[t];
        stats.maxLiveAtEnd = std::max(stats.maxLiveAtEnd, r.liveAtEnd);
        stats.statesMade += r.statesMade;
        const std::string name = tasks[t].contig->name;
        for (auto& pair : r.breakends) {
            const uint32_t pos = pair->first->pos;
            thirdBreakends[name][pos].push_back(std::move(pair));
        }
        if (!r.insertions.empty()) {
            auto& byPos = thirdInsertions[name];
            // The first window to fill a position keeps it: a later window's list for the same
            // position is dropped whole, unlike the breakends above, which are appended.
            for (auto& [pos, list] : r.insertions) byPos.try_emplace(pos, std::move(list));
        }
    }
    results.clear();

    // These writers share one output and one registry of called positions, so their order is part
    // of the result. Second-stage calls go first, and breakends is cleared only after its second
    // writer has used it.
    if (settings.fusion)
        writeBreakendCalls(calls, breakends, settings.minIsize, settings.maxIsize, settings.isizeMargin, true);
    if (settings.nonSynthetic) writeInsertionCalls(calls, insertions, settings.minReadPairSupport, true);
    if (settings.fusion) {
        writeSupportedBreakends(calls, breakends, settings.pairOutputBound);
        breakends.clear();
    }
    if (settings.nonSynthetic)
        writeInsertionsNearCalls(calls, insertions, settings.pairOutputBound, settings.minReadPairSupport);
    if (settings.fusion) {
        writeBreakendCalls(calls, thirdBreakends, settings.minIsize, settings.maxIsize, settings.isizeMargin, false);
        thirdBreakends.clear();
    }
    if (settings.nonSynthetic) writeInsertionCalls(calls, thirdInsertions, settings.minReadPairSupport, false);
    return stats;
}

} // namespace sv
