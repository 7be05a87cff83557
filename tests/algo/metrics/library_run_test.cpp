// GCBias, InsertSizeMetricAlgo and HsMetricAlgo through the driver: golden
// files of a small hand-made library, window counts against an independent
// count over the FASTA, per-target depths against samtools depth, the same
// files at any thread count and window size, and the construction failures
// (message, exit status, no file left, an existing file untouched).
//
// Data: tests/algo/metrics/data/lib_* (see its README).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

// driver() changes folder before it starts the program, so a relative root would no longer resolve
// there.
const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/metrics/data/";

using testutil::Shell;
using testutil::sh;

// Paths are pasted into shell command lines, so each one goes through here to stay a single
// argument.
std::string q(const std::string& s)
{
    return testutil::shq(s);
}

// Drops the first line, which records the command line and so differs between runs by output path
// and thread count. Text without a newline gives an empty string.
std::string body(const std::string& text)
{
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? std::string() : text.substr(nl + 1);
}

// Empty fields between two tabs are kept, so column numbers hold. A tab at the very end adds no
// extra field, and an empty line gives an empty vector.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// name -> sequence of a FASTA file.
std::map<std::string, std::string> readFasta(const std::string& path)
{
    std::map<std::string, std::string> out;
    std::istringstream in(testutil::readFile(path));
    std::string name;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // The name ends at the first blank or tab: for ">g1 text" the blank is at 3 and two
        // characters are taken. Without a blank the length wraps to a huge number and substr takes
        // the rest of the line.
        if (line[0] == '>')
            name = line.substr(1, line.find_first_of(" \t") - 1);
        else
            out[name] += line;
    }
    return out;
}

// The indexed reference and BAM are made once for the suite and shared through dir_. Each test
// writes to its own work_ folder below it, so leftovers of one test cannot show up in another's
// listing.
class LibraryMetricsRun : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/pel_libmetrics_XXXXXX";
        // mkdtemp writes the final name into its argument, which is why tmpl is an array and not a
        // literal. On failure dir_ stays empty, and SetUp turns that into a failed test.
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
        if (dir_.empty() || !testutil::haveTool("samtools")) return;
        // The reference is copied because samtools faidx writes its index next to the FASTA, which
        // would otherwise land in the source tree.
        fs::copy_file(kData + "lib_ref.fa", dir_ + "/ref.fa");
        sh("samtools faidx " + q(dir_ + "/ref.fa"));
        // The SAM is sorted by coordinate before indexing, since samtools can index a BAM only in
        // that order.
        sh("samtools sort -o " + q(dir_ + "/lib.bam") + " " + q(kData + "lib_reads.sam") + " 2>/dev/null && samtools index " +
           q(dir_ + "/lib.bam"));
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        // The error_code form does not throw, so a failed clean-up cannot break the run. The test
        // for an empty name keeps remove_all from being called without a folder.
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override
    {
        // This check comes before the one on dir_, so a machine without samtools reports skipped
        // tests and not failures. Skipping in SetUp also keeps the test body from running.
        if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
    }

    std::string inputs(const std::string& bam = "") const
    {
        return "-r " + q(dir_ + "/ref.fa") + " -i " + q(bam.empty() ? dir_ + "/lib.bam" : bam);
    }
    // The three algos in one pass, writing out.{gc,gcs,is,hs}.txt.
    std::string algos(const std::string& out, const std::string& gcOptions = "") const
    {
        // Within a group the options come first and the output file last. gcOptions is placed
        // inside the GCBias group, so it leaves the other two algos as they are.
        return " --algo GCBias " + gcOptions + " --summary " + q(out + ".gcs.txt") + " " + q(out + ".gc.txt") +
               " --algo InsertSizeMetricAlgo " + q(out + ".is.txt") + " --algo HsMetricAlgo --targets_list " +
               q(kData + "lib_targets.interval_list") + " --baits_list " + q(kData + "lib_baits.bed") + " " +
               q(out + ".hs.txt");
    }
    // Gives the files by short name, or an empty map when the driver fails. Callers assert the
    // size first, because a later at() on an empty map would throw.
    std::map<std::string, std::string> runAll(const std::string& args, const std::string& out,
                                              const std::string& gcOptions = "")
    {
        // The order of the redirections matters: standard error is first joined to the captured
        // output, then standard output alone is dropped. r.out therefore holds just the messages.
        const Shell r = sh(std::string(PEL_DRIVER_PATH) + " " + args + " " + inputs() + algos(out, gcOptions) +
                           " 2>&1 >/dev/null");
        // This is an EXPECT because a fatal assertion cannot be used in a function that returns a
        // value.
        EXPECT_EQ(r.status, 0) << r.out;
        std::map<std::string, std::string> files;
        if (r.status != 0) return files;
        for (const char* f : {"gc", "gcs", "is", "hs"}) files[f] = testutil::readFile(out + "." + f + ".txt");
        return files;
    }
    // Runs inside work_, so the relative names in the arguments land where listing() looks.
    Shell driver(const std::string& args) const
    {
        return sh("cd " + q(work_) + " && " + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null");
    }
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_)) names.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Static because gtest builds a new fixture object for each test, while the folder has to
    // outlive them all.
    static inline std::string dir_;
    std::string work_;
};

