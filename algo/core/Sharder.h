#pragma once

#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/core/Shard.h"

struct DriverSettings;

// Progress level of the run (option progress): 0 silent, 1 progress lines at
// every 5 % of the bases, 2 also a timing line per shard.
void setProgressLevel(int level);
int progressLevel();

// Per-shard times a walker hands over with its results.
struct ShardTimes {
    uint64_t user = 0; // microseconds of the walker thread
    uint64_t sys = 0;
    uint64_t real = 0;
    uint32_t count = 0;
    int64_t reads = 0; // reads taken in during the shard
};

// Per-walker queues of shards with grouping and work stealing. All state is
// guarded by `mutex`, which the Sharder's hand-off shares.
class ShardScheduler {
public:
    ShardScheduler(int walkerCount, int groupRefLen, int groupRefGap, int interPolicy, int intraPolicy);
    virtual ~ShardScheduler() = default;
    ShardScheduler(const ShardScheduler&) = delete;
    ShardScheduler& operator=(const ShardScheduler&) = delete;

    // The walker's next shard (a negative walker takes the earliest queued
    // shard); false when there is no work left for anybody.
    virtual bool next(Shard& shard, int walker);

protected:
    // Next shard in generation order; called under mutex.
    virtual bool generate(Shard& shard) = 0;
    // Refills an empty queue with the next traverse group; under mutex.
    bool group(std::deque<Shard>& queue);
    bool nextLocked(Shard& shard, int walker);

    std::mutex mutex;
    std::vector<std::deque<Shard>> queues;
    unsigned short randState[3] = {7919, 0, 0};
    int walkerCount;
    int groupRefLen;
    int groupRefGap;
    int interPolicy;
    int intraPolicy;
    Shard pending; // cut but not fitting the last group; none when contig is null
};

// Cuts the traversal pieces into shards of shardSize bases, hands them to
// the walkers and brings their results back in collection order (unit, then
// seq) under a cap on the shards and bytes waiting for the collector.
class Sharder : public ShardScheduler {
public:
    Sharder(std::vector<Shard> pieces, const DriverSettings& settings);
    Sharder(std::vector<Shard> pieces, int walkerCount, uint32_t shardSize, int groupRefLen = 1,
            int groupRefGap = 1, int interPolicy = 2, int intraPolicy = 1, int32_t capacity = 1000000,
            int64_t memoryCapacity = 6442450944);
    // Frees results that never reached the collector (after a failed run).
    ~Sharder() override;

    bool next(Shard& shard, int walker) override;

    // A walker hands over a finished shard with one result per algo (null
    // where an engine gave none). The results belong to the hand-off. May
    // hold the walker back while too much waits for the collector.
    void postResult(const Shard& shard, std::vector<Algo::Result*> results, const ShardTimes& times);
    // postResult, then next, under one hold of the lock: a walker of many
    // small shards meets the other walkers once per shard, not twice. The
    // finished shard is a copy: next may be the object it came from.
    bool postResultAndNext(Shard shard, std::vector<Algo::Result*> results, const ShardTimes& times,
                           Shard& next, int walker);

    // The collector loop: merges every shard's results into the algos in
    // collection order; returns when all shards are merged or the run failed.
    void collectResults(const std::vector<Algo*>& algos);

    // Ends the run early: every walker and the collector stop waiting and
    // return; the first error is kept for the driver, which prints its
    // message and ends the run with the status its kind calls for.
    void fail(std::exception_ptr error);
    bool failed();
    std::exception_ptr error();

    int64_t totalBases() const { return totalBases_; }
    // Wall-clock seconds at construction; progress and timing lines count from it.
    double startTime() const { return startTime_; }
    // Walkers waiting in postResult for the collector to catch up.
    int heldBackWalkers();

protected:
    bool generate(Shard& shard) override;

private:
    bool takeReadyShards(std::vector<Shard>& shards, std::vector<std::vector<Algo::Result*>>& results);
    bool popReadyShard(Shard& shard, std::vector<Algo::Result*>& results);
    void reportProgress(const Shard& shard);
    void postLocked(std::unique_lock<std::mutex>& lock, const Shard& shard, std::vector<Algo::Result*> results,
                    const ShardTimes& times);
    bool nextUnlocked(Shard& shard, int walker);
    void advanceCursor();
    bool isReady(const Shard& shard) const;
    bool isNoCoor(int index) const;

    std::vector<Shard> intervals_;
    uint32_t shardSize_;
    uint32_t shardCapacity_;
    int shardLowWater_;
    int64_t totalBases_ = 0;
    int64_t doneBases_ = 0;
    int64_t pendingBytes_ = 0;
    int64_t memoryCapacity_;
    int64_t memoryLowWater_;
    // Walkers ahead of the collector wait while the shard parts held in
    // memory pass half their budget, so that the parts still being written
    // keep room in it.
    int64_t partHold_;
    int64_t partLowWater_;

    int current_ = -1;
    int wrapIndex_ = 0;
    int limit_ = 0;
    int genUnit_ = -1;
    int nextSeq_ = 0;
    uint32_t position_ = 0;

    int cursorUnit_ = -1;
    int cursorSeq_ = 0;
    std::vector<std::pair<int, int>> unitRanges_; // per unit {first seq, end seq}
    std::vector<char> hasUnit_;                   // units that hold any interval
    std::map<Shard, std::vector<Algo::Result*>, ShardOrder> finished_;

    std::condition_variable collectorWake_;
    std::condition_variable walkerWake_;
    int activeWalkers_;
    uint64_t userMicros_ = 0;
    uint64_t sysMicros_ = 0;
    double startTime_;

    std::atomic<int> heldBack_ = 0; // also read by the collector without the lock
    bool failed_ = false;
    std::exception_ptr error_;
};
