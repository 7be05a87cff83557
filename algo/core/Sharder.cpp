/*
 * Cuts the traversal intervals into shards, deals them to walkers and gives their results to the
 * collector in traversal order. A walker takes from its own queue, refills it from generate() or
 * steals from another. Posting stores its results in finished_ and moves a cursor, the first shard
 * in collection order not yet posted. collectResults() merges what lies behind the cursor and
 * wakes walkers that were held back because too much was waiting. Queues, generator, cursor and
 * finished_ share one mutex, and fail() stops both sides.
 */
#include "algo/core/Sharder.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/core/DriverSettings.h"
#include "base/Error.h"
#include "base/Timer.h"
#include "readdata/io/ShardPart.h"

namespace {

// 0 silences the progress lines and other values allow them. Atomic because walkers read it while
// posting, and the setter takes no lock.
std::atomic<int> g_progressLevel{1};

// Compares the text, not the pointer, since a shard's name is borrowed from elsewhere and need not
// be the kNoCoor constant itself.
bool onNoCoor(const Shard& s)
{
    return s.contig && std::strcmp(s.contig, kNoCoor) == 0;
}

} // namespace

void setProgressLevel(int level)
{
    g_progressLevel = level;
}

int progressLevel()
{
    return g_progressLevel;
}

// ---- scheduling ----

ShardScheduler::ShardScheduler(int walkerCount, int groupRefLen, int groupRefGap, int interPolicy,
                               int intraPolicy)
    : queues(static_cast<size_t>(walkerCount > 0 ? walkerCount : 1)),
      walkerCount(walkerCount),
      groupRefLen(groupRefLen),
      groupRefGap(groupRefGap),
      interPolicy(interPolicy),
      intraPolicy(intraPolicy)
{
}

bool ShardScheduler::next(Shard& shard, int walker)
{
    std::lock_guard lock(mutex);
    return nextLocked(shard, walker);
}

// Fills an empty queue with neighbouring shards, so that one walker works through a stretch of a
// contig. The group closes once it spans groupRefLen, or before a shard on another contig or too
// far away. With adjoining shards of 100 bases, a groupRefGap of 150 and a large groupRefLen, the
// third shard starts 100 past the first one's end and fits; the fourth starts 200 past it and
// opens the next group.
bool ShardScheduler::group(std::deque<Shard>& queue)
{
    queue.clear();
    bool opened = false;
    Shard first;
    for (;;) {
        Shard s;
        if (pending.contig) {
            s = pending;
            pending = Shard{};
        } else if (!generate(s)) {
            break;
        }
        int32_t span;
        if (!opened) {
            opened = true;
            first = s;
            span = static_cast<int32_t>(s.end - s.start);
        } else {
            // The gap counts from the end of the group's first shard.
            if (s.contig != first.contig || static_cast<int32_t>(s.start - first.end) > groupRefGap) {
                // The generator cannot take a shard back, so it waits here and opens the next
                // group, whichever walker asks for it.
                pending = s;
                break;
            }
            span = static_cast<int32_t>(s.end - first.start);
        }
        queue.push_back(s);
        if (span >= groupRefLen || onNoCoor(s)) break;
    }
    return !queue.empty();
}

