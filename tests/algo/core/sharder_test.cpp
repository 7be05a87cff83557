// Shard generation, grouping, collection order and back-pressure of the
// Sharder, driven directly from the test thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "algo/core/DriverSettings.h"
#include "algo/core/Sharder.h"
#include "base/Error.h"

namespace {

// The checks on a contig use EXPECT_EQ, which compares addresses for const char*, so the tests
// pass these shared pointers and the Sharder must hand the same pointer back.
const char* const kChr1 = "chr1";
const char* const kChr2 = "chr2";

Shard piece(const char* contig, uint32_t start, uint32_t end, int unit)
{
    return Shard{contig, start, end, unit, 0, nullptr};
}

// Takes shards as one walker until next() returns false. The tests use it to have every shard
// handed out before any result is posted, so they can choose the posting order freely.
std::vector<Shard> drain(Sharder& s, int walker = 0)
{
    std::vector<Shard> out;
    for (Shard sh; s.next(sh, walker);) out.push_back(sh);
    return out;
}

// Records the shards merged into it.
class Recorder : public Algo {
public:
    explicit Recorder(const AlgoContext& ctx) : Algo(ctx, 1, names) {}
    // Deletes the result it is handed, so a result must not be touched after the merge. The seq
    // values pile up in call order, which is what the ordering tests compare.
    void merge(const Shard& shard, Result* r) override
    {
        delete r;
        seqs.push_back(shard.seq);
    }
    // The tests post results themselves, so no engine is needed.
    Engine* newEngine(const AlgoContext&) override { return nullptr; }

    static inline char name[] = "Recorder";
    static inline char* names[] = {name, nullptr};
    std::vector<int> seqs;
};

// A result that reports a chosen byte count, so a test can reach the memory limit without
// allocating that much.
class Sized : public Algo::Result {
public:
    explicit Sized(int64_t n) : n(n) {}
    int64_t size() const override { return n; }
    int64_t n;
};

TEST(Sharder, CutsIntervalsIntoShardsOfTheShardSize)
{
    // 2500000 bases at 1000000 a shard give two full shards and one of 500000. The empty interval
    // at 100 still yields a shard of its own but adds nothing to totalBases().
    Sharder s({piece(kChr1, 0, 2500000, 0), piece(kChr2, 100, 100, 1)}, 1, 1000000);
    std::vector<Shard> got = drain(s);
    ASSERT_EQ(got.size(), 4u);
    const uint32_t bounds[][2] = {{0, 1000000}, {1000000, 2000000}, {2000000, 2500000}, {100, 100}};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, bounds[i][0]);
        EXPECT_EQ(got[i].end, bounds[i][1]);
        EXPECT_EQ(got[i].seq, static_cast<int>(i));
    }
    EXPECT_EQ(got[3].contig, kChr2);
    EXPECT_EQ(got[3].unit, 1);
    EXPECT_EQ(s.totalBases(), 2500000);
}

TEST(Sharder, EmptyListEndsEveryWalkerAtOnce)
{
    Sharder s({}, 4, 1000);
    Shard sh;
    for (int w = 0; w < 4; ++w) EXPECT_FALSE(s.next(sh, w));
    Recorder r{AlgoContext{}};
    s.collectResults({&r}); // returns at once
    EXPECT_TRUE(r.seqs.empty());
}

TEST(Sharder, ReadsWithoutCoordinatesAreCutFirstAndCollectedLast)
{
    // The reads without coordinates come second in the list yet get seq 0, which moves the chr1
    // shards to 1, 2 and 3. The collector must therefore not simply follow seq: it merges 1, 2, 3
    // and then 0.
    Sharder s({piece(kChr1, 0, 3000, 0), piece(kNoCoor, 0, 0, 1)}, 1, 1000);
    std::vector<Shard> got = drain(s);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_STREQ(got[0].contig, kNoCoor);
    EXPECT_EQ(got[0].seq, 0);
    EXPECT_EQ(got[1].seq, 1);
    EXPECT_EQ(got[1].start, 0u);
    for (const Shard& sh : got) s.postResult(sh, {new Sized(1)}, ShardTimes{});
    Recorder r{AlgoContext{}};
    s.collectResults({&r});
    EXPECT_EQ(r.seqs, (std::vector<int>{1, 2, 3, 0}));
}

