#include "algo/umi/model/BranchTreeTables.h"

namespace UMI_MODEL {

int64_t multinomialCoefficient(const int32_t* counts, int32_t n)
{
    int64_t total = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (counts[i] < 0) return 0;
        total += counts[i];
    }
    if (total >= int64_t(kFactorials.size())) return 0;
    // Divide step by step: each partial quotient is itself a multinomial
    // coefficient, so nothing is truncated.
    int64_t result = 1;
    int64_t placed = 0;
    for (int32_t i = 0; i < n; ++i) {
        placed += counts[i];
        result *= kFactorials[size_t(placed)] / (kFactorials[size_t(placed - counts[i])] * kFactorials[size_t(counts[i])]);
    }
    return result;
}

std::mutex& branchTreeMutex()
{
    static std::mutex m;
    return m;
}

} // namespace UMI_MODEL
