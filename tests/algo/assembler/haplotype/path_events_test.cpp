#include "tests/algo/assembler/path_events_check.h"

#include <gtest/gtest.h>

namespace {

const std::string kExamples = std::string(PEL_SOURCE_DIR) + "/examples/";

// Each variant of the example truth set, applied to its reference window and
// aligned as an assembled path, comes back as that very record.
TEST(PathEvents, TruthRecordsComeBackNormalised)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
    std::string error;
    const auto records = pathcheck::normalisedRecords(kExamples + "truth.vcf.gz", kExamples + "ref.fa", &error);
    ASSERT_FALSE(records.empty()) << error;
    std::vector<std::pair<pathcheck::Variant, pathcheck::Variant>> cases;
    for (const auto& r : records) cases.emplace_back(r, r);
    for (const auto& o : pathcheck::check(kExamples + "ref.fa", cases))
        EXPECT_TRUE(o.found) << o.expected.text() << ": " << o.detail;
}

// Indels planted at the right end of repeats come back where bcftools norm
// puts them.
TEST(PathEvents, IndelsInRepeatsAreLeftAligned)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
    const auto planted = pathcheck::plantedIndels(kExamples + "ref.fa", 40);
    ASSERT_GE(planted.size(), 20u);
    testutil::TempDir dir("pel_asm");
    pathcheck::writeVcf(dir.file("planted.vcf"), kExamples + "ref.fa", planted);
    std::string error;
    const auto normalised = pathcheck::normalisedRecords(dir.file("planted.vcf"), kExamples + "ref.fa", &error);
    ASSERT_EQ(normalised.size(), planted.size()) << error;
    std::vector<std::pair<pathcheck::Variant, pathcheck::Variant>> cases;
    size_t moved = 0;
    for (size_t i = 0; i < planted.size(); ++i) {
        cases.emplace_back(planted[i], normalised[i]);
        moved += !(planted[i] == normalised[i]);
    }
    EXPECT_EQ(moved, planted.size()); // every one was planted off its normal place
    for (const auto& o : pathcheck::check(kExamples + "ref.fa", cases))
        EXPECT_TRUE(o.found) << o.expected.text() << ": " << o.detail;
}

} // namespace
