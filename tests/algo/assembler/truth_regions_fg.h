#pragma once

// The example-data round trip of truth_regions_check.h with the
// feature-graph assembler in place of the read-threading one.

#include "algo/assembler/assemblers/FeatureGraphAssembler.h"
#include "tests/algo/assembler/truth_regions_check.h"

namespace truthcheck {

inline void assembleRegionFG(CheckRegion& r, const FeatureGraphSettings& settings)
{
    assembleRegion(r, [&settings](const CheckRegion& c, const Haplotype& ref, AssemblyResultSet& result) {
        FeatureGraphAssembler(&settings, 0).assemble(ref, c.clips, result);
    });
}

} // namespace truthcheck
