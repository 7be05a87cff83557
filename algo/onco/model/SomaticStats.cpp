#include "algo/onco/model/SomaticStats.h"

#include <algorithm>
#include <cmath>
#include <map>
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
        const float sum = static_cast<float>(values[n / 2 - 1] + values[n / 2]);
        median = static_cast<double>(sum * 0.5f);
    }
    std::vector<double> deviations(n);
    for (size_t i = 0; i < n; ++i) deviations[i] = std::abs(median - static_cast<double>(values[i]));
    std::sort(deviations.begin(), deviations.end());
    mad = n % 2 == 1 ? deviations[n / 2] : (deviations[n / 2 - 1] + deviations[n / 2]) / 2;
}

double somaticRankSumZ(int& direction, const std::vector<double>& first, const std::vector<double>& second)
{
    std::map<double, std::pair<int, int>> tally;
    for (const double v : first) ++tally[v].first;
    for (const double v : second) ++tally[v].second;
    std::vector<std::pair<int, int>> groups;
    groups.reserve(tally.size());
    for (const auto& entry : tally) groups.push_back(entry.second);
    return rankSumTest(&direction, static_cast<int>(first.size()), static_cast<int>(second.size()), groups);
}

}  // namespace onco
