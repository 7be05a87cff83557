#pragma once

// Replaces the global operator new and delete with versions that count every
// allocation of the process (gAllocations), so that a bench can report
// allocations per call. Include it from exactly one source file of a bench
// program. The replacements allocate with malloc and release with free; the
// release goes through a pointer because the compiler cannot pair a replaced
// operator new with free and would warn.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

static std::atomic<uint64_t> gAllocations{0};
static void (*const volatile gRelease)(void*) = std::free;
void* operator new(size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { gRelease(p); }
void operator delete(void* p, size_t) noexcept { gRelease(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { gRelease(p); }
void operator delete[](void* p, size_t) noexcept { gRelease(p); }
