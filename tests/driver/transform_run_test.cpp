// Read transforms installed on the driver's read cache, through ReadWriter:
// flow-read qualities on the example reads given made-up "tp" arrays.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestUtil.h"

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

std::string q(const std::string& s)
{
    return testutil::shq(s);
}

TEST(TransformRun, FlowQualitiesOnEveryRecord)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
    testutil::TempDir dir("pel_transform");
    // tp of every record: -1, 1 and 0 in a fixed pattern, one per base. The
    // bad copy loses the last value of record 700.
    const std::string tp = dir.file("tp.bam"), bad = dir.file("bad.bam");
    const std::string awk = "awk -F'\\t' -v OFS='\\t' '/^@/ {print; next} {n = length($10); s = \"tp:B:c\";"
                            " for (i = 0; i < n; i++) s = s \",\" (i % 7 == 3 ? -1 : i % 5 == 1 ? 1 : 0);"
                            " print $0, s}'";
    testutil::run("samtools view -h " + q(kEx + "sample.bam") + " chrA:1-8000 | " + awk + " | samtools view -b -o " +
                  q(tp) + " - && samtools index " + q(tp));
    testutil::run("samtools view -h " + q(tp) +
                  " | awk -F'\\t' -v OFS='\\t' '/^@/ {print; next} ++n == 700 {sub(/,[-0-9]+$/, \"\", $NF)} {print}'"
                  " | samtools view -b -o " + q(bad) + " - && samtools index " + q(bad));

    const std::string run = std::string(PEL_DRIVER_PATH) + " -t 4 -r " + q(kEx + "ref.fa") +
                            " --read_filter UltimaReadFilter -i ";
    int status = -1;
    const std::string out = dir.file("out.bam");
    const std::string err = testutil::run(run + q(tp) + " --algo ReadWriter " + q(out) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << err;
    // Records whose BI or BD is missing or not as long as the sequence.
    const std::string count =
        "samtools view " + q(out) +
        " | awk '{bi = bd = 0; for (i = 12; i <= NF; i++) {if ($i ~ /^BI:Z:/ && length($i) - 5 == length($10)) bi = 1;"
        " if ($i ~ /^BD:Z:/ && length($i) - 5 == length($10)) bd = 1} if (!(bi && bd)) bad++} END {print bad + 0, NR}'";
    const std::string counts = testutil::run(count);
    EXPECT_EQ(counts.substr(0, 2), "0 ") << counts;
    EXPECT_EQ(testutil::run("samtools view -c " + q(out)), testutil::run("samtools view -c " + q(tp)));

    const std::string badOut = dir.file("bad_out.bam");
    const std::string badErr = testutil::run(run + q(bad) + " --algo ReadWriter " + q(badOut) + " 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(badErr.find("tp tag length is different from the read length for read "), std::string::npos) << badErr;
    EXPECT_FALSE(std::filesystem::exists(badOut + ".bai"));
    EXPECT_FALSE(std::filesystem::exists(badOut));
}

} // namespace
