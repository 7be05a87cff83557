// DiveZadaRE's collect stage through the driver on the small fixture of
// data/make_longread_fixture.py: the three side files equal an independent
// computation (bench/longread/signatures_check.py, pysam and bedtools), the
// same bytes at any thread count and window or shard size, and the bad
// inputs (message, non-zero exit, no file left, an existing file untouched).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

using testutil::sh;
using testutil::Shell;

// Runs the driver as a child process through the shell and judges it by its exit status, its
// printed text and the files it leaves. One fixture directory with a reference and a sorted,
// indexed BAM serves the whole suite, and run() enters it, so plain file names in arguments and
// messages refer to it. Stage 0 writes a signature file with .align and .cov files beside it, and
// stage 1 turns these into a candidate file. Each test collects the side files it needs itself, so
// the tests do not depend on their order.
std::string q(const std::string& s)
{
    return testutil::shq(s);
}

const std::string kSource = std::string(PEL_SOURCE_DIR);

class DiveZadaRERun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Returning here leaves dir_ null, which SetUp takes as the sign to skip.
        if (!testutil::haveTool("samtools")) return;
        dir_ = new testutil::TempDir("pel_lr_run");
        // The && chain gives a non-zero status as soon as one step fails. Sorting has to come
        // before indexing, because a BAM index needs coordinate order.
        const Shell made =
            sh("/usr/bin/python3 " + q(kSource + "/tests/algo/sv/longread/data/make_longread_fixture.py") + " " +
               q(dir_->path()) + " && cd " + q(dir_->path()) +
               " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam 2>/dev/null && samtools index "
               "reads.bam");
        if (made.status != 0) {
            // A half-made fixture is thrown away and the pointer cleared, so the tests skip
            // instead of failing on absent files.
            delete dir_;
            dir_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        // Deleting null does nothing, so this also holds after a setup that gave up.
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!dir_) GTEST_SKIP() << "samtools or the fixture is missing";
    }

    static std::string file(const std::string& name) { return dir_->file(name); }

    // driver -r ref.fa [-i reads.bam] [driverArgs] --algo DiveZadaRE algoArgs; standard error kept.
    static Shell run(const std::string& driverArgs, const std::string& algoArgs, bool reads = true)
    {
        // The two argument strings go to the shell unquoted, so it splits them into words; a file
        // name with a space would need its own quoting. driverArgs stands before --algo DiveZadaRE
        // and may itself bring in another algo.
        return sh("cd " + q(dir_->path()) + " && " + q(PEL_DRIVER_PATH) + " -r ref.fa " +
                  (reads ? "-i reads.bam " : "") + driverArgs + " --algo DiveZadaRE " + algoArgs + " 2>&1");
    }
    static std::string sideFiles(const std::string& sig)
    {
        // The separator keeps a shift between files visible: "ab" and "c" would otherwise join to
        // the same text as "a" and "bc".
        return testutil::readFile(sig) + "|" + testutil::readFile(sig + ".align") + "|" +
               testutil::readFile(sig + ".cov");
    }
    static std::set<std::string> listing()
    {
        // A set makes the result independent of the order in which the directory is read. It holds
        // names without contents, so a changed file has to be checked separately.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_->path())) names.insert(e.path().filename().string());
        return names;
    }

    static inline testutil::TempDir* dir_ = nullptr;
};

