#pragma once

// The cut of the data into parts of `partsize` that every pass of the
// mixture model uses, and their run on the pool.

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

// Runs fn(part, first, last) for every part: as pool tasks submitted in part
// order and awaited in that order, or in order on this thread without a
// pool. Every task is awaited before an error is passed on, since tasks
// work on the caller's data.
template <class Fn>
void runParts(thread_coop* pool, int32_t n, int32_t partsize, Fn&& fn)
{
    const int32_t parts = partCount(n, partsize);
    auto cut = [&](int32_t p) {
        const int32_t first = p * partsize;
        const int32_t last = n - first > partsize ? first + partsize : n;
        fn(p, first, last);
    };
    // A pool without workers would never run the tasks.
    if (!pool || pool->num_threads() == 0) {
        for (int32_t p = 0; p < parts; ++p) cut(p);
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(static_cast<size_t>(parts));
    for (int32_t p = 0; p < parts; ++p) futures.push_back(pool->async([&cut, p] { cut(p); }));
    std::exception_ptr failure;
    for (auto& f : futures) {
        pool->run(0);
        f.wait();
    }
    for (auto& f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

} // namespace vqsr_internal