bool ShardScheduler::nextLocked(Shard& shard, int walker)
{
    size_t chosen = 0;
    // A negative walker means any queue: the one whose front has the lowest sequence number. If
    // all are empty, queue 0 is filled and used.
    if (walker < 0) {
        bool found = false;
        for (size_t i = 0; i < queues.size(); ++i) {
            if (queues[i].empty()) continue;
            if (!found || queues[i].front().seq < queues[chosen].front().seq) {
                chosen = i;
                found = true;
            }
        }
    } else {
        chosen = static_cast<size_t>(walker) % queues.size();
    }
    std::deque<Shard>& own = queues[chosen];
    // Stealing starts only when group() finds nothing more to cut; until then an empty queue is
    // refilled from the generator.
    if (own.empty()) group(own);
    if (!own.empty()) {
        shard = own.front();
        own.pop_front();
        return true;
    }

    // Steal from another walker's queue.
    std::deque<Shard>* victim = nullptr;
    switch (interPolicy) {
    case DriverSettings::kLeast:
        for (auto& q : queues)
            if (!q.empty() && (!victim || q.size() < victim->size())) victim = &q;
        break;
    case DriverSettings::kMost:
        for (auto& q : queues)
            if (!victim || q.size() > victim->size()) victim = &q;
        // The first queue is taken as victim even when empty, so an empty winner means that there
        // is nothing to steal.
        if (victim && victim->empty()) victim = nullptr;
        break;
    case DriverSettings::kInterRandom: {
        std::vector<size_t> nonEmpty;
        for (size_t i = 0; i < queues.size(); ++i)
            if (!queues[i].empty()) nonEmpty.push_back(i);
        if (!nonEmpty.empty()) victim = &queues[nonEmpty[static_cast<size_t>(nrand48(randState)) % nonEmpty.size()]];
        break;
    }
    // Other policies do not steal: the walker gets false although other queues may still hold
    // shards.
    default: break;
    }
    if (!victim) return false;
    switch (intraPolicy) {
    case DriverSettings::kFirst:
        shard = victim->front();
        victim->pop_front();
        break;
    case DriverSettings::kLast:
        shard = victim->back();
        victim->pop_back();
        break;
    default: {
        auto it = victim->begin() + static_cast<long>(static_cast<size_t>(nrand48(randState)) % victim->size());
        shard = *it;
        victim->erase(it);
        break;
    }
    }
    return true;
}

// ---- generation ----

Sharder::Sharder(std::vector<Shard> pieces, const DriverSettings& s)
    : Sharder(std::move(pieces), s.threadCount, s.traverseSize, s.groupRefLen, s.groupRefGap, s.interPolicy,
              s.intraPolicy, s.schedulerCapacity, s.memoryCapacity)
{
}

// Walkers are held back above the full capacities but woken only at 80 percent of them, so they do
// not stop and start around one limit. With a capacity of 100 shards, waiting begins at 101 and
// the wake-up comes at 80 or fewer. Parts in memory may fill half of their budget before they
// count as too much.
Sharder::Sharder(std::vector<Shard> pieces, int walkerCount, uint32_t shardSize, int groupRefLen, int groupRefGap,
                 int interPolicy, int intraPolicy, int32_t capacity, int64_t memoryCapacity)
    : ShardScheduler(walkerCount, groupRefLen, groupRefGap, interPolicy, intraPolicy),
      intervals_(std::move(pieces)),
      shardSize_(shardSize),
      shardCapacity_(static_cast<uint32_t>(capacity)),
      shardLowWater_(static_cast<int>(capacity * 0.8)),
      memoryCapacity_(memoryCapacity),
      memoryLowWater_(static_cast<int64_t>(static_cast<double>(memoryCapacity) * 0.8)),
      partHold_(ShardPart::memoryBudget() / 2),
      partLowWater_(static_cast<int64_t>(static_cast<double>(partHold_) * 0.8)),
      activeWalkers_(walkerCount),
      startTime_(wallTime())
{
    const int n = static_cast<int>(intervals_.size());
    for (const Shard& s : intervals_)
        if (s.end > s.start) totalBases_ += s.end - s.start;
    if (n == 0) {
        // With no intervals both the generator and the cursor start at their end, so next() and
        // the collector return false at once.
        current_ = -1;
        genUnit_ = -1;
        cursorUnit_ = -1;
        position_ = 0;
        return;
    }
    // k becomes the index of the first interval in the trailing run without coordinates, or n when
    // there is none.
    int k = n;
    while (k > 0 && isNoCoor(k - 1)) --k;
    limit_ = n;
    if (k == n || k == 0) {
        current_ = 0;
        wrapIndex_ = 0;
        cursorSeq_ = 0;
    } else {
        // Reads without coordinates are cut first but collected last.
        current_ = k;
        wrapIndex_ = k;
        // A cursor at -1 matches no shard: nothing becomes ready, and no walker is held back,
        // until generate() turns to the coordinate intervals and sets the real start.
        cursorSeq_ = -1;
    }
    position_ = intervals_[static_cast<size_t>(current_)].start;
    genUnit_ = intervals_[static_cast<size_t>(current_)].unit;
    cursorUnit_ = intervals_[0].unit;
    // Sized by the last interval's unit, so no earlier interval may have a higher one.
    const size_t units = static_cast<size_t>(intervals_.back().unit) + 1;
    // An end of -1 marks a unit still being cut. The cursor cannot reach it, and so cannot leave a
    // unit before its last shard is known.
    unitRanges_.assign(units, {0, -1});
    // Units may have gaps (pieces outside the shard list); the cursor skips them.
    hasUnit_.assign(units, 0);
    for (const Shard& s : intervals_) hasUnit_[static_cast<size_t>(s.unit)] = 1;
}