TEST_F(DiveZadaRERun, SideFilesMatchAnIndependentCount)
{
    const Shell r = run("-t 2", "--stage 0 --signature base.txt out.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Parsed reads 339, avg_read_len 2963\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(file("out.vcf.gz"))); // the call stage writes it
    // The deletion's inner edge, the insertion's, the split read's edge
    // across contigs; nothing of the read with mapping quality 19.
    const std::string sig = testutil::readFile(file("base.txt"));
    // An insertion next to a deletion is read as it stands: both gaps of
    // 800M60I50D800M are large, so the read gives an inner edge.
    for (const char* line : {"c1\t3000\t+\tc1\t3500\t-\t0\tS\tdel500\n", "c1\t6500\t+\tc1\t6500\t-\t300\tS\tins300\n",
                             "c1\t12000\t+\tc2\t2000\t-\t0\tS\tsplit\n", "c2\t6800\t+\tc2\t6850\t-\t60\tS\tindelbig\n"})
        EXPECT_NE(sig.find(line), std::string::npos) << line;
    // Signature lines end in the read name, so searching for the name is enough to show the read
    // gave none.
    EXPECT_EQ(sig.find("mapq19"), std::string::npos);
    const std::string align = testutil::readFile(file("base.txt.align"));
    // The space before the newline is part of the match. In both lines the two ranges have equal
    // lengths, 100 here and 3000 in the next, but here the first range runs downwards.
    EXPECT_NE(align.find("rev20S\t0\t0:15100-15000:0-100 \n"), std::string::npos);
    EXPECT_NE(align.find("across\t0\t0:19950-22950:200-3200 \n"), std::string::npos);

    // The skip ends the test at this point, yet a failure recorded by the checks above still
    // counts as a failure.
    if (sh("/usr/bin/python3 -c 'import pysam' && command -v bedtools").status != 0)
        GTEST_SKIP() << "pysam or bedtools is missing";
    const std::string check = "/usr/bin/python3 " + q(kSource + "/bench/longread/signatures_check.py");
    const Shell s = sh("cd " + q(dir_->path()) + " && " + check + " sig reads.bam ref.fa.fai base.txt 2>&1");
    EXPECT_EQ(s.status, 0) << s.out;
    const Shell c = sh("cd " + q(dir_->path()) + " && " + check + " cov reads.bam ref.fa.fai base.txt.cov 2>&1");
    EXPECT_EQ(c.status, 0) << c.out;
    // Every bin is the plain samtools view -q 20 -F 0x704 count: no record
    // of the fixture is left out for its CIGAR.
    EXPECT_NE(c.out.find("0 records fail the record checks"), std::string::npos) << c.out;
}

TEST_F(DiveZadaRERun, ReadsLeftOutForABadCigarAreCountedOnce)
{
    // The fixture's four insertions next to deletions: DiveZadaRE reads them;
    // an algo of the same pass whose mask drops bad CIGARs (CoverageMetrics)
    // leaves them out, and the log counts each once, whatever the windows
    // and shards.
    const struct {
        const char* driverArgs;
        bool other;
    } cases[] = {
        {"-t 1", false},
        {"-t 1", true},
        {"-t 3 --traverse_param 700/100", true},
        {"-t 8 --traverse_param 150/50", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.driverArgs) + (c.other ? " with CoverageMetrics" : ""));
        // The second algo goes in with the driver's arguments, so both share one pass over the
        // reads.
        const std::string other = c.other ? " --algo CoverageMetrics cov" : "";
        const Shell r = run(c.driverArgs + other, "--stage 0 --signature bad.txt out.vcf");
        ASSERT_EQ(r.status, 0) << r.out;
        // The count is the same with and without CoverageMetrics: what the other algo's mask drops
        // is still parsed here.
        EXPECT_NE(r.out.find("Parsed reads 339, "), std::string::npos) << r.out;
        const bool warned =
            r.out.find("Warning: reads.bam: 4 reads left out for a bad CIGAR (badCigar in a read_flag_mask)\n") !=
            std::string::npos;
        EXPECT_EQ(warned, c.other) << r.out;
        // Looser than the check above, to catch a warning with another number or wording. In a run
        // without CoverageMetrics, "5 reads left out for a bad CIGAR" would pass the exact search
        // and fail here.
        EXPECT_EQ(r.out.find("bad CIGAR") != std::string::npos, c.other) << r.out;
    }
}

TEST_F(DiveZadaRERun, SameBytesAtAnyThreadCountAndWindow)
{
    // One thread with the default traversal gives the bytes that the twelve runs below must
    // repeat.
    ASSERT_EQ(run("-t 1", "--stage 0 --signature one.txt out.vcf").status, 0);
    const std::string want = sideFiles(file("one.txt"));
    for (const char* tp : {"1000000/1000", "3000/700", "7777/333", "999999/1", "4000000/10000", "150/50"}) {
        for (const char* t : {"1", "8"}) {
            SCOPED_TRACE(std::string(tp) + " -t " + t);
            const Shell r = run(std::string("-t ") + t + " --traverse_param " + tp,
                                "--stage 0 --signature again.txt out.vcf");
            // The status has to be checked before the files. The runs share one name, and a failed
            // run leaves existing side files untouched, so the previous run's bytes would compare
            // equal.
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(sideFiles(file("again.txt")), want);
        }
    }
}

