// CRAM output of the ReadWriter algo through the real driver executable,
// checked with samtools: records, index, regions, M5 tags and the end of
// file for every write option a user may pick, at several thread counts
// and shard sizes; our own reader reads every output back; failures leave
// no output behind.
//
// Data: the example lane (examples/) and SAMs of the htslib-test package
// given a read group and converted to sorted BAM at test time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SamRecords.h"
#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
const std::string kHt = "/usr/share/htslib-test/test/";

using testutil::shq;

using testutil::Shell;
using testutil::sh;

Shell driver(const std::string& args) { return sh(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null"); }

// SAM fields 1-11 and the tags other than MD and NM in name order (readers
// add MD and NM), in file order.
std::string records(const std::string& viewArgs) { return testutil::samRecords(viewArgs, nullptr, {"MD", "NM"}); }

class CramOutput : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_cramout_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools is needed";
        ASSERT_FALSE(dir_.empty());
    }

    // Writes out with the driver; the run's standard error.
    static Shell write(const std::string& in, const std::string& ref, const std::string& out,
                       const std::string& extra = "-t 8")
    {
        return driver(extra + " -r " + shq(ref) + " -i " + shq(in) + " --algo ReadWriter " + out);
    }

    // Everything a user checks of a CRAM written from `in`: records through
    // samtools and through our reader, samtools index, regions through our
    // .crai against samtools' own index.
    static void checkCram(const std::string& cram, const std::string& want, const std::string& ref,
                          const std::vector<std::string>& regions)
    {
        EXPECT_EQ(sh("samtools quickcheck " + shq(cram)).status, 0);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(records("-T " + shq(ref) + " " + shq(cram)) == want);
        const std::string back = cram + ".back.bam";
        Shell reread = driver("-t 4 -r " + shq(ref) + " -i " + shq(cram) + " --algo ReadWriter " + shq(back));
        ASSERT_EQ(reread.status, 0) << reread.out;
        EXPECT_TRUE(records(shq(back)) == want);
        const std::string theirs = cram + ".theirs.crai";
        ASSERT_EQ(sh("samtools index -o " + shq(theirs) + " " + shq(cram)).status, 0);
        EXPECT_EQ(sh("zcat " + shq(cram + ".crai")).out, sh("zcat " + shq(theirs)).out);
        if (regions.empty()) return;
        // One samtools run per index: each region's records in turn.
        std::string list;
        for (const std::string& r : regions) list += ' ' + shq(r);
        const std::string a = records("-T " + shq(ref) + " -X " + shq(cram) + " " + shq(cram + ".crai") + list);
        const std::string b = records("-T " + shq(ref) + " -X " + shq(cram) + " " + shq(theirs) + list);
        EXPECT_EQ(a, b);
    }

    static inline std::string dir_;
};

TEST_F(CramOutput, EveryWriteOptionGivesTheInputBack)
{
    const std::string ref = kEx + "ref.fa", in = kEx + "sample.bam";
    const std::vector<std::string> regions = {"chrA:1000-2000", "chrA:49000-52000", "chrB:1-100", "chrB:99990-100000",
                                              "chrA:150000-150001"};
    const char* const options[] = {"",
                                   "version=2.1",
                                   "compressor=bzip2+lzma,compression_level=9",
                                   "compression_level=0",
                                   "embed_ref=1",
                                   "no_ref=1",
                                   "multi_ref_per_slice=1",
                                   "reads_per_slice=100,slices_per_container=4"};
    const std::string theirs = dir_ + "/theirs.cram";
    ASSERT_EQ(sh("samtools view -C -T " + shq(ref) + " -o " + shq(theirs) + " " + shq(in)).status, 0);
    const std::string m5 = sh("samtools dict " + shq(ref) + " | grep -o 'M5:[0-9a-f]*'").out;
    ASSERT_FALSE(m5.empty());
    const std::string want = records(shq(in));
    int n = 0;
    for (const char* opt : options) {
        SCOPED_TRACE(opt);
        const std::string out = dir_ + "/opt" + std::to_string(n++) + ".cram";
        Shell run = write(in, ref, (*opt ? std::string("--cram_write_options ") + opt + " " : "") + shq(out));
        ASSERT_EQ(run.status, 0) << run.out;
        checkCram(out, want, ref, regions);
        // Without a reference nothing is coded against one, so no M5 is added.
        const bool noRef = std::string(opt) == "no_ref=1";
        EXPECT_EQ(sh("samtools view -H " + shq(out) + " | grep -o 'M5:[0-9a-f]*'").out, noRef ? "" : m5);
        const bool v21 = std::string(opt) == "version=2.1";
        EXPECT_EQ(sh("head -c 6 " + shq(out) + " | tail -c 2 | od -An -tx1").out, v21 ? " 02 01\n" : " 03 00\n");
        if (v21) {
            const std::string v2 = dir_ + "/theirs21.cram";
            sh("samtools view -O cram,version=2.1 -T " + shq(ref) + " -o " + shq(v2) + " " + shq(in));
            EXPECT_EQ(sh("tail -c 30 " + shq(out) + " | od -An -tx1").out, sh("tail -c 30 " + shq(v2) + " | od -An -tx1").out);
        } else {
            EXPECT_EQ(sh("tail -c 38 " + shq(out) + " | od -An -tx1").out,
                      sh("tail -c 38 " + shq(theirs) + " | od -An -tx1").out);
        }
    }
}

