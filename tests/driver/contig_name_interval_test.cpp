// --interval on contigs whose names hold ':' (and '*', '=', '|'): the
// examples renamed at test time, each region string read as `samtools view`
// reads it, and a string that names both a contig and a range of another
// refused with both readings; --shard reads them alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "SharedDirTest.h"
#include "TestUtil.h"

namespace {

using testutil::sh;
using testutil::Shell;
using testutil::shq;

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

class ContigNameInterval : public SharedDirTest<ContigNameInterval> {
protected:
    static void SetUpTestSuite()
    {
        if (!testutil::haveTool("samtools")) return;
        // names: chrA and chrB renamed; amb: two names, one the other plus ":01".
        makeDir("pel_names", [] {
            return sh("cd " + shq(dir_->path()) + " && " + renamed("names", "HLA-A*01:01:01:01", "chrB=alt|x:1-100") +
                      " && " + renamed("amb", "HLA-A*01:01:01", "HLA-A*01:01:01:01"))
                       .status == 0;
        });
    }

    // NAME.fa and NAME.bam: the example reference and reads with chrA and chrB renamed.
    static std::string renamed(const std::string& name, const std::string& a, const std::string& b)
    {
        const std::string sed = "sed 's/^>chrA .*/>" + a + "/; s/^>chrB .*/>" + b + "/; s/SN:chrA\\t/SN:" + a +
                                "\\t/; s/SN:chrB\\t/SN:" + b + "\\t/'";
        return sed + " " + shq(kEx + "ref.fa") + " > " + name + ".fa && samtools faidx " + name +
               ".fa && samtools view -H " + shq(kEx + "sample.bam") + " | " + sed + " > " + name +
               ".sam && samtools reheader " + name + ".sam " + shq(kEx + "sample.bam") + " > " + name +
               ".bam && samtools index " + name + ".bam";
    }

    // The driver on NAME's files with one --interval; standard error and status.
    static Shell driver(const std::string& name, const std::string& interval, const std::string& out)
    {
        return sh("cd " + shq(dir_->path()) + " && " + shq(PEL_DRIVER_PATH) + " -r " + name + ".fa -i " + name +
                  ".bam --interval " + shq(interval) + " --algo ReadWriter " + out + " 2>&1 >/dev/null");
    }
};

TEST_F(ContigNameInterval, RegionStringsReadWhatSamtoolsReads)
{
    const char* const cases[] = {
        "HLA-A*01:01:01:01",
        "{HLA-A*01:01:01:01}",
        "{HLA-A*01:01:01:01}:1001-20000",
        "HLA-A*01:01:01:01:1001-20000",
        "chrB=alt|x:1-100",
        "{chrB=alt|x:1-100}",
        "{chrB=alt|x:1-100}:1-5000",
    };
    int n = 0;
    for (const char* region : cases) {
        SCOPED_TRACE(region);
        const std::string out = "r" + std::to_string(n++) + ".bam";
        const Shell r = driver("names", region, out);
        EXPECT_EQ(r.status, 0) << r.out;
        const Shell theirs = sh("samtools view -c " + shq(dir_->file("names.bam")) + " " + shq(region));
        EXPECT_EQ(theirs.status, 0);
        EXPECT_NE(theirs.out, "0\n");
        EXPECT_EQ(sh("samtools view -c " + shq(dir_->file(out)) + " 2>/dev/null").out, theirs.out);
    }
}

// A shard holds the reads that start in it: samtools' reads of the region
// less those that start before it.
TEST_F(ContigNameInterval, ShardsReadWhatSamtoolsReads)
{
    struct Case {
        const char* shard;
        int begin;
    };
    const Case cases[] = {
        {"HLA-A*01:01:01:01", 1},
        {"{HLA-A*01:01:01:01}", 1},
        {"{HLA-A*01:01:01:01}:1001-20000", 1001},
        {"chrB=alt|x:1-100", 1},
        {"{chrB=alt|x:1-100}", 1},
        {"{chrB=alt|x:1-100}:1-5000", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shard);
        const std::string out = "s" + std::to_string(n++) + ".bam";
        const Shell r = sh("cd " + shq(dir_->path()) + " && " + shq(PEL_DRIVER_PATH) +
                           " -r names.fa -i names.bam --shard " + shq(c.shard) + " --algo ReadWriter " + out +
                           " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 0) << r.out;
        const Shell theirs = sh("samtools view " + shq(dir_->file("names.bam")) + " " + shq(c.shard) +
                                " | awk '$4 >= " + std::to_string(c.begin) + "' | wc -l");
        EXPECT_EQ(theirs.status, 0);
        EXPECT_NE(theirs.out, "0\n");
        EXPECT_EQ(sh("samtools view -c " + shq(dir_->file(out)) + " 2>/dev/null").out, theirs.out);
    }
}

TEST_F(ContigNameInterval, AStringThatIsBothAContigAndARangeIsRefused)
{
    const Shell r = driver("amb", "HLA-A*01:01:01:01", "amb_out.bam");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Interval string HLA-A*01:01:01:01 names both the contig HLA-A*01:01:01:01 and positions 01 "
                         "of the contig HLA-A*01:01:01; write {HLA-A*01:01:01:01} for the one or {HLA-A*01:01:01}:01 "
                         "for the other\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir_->file("amb_out.bam")));
    // samtools refuses it too (and reads nothing).
    const Shell theirs = sh("samtools view -c " + shq(dir_->file("amb.bam")) + " 'HLA-A*01:01:01:01' 2>&1");
    EXPECT_NE(theirs.out.find("ambiguous"), std::string::npos) << theirs.out;
    // Each brace form reads its own.
    EXPECT_EQ(driver("amb", "{HLA-A*01:01:01:01}", "amb_b.bam").status, 0);
    EXPECT_EQ(sh("samtools view -c " + shq(dir_->file("amb_b.bam"))).out, "19982\n");
}

} // namespace