TEST_F(DiveZadaRERun, ClusterStageSameCandidatesEveryRun)
{
    ASSERT_EQ(run("-t 2", "--stage 0 --signature c.txt out.vcf").status, 0);
    // The last argument drops -i, so the cluster stage works from the side files alone.
    const Shell one = run("-t 1", "--stage 1 --signature c.txt --candidate c1.txt out.vcf", false);
    ASSERT_EQ(one.status, 0) << one.out;
    // The texts stop before the memory figure and the pass count, which are left open.
    for (const char* line : {"Loading signatures ...\n", " Cluster 613 signatures , peakmem = ", "Recovered sv : ",
                             "Candidates 167, nPass ", "Save candidates ...\n"})
        EXPECT_NE(one.out.find(line), std::string::npos) << line << one.out;
    EXPECT_FALSE(fs::exists(file("out.vcf")));
    const std::string want = testutil::readFile(file("c1.txt"));
    // Against an empty text, the comparisons below would hold for runs that wrote empty files.
    ASSERT_FALSE(want.empty());
    // The 500-base deletion of the fixture supports a candidate.
    EXPECT_NE(want.find("del500:3000:3500:0:500"), std::string::npos) << want;
    // Both stages are repeated for each setting, so a difference arising in either one would show
    // in the candidates.
    for (const char* t : {"1", "8"}) {
        for (const char* tp : {"1000000/1000", "7777/333", "150/50"}) {
            SCOPED_TRACE(std::string(tp) + " -t " + t);
            ASSERT_EQ(run(std::string("-t ") + t + " --traverse_param " + tp, "--stage 0 --signature c2.txt out.vcf")
                          .status,
                      0);
            const Shell r = run(std::string("-t ") + t, "--stage 1 --signature c2.txt --candidate c2c.txt out.vcf", false);
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(testutil::readFile(file("c2c.txt")), want);
        }
    }
    if (sh("/usr/bin/python3 -c 'import pysam' && command -v bedtools").status != 0)
        GTEST_SKIP() << "pysam or bedtools is missing";
    const std::string check = "/usr/bin/python3 " + q(kSource + "/bench/longread/signatures_check.py");
    // Stage 1 had no reads, so this goes back to the BAM to check the candidate file made from the
    // side files.
    const Shell d = sh("cd " + q(dir_->path()) + " && " + check + " depths reads.bam ref.fa.fai c1.txt 2>&1");
    EXPECT_EQ(d.status, 0) << d.out;
}

