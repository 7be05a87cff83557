#pragma once

// The cut of the data into parts of `partsize` that every pass of the
// mixture model uses, and the run of tasks on the pool.

#include <cstdint>
#include <exception>
#include <future>
#include <vector>

#include "base/coop/thread_coop.h"

namespace vqsr_internal {

// Number of parts of n data: (n - 1) / partsize + 1 with division toward
// zero, so none for n = 0 (and partsize >= 1).
inline int32_t partCount(int32_t n, int32_t partsize)
{
    return n < 1 ? 0 : (n - 1) / partsize + 1;
}

// Runs fn(t) for t = 0 .. count - 1: as pool tasks submitted in order and
// awaited in that order, or in order on this thread without a pool. Every
// task is awaited before an error is passed on, since tasks work on the
// caller's data.
template <class Fn>
void runTasks(thread_coop* pool, int32_t count, Fn&& fn)
{
    // A pool without workers would never run the tasks.
    if (!pool || pool->num_threads() == 0) {
        for (int32_t t = 0; t < count; ++t) fn(t);
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(static_cast<size_t>(count));
    for (int32_t t = 0; t < count; ++t) futures.push_back(pool->async([&fn, t] { fn(t); }));
    waitAll(pool, futures);
}

// Runs fn(part, first, last) for every part, as runTasks does.
template <class Fn>
void runParts(thread_coop* pool, int32_t n, int32_t partsize, Fn&& fn)
{
    runTasks(pool, partCount(n, partsize), [&](int32_t p) {
        const int32_t first = p * partsize;
        const int32_t last = n - first > partsize ? first + partsize : n;
        fn(p, first, last);
    });
}

} // namespace vqsr_internal