TEST_F(LibraryMetricsRun, GoldenFiles)
{
    const auto files = runAll("-t 2", work_ + "/lib");
    ASSERT_EQ(files.size(), 4u);
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        // The golden files are stored without the command line, so the first line is cut off here
        // and tested separately below.
        EXPECT_EQ(body(text), testutil::readFile(kData + "lib." + name + ".golden.txt"));
        // rfind with start 0 can match just at the beginning, so a result of 0 means "starts
        // with".
        EXPECT_EQ(text.rfind("#PelorathCommandLine: " + std::string(PEL_DRIVER_PATH) + " -t 2", 0), 0u);
    }
    // Levels by sample and library with their unique twins.
    const auto levels = runAll("-t 2", work_ + "/levels", "--accum_level SAMPLE,LIBRARY --also_ignore_duplicates");
    // Just the two GCBias files are compared in this run, because the extra options belong to that
    // algo's group.
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(body(levels.at("gcs")), testutil::readFile(kData + "lib_levels.gcs.golden.txt"));
    EXPECT_EQ(body(levels.at("gc")), testutil::readFile(kData + "lib_levels.gc.golden.txt"));
}

TEST_F(LibraryMetricsRun, WindowCountsEqualAnIndependentCount)
{
    // Small traversal windows make many of the 100-base GC windows cross a boundary, where a
    // window could be lost or counted twice.
    const auto files = runAll("-t 3 --traverse_param 300/50", work_ + "/w");
    ASSERT_EQ(files.size(), 4u);
    // Window starts 1 .. length - 101 of every contig; five N or more make none.
    std::vector<int64_t> expected(101, 0);
    for (const auto& [name, s] : readFasta(kData + "lib_ref.fa")) {
        // A contig of 102 bases has one window, at index 1; one of 101 bases has none. Writing i +
        // 100 < size instead of subtracting from size keeps the unsigned arithmetic from wrapping
        // on short contigs.
        for (size_t i = 1; i + 100 < s.size(); ++i) {
            int gc = 0, n = 0;
            for (size_t k = i; k < i + 100; ++k) {
                gc += s[k] == 'C' || s[k] == 'G';
                n += s[k] == 'N';
            }
            // A window with one to four N still counts, under its plain number of G and C, with no
            // scaling for the unknown bases. gc runs from 0 to 100, hence the 101 entries.
            if (n <= 4) ++expected[static_cast<size_t>(gc)];
        }
    }
    std::vector<int64_t> got(101, 0);
    std::istringstream in(body(files.at("gc")));
    std::string line;
    std::getline(in, line); // title
    while (std::getline(in, line)) {
        const auto f = fields(line);
        // Rows of other levels and short lines are passed over, so each GC value is taken once.
        // Field 2 is the GC value and field 3 the number of windows.
        if (f.size() < 5 || f[0] != "All Reads") continue;
        // Values that have no row keep their 0 and so still compare equal to an expected count of
        // zero.
        got[std::stoul(f[2])] = std::stoll(f[3]);
    }
    EXPECT_EQ(got, expected);
}

TEST_F(LibraryMetricsRun, SameFilesAtAnyThreadCountAndWindowSize)
{
    const auto base = runAll("-t 1", work_ + "/t1");
    ASSERT_EQ(base.size(), 4u);
    for (const char* args : {"-t 8", "-t 8 --traverse_param 1000000/1000", "-t 8 --traverse_param 10000/1000",
                             "-t 3 --traverse_param 2000/500", "-t 4 --traverse_param 200/50"}) {
        SCOPED_TRACE(args);
        // Each round writes over the same tn files, which works because runAll has read them into
        // memory before the next round starts.
        const auto files = runAll(args, work_ + "/tn");
        ASSERT_EQ(files.size(), 4u);
        for (const auto& [name, text] : files) EXPECT_EQ(body(text), body(base.at(name))) << name;
    }
}

