/*
 * Replaces the global operator new so that calls made on the current thread can be tallied while
 * count() runs its callback; sanitized builds keep their own operator, run the callback and report
 * zero.
 */
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define PEL_COUNTS_ALLOCATIONS 1
namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
} // namespace

// The library's operator delete frees with free(), which matches malloc().
void* operator new(size_t n)
{
    if (counting) ++allocations;
    // malloc(0) may return null, which would look like exhaustion here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
#endif

namespace testalloc {

bool available()
{
#ifdef PEL_COUNTS_ALLOCATIONS
    return true;
#else
    return false;
#endif
}

long count(const std::function<void()>& work)
{
#ifdef PEL_COUNTS_ALLOCATIONS
    const long before = allocations;
    counting = true;
    work();
    counting = false;
    return allocations - before;
#else
    work();
    return 0;
#endif
}

} // namespace testalloc
