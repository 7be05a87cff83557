#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <array>
#include <vector>

struct Timer;

// The cooperative task pool. Tasks are queued by nesting depth (a "level");
// a thread waiting for its sub-tasks runs queued work of its own depth and
// deeper instead of blocking, so nested fan-out neither starves the pool nor
// lets a long outer task start inside a short inner wait. Deeper levels are
// served first.
//
// Typical use: futures from async(), then run(0) to help, then get() on each
// future. A task that throws stores the exception in its future; get()
// rethrows it.
class thread_coop {
public:
    static constexpr int kLevels = 8;

    // idle (may be null) accumulates the time threads spend waiting for work.
    explicit thread_coop(Timer* idle = nullptr);
    // join() must have been called if workers were added. Tasks still
    // queued are discarded; their futures report a broken promise.
    ~thread_coop();

    thread_coop(const thread_coop&) = delete;
    thread_coop& operator=(const thread_coop&) = delete;

    // Starts a worker that runs f at nesting level 0, then keeps running
    // queued tasks until the pool's active count drops to 0.
    void add_thread(const std::function<void()>& f);

    // Queues f at the caller's nesting level and returns its completion.
    std::future<void> async(const std::function<void()>& f);

    // On a worker: runs queued tasks of the caller's level and deeper until
    // none becomes ready within timeout_ms (0: return as soon as the queues
    // are empty; negative: wait until the active count drops below 1).
    // On any other thread: only yields the processor.
    void run(int timeout_ms);

    // On a worker: runs one queued task of the caller's level or deeper
    // (only deeper with deeperOnly), if there is one, and says whether it
    // did. A thread waiting for one particular task helps this way and
    // checks its task between jobs, instead of draining the whole queue
    // first. Elsewhere: yields, false.
    bool run_one(bool deeperOnly = false);

    // The owner leaves the active set, joins every worker (which drain the
    // queues first), and re-enters; new workers may be added afterwards.
    void join();

    // From now until the next join, a timed run() that finds the queues
    // empty returns at once: workers that check a stop flag between slices
    // see it now, not when their slice runs out.
    void end_slices();

    // For a non-worker thread: its later submissions go to level 1, ahead
    // of the level-0 tasks of the main thread. Workers must not call it.
    static void prioritize();

    // The calling thread's position in its pool's worker list; -1 outside workers.
    static int worker_index();

    size_t num_threads() const { return threads_.size(); }

    // 1 for the owner plus one per worker whose own function still runs.
    int active_count();

private:
    struct CoopTask {
        std::function<void()> fn;
        std::promise<void> done;
    };
    struct Level {
        std::deque<CoopTask> tasks;
        int64_t count = 0;
        std::condition_variable cv;
        int waiting = 0;
    };

    void enqueue(CoopTask& task);
    static void execute(CoopTask& task);
    // From the caller's level plus skip on.
    bool dequeue(CoopTask& task, int timeout_ms, int skip = 0);
    void wake_all_locked();
    static void worker_main(thread_coop* pool, std::function<void()> f, int index);

    std::mutex mu_;
    std::array<Level, kLevels> levels_;
    std::vector<std::thread> threads_;
    int active_ = 1;
    bool slices_ended_ = false;
    Timer* idle_ = nullptr;
};

// Waits for every future, letting the pool run queued tasks before each
// wait, then rethrows the first failure. Every task is waited for first
// because tasks commonly write into the caller's buffers.
void waitAll(thread_coop* pool, std::vector<std::future<void>>& futures);
