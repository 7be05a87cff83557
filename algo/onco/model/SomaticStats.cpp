/*
 * Reduces lists of numbers to a median with its spread, or to a rank comparison of two lists. The
 * two parts share no state. Both rank-sum forms take one path: sort, merge into tie groups, and
 * hand the groups to rankSumTest. The form with const lists sorts copies, the other reorders its
 * arguments.
 */
#include "algo/onco/model/SomaticStats.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/RankSum.h"

namespace onco {

void medianAndMAD(std::vector<uint64_t>& values, double& median, double& mad)
{
    if (values.empty()) {
        median = -1.0;
        mad = -1.0;
        return;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n % 2 == 1) {
        median = static_cast<double>(values[n / 2]);
    } else {
        // The sum is formed in integers and then narrowed, so sums above 2^24 may be rounded.
        const float sum = static_cast<float>(values[n / 2 - 1] + values[n / 2]);
        median = static_cast<double>(sum * 0.5f);
    }
    std::vector<double> deviations(n);
    for (size_t i = 0; i < n; ++i) deviations[i] = std::abs(median - static_cast<double>(values[i]));
    std::sort(deviations.begin(), deviations.end());
    // For 1, 2, 4, 10 the median is 3, the sorted deviations are 1, 1, 2, 7, and the result is
    // 1.5.
    mad = n % 2 == 1 ? deviations[n / 2] : (deviations[n / 2 - 1] + deviations[n / 2]) / 2;
}

double somaticRankSumZ(int& direction, const std::vector<double>& first, const std::vector<double>& second)
{
    std::vector<double> a = first, b = second;
    std::vector<std::pair<int, int>> groups;
    return somaticRankSumZ(direction, a, b, groups);
}

double somaticRankSumZ(int& direction, std::vector<double>& first, std::vector<double>& second,
                       std::vector<std::pair<int, int>>& groups)
{
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    // Merge the two sorted lists into the pooled distinct values, each with
    // its count in either list.
    groups.clear();
    size_t i = 0, j = 0;
    while (i < first.size() || j < second.size()) {
        // Takes the smaller head of the two lists. {1, 2, 2} and {2, 3} give the groups (1,0),
        // (2,1), (0,1). No value may be NaN: it equals nothing, so neither index would advance.
        const double v = j == second.size() || (i < first.size() && first[i] < second[j]) ? first[i] : second[j];
        std::pair<int, int> g{0, 0};
        for (; i < first.size() && first[i] == v; ++i) ++g.first;
        for (; j < second.size() && second[j] == v; ++j) ++g.second;
        groups.push_back(g);
    }
    return rankSumTest(&direction, static_cast<int>(first.size()), static_cast<int>(second.size()), groups);
}

}  // namespace onco
