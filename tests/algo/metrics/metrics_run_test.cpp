// The five read-metric algos through the driver executable: golden files of
// hand-made fixtures and of examples/sample.bam, the same files at any thread
// count, window size and interval split, and the construction failures
// (message, exit status, no file left, an existing file untouched).
//
// Data: tests/algo/metrics/data (see its README), made into BAMs with samtools.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

// Tests run the driver from inside work_, so a relative root would fail to resolve there.
const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/metrics/data/";
const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

using testutil::Shell;
using testutil::sh;

// Every path that may hold special characters passes through here before it enters a shell
// command.
std::string q(const std::string& s)
{
    return testutil::shq(s);
}

// The five algos, the short name of each file.
const std::vector<std::pair<std::string, std::string>> kAlgos = {
    {"aln", "AlignmentStat"},   {"mq", "MeanQualityByCycle"}, {"qd", "QualDistribution"},
    {"bd", "BaseDistributionByCycle"}, {"qy", "QualityYield"},
};

// Without a newline find gives npos and the whole text comes back, so a file of one line works
// too.
std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// The first line names the output path and the thread count, which differ from run to run.
// Comparisons of content therefore use what follows it.
std::string body(const std::string& text)
{
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

// Splits at tabs and keeps empty fields in the middle, so a column index stays right. An empty
// line gives no fields, which callers test before they index.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// The row of a category in an AlignmentStat file, as fields.
std::vector<std::string> categoryRow(const std::string& text, const std::string& category)
{
    // The tab after the category makes the whole first field match, so a category that merely
    // begins with the same letters is not taken. No match gives an empty vector.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(category + "\t", 0) == 0) return fields(line);
    return {};
}

// kAlgos drives both the command line and the reading of the results, so an algo added there is
// run and read back without further changes, but it needs golden files for each fixture.
class MetricsRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_metrics_XXXXXX";
        // The name is filled in inside tmpl itself, so it has to be a writable array. If this
        // fails, dir_ stays empty and SetUp stops the test.
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        if (dir_.empty() || !testutil::haveTool("samtools")) return;
        // faidx writes its index beside the FASTA, so it works on a copy and leaves the source
        // tree alone.
        fs::copy_file(kData + "metrics_ref.fa", dir_ + "/ref.fa");
        sh("samtools faidx " + q(dir_ + "/ref.fa"));
        // The name in this list ties things together: metrics_mix.sam becomes mix.bam, and its
        // golden files begin with "mix.".
        for (const char* f : {"mix", "second_only", "empty"}) {
            const std::string bam = dir_ + "/" + f + ".bam";
            sh("samtools sort -o " + q(bam) + " " + q(kData + "metrics_" + f + ".sam") + " 2>/dev/null && samtools index " +
               q(bam));
        }
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        // Removal reports errors through ec instead of throwing, so a file that cannot be deleted
        // does not fail the suite.
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        // Without samtools there are no BAMs, so the tests are skipped here, before the folder is
        // checked.
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
        ASSERT_FALSE(dir_.empty());
        // A folder named after the running test keeps its outputs apart from those of the other
        // tests.
        work_ = dir_ + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
    }

    // Runs the driver with every algo writing <out>.<short>.txt; returns the
    // files by short name (empty when the run failed).
    std::map<std::string, std::string> runAll(const std::string& input, const std::string& ref,
                                              const std::string& args, const std::string& out)
    {
        std::string cmd = std::string(PEL_DRIVER_PATH) + " " + args + " -r " + q(ref) + " -i " + q(input);
        // All five groups go into one command, so the algos share a single pass over the reads and
        // their files come from the same traversal.
        for (const auto& [shortName, algo] : kAlgos) cmd += " --algo " + algo + " " + q(out + "." + shortName + ".txt");
        // Standard error is pointed at the captured output before standard output is thrown away.
        // The other way round both would be lost.
        const Shell r = sh(cmd + " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 0) << r.out;
        std::map<std::string, std::string> files;
        // The empty map tells the caller that the run failed; the callers check its size before
        // they use at().
        if (r.status != 0) return files;
        for (const auto& [shortName, algo] : kAlgos) files[shortName] = testutil::readFile(out + "." + shortName + ".txt");
        return files;
    }

    // The driver's standard error and exit status, run in the work folder.
    Shell driver(const std::string& args) const
    {
        // The change of folder makes relative names such as old.txt and nowhere/aln.txt refer to
        // the work folder that listing() reads.
        return sh("cd " + q(work_) + " && " + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
    }

    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
        // Sorted because a directory iterator promises no order, and the result is compared with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Shared by all tests of the suite, while work_ is set anew for each one, as gtest creates a
    // separate fixture object per test.
    static inline std::string dir_;
    std::string work_;
};

TEST_F(MetricsRun, GoldenFiles)
{
    struct Case {
        const char* fixture;
        std::string input;
        std::string ref;
    };
    // The sample has its own reference, as its contigs are not those of the hand-made fixtures.
    const std::vector<Case> cases = {
        {"mix", dir_ + "/mix.bam", dir_ + "/ref.fa"},
        {"second_only", dir_ + "/second_only.bam", dir_ + "/ref.fa"},
        {"empty", dir_ + "/empty.bam", dir_ + "/ref.fa"},
        {"sample", kEx + "sample.bam", kEx + "ref.fa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto files = runAll(c.input, c.ref, "-t 2", work_ + "/" + c.fixture);
        // A fatal check, so that a failed run stops here instead of throwing at files.at() below.
        ASSERT_EQ(files.size(), kAlgos.size());
        for (const auto& [shortName, algo] : kAlgos) {
            SCOPED_TRACE(algo);
            const std::string& text = files.at(shortName);
            EXPECT_EQ(body(text), testutil::readFile(kData + c.fixture + "." + shortName + ".golden.txt"));
            // The command line ends with the algo's group.
            const std::string tail = " --algo " + algo + " " + work_ + "/" + c.fixture + "." + shortName + ".txt";
            // The driver's own options open the recorded line in each file, whichever algo wrote
            // it.
            EXPECT_EQ(firstLine(text).rfind("#PelorathCommandLine: " + std::string(PEL_DRIVER_PATH) + " -t 2", 0), 0u);
            // Five algos run in one command, yet each file must end with its own group and not
            // with the last one given. The size is tested first, because the subtraction would
            // wrap on a shorter line and compare would throw.
            EXPECT_TRUE(firstLine(text).size() >= tail.size() &&
                        firstLine(text).compare(firstLine(text).size() - tail.size(), tail.size(), tail) == 0)
                << firstLine(text);
        }
    }
}

TEST_F(MetricsRun, AdapterListOption)
{
    // x_adapter1mm and x_adapter_rc match the default list. The same adapter
    // in lower case matches nothing; an empty list matches nothing.
    const std::string adapter = "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG";
    std::string lower = adapter;
    // The shift is right for capital letters alone, and the adapter has no others: 'G' - 'A' + 'a'
    // is 'g'.
    for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
    // Two matching reads out of 11 give 0.181818. The third case adds a short entry and a trailing
    // comma, and neither may change the result. The last passes a real empty argument, since the
    // shell turns the two quotes into one; it differs from leaving the option out, which keeps the
    // default list.
    const struct {
        std::string option;
        const char* pctAdapter;
    } cases[] = {
        {"", "0.181818"},
        {"--adapter_seq " + adapter, "0.181818"},
        {"--adapter_seq ACGT," + adapter + ",", "0.181818"},
        {"--adapter_seq " + lower, "0.000000"},
        {"--adapter_seq ''", "0.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string out = work_ + "/aln.txt";
        const Shell r = driver("-r " + q(dir_ + "/ref.fa") + " -i " + q(dir_ + "/mix.bam") + " --algo AlignmentStat " +
                               c.option + " " + q(out));
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string text = testutil::readFile(out);
        const auto row = categoryRow(text, "UNPAIRED");
        // The row must have exactly 22 fields, so index 21 is the last column. A new column in the
        // file fails here instead of shifting the value that is tested.
        ASSERT_EQ(row.size(), 22u);
        EXPECT_EQ(row[21], c.pctAdapter);
        if (c.option == "--adapter_seq ''") {
            // An empty argument is written as '' by AlignmentStat.
            const std::string tail = " --algo AlignmentStat --adapter_seq '' " + out;
            EXPECT_EQ(firstLine(text).substr(firstLine(text).size() - tail.size()), tail);
        }
    }
}

TEST_F(MetricsRun, FlagOptions)
{
    // aligned_reads_only leaves the four unmapped reads out (three begin with
    // A: 6 of 15 reads at cycle 1 instead of 9 of 19); pf_reads_only the
    // QC-fail read (9 of 18); include_secondary/supplementary add one read
    // of 20 bases each.
    const struct {
        const char* algo;
        const char* option;
        const char* firstRow; // the row after the title
    } cases[] = {
        {"QualityYield", "", "22\t21\t27\t595\t575"},
        {"QualityYield", "--include_secondary true", "23\t22\t26\t615\t595"},
        {"QualityYield", "--include_secondary true --include_secondary false --include_supplementary true",
         "23\t22\t26\t615\t595"},
        {"BaseDistributionByCycle", "--aligned_reads_only false", "1\t1\t47.368421"},
        {"BaseDistributionByCycle", "--aligned_reads_only true", "1\t1\t40.000000"},
        {"BaseDistributionByCycle", "--pf_reads_only true", "1\t1\t50.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algo) + " " + c.option);
        const std::string out = work_ + "/m.txt";
        const Shell r = driver("-r " + q(dir_ + "/ref.fa") + " -i " + q(dir_ + "/mix.bam") + " --algo " + c.algo + " " +
                               c.option + " " + q(out));
        ASSERT_EQ(r.status, 0) << r.out;
        std::istringstream in(testutil::readFile(out));
        std::string line;
        // Three reads of a line pass the command line and the title and leave the first data row
        // in line.
        std::getline(in, line);
        std::getline(in, line);
        std::getline(in, line);
        // Just the start of the row is compared; the columns after the listed ones are not looked
        // at.
        EXPECT_EQ(line.rfind(c.firstRow, 0), 0u) << line;
    }
}

TEST_F(MetricsRun, SameFilesAtAnyThreadCountWindowAndIntervalSplit)
{
    const std::string input = kEx + "sample.bam";
    const std::string ref = kEx + "ref.fa";
    // The single-threaded run is the yardstick. It has one thread and so no merge order that could
    // hide a mistake.
    const auto base = runAll(input, ref, "-t 1", work_ + "/t1");
    ASSERT_EQ(base.size(), kAlgos.size());
    for (const char* args : {"-t 8", "-t 8 --traverse_param 1000000/1000", "-t 8 --traverse_param 10000/1000",
                             "-t 3 --traverse_param 2000/500"}) {
        SCOPED_TRACE(args);
        const auto files = runAll(input, ref, args, work_ + "/tn");
        ASSERT_EQ(files.size(), kAlgos.size());
        // The first lines differ by the arguments under test, so just the bodies can be equal.
        for (const auto& [shortName, text] : files) EXPECT_EQ(body(text), body(base.at(shortName))) << shortName;
    }

    // One interval per contig, and the same contigs cut into adjacent
    // pieces: reads crossing a cut are counted once.
    const std::string whole = work_ + "/whole.bed", cut = work_ + "/cut.bed";
    // BED ends are exclusive, so 0-12345 and 12345-50000 touch without sharing a base. A read
    // across the cut overlaps both pieces, and counting per piece would count it twice.
    testutil::writeFile(whole, "chrA\t0\t200000\nchrB\t0\t100000\n");
    testutil::writeFile(cut, "chrA\t0\t12345\nchrA\t12345\t50000\nchrA\t50000\t200000\nchrB\t0\t777\n"
                             "chrB\t777\t100000\n");
    const auto w = runAll(input, ref, "-t 4 --interval " + q(whole), work_ + "/whole");
    const auto c = runAll(input, ref, "-t 4 --traverse_param 2000/500 --interval " + q(cut), work_ + "/cut");
    ASSERT_EQ(w.size(), kAlgos.size());
    ASSERT_EQ(c.size(), kAlgos.size());
    // The cut run is compared with the whole-contig run and not with base, as base ran without
    // --interval. Its smaller traversal windows add further boundaries that must not change the
    // counts.
    for (const auto& [shortName, text] : w) EXPECT_EQ(body(c.at(shortName)), body(text)) << shortName;

    // Intervals with gaps: every read overlapping an interval is counted
    // once, also one that starts in the gap before it.
    const std::string gaps = work_ + "/gaps.bed";
    // The gaps are 50 bases and one base wide, and one interval is a single base. A read can thus
    // start in a gap or overlap two or three intervals at once, and still has to count once.
    testutil::writeFile(gaps, "chrA\t1000\t2000\nchrA\t2050\t5000\nchrA\t5001\t5002\nchrB\t300\t40000\n");
    const auto g = runAll(input, ref, "-t 4 --traverse_param 1000/100 --interval " + q(gaps), work_ + "/gaps");
    ASSERT_EQ(g.size(), kAlgos.size());
    // 0x900 is 0x100 plus 0x800, so secondary and supplementary reads are left out, as
    // QualityYield does by default. -L keeps the reads overlapping the BED.
    const Shell count = sh("samtools view -c -F 0x900 -L " + q(gaps) + " " + q(input));
    // The body starts with the title, so the text after its newline is the data row, and field 0
    // is the number of reads.
    const auto row = fields(body(g.at("qy")).substr(body(g.at("qy")).find('\n') + 1));
    ASSERT_FALSE(row.empty());
    // samtools ends its number with a newline, so one is added to the field before comparing.
    EXPECT_EQ(row[0] + "\n", count.out);
}

TEST_F(MetricsRun, ConstructionFailuresLeaveNoFile)
{
    const std::string ref = "-r " + q(dir_ + "/ref.fa");
    const std::string in = "-i " + q(dir_ + "/mix.bam");
    // Most cases name old.txt as the output, so a failure has to come before an existing file is
    // emptied. With "old.txt new.txt" the error is found after the output name has been read, and
    // even then the file must keep its text. "TRUE" and "1" are refused because just the words
    // true and false are accepted.
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {"--shard c1:1-300 " + ref + " " + in + " --algo QualityYield old.txt",
         "Algo QualityYield does not support sharded traversal mode"},
        {in + " --algo MeanQualityByCycle old.txt", "Error: MeanQualityByCycle: Missing reference"},
        {ref + " --algo QualDistribution old.txt", "Error: QualDistribution: Missing bam input"},
        {ref + " " + in + " --algo BaseDistributionByCycle old.txt new.txt",
         "BaseDistributionByCycle: extra argument after output"},
        {ref + " " + in + " --algo QualityYield", "QualityYield: missing output file"},
        {ref + " " + in + " --algo QualDistribution --bogus old.txt", "QualDistribution: unknown option"},
        {ref + " " + in + " --algo AlignmentStat --bogus old.txt", "AlignmentStat: invalid option ?"},
        {ref + " " + in + " --algo BaseDistributionByCycle --pf_reads_only TRUE old.txt",
         "BaseDistributionByCycle: set true or false for argument pf_reads_only"},
        {ref + " " + in + " --algo QualityYield --include_supplementary 1 old.txt",
         "QualityYield: set true or false for argument include_supplementary"},
        {ref + " " + in + " --algo AlignmentStat nowhere/aln.txt", "cannot open file nowhere/aln.txt, No such file"},
        // A later algo's failure removes the earlier algo's unfinished file.
        {ref + " " + in + " --algo QualityYield new.txt --algo AlignmentStat --bogus old.txt",
         "AlignmentStat: invalid option ?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Everything is rebuilt for each case, so neither a left-over file nor a damaged old.txt
        // carries over.
        fs::remove_all(work_);
        fs::create_directories(work_);
        testutil::writeFile(work_ + "/old.txt", "keep\n");
        const Shell r = driver(c.args);
        // The exact status is left open; any value but 0 counts as a failure, and the message
        // tells which one it was.
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // new.txt must be gone after the last case, where QualityYield was set up before
        // AlignmentStat failed.
        EXPECT_EQ(listing(), std::vector<std::string>{"old.txt"});
        // The listing shows names alone, so the content is read as well to catch an old.txt that
        // was opened and emptied.
        EXPECT_EQ(testutil::readFile(work_ + "/old.txt"), "keep\n");
    }
}

TEST_F(MetricsRun, HelpCreatesNoFile)
{
    // All five names follow one --help, without input or reference, so help has to be answered
    // before those are required. The text is looked for in standard error, the stream driver()
    // keeps.
    const Shell r = driver("--help algo AlignmentStat MeanQualityByCycle QualDistribution BaseDistributionByCycle "
                           "QualityYield");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage for AlignmentStat:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                         "         --algo AlignmentStat [algo_options] aln_metrics.txt\n\nOptions for AlignmentStat:\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("--algo QualityYield qy_metrics.txt\n\nOptions for QualityYield:\n"), std::string::npos);
    EXPECT_NE(r.out.find("--include_supplementary"), std::string::npos);
    // The usage examples contain output names, but none of them may be created.
    EXPECT_TRUE(listing().empty());
}

} // namespace
