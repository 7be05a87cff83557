#pragma once

// Tab-separated text views of the copy-number tables: any matrix with an
// optional header and row labels, a list of numbers, a target list, and the
// nine files that show a whole panel of normals. Numbers are printed with
// "%g". Each file is written whole or not at all; a failure throws
// RuntimeError ("CNV: Failed to open file ..." or "... close file ...").

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/pon/Matrix.h"
#include "algo/cnv/pon/PanelOfNormals.h"

// rowLabels is empty or holds one label per row; an empty label leaves its
// row without one (and without the tab after it).
void writeMatrixText(const Matrix& matrix, const std::string& path, const std::string& header,
                     const std::vector<std::string>& rowLabels);
// One value per line; nothing for a count of zero or less.
void writeValuesText(const std::string& path, const double* values, int64_t count);
// contig, start + 1, stop and name per line.
void writeTargetListText(const std::string& path, const std::vector<TargetPtr>& targets);

// The file names of a dump, in writing order: prefix followed by each.
extern const char* const kPanelDumpSuffixes[9];
// Writes the panel's nine files; a failure stops the rest, the files already
// written stay.
void dump(const PanelOfNormals& panel, const std::string& prefix);
