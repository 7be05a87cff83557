#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// The median of a histogram given as (value, count) pairs in ascending value
// order: the middle value for an odd total, the mean of the two middle values
// for an even one; 0 for no counts.
double histogramMedian(const std::vector<std::pair<double, int64_t>>& hist);
