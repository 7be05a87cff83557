#include "base/coop/thread_coop.h"

#include "base/Timer.h"

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// -1 outside workers (-2 and lower after prioritize); 0 for an idle worker,
// plus one for each task the thread is running.
thread_local int t_nested = -1;
thread_local int t_worker = -1;

// Misuse of the pool is a programming error; stop even in release builds.
[[noreturn]] void coopAssertFail(const char* expr, int line)
{
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", "base/coop/thread_coop.cpp", line, expr);
    std::abort();
}

#define COOP_ASSERT(expr, text)                                                                    \
    do {                                                                                           \
        if (!(expr)) coopAssertFail(text, __LINE__);                                               \
    } while (0)

} // namespace

thread_coop::thread_coop(Timer* idle) : idle_(idle) {}

thread_coop::~thread_coop()
{
    // Workers left running would end the process in std::thread's destructor;
    // joining them is the only safe way out.
    if (!threads_.empty()) join();
}

void thread_coop::add_thread(const std::function<void()>& f)
{
    std::lock_guard lock(mu_);
    ++active_;
    const int index = int(threads_.size());
    threads_.emplace_back(&thread_coop::worker_main, this, f, index);
}

std::future<void> thread_coop::async(const std::function<void()>& f)
{
    CoopTask task{f, std::promise<void>()};
    std::future<void> result = task.done.get_future();
    enqueue(task);
    return result;
}

void thread_coop::enqueue(CoopTask& task)
{
    const int n = t_nested;
    COOP_ASSERT(n < kLevels, "nested < (int)taskq.size()");
    const int level = n >= 0 ? n : -n - 1;
    COOP_ASSERT(level < kLevels, "nested < (int)taskq.size()");

    std::condition_variable* wake = nullptr;
    {
        std::lock_guard lock(mu_);
        // Wake the deepest waiter that may take a task of this level.
        for (int l = level; l >= 0; --l) {
            if (levels_[l].waiting != 0) {
                wake = &levels_[l].cv;
                break;
            }
        }
        Level& lv = levels_[level];
        lv.tasks.push_back(std::move(task));
        ++lv.count;
    }
    // After unlocking: a waiter woken under the lock would at once block on
    // it again, costing a second sleep and wake-up per task.
    if (wake) wake->notify_one();
}

bool thread_coop::dequeue(CoopTask& task, int timeout_ms, int skip)
{
    const int n = t_nested;
    COOP_ASSERT(n >= 0, "nested >= 0");
    using clock = std::chrono::steady_clock;

    std::unique_lock lock(mu_);
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (int l = kLevels - 1; l >= n + skip; --l) {
            Level& lv = levels_[l];
            if (!lv.tasks.empty()) {
                task = std::move(lv.tasks.front());
                lv.tasks.pop_front();
                --lv.count;
                return true;
            }
        }
        // A thread already deeper than the last level can never be served.
        if (n >= kLevels) return false;
        if (timeout_ms >= 0 && (slices_ended_ || clock::now() >= deadline)) return false;
        if (active_ < 1) return false;

        ThreadTimes before;
        if (idle_) sampleThreadTimes(before);

        Level& lv = levels_[n];
        ++lv.waiting;
        if (timeout_ms < 0) {
            lv.cv.wait_for(lock, std::chrono::seconds(3600));
        } else if (deadline - clock::now() >= std::chrono::nanoseconds(1)) {
            lv.cv.wait_until(lock, deadline);
        }
        --lv.waiting;

        if (idle_) addThreadTimesSince(*idle_, before);
    }
}

void thread_coop::run(int timeout_ms)
{
    if (t_nested < 0) {
        sched_yield();
        return;
    }
    for (;;) {
        CoopTask task;
        if (!dequeue(task, timeout_ms)) return;
        execute(task);
    }
}

bool thread_coop::run_one(bool deeperOnly)
{
    if (t_nested < 0) {
        sched_yield();
        return false;
    }
    CoopTask task;
    if (!dequeue(task, 0, deeperOnly ? 1 : 0)) return false;
    execute(task);
    return true;
}

void thread_coop::execute(CoopTask& task)
{
    ++t_nested;
    // The task's failure belongs to whoever waits on its future, not to
    // the thread that happened to run it.
    try {
        if (!task.fn) throw std::bad_function_call();
        task.fn();
        task.done.set_value();
    } catch (...) {
        task.done.set_exception(std::current_exception());
    }
    --t_nested;
}

void thread_coop::wake_all_locked()
{
    for (Level& lv : levels_) lv.cv.notify_all();
}

void thread_coop::worker_main(thread_coop* pool, std::function<void()> f, int index)
{
    t_nested = 0;
    t_worker = index;
    f();
    {
        std::lock_guard lock(pool->mu_);
        if (pool->active_-- <= 1) pool->wake_all_locked();
    }
    // Drain whatever is still queued before the thread ends.
    pool->run(-1);
}

void thread_coop::join()
{
    sched_yield();
    {
        std::lock_guard lock(mu_);
        if (active_-- <= 1) wake_all_locked();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    ++active_;
    slices_ended_ = false;
}

void thread_coop::end_slices()
{
    std::lock_guard lock(mu_);
    slices_ended_ = true;
    wake_all_locked();
}

void thread_coop::prioritize()
{
    const int nested = t_nested;
    COOP_ASSERT(nested < 0, "nested < 0");
    t_nested = nested - 1;
}

int thread_coop::worker_index()
{
    return t_worker;
}

int thread_coop::active_count()
{
    std::lock_guard lock(mu_);
    return active_;
}

void waitAll(thread_coop* pool, std::vector<std::future<void>>& futures)
{
    std::exception_ptr failure;
    for (std::future<void>& f : futures) {
        pool->run(0);
        try {
            f.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}
