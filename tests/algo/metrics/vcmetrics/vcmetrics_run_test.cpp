// CollectVCMetrics through the driver executable on a small call set of
// three samples against a dbSNP stand-in (data/README): golden tables, the
// same tables at any thread count, window size and mode, and set-up
// failures that leave no table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

// Runs the built driver as a shell command on compressed, indexed copies of two VCF files and
// checks the summary and detail tables it writes. The copies are made once for the suite in a
// temporary directory, and each test skips when they could not be made. run() checks the exit
// status and returns both tables without their command lines, so runs with different options
// compare as plain text. The failure cases and the sharded run call driver() directly and look at
// its stderr, its status and the files left behind.
const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/metrics/vcmetrics/data/";
const std::string kRef = std::string(PEL_SOURCE_DIR) + "/examples/ref.fa";

using testutil::Shell;
using testutil::sh;

std::string q(const std::string& s)
{
    return testutil::shq(s);
}

// The first line records the command, which differs between runs, so it is cut before comparing.
// Text without a newline gives an empty string.
std::string body(const std::string& text)
{
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

class VCMetricsRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_vcm_XXXXXX";
        // mkdtemp fills in the X's in place, so it needs a writable array; on failure dir_ stays
        // empty.
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        if (dir_.empty() || !testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) return;
        for (const char* f : {"calls", "dbsnp"})
            sh("bgzip -c " + q(kData + f + ".vcf") + " > " + q(dir_ + "/" + f + ".vcf.gz") + " && tabix -p vcf " +
               q(dir_ + "/" + f + ".vcf.gz"));
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void SetUp() override
    {
        // The dbSNP index is made last, and only after its bgzip succeeded. Skipping in SetUp
        // keeps the test body from running.
        if (!fs::exists(dir_ + "/dbsnp.vcf.gz.tbi")) GTEST_SKIP() << "bgzip or tabix missing";
    }
    static Shell driver(const std::string& args)
    {
        // The order matters: stderr first takes over the captured stdout, then stdout itself is
        // dropped. Swapped, both would go to /dev/null and no message could be checked.
        return sh(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
    }
    // Both tables of a run, without their first lines.
    static std::pair<std::string, std::string> run(const std::string& driverArgs, const std::string& name)
    {
        const std::string prefix = dir_ + "/" + name;
        const Shell r = driver("-r " + q(kRef) + " " + driverArgs + " --algo CollectVCMetrics -v " +
                               q(dir_ + "/calls.vcf.gz") + " -d " + q(dir_ + "/dbsnp.vcf.gz") + " " + q(prefix));
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string s = testutil::readFile(prefix + ".variant_calling_summary_metrics");
        const std::string d = testutil::readFile(prefix + ".variant_calling_detail_metrics");
        EXPECT_EQ(s.rfind("#PelorathCommandLine: ", 0), 0u);
        return {body(s), body(d)};
    }

    static std::string dir_;
};
std::string VCMetricsRun::dir_;

TEST_F(VCMetricsRun, TablesMatchGoldenFiles)
{
    const auto [summary, detail] = run("-t 2", "golden");
    EXPECT_EQ(summary, testutil::readFile(kData + "calls.summary.golden.txt"));
    EXPECT_EQ(detail, testutil::readFile(kData + "calls.detail.golden.txt"));
}

TEST_F(VCMetricsRun, SameTablesAtAnyThreadCountWindowAndIntervalCut)
{
    const auto base = run("-t 1", "t1");
    for (const char* args : {"-t 8", "-t 8 --traverse_param 1000000/1000", "-t 3 --traverse_param 2000/500",
                             "-t 4 --traverse_param 300/40"})
        EXPECT_EQ(run(args, "tn"), base) << args;
    // Adjacent intervals: a deletion reaching over a cut counts once.
    const std::string cut = dir_ + "/cut.bed";
    // BED ends are exclusive, so 51234 closes one interval and opens the next with no base lost or
    // shared.
    testutil::writeFile(cut, "chrA\t0\t51234\nchrA\t51234\t120001\nchrA\t120001\t200000\nchrB\t0\t100000\n");
    EXPECT_EQ(run("-t 4 --interval " + q(cut), "cut"), base);
}

TEST_F(VCMetricsRun, SetUpFailuresLeaveNoTable)
{
    const std::string ref = "-r " + q(kRef);
    const std::string v = " -v " + q(dir_ + "/calls.vcf.gz");
    const std::string d = " -d " + q(dir_ + "/dbsnp.vcf.gz");
    const std::string other = dir_ + "/other.vcf.gz";
    // A header without records: the contig name is the reference's, so the length of 5 alone makes
    // it incompatible.
    testutil::writeFile(dir_ + "/other.vcf",
                        "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=5>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    sh("bgzip -f " + q(dir_ + "/other.vcf") + " && tabix -p vcf " + q(other));
    // Another genome's file, and calls on a contig besides the reference's.
    const std::string alien = dir_ + "/alien.vcf.gz", extra = dir_ + "/extra.vcf.gz";
    testutil::writeFile(dir_ + "/alien.vcf",
                        "##fileformat=VCFv4.2\n##contig=<ID=chrZ,length=5000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                        "chrZ\t100\t.\tA\tC\t50\tPASS\t.\n");
    sh("bgzip -f " + q(dir_ + "/alien.vcf") + " && tabix -p vcf " + q(alien));
    // sed puts the new contig line ahead of #CHROM, where header lines must stand. The chrZ record
    // goes last, which keeps each contig's records together as tabix requires. The doubled
    // backslashes leave the tabs and newline for the shell's printf to expand.
    sh("(bgzip -dc " + q(dir_ + "/calls.vcf.gz") + " | sed '/^#CHROM/i ##contig=<ID=chrZ,length=5000>'; "
       "printf 'chrZ\\t100\\t.\\tA\\tC\\t50\\tPASS\\t.\\n') | bgzip > " + q(extra) + " && tabix -p vcf " + q(extra));
    struct Case {
        std::string driverArgs, algoArgs, message;
    };
    // The same alien file gives a different message as dbSNP than as calls. In the extra file a
    // single foreign contig is enough to fail, although its other calls are usable.
    const Case cases[] = {
        {ref, v, "CollectVCMetrics: no reference dbSNP file"},
        {ref, d, "CollectVCMetrics: no vcf file for analysis"},
        {"", v + d, "CollectVCMetrics: Missing reference"},
        {ref, " --bogus" + v + d, "CollectVCMetrics: unknown option"},
        {ref, v + " -d " + q(other), "CollectVCMetrics: Contigs in vcf " + other + " are not compatible with reference"},
        {ref, v + " -d " + q(alien), "Contigs in the vcf file " + alien + " do not match any contigs in the reference"},
        {ref, " -v " + q(alien) + d, "Contig chrZ from the vcf file " + alien + " is not present in the reference"},
        {ref, " -v " + q(extra) + d, "Contig chrZ from the vcf file " + extra + " is not present in the reference"},
    };
    // The cases share one prefix, so a table left by one would also fail the cases after it.
    const std::string prefix = dir_ + "/bad";
    for (const Case& c : cases) {
        const Shell r = driver(c.driverArgs + " --algo CollectVCMetrics" + c.algoArgs + " " + q(prefix));
        EXPECT_NE(r.status, 0) << c.algoArgs;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.algoArgs << "\n" << r.out;
        EXPECT_FALSE(fs::exists(prefix + ".variant_calling_summary_metrics")) << c.algoArgs;
        EXPECT_FALSE(fs::exists(prefix + ".variant_calling_detail_metrics")) << c.algoArgs;
    }
}

// Checks only that a run limited to chrB succeeds and writes a summary; the figures are not
// compared.
TEST_F(VCMetricsRun, RunsInShardedAndNonTraversalModes)
{
    const std::string prefix = dir_ + "/shard";
    const Shell r = driver("-r " + q(kRef) + " --shard chrB --algo CollectVCMetrics -v " + q(dir_ + "/calls.vcf.gz") +
                           " -d " + q(dir_ + "/dbsnp.vcf.gz") + " " + q(prefix));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(prefix + ".variant_calling_summary_metrics"));
}

} // namespace