TEST(Sharder, GroupsConsecutiveShardsOfOneContig)
{
    // Groups of up to 3 Mb: the third shard starts 1 Mb after the first one's end.
    Sharder s({piece(kChr1, 0, 4000000, 0), piece(kChr2, 0, 1000000, 1)}, 2, 1000000, 3000000, 1, 0, 0);
    Shard a, b, c, d;
    ASSERT_TRUE(s.next(a, 0)); // walker 0's group: shards 0 and 1
    ASSERT_TRUE(s.next(b, 1)); // walker 1's group: shards 2 and 3
    ASSERT_TRUE(s.next(c, 0));
    ASSERT_TRUE(s.next(d, 0)); // own queue empty: chr2 opens a new group
    EXPECT_EQ(a.seq, 0);
    EXPECT_EQ(b.seq, 2);
    EXPECT_EQ(c.seq, 1);
    EXPECT_EQ(d.seq, 4);
    EXPECT_EQ(d.contig, kChr2);
    Shard e;
    ASSERT_TRUE(s.next(e, 0)); // steals the rest of walker 1's group
    EXPECT_EQ(e.seq, 3);
    // By now all five shards are out: no piece is left to group and both queues are empty, so
    // there is nothing to steal either.
    EXPECT_FALSE(s.next(e, 0));
}

TEST(Sharder, ResultsReachTheCollectorInShardOrder)
{
    Sharder s({piece(kChr1, 0, 3000, 0)}, 3, 1000);
    std::vector<Shard> got = drain(s);
    ASSERT_EQ(got.size(), 3u);
    // Posting and collecting share this thread, so the posts of shards 2 and 0 must return
    // although nothing has been merged yet.
    for (int i : {2, 0, 1}) s.postResult(got[static_cast<size_t>(i)], {new Sized(1)}, ShardTimes{});
    Recorder r{AlgoContext{}};
    s.collectResults({&r});
    EXPECT_EQ(r.seqs, (std::vector<int>{0, 1, 2}));
}

TEST(Sharder, UnitsWithoutPiecesDoNotStallTheCollector)
{
    // Unit 1 lies outside the shard list: no piece carries it.
    Sharder s({piece(kChr1, 0, 1000, 0), piece(kChr1, 5000, 6000, 2)}, 1, 1000);
    // Only units 0 and 2 have shards, numbered 0 and 1. A collector that waited for unit 1 would
    // hang here.
    for (const Shard& sh : drain(s)) s.postResult(sh, {new Sized(1)}, ShardTimes{});
    Recorder r{AlgoContext{}};
    s.collectResults({&r});
    EXPECT_EQ(r.seqs, (std::vector<int>{0, 1}));
}

// One back-pressure limit to test: capacity counts queued shards, memory counts their bytes, and
// resultSize is what each posted result reports. The name becomes the test's suffix.
struct HoldCase {
    const char* name;
    int32_t capacity;
    int64_t memory;
    int64_t resultSize;
};

class SharderHold : public ::testing::TestWithParam<HoldCase> {};

