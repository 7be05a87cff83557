// WgsMetricsAlgo through the driver executable: the exclusion rules on
// hand-made reads (data/README), the same file at any thread count and
// window size, and the set-up failures (message, exit status, no file).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/metrics/wgs/data/";
const std::string kRef = std::string(PEL_SOURCE_DIR) + "/tests/algo/metrics/data/metrics_ref.fa";
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::Shell;
using testutil::sh;

std::string q(const std::string& s)
{
    return testutil::shq(s);
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string g5(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.5g", v);
    return buf;
}

class WgsRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_wgs_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        if (dir_.empty() || !testutil::haveTool("samtools")) return;
        fs::copy_file(kRef, dir_ + "/ref.fa");
        sh("samtools faidx " + q(dir_ + "/ref.fa"));
        sh("samtools sort -o " + q(dir_ + "/cases.bam") + " " + q(kData + "wgs_cases.sam") +
           " 2>/dev/null && samtools index " + q(dir_ + "/cases.bam"));
    }
    static void TearDownTestSuite()
    {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    void SetUp() override
    {
        if (!fs::exists(dir_ + "/cases.bam")) GTEST_SKIP() << "samtools missing";
    }

    static Shell driver(const std::string& args)
    {
        return sh(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
    }
    // Runs the algo on the cases; returns the file without its first line.
    // A small sample keeps the sensitivity estimate quick: these reads have
    // two qualities only, so most quality draws are rejected.
    static std::string run(const std::string& driverArgs, const std::string& algoArgs, const std::string& name)
    {
        const std::string out = dir_ + "/" + name;
        const Shell r = driver("-r " + q(dir_ + "/ref.fa") + " -i " + q(dir_ + "/cases.bam") + " " + driverArgs +
                               " --algo WgsMetricsAlgo --sample_size 100 " + algoArgs + " " + q(out));
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string text = testutil::readFile(out);
        EXPECT_EQ(text.rfind("#PelorathCommandLine: ", 0), 0u);
        return text.substr(text.find('\n') + 1);
    }

    static std::string dir_;
};
std::string WgsRun::dir_;

TEST_F(WgsRun, ExclusionsDepthsAndHistogramOfTheCases)
{
    struct Case {
        std::string options;
        int cap;
        double mapq, dupe, unpaired, baseq, overlap, capped;
        std::vector<std::pair<int, int64_t>> depths; // non-zero high-quality depth rows
    };
    // Territory: 300 + 100 positions less the 10 N of c1.
    const Case cases[] = {
        {"", 250, 100, 50, 100, 11, 20, 0, {{0, 251}, {1, 109}, {3, 30}}},
        {"--coverage_cap 2", 2, 100, 50, 100, 11, 20, 30, {{0, 251}, {1, 109}, {2, 30}}},
        // unp covers 31-80, mateun 41-90 (no bases of other counted reads there).
        {"--include_unpaired true", 250, 100, 50, 0, 11, 20, 0, {{0, 191}, {1, 129}, {2, 40}, {3, 30}}},
        // lowmq counts (1-50), duplow is a duplicate, the q10 bases of lowq pass.
        {"--min_map_qual 10 --min_base_qual 5", 250, 0, 100, 100, 6, 20, 0, {{0, 196}, {1, 164}, {3, 30}}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> l = lines(run("", c.options, "cases.txt"));
        ASSERT_GE(l.size(), 5u) << c.options;
        const std::vector<std::string> row = fields(l[1]);
        ASSERT_EQ(row.size(), 28u) << l[1];
        EXPECT_EQ(row[0], "390") << c.options;
        int64_t bases = 0, covered = 0;
        for (const auto& [d, n] : c.depths) {
            bases += d * n;
            if (d >= 1) covered += n;
        }
        const double total = static_cast<double>(bases) + c.mapq + c.dupe + c.unpaired + c.baseq + c.overlap + c.capped;
        const double expected[] = {c.mapq, c.dupe, c.unpaired, c.baseq, c.overlap, c.capped};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(row[5 + i], g5(expected[i] / total)) << c.options << " exclusion " << i;
        EXPECT_EQ(row[1], g5(static_cast<double>(bases) / 390)) << c.options;
        EXPECT_EQ(row[12], g5(static_cast<double>(covered) / 390)) << c.options;
        EXPECT_EQ(l.size(), 4u + static_cast<size_t>(c.cap) + 1) << c.options;
        for (const auto& [d, n] : c.depths) {
            const std::string want = std::to_string(d) + "\t" + std::to_string(n);
            EXPECT_EQ(l[4 + static_cast<size_t>(d)], want) << c.options;
        }
    }
}

TEST_F(WgsRun, BaseQualityColumnAndCappedQualities)
{
    const std::vector<std::string> l = lines(run("", "--base_qual_histogram true --coverage_cap 2", "bq.txt"));
    EXPECT_EQ(l[3], "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t");
    ASSERT_EQ(l.size(), 7u);
    // Qualities 10 and 30 are past the three depth rows; their counts are
    // in the histogram the sensitivity uses but not on these rows.
    EXPECT_EQ(l[4], "0\t251\t0");
    EXPECT_EQ(l[6], "2\t30\t0");
}

TEST_F(WgsRun, SameFileAtAnyThreadCountWindowAndIntervalCut)
{
    const std::string base = run("-t 1", "", "t1.txt");
    for (const char* args : {"-t 8 --traverse_param 1000000/1000", "-t 3 --traverse_param 2000/500",
                             "-t 4 --traverse_param 20/7"}) {
        EXPECT_EQ(run(args, "", "tn.txt"), base) << args;
    }
    // Adjacent intervals count a read once, in the interval of its start.
    const std::string cut = dir_ + "/cut.bed";
    testutil::writeFile(cut, "c1\t0\t45\nc1\t45\t120\nc1\t120\t300\nc2\t0\t10\nc2\t10\t100\n");
    EXPECT_EQ(run("-t 4 --interval " + q(cut), "", "cut.txt"), base);
}

TEST_F(WgsRun, ReadsStartingInAGapCountWithTheNextInterval)
{
    // lowmq starts at 1 in the gap before c1:6-300 and is counted there;
    // unp (31) and mateun (41) start inside.
    const std::string gaps = dir_ + "/gaps.bed";
    testutil::writeFile(gaps, "c1\t5\t300\n");
    const std::vector<std::string> l = lines(run("--interval " + q(gaps), "", "gaps.txt"));
    const std::vector<std::string> row = fields(l[1]);
    EXPECT_EQ(row[0], "285");
    const double total = 109 + 100 + 50 + 100 + 11 + 20;
    EXPECT_EQ(row[5], g5(100 / total));
}

TEST_F(WgsRun, SetUpFailuresLeaveNoFile)
{
    const std::string ref = "-r " + q(dir_ + "/ref.fa");
    const std::string in = " -i " + q(dir_ + "/cases.bam");
    struct Case {
        std::string args, message;
    };
    const Case cases[] = {
        {ref + in + " --algo WgsMetricsAlgo --coverage_cap 0", "WgsMetricsAlgo: coverage_cap should be a positive number"},
        {ref + in + " --algo WgsMetricsAlgo --include_unpaired yes",
         "WgsMetricsAlgo: set true or false for argument include_unpaired"},
        {ref + in + " --algo WgsMetricsAlgo --sample_size 100000000", "WgsMetricsAlgo: invalid sample_size 100000000"},
        {ref + in + " --algo WgsMetricsAlgo --min_map_qual 2x", "WgsMetricsAlgo: invalid min_map_qual 2x"},
        {ref + in + " --algo WgsMetricsAlgo --bogus 1", "WgsMetricsAlgo: invalid option?"},
        {ref + " --algo WgsMetricsAlgo", "WgsMetricsAlgo: Missing bam input"},
        {in + " --algo WgsMetricsAlgo", "WgsMetricsAlgo: Missing reference"},
        {ref + in + " --shard c1:1-300 --algo WgsMetricsAlgo", "does not support sharded traversal mode"},
    };
    const std::string out = dir_ + "/bad.txt";
    for (const Case& c : cases) {
        const Shell r = driver(c.args + " " + q(out));
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_FALSE(fs::exists(out)) << c.args;
    }
    Shell r = driver(ref + in + " --algo WgsMetricsAlgo");
    EXPECT_NE(r.out.find("WgsMetricsAlgo: missing output file"), std::string::npos) << r.out;
    r = driver(ref + in + " --algo WgsMetricsAlgo a.txt b.txt");
    EXPECT_NE(r.out.find("WgsMetricsAlgo: extra argument after output"), std::string::npos) << r.out;
    // A failed run leaves an earlier output as it was.
    testutil::writeFile(out, "old\n");
    r = driver(ref + in + " --algo WgsMetricsAlgo --coverage_cap 0 " + q(out));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(testutil::readFile(out), "old\n");
    fs::remove(out);
}

TEST_F(WgsRun, AFailedWriteFailsTheRun)
{
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // A device is written in place; every write to this one fails.
    const Shell r = driver("-r " + q(dir_ + "/ref.fa") + " -i " + q(dir_ + "/cases.bam") +
                           " --algo WgsMetricsAlgo --sample_size 10 /dev/full");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("/dev/full"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
}

// The reference tool's figures on the same file at the same defaults:
// territory 300000, mean 18.677407, median 19, MAD 3, PCT_EXC_MAPQ 0.022196,
// PCT_EXC_BASEQ 0.043974, HET_SNP_SENSITIVITY 0.980033, HET_SNP_Q 17.
TEST_F(WgsRun, SampleBamAgreesWithTheReferenceTool)
{
    const std::string out = dir_ + "/sample.txt";
    const Shell r = driver("-t 4 -r " + q(kEx + "ref.fa") + " -i " + q(kEx + "sample.bam") +
                           " --algo WgsMetricsAlgo " + q(out));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> l = lines(testutil::readFile(out));
    const std::vector<std::string> row = fields(l[2]);
    ASSERT_EQ(row.size(), 28u);
    const std::vector<std::string> want = {"300000", "18.677", "4.8928", "19", "3", "0.022196", "0", "0",
                                           "0.043974", "0", "0", "0.06617", "0.99413", "0.98891", "0.96848",
                                           "0.82929", "0.43135", "0.1082", "0.01062", "0", "0", "0", "0", "0",
                                           "0", "0", "0.98003", "17"};
    EXPECT_EQ(row, want);
    EXPECT_EQ(l.size(), 4u + 1 + 251);
}

} // namespace
