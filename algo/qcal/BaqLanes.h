#pragma once

// Base alignment quality of several reads side by side: the banded
// forward-backward of RecalTables::calcBAQ with one read per lane of a
// vector register. Every lane performs the scalar kernel's operations in
// its order, so the states and qualities are the scalar kernel's to the
// bit; cells outside a lane's band or rows past its read are masked, never
// computed differently.
//
// The kernels live in one translation unit per instruction set; the widest
// the processor runs is chosen once, at first use.

#include <cstddef>
#include <cstdint>

// The model's transition probabilities for one read, as the scalar kernel
// derives them from the band's reference and query lengths.
struct BaqModel {
    double sM, sI;
    double mMM, mMI, mMD, mIM, mII, mDM, mDD;
    double startM, startI;
};
BaqModel makeBaqModel(double gapOpen, double gapExtension, int lRef, int lq);

// One read's BAQ: inputs as calcBAQ takes them, outputs written through
// state and baq (lq entries each).
struct BaqJob {
    const char* ref;
    int lRef;
    const char* query;
    int lq;
    const uint8_t* quals;
    int32_t* state;
    uint8_t* baq;
    double* best = nullptr; // when given: the posteriors calcBAQ's best and sum receive
    double* sum = nullptr;
};

// Up to `lanes` reads of one band width, interleaved lane by lane: value v
// of lane l sits at [v * lanes + l]. Rows are 1-based as in the scalar
// kernel. Filled by packBaqBatch, read by a lane kernel.
struct BaqLaneBatch {
    int lanes = 0, bw = 0, maxLq = 0, maxLRef = 0;
    const int* lq = nullptr;            // [lanes]; 0 for an empty lane
    const int* lRef = nullptr;          // [lanes]
    const BaqModel* model = nullptr;    // [lanes]
    const double* refCode = nullptr;    // [maxLRef][lanes]: 0-3 for a c g t, 4 otherwise
    const double* queryCode = nullptr;  // [maxLq + 1][lanes], row i at i
    const double* match = nullptr;      // emission of a match, same layout
    const double* mismatch = nullptr;   // emission of a mismatch
    double* work = nullptr;             // baqLaneWorkSize doubles
    // Per row: the best state's posterior, the row's total, and the state
    // (reference offset x 4 + kind, -1 when none), [maxLq + 1][lanes].
    double* best = nullptr;
    double* sum = nullptr;
    double* state = nullptr;
};

size_t baqLaneWorkSize(int lanes, int bw, int maxLq);

// A lane kernel: its name (for tests and benchmarks), its width, whether
// this processor runs it, and the kernel (null for the scalar reference,
// which RecalTables::calcBAQ is).
struct BaqLaneKernel {
    const char* name;
    int lanes;
    bool (*supported)();
    void (*run)(const BaqLaneBatch&);
};

// Every kernel, scalar first, then by width.
const BaqLaneKernel* baqLaneKernels(size_t* count);
// The widest kernel this processor runs.
const BaqLaneKernel& bestBaqLaneKernel();
// By name; null when unknown or not supported here.
const BaqLaneKernel* findBaqLaneKernel(const char* name);
