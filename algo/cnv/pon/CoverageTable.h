#pragma once

// The coverage table: the text form of a TargetWeightMatrix, one row per
// target (contig, start, stop, name) and one column per sample.

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/pon/Matrix.h"

// Writes the whole table or nothing (an existing file stays until the new
// one is complete). Throws RuntimeError on failure.
void writeCoverageTable(const TargetWeightMatrix& matrix, const std::string& path);

// What a table's values are: read counts (never negative), or log2 copy
// ratios (tangent-normalised coverage, any sign). Both are finite.
enum class CoverageValues { kReadCounts, kLogRatios };

// A new matrix owning (through its pointers) new targets, with
// fromCoverageFile set. oneBasedStarts: the file holds 1-based starts.
// Throws RuntimeError on failure, naming the file and line; never returns
// null.
std::unique_ptr<TargetWeightMatrix> readCoverageTable(const std::string& path, bool oneBasedStarts,
                                                      CoverageValues values);

// The list and the matrix's targets name the same targets (same contig,
// start and stop per name), in any order.
bool matchTargetList(const TargetWeightMatrix& matrix, const std::vector<TargetPtr>& list);

// One table value as written: integral values with every digit, others as
// "%g". Returns the length written into buf (room for 64 bytes).
int formatCoverageValue(double value, char* buf);