Sharder::~Sharder()
{
    for (auto& [shard, results] : finished_)
        for (Algo::Result* r : results) delete r;
}

bool Sharder::isNoCoor(int index) const
{
    return onNoCoor(intervals_[static_cast<size_t>(index)]);
}

// Cuts the next shard from the current interval; callers hold the mutex. With shards of 100, the
// interval [0, 250) gives [0, 100), [100, 200) and [200, 250). Numbers follow the order of
// cutting, so reads without coordinates get the lowest ones when they go first, although their
// unit is collected last.
bool Sharder::generate(Shard& shard)
{
    if (current_ < 0) return false;
    const Shard& iv = intervals_[static_cast<size_t>(current_)];
    shard = iv;
    shard.start = position_;
    position_ += shardSize_;
    shard.end = position_;
    shard.seq = nextSeq_++;
    // The second test catches a position that wrapped past the 32-bit range; the shard then ends
    // with the interval.
    if (position_ < iv.end && position_ > shard.start) return true;
    // The last shard of an interval ends with it (one empty shard for an
    // empty interval such as the one of reads without coordinates).
    shard.end = iv.end;
    ++current_;
    if (current_ < limit_) {
        const Shard& nx = intervals_[static_cast<size_t>(current_)];
        position_ = nx.start;
        if (nx.unit != genUnit_) {
            // The unit's end is recorded while its last shard is being cut, before that shard can
            // be posted, so advanceCursor() finds both this end and the next unit's start in
            // place.
            unitRanges_[static_cast<size_t>(genUnit_)].second = nextSeq_;
            genUnit_ = nx.unit;
            unitRanges_[static_cast<size_t>(genUnit_)].first = nextSeq_;
        }
        return true;
    }
    if (wrapIndex_ <= 0) {
        current_ = -1;
        unitRanges_[static_cast<size_t>(genUnit_)].second = nextSeq_;
        // The end of generation is half of the collector's exit condition, so it is woken to test
        // it again.
        collectorWake_.notify_one();
        return true;
    }
    // The no-coordinate pass is done; now the coordinate intervals.
    limit_ = wrapIndex_;
    current_ = 0;
    wrapIndex_ = 0;
    position_ = intervals_[0].start;
    // When both passes share a unit, its numbers run on from the first pass, so the cursor starts
    // at the unit's first shard and the range stays open.
    if (intervals_[0].unit == genUnit_) {
        cursorUnit_ = genUnit_;
        cursorSeq_ = unitRanges_[static_cast<size_t>(genUnit_)].first;
    } else {
        unitRanges_[static_cast<size_t>(genUnit_)].second = nextSeq_;
        genUnit_ = intervals_[0].unit;
        unitRanges_[static_cast<size_t>(genUnit_)].first = nextSeq_;
        cursorUnit_ = genUnit_;
        cursorSeq_ = nextSeq_;
    }
    return true;
}

bool Sharder::next(Shard& shard, int walker)
{
    std::lock_guard lock(mutex);
    return nextUnlocked(shard, walker);
}

// next() with the lock held.
bool Sharder::nextUnlocked(Shard& shard, int walker)
{
    if (failed_) return false;
    // The only walker not held back takes the earliest queued shard: the
    // one the collector most likely waits for.
    return nextLocked(shard, activeWalkers_ < 2 ? -1 : walker);
}

