#pragma once

#include <cstdint>
#include <vector>

// Sequential stopping boundaries of the permutation tests. For
// mo = floor(nperm * alpha) + 1 the table holds mo blocks: block m (m
// rejections, m = 1 .. mo) starts at index m(m - 1)/2 and its entry i is the
// permutation count after which a test that has seen i exceedances stops as
// significant.

// Settings past these limits would take unreasonably long and are refused
// before a run starts: the table's cost grows with the cube of
// floor(nperm * alpha), and a test may draw up to nperm permutations.
constexpr int64_t kMaxBoundaryRejections = 1000;
constexpr int32_t kMaxPermutations = 1000000;

// floor(nperm * alpha): the rejections the table is built for, less one.
int64_t boundaryRejections(int32_t nperm, double alpha);

// The process-wide table for these settings, built on their first use and
// kept until exit. One table per setting triple, so that a later run with a
// larger nperm * alpha never reads past a smaller one's end. Not locked: one
// segmentation runs at a time.
const std::vector<int32_t>& stoppingBoundary(int32_t nperm, double alpha, double eta);

// Fills table (which must be empty) for the settings; nothing when it is not
// empty.
void buildStoppingBoundary(std::vector<int32_t>& table, int32_t nperm, double alpha, double eta);

// Fills the m entries of block for the boundary level e and returns the
// probability that a null sequence of nperm permutations crosses them.
double boundaryExceedProbability(int32_t nperm, int32_t m, int32_t* block, double e);
