#pragma once

// Constant tables of the branching-tree UMI error model: the node ranges of
// the first three levels of a four-way PCR tree (node 0 is the root, four
// children per node numbered level by level), 0! to 20!, and the lock the
// model takes around its shared state. All are constant expressions or
// built before main, so every thread reads them without locking.

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

namespace UMI_MODEL {

// [first, last) node index of depths 1, 2 and 3.
inline constexpr std::array<std::pair<int32_t, int32_t>, 3> kTreeDepthRanges{{{1, 5}, {5, 21}, {21, 85}}};

// k! for k = 0..20; 20! is the largest that fits in 64 bits.
inline constexpr std::array<int64_t, 21> kFactorials = [] {
    std::array<int64_t, 21> f{};
    f[0] = 1;
    for (size_t k = 1; k < f.size(); ++k) f[k] = f[k - 1] * int64_t(k);
    return f;
}();

// (c[0] + ... + c[n-1])! / (c[0]! ... c[n-1]!); 0 when a count is negative
// or the total is above 20 (beyond the table).
int64_t multinomialCoefficient(const int32_t* counts, int32_t n);

// The process-wide lock of the branching-tree model.
std::mutex& branchTreeMutex();

} // namespace UMI_MODEL
