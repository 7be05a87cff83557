// The recalibrating read filter through the driver, with a table counted
// from the example lanes: --qual_cal and --read_filter QualCalFilter give
// qualities, BI and BD equal to bench/qcal/qcal_apply.py (an independent
// computation from the table) and keep_oq keeps the input qualities; use_oq
// gives the input records back; reads without qualities pass unchanged;
// the parameters it refuses and two tables claiming one read group.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestUtil.h"

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::Shell;

// Quotes a path for the shell, since the helpers below join their arguments into one command line.
std::string q(const std::string& s) { return testutil::shq(s); }

// Runs a command line and returns its output with its exit status, so a test can check both from
// one run.
Shell sh(const std::string& cmd)
{
    // Starting at -1 keeps a status that was never filled in from passing as success.
    Shell r{-1, {}};
    r.out = testutil::run(cmd, &r.status);
    return r;
}

// The driver with its standard error (standard output dropped).
Shell driver(const std::string& args) { return sh(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null"); }

// True only when this interpreter starts and the import works, so a machine without either skips
// the comparison. It has to be the same /usr/bin/python3 that later runs the script.
bool havePysam() { return std::system("/usr/bin/python3 -c 'import pysam' >/dev/null 2>&1") == 0; }

// Counts one table for the whole suite and shares it with every test. Tests read table_ and put
// their own files beside it in dir_, so a new test must not write to t.table or reuse another
// test's file name.
class QualCalFilterRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testutil::TempDir("pel_qcalfilter_run");
        table_ = dir_->file("t.table");
        // The table holds sample.bam's read groups L1 and L2. Later tests depend on that: the
        // hand-written reads carry L1, and the conflict case expects both names.
        const Shell r = driver("-t 4 -r " + q(kEx + "ref.fa") + " -i " + q(kEx + "sample.bam") +
                               " --algo QualCal -k " + q(kEx + "truth.vcf.gz") + " " + q(table_));
        ASSERT_EQ(r.status, 0) << r.out;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // ReadWriter over a stretch of chrA with the given driver options.
    static Shell write(const std::string& options, const std::string& in, const std::string& out)
    {
        // The options go in unquoted because they can hold several shell words; callers quote
        // paths inside them where needed.
        return driver("-t 4 -r " + q(kEx + "ref.fa") + " -i " + q(in) + " " + options +
                      " --algo ReadWriter " + q(out));
    }
    // Static because gtest builds a new fixture object for each test, while SetUpTestSuite runs
    // once and without one.
    static testutil::TempDir* dir_;
    static std::string table_;
};

testutil::TempDir* QualCalFilterRun::dir_ = nullptr;
std::string QualCalFilterRun::table_;

TEST_F(QualCalFilterRun, RecalibratedReadsMatchAnIndependentComputation)
{
    if (!havePysam()) GTEST_SKIP() << "no pysam";
    // A stretch of the example keeps the Python check to a second or two.
    const std::string in = dir_->file("in.bam");
    // Joined with &&, so the one status covers both the extraction and the indexing.
    ASSERT_EQ(sh("samtools view -b -o " + q(in) + " " + q(kEx + "sample.bam") + " chrA:1-6000 && samtools index " +
                 q(in))
                  .status,
              0);
    const std::string script = "/usr/bin/python3 " + q(std::string(PEL_SOURCE_DIR) + "/bench/qcal/qcal_apply.py") + " ";
    struct Case {
        // options goes to the driver and extra to the checking script, which must be told when OQ
        // tags are expected.
        std::string options, extra;
    } cases[] = {
        {"-q " + q(table_), ""},
        {"--read_filter QualCalFilter,table=" + table_ + ",keep_oq=true", "--keep-oq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string out = dir_->file("out.bam");
        const Shell w = write(c.options, in, out);
        ASSERT_EQ(w.status, 0) << w.out;
        const Shell check = sh(script + q(table_) + " " + q(in) + " " + q(out) + " " + c.extra);
        EXPECT_EQ(check.status, 0) << check.out;
        // Even a difference of one quality step fails, as every one of these counters has to be
        // zero.
        EXPECT_NE(check.out.find(" off_by_one=0 other=0 bad_tags=0 bad_oq=0 changed=0"), std::string::npos)
            << check.out;
        // Separate keys, since a second value under the same key would replace the first in the
        // test report.
        RecordProperty(c.extra.empty() ? "qual_cal" : "keep_oq", check.out);

        // Only the keep_oq output carries the original qualities, so the first case has nothing to
        // restore from.
        if (c.extra.empty()) continue;
        // use_oq restores the input records.
        const std::string back = dir_->file("back.bam");
        // Takes the recalibrated file as input, not the original, and needs no table.
        const Shell u = write("--read_filter QualCalFilter,use_oq=true", out, back);
        ASSERT_EQ(u.status, 0) << u.out;
        // Without -h samtools prints records only, so header differences don't count. Equal text
        // means the qualities are back and the tags added by the first pass are gone.
        EXPECT_EQ(sh("samtools view " + q(in)).out, sh("samtools view " + q(back)).out);
    }
}

TEST_F(QualCalFilterRun, ReadsWithoutQualitiesPassUnchanged)
{
    const std::string sam = dir_->file("noqual.sam"), bam = dir_->file("noqual.bam");
    // r1 has no qualities and r2 has them, so r2 shows that the filter was active in the run that
    // left r1 alone. The positions, 101 then 102, keep the coordinate order that indexing needs.
    testutil::writeFile(sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:200000\n@SQ\tSN:chrB\tLN:100000\n"
                             "@RG\tID:L1\tSM:S1\tPL:ILLUMINA\tPU:flowcell1.L1\n"
                             "r1\t0\tchrA\t101\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tRG:Z:L1\n"
                             "r2\t0\tchrA\t102\t60\t10M\t*\t0\t0\tCGTACGTACG\tIIIIIIIIII\tRG:Z:L1\n");
    ASSERT_EQ(sh("samtools view -b -o " + q(bam) + " " + q(sam) + " && samtools index " + q(bam)).status, 0);
    const std::string out = dir_->file("noqual.out.bam");
    const Shell w = write("--read_filter QualCalFilter,table=" + table_ + ",keep_oq=true", bam, out);
    ASSERT_EQ(w.status, 0) << w.out;
    const std::string records = sh("samtools view " + q(out)).out;
    // The match runs to the newline right after RG, so any tag appended to r1 would break it.
    EXPECT_NE(records.find("r1\t0\tchrA\t101\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tRG:Z:L1\n"), std::string::npos)
        << records;
    EXPECT_NE(records.find("OQ:Z:IIIIIIIIII"), std::string::npos) << records;
    EXPECT_NE(records.find("\tBI:Z:"), std::string::npos) << records;
}

TEST_F(QualCalFilterRun, RefusedParametersAndConflictingTables)
{
    const std::string out = dir_->file("refused.bam");
    const std::string t = table_;
    struct Case {
        // Matched as one piece of text, so a message of several lines also fixes their order:
        // remove_oq without use_oq is reported first, then the missing table.
        std::string options, message;
        int status;
    } cases[] = {
        {"--read_filter QualCalFilter,", "QualCalFilter: missing param table\n", 1},
        {"--read_filter QualCalFilter,table=" + t + ",use_oq=true",
         "QualCalFilter: table and use_oq cannot be used together\n", 1},
        {"--read_filter QualCalFilter,remove_oq=true",
         "QualCalFilter: remove_oq should be used with use_oq=true\nQualCalFilter: missing param table\n", 1},
        {"--read_filter QualCalFilter,table=" + t + ",prior=abc", "QualCalFilter: Unknown prior val abc\n", 1},
        {"--read_filter QualCalFilter,table=" + t + ",min_qual=6x", "QualCalFilter: Unknown min_qual val 6x\n", 1},
        {"--read_filter QualCalFilter,table=" + t + ",indel=maybe", "QualCalFilter: Unknown indel val maybe\n", 1},
        {"--read_filter QualCalFilter,table=" + t + ",colour=red", "QualCalFilter: Unknown param colour\n", 1},
        {"--read_filter QualCalFilter,table=" + t + ",levels=10/-20", "QualCalFilter: Negative level -20\n", 1},
        {"--read_filter QualCalFilter,table=" + dir_->file("none.table"),
         "Error: QualCal failed to load table file " + dir_->file("none.table") + "\n", 1},
        {"-q " + q(t) + " --read_filter QualCalFilter,table=" + t,
         "Error: read group L1 is in more than one QualCal tables\n"
         "Error: read group L2 is in more than one QualCal tables\n"
         "Error: Conflicting QualCal tables\nFailed to initialize some read filters\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const Shell r = write(c.options, kEx + "sample.bam", out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // A table that cannot be read is refused as the option is read, before
        // the filter string is judged.
        if (c.status == 1 && c.message.find("Conflicting") == std::string::npos &&
            c.message.find("failed to load table") == std::string::npos) {
            // The conflict case is left out as well: each of its tables is accepted alone, and the
            // clash appears only when the filters are initialised.
            EXPECT_NE(r.out.find("Invalid read filter string"), std::string::npos) << r.out;
        }
        // test -e exits with 1 when the path is absent, so a refused run must not leave even an
        // empty file.
        EXPECT_EQ(sh("test -e " + q(out)).status, 1);
    }
}

} // namespace
