// The edit counters and the repeat statistics through the driver: golden
// outputs of hand-made fixtures, the same output at any thread count and
// shard size, the round trip through bcftools and tabix, and the refusals
// (message, exit status, no output left, an existing file untouched).
//
// Data: tests/algo/demo/data (see its README), made into BAMs with samtools.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/demo/data/";

using testutil::Shell;
using testutil::sh;

std::string q(const std::string& s) { return testutil::shq(s); }

// The data lines of a VCF text (plain or through bgzip -dc).
std::string vcfBody(const std::string& path)
{
    const Shell r = sh("bgzip -dc " + q(path) + " | grep -v '^##'");
    return r.out;
}

class DemoRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_demo_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        if (dir_.empty() || !testutil::haveTool("samtools")) return;
        fs::copy_file(kData + "edit_ref.fa", dir_ + "/ref.fa");
        sh("samtools faidx " + q(dir_ + "/ref.fa"));
        for (const char* f : {"edit_allele", "edit_target"}) {
            const std::string bam = dir_ + "/" + f + ".bam";
            sh("samtools sort -o " + q(bam) + " " + q(kData + f + ".sam") + " 2>/dev/null && samtools index " + q(bam));
        }
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bgzip")) GTEST_SKIP() << "no samtools";
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
    }

    // Standard error and exit status of a driver run in the work folder.
    Shell driver(const std::string& args) const
    {
        return sh("cd " + q(work_) + " && " + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
    }
    std::string ref() const { return dir_ + "/ref.fa"; }
    std::string bam(const char* f) const { return dir_ + "/" + f + ".bam"; }

    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static inline std::string dir_;
    std::string work_;
};

// ---- EditCounterByAllele ----

TEST_F(DemoRun, AlleleGoldenRecords)
{
    const std::string out = work_ + "/edits.vcf.gz";
    const Shell r = driver("-t 2 -r " + q(ref()) + " -i " + q(bam("edit_allele")) + " --algo EditCounterByAllele " + q(out));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string body = vcfBody(out);
    EXPECT_EQ(body, testutil::readFile(kData + "edit_allele.golden.txt"));
    // The header: no INFO, the four FORMAT keys, the symbolic allele.
    const std::string header = sh("bgzip -dc " + q(out) + " | grep '^##'").out;
    EXPECT_NE(header.find("##ALT=<ID=NON_REF,Description=\"Represents any other possible alt allele\">"),
              std::string::npos);
    EXPECT_NE(header.find("##FORMAT=<ID=ReadHash,Number=A,Type=String,"), std::string::npos);
    EXPECT_EQ(header.find("##INFO"), std::string::npos);
    EXPECT_EQ(header.find("ID=GQ,"), std::string::npos);
    EXPECT_EQ(header.find("ID=PL,"), std::string::npos);

    if (testutil::haveTool("bcftools")) {
        const Shell v = sh("bcftools view " + q(out) + " 2>&1 >/dev/null");
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(v.out, "");
        const Shell n = sh("bcftools view -H " + q(out) + " | wc -l");
        EXPECT_EQ(std::stoi(n.out), static_cast<int>(std::count(body.begin(), body.end(), '\n')) - 1);
    }
    if (testutil::haveTool("tabix")) {
        const Shell t = sh("tabix " + q(out) + " c1:200-205");
        EXPECT_EQ(t.status, 0);
        EXPECT_NE(t.out.find("c1\t201\t"), std::string::npos) << t.out;
    }
}

TEST_F(DemoRun, AlleleSameAtAnyThreadCountAndWindow)
{
    std::string first;
    // Windows hold the sites a leading clip may support, so the window size
    // stays above the fixture's distance from clip to deletion.
    for (const char* args : {"-t 1", "-t 8", "-t 8 --traverse_param 1000000/1000", "-t 3 --traverse_param 2000/500",
                             "-t 2 --traverse_param 400/200"}) {
        const std::string out = work_ + "/e.vcf.gz";
        const Shell r = driver(std::string(args) + " -r " + q(ref()) + " -i " + q(bam("edit_allele")) +
                               " --algo EditCounterByAllele " + q(out));
        ASSERT_EQ(r.status, 0) << args << r.out;
        const std::string body = vcfBody(out);
        if (first.empty())
            first = body;
        else
            EXPECT_EQ(body, first) << args;
    }
}

TEST_F(DemoRun, AlleleSampleOrder)
{
    const std::string out = work_ + "/ba.vcf.gz";
    const Shell r = driver("-r " + q(ref()) + " -i " + q(bam("edit_allele")) + " --algo EditCounterByAllele --sample B,A " +
                           q(out));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string body = vcfBody(out);
    EXPECT_EQ(body.substr(0, body.find('\n')), "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tB\tA");
    // Sample B's plain read counts for REF at the substitution site.
    const std::string site = sh("bgzip -dc " + q(out) + " | grep -P '^c1\\t201\\t'").out;
    EXPECT_NE(site.find("GT:AD:DP:ReadHash\t./.:1,0,0:1:,\t./.:0,1,1:2:"), std::string::npos) << site;
}

// ---- refusals ----

