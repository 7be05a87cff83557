#pragma once

// Tasks that run on the pool in any order but are finished, one by one on
// the owner's thread, strictly in the order they were added, with a bound
// on how many may be pending at once.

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
            e.done = pool->async([t] { (*t)(); });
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
            // One queued job at a time: the front is finished as soon as it
            // is ready, and the owner gets back to making new tasks.
            if (e.done.valid() && pool)
                while (e.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready && pool->run_one()) {
                }
            finishFront(finish);
        }
    }

    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }

private:
    struct Entry {
        std::unique_ptr<Task> task;
        std::future<void> done;
    };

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