// ---- hand-off ----

void Sharder::advanceCursor()
{
    ++cursorSeq_;
    if (cursorSeq_ != unitRanges_[static_cast<size_t>(cursorUnit_)].second) return;
    const int last = static_cast<int>(unitRanges_.size()) - 1;
    do {
        ++cursorUnit_;
    } while (cursorUnit_ <= last && !hasUnit_[static_cast<size_t>(cursorUnit_)]);
    if (cursorUnit_ > last)
        cursorUnit_ = -1;
    else
        cursorSeq_ = unitRanges_[static_cast<size_t>(cursorUnit_)].first;
}

bool Sharder::isReady(const Shard& s) const
{
    return cursorUnit_ < 0 || s.unit < cursorUnit_ || (s.unit == cursorUnit_ && s.seq < cursorSeq_);
}

void Sharder::reportProgress(const Shard& shard)
{
    if (progressLevel() == 0) return;
    // Reports are due when a 5 percent step is crossed. Going from 14 to 21 percent moves from
    // step 2 to step 4 and prints once. With no bases at all both sides are 20 and nothing is
    // printed.
    const int before = totalBases_ ? static_cast<int>(doneBases_ * 100 / totalBases_) / 5 : 20;
    if (shard.end > shard.start) doneBases_ += shard.end - shard.start;
    const int pct = totalBases_ ? static_cast<int>(doneBases_ * 100 / totalBases_) : 100;
    if (pct / 5 <= before) return;
    const double elapsed = wallTime() - startTime_;
    // Assumes a steady pace: 25 percent done after 10 seconds leaves 75 * 0.4 = 30 seconds. pct is
    // at least 5 here, so the division is sound.
    const double remaining = (100 - pct) * (elapsed / pct);
    std::fprintf(stderr,
                 "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, sys %.1fs, "
                 "output queue size %d\n",
                 pct, shard.contig, static_cast<int>(shard.start + 1), elapsed, remaining,
                 static_cast<int>(maxRSS() >> 20), static_cast<double>(userMicros_ / 1000000),
                 static_cast<double>(sysMicros_ / 1000000), static_cast<int>(finished_.size()));
}

void Sharder::postResult(const Shard& shard, std::vector<Algo::Result*> results, const ShardTimes& times)
{
    std::unique_lock lock(mutex);
    postLocked(lock, shard, std::move(results), times);
}

bool Sharder::postResultAndNext(Shard shard, std::vector<Algo::Result*> results, const ShardTimes& times,
                                Shard& next, int walker)
{
    std::unique_lock lock(mutex);
    postLocked(lock, shard, std::move(results), times);
    // The next shard is chosen only after any wait in postLocked(), so a walker held back does not
    // sit on a newly taken shard.
    return nextUnlocked(next, walker);
}

void Sharder::postLocked(std::unique_lock<std::mutex>& lock, const Shard& shard, std::vector<Algo::Result*> results,
                         const ShardTimes& times)
{
    // A posting walker stops counting as active until it may go on. If this leaves none, mayGo
    // lets it through, so the walkers never all wait here.
    --activeWalkers_;
    for (Algo::Result* r : results)
        if (r) pendingBytes_ += r->size();
    userMicros_ += times.user;
    sysMicros_ += times.sys;
    reportProgress(shard);
    auto inserted = finished_.emplace(shard, std::move(results)).first;
    // Only the shard at the cursor can move it; others just wait in finished_. If 3 is posted
    // while 4, 5 and 7 are finished, the cursor runs on to 6 and stops there, and the collector is
    // woken once.
    if (cursorUnit_ >= 0 && shard.unit == cursorUnit_ && shard.seq == cursorSeq_) {
        advanceCursor();
        for (auto it = std::next(inserted); it != finished_.end() && cursorUnit_ >= 0; ++it) {
            if (ShardOrder{}(it->first, Shard{nullptr, 0, 0, cursorUnit_, cursorSeq_, nullptr})) continue;
            if (it->first.unit != cursorUnit_ || it->first.seq != cursorSeq_) break;
            advanceCursor();
        }
        collectorWake_.notify_one();
    }
    // Hold back a walker that runs ahead while too much waits for the
    // collector; never the last one running, nor one at or behind the cursor.
    // Parts held in memory count too: a walker that ran ahead would
    // otherwise send its parts to files while the collector catches up.
    auto mayGo = [&] {
        return failed_ || activeWalkers_ == 0 || !(shard.seq > cursorSeq_ && cursorSeq_ >= 0) ||
               !(finished_.size() > shardCapacity_ || pendingBytes_ > memoryCapacity_ ||
                 ShardPart::heldBytes() > partHold_);
    };
    if (!mayGo()) {
        ++heldBack_;
        walkerWake_.wait(lock, mayGo);
        --heldBack_;
    }
    ++activeWalkers_;
}

