#pragma once

// The plot file of QualCal: for every given recalibration table, the
// observed and estimated quality of every quality score, context and cycle
// of every read group, comma-separated, labelled by the table's role.

#include <string>
#include <utility>
#include <vector>

// inputs: {table path, label} in output order. The file appears only when
// every table loaded and the whole file was written and closed; otherwise
// the loader's or the writer's exception passes out.
void writeRecalPlot(const std::vector<std::pair<std::string, std::string>>& inputs, const std::string& path);