TEST_F(DemoRun, Refusals)
{
    testutil::writeFile(work_ + "/keep.txt", "old\n");
    const std::string in = " -r " + q(ref()) + " -i " + q(bam("edit_target"));
    const std::string inA = " -r " + q(ref()) + " -i " + q(bam("edit_allele"));
    const std::string bed = " --target_list " + q(kData + "edit_targets.bed");
    struct Case {
        std::string args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {inA + " --algo EditCounterByAllele --sample A,A keep.txt",
         "EditCounterByAllele: sample name A is already specified\n"},
        {inA + " --algo EditCounterByAllele --sample C keep.txt", "EditCounterByAllele: sample name C is not in input\n"},
        {inA + " --algo EditCounterByAllele --min_base_qual 256 keep.txt", "EditCounterByAllele: invalid min_base_qual 256"},
        {inA + " --algo EditCounterByAllele --min_map_qual 1x keep.txt", "EditCounterByAllele: invalid min_map_qual 1x"},
        {inA + " --algo EditCounterByAllele --bad 1 keep.txt", "EditCounterByAllele: invalid option"},
        {inA + " --algo EditCounterByAllele", "EditCounterByAllele: missing output file"},
        {inA + " --algo EditCounterByAllele a.vcf b.vcf", "EditCounterByAllele: extra argument after output"},
        {" -r " + q(ref()) + " --algo EditCounterByAllele keep.txt", "EditCounterByAllele: Missing bam input"},
        {inA + " --shard c1:1-100 --algo EditCounterByAllele keep.txt",
         "Algo EditCounterByAllele does not support sharded traversal mode"},
        {in + " --algo EditCounterByTarget keep.txt", "EditCounterByTarget: no target list specified"},
        {in + " --algo EditCounterByTarget --target_list nosuch.bed keep.txt",
         "EditCounterByTarget: failed to open target list file nosuch.bed"},
        {in + " --algo EditCounterByTarget --target_list " + q(kData + "edit_regions.list") + " keep.txt",
         "EditCounterByTarget: invalid target list file"},
        {in + " --algo EditCounterByTarget" + bed + " --min_base_qual -1 keep.txt",
         "EditCounterByTarget: invalid min_base_qual -1"},
        {in + " --algo EditCounterByTarget" + bed + " --sample B,B keep.txt",
         "EditCounterByTarget: sample name B is already specified\n"},
        {in + " --algo EditCounterByTarget" + bed + " nodir/out.tsv", "EditCounterByTarget: Failed to open output file nodir/out.tsv"},
        {in + " --algo RepeatStat --max_repeat_count 0 keep.txt", "RepeatStat: invalid max_repeat_count 0"},
        {in + " --algo RepeatStat --max_allele_frac 0.1x keep.txt", "RepeatStat: invalid max_allele_frac 0.1x"},
        {" --algo RepeatStat keep.txt", "RepeatStat: missing bam input"},
        {" --algo RepeatStat --detail nosuch.txt keep.txt", "RepeatStat: Failed open detail file nosuch.txt: No such file"},
        {in + " --shard c1:1-100 --algo RepeatStat keep.txt", "Algo RepeatStat does not support sharded traversal mode"},
        {in + " --algo RepeatStat nodir/rates.txt", "RepeatStat: Failed open output file nodir/rates.txt"},
    };
    for (const Case& c : cases) {
        const Shell r = driver(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(testutil::readFile(work_ + "/keep.txt"), "old\n") << c.args;
        EXPECT_EQ(listing(), std::vector<std::string>{"keep.txt"}) << c.args;
    }
}

// ---- EditCounterByTarget ----

TEST_F(DemoRun, TargetGoldenTables)
{
    const std::string whole = "dup\t2\t1\nsplit\t2\t1\nt1\t3\t2\nwhole\t5\t3\n";
    struct Case {
        std::string args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"--target_list " + q(kData + "edit_targets.bed"), whole},
        {"--target_list " + q(kData + "edit_targets.interval_list"), whole},
        {"--target_list " + q(kData + "edit_targets.bed") + " --sample B", "dup\t2\t1\n"},
        {"--target_list " + q(kData + "edit_targets.bed") + " --min_base_qual 5", "dup\t2\t1\nsplit\t2\t1\nt1\t4\t3\nwhole\t6\t4\n"},
    };
    for (const Case& c : cases) {
        for (const char* t : {"-t 1", "-t 8 --traverse_param 1000000/1000", "-t 3 --traverse_param 2000/500",
                              "-t 4 --traverse_param 100/30", "-t 2 --traverse_param 37/7"}) {
            const std::string out = work_ + "/t.tsv";
            const Shell r = driver(std::string(t) + " -r " + q(ref()) + " -i " + q(bam("edit_target")) +
                                   " --algo EditCounterByTarget " + c.args + " " + q(out));
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(testutil::readFile(out), c.want) << t << " " << c.args;
        }
    }
}

TEST_F(DemoRun, TargetSplitByDriverIntervals)
{
    for (const char* t : {"-t 1", "-t 3 --traverse_param 20/7"}) {
        const std::string out = work_ + "/t.tsv";
        const Shell r = driver(std::string(t) + " -r " + q(ref()) + " -i " + q(bam("edit_target")) +
                               " --interval c1:401-430,c1:461-500 --algo EditCounterByTarget --target_list " +
                               q(kData + "edit_targets.bed") + " " + q(out));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(testutil::readFile(out), "split\t2\t1\nwhole\t2\t1\n") << t;
    }
}

} // namespace
