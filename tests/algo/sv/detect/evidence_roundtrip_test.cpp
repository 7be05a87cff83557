// Every data record ZUda writes for the small simulated pair of the ZUda
// tests (../zuda/data/make_sv_fixture.py) packs and decodes back to its
// texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "svpack_check.h"

namespace {

TEST(SvEvidenceRoundTrip, EveryDataRecord)
{
    // The shell pipeline below cannot run without these tools, so a machine lacking either one
    // skips the test instead of failing it.
    if (!testutil::haveTool("samtools") || !testutil::haveTool("tabix")) GTEST_SKIP() << "needs samtools and tabix";
    testutil::TempDir dir("pel_sv_roundtrip");
    const std::string d = testutil::shq(dir.path());
    const std::string fixture = std::string(PEL_SOURCE_DIR) + "/tests/algo/sv/zuda/data/make_sv_fixture.py";
    // The loop needs its own exit 1, because a shell loop returns only the status of its last pass
    // and a failure on the tumor file would go unnoticed.
    const testutil::Shell made = testutil::sh(
        "/usr/bin/python3 " + testutil::shq(fixture) + " " + d + " && cd " + d +
        " && samtools faidx ref.fa && for s in tumor normal; do samtools sort -o $s.bam $s.sam 2>/dev/null && "
        "samtools index $s.bam || exit 1; done && " + testutil::shq(PEL_DRIVER_PATH) +
        " -r ref.fa -i tumor.bam -i normal.bam --algo ZUda --tumor_sample TUMOR --normal_sample NORMAL ev 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;

    std::vector<svcheck::DataRecord> records;
    ASSERT_TRUE(svcheck::readDataRecords((dir.path() + "/ev.data.vcf.gz").c_str(), records, stderr));
    // These checks keep the round trip from passing on no data or on records of one side only.
    ASSERT_GT(records.size(), 5u);
    size_t sides[2] = {0, 0};
    for (const auto& r : records) ++sides[r.side == 'L' ? 0 : 1];
    EXPECT_GT(sides[0], 0u);
    EXPECT_GT(sides[1], 0u);
    const svcheck::RoundTrip t = svcheck::roundTrip(records);
    // Comparing the count with the input shows that no record was left out, so zero mismatches and
    // zero refusals cover them all.
    EXPECT_EQ(t.records, records.size());
    EXPECT_EQ(t.mismatches, 0u);
    EXPECT_EQ(t.refused, 0u);
}

} // namespace