TEST_F(LibraryMetricsRun, TargetDepthsEqualSamtoolsDepth)
{
    // Without duplicates and overlapping mates every high-quality base
    // counts once, as samtools depth counts it.
    const std::string bam = work_ + "/plain.bam";
    // The filter removes reads flagged as duplicates and those whose names begin with "ov". Header
    // lines begin with @ and pass through grep, so the result is still a full SAM stream.
    const Shell made = sh("samtools view -h -F 0x400 " + q(dir_ + "/lib.bam") +
                          " | grep -v -e '^ov' | samtools view -b -o " + q(bam) + " - && samtools index " + q(bam));
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string bed = work_ + "/targets.bed";
    testutil::writeFile(bed, "g1\t100\t260\ng1\t400\t500\ng1\t900\t950\ng2\t50\t120\n");
    // debugDump=1 is set for this one command and makes the driver print the depths to standard
    // error, the stream captured here. The log lines of the run arrive mixed in with them.
    const Shell r = sh("cd " + q(work_) + " && debugDump=1 " + std::string(PEL_DRIVER_PATH) + " " + inputs(bam) +
                       " --algo HsMetricAlgo --targets_list " + q(bed) + " hs.txt 2>&1 >/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    // contig:start-end:sum:d, d, ... per covered target.
    std::map<std::string, int64_t> ours;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("g1:", 0) != 0 && line.rfind("g2:", 0) != 0) continue; // the run's own log lines
        // For a line such as g1:101-260:sum:d, d the four marks are found from left to right, each
        // search starting from the one before. The start is between c1 and dash, and the depths
        // follow c3.
        const size_t c1 = line.find(':'), dash = line.find('-', c1), c2 = line.find(':', dash), c3 = line.find(':', c2 + 1);
        if (c1 == std::string::npos || c3 == std::string::npos) continue;
        const std::string contig = line.substr(0, c1);
        // BED start 100 has to appear here as 101, since the keys are compared with the 1-based
        // positions of samtools depth.
        int64_t pos = std::stoll(line.substr(c1 + 1, dash - c1 - 1));
        std::istringstream depths(line.substr(c3 + 1));
        for (std::string d; std::getline(depths, d, ',');) {
            // Zero depths are left out on both sides, so the maps hold covered positions alone.
            // The position still moves on for them, or later depths would be filed too early.
            // stoll skips the blank after each comma.
            if (std::stoll(d) > 0) ours[contig + ":" + std::to_string(pos)] = std::stoll(d);
            ++pos;
        }
    }
    std::map<std::string, int64_t> theirs;
    // -q is the lowest base quality and -Q the lowest mapping quality. Both must equal the limits
    // HsMetricAlgo uses when no option is given; if those change, these have to follow.
    std::istringstream sd(sh("samtools depth -a -q 20 -Q 20 -b " + q(bed) + " " + q(bam)).out);
    for (std::string line; std::getline(sd, line);) {
        const auto f = fields(line);
        if (f.size() == 3 && std::stoll(f[2]) > 0) theirs[f[0] + ":" + f[1]] = std::stoll(f[2]);
    }
    // Two empty maps would be equal, so this makes sure that something was compared.
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
}

