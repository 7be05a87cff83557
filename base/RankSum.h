#pragma once

#include <utility>
#include <vector>

// Mann-Whitney U test of sample 1 against sample 2, returned as a z-score.
// groups holds the pooled distinct values in ascending order, each as
// (count in sample 1, count in sample 2); the counts must add up to n1 and
// n2. Both samples of at most 9 values are tested exactly (mid-p), larger
// ones by the normal approximation with tie and continuity correction,
// where a non-zero *direction (null means 0) fixes the side of the
// correction. Returns NaN when a sample is empty; throws InvalidArgument
// when the counts do not match the sizes.
double rankSumTest(const int* direction, int n1, int n2,
                   const std::vector<std::pair<int, int>>& groups);