bool Sharder::popReadyShard(Shard& shard, std::vector<Algo::Result*>& results)
{
    if (finished_.empty()) return false;
    // If the earliest finished shard is not behind the cursor, no later one can be, so looking at
    // the first is enough and shards leave in collection order.
    auto it = finished_.begin();
    if (!isReady(it->first)) return false;
    shard = it->first;
    results = std::move(it->second);
    finished_.erase(it);
    return true;
}

// Waits for at least one ready shard and takes the whole run of them under one lock. False means a
// failure, or that all shards are cut and the cursor has passed the last one.
bool Sharder::takeReadyShards(std::vector<Shard>& shards, std::vector<std::vector<Algo::Result*>>& results)
{
    shards.clear();
    results.clear();
    std::unique_lock lock(mutex);
    for (;;) {
        if (failed_) return false;
        Shard s;
        std::vector<Algo::Result*> r;
        while (popReadyShard(s, r)) {
            shards.push_back(s);
            results.push_back(std::move(r));
        }
        if (!shards.empty()) return true;
        if (current_ < 0 && cursorUnit_ < 0) return false;
        collectorWake_.wait(lock);
    }
}

void Sharder::collectResults(const std::vector<Algo*>& algos)
{
    std::vector<Shard> shards;
    std::vector<std::vector<Algo::Result*>> results;
    int64_t merged = 0; // bytes merged, not yet taken off pendingBytes_
    while (takeReadyShards(shards, results)) {
        for (size_t i = 0; i < shards.size(); ++i) {
            int64_t bytes = 0;
            std::vector<Algo::Result*>& rs = results[i];
            for (size_t a = 0; a < rs.size() && a < algos.size(); ++a) {
                Algo::Result* r = rs[a];
                if (!r) continue;
                // The result passes to the algo with merge(). Its slot is cleared first so that
                // the loop below does not delete it, and its size is read before it is given away.
                rs[a] = nullptr;
                bytes += r->size();
                algos[a]->merge(shards[i], r);
            }
            for (Algo::Result* r : rs) delete r; // results without an algo (none in a normal run)
            merged += bytes;
            // While no walker waits, the bytes merged are handed back once
            // per batch: the walkers' lock is not taken for every small shard.
            if (heldBack_.load() == 0 && i + 1 < shards.size()) continue;
            std::lock_guard lock(mutex);
            pendingBytes_ -= merged;
            merged = 0;
            if (finished_.size() <= static_cast<size_t>(shardLowWater_) && pendingBytes_ <= memoryLowWater_ &&
                ShardPart::heldBytes() <= partLowWater_)
                walkerWake_.notify_all();
        }
    }
}

void Sharder::fail(std::exception_ptr error)
{
    std::lock_guard lock(mutex);
    // The first error is kept; later ones are dropped. Both conditions are notified because the
    // collector and held-back walkers each test failed_ on waking.
    if (!failed_) error_ = std::move(error);
    failed_ = true;
    collectorWake_.notify_all();
    walkerWake_.notify_all();
}

int Sharder::heldBackWalkers()
{
    std::lock_guard lock(mutex);
    return heldBack_;
}

bool Sharder::failed()
{
    std::lock_guard lock(mutex);
    return failed_;
}

std::exception_ptr Sharder::error()
{
    std::lock_guard lock(mutex);
    return error_;
}
