#pragma once

// What the counting, the table file and the applying side of base-quality
// recalibration must compute identically: the recalibration cell, the
// platform map, the empirical-quality estimator and the context and cycle
// covariates. The tables behind these functions are built before main and
// only read afterwards, so every function here may run on any thread.

#include <array>
#include <cstdint>
#include <vector>

// One recalibration cell. Errors are kept in fixed point so that sums over
// many threads and chunks do not depend on the order of addition.
struct QCalDataUnit {
    double reportedQuality = 0;     // 0 while counting; the quality a loaded row reports
    double empiricalQuality = -1.0; // -1.0 until estimateEmpiricalQuality stores one
    int64_t observations = 0;
    uint64_t errors = 0;            // round(errors x 2^24)
};
static_assert(sizeof(QCalDataUnit) == 32);

constexpr int kQCalErrorBits = 24;
constexpr double kQCalErrorScale = 16777216.0; // 2^24
constexpr int kQCalQualityCells = 94;          // quality keys 0..93
constexpr int kQCalMaxQuality = 93;

// Events in the order of the tables: substitution, insertion, deletion.
enum QCalEvent : int { kQCalMismatch = 0, kQCalInsertion = 1, kQCalDeletion = 2 };
constexpr char kQCalEventLetters[] = "MID";
constexpr char kQCalContextLetters[] = "ACGT";

namespace qcal {
inline constexpr std::array<uint8_t, 256> kBaseCodes = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 4;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    t['*'] = 0;
    return t;
}();
// 'A'/'a' 0, 'C'/'c' 1, 'G'/'g' 2, 'T'/'t' 3, '*' 0, anything else 4.
inline int baseCode(uint8_t c) { return kBaseCodes[c]; }
// Watson-Crick complement of A, C, G, T in either case; other bytes unchanged.
uint8_t complementBase(uint8_t c);
// log10(0.9 exp(-2 d^2)) for d = 0..40, -DBL_MAX where that underflows.
double qualityPrior(int d);
} // namespace qcal

// Index of the first platform key (in byte order of the keys) found anywhere
// in the upper-cased name; -1 when the name contains none. Indexes 0..3 are
// discrete-cycle platforms, 5, 6, 8 and 9 flow-cycle platforms.
int platformIndex(const char* name);

// Bayesian estimate of the quality (0..60, capped at maxQ) from the cell's
// observations and errors with a prior centred on `prior`; stored in the cell.
double estimateEmpiricalQuality(QCalDataUnit& cell, int maxQ, double prior);

// Context codes of the L positions of a read: positions outside the region
// [a, a + m) and those whose k-base window leaves the region or holds a base
// other than A, C, G, T get W (= 4^k).
void computeContextCovariate(int L, int k, int* out, int W, const char* bases, int a, int m, bool reverse);

// Four blocks of M cycle slots: cycles 1..M, M..1, -1..-M, -M..-1 (see
// computeCycleCovariate). Empty for M <= 0.
std::vector<int32_t> makeCycleOffsetTable(int M, int s, int b);

// Slot of cycle value v in a table covering cycles s..b; `other` outside.
inline int cycleSlot(int v, int s, int b, int other) { return v >= s && v <= b ? v - s : other; }

// Cycle slots of the L bases of a read. Returns the slots for base
// substitutions and fills `work` (M entries) with those for insertions and
// deletions; for flow-cycle platforms the result is `work` itself.
// `offsetBlock` is block (reverse + 2 x second) of the cycle offset table.
// Throws InvalidArgument for an unsupported platform index, CycleLimitError
// (RecalTables.h) for L > M.
const int32_t* computeCycleCovariate(const char* bases, int L, int platform, bool second, bool reverse, int s,
                                     int b, int32_t* work, int other, int M, const int32_t* offsetBlock);
