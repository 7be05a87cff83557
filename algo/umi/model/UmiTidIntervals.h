#pragma once

// Training intervals of the UMI error models as (contig index, start, end)
// in the numbering of the input header.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/umi/model/UmiAlleleCount.h"
#include "readdata/ref/Contig.h"

class IntervalList;

namespace UMI_MODEL {

// The intervals grouped by contig name in name order; text names the source
// in messages. Throws InvalidArgument "Empty interval ..." for a list
// without intervals and "Invalid interval ...: ... not found in input
// header" for a contig the header lacks.
std::shared_ptr<std::vector<TidInterval>> makeTidIntervals(const std::string& text, const IntervalList& list,
                                                           const std::vector<Contig>& contigs);
// From an interval file, padded (when padding is non-zero) and merged.
// Throws RuntimeError "Failed to load file ..." when it cannot be read.
std::shared_ptr<std::vector<TidInterval>> loadTidIntervals(const std::string& path, const std::vector<Contig>& contigs,
                                                           int32_t padding);

} // namespace UMI_MODEL
