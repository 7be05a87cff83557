#pragma once

// The arc searches behind Segment's statistics, on plain arrays with
// caller-owned working space, so that a permutation test reuses one set of
// arrays for all its permutations.

#include <cstdint>
#include <vector>

struct ArcWork {
    struct Pair {
        double bound;
        double estimate;
        int32_t first;   // block k
        int32_t second;  // block k' >= k
        int32_t length;  // arc length behind the estimate
    };
    std::vector<double> partial;
    std::vector<double> low, high;
    std::vector<int32_t> lowAt, highAt, blockStart, blockEnd;
    std::vector<Pair> pairs;
};

struct ArcResult {
    double best = 0;   // between-group sum of squares of the arc
    int32_t from = 0;  // the arc covers values from + 1 .. to
    int32_t to = 0;
};

// Best arc over all lengths, x centred; w is the smallest piece.
ArcResult bestArc(const double* x, int32_t n, int32_t w, ArcWork& work);
// Best value over arcs whose length or complement lies in [w, k].
double bestShortArc(const double* x, int32_t n, int32_t w, int32_t k, ArcWork& work);
// T^2 of a best value; atEquality: the maximal statistic's rule (<=) rather
// than the short-arc one (<).
double arcStatistic(double best, double sumOfSquares, int32_t n, bool atEquality);
