#include "algo/assembler/FeatureGraph_internal.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "tests/algo/assembler/truth_regions_fg.h"
#include "tests/readdata/bam/bam_test_util.h"

#include <gtest/gtest.h>

namespace {

// Every truth record of the example data is assembled by the feature graph
// with the germline defaults, with and without soft-clip extension, and
// survives trimming; 8 pool threads give the same haplotypes.
TEST(FeatureGraph, ExampleTruthRegions)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
    std::string error;
    auto regions = truthcheck::loadRegions(std::string(PEL_SOURCE_DIR) + "/examples", &error);
    ASSERT_EQ(regions.size(), 37u) << error;
    for (const bool extend : {false, true}) {
        FeatureGraphSettings settings;
        settings.fg_extend_softclip = extend;
        std::vector<std::vector<std::string>> serial;
        for (auto& r : regions) {
            truthcheck::assembleRegionFG(*r, settings);
            EXPECT_TRUE(r->found) << r->truth.text() << ": " << r->detail << (extend ? " (soft clips)" : "");
            serial.push_back(r->haplotypes);
        }
        truthcheck::assembleOnPoolFG(regions, 8, settings);
        for (size_t i = 0; i < regions.size(); ++i)
            EXPECT_EQ(regions[i]->haplotypes, serial[i]) << regions[i]->truth.text();
    }
}

} // namespace
