/*
 * Supplies what the vector BAQ kernels need around them: the choice of kernel, each read's
 * transition probabilities and the size of the scratch buffer. The processor is probed once, in a
 * function-local static, and the kernel table's support functions read the cached answer. The
 * widest supported kernel is likewise picked once, while a lookup by name tests support again on
 * each call.
 */
#include "algo/qcal/BaqLanes.h"

#include <cpuid.h>

#include <cstring>

#include "algo/qcal/baq_lanes_internal.h"

namespace {

// What the processor and the operating system both support: the register
// state must be saved by the OS (XCR0) as well as the instructions exist.
struct LaneCpu {
    bool avx = false, avx512 = false;
    LaneCpu()
    {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return;
        const bool osxsave = c & (1u << 27), avxBit = c & (1u << 28);
        // The xgetbv instruction faults unless the OS has enabled it, so without this bit both
        // flags stay false.
        if (!osxsave) return;
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        const uint64_t xcr0 = (uint64_t(hi) << 32) | lo;
        // Bits 1 and 2 of XCR0 cover the SSE and AVX register state; both must be set.
        avx = avxBit && (xcr0 & 6) == 6;
        if (!avx || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return;
        // AVX-512F, with the opmask and both halves of the upper registers saved.
        avx512 = (b & (1u << 16)) && (xcr0 & 0xE6) == 0xE6;
    }
};

const LaneCpu& laneCpu()
{
    static const LaneCpu cpu;
    return cpu;
}

bool always() { return true; }
bool hasAvx() { return laneCpu().avx; }
bool hasAvx512() { return laneCpu().avx512; }

const BaqLaneKernel kKernels[] = {
    {"scalar", 1, always, nullptr},
    {"sse2", 2, always, runBaqLanes2},
    {"avx", 4, hasAvx, runBaqLanes4},
    {"avx512", 8, hasAvx512, runBaqLanes8},
};

} // namespace

BaqModel makeBaqModel(double d, double e, int lRef, int lq)
{
    BaqModel m;
    m.sM = 1.0 / (2 * lq + 2);
    m.sI = m.sM;
    m.mMM = (1 - 2 * d) * (1 - m.sM);
    m.mMI = d * (1 - m.sM);
    m.mMD = m.mMI;
    m.mIM = (1 - e) * (1 - m.sI);
    m.mII = e * (1 - m.sI);
    m.mDM = 1 - e;
    m.mDD = e;
    m.startM = (1 - d) / lRef;
    m.startI = d / lRef * 0.25;
    return m;
}

size_t baqLaneWorkSize(int lanes, int bw, int maxLq)
{
    // With bw 7 and 4 lanes a row takes 17 x 4 = 68 doubles.
    const size_t rowLen = size_t(2 * bw + 3) * size_t(lanes);
    return 3 * size_t(maxLq + 2) * rowLen + 6 * rowLen + size_t(maxLq + 2) * size_t(lanes);
}

const BaqLaneKernel* baqLaneKernels(size_t* count)
{
    *count = sizeof kKernels / sizeof kKernels[0];
    return kKernels;
}

const BaqLaneKernel& bestBaqLaneKernel()
{
    static const BaqLaneKernel* best = [] {
        const BaqLaneKernel* k = &kKernels[0];
        // The search starts from scalar and needs strictly more lanes, so a kernel always results.
        for (const BaqLaneKernel& c : kKernels)
            if (c.supported() && c.lanes > k->lanes) k = &c;
        return k;
    }();
    return *best;
}

const BaqLaneKernel* findBaqLaneKernel(const char* name)
{
    for (const BaqLaneKernel& k : kKernels)
        if (std::strcmp(k.name, name) == 0) return k.supported() ? &k : nullptr;
    return nullptr;
}
