// How a pair-HMM job is cut into chunk tasks and how the tasks run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "algo/vcall/base/ClipScoring.h"
#include "base/coop/thread_coop.h"

namespace {

std::vector<size_t> sizes(const std::vector<ClipRange>& ranges)
{
    std::vector<size_t> out;
    size_t next = 0;
    for (const ClipRange& r : ranges) {
        EXPECT_EQ(r.first, next);
        next = r.last;
        out.push_back(r.last - r.first);
    }
    return out;
}

TEST(ClipScoring, Chunks)
{
    struct Case {
        const char* name;
        size_t clips, haps;
        int64_t chunk;
        bool pool;
        std::vector<size_t> expected;
    };
    const std::vector<Case> cases = {
        {"1000 clips x 3 haplotypes", 1000, 3, 1000, true, {334, 334, 332}},
        {"a job of exactly the chunk", 500, 2, 1000, true, {500}},
        {"one clip more", 501, 2, 1000, true, {500, 1}},
        {"chunk 0", 1000, 3, 0, true, {1000}},
        {"negative chunk", 1000, 3, -4, true, {1000}},
        {"no pool", 1000, 3, 1000, false, {1000}},
        {"chunk of one cell", 3, 2, 1, true, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sizes(pairHmmChunks(c.clips, c.haps, c.chunk, c.pool)), c.expected);
    }
}

TEST(ClipScoring, FailingChunkWaitsForTheOthers)
{
    thread_coop pool;
    for (int i = 0; i < 4; ++i) pool.add_thread([] {});
    std::vector<ClipRange> ranges;
    for (size_t k = 0; k < 50; ++k) ranges.push_back(ClipRange{k * 10, k * 10 + 10});
    std::vector<int> rows(500, 0);
    std::atomic<int> finished{0};
    bool thrown = false;
    try {
        runClipChunks(&pool, ranges, [&](size_t first, size_t last) {
            if (first == 70) throw std::runtime_error("chunk failed");
            for (size_t r = first; r < last; ++r) rows[r] = 1;
            ++finished;
        });
    } catch (const std::runtime_error& e) {
        thrown = true;
        EXPECT_STREQ(e.what(), "chunk failed");
        // Nothing still writes into the rows once the failure is seen.
        EXPECT_EQ(finished.load(), 49);
    }
    EXPECT_TRUE(thrown);
    pool.join();
    for (size_t r = 0; r < 500; ++r) EXPECT_EQ(rows[r], r >= 70 && r < 80 ? 0 : 1) << r;
}

// A region's walker is itself a pool task: while it waits for its chunks it
// runs them. With the pool's only worker busy being the walker, every chunk
// runs on the walker's thread (were it only to wait, nothing would run them).
TEST(ClipScoring, WaitingWalkerRunsItsChunks)
{
    thread_coop pool;
    pool.add_thread([] {});
    std::vector<ClipRange> ranges;
    for (size_t k = 0; k < 20; ++k) ranges.push_back(ClipRange{k * 5, k * 5 + 5});
    std::mutex mu;
    std::set<std::thread::id> ran;
    std::thread::id walker;
    size_t chunks = 0;
    std::future<void> walk = pool.async([&] {
        walker = std::this_thread::get_id();
        runClipChunks(&pool, ranges, [&](size_t, size_t) {
            std::lock_guard lock(mu);
            ran.insert(std::this_thread::get_id());
            ++chunks;
        });
    });
    walk.get();
    pool.join();
    EXPECT_EQ(chunks, ranges.size());
    EXPECT_EQ(ran, std::set<std::thread::id>{walker});
}

} // namespace