TEST_F(LibraryMetricsRun, ConstructionFailuresLeaveNoFile)
{
    const std::string in = inputs();
    const std::string targets = q(kData + "lib_targets.interval_list");
    const std::string hs = in + " --algo HsMetricAlgo --targets_list " + targets + " ";
    // Both broken lists go into dir_ and not into work_, because work_ is wiped for each case and
    // its listing must show nothing but old.txt. This one has a start that is not a number; the
    // next names a contig the reference lacks.
    testutil::writeFile(dir_ + "/bad.interval_list", "@HD\tVN:1.6\ng1\tx\t10\t+\tt\n");
    testutil::writeFile(dir_ + "/other.bed", "g1\t10\t20\nchrZ\t10\t20\n");
    // Each message is searched for as a part of the output. Those ending in a newline also pin the
    // end of the message. The folder "nowhere" does not exist, so opening a file in it fails, and
    // for GCBias either of its two outputs may be the one that fails.
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {in + " --algo GCBias new.txt", "GCBias: missing option --summary"},
        {in + " --algo GCBias --summary '' new.txt", "GCBias: missing option --summary"},
        {in + " --algo GCBias --bogus --summary s.txt new.txt", "GCBias: invalid option ?"},
        {in + " --algo GCBias --summary nowhere/s.txt new.txt", "cannot open file nowhere/s.txt, No such file"},
        {in + " --algo GCBias --summary s.txt nowhere/new.txt", "cannot open file nowhere/new.txt, No such file"},
        {in + " --algo InsertSizeMetricAlgo --deviation -1 new.txt",
         "InsertSizeMetricAlgo: deviation value -1 is not a double >= 0.000000.\n"},
        {in + " --algo InsertSizeMetricAlgo --deviation x new.txt", "InsertSizeMetricAlgo: Invalid deviation value x.\n"},
        {in + " --algo InsertSizeMetricAlgo --min_read_ratio 0.7 new.txt",
         "InsertSizeMetricAlgo: min_read_ratio value 0.7 is out of range [0.000000, 0.500000].\n"},
        {in + " --algo InsertSizeMetricAlgo --hist_width -5 new.txt",
         "InsertSizeMetricAlgo: hist_width value -5 is not an integer >= 0.\n"},
        {in + " --algo InsertSizeMetricAlgo --hist_width abc new.txt", "InsertSizeMetricAlgo: Invalid hist_width value abc.\n"},
        {in + " --algo InsertSizeMetricAlgo --bogus new.txt", "InsertSizeMetricAlgo: unknown option"},
        {in + " --algo HsMetricAlgo new.txt", "HsMetricAlgo: missing options --targets_list and --baits_list"},
        {in + " --algo HsMetricAlgo --targets_list missing.bed new.txt",
         "HsMetricAlgo: cannot open interval list file missing.bed"},
        {in + " --algo HsMetricAlgo --targets_list " + q(dir_ + "/bad.interval_list") + " new.txt",
         "HsMetricAlgo: cannot open interval list file"},
        {hs + "--baits_list " + q(dir_ + "/other.bed") + " new.txt",
         "HsMetricAlgo: the contigs in baits list don't match the reference"},
        {hs + "--coverage_cap -1 new.txt", "HsMetricAlgo: invalid coverage_cap value -1"},
        {hs + "--coverage_cap 40000 new.txt", "HsMetricAlgo: invalid coverage_cap value 40000"},
        {hs + "--coverage_cap 20x new.txt", "HsMetricAlgo: invalid coverage_cap value 20x"},
        {hs + "--min_map_qual '' new.txt", "HsMetricAlgo: invalid min_map_qual value"},
        {hs + "--clip_overlapping_reads yes new.txt",
         "HsMetricAlgo: clip_overlapping_reads possible values: {true, false} "},
        {hs + "nowhere/hs.txt", "HsMetricAlgo: cannot open file nowhere/hs.txt, No such file"},
        // A later algo's failure removes both files of an earlier GCBias.
        {in + " --algo GCBias --summary s.txt new.txt --algo HsMetricAlgo new2.txt",
         "HsMetricAlgo: missing options --targets_list and --baits_list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // A fresh folder for each case keeps a file left by one failure from being blamed on the
        // next.
        fs::remove_all(work_);
        fs::create_directories(work_);
        testutil::writeFile(work_ + "/old.txt", "keep\n");
        const Shell r = driver(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // A new.txt or s.txt still there would mean an output was created and not removed after
        // the failure. old.txt is not named in these commands; it shows that the removal touches
        // nothing else.
        EXPECT_EQ(listing(), std::vector<std::string>{"old.txt"});
        EXPECT_EQ(testutil::readFile(work_ + "/old.txt"), "keep\n");
    }
}

TEST_F(LibraryMetricsRun, HelpCreatesNoFile)
{
    // Help needs neither reads nor reference and ends with status 0. driver() keeps just standard
    // error, so the usage text is expected on that stream.
    const Shell r = driver("--help algo GCBias InsertSizeMetricAlgo HsMetricAlgo");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--algo GCBias --summary gc_summary.txt gc_metrics.txt\n\nOptions for GCBias:\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Usage for InsertSizeMetricAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] "
                         "\\\n\t\t  --algo InsertSizeMetricAlgo is_metrics\n\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("--algo HsMetricAlgo --targets_list targets --baits_list baits \\\n         hs_metrics.txt\n\n"),
              std::string::npos);
    // No old.txt is written in this test, so the folder has to be completely empty.
    EXPECT_TRUE(listing().empty());
}

} // namespace