// The records and their containers do not depend on the thread count; the
// shard size only moves container edges. The .bai beside the .crai serves
// our reader too.
TEST_F(CramOutput, ThreadsShardsAndTheBaiGiveTheSameRecords)
{
    const std::string ref = kEx + "ref.fa", in = kEx + "sample.bam";
    const std::string want = records(shq(in));
    std::string body;
    ASSERT_TRUE(fs::exists(in + ".bai"));
    for (const char* run : {"-t 1", "-t 8", "-t 8 --traverse_param 5000/100", "-t 3 --traverse_param 700/50"}) {
        SCOPED_TRACE(run);
        const std::string out = dir_ + "/shards.cram";
        Shell r = write(in, ref, shq(out), run);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(records("-T " + shq(ref) + " " + shq(out)) == want);
        if (std::string(run) == "-t 1" || std::string(run) == "-t 8") {
            // Only the @PG command line differs in the header.
            const std::string data = sh("off=$(zcat " + shq(out + ".crai") + " | head -1 | cut -f4); tail -c +$((off+1)) " +
                                        shq(out) + " | md5sum").out;
            if (body.empty())
                body = data;
            else
                EXPECT_EQ(data, body);
        }
        ASSERT_TRUE(fs::exists(out + ".bai"));
        fs::remove(out + ".crai");
        const std::string region = dir_ + "/region.bam";
        Shell viaBai = sh("cram_index_crai_first=0 " + std::string(PEL_DRIVER_PATH) + " -t 4 -r " + shq(ref) + " -i " +
                          shq(out) + " --interval chrA:40000-60000 --interval chrB --algo ReadWriter " + shq(region) +
                          " 2>&1 >/dev/null");
        ASSERT_EQ(viaBai.status, 0) << viaBai.out;
        EXPECT_TRUE(records(shq(region)) == records("-M " + shq(in) + " chrA:40000-60000 chrB"));
    }
}

TEST_F(CramOutput, HtslibTestSamsComeBackEqual)
{
    const char* const sams[] = {"ce#1000", "ce#5b",   "ce#supp",       "ce#unmap1", "c1#clip",
                                "c1#noseq", "c1#pad2", "xx#tlen",       "xx#triplet", "xx#large_aux2",
                                "xx#rg",   "auxf#values"};
    for (const char* name : sams) {
        SCOPED_TRACE(name);
        const std::string stem = std::string(name).substr(0, std::string(name).find('#'));
        const std::string fa = dir_ + "/" + stem + ".fa";
        if (!fs::exists(fa)) sh("cp " + shq(kHt + stem + ".fa") + " " + shq(fa) + " && samtools faidx " + shq(fa));
        const std::string bam = dir_ + "/" + name + ".bam";
        ASSERT_EQ(sh("samtools addreplacerg -m overwrite_all -r 'ID:g1\\tSM:s' -O sam " + shq(kHt + name + ".sam") +
                     " 2>/dev/null | samtools sort -o " + shq(bam) + " - 2>/dev/null && samtools index " + shq(bam))
                      .status,
                  0);
        // What the driver writes as BAM: it may drop reads it cannot use.
        const std::string asBam = dir_ + "/ht.bam";
        Shell plain = write(bam, fa, shq(asBam), "-t 4");
        ASSERT_EQ(plain.status, 0) << plain.out;
        const std::string want = records(shq(asBam));
        // Version 2.1 has no way to say that a read has no bases.
        const bool noSeq = sh("samtools view " + shq(bam) + " | awk '$10 == \"*\"' | wc -l").out != "0\n";
        for (const char* opt : {"", "--cram_write_options no_ref=1 ", "--cram_write_options version=2.1,no_ref=1 "}) {
            SCOPED_TRACE(opt);
            if (noSeq && std::string(opt).find("2.1") != std::string::npos) continue;
            const std::string out = dir_ + "/ht.cram";
            Shell run = write(bam, fa, opt + shq(out), "-t 4");
            ASSERT_EQ(run.status, 0) << run.out;
            checkCram(out, want, fa, {});
        }
    }
}

TEST_F(CramOutput, FailuresExitNonZeroAndLeaveNoOutput)
{
    const std::string ref = kEx + "ref.fa", in = kEx + "sample.L1.bam";
    struct Case {
        std::string args, out, message;
    };
    const std::string out = dir_ + "/failed.cram";
    const Case cases[] = {
        {"--cram_write_options foo=1,bar=2", out, "Error: cram_write_options: Unknown option keys: bar, foo"},
        {"--cram_write_options version=3.1", out, "Error: cram_write_options: Invalid version value 3.1"},
        {"--cram_write_options version=1.0", out, "Error: cram_write_options: Invalid version value 1.0"},
        {"--cram_write_options version=2.0", out, "Error: cram_write_options: Invalid version value 2.0"},
        {"--cram_write_options compressor=zstd", out, "Error: cram_write_options: Invalid compressor value zstd"},
        {"--cram_write_options embed_ref=1,no_ref=1", out, "embed_ref and no_ref cannot be used together"},
        {"--cram_write_options reads_per_slice=0", out, "Invalid reads_per_slice value 0"},
        {"", dir_ + "/no/such/dir/out.cram", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Shell run = write(in, ref, c.args + " " + shq(c.out), "-t 4");
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        EXPECT_NE(sh("samtools quickcheck " + shq(c.out) + " 2>/dev/null").status, 0);
        EXPECT_FALSE(fs::exists(c.out + ".crai"));
    }
    // Without a reference there is nothing to code against.
    Shell noRef = driver("-t 4 -i " + shq(in) + " --algo ReadWriter " + shq(out));
    EXPECT_NE(noRef.status, 0);
    EXPECT_NE(noRef.out.find("CramWriter: cram output requires reference"), std::string::npos) << noRef.out;
    EXPECT_FALSE(fs::exists(out));
}

} // namespace