TEST_F(DiveZadaRERun, BadInputsLeaveNothing)
{
    // An existing side file stays as it was when a run fails.
    testutil::writeFile(file("old.txt"), "old\n");
    // A good run supplies the coverage bytes that are damaged below, and the complete side files
    // used by the rows with cov_src.txt.
    ASSERT_EQ(run("", "--stage 0 --signature cov_src.txt out.vcf").status, 0);
    const std::string cov = testutil::readFile(file("cov_src.txt.cov"));
    // Three bytes short, so the data ends in the middle of what the file announces.
    testutil::writeFile(file("short.txt.cov"), cov.substr(0, cov.size() - 3));
    // Bytes 8 to 11 are replaced and the length stays the same, so the complaint is a mismatch and
    // not a truncation. The explicit length 4 is needed because a plain C string would end at its
    // first zero byte.
    testutil::writeFile(file("other.txt.cov"), cov.substr(0, 8) + std::string("\x01\0\0\0", 4) + cov.substr(12));
    // Good coverage with no signature or .align file beside it gets past construction and fails
    // later, at the .align file.
    testutil::writeFile(file("nosig.txt.cov"), cov);
    // Taken once the helper files are in place; a name that appears or disappears afterwards
    // counts as a difference.
    const std::set<std::string> before = listing();

    // Naming old.txt as the target gives each failing row a chance to harm an existing file.
    const std::string s0 = "--stage 0 --signature old.txt ";
    // Ends in an open --signature, so a row has to begin with the signature's name.
    const std::string s1 = "--stage 1 --candidate cand.txt --signature ";
    const struct {
        std::string driverArgs;
        std::string algoArgs;
        // False drops -i, either to provoke the missing input or because stage 1 needs no reads.
        bool reads;
        // Searched for within the output, so a row may give just the start of a message, as for
        // min_af 1.5.
        std::string message;
    } cases[] = {
        {"", "--stage 0 out.vcf", true, "DiveZadaRE: missing signature file"},
        {"", s0 + "out.vcf", false, "DiveZadaRE: Missing bam input"},
        {"", s0 + "--bogus 1 out.vcf", true, "DiveZadaRE: unknown option"},
        {"--shard c1:1-1000", s0 + "out.vcf", true, "Algo DiveZadaRE does not support sharded traversal mode"},
        {"", s0 + "--min_map_qual 256 out.vcf", true, "DiveZadaRE: invalid min_map_qual 256"},
        {"", s0 + "--min_af 1.5 out.vcf", true, "DiveZadaRE: invalid min_af 1.5"},
        {"", s0 + "--max_bnd_off_dist 5k out.vcf", true, "DiveZadaRE: invalid max_bnd_off_dist 5k"},
        {"", "--stage 3 out.vcf", true, "DiveZadaRE: invaid stage"},
        {"", "--stage 0 --signature nodir/sig.txt out.vcf", true, "DiveZadaRE: can't open signature file "},
        {"", s1 + "short.txt out.vcf", false, "DiveZadaRE: coverage file short.txt.cov is truncated"},
        {"", s1 + "other.txt out.vcf", false, "DiveZadaRE: coverage file other.txt.cov does not match the reference"},
        {"", "--stage 1 --candidate cand.txt out.vcf", false, "DiveZadaRE: missing signature file"},
        {"", "--stage 1 --signature cov_src.txt out.vcf", false, "DiveZadaRE: missing candidate file"},
        {"", "--stage 1 --candidate old.txt --signature nosig.txt out.vcf", false,
         "DiveZadaRE: can't open signature align file "},
        {"", "--stage 1 --candidate nodir/c.txt --signature cov_src.txt out.vcf", false,
         "DiveZadaRE: Failed to create candidate file nodir/c.txt"},
        {"", "--stage 2 --candidate cand.txt --model m out.vcf", true, "DiveZadaRE: Failed to load the model file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.driverArgs + " " + c.algoArgs);
        const Shell r = run(c.driverArgs, c.algoArgs, c.reads);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // Catches a leftover temporary file as well as a half-written output.
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(testutil::readFile(file("old.txt")), "old\n");
    }
    // A write that fails (a file-size limit standing in for a full disk).
    const Shell full = sh("cd " + q(dir_->path()) + " && (trap '' 25; ulimit -f 8; " + q(PEL_DRIVER_PATH) +
                          " -r ref.fa -i reads.bam --algo DiveZadaRE --stage 0 --signature old.txt out.vcf 2>&1)");
    // On Linux signal 25 is SIGXFSZ, which would kill the driver at the size limit. Ignored
    // signals stay ignored across exec, so the write returns an error instead, whose text the next
    // check looks for. The parentheses confine the trap and the limit to a subshell.
    EXPECT_NE(full.status, 0);
    EXPECT_NE(full.out.find("DiveZadaRE: failed to write old.txt: File too large"), std::string::npos) << full.out;
    EXPECT_EQ(listing(), before);
    // The target was old.txt itself, so the failed write must not have reached the existing file.
    EXPECT_EQ(testutil::readFile(file("old.txt")), "old\n");
    // No reference.
    const Shell r = sh("cd " + q(dir_->path()) + " && " + q(PEL_DRIVER_PATH) +
                       " -i reads.bam --algo DiveZadaRE --stage 0 --signature old.txt out.vcf 2>&1");
    // The command is written out above because run() puts in -r ref.fa itself.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("DiveZadaRE: Missing reference"), std::string::npos) << r.out;
    EXPECT_EQ(listing(), before);
}

} // namespace
