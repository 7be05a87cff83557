#pragma once

// Small statistics shared by the somatic callers and their annotators.

#include <cstdint>
#include <utility>
#include <vector>

namespace onco {

// The median of values (sorted in place) and the median absolute deviation
// from it; both -1 for an empty list. An even count's median is the mean of
// the two middle values taken in single precision, as the call_stats columns
// have always shown it.
void medianAndMAD(std::vector<uint64_t>& values, double& median, double& mad);

// The tie-corrected Mann-Whitney z of first against second (exact for two
// lists of at most 9 values); NaN when a list is empty, 0 when all values tie.
// direction fixes the side of the continuity correction (0: none chosen).
double somaticRankSumZ(int& direction, const std::vector<double>& first, const std::vector<double>& second);
// The same over lists it sorts in place, with the tie groups built in
// groups: nothing is allocated once the buffers have grown.
double somaticRankSumZ(int& direction, std::vector<double>& first, std::vector<double>& second,
                       std::vector<std::pair<int, int>>& groups);

}  // namespace onco
