// CNV through the driver: the option and run-check messages, the target
// set-up (padding, merging, splitting, names), the sample columns, the
// per-target counts against hand-placed reads and against samtools, the same
// table at any thread count and shard size, and the refusals (message,
// non-zero exit, no table left, an existing file untouched).
//
// Data: a random two-contig reference and SAM files written by the fixture
// below, made into BAMs with samtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "TestUtil.h"
#include "algo/cnv/pon/CoverageTable.h"
#include "algo/cnv/pon/Hdf5File.h"
#include "algo/cnv/pon/PanelOfNormals.h"
#include "algo/cnv/pon/Svd.h"
#include "tests/algo/cnv/pon/PanelFixture.h"

namespace fs = std::filesystem;

namespace {

using testutil::Shell;
using testutil::sh;

// Commands are built as plain strings with pipes, redirections and && in them, so paths are passed
// through here before they are joined into one.
std::string q(const std::string& s) { return testutil::shq(s); }

// Lengths of the two contigs. The FASTA writer and the @SQ lines of samText both use them, so
// reference and BAM headers agree; hand-written target and read positions in the tests have to
// stay below them.
const uint32_t kC1 = 30000, kC2 = 20000;

// One alignment for samText. The strings are held as bare pointers, so rg and contig must point at
// text that outlives the vector, as string literals do. The read covers [pos, pos + len): pos 1900
// with len 100 ends at 2000, which is no longer part of it.
struct SamRead {
    const char* rg;
    const char* contig;
    uint32_t pos; // 0-based
    uint32_t len; // aligned bases, all M
    // SAM flag bits, written out unchanged. An unmapped read (0x4) still gets a contig, a position
    // and a CIGAR, so it lands inside a target and can be left out by its flag alone.
    int flag = 0;
};

// Builds a whole SAM file. Each group is a pair of read group id and sample name; the sample name
// is what ends up as a column of the count table, so two files whose groups differ in id but share
// the sample name feed the same column. Reads may come in any order because the file is sorted by
// samtools afterwards.
std::string samText(const std::vector<std::pair<const char*, const char*>>& groups, const std::vector<SamRead>& reads)
{
    std::string s = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:" + std::to_string(kC1) +
                    "\n@SQ\tSN:c2\tLN:" + std::to_string(kC2) + "\n";
    for (const auto& [id, sm] : groups) s += std::string("@RG\tID:") + id + "\tSM:" + sm + "\n";
    int n = 0;
    for (const SamRead& r : reads) {
        // SAM positions are 1-based, hence pos + 1. The sequence must be as long as the CIGAR's M
        // length, so it is filled with len copies of A; the bases need not match the reference,
        // and the quality is left as *.
        s += 'r' + std::to_string(n++) + "\t" + std::to_string(r.flag) + "\t" + r.contig + "\t" +
             std::to_string(r.pos + 1) + "\t60\t" + std::to_string(r.len) + "M\t*\t0\t0\t" + std::string(r.len, 'A') +
             "\t*\tRG:Z:" + r.rg + "\n";
    }
    return s;
}

// Reads every 37 bases with a few duplicates, QC failures and unmapped
// reads among them, of lengths 60 to 150.
std::vector<SamRead> tiledReads(const char* rg, uint32_t seed)
{
    std::vector<SamRead> reads;
    // A linear congruential sequence that wraps at 32 bits, so a seed gives the same reads on any
    // machine. The seed also sets the first position: 5, 11 and 23 are all below 37 and so shift
    // the three tilings against one another.
    uint32_t x = seed;
    for (const char* contig : {"c1", "c2"}) {
        // The second character of the name picks the length: '1' in c1, anything else means c2.
        const uint32_t length = contig[1] == '1' ? kC1 : kC2;
        // The margin of 200 bases keeps the longest read, 150 bases, inside the contig.
        for (uint32_t pos = seed % 37; pos + 200 < length; pos += 37) {
            x = x * 1103515245u + 12345u;
            int flag = 0;
            // The four tests run in order and a later hit replaces an earlier one, so a draw
            // divisible by both 11 and 13 ends as a QC failure and not as a duplicate. The last
            // one gives a supplementary read on the reverse strand, which carries none of the
            // duplicate, QC or unmapped bits.
            if ((x >> 16) % 11 == 0) flag = 0x400;
            if ((x >> 16) % 13 == 0) flag = 0x200;
            if ((x >> 16) % 17 == 0) flag = 0x4;
            if ((x >> 16) % 19 == 0) flag = 0x800 | 0x10;
            // The remainder by 91 is 0 to 90, which gives lengths of 60 to 150.
            reads.push_back({rg, contig, pos, 60 + (x >> 20) % 91, flag});
        }
    }
    return reads;
}

// The reference and the BAMs are made once for the suite in dir_ and are only read by the tests.
// Each test writes into its own folder work_, and driver() runs there, so output names in the
// arguments can be relative and listing() shows exactly what the test and its runs left behind.
class CnvRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal. On failure dir_ stays empty, which SetUp turns into a
        // failed assertion.
        char tmpl[] = "/tmp/pel_cnv_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        // Without samtools no data is made at all; SetUp then skips each test before it touches a
        // file.
        if (dir_.empty() || !testutil::haveTool("samtools")) return;
        std::string fa = ">c1\n";
        uint32_t x = 7;
        for (uint32_t contig = 0; contig < 2; ++contig) {
            if (contig) fa += ">c2\n";
            const uint32_t n = contig ? kC2 : kC1;
            for (uint32_t i = 0; i < n; ++i) {
                // Again a fixed pseudo-random sequence, so the reference is the same in each run.
                // The base comes from the top two bits (x >> 30 is 0 to 3) because the low bits of
                // such a generator repeat after a short period.
                x = x * 1664525u + 1013904223u;
                fa += "ACGT"[x >> 30];
                // An indexed FASTA needs equal line lengths within a contig, except for the last
                // line. Both conditions hold at once for the last base of c1 (29999 % 60 is 59),
                // and the single test then writes one newline, not an empty line. c2 ends with a
                // line of 20 bases.
                if (i % 60 == 59 || i + 1 == n) fa += '\n';
            }
        }
        testutil::writeFile(dir_ + "/ref.fa", fa);
        sh("samtools faidx " + q(dir_ + "/ref.fa"));
        // Writes name.sam and turns it into a sorted, indexed name.bam. The lambda needs no
        // capture since dir_ is static. The && keeps samtools index from running on the result of
        // a failed sort.
        auto bam = [](const std::string& name, const std::string& sam) {
            const std::string s = dir_ + "/" + name + ".sam";
            testutil::writeFile(s, sam);
            sh("samtools sort -o " + q(dir_ + "/" + name + ".bam") + " " + q(s) + " 2>/dev/null && samtools index " +
               q(dir_ + "/" + name + ".bam"));
        };
        // One file for sample S2 and two for S10. The two S10 files have different read group ids
        // but the same sample name, so a run over all three has to give two columns and add up the
        // counts of s10a and s10b.
        bam("s2", samText({{"r1", "S2"}}, tiledReads("r1", 5)));
        bam("s10a", samText({{"r2", "S10"}}, tiledReads("r2", 11)));
        bam("s10b", samText({{"r3", "S10"}}, tiledReads("r3", 23)));
        // Hand-placed reads for the counting cases (targets in Counting).
        bam("cases", samText({{"r1", "S2"}}, {
                                                 {"r1", "c1", 1900, 100},          // ends at P's start
                                                 {"r1", "c1", 2050, 100},          // over P and Q
                                                 {"r1", "c1", 5050, 30},           // R
                                                 {"r1", "c1", 5060, 30, 0x400},    // R, duplicate
                                                 {"r1", "c1", 5070, 30, 0x4},      // R, unmapped
                                                 {"r1", "c1", 5080, 30, 0x200},    // R, QC failure
                                                 {"r1", "c1", 5090, 30, 0x100},    // R, secondary
                                                 {"r1", "c2", 1900, 1200},         // long, from shard [0, 2000)
                                             }));
    }
    static void TearDownTestSuite()
    {
        // The error code overload keeps a failed removal from throwing out of the tear-down, and
        // the test on dir_ avoids calling remove_all with an empty path.
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        // The skip has to come first: it returns from SetUp, so a machine without samtools reports
        // skipped tests and never runs one against data that was not made.
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
        ASSERT_FALSE(dir_.empty());
        // The test's own name is the folder name. Names are unique within the suite, so each test
        // starts with an empty folder and may compare listing() with a complete list.
        work_ = dir_ + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
    }

    // Standard error and exit status of a driver run in the work folder.
    Shell driver(const std::string& args) const
    {
        // The order of the redirections matters: standard error is first sent to where standard
        // output goes, the captured stream, and only then is standard output discarded. Swapped,
        // both would end in /dev/null and the message checks would see nothing.
        return sh("cd " + q(work_) + " && " + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
    }
    std::string in(const std::string& bams) const
    {
        // The result starts with a blank and has none at the end, so it can follow options such as
        // "-t 4" directly, while what comes after it has to bring its own blank. The names are
        // split at white space and each becomes one -i option: "s2 s10a" gives two.
        std::string s = " -r " + q(dir_ + "/ref.fa");
        std::istringstream names(bams);
        for (std::string b; names >> b;) s += " -i " + q(dir_ + "/" + b + ".bam");
        return s;
    }
    std::string bed(const char* name, const std::string& text) const
    {
        // Overwrites a file of the same name, which the loops over several target lists rely on.
        // The returned path is absolute and not quoted; callers pass it through q().
        testutil::writeFile(work_ + "/" + name, text);
        return work_ + "/" + name;
    }
    // Table rows without the two comment lines.
    std::string table(const std::string& file) const
    {
        const std::string t = testutil::readFile(work_ + "/" + file);
        // The rows are taken from the column header on. If there is no header the whole text comes
        // back, so that a comparison fails and shows what the file really held.
        const size_t at = t.find("contig\t");
        return at == std::string::npos ? t : t.substr(at);
    }
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
        // directory_iterator gives no particular order, so the names are sorted to be comparable
        // with literal lists. Subfolders are listed as well.
        std::sort(names.begin(), names.end());
        return names;
    }

    // targets.tsv (the counts of kFiveTargets in bams) and pon.h5, a panel
    // over its targets (writePanelFor).
    void makePanel(const std::string& bams) const;

    // Static because the suite's static set-up and tear-down use it as well as the tests; inline
    // allows the definition inside the class.
    static inline std::string dir_;
    std::string work_;
};

