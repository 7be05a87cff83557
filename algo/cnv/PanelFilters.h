#pragma once

// The cleaning steps that turn the normals' read counts into the matrix a
// panel of normals decomposes. Each edits its matrix in place and reports
// what it removed on standard error; RuntimeError when nothing is left.

#include <vector>

#include "algo/cnv/pon/Matrix.h"

// Divides every column by its sample's total count. A column without any
// count keeps its zeros (the zero filters then remove it), with a warning.
void normalizeColumnTotals(TargetWeightMatrix& matrix);

// Rounds the values (three decimals, or four significant digits below 1),
// removes targets whose median lies below the percentile of the target
// medians and divides each remaining row by its median. Returns those
// medians: the target factors, one per remaining row.
std::vector<double> filterLowMedianTargets(TargetWeightMatrix& matrix, double percentile);

// Removes samples and targets with too many zeros and samples with extreme
// medians, fills the remaining zeros with row medians, truncates outliers,
// takes log2 of the values over their column medians and centres the result
// on the median of the column medians. Percentiles in percent.
void filterAndLogNormalize(TargetWeightMatrix& matrix, double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                           double outlierMedianSamplePercentile, double truncatePercentile);
