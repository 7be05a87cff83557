// QualCal through the driver on the example lanes with their planted
// variants as known sites: the table equals the one counted directly
// (itself checked against an independent count), and stays the same bytes
// at any thread count, window size and sharding joined with --merge; the
// plot file; and every input it must refuse, without leaving an output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/qcal/QualCal.h"
#include "algo/qcal/RecalTableFile.h"
#include "algo/qcal/RecalTables.h"

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::Shell;

std::string q(const std::string& s) { return testutil::shq(s); }

// The driver with its standard error (standard output dropped).
Shell driver(const std::string& args)
{
    Shell r{-1, {}};
    r.out = testutil::run(std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &r.status);
    return r;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string collect(const std::string& driverArgs, const std::string& out, const std::string& algoArgs = "")
{
    return driverArgs + " -r " + q(kEx + "ref.fa") + " -i " + q(kEx + "sample.bam") + " --algo QualCal -k " +
           q(kEx + "truth.vcf.gz") + " " + algoArgs + " " + q(out);
}

class QualCalRun : public testing::Test {
protected:
    testutil::TempDir dir{"pel_qualcal_run"};
};

// Counting tasks are cut by work: a shallow window still reaches every pool
// thread, chunk_size stays the most reads a task takes, and without a pool
// or with chunk_size 0 or below the walker counts alone.
TEST(QualCalTasks, CutByWorkAndCappedByChunkSize)
{
    struct Case {
        size_t reads;
        int32_t chunk;
        size_t threads, want;
    } cases[] = {
        {200, 1000, 8, 12},      // 30x window: 16 reads a task at least
        {5000, 1000, 8, 32},     // deep: 4 tasks a thread
        {100000, 1000, 8, 100},  // very deep: chunk_size caps each task
        {100, 10, 8, 10},        // a small chunk_size still holds
        {15, 1000, 8, 1},        // too few reads to share
        {200, 0, 8, 1},
        {200, -5, 8, 1},
        {200, 1000, 0, 1},       // no pool
        {0, 1000, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reads << " reads, chunk " << c.chunk << ", " << c.threads);
        const size_t n = countingTasks(c.reads, c.chunk, c.threads);
        EXPECT_EQ(n, c.want);
        if (c.chunk > 0 && c.reads > 0) {
            EXPECT_LE((c.reads + n - 1) / n, size_t(c.chunk));
        }
    }
}

TEST_F(QualCalRun, SameTableAtAnyThreadCountWindowAndSharding)
{
    const std::string base = dir.file("t1.table");
    ASSERT_EQ(driver(collect("-t 1", base)).status, 0);
    const std::string want = testutil::readFile(base);
    ASSERT_GT(want.size(), 10000u);
    // Every read group of the example has rows.
    EXPECT_NE(want.find("\nL1\tM\t"), std::string::npos);
    EXPECT_NE(want.find("\nL2\tM\t"), std::string::npos);

    struct Run {
        std::string name, args, algoArgs;
    } runs[] = {
        {"t8", "-t 8", ""},
        {"small windows", "-t 8 --traverse_param 10000/1000", ""},
        {"large windows", "-t 3 --traverse_param 1000000/1000", ""},
        {"small tasks", "-t 8", "--chunk_size 7"},
        {"walker alone", "-t 8", "--chunk_size 0"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        const std::string out = dir.file("t.table");
        ASSERT_EQ(driver(collect(r.args, out, r.algoArgs)).status, 0);
        EXPECT_TRUE(testutil::readFile(out) == want);
    }

    // Pieces that cut a contig, merged in another order.
    const char* pieces[] = {"--shard chrA:1-77777", "--shard chrA:77778-200000 --shard chrB:1-5000",
                            "--shard chrB:5001-100000"};
    std::string partials;
    for (int i = 0; i < 3; ++i) {
        const std::string p = dir.file('p' + std::to_string(i) + ".bin");
        ASSERT_EQ(driver(collect(std::string("-t 4 ") + pieces[i], p)).status, 0) << pieces[i];
        partials = ' ' + q(p) + partials;
    }
    const std::string merged = dir.file("merged.table");
    const Shell m = driver("--algo QualCal --merge " + q(merged) + partials);
    ASSERT_EQ(m.status, 0) << m.out;
    EXPECT_TRUE(testutil::readFile(merged) == want);

    // The plot of that table: one line per quality, context and cycle row.
    const std::string plot = dir.file("p.csv");
    ASSERT_EQ(driver("--algo QualCal --plot --after " + q(merged) + " --before " + q(base) + " " + q(plot)).status,
              0);
    const std::string csv = testutil::readFile(plot);
    EXPECT_EQ(csv.rfind("ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
                        "AverageReportedQuality,Accuracy,Recalibration\n",
                        0),
              0u);
    const size_t before = csv.find(",Before\n"), after = csv.find(",After\n");
    EXPECT_LT(before, after);
    EXPECT_NE(csv.find("L1,25,QualityScore,Base Substitution,"), std::string::npos);
    EXPECT_NE(csv.find("L2,45,QualityScore,Base Insertion,"), std::string::npos);
    EXPECT_NE(csv.find(",Context,Base Deletion,"), std::string::npos);
    EXPECT_NE(csv.find("L1,-1,Cycle,Base Substitution,"), std::string::npos);
}

TEST_F(QualCalRun, RefusedInputsLeaveNoOutput)
{
    const std::string out = dir.file("out.table");
    // A known-sites file over other contigs.
    const std::string other = dir.file("other.vcf.gz");
    testutil::writeFile(dir.file("other.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=1000>\n"
                                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                               "chrA\t10\t.\tA\tC\t.\t.\t.\n");
    int status = -1;
    testutil::run("bgzip " + q(dir.file("other.vcf")) + " && tabix -p vcf " + q(other), &status);
    ASSERT_EQ(status, 0);
    const std::string ref = " -r " + q(kEx + "ref.fa") + " -i " + q(kEx + "sample.bam") + " ";
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--algo QualCal", "QualCal: missing output file\n"},
        {ref + "--algo QualCal " + q(out) + " extra", "QualCal: extra argument after output\n"},
        {"--algo QualCal --merge --plot " + q(out) + " x", "QualCal: --merge and --plot options are mutally exclusive\n"},
        {"--algo QualCal --merge " + q(out), "QualCal: no partial files for merge\n"},
        {ref + "--algo QualCal --merge " + q(out) + " x", "QualCal: --merge must not have input reference or bam files\n"},
        {ref + "--algo QualCal --plot --before x " + q(out), "QualCal: --plot must not have input reference or bam files\n"},
        {"--algo QualCal --plot " + q(out), "QualCal: no input for plot\n"},
        {"--algo QualCal " + q(out),
         "QualCal: --merge or --plot option is expected, or missing input reference and bam files\n"},
        {ref + "--algo QualCal -k " + q(other) + " " + q(out),
         "QualCal: Contigs in vcf " + other + " are not compatible with reference\n"},
        {ref + "--algo QualCal --cycle_val_max 0 " + q(out), "QualCal: invalid cycle_val_max 0\n"},
        {ref + "--algo QualCal --cycle_val_max 12x " + q(out), "QualCal: invalid cycle_val_max 12x\n"},
        {"--algo QualCal --plot --after " + q(dir.file("none.table")) + " " + q(out),
         "Error: QualCal failed to load table file " + dir.file("none.table") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Shell r = driver(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_FALSE(exists(out));
    }

    // Reads longer than the cycle bound fail the run, naming the option.
    const Shell r = driver(collect("-t 2", out, "--cycle_val_max 50"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("please use the --cycle_val_max argument"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(out));

    // A reference that cannot be read where reads lie fails the run rather
    // than leaving their shard uncounted: cut short of its index, it is
    // refused when it opens.
    const std::string cut = dir.file("cut.fa");
    testutil::writeFile(cut, testutil::readFile(kEx + "ref.fa").substr(0, 100000));
    testutil::writeFile(cut + ".fai", testutil::readFile(kEx + "ref.fa.fai"));
    const Shell c = driver("-t 2 -r " + q(cut) + " -i " + q(kEx + "sample.bam") + " --algo QualCal " + q(out));
    EXPECT_NE(c.status, 0);
    EXPECT_NE(c.out.find("Index file " + cut + ".fai does not match " + cut + ": "), std::string::npos) << c.out;
    EXPECT_FALSE(exists(out));
}

// BI and BD of another type than a string (valid SAM) hold no base
// qualities: the count takes such a read as one without them and says so,
// counted. The read is htslib-test's "Jim" of auxf#values.sam, given
// qualities and a read group.
TEST_F(QualCalRun, BaseQualityTagsOfOtherTypesCountAsAbsent)
{
    const std::string ref = "/usr/share/htslib-test/test/auxf.fa";
    const std::string sam = dir.file("jim.sam"), bam = dir.file("jim.bam"), out = dir.file("jim.table");
    const std::string arrays = "\tBI:B:I,0,2147483647,2147483648,4294967295\tBD:B:c,1,2";
    std::string tables[2];
    for (int withArrays : {1, 0}) {
        SCOPED_TRACE(withArrays);
        testutil::writeFile(sam, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:Sheila\tLN:20\n"
                                 "@RG\tID:ID\tSM:foo\tPL:ILLUMINA\n"
                                 "Jim\t0\tSheila\t11\t60\t10M\t*\t0\t0\tAAAAAAAAAA\tIIIIIIIIII\tRG:Z:ID" +
                                     (withArrays ? arrays : "") + "\n");
        int status = -1;
        testutil::run("samtools view -b -o " + q(bam) + " " + q(sam) + " && samtools index " + q(bam), &status);
        ASSERT_EQ(status, 0);
        const Shell r = driver("-t 2 -r " + q(ref) + " -i " + q(bam) + " --algo QualCal " + q(out));
        ASSERT_EQ(r.status, 0) << r.out;
        const char* const said[] = {
            "Warning: read Jim has a BI field of type B:I, not a string of base qualities; treated as absent\n",
            "Warning: read Jim has a BD field of type B:c, not a string of base qualities; treated as absent\n",
            "Warning: BI/BD fields that are not strings of base qualities, treated as absent: 2\n",
        };
        for (const char* line : said) EXPECT_EQ(r.out.find(line) != std::string::npos, withArrays == 1) << r.out;
        tables[withArrays] = testutil::readFile(out);
    }
    EXPECT_FALSE(tables[0].empty());
    EXPECT_EQ(tables[0], tables[1]);
}

TEST_F(QualCalRun, MergeRefusesTruncatedAndForeignPartialsAndKeepsTheOldTable)
{
    const std::string a = dir.file("a.bin"), b = dir.file("b.bin"), cut = dir.file("cut.bin");
    ASSERT_EQ(driver(collect("-t 2 --shard chrA", a)).status, 0);
    ASSERT_EQ(driver(collect("-t 2 --shard chrB", b, "--cycle_val_max 300")).status, 0);
    testutil::writeFile(cut, testutil::readFile(a).substr(0, 100000));
    const std::string out = dir.file("merged.table");
    testutil::writeFile(out, "earlier table\n");
    struct Case {
        std::string partials, message;
    } cases[] = {
        {q(a) + " " + q(cut), "File " + cut + " terminated unexpectedly\n"},
        {q(a) + " " + q(b), "Error: partial table " + b +
                                " cannot be merged: it was made with maximum_cycle_value 300, the partials before "
                                "it with 500\n"},
        {q(a) + " " + q(dir.file("missing.bin")), "Error: Failed to open file " + dir.file("missing.bin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partials);
        const Shell r = driver("--algo QualCal --merge " + q(out) + " " + c.partials);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(testutil::readFile(out), "earlier table\n");
    }
}

// The output name left out: the first partial would become the table of the
// others. Refused before anything is read or written; a text table already
// at the output is still replaced.
TEST_F(QualCalRun, MergeRefusesAPartialAsItsOutput)
{
    const std::string a = dir.file("a.bin"), b = dir.file("b.bin"), out = dir.file("merged.table");
    ASSERT_EQ(driver(collect("-t 2 --shard chrA", a)).status, 0);
    ASSERT_EQ(driver(collect("-t 2 --shard chrB", b)).status, 0);
    const std::string partial = testutil::readFile(a);
    const Shell r = driver("--algo QualCal --merge " + q(a) + " " + q(b));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("QualCal output and --merge: output file " + a +
                         " is a partial table like the files to merge; name the merged table first, then the "
                         "partial files\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(testutil::readFile(a) == partial);
    testutil::writeFile(out, "earlier table\n");
    ASSERT_EQ(driver("--algo QualCal --merge " + q(out) + " " + q(a) + " " + q(b)).status, 0);
    EXPECT_NE(testutil::readFile(out), "earlier table\n");
}

} // namespace
