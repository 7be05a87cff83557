#pragma once

// Tasks that run on the pool in any order but are finished, one by one on
// the owner's thread, strictly in the order they were added, with a bound
// on how many may be pending at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <utility>

#include "base/coop/thread_coop.h"

template <class Task>
class OrderedTaskQueue {
public:
    OrderedTaskQueue() = default;
    OrderedTaskQueue(const OrderedTaskQueue&) = delete;
    OrderedTaskQueue& operator=(const OrderedTaskQueue&) = delete;
    // A pool job must not outlive its task (after an error elsewhere).
    ~OrderedTaskQueue()
    {
        for (Entry& e : entries)
            if (e.done.valid()) e.done.wait();
    }

    // Queues task; with a pool it is also handed to the pool at once (the
    // task outlives the pool job: it is destroyed only after finishing).
    void push(std::unique_ptr<Task> task, thread_coop* pool)
    {
        Entry e;
        e.task = std::move(task);
        if (pool) {
            Task* t = e.task.get();
            std::atomic<bool>* started = &e.started->value;
            e.done = pool->async([t, started] {
                started->store(true, std::memory_order_relaxed);
                (*t)();
            });
        }
        entries.push_back(std::move(e));
    }

    // Finishes the front entries whose pool job is over (or that were never
    // submitted); then, while more than limit are pending, waits for the
    // front one, running queued pool work one job at a time meanwhile.
    // finish(task, ran) gets ran false for a task no pool job ran: it must
    // run it itself.
    template <class Finish>
    void drain(thread_coop* pool, size_t limit, Finish&& finish)
    {
        while (!entries.empty()) {
            Entry& e = entries.front();
            if (e.done.valid() && e.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
            finishFront(finish);
        }
        while (entries.size() > limit) {
            Entry& e = entries.front();
            if (e.done.valid() && pool) waitForFront(e, *pool);
            finishFront(finish);
        }
    }

    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }

private:
    struct Started {
        std::atomic<bool> value{false};
    };
    struct Entry {
        std::unique_ptr<Task> task;
        std::future<void> done;
        std::unique_ptr<Started> started = std::make_unique<Started>(); // set by the pool job
    };

    // Helps the pool one job at a time until the front's job is over, so
    // that it is finished as soon as it is ready: sub-jobs first (those of
    // running tasks), whole queued tasks only while the front itself waits
    // in the queue (someone must run it). Once another thread runs the
    // front, the owner only waits for it, rather than starting some long
    // task of its own and leaving the finished front and the making of new
    // tasks behind it.
    static void waitForFront(Entry& e, thread_coop& pool)
    {
        while (e.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (pool.run_one(true)) continue;
            if (!e.started->value.load(std::memory_order_relaxed)) {
                if (pool.run_one()) continue;
            }
            e.done.wait_for(std::chrono::microseconds(200));
        }
    }

    template <class Finish>
    void finishFront(Finish& finish)
    {
        Entry e = std::move(entries.front());
        entries.pop_front();
        const bool ran = e.done.valid();
        if (ran) e.done.get(); // rethrows what the task threw
        finish(*e.task, ran);
    }

    std::deque<Entry> entries;
};