// Five targets are accepted where four are refused (see TargetSetUp). Each is 100 bases wide and
// so 600 wide with the default padding of 250: A becomes [750, 1350). They lie far enough apart
// that the padded targets do not touch, and 600 bases are not split at the default split size of
// 500.
const char* const kFiveTargets = "c1\t1000\t1100\tA\nc1\t4000\t4100\tB\nc1\t8000\t8100\tC\nc2\t1000\t1100\tD\n"
                                 "c2\t6000\t6100\tE\n";

TEST_F(CnvRun, OptionCasesThatPass)
{
    const std::string t = " --target " + q(bed("t.bed", kFiveTargets));
    struct Case {
        std::string options;
        std::string firstRow; // "" when not checked
    };
    // The expected rows follow from A at [1000, 1100). The padding text may be hexadecimal (0x10
    // is 16, so 984 to 1116), octal (010 is 8, so 992 to 1108) or carry a trailing unit (25bp is
    // 25, so 975 to 1125). A split size of 10 cuts [750, 1350) into pieces, the first being [750,
    // 760) named A_0. Some option sets sit on a limit: nmin 5 is just above 4 * kmax for kmax 1,
    // and alpha 1 with nperm 1000 gives exactly the 1000 rejections still allowed.
    const std::vector<Case> cases = {
        {"--nmin 101", "c1\t750\t1350\tA\t"},
        {"--target_min_split 10", "c1\t750\t760\tA_0\t"},
        {"--target_min_split -1", "c1\t750\t1350\tA\t"},
        {"--target_padding 0x10", "c1\t984\t1116\tA\t"},
        {"--target_padding 25bp", "c1\t975\t1125\tA\t"},
        {"--target_padding 010", "c1\t992\t1108\tA\t"},
        {"--undo_splits prune", ""},
        {"--undo_splits sdundo --undo_SD 1 --nperm 100 --min_target_per_segment 5 --truncate_percentile 49", ""},
        {"--alpha 1e-3 --trim 0.1 --kmax 1 --nmin 5 --num_eigen_samples -5 --no_qc", ""},
        // The ends of the segmentation ranges and of what is quick enough.
        {"--alpha 0 --trim 0.499 --undo_prune 0 --nperm 1000000", ""},
        {"--alpha 1 --nperm 1000 --trim 1e-9", ""},
    };
    for (const Case& c : cases) {
        const Shell r = driver(in("s2") + " --algo CNV --create_coverage" + t + " " + c.options + " out.tsv");
        ASSERT_EQ(r.status, 0) << c.options << "\n" << r.out;
        if (!c.firstRow.empty()) {
            const std::string rows = table("out.tsv");
            // The compare starts after the header line and stops at the length of the expected
            // prefix. The prefix ends with a tab, so the name has to match in full while the count
            // behind it is left open.
            EXPECT_EQ(rows.substr(rows.find('\n') + 1, c.firstRow.size()), c.firstRow) << c.options;
        }
    }
}

