#pragma once

// Shared by the pair-HMM sources only: processor checks, the floating-point
// mode guard of the vector kernels and the factories of the per-instruction-set
// files.

#include "algo/align/pairhmm/PairHMMEngine.h"

#include <cstdint>
#include <xmmintrin.h>

namespace phmm_internal {

// CPUID leaf 0 / leaf 1 ECX and XCR0, as the engine choice reads them.
struct CpuFeatures {
    unsigned maxLeaf = 0;
    unsigned ecx1 = 0;   // leaf 1 ECX; 0 when there is no leaf 1
    uint64_t xcr0 = 0;   // read only when OSXSAVE is set
};

CpuFeatures readCpuFeatures();

inline bool hasSSE41(const CpuFeatures& f) { return f.maxLeaf != 0 && (f.ecx1 & (1u << 19)); }

inline bool hasAVX(const CpuFeatures& f)
{
    return f.maxLeaf != 0 && (f.ecx1 & (1u << 27)) && (f.ecx1 & (1u << 28)) &&
           (f.xcr0 & 6) == 6;
}

// "fhravx", "frhsse" or "frh".
const char* engineNameFor(const CpuFeatures& f);

// Throw "SSE4.1 instructions are not supported" / "AVX instructions are not
// supported" when the processor cannot run those engines.
void requireSSE41();
void requireAVX();

// Flush-to-zero for the life of one score only: the previous control bits come
// back on every exit, so other code on the thread keeps IEEE denormals. The
// sticky exception flags raised meanwhile are kept. Private to
// each file, so no file compiled for AVX lends its copy to another.
namespace {
class FlushToZeroScope {
public:
    FlushToZeroScope() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8000u); }
    ~FlushToZeroScope() { _mm_setcsr((saved_ & ~0x3fu) | (_mm_getcsr() & 0x3fu)); }
    FlushToZeroScope(const FlushToZeroScope&) = delete;
    FlushToZeroScope& operator=(const FlushToZeroScope&) = delete;

private:
    unsigned saved_;
};
}  // namespace

// Built in PairHMMEngine_sse41.cpp / PairHMMEngine_avx.cpp; call only after
// the processor check passed.
PairHMM::Engine* newEngineRHSSEf();
PairHMM::Engine* newEngineRHSSEd();
PairHMM::Engine* newEngineHRSSEf();
PairHMM::Engine* newEngineHRSSEd();
PairHMM::Engine* newEngineRHAVXf();
PairHMM::Engine* newEngineRHAVXd();
PairHMM::Engine* newEngineHRAVXf();
PairHMM::Engine* newEngineHRAVXd();

}  // namespace phmm_internal