// Walkers 1-3 post shards 1, 2, 3 while shard 0 is still out: the third
// post exceeds a limit and waits until the collector has drained the queue.
TEST_P(SharderHold, WalkerAheadWaitsForTheCollector)
{
    const HoldCase& hc = GetParam();
    Sharder s({piece(kChr1, 0, 6000, 0)}, 4, 1000, 1, 1, 2, 1, hc.capacity, hc.memory);
    std::vector<Shard> got = drain(s);
    ASSERT_EQ(got.size(), 6u);
    s.postResult(got[1], {new Sized(hc.resultSize)}, ShardTimes{});
    s.postResult(got[2], {new Sized(hc.resultSize)}, ShardTimes{});
    EXPECT_EQ(s.heldBackWalkers(), 0);

    // Atomic because this thread reads it while the waiting thread may still be running.
    std::atomic<bool> released{false};
    std::thread ahead([&] {
        s.postResult(got[3], {new Sized(hc.resultSize)}, ShardTimes{});
        released = true;
    });
    while (s.heldBackWalkers() == 0) std::this_thread::yield();
    // Not a race: shard 0 has not been posted and no collector runs, so nothing can let the held
    // walker go between the loop and this check.
    EXPECT_FALSE(released);

    Recorder r{AlgoContext{}};
    std::thread collector([&] { s.collectResults({&r}); });
    // The collector cannot merge anything before shard 0. If this post were held too, the walker
    // would wait for the collector and the collector for the walker.
    s.postResult(got[0], {new Sized(hc.resultSize)}, ShardTimes{}); // the cursor: never held
    ahead.join();
    EXPECT_TRUE(released);
    s.postResult(got[4], {new Sized(hc.resultSize)}, ShardTimes{});
    s.postResult(got[5], {new Sized(hc.resultSize)}, ShardTimes{});
    // The collector returns once all six shards are merged. Only after the join may seqs be read,
    // since it has no lock.
    collector.join();
    EXPECT_EQ(r.seqs, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Each case trips one limit and leaves the other far away. With "shards" the third result makes 3
// against a capacity of 2. With "bytes" two results hold 2000 of 2500 and the third would make
// 3000.
INSTANTIATE_TEST_SUITE_P(Limits, SharderHold,
                         ::testing::Values(HoldCase{"shards", 2, 6442450944, 1024},
                                           HoldCase{"bytes", 1000000, 2500, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sharder, TheLastWalkerRunningIsNeverHeldBack)
{
    // Both limits are 0, so each result is over them. With a single walker nobody else could
    // deliver shard 0, and holding the post of shard 4 would hang the test.
    Sharder s({piece(kChr1, 0, 5000, 0)}, 1, 1000, 1, 1, 2, 1, 0, 0);
    std::vector<Shard> got = drain(s);
    for (size_t i = got.size(); i-- > 0;) s.postResult(got[i], {new Sized(1)}, ShardTimes{}); // 4, 3, ..., 0
    Recorder r{AlgoContext{}};
    s.collectResults({&r});
    EXPECT_EQ(r.seqs.size(), 5u);
}

TEST(Sharder, FailureReleasesTheCollectorAndHeldWalkers)
{
    // With two walkers and limits of 0, the post of shard 3 has to wait while shard 0 is out.
    // Shard 0 is never posted, so only fail() can end the two threads.
    Sharder s({piece(kChr1, 0, 5000, 0)}, 2, 1000, 1, 1, 2, 1, 0, 0);
    std::vector<Shard> got = drain(s);
    Recorder r{AlgoContext{}};
    std::thread collector([&] { s.collectResults({&r}); });
    std::thread ahead([&] { s.postResult(got[3], {new Sized(1)}, ShardTimes{}); });
    while (s.heldBackWalkers() == 0) std::this_thread::yield();
    s.fail(std::make_exception_ptr(RuntimeError("walker 0 failed")));
    ahead.join();
    collector.join();
    Shard sh;
    EXPECT_FALSE(s.next(sh, 0));
    EXPECT_EQ(exceptionText(s.error()), "walker 0 failed");
    // Shard 3 was posted ahead of its turn, and a failure must not make the collector merge it out
    // of order.
    EXPECT_TRUE(r.seqs.empty());
}

TEST(Sharder, ProgressLinesAtEveryFivePercent)
{
    struct Run {
        int level;
        uint32_t end;
        size_t lines;
    };
    // 100 bases in shards of 5 give 20 shards, each worth 5%, hence 20 lines. Level 0 prints none.
    // The empty piece still makes one shard, but with a total of 0 bases there is no percentage to
    // report.
    for (const Run& run : {Run{1, 100, 20}, Run{0, 100, 0}, Run{1, 0, 0}}) {
        setProgressLevel(run.level);
        Sharder s({piece(kChr1, 0, run.end, 0)}, 1, 5);
        testing::internal::CaptureStderr();
        for (const Shard& sh : drain(s)) s.postResult(sh, {new Sized(1)}, ShardTimes{});
        const std::string err = testing::internal::GetCapturedStderr();
        size_t lines = 0;
        for (size_t p = 0; (p = err.find("progress ", p)) != std::string::npos; ++p) ++lines;
        EXPECT_EQ(lines, run.lines) << err;
        if (run.lines) {
            // Positions are printed from 1: the first shard starts at 0 and shows as 1, the last
            // starts at 95 and shows as 96. Nothing is collected during the posts, so the queue
            // grows until a line reports 19.
            EXPECT_EQ(err.rfind("progress 5% @chr1:1, elapsed ", 0), 0u) << err;
            EXPECT_NE(err.find("progress 100% @chr1:96, elapsed "), std::string::npos);
            EXPECT_NE(err.find("output queue size 19\n"), std::string::npos);
        }
        Recorder r{AlgoContext{}};
        s.collectResults({&r});
    }
    // The level outlives the Sharder, so it is set back for the tests that follow.
    setProgressLevel(1);
}

} // namespace

namespace {

// Walker 0 holds chr1's group of four shards, walker 1 chr2's two, walker
// 2 chr3's one; each takes one, then walker 2 runs dry and steals.
int stolenSeq(int inter, int intra)
{
    DriverSettings settings;
    settings.threadCount = 3;
    settings.traverseSize = 1000;
    settings.groupRefLen = 4000;
    settings.groupRefGap = 100000; // the default gap of 1 would cut groups after two shards
    settings.interPolicy = inter;
    settings.intraPolicy = intra;
    Sharder s({piece(kChr1, 0, 4000, 0), piece(kChr2, 0, 2000, 1), piece("chr3", 0, 1000, 2)}, settings);
    Shard sh;
    // The walkers must ask in this order: the shards are 0 to 3 on chr1, 4 and 5 on chr2 and 6 on
    // chr3, and each first call opens the next contig's group.
    for (int w = 0; w < 3; ++w)
        if (!s.next(sh, w)) return -2;
    // Queues now: walker 0 {1, 2, 3}, walker 1 {5}, walker 2 {}.
    return s.next(sh, 2) ? sh.seq : -1;
}

TEST(Sharder, StealPolicies)
{
    // The random policies draw from nrand48 seeded with 7919, 0, 0.
    unsigned short st[3] = {7919, 0, 0};
    // nrand48 advances st, so the order of the draws matters: the victim is drawn first, then the
    // shard within its queue.
    const long victimDraw = nrand48(st);
    const int randomVictim = victimDraw % 2 == 0 ? 0 : 1; // non-empty queues: 0 and 1
    const long shardDraw = nrand48(st);
    // A fresh state, because kMost picks its victim without a draw and the first number already
    // chooses the shard.
    unsigned short st2[3] = {7919, 0, 0};
    const int mostRandom = 1 + int(nrand48(st2) % 3); // walker 0's {1, 2, 3}
    // The least loaded victim is walker 1 with {5}, not the thief's own empty queue, so first and
    // last agree there. The most loaded is walker 0, where first gives 1 and last gives 3.
    struct Case {
        int inter, intra, seq;
    } cases[] = {
        {DriverSettings::kLeast, DriverSettings::kFirst, 5},
        {DriverSettings::kLeast, DriverSettings::kLast, 5},
        {DriverSettings::kMost, DriverSettings::kFirst, 1},
        {DriverSettings::kMost, DriverSettings::kLast, 3},
        {DriverSettings::kMost, DriverSettings::kIntraRandom, mostRandom},
        {DriverSettings::kInterRandom, DriverSettings::kFirst, randomVictim == 0 ? 1 : 5},
        {DriverSettings::kInterRandom, DriverSettings::kLast, randomVictim == 0 ? 3 : 5},
        {DriverSettings::kInterRandom, DriverSettings::kIntraRandom, randomVictim == 0 ? 1 + int(shardDraw % 3) : 5},
        {7, DriverSettings::kFirst, -1}, // no such policy: nothing is stolen
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "inter " << c.inter << " intra " << c.intra);
        EXPECT_EQ(stolenSeq(c.inter, c.intra), c.seq);
    }
}

TEST(Sharder, GroupGapIsMeasuredFromTheFirstShardsEnd)
{
    // Pieces at 0, 5000 and 6000 on one contig. With a gap of at least
    // 4000 (5000 - 1000) walker 0's group holds all three and walker 1
    // steals the last; otherwise walker 1 opens its own group.
    for (const int gap : {1, 3999, 4000, 100000}) {
        SCOPED_TRACE(gap);
        DriverSettings settings;
        settings.threadCount = 2;
        settings.traverseSize = 1000;
        // Far longer than the 7000 bases covered, so only the gap can close a group.
        settings.groupRefLen = 100000;
        settings.groupRefGap = gap;
        // Stealing the first shard could yield 1, the same seq walker 1 gets when it opens its own
        // group, and the check could not tell the two apart.
        settings.intraPolicy = DriverSettings::kLast;
        settings.interPolicy = DriverSettings::kMost;
        Sharder s({piece(kChr1, 0, 1000, 0), piece(kChr1, 5000, 6000, 1), piece(kChr1, 6000, 7000, 2)}, settings);
        Shard a, b;
        ASSERT_TRUE(s.next(a, 0));
        ASSERT_TRUE(s.next(b, 1));
        EXPECT_EQ(a.seq, 0);
        // At 3999 shard 1, which starts 4000 bases after shard 0 ends, is too far away and opens
        // walker 1's group. At 4000 it still joins walker 0's group, and walker 1 gets 2.
        EXPECT_EQ(b.seq, gap >= 4000 ? 2 : 1);
    }
}

TEST(Sharder, GroupLengthBoundsTheGroup)
{
    // Contiguous 1000-base shards; a group closes once it spans the length.
    for (const int len : {1, 1000, 1001, 2500, 3000}) {
        SCOPED_TRACE(len);
        DriverSettings settings;
        settings.threadCount = 2;
        settings.traverseSize = 1000;
        settings.groupRefLen = len;
        // Wider than the whole piece, so only the length limits a group.
        settings.groupRefGap = 100000;
        settings.intraPolicy = DriverSettings::kFirst;
        settings.interPolicy = DriverSettings::kMost;
        // Ten shards against groups of at most three leave walker 1 shards to group for itself, so
        // it never has to steal.
        Sharder s({piece(kChr1, 0, 10000, 0)}, settings);
        Shard a, b;
        ASSERT_TRUE(s.next(a, 0));
        ASSERT_TRUE(s.next(b, 1)); // the first shard of walker 1's own group
        // The length rounded up to whole shards: 1 and 1000 give 1, 1001 gives 2, 2500 and 3000
        // give 3. Since numbering starts at 0, this is also the seq of the first shard after
        // walker 0's group.
        const int groupShards = std::max(1, (len + 999) / 1000);
        EXPECT_EQ(b.seq, groupShards);
    }
}

} // namespace