TEST_F(CnvRun, RunCheckMessages)
{
    // Stands for an output file of an earlier run. A refused run must leave its content alone,
    // which shows that the checks come before the output is opened for writing.
    testutil::writeFile(work_ + "/keep.txt", "old\n");
    const std::string t = " --target " + q(bed("t.bed", kFiveTargets));
    const std::string cnv = in("s2") + " --algo CNV";
    struct Case {
        std::string args;
        std::string message;
    };
    // Messages are compared as literal text. Where a command line breaks two rules, the message
    // shows which is tested first: kmax -3 with nmin -1 reports kmax. The echoed text is what the
    // user typed, such as 0.01x or 1e999. For alpha 0.3 the default nperm of 10000 gives 3000
    // rejections, above the limit of 1000. The last case gets past the option checks and fails on
    // opening the panel.
    const std::vector<Case> cases = {
        {cnv + " --create_coverage" + t + " --nmin 100 keep.txt", "CNV: nmin should be larger than 4 * kmax.\n"},
        {cnv + " --create_coverage" + t + " --target_min_split 9 keep.txt",
         "CNV: Split size is too small to be feasible for CNV.\n"},
        {cnv + " --create_coverage" + t + " --target_min_split -2 keep.txt",
         "Error: CNV: target_min_split value -2 is not an integer >= -1.\n"},
        {cnv + " --create_coverage" + t + " --target_padding -1 keep.txt",
         "Error: CNV: target_padding value -1 is not an integer >= 0.\n"},
        {cnv + " --create_coverage" + t + " --target_padding x keep.txt", "Error: CNV: Invalid target_padding value x.\n"},
        {cnv + " --create_coverage" + t + " --kmax 9999999999 keep.txt",
         "Error: CNV: kmax value 9999999999 is not an integer >= 1.\n"},
        // Segmentation settings, checked before the read pass.
        {cnv + " --create_coverage" + t + " --kmax -3 --nmin -1 keep.txt", "Error: CNV: kmax value -3 is not an integer >= 1.\n"},
        {cnv + " --create_coverage" + t + " --nmin -1 keep.txt", "Error: CNV: nmin value -1 is not an integer >= 5.\n"},
        {cnv + " --create_coverage" + t + " --alpha nan keep.txt", "Error: CNV: Invalid alpha value nan.\n"},
        {cnv + " --create_coverage" + t + " --alpha 0.01x keep.txt", "Error: CNV: Invalid alpha value 0.01x.\n"},
        {cnv + " --create_coverage" + t + " --alpha -1 keep.txt",
         "Error: CNV: alpha value -1 is out of range [0.000000, 1.000000].\n"},
        {cnv + " --create_coverage" + t + " --alpha 2 keep.txt",
         "Error: CNV: alpha value 2 is out of range [0.000000, 1.000000].\n"},
        {cnv + " --create_coverage" + t + " --trim 0.5 keep.txt",
         "Error: CNV: trim value 0.5 is out of range (0.000000, 0.500000).\n"},
        {cnv + " --create_coverage" + t + " --trim 0 keep.txt",
         "Error: CNV: trim value 0 is out of range (0.000000, 0.500000).\n"},
        {cnv + " --create_coverage" + t + " --undo_prune -0.1 keep.txt",
         "Error: CNV: undo_prune value -0.1 is not a double >= 0.000000.\n"},
        {cnv + " --create_coverage" + t + " --neutral_threshold inf keep.txt",
         "Error: CNV: neutral_threshold value inf is out of range.\n"},
        {cnv + " --create_coverage" + t + " --nperm 2147483647 keep.txt",
         "CNV: nperm 2147483647 would take unreasonably long: a test may draw nperm permutations; at most 1000000.\n"},
        {cnv + " --create_coverage" + t + " --alpha 0.3 keep.txt",
         "CNV: nperm 10000 with alpha 0.3 would take unreasonably long: the permutation tests' stopping boundaries are "
         "built for nperm * alpha = 3000 rejections; at most 1000.\n"},
        {cnv + " --create_coverage" + t + " --truncate_percentile 60 keep.txt",
         "Error: CNV: truncate_percentile value 60 is out of range [0.000000, 49.000000].\n"},
        {cnv + " --create_coverage" + t + " --min_median_target_percentile abc keep.txt",
         "Error: CNV: Invalid min_median_target_percentile value abc.\n"},
        {cnv + " --create_coverage" + t + " --alpha 1e999 keep.txt", "Error: CNV: alpha value 1e999 is out of range [0.000000, 1.000000].\n"},
        {cnv + " --create_coverage" + t + " --nperm 50 keep.txt", "Error: CNV: nperm value 50 is not an integer >= 100.\n"},
        {cnv + " --create_coverage" + t + " --min_target_per_segment 6 keep.txt",
         "Error: CNV: min_target_per_segment value 6 is out of range [2, 5].\n"},
        {cnv + " --create_coverage" + t + " --undo_splits none keep.txt",
         "CNV: undoSplits option can only be 'prune' or 'sdundo'.\n"},
        {cnv + " --create_coverage" + t + " --coverage keep.txt keep.txt",
         "CNV: No need to specify --target when coverage file is specified.\n"},
        {cnv + t + " --pon p.h5 keep.txt",
         "CNV: No need to specify --target when Panel of Normal (PoN) file is specified.\n"},
        {cnv + " --create_coverage keep.txt", "CNV: missing target file.\n"},
        {cnv + " --create_coverage" + t, "CNV: missing output file\n"},
        {cnv + " --create_coverage" + t + " a.tsv b.tsv", "CNV: extra argument after output\n"},
        {" -i " + q(dir_ + "/s2.bam") + " --algo CNV --create_coverage" + t + " keep.txt", "CNV: missing reference\n"},
        {cnv + " --create_pon --pon p.h5 keep.txt",
         "CNV: You should not define input Panel of Normals(PoN) file to create PoN.\n"},
        {cnv + t + " keep.txt",
         "CNV: You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create "
         "Panel of Normals.\n"},
        {" -r " + q(dir_ + "/ref.fa") + " --algo CNV --create_coverage" + t + " keep.txt",
         "CNV: You need to specify either the input BAM file(s) or input target weight file (use --coverage algo "
         "option).\n"},
        {cnv + " --create_coverage --read_flag_mask drop=bogus" + t + " keep.txt",
         "Error: read_flag_mask: Invalid value \"drop=bogus\""},
        {cnv + " --create_pon" + t + " keep.txt",
         "ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples."},
        {cnv + " --pon p.h5 keep.txt", "Error: CNV: Failed to open file p.h5: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const Shell r = driver(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        // A substring search, because standard error may hold other lines as well.
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(testutil::readFile(work_ + "/keep.txt"), "old\n") << c.args;
        // The complete folder is compared, so a table, a temporary file or a processed.bed left by
        // a refused run fails the test too. t.bed is there because the target list was written
        // before the first run.
        EXPECT_EQ(listing(), (std::vector<std::string>{"keep.txt", "t.bed"})) << c.args;
    }
}

TEST_F(CnvRun, SettingsEchoAndOutputNames)
{
    const std::string t = " --target " + q(bed("t.bed", kFiveTargets));
    Shell r = driver(in("s2") + " --algo CNV --create_coverage --debug 1" + t + " out.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    // Most of these lines are the defaults, since the command line sets none of the numbers. With
    // --create_coverage alone the count table is the output itself, so output file and
    // targetWeights show the same name.
    for (const char* line : {"target = ", "padding = 250.\n", "split size = 500.\n", "createPON = False.\n",
                             "pon = .\n", "minTargetMedianPercentile = 25.\n", "max_zero_percentile_by_sample = 2.\n",
                             "max_Zero_percentile_by_target = 5.\n", "outlier_sample_median_percentile = 2.5.\n",
                             "truncate_percentile = 0.1.\n", "numEigenSamples = -1.\n", "output file = out.tsv.\n",
                             "targetWeights = out.tsv.\n", "Sample list (total 1):\n1. S2\n", "Target list (total 5).\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find("cmdline = "), std::string::npos);
    EXPECT_TRUE(fs::exists(work_ + "/processed.bed"));
    // With both create options the table goes beside the panel, never over it.
    r = driver(in("s2") + " --algo CNV --create_coverage --create_pon --debug 1" + t + " pon.h5");
    // Only the echoed names are looked at and not the exit status: a panel from the single sample
    // s2 is refused, as RunCheckMessages shows.
    EXPECT_NE(r.out.find("targetWeights = pon.h5.targetWeights.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("createPON = True.\n"), std::string::npos) << r.out;
    // Without debug: no echo, no processed.bed.
    fs::remove(work_ + "/processed.bed");
    r = driver(in("s2") + " --algo CNV --create_coverage" + t + " out2.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("padding = "), std::string::npos);
    // The two lines have to follow each other directly, which shows that the numbered sample names
    // are printed only with debug on.
    EXPECT_NE(r.out.find("Sample list (total 1):\nTarget list (total 5).\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(work_ + "/processed.bed"));
}

TEST_F(CnvRun, TargetSetUp)
{
    // With 250 bases of padding T1 becomes [750, 1750) and splits into two pieces of 500. A
    // becomes [2750, 3350) and B [3250, 3850); they overlap, so they merge into A|B of 1100 bases,
    // which splits into two pieces of 550 at 3300. C, D and E are 600 wide and stay whole, without
    // a number after the name.
    const std::string targets = "c1\t1000\t1500\tT1\nc1\t3000\t3100\tA\nc1\t3500\t3600\tB\nc1\t6000\t6100\tC\n"
                                "c1\t8000\t8100\tD\nc2\t1000\t1100\tE\n";
    const std::string t = " --target " + q(bed("t.bed", targets));
    Shell r = driver(in("s2") + " --algo CNV --create_coverage --debug 1" + t + " out.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::readFile(work_ + "/processed.bed"),
              "c1\t750\t1250\tT1_0\nc1\t1250\t1750\tT1_1\nc1\t2750\t3300\tA|B_0\nc1\t3300\t3850\tA|B_1\n"
              "c1\t5750\t6350\tC\nc1\t7750\t8350\tD\nc2\t750\t1350\tE\n");
    // A split size of -1 turns off both splitting and merging. T1 stays one target of 1000 bases,
    // and A and B keep their names; their overlap [3250, 3350) is divided in the middle, at 3300,
    // so that the targets still do not overlap.
    r = driver(in("s2") + " --algo CNV --create_coverage --debug 1 --target_min_split -1" + t + " out.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::readFile(work_ + "/processed.bed"),
              "c1\t750\t1750\tT1\nc1\t2750\t3300\tA\nc1\t3300\t3850\tB\nc1\t5750\t6350\tC\nc1\t7750\t8350\tD\n"
              "c2\t750\t1350\tE\n");

    // Refusals of the target list.
    testutil::writeFile(work_ + "/keep.txt", "old\n");
    struct Case {
        std::string bedText;
        std::string message;
    };
    const std::string longName(300, 'N');
    // The list with the contig cZ has four usable targets, one too few, because a contig the
    // reference lacks does not count; cZ alone leaves none. The long name checks that a message
    // carries all 300 characters. The last case has an empty message, which is found in any text,
    // so it checks the failure and the untouched output but no wording.
    const std::vector<Case> cases = {
        {"c1\t1000\t1100\tX\nc1\t5000\t5100\tY\nc1\t9000\t9100\tX\nc2\t100\t200\tZ\nc2\t5000\t5100\tW\n",
         "Target name X is not unique."},
        {"c1\t1000\t1100\t" + longName + "\nc1\t5000\t5100\t" + longName + "\n", "Target name " + longName + " is not unique."},
        {"c1\t1000\t1100\tA\nc1\t5000\t5100\tB\nc1\t9000\t9100\tC\nc2\t100\t200\tD\ncZ\t5000\t5100\tW\n",
         "Need more target probes for CNV calling."},
        {"cZ\t5000\t5100\tW\n", "Target file does not contain any valid entries."},
        {"c1\t1000\t1100\tA\nc1\t5000\t5100\nc1\t9000\t9100\tC\nc2\t100\t200\tD\nc2\t5000\t5100\tW\n",
         "Target name cannot be empty in the input bed file. Exiting."},
        {"c1\t1000\t1100\tA\nc1\tabc\t5100\tB\n", ""},
    };
    for (const Case& c : cases) {
        const std::string b = bed("bad.bed", c.bedText);
        const Shell f = driver(in("s2") + " --algo CNV --create_coverage --target " + q(b) + " keep.txt");
        EXPECT_NE(f.status, 0) << c.bedText;
        EXPECT_NE(f.out.find(c.message), std::string::npos) << c.bedText << "\n" << f.out;
        EXPECT_EQ(testutil::readFile(work_ + "/keep.txt"), "old\n");
    }
    Shell f = driver(in("s2") + " --algo CNV --create_coverage --target nosuch.bed keep.txt");
    EXPECT_NE(f.status, 0);
    EXPECT_NE(f.out.find("CNV: Failed to load target file nosuch.bed"), std::string::npos) << f.out;

    // A target on a contig the reference lacks is left out.
    const std::string b = bed("z.bed", std::string(kFiveTargets) + "cZ\t10\t20\tZ\n");
    // Six targets go in and the one on cZ is dropped, which leaves the five that are enough for a
    // run. The same contig in a list of five was refused above.
    r = driver(in("s2") + " --algo CNV --create_coverage --target " + q(b) + " out.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    // The name is searched with its tabs on both sides, so that it matches a whole column and not
    // a letter elsewhere in the table.
    EXPECT_EQ(table("out.tsv").find("\tZ\t"), std::string::npos);
    EXPECT_NE(r.out.find("Target list (total 5).\n"), std::string::npos);
}

TEST_F(CnvRun, SampleColumnsInByteOrder)
{
    const std::string t = " --target " + q(bed("t.bed", kFiveTargets));
    // Three files but two samples, as s10a and s10b both belong to S10. The order is by bytes and
    // not by number or by file: S10 comes before S2 because '1' is smaller than '2'. Other tests
    // depend on it when they take column 0 as S10 and column 1 as S2.
    const Shell r = driver(in("s2 s10a s10b") + " --algo CNV --create_coverage --debug 1" + t + " out.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Sample list (total 2):\n1. S10\n2. S2\n"), std::string::npos) << r.out;
    EXPECT_EQ(table("out.tsv").substr(0, table("out.tsv").find('\n')), "contig\tstart\tstop\tname\tS10\tS2");
}

// The counts of one run as target name -> one value per column.
std::map<std::string, std::vector<std::string>> countsOf(const std::string& tableText)
{
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(tableText);
    std::string line;
    // Drops the column header, so the text passed in has to start with it, as the result of
    // table() does.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        // Fields 0 to 3 are contig, start, stop and name; the rest are the sample columns. The
        // values stay text, so comparisons also cover how a number is written. A row with fewer
        // than four fields throws from at(), and a repeated name would replace the earlier row.
        out[f.at(3)] = std::vector<std::string>(f.begin() + 4, f.end());
    }
    return out;
}

TEST_F(CnvRun, CountingCases)
{
    // P and Q touch; M starts 1001 (M0: 1000) bases after the shard [0, 2000)
    // of c2 in which the long read starts.
    const std::string base = "c1\t2000\t2100\tP\nc1\t2100\t2200\tQ\nc1\t5000\t5100\tR\nc1\t9000\t9100\tS\n";
    // No padding and no splitting, so the targets stay at the positions in the text and the
    // overlaps can be worked out by hand.
    const std::string raw = " --target_padding 0 --target_min_split -1 ";
    struct Case {
        std::string bedText;
        std::string options;
        std::map<std::string, std::string> counts;
    };
    // The read over [1900, 2000) stops where P starts and does not count; the one over [2050,
    // 2150) counts once in P and once in Q. R holds five reads, of which the plain and the
    // secondary one count, giving 2. Passing duplicates makes it 3, dropping secondary reads makes
    // it 1, and passing UNMAP and QCFAIL changes nothing. The long read [1900, 3100) counts for M0
    // at 3000 but not for M at 3001.
    const std::vector<Case> cases = {
        {base + "c2\t3001\t3101\tM\n", "", {{"P", "1"}, {"Q", "1"}, {"R", "2"}, {"S", "0"}, {"M", "0"}}},
        {base + "c2\t3000\t3100\tM0\n", "", {{"P", "1"}, {"Q", "1"}, {"R", "2"}, {"M0", "1"}}},
        {base + "c2\t3001\t3101\tM\n", "--read_flag_mask pass=DUP", {{"R", "3"}}},
        {base + "c2\t3001\t3101\tM\n", "--read_flag_mask pass=UNMAP+QCFAIL", {{"R", "2"}}},
        {base + "c2\t3001\t3101\tM\n", "--read_flag_mask drop=SECONDARY", {{"R", "1"}}},
    };
    for (const Case& c : cases) {
        const std::string b = bed("t.bed", c.bedText);
        // The shard size is fixed here because the counts of M and M0 depend on where the long
        // read's shard ends: it ends at 2000, and a target is reached up to 1000 bases beyond
        // that.
        const Shell r = driver("--traverse_param 2000/2000" + in("cases") + " --algo CNV --create_coverage" + raw +
                               "--target " + q(b) + " " + c.options +
                               " out.tsv");
        ASSERT_EQ(r.status, 0) << c.options << r.out;
        const auto counts = countsOf(table("out.tsv"));
        for (const auto& [name, value] : c.counts) {
            // Asserted before at() is called, which would throw for an absent name. Only the
            // targets named in the case are compared, each with a single value since the file
            // holds one sample.
            ASSERT_TRUE(counts.count(name)) << name;
            EXPECT_EQ(counts.at(name), std::vector<std::string>{value}) << c.bedText << c.options << " " << name;
        }
    }
}

TEST_F(CnvRun, CountsEqualSamtoolsAtAnyShardSize)
{
    // T1, T2 and T3 overlap once padded ([250, 870), [650, 1650), [1250, 1850)), so merging and
    // splitting are part of the check. T7 and T9 lie so close to the ends of c2 that 250 bases of
    // padding would reach below 0 and beyond 20000.
    const std::string targets = "c1\t500\t620\tT1\nc1\t900\t1400\tT2\nc1\t1500\t1600\tT3\nc1\t7000\t7400\tT4\n"
                                "c1\t12000\t12300\tT5\nc1\t29000\t29700\tT6\nc2\t100\t300\tT7\nc2\t9000\t9200\tT8\n"
                                "c2\t19000\t19900\tT9\n";
    const std::string t = " --target " + q(bed("t.bed", targets));
    std::string first;
    // The single-threaded run comes first and sets the reference result. The other runs vary the
    // thread count and use shard sizes from 250 to 1000000, most of them not multiples of anything
    // in the targets, so that shard borders fall inside targets and reads.
    for (const char* args : {"-t 1", "-t 8", "-t 8 --traverse_param 1000000/1000", "-t 3 --traverse_param 3000/700",
                             "-t 4 --traverse_param 7777/333", "-t 2 --traverse_param 1001/1000",
                             "-t 8 --traverse_param 250/100", "-t 4 --traverse_param 12345/678"}) {
        const Shell r = driver(std::string(args) + in("s2 s10a s10b") + " --algo CNV --create_coverage --debug 1" + t +
                               " out.tsv");
        ASSERT_EQ(r.status, 0) << args << r.out;
        // The whole file is compared here, comment lines included, so nothing that depends on the
        // thread count or the shard size may be written into it.
        const std::string bytes = testutil::readFile(work_ + "/out.tsv");
        if (first.empty())
            first = bytes;
        else
            EXPECT_EQ(bytes, first) << args;
    }
    // The same with the targets as the traversal's intervals.
    const Shell r = driver("-t 4 --interval processed.bed" + in("s2 s10a s10b") + " --algo CNV --create_coverage" + t +
                           " iv.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::readFile(work_ + "/iv.tsv"), first);

    // Each column against samtools bedcov over that sample's files.
    auto bedcov = [&](const std::string& bams) {
        // With -c, bedcov adds a read count for each file after the depth columns. For two files a
        // line has 4 + 2 + 2 fields, so n is 2 and fields 7 and 8 are summed. By default bedcov
        // skips unmapped, secondary, QC-failed and duplicate reads; -g SECONDARY brings the
        // secondary ones back, which matches the driver's default counting.
        return sh("cd " + q(work_) + " && samtools bedcov -c -g SECONDARY processed.bed " + bams +
                  " | awk -F'\\t' '{n=(NF-4)/2; s=0; for (i=5+n; i<=NF; i++) s+=$i; print $4 \"\\t\" s}'")
            .out;
    };
    const std::string s2 = bedcov(q(dir_ + "/s2.bam"));
    const std::string s10 = bedcov(q(dir_ + "/s10a.bam") + " " + q(dir_ + "/s10b.bam"));
    const auto counts = countsOf(table("out.tsv"));
    std::istringstream a(s2), b(s10);
    std::string la, lb;
    int rows = 0;
    // Both outputs come from the same processed.bed, so their lines run in step and the name taken
    // from one is good for both.
    while (std::getline(a, la) && std::getline(b, lb)) {
        const std::string name = la.substr(0, la.find('\t'));
        ASSERT_TRUE(counts.count(name)) << name;
        EXPECT_EQ(counts.at(name)[1], la.substr(la.find('\t') + 1)) << name << " S2";
        EXPECT_EQ(counts.at(name)[0], lb.substr(lb.find('\t') + 1)) << name << " S10";
        ++rows;
    }
    // Each target of the table was compared, not just those up to the point where one of the
    // outputs ended. The next line rules out that both sides were empty.
    EXPECT_EQ(rows, int(counts.size()));
    EXPECT_GT(rows, 5);
}

TEST_F(CnvRun, CoverageFileInput)
{
    const std::string t = " --target " + q(bed("t.bed", kFiveTargets));
    Shell r = driver(in("s2") + " --algo CNV --create_coverage" + t + " counted.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    // Without reads the file's values are the counts.
    r = driver(" -r " + q(dir_ + "/ref.fa") + " --algo CNV --create_coverage --coverage counted.tsv again.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    // The table read from a file and written again is identical byte for byte, so the round trip
    // changes neither the targets nor the way the numbers are written. Padding is not applied a
    // second time.
    EXPECT_EQ(testutil::readFile(work_ + "/again.tsv"), testutil::readFile(work_ + "/counted.tsv"));
    EXPECT_NE(r.out.find("Target list (total 5).\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Sample list"), std::string::npos);
    EXPECT_EQ(r.out.find("Contig c1:"), std::string::npos);
    // Exactly level 3 adds the targets per contig.
    r = driver(" -r " + q(dir_ + "/ref.fa") + " --algo CNV --create_coverage --debug 3 --coverage counted.tsv d3.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Contig c1: 3 targets.\nContig c2: 2 targets.\n"), std::string::npos) << r.out;

    // Reads counted over the file's targets, its columns appended; a contig
    // whose targets stand apart in the file is still counted whole.
    const std::string rows = table("counted.tsv");
    std::istringstream lines(rows);
    std::string header, l1, l2, l3, l4, l5;
    std::getline(lines, header);
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    std::getline(lines, l4);
    std::getline(lines, l5);
    // The counts of S2 under the name OLD, with the rows in the order D, A, E, C, B. The contigs
    // then alternate as c2, c1, c2, c1, c1, so the targets of a contig are neither together nor in
    // order of position.
    testutil::writeFile(work_ + "/shuffled.tsv", "contig\tstart\tstop\tname\tOLD\n" + l4 + "\n" + l1 + "\n" + l5 +
                                                     "\n" + l3 + "\n" + l2 + "\n");
    r = driver(in("s10a") + " --algo CNV --create_coverage --coverage shuffled.tsv both.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto both = countsOf(table("both.tsv"));
    const auto before = countsOf(rows);
    r = driver(in("s10a") + " --algo CNV --create_coverage" + t + " s10.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto s10 = countsOf(table("s10.tsv"));
    // The columns counted from reads come before those taken from the file.
    EXPECT_EQ(table("both.tsv").substr(0, table("both.tsv").find('\n')), "contig\tstart\tstop\tname\tS10\tOLD");
    for (const auto& [name, v] : before) {
        ASSERT_TRUE(both.count(name)) << name;
        // The first value has to equal the count of a separate run over the ordered target list,
        // the second the value from the file. Matching by name makes the test independent of the
        // row order of the output.
        EXPECT_EQ(both.at(name), (std::vector<std::string>{s10.at(name)[0], v[0]})) << name;
    }

    // Refusals of the coverage file.
    testutil::writeFile(work_ + "/keep.txt", "old\n");
    // Two broken headers: one stops after the four fixed columns and so has no sample, the other
    // comes only after a line of data.
    testutil::writeFile(work_ + "/short.tsv", "contig\tstart\tstop\tname\n");
    testutil::writeFile(work_ + "/early.tsv", "c1\t1\t2\tT\t3\ncontig\tstart\tstop\tname\tS\n");
    // Rows 6 and 7 (lines 7 and 8) of one name; row 3 cut short.
    std::string dup = rows, cut = rows;
    dup.replace(dup.find("\tE\t"), 3, "\tD\t");
    cut.erase(cut.find("\tB\t") + 2);
    testutil::writeFile(work_ + "/dup.tsv", dup);
    testutil::writeFile(work_ + "/cut.tsv", cut + "\n" + l3 + "\n");
    // Row 2's count made negative.
    std::string negative = rows;
    const size_t bEnd = negative.find('\n', negative.find("\tB\t"));
    // The count is the last field of B's row: it runs from behind the last tab before the line end
    // up to that line end.
    const size_t bCount = negative.rfind('\t', bEnd) + 1;
    negative.replace(bCount, bEnd - bCount, "-5");
    testutil::writeFile(work_ + "/negative.tsv", negative);
    for (const auto& [file, message] : std::vector<std::pair<std::string, std::string>>{
             {"short.tsv", "Incomplete header in the input file. short.tsv: line 1: 4 columns"},
             {"early.tsv", "Ill-constructed input data file. early.tsv: line 1: a data line before the column header."},
             {"nosuch.tsv", "Incorrect input target weights file. nosuch.tsv: cannot be opened, No such file or "
                            "directory"},
             {"negative.tsv", "negative.tsv: line 3: invalid read count \"-5\": not a finite number >= 0"},
             {"dup.tsv", "dup.tsv: line 6: Target name D is not unique. Line 5 names it too."},
             {"cut.tsv", "cut.tsv: line 3: 4 fields where the column header has 5; a row cut short."}}) {
        r = driver(" -r " + q(dir_ + "/ref.fa") + " --algo CNV --create_coverage --coverage " + file + " keep.txt");
        EXPECT_NE(r.status, 0) << file;
        EXPECT_NE(r.out.find(message), std::string::npos) << file << "\n" << r.out;
        EXPECT_EQ(testutil::readFile(work_ + "/keep.txt"), "old\n");
    }
}

TEST_F(CnvRun, RefusalsLeaveNoTable)
{
    testutil::writeFile(work_ + "/keep.txt", "old\n");
    const std::string t = " --target " + q(bed("t.bed", kFiveTargets));
    struct Case {
        std::string args;
        std::string message;
    };
    // The target files are written while this list is built, so noname.bed already exists when the
    // first case runs and belongs to the expected listing of all three. The folder nodir is not
    // created by the run either, or it would show up there.
    const std::vector<Case> cases = {
        {in("s2") + " --shard c1:1-100 --algo CNV --create_coverage" + t + " keep.txt",
         "Algo CNV does not support sharded traversal mode"},
        {in("s2") + " --algo CNV --create_coverage" + t + " nodir/out.tsv",
         "Error: CNV: Failed to open file nodir/out.tsv: No such file or directory"},
        {in("s2") + " --algo CNV --create_coverage --target " + q(bed("noname.bed", "c1\t10\t20\n")) + " keep.txt",
         "Target name cannot be empty in the input bed file. Exiting."},
    };
    for (const Case& c : cases) {
        const Shell r = driver(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(testutil::readFile(work_ + "/keep.txt"), "old\n") << c.args;
        EXPECT_EQ(listing(), (std::vector<std::string>{"keep.txt", "noname.bed", "t.bed"})) << c.args;
    }
}

TEST_F(CnvRun, HelpListsTheSixOptions)
{
    // Help is captured from both streams, so this does not go through driver(), which throws
    // standard output away.
    const Shell r = sh(std::string(PEL_DRIVER_PATH) + " --help algo CNV 2>&1");
    EXPECT_NE(r.out.find("Usage for CNV: Two algo modes: \n  1. Create Panel of Normal:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--algo CNV [algo_options] --target target.bed \\\n         --pon input_pon.h5 output_vcall\n"),
              std::string::npos);
    // The usage text above mentions options as well, so the search for hidden names is limited to
    // the option list. If its heading is absent, find gives npos and substr throws, which fails
    // the test. The blank after "--target " keeps --target_padding from passing for it.
    const std::string options = r.out.substr(r.out.find("Options for CNV:"));
    for (const char* shown : {"--target ", "--target_padding", "--target_min_split", "--create_pon", "--coverage", "--pon"})
        EXPECT_NE(options.find(shown), std::string::npos) << shown;
    for (const char* hidden : {"create_coverage", "nmin", "debug", "read_flag_mask", "dump_pon", "alpha"})
        EXPECT_EQ(options.find(hidden), std::string::npos) << hidden;
}

TEST_F(CnvRun, ExampleBamEqualsSamtoolsView)
{
    const std::string ex = std::string(PEL_SOURCE_DIR) + "/examples/";
    // Padded by 250, the first five targets are 650 to 900 bases wide and stay whole. The last
    // becomes [98750, 99750), exactly 1000 bases, and is split into two pieces of 500. That makes
    // the seven rows expected at the end.
    const std::string t = bed("ex.bed", "chrA\t1000\t1200\ta\nchrA\t50000\t50300\tb\nchrA\t120000\t120150\tc\n"
                                        "chrB\t3000\t3400\td\nchrB\t60000\t60200\te\nchrB\t99000\t99500\tf\n");
    const Shell r = driver("-t 4 -r " + q(ex + "ref.fa") + " -i " + q(ex + "sample.bam") +
                           " --algo CNV --create_coverage --debug 1 --target " + q(t) + " out.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto counts = countsOf(table("out.tsv"));
    std::istringstream bedLines(testutil::readFile(work_ + "/processed.bed"));
    int n = 0;
    for (std::string line; std::getline(bedLines, line); ++n) {
        std::istringstream f(line);
        std::string contig, name;
        uint64_t start = 0, stop = 0;
        f >> contig >> start >> stop >> name;
        // BED intervals are 0-based with an open end, samtools regions 1-based with both ends
        // included. So only the start moves by one: [750, 1450) becomes 751-1450.
        const std::string region = contig + ":" + std::to_string(start + 1) + "-" + std::to_string(stop);
        // 0x604 is 0x400 + 0x200 + 0x4: duplicates, QC failures and unmapped reads are left out,
        // while secondary and supplementary reads count. samtools prints the number with a line
        // end, which the comparison below adds to the table's value.
        const Shell v = sh("samtools view -c -F 0x604 " + q(ex + "sample.bam") + " " + region);
        EXPECT_EQ(counts.at(name)[0] + "\n", v.out) << region;
    }
    EXPECT_EQ(n, 7) << "the last target is split in two";
}

// A panel over the targets of a coverage table: 3 made-up normals.
void writePanelFor(const std::string& table, const std::string& path)
{
    // Reading the targets back from a table of the driver gives the panel the padded targets, A at
    // [750, 1350), and not those of the BED file.
    const auto counts = readCoverageTable(table, false, CoverageValues::kReadCounts);
    auto logNormals = cnvtest::makeMatrix(counts->targets, 3, 41, "N");
    auto fnt = cnvtest::makeMatrix(counts->targets, 3, 43, "N");
    auto panel = svd(*logNormals, 0);
    // The panel is given plain pointers into the two local matrices, so these must stay alive
    // until save() has written the file.
    panel->fntControlMatrix = fnt.get();
    panel->logNormals = logNormals.get();
    // Fixed values, one for each target: DumpPonWritesTheNineFiles expects the factor file to be
    // five lines of 2.
    panel->targetFactors.assign(size_t(counts->nRows), 2.0);
    panel->targetVariances.assign(size_t(counts->nRows), 0.5);
    panel->save(path);
}

void CnvRun::makePanel(const std::string& bams) const
{
    const std::string t = " --target " + q(bed("t.bed", kFiveTargets));
    // An ASSERT in a helper leaves only the helper, so tests call makePanel inside
    // ASSERT_NO_FATAL_FAILURE; otherwise they would go on without a panel.
    const Shell r = driver(in(bams) + " --algo CNV --create_coverage" + t + " targets.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    writePanelFor(work_ + "/targets.tsv", work_ + "/pon.h5");
}

TEST_F(CnvRun, PanelGivesTheTargets)
{
    ASSERT_NO_FATAL_FAILURE(makePanel("s2 s10a"));
    // Counted over the panel's targets: the same table.
    Shell r = driver(in("s2 s10a") + " --algo CNV --create_coverage --pon pon.h5 panel.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    // The targets from the panel are used as they are. If they were padded or split again, the
    // rows would differ from the table the panel was built on.
    EXPECT_EQ(testutil::readFile(work_ + "/panel.tsv"), testutil::readFile(work_ + "/targets.tsv"));
    EXPECT_NE(r.out.find("Target list (total 5).\n"), std::string::npos) << r.out;
    // A coverage table with the same targets passes, one without fails.
    r = driver(" -r " + q(dir_ + "/ref.fa") + " --algo CNV --create_coverage --pon pon.h5 --coverage targets.tsv c.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    testutil::writeFile(work_ + "/other.tsv", "contig\tstart\tstop\tname\tS\nc1\t1\t5\tX\t3\n");
    testutil::writeFile(work_ + "/keep.txt", "old\n");
    r = driver(" -r " + q(dir_ + "/ref.fa") + " --algo CNV --create_coverage --pon pon.h5 --coverage other.tsv keep.txt");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("ERROR: Target list in Coverage file does not match that in the Panel of Normals."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(testutil::readFile(work_ + "/keep.txt"), "old\n");
    // A calling run over the panel's targets: the counts, the normalised
    // values and the calls, plus the dump.
    r = driver(in("s2") + " --algo CNV --pon pon.h5 --dump_pon calls.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    // A calling run names its extra files after the output. The counts go to .targetWeights
    // because the output name itself holds the calls.
    for (const char* f : {"calls.txt", "calls.txt.targetWeights", "calls.txt.tn.tsv", "calls.txt.pon_singular.txt"})
        EXPECT_TRUE(fs::exists(work_ + "/" + f)) << f;
    const std::string calls = testutil::readFile(work_ + "/calls.txt");
    EXPECT_EQ(calls.substr(0, calls.find('\n') + 1),
              "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n");
}

TEST_F(CnvRun, DumpPonWritesTheNineFiles)
{
    ASSERT_NO_FATAL_FAILURE(makePanel("s2"));
    Shell r = driver(in("s2") + " --algo CNV --create_coverage --pon pon.h5 --dump_pon out.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    const PanelOfNormals panel(work_ + "/pon.h5");
    // %g gives up to six significant digits, so the expected texts below compare values as rounded
    // in the dump and not their full precision.
    auto g = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", v);
        return std::string(b);
    };
    auto matrixText = [&](const Matrix& m) {
        std::string s;
        for (int i = 0; i < m.nRows; ++i) {
            for (int j = 0; j < m.nCols; ++j) {
                if (j) s += '\t';
                s += g(m.get(i, j));
            }
            s += "\n";
        }
        return s;
    };
    // The caller states the number of values: 3 singular values for the three normals and 5
    // variances for the five targets.
    auto valuesText = [&](const std::vector<double>& v, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += g(v[i]) + "\n";
        return s;
    };
    // The dump lists 1-based starts with the stop unchanged, hence start + 1: target A at [750,
    // 1350) appears as 751 and 1350.
    auto targetsText = [](const std::vector<TargetPtr>& ts) {
        std::string s;
        for (const TargetPtr& x : ts)
            s += x->contig + "\t" + std::to_string(x->start + 1) + "\t" + std::to_string(x->stop) + "\t" + x->name + "\n";
        return s;
    };
    const std::vector<std::pair<std::string, std::string>> files = {
        {"out.tsv.pon_inverse.txt", matrixText(*panel.logNormalsPinv)},
        {"out.tsv.pon_reduced_counts.txt", matrixText(*panel.reducedPon)},
        {"out.tsv.pon_reduced_counts_inverse.txt", matrixText(*panel.reducedPonPinv)},
        {"out.tsv.pon_singular.txt", valuesText(panel.singularValues, 3)},
        {"out.tsv.pon_targetVar.txt", valuesText(panel.targetVariances, 5)},
        {"out.tsv.pon_targetFactor.txt", "2\n2\n2\n2\n2\n"},
        {"out.tsv.pon_logNormTargetList.txt", targetsText(panel.logNormals->targets)},
        {"out.tsv.pon_rawTargetList.txt", targetsText(panel.rawTargets)},
        {"out.tsv.pon_targetList.txt", targetsText(panel.fntControlMatrix->targets)},
    };
    for (const auto& [name, text] : files) EXPECT_EQ(testutil::readFile(work_ + "/" + name), text) << name;
    // The nine dump files plus four others: t.bed, targets.tsv and pon.h5 from makePanel, and
    // out.tsv. A tenth dump file would fail here.
    EXPECT_EQ(listing().size(), 4 + files.size());
    EXPECT_EQ(testutil::readFile(work_ + "/out.tsv.pon_rawTargetList.txt").substr(0, 14), "c1\t751\t1350\tA\n");
    // The dump may not overwrite the panel it shows.
    fs::copy_file(work_ + "/pon.h5", work_ + "/o.pon_inverse.txt");
    const std::string panelBytes = testutil::readFile(work_ + "/o.pon_inverse.txt");
    // With the output named o, the dump of the inverse matrix would be called o.pon_inverse.txt,
    // which is the panel being read. The run has to refuse this and leave the panel's bytes as
    // they were.
    r = driver(in("s2") + " --algo CNV --create_coverage --pon o.pon_inverse.txt --dump_pon o");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("--dump_pon"), std::string::npos) << r.out;
    EXPECT_EQ(testutil::readFile(work_ + "/o.pon_inverse.txt"), panelBytes);
}

TEST_F(CnvRun, BadPanelsAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(makePanel("s2"));
    Shell r;
    testutil::writeFile(work_ + "/keep.txt", "old\n");
    // Copies the good panel, applies one change to the copy and returns its name, so it can be
    // used directly inside the case list. The file is closed before returning because the driver
    // opens it next; pon.h5 itself stays unchanged for the other cases.
    auto changed = [&](const std::string& name, const std::function<void(Hdf5File&)>& change) {
        fs::copy_file(work_ + "/pon.h5", work_ + "/" + name, fs::copy_options::overwrite_existing);
        Hdf5File f(work_ + "/" + name, Hdf5File::Access::kReadWrite);
        change(f);
        f.close();
        return name;
    };
    // Returns a change for changed() that removes one data set. The path is captured as a pointer,
    // which is enough for the string literals passed here.
    auto drop = [](const char* path) {
        return [path](Hdf5File& f) { H5Ldelete(f.file().getId(), path, H5P_DEFAULT); };
    };
    const std::string bytes = testutil::readFile(work_ + "/pon.h5");
    // The first third still begins with the HDF5 signature, so the library recognises the file and
    // reports it as truncated. The table targets.tsv has no such signature and gives the other
    // message.
    testutil::writeFile(work_ + "/truncated.h5", bytes.substr(0, bytes.size() / 3));
    struct Case {
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {changed("nopinv.h5", drop("/log_normals_pinv/block0_values")),
         "Failed to load target count inverse matrix from Panel of Normals input file.\n"},
        {changed("noraw.h5", drop("/raw_targets/block0_values")),
         "Failed to load raw target list from Panel of Normals input file.\n"},
        {changed("resized.h5",
                 [](Hdf5File& f) {
                     // The old data set has to go before another is written under the same path.
                     // The new one has 2 values for a panel of 5 targets, so it can be read but
                     // does not fit.
                     H5Ldelete(f.file().getId(), "/target_variances/block0_values", H5P_DEFAULT);
                     const double v[2] = {1, 2};
                     writeDoubles(f, "/target_variances", "/target_variances/block0_values", v, 2);
                 }),
         "data set /target_variances/block0_values holds 2 values where 5 are expected."},
        {"truncated.h5", "Error: CNV: Failed to open file truncated.h5: H5Fopen failed (truncated file"},
        {"targets.tsv", "Error: CNV: Failed to open file targets.tsv: H5Fopen failed (file signature not found)"},
    };
    // Taken after the case list is built, since building it creates the altered panels. The runs
    // ask for --dump_pon too, so an unchanged listing also means that no part of a dump was
    // written.
    const auto before = listing();
    for (const Case& c : cases) {
        r = driver(in("s2") + " --algo CNV --create_coverage --dump_pon --pon " + c.file + " keep.txt");
        EXPECT_NE(r.status, 0) << c.file;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.file << "\n" << r.out;
        EXPECT_EQ(testutil::readFile(work_ + "/keep.txt"), "old\n") << c.file;
        EXPECT_EQ(listing(), before) << c.file;
    }
}

// ---- panel creation and calling ----

// A coverage table over 48 targets (c1: 28, c2: 20) of made-up counts:
// capture efficiency per target, depth per sample, a little noise; gains
// multiply a sample's counts on a contig.
std::string countTable(const std::vector<std::string>& samples, const std::map<std::string, double>& gainOnC2 = {})
{
    std::string s = "contig\tstart\tstop\tname";
    for (const std::string& n : samples) s += "\t" + n;
    s += "\n";
    // Efficiencies from their own sequence, so that every table gets the same.
    uint32_t e = 99, x = 7;
    auto next = [](uint32_t& state) {
        // The upper 24 bits divided by 2^24 give a value from 0 up to but not including 1.
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / double(1u << 24);
    };
    for (int i = 0; i < 48; ++i) {
        const bool c1 = i < 28;
        // The numbering starts again on c2, so target 28 begins at 300 like target 0. The last
        // ones end at 24800 on c1 and 17600 on c2, inside both contigs.
        const int start = (c1 ? i : i - 28) * 900 + 300;
        s += std::string(c1 ? "c1" : "c2") + "\t" + std::to_string(start) + "\t" + std::to_string(start + 200) + "\tT" +
             std::to_string(i);
        const double efficiency = 0.5 + next(e);
        for (size_t j = 0; j < samples.size(); ++j) {
            // With an efficiency of 1 and a noise factor of 1, the third sample (j is 2) gets 400
            // * 1.2 = 480. The noise stays between 0.97 and 1.03 and the efficiency between 0.5
            // and 1.5, so without a gain the counts are at least 194 and no zero count arises.
            double v = 400 * efficiency * (1 + 0.1 * double(j)) * (0.97 + 0.06 * next(x));
            const auto g = gainOnC2.find(samples[j]);
            if (g != gainOnC2.end() && !c1) v *= g->second;
            s += '\t' + std::to_string(int(v));
        }
        s += "\n";
    }
    return s;
}

const std::vector<std::string> kNormals = {"N1", "N2", "N3", "N4", "N5", "N6"};

// The table's rows of the panel's targets: what a calling run's coverage
// file must hold.
std::string panelRows(const std::string& tableText, const std::string& panelPath)
{
    const PanelOfNormals panel(panelPath);
    // Creating a panel drops targets with low medians, while a calling run refuses a table whose
    // targets differ from the panel's. So the rows of the dropped targets are removed here and the
    // order of the others is kept.
    std::set<std::string> names;
    for (const TargetPtr& t : panel.rawTargets) names.insert(t->name);
    std::istringstream in(tableText);
    std::string out, line;
    std::getline(in, line);
    out = line + "\n";
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        if (names.count(f.at(3))) out += line + "\n";
    }
    return out;
}

TEST_F(CnvRun, PanelFromCoverageThenCalling)
{
    testutil::writeFile(work_ + "/normals.tsv", countTable(kNormals));
    const std::string ref = " -r " + q(dir_ + "/ref.fa");
    Shell r = driver(ref + " --algo CNV --create_pon --coverage normals.tsv pon.h5");
    ASSERT_EQ(r.status, 0) << r.out;
    // The default median percentile of 25 takes away a quarter of the targets: 12 of 48, which
    // leaves the 36 checked in the saved panel below.
    for (const char* line : {"Removed 12 out of 48 targets with low medians below threshold ",
                             "Removed 0 out of 6 samples with too many zeros (>1).\n", "Starting QC with 6 eigen-samples.\n",
                             "SVD is done. Starting to apply PoN to calculate tangent normals.\n",
                             "Tangent normals and target variances are calculated.\nStarting to identify suspicious "
                             "samples.\n",
                             "Calculating target variances.\n", "Saving panel of normals to pon.h5.\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(listing(), (std::vector<std::string>{"normals.tsv", "pon.h5", "pon.h5.targetWeights"}));
    // The table written beside the panel holds all 48 targets, as it is the input of the filters
    // and not their result.
    EXPECT_EQ(table("pon.h5.targetWeights"), table("normals.tsv"));
    {
        const PanelOfNormals panel(work_ + "/pon.h5");
        EXPECT_EQ(panel.numTargets, 36);
        EXPECT_EQ(panel.numSamples, 6);
        EXPECT_EQ(panel.targetFactors.size(), 36u);
        EXPECT_EQ(panel.fntControlMatrix->sampleNames, kNormals);
        EXPECT_EQ(panel.rawTargets.size(), 36u);
    }

    // A tumour with a gain of c2: the .tn.tsv, the calls, the raw counts.
    testutil::writeFile(work_ + "/tumour.tsv", panelRows(countTable({"TUMOUR"}, {{"TUMOUR", 2.0}}), work_ + "/pon.h5"));
    r = driver(ref + " --algo CNV --pon pon.h5 --coverage tumour.tsv calls.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(listing(), (std::vector<std::string>{"calls.txt", "calls.txt.targetWeights", "calls.txt.tn.tsv",
                                                   "normals.tsv", "pon.h5", "pon.h5.targetWeights", "tumour.tsv"}));
    const std::string calls = testutil::readFile(work_ + "/calls.txt");
    EXPECT_EQ(calls.substr(0, calls.find('\n') + 1),
              "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n");
    EXPECT_NE(calls.find("TUMOUR\tc2\t"), std::string::npos) << calls;
    // Every c2 row is a gain, every c1 row neutral.
    std::istringstream rows(calls.substr(calls.find('\n') + 1));
    int probes = 0;
    for (std::string line; std::getline(rows, line);) {
        const std::string call = line.substr(line.rfind('\t') + 1);
        // The call is the last column. The gain of 2.0 was applied to c2 alone, so a + on c1 or a
        // 0 on c2 would mean that a segment was shifted or called wrongly.
        EXPECT_EQ(call, line.find("\tc2\t") != std::string::npos ? "+" : "0") << line;
        std::istringstream f(line);
        std::string sample, contig, start, end, n;
        f >> sample >> contig >> start >> end >> n;
        probes += std::stoi(n);
    }
    // The probe numbers of the segments add up to the panel's targets, so the segments cover each
    // of the 36 without gap or overlap.
    EXPECT_EQ(probes, 36);
    const std::string tn = testutil::readFile(work_ + "/calls.txt.tn.tsv");
    EXPECT_EQ(tn.substr(0, tn.find('\n')), "contig\tstart\tstop\tname\tTUMOUR");

    // At debug level 1 also the factor-normalised counts, named without a dot.
    r = driver(ref + " --algo CNV --pon pon.h5 --coverage tumour.tsv --debug 1 d.txt");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* f : {"d.txt", "d.txtfnt.txt", "d.txt.tn.tsv", "d.txt.betaHats.txt", "d.txt.preTangent.txt"})
        EXPECT_TRUE(fs::exists(work_ + "/" + f)) << f;
    EXPECT_NE(r.out.find("Filtering threshold to call variant: "), std::string::npos) << r.out;
    // Writing the debug files must not change the calls.
    EXPECT_EQ(testutil::readFile(work_ + "/d.txt"), calls);
}

TEST_F(CnvRun, PanelOptions)
{
    testutil::writeFile(work_ + "/normals.tsv", countTable(kNormals));
    const std::string ref = " -r " + q(dir_ + "/ref.fa");
    // Debug files of both passes; none of the quality pass with no_qc.
    Shell r = driver(ref + " --algo CNV --create_pon --coverage normals.tsv --debug 1 qc.h5");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Saving QC results into qc.h5.QC.*.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Column medians: "), std::string::npos);
    // The quality pass and the final pass write similar files; those of the quality pass have .QC
    // in the name, so they do not overwrite each other.
    for (const char* f : {"qc.h5", "qc.h5.QC.logNorm.txt", "qc.h5.QC.norm.txt", "qc.h5.QC.tn.tsv",
                          "qc.h5.QC_singular.txt", "qc.h5_singular.txt", "qc.h5.tn.tsv", "qc.h5.preTangent.txt"})
        EXPECT_TRUE(fs::exists(work_ + "/" + f)) << f;
    r = driver(ref + " --algo CNV --create_pon --coverage normals.tsv --no_qc --debug 1 noqc.h5");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Starting QC"), std::string::npos) << r.out;
    // The files of the first run are still in the folder, so the loop looks only at names that
    // begin with noqc.h5; rfind with position 0 tests just the beginning.
    for (const std::string& f : listing())
        if (f.rfind("noqc.h5", 0) == 0) {
            EXPECT_EQ(f.find(".QC"), std::string::npos) << f;
        }
    EXPECT_TRUE(fs::exists(work_ + "/noqc.h5_singular.txt"));

    // Three samples and five targets that pass every filter make a panel.
    testutil::writeFile(work_ + "/small.tsv", "contig\tstart\tstop\tname\tA\tB\tC\n"
                                              "c1\t100\t300\tT1\t100\t120\t90\nc1\t1000\t1300\tT2\t200\t230\t190\n"
                                              "c1\t5000\t5200\tT3\t150\t160\t170\nc2\t100\t300\tT4\t300\t280\t330\n"
                                              "c2\t2000\t2200\tT5\t250\t240\t260\n");
    // A median percentile of 0 keeps the filter from removing one of the five targets.
    r = driver(ref + " --algo CNV --create_pon --coverage small.tsv --min_median_target_percentile 0 small.h5");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(PanelOfNormals(work_ + "/small.h5").numTargets, 5);

    // Eigen-samples: 0 and -1 let the decomposition choose; 2 keeps two.
    std::vector<std::string> chosen;
    for (const char* n : {"0", "-1", "2"}) {
        r = driver(ref + " --algo CNV --create_pon --coverage normals.tsv --num_eigen_samples " + std::string(n) +
                   " e.h5");
        ASSERT_EQ(r.status, 0) << r.out;
        const size_t at = r.out.find("SVD is done with ");
        ASSERT_NE(at, std::string::npos) << r.out;
        // "SVD is done with " is 17 characters long, so the number starts at at + 17 and runs to
        // the next blank. The first such line of the output is used.
        chosen.push_back(r.out.substr(at + 17, r.out.find(' ', at + 17) - at - 17));
    }
    EXPECT_EQ(chosen[0], chosen[1]);
    EXPECT_EQ(chosen[2], "2");
}

TEST_F(CnvRun, PanelAndCallsSameAtAnyThreadCountAndShardSize)
{
    if (!testutil::haveTool("h5dump")) GTEST_SKIP() << "no h5dump";
    // Two counted samples and four from a table over the same targets.
    const std::string t = " --target " + q(bed("t.bed", kFiveTargets + std::string("c1\t12000\t12100\tF\n"
                                                                                  "c1\t20000\t20100\tG\n"
                                                                                  "c2\t12000\t12100\tH\n"
                                                                                  "c2\t16000\t16100\tI\n")));
    Shell r = driver(in("s2 s10a") + " --algo CNV --create_coverage" + t + " counted.tsv");
    ASSERT_EQ(r.status, 0) << r.out;
    // More normals: the counted columns scaled.
    std::istringstream lines(table("counted.tsv"));
    std::string line, extra = "contig\tstart\tstop\tname\tX1\tX2\tX3\tX4\n";
    std::getline(lines, line);
    for (int i = 0; std::getline(lines, line); ++i) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        const double a = std::stod(f[4]), b = std::stod(f[5]);
        extra += f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3];
        // Each of the four columns is a scaled count taken from S10 in odd rows and S2 in even
        // ones, so no column is a plain multiple of one sample. Adding 3 * k keeps it above zero:
        // a count of 10 with k = 1.1 gives 14, and a count of 0 with k = 0.7 gives 2.
        for (double k : {0.9, 1.1, 1.3, 0.7}) extra += '\t' + std::to_string(int(k * (i % 2 ? a : b) + 3 * k));
        extra += "\n";
    }
    testutil::writeFile(work_ + "/extra.tsv", extra);
    std::string panelDump, calls, tn;
    const std::vector<std::string> runs = {"-t 1", "-t 8", "-t 3 --traverse_param 1000000/1000",
                                           "-t 4 --traverse_param 3000/700", "-t 2 --traverse_param 7777/333",
                                           "-t 8 --traverse_param 12345/678"};
    for (const std::string& how : runs) {
        r = driver(how + in("s2 s10a") + " --algo CNV --create_pon --coverage extra.tsv p.h5");
        ASSERT_EQ(r.status, 0) << how << "\n" << r.out;
        // The panels are compared as dumped content, not as file bytes. The first line of h5dump
        // names the file and is cut off.
        const Shell d = sh("h5dump " + q(work_ + "/p.h5") + " | sed 1d");
        r = driver(how + in("s2") + " --algo CNV --pon p.h5 c.txt");
        ASSERT_EQ(r.status, 0) << how << "\n" << r.out;
        // The first run sets the reference results. If h5dump printed nothing, this would hold for
        // each run and nothing would be compared, which the check after the loop rules out.
        if (panelDump.empty()) {
            panelDump = d.out;
            calls = testutil::readFile(work_ + "/c.txt");
            tn = testutil::readFile(work_ + "/c.txt.tn.tsv");
            continue;
        }
        EXPECT_EQ(d.out, panelDump) << how;
        EXPECT_EQ(testutil::readFile(work_ + "/c.txt"), calls) << how;
        EXPECT_EQ(testutil::readFile(work_ + "/c.txt.tn.tsv"), tn) << how;
    }
    EXPECT_NE(panelDump.find("DATASET"), std::string::npos);
}

TEST_F(CnvRun, PanelAndCallingRefusals)
{
    const std::string ref = " -r " + q(dir_ + "/ref.fa");
    testutil::writeFile(work_ + "/two.tsv", countTable({"N1", "N2"}));
    testutil::writeFile(work_ + "/normals.tsv", countTable(kNormals));
    ASSERT_EQ(driver(ref + " --algo CNV --create_pon --coverage normals.tsv pon.h5").status, 0);
    // Both tables hold exactly the panel's targets, so the pair can be refused only for its two
    // samples, and the tumour only for where its output goes.
    testutil::writeFile(work_ + "/pair.tsv", panelRows(countTable({"T1", "T2"}), work_ + "/pon.h5"));
    testutil::writeFile(work_ + "/tumour.tsv", panelRows(countTable({"TUMOUR"}), work_ + "/pon.h5"));
    testutil::writeFile(work_ + "/keep.txt", "old\n");
    fs::create_directories(work_ + "/old");
    testutil::writeFile(work_ + "/old/calls.txt", "old calls\n");
    const std::string bytes = testutil::readFile(work_ + "/pon.h5");
    testutil::writeFile(work_ + "/cut.h5", bytes.substr(0, bytes.size() / 2));
    testutil::writeFile(work_ + "/other.tsv", "contig\tstart\tstop\tname\tS\nc1\t1\t5\tX\t3\n");
    struct Case {
        std::string args;
        std::vector<std::string> messages;
        // Added to the listing before the run, and removed again after it so that the next case
        // starts from the same folder.
        std::vector<std::string> created; // files the run may leave
    };
    // Two samples from a table are refused only after filtering, when the count table beside the
    // panel has already been written. Two samples from BAMs are refused without leaving any file.
    // In both cases the output keeps its old content.
    const std::vector<Case> cases = {
        {ref + " --algo CNV --create_pon --coverage two.tsv keep.txt",
         {"Only 2 samples left after filtering.\n", "Not enough samples left to create Panel of Normals. Exiting..."},
         {"keep.txt.targetWeights"}},
        {in("s2 s10a") + " --algo CNV --create_pon --target " + q(bed("t.bed", kFiveTargets)) + " keep.txt",
         {"ERROR: Need more than two samples to create a Panel of Normals."},
         {}},
        {ref + " --algo CNV --pon pon.h5 --coverage other.tsv keep.txt",
         {"ERROR: Target list in Coverage file does not match that in the Panel of Normals."},
         {}},
        {ref + " --algo CNV --pon pon.h5 --coverage pair.tsv keep.txt",
         {"ERROR: Only a single-sample BAM file is supported for CNV call."},
         {}},
        {in("s2 s10a") + " --algo CNV --pon pon.h5 keep.txt",
         {"ERROR: Only a single-sample BAM file is supported for CNV call."},
         {}},
        {ref + " --algo CNV --pon cut.h5 --coverage normals.tsv keep.txt", {"Failed to open file cut.h5"}, {}},
        {ref + " --algo CNV --pon pon.h5 --coverage tumour.tsv nodir/calls.txt", {"nodir/calls.txt"}, {}},
    };
    for (const Case& c : cases) {
        const auto before = listing();
        const Shell r = driver(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        for (const std::string& m : c.messages)
            EXPECT_NE(r.out.find(m), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(testutil::readFile(work_ + "/keep.txt"), "old\n") << c.args;
        std::vector<std::string> expected = before;
        expected.insert(expected.end(), c.created.begin(), c.created.end());
        // listing() is sorted, so the expected names have to be sorted again after the additions.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing(), expected) << c.args;
        for (const std::string& f : c.created) fs::remove(work_ + "/" + f);
    }
    // A calling run into a folder that cannot take its files leaves the old
    // calls file as it was.
    fs::permissions(work_ + "/old", fs::perms::owner_read | fs::perms::owner_exec);
    const Shell r = driver(ref + " --algo CNV --pon pon.h5 --coverage tumour.tsv old/calls.txt");
    // Write permission is given back straight after the run and before any check, so that the
    // suite's tear-down can delete the folder whatever the outcome.
    fs::permissions(work_ + "/old", fs::perms::owner_all);
    // Permission bits do not stop root, so under root the run may succeed and replace the file. A
    // failure is demanded only from other users, and the old content is checked only when the run
    // did fail.
    if (::geteuid() != 0) {
        EXPECT_NE(r.status, 0) << r.out;
    }
    if (r.status != 0) {
        EXPECT_EQ(testutil::readFile(work_ + "/old/calls.txt"), "old calls\n");
    }
}

} // namespace
