#include "base/coop/thread_coop.h"

#include "base/Error.h"
#include "base/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pool whose workers loop on short run() slices while `running` is set,
// as the driver's workers do (with a shorter slice to keep tests quick).
struct Workers {
    thread_coop& pool;
    std::atomic<bool> running{true};

    Workers(thread_coop& p, int n) : pool(p)
    {
        for (int i = 0; i < n; ++i) {
            pool.add_thread([this] {
                while (running) pool.run(10);
            });
        }
    }
    ~Workers() { stop(); }
    void stop()
    {
        running = false;
        pool.join();
    }
};

// Records events in order from any thread.
struct Trace {
    std::mutex mu;
    std::vector<std::string> events;
    void add(std::string e)
    {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
};

} // namespace

TEST(ThreadCoopTest, NestedTasksCompleteOnSeveralWorkers)
{
    Timer idle;
    thread_coop pool(&idle);
    std::atomic<int> leaves{0};
    std::set<int> workers_seen;
    std::mutex mu;
    {
        Workers w(pool, 4);
        std::vector<std::future<void>> outer;
        for (int i = 0; i < 16; ++i) {
            outer.push_back(pool.async([&] {
                {
                    std::lock_guard lock(mu);
                    workers_seen.insert(thread_coop::worker_index());
                }
                std::vector<std::future<void>> inner;
                for (int j = 0; j < 8; ++j) {
                    inner.push_back(pool.async([&] {
                        std::vector<std::future<void>> leaf;
                        for (int k = 0; k < 4; ++k) leaf.push_back(pool.async([&] { ++leaves; }));
                        pool.run(0);
                        for (auto& f : leaf) f.get();
                    }));
                }
                pool.run(0);
                for (auto& f : inner) f.get();
            }));
        }
        // The main thread is no worker: it only waits.
        for (auto& f : outer) f.get();
    }
    EXPECT_EQ(leaves.load(), 16 * 8 * 4);
    EXPECT_EQ(thread_coop::worker_index(), -1);
    for (int idx : workers_seen) {
        EXPECT_GE(idx, 0);
        EXPECT_LT(idx, 4);
    }
    EXPECT_GT(idle.calls.load(), 0u);
}

TEST(ThreadCoopTest, ExceptionReachesGet)
{
    thread_coop pool;
    Workers w(pool, 2);
    auto bad = pool.async([] { throw RuntimeError("task failed"); });
    try {
        bad.get();
        FAIL() << "get() did not rethrow";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }

    // A sub-task's failure reaches the task that waits for it, and the worker
    // that ran it keeps serving the pool.
    std::atomic<bool> caught{false};
    auto outer = pool.async([&] {
        auto inner = pool.async([] { throw InvalidArgument("inner"); });
        pool.run(0);
        try {
            inner.get();
        } catch (const InvalidArgument&) {
            caught = true;
        }
    });
    outer.get();
    EXPECT_TRUE(caught);
    std::atomic<int> after{0};
    pool.async([&] { ++after; }).get();
    EXPECT_EQ(after.load(), 1);

    // An empty function is a failed task too.
    EXPECT_THROW(pool.async(std::function<void()>()).get(), std::bad_function_call);
}

TEST(ThreadCoopTest, PrioritizedAndDeeperLevelsServedFirst)
{
    thread_coop pool;
    Trace trace;
    // Queued before any worker exists: two tasks of the main thread (level 0)
    // and one of a prioritized thread (level 1).
    auto a1 = pool.async([&] { trace.add("main1"); });
    auto a2 = pool.async([&] { trace.add("main2"); });
    std::future<void> p;
    std::thread collector([&] {
        thread_coop::prioritize();
        p = pool.async([&] { trace.add("prio"); });
    });
    collector.join();

    Workers w(pool, 1);
    a1.get();
    a2.get();
    p.get();
    EXPECT_EQ(trace.events, (std::vector<std::string>{"prio", "main1", "main2"}));
}

TEST(ThreadCoopTest, HelpingTaskTakesOnlyItsDepthAndDeeper)
{
    thread_coop pool;
    Trace trace;
    auto outer = pool.async([&] {
        trace.add("outer");
        // Runs at nesting level 1: the sub-task goes to level 1 and run(0)
        // must not pick up the queued level-0 task.
        auto sub = pool.async([&] { trace.add("sub"); });
        pool.run(0);
        trace.add("helped");
        sub.get();
    });
    auto later = pool.async([&] { trace.add("later"); });

    Workers w(pool, 1);
    outer.get();
    later.get();
    EXPECT_EQ(trace.events, (std::vector<std::string>{"outer", "sub", "helped", "later"}));
}

// run_one takes exactly one queued job (deepest level first; with
// deeperOnly none of the caller's own level) and reports whether there was
// one; off the pool it only yields.
TEST(ThreadCoopTest, RunOneTakesOneJob)
{
    thread_coop pool;
    Trace trace;
    std::vector<bool> took;
    auto outer = pool.async([&] {
        trace.add("outer");
        auto a = pool.async([&] { trace.add("a"); });
        auto b = pool.async([&] { trace.add("b"); });
        took.push_back(pool.run_one(true)); // a and b are of this level, not deeper
        took.push_back(pool.run_one());
        trace.add("between");
        took.push_back(pool.run_one());
        took.push_back(pool.run_one());
        a.get();
        b.get();
    });
    Workers w(pool, 1);
    outer.get();
    EXPECT_EQ(trace.events, (std::vector<std::string>{"outer", "a", "between", "b"}));
    EXPECT_EQ(took, (std::vector<bool>{false, true, true, false}));

    thread_coop idle;
    auto f = idle.async([] {});
    EXPECT_FALSE(idle.run_one());
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST(ThreadCoopTest, NonWorkerRunOnlyYields)
{
    thread_coop pool;
    bool ran = false;
    auto f = pool.async([&] { ran = true; });
    pool.run(0);
    pool.run(-1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // join without workers returns at once with the owner still active.
    pool.join();
    EXPECT_EQ(pool.active_count(), 1);
}

TEST(ThreadCoopTest, JoinDrainsQueuesAndPoolIsReusable)
{
    thread_coop pool;
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
    // Workers that do not help while their own function runs.
    for (int i = 0; i < 2; ++i) {
        pool.add_thread([&] {
            while (!release) std::this_thread::yield();
        });
    }
    EXPECT_EQ(pool.active_count(), 3);
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 50; ++i) futures.push_back(pool.async([&] { ++done; }));
    release = true;
    pool.join();
    EXPECT_EQ(done.load(), 50);
    EXPECT_EQ(pool.num_threads(), 0u);
    EXPECT_EQ(pool.active_count(), 1);

    Workers w(pool, 2);
    pool.async([&] { ++done; }).get();
    EXPECT_EQ(done.load(), 51);
}

TEST(ThreadCoopTest, UnrunTasksBreakTheirPromise)
{
    std::future<void> f;
    {
        thread_coop pool;
        f = pool.async([] {});
    }
    try {
        f.get();
        FAIL() << "expected a broken promise";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(ThreadCoopDeathTest, WorkerMustNotPrioritize)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    thread_coop pool;
    EXPECT_DEATH(
        {
            Workers w(pool, 1);
            pool.async([] { thread_coop::prioritize(); }).get();
        },
        "nested < 0");
}

TEST(ThreadCoopTest, EndedSlicesLetWorkersSeeTheirStopFlag)
{
    // Slices of an hour: without end_slices the join below would wait for
    // them to run out.
    for (int round = 0; round < 2; ++round) {
        thread_coop pool;
        std::atomic<bool> running{true};
        std::atomic<int> done{0};
        for (int i = 0; i < 3; ++i) {
            pool.add_thread([&] {
                while (running) pool.run(3600 * 1000);
            });
        }
        pool.async([&] { ++done; }).get();
        running = false;
        pool.end_slices();
        pool.join();
        EXPECT_EQ(done.load(), 1);
        // The pool is as new after the join: tasks queued for new workers run.
        Workers w(pool, 2);
        pool.async([&] { ++done; }).get();
        EXPECT_EQ(done.load(), 2);
    }
}
