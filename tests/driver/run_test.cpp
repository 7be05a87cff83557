// Whole driver runs in this process: test algos over in-memory inputs
// through the real set-up, sharding, walkers, collector and teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "TestAlgos.h"
#include "driver/Driver.h"

namespace fs = std::filesystem;

namespace {

// Calls driverMain in this process with argument lists built by the tests, and checks its status,
// its standard error and the shards the test algo merged. The fixture writes two small read files
// and keeps their lines in memory, so expected counts come from the same data the driver reads.
// Runs that return go through runDriver, which captures standard error; runs that end the process
// go through runToExit inside a gtest exit assertion. The tests take mergedShards() to hold the
// latest run only, so results must be looked at before the next run.
struct Outcome {
    int status;
    std::string err;
};

// Builds argv as a C main receives it: a program name first and a null pointer after the last
// word, which argc does not count. The strings are all in place before data() is taken, since
// growing the vector later would move them and leave argv dangling. Two arguments give argc 3 and
// 4 entries.
Outcome runDriver(const std::vector<std::string>& args)
{
    std::vector<std::string> words{"driver"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Captures do not nest: this one must be closed by GetCapturedStderr below before another
    // starts, so driverMain has to return. A run that calls exit would never get there.
    testing::internal::CaptureStderr();
    const int status = driverMain(static_cast<int>(words.size()), argv.data());
    return Outcome{status, testing::internal::GetCapturedStderr()};
}

// For the runs that end the process: the same call without capturing.
int runToExit(const std::vector<std::string>& args)
{
    // The exit assertions match their pattern against the real standard error of the child
    // process, so nothing is captured here. Reaching the return fails such a test, because the
    // statement was expected to exit.
    std::vector<std::string> words{"driver"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return driverMain(static_cast<int>(words.size()), argv.data());
}

// Two inputs over chr1 (25000 bases) and chr2 (7000), reads on the first
// and last bases, across shard and step edges, and reads without
// coordinates.
class DriverRunTest : public ::testing::Test {
protected:
    // Writes both inputs, then reads them back into reads. a holds 9 reads; b holds 6 written by
    // hand and 258 from the loop, so both together give 273.
    void SetUp() override
    {
        FakeReadSource::install();
        // A threadsafe death test runs SetUp again in a child that never
        // reaches TearDown: it takes over the parent's directory instead
        // of leaving one of its own behind.
        if (const char* inherited = std::getenv(kDirVariable)) {
            dir = inherited;
        } else {
            char tmpl[] = "/tmp/pel_driver_run_XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            dir = tmpl;
        }
        a = dir + "/a.reads";
        b = dir + "/b.reads";
        std::ofstream(a) << "@contig chr1 25000\n@contig chr2 7000\n"
                            "chr1 0\nchr1 999\nchr1 1000\nchr1 9999\nchr1 10000\nchr1 24999\nchr2 0\nchr2 6999\n* 0\n";
        std::ofstream(b) << "@contig chr1 25000\n@contig chr2 7000\n"
                            "chr1 5\nchr1 19999\nchr1 20000\nchr2 3000\n* 0\n* 0\n";
        // p takes 0, 97 and so on up to 24929. Each pass opens and closes the file, so all lines
        // are on disk before the files are read back.
        for (uint32_t p = 0; p < 25000; p += 97) std::ofstream(b, std::ios::app) << "chr1 " << p << "\n";
        for (const std::string& f : {a, b}) {
            std::ifstream in(f);
            for (std::string line; std::getline(in, line);) {
                if (line[0] == '@') continue;
                reads.push_back(line);
            }
        }
    }
    void TearDown() override { fs::remove_all(dir); }

    static constexpr const char* kDirVariable = "PEL_DRIVER_RUN_DIR";

    // Reads of the inputs in [start, end) of contig ("*" for none).
    int64_t expected(const std::string& contig, uint32_t start, uint32_t end) const
    {
        // Scans the reads of both inputs, so the result fits only runs that are given a and b
        // together. Positions count from 0 and end is excluded: a read at 10000 belongs to [10000,
        // 20000), not to [0, 10000). For "*" start and end are ignored.
        int64_t n = 0;
        for (const std::string& r : reads) {
            const size_t sp = r.find(' ');
            const uint32_t pos = static_cast<uint32_t>(std::stoul(r.substr(sp + 1)));
            if (r.substr(0, sp) == contig && (contig == "*" || (pos >= start && pos < end))) ++n;
        }
        return n;
    }

    std::string dir, a, b;
    std::vector<std::string> reads;
};

class DriverThreads : public DriverRunTest, public ::testing::WithParamInterface<int> {};

// Shards of 10000 bases cut chr1 into three and leave chr2 whole. The reads at 9999 and 10000 must
// land in neighbouring shards, and those on step edges must not be counted twice. The five shards
// hold 109, 105, 53, 3 and 3 reads, which add up to the 273 of the inputs.
TEST_P(DriverThreads, CountsEveryReadAndCollectsInShardOrder)
{
    const std::string threads = std::to_string(GetParam());
    Outcome o = runDriver({"-t", threads, "-i", a, "-i", b, "--traverse_param", "10000/1000", "--algo", "CountReads"});
    ASSERT_EQ(o.status, 0) << o.err;

    const std::vector<MergedShard>& got = mergedShards();
    struct Want {
        const char* contig;
        uint32_t start, end;
        int seq;
    };
    // Reads without coordinates are cut first (seq 0) and merged last.
    const Want want[] = {{"chr1", 0, 10000, 1},     {"chr1", 10000, 20000, 2}, {"chr1", 20000, 25000, 3},
                         {"chr2", 0, 7000, 4},       {"NO_COOR", 0, 0, 0}};
    ASSERT_EQ(got.size(), std::size(want));
    int64_t total = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].contig, want[i].contig);
        EXPECT_EQ(got[i].start, want[i].start);
        EXPECT_EQ(got[i].end, want[i].end);
        EXPECT_EQ(got[i].seq, want[i].seq);
        const std::string c = got[i].contig == "NO_COOR" ? "*" : got[i].contig;
        EXPECT_EQ(got[i].reads, expected(c, got[i].start, got[i].end));
        total += got[i].reads;
    }
    EXPECT_EQ(total, static_cast<int64_t>(reads.size()));

    // Start block, then the summary in key order, the contig line and the timers.
    const std::string n = std::to_string(reads.size());
    // Searched for as one block, so these lines must be adjacent and in this order. The reads
    // without coordinates count as an interval of no bases: 25000 + 7000 + 0 = 32000 in 3
    // intervals.
    const std::string summary = "input file size: " + std::to_string(fs::file_size(a)) + " " +
                                std::to_string(fs::file_size(b)) + "\nreads: " + n + "\nreads counted: " + n +
                                "\ncontig: 3 intervals 32000 bases\n";
    EXPECT_EQ(o.err.rfind("cmdline: driver -t " + threads + " -i ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("\nsw version: pelorath-genomics-202112.06\n"), std::string::npos);
    EXPECT_NE(o.err.find("\nthreads: " + threads + " max "), std::string::npos);
    EXPECT_NE(o.err.find("\nalgo: CountReads\n"), std::string::npos);
    const size_t at = o.err.find(summary);
    ASSERT_NE(at, std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\noverall: ", at), std::string::npos);
    EXPECT_NE(o.err.find("progress 100% @"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Threads, DriverThreads, ::testing::Values(1, 8));

// A limit of 1 with eight threads makes the scheduler hold walkers back nearly all the time; a
// lost wake-up would hang the test. Shards of 500 bases give 25000 / 500 = 50 on chr1, 7000 / 500
// = 14 on chr2 and one for reads without coordinates.
TEST_F(DriverRunTest, BackPressureStillFinishesEveryShard)
{
    for (const char* limit : {"--scheduler_capacity", "--scheduler_memory_capacity"}) {
        SCOPED_TRACE(limit);
        Outcome o = runDriver({"-t", "8", "-i", a, "-i", b, limit, "1", "--traverse_param", "500/100", "--progress",
                               "0", "--algo", "CountReads", "--result_size", "4096"});
        ASSERT_EQ(o.status, 0) << o.err;
        const std::vector<MergedShard>& got = mergedShards();
        ASSERT_EQ(got.size(), 50u + 14u + 1u);
        // Stops before the last result, which is the shard without coordinates: its seq is 0
        // although it is merged last.
        for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_LT(got[i - 1].seq, got[i].seq);
        EXPECT_EQ(o.err.find("\nprogress "), std::string::npos);
    }
}

TEST_F(DriverRunTest, TimingLinesAtProgressLevelTwo)
{
    Outcome o = runDriver({"-t", "2", "-i", a, "--progress", "2", "--skip_no_coor", "--algo", "CountReads"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("\n1: chr1:0-25000 rcv'd at "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(" reads, mem = "), std::string::npos);
    // Skipped: the no-coordinate shard gives the algo no result.
    EXPECT_EQ(mergedShards().size(), 2u);
}

// One input without a count is enough to drop the total, even though a still has its own. What the
// algo counts while traversing does not depend on it.
TEST_F(DriverRunTest, InputsWithoutReadCountsGiveNoReadsKey)
{
    std::ofstream(b, std::ios::app) << "@nocount\n";
    Outcome o = runDriver({"-t", "2", "-i", a, "-i", b, "--progress", "2", "--algo", "CountReads"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("\nreads: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\nreads counted: "), std::string::npos);
    EXPECT_NE(o.err.find("\n1: chr1:0-25000 rcv'd at "), std::string::npos);
    EXPECT_EQ(o.err.find(" reads, mem = "), std::string::npos);
}

// Intervals are given from 1 with the end included, and reported from 0 with the end excluded.
// chr2:6001-6500 becomes 6000-6500, and chr1:24001-26000 is cut to 24000-25000, which makes 500 +
// 1000 = 1500 bases. Results come in contig order, not argument order. The one read of a inside
// them is chr1 24999.
TEST_F(DriverRunTest, IntervalsAreClippedToTheirContigs)
{
    Outcome o = runDriver({"-i", a, "--interval", "chr2:6001-6500,chr2:8001-9000,chr1:24001-26000", "--algo",
                           "CountReads"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("Warning: interval chr2:8001-9000 lies past the end of contig chr2 (7000 bases), ignored\n"),
              std::string::npos)
        << o.err;
    const std::vector<MergedShard>& got = mergedShards();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].contig + ":" + std::to_string(got[0].start) + "-" + std::to_string(got[0].end), "chr1:24000-25000");
    EXPECT_EQ(got[1].contig + ":" + std::to_string(got[1].start) + "-" + std::to_string(got[1].end), "chr2:6000-6500");
    EXPECT_EQ(got[0].reads + got[1].reads, 1);
    EXPECT_NE(o.err.find("contig: 2 intervals 1500 bases\n"), std::string::npos);
}

// The shards follow each other because the first ends where chr1 ends and the second starts at the
// first base of chr2. Cutting starts at the shard's own start, so chr1 gives 5000-15000 and
// 15000-25000. The read at chr2 3000 lies just past the last shard, and no shard without
// coordinates is added.
TEST_F(DriverRunTest, ShardedRunsCoverOnlyTheirShards)
{
    Outcome o = runDriver({"-t", "3", "-i", a, "-i", b, "--shard", "chr1:5001-25000", "--shard", "chr2:1-3000",
                           "--traverse_param", "10000", "--algo", "CountReads"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<MergedShard>& got = mergedShards();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].start, 5000u);
    EXPECT_EQ(got[1].start, 15000u);
    EXPECT_EQ(got[2].contig, "chr2");
    EXPECT_EQ(got[2].end, 3000u);
    EXPECT_EQ(got[0].reads + got[1].reads, expected("chr1", 5000, 25000));
    EXPECT_EQ(got[2].reads, expected("chr2", 0, 3000));
}

// The first pair leaves out bases 1001 to 2000. The second pair changes contig while 24000 bases
// of chr1 are still to come, which is a gap as well, although chr2 starts at its first base.
TEST_F(DriverRunTest, DiscontinuousShardsAreRefused)
{
    const std::vector<std::string> cases[] = {
        {"--shard", "chr1:1-1000", "--shard", "chr1:2001-3000"},
        {"--shard", "chr1:1-1000", "--shard", "chr2:1-100"},
    };
    const char* messages[] = {"Discontinuity between shard chr1:1-1000 and chr1:2001-3000\n",
                              "Discontinuity between shard chr1:1-1000 and chr2:1-100\n"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::string> args{"-i", a};
        args.insert(args.end(), cases[i].begin(), cases[i].end());
        args.insert(args.end(), {"--algo", "CountReads"});
        Outcome o = runDriver(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find(messages[i]), std::string::npos) << o.err;
    }
}

TEST_F(DriverRunTest, JobDirectoryIsMadeAndRemoved)
{
    // The driver runs in this very process, so getpid() gives the number in its job directory's
    // name.
    const std::string job = dir + "/job" + std::to_string(getpid());
    Outcome o = runDriver({"-i", a, "--temp_dir", dir, "--algo", "CountReads"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(fs::exists(job));

    // A directory of that name that others can write to is not ours to use.
    ASSERT_EQ(mkdir(job.c_str(), 0700), 0);
    // Set with chmod because the umask would take the write bits of others out of the mode given
    // to mkdir.
    ASSERT_EQ(chmod(job.c_str(), 0777), 0);
    o = runDriver({"-i", a, "--temp_dir", dir, "--algo", "CountReads"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Failed to create temporary directory " + job + ": "), std::string::npos) << o.err;
    EXPECT_TRUE(fs::exists(job));

    // A private one of ours (left by an earlier run) is taken and removed.
    ASSERT_EQ(chmod(job.c_str(), 0755), 0);
    o = runDriver({"-i", a, "--temp_dir", dir, "--algo", "CountReads"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(fs::exists(job));

    // A symbolic link in its place is refused.
    ASSERT_EQ(symlink(dir.c_str(), job.c_str()), 0);
    o = runDriver({"-i", a, "--temp_dir", dir, "--algo", "CountReads"});
    EXPECT_EQ(o.status, 1);
}

TEST_F(DriverRunTest, ModeCheckAndSetUpErrors)
{
    Outcome o = runDriver({"-i", dir + "/missing.reads", "--algo", "CountReads"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("cannot open " + dir + "/missing.reads\n"), std::string::npos) << o.err;

    o = runDriver({"-i", a, "--algo"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Missing algo name\n"), std::string::npos) << o.err;

    // Compares the whole of standard error, so help must print nothing else, such as a start
    // block. An unknown name is reported after the known algos and leaves the status at 0.
    o = runDriver({"--help", "--algo", "CountReads", "--algo", "NoSuchAlgo"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Usage: --algo CountReads [options]\nOptions for CountReads:\n"
                     "      --fail_seq        Shard whose engine throws\n"
                     "      --fail_kind       exception, std or int\n"
                     "      --fail_in_merge   Throw in merge instead\n"
                     "\nUnknown algo NoSuchAlgo\n");
}

TEST_F(DriverRunTest, ReferenceGivesTheContigTable)
{
    const std::string fa = dir + "/ref.fa";
    {
        // The inner block closes the stream, so the whole sequence is on disk before samtools
        // indexes it.
        std::ofstream out(fa);
        out << ">chr1\n" << std::string(25000, 'A') << "\n>chr2\n" << std::string(7000, 'C') << "\n";
    }
    ASSERT_EQ(std::system(("samtools faidx " + fa).c_str()), 0);

    Outcome o = runDriver({"-r", fa, "-i", a, "-t", "4", "--algo", "CountReads"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(mergedShards().size(), 3u);
    EXPECT_NE(o.err.find("reads: 9\nreads counted: 9\n"), std::string::npos) << o.err; // all of a

    // A reference alone: the walkers traverse it without reads.
    o = runDriver({"-r", fa, "--algo", "CountReads"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("reads: 0\nreads counted: 0\ncontig: 3 intervals 32000 bases\n"), std::string::npos) << o.err;

    o = runDriver({"-r", fa, "--interval", "chr9:1-100", "--algo", "CountReads"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("The contigs in the interval list don't match the reference"), std::string::npos) << o.err;
}

// Failures on walker and collector threads end the run with their message
// and the status of their kind (1 for a refusal of ours, 255 for a fault),
// whatever was thrown, instead of leaving anybody waiting.
class DriverFailureTest : public DriverRunTest {
protected:
    // The threadsafe style starts the test program anew for each exit assertion instead of only
    // forking a process that may have threads. The base SetUp runs first because it chooses dir,
    // which the variable then hands to that child.
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        DriverRunTest::SetUp();
        ::setenv(kDirVariable, dir.c_str(), 1);
    }
    // The variable goes before the directory does; left set, it would send the next test to a
    // directory that no longer exists.
    void TearDown() override
    {
        ::unsetenv(kDirVariable);
        DriverRunTest::TearDown();
    }
};

// Shard 7 exists, since 500-base shards are numbered up to 64. With a capacity of 1 the other
// walkers are likely waiting for room when it throws, so the run ends only if the failure does not
// depend on them finishing.
TEST_F(DriverFailureTest, ExceptionInAWalkerEndsTheRun)
{
    const struct {
        const char* kind;
        const char* text;
        int status;
    } kinds[] = {{"exception", "engine failed", 1},
                 {"internal", "engine failed", 255},
                 {"std", "engine failed", 255},
                 {"int", "Unknown exception", 255}};
    for (const auto& [kind, text, status] : kinds) {
        SCOPED_TRACE(kind);
        EXPECT_EXIT(runToExit({"-t", "8", "-i", a, "-i", b, "--traverse_param", "500/100", "--scheduler_capacity", "1",
                               "--algo", "CountReads", "--fail_seq", "7", "--fail_kind", kind}),
                    ::testing::ExitedWithCode(status), text);
    }
}

TEST_F(DriverFailureTest, UnsupportedModeEndsTheRunInInit)
{
    EXPECT_EXIT(runToExit({"--passthru", "--algo", "CountReads"}), ::testing::ExitedWithCode(1),
                "Algo CountReads does not support non-traversal mode\n");
}

// The $ ties the message to the end of standard error, so a summary or timer line printed after it
// would fail the match.
TEST_F(DriverFailureTest, ExceptionInFinishEndsTheRunWithoutSummary)
{
    EXPECT_EXIT(runToExit({"-i", a, "--algo", "CountReads", "--fail_in_finish"}), ::testing::ExitedWithCode(1),
                "CountReads: cannot finish\n$");
    // A standard exception (a numeric domain error, say) ends it the same
    // way, as a fault.
    EXPECT_EXIT(runToExit({"-i", a, "--algo", "CountReads", "--fail_in_finish", "--fail_kind", "std"}),
                ::testing::ExitedWithCode(255), "CountReads: cannot finish\n$");
}

TEST_F(DriverFailureTest, ExceptionInTheCollectorEndsTheRun)
{
    EXPECT_EXIT(runToExit({"-t", "4", "-i", a, "--traverse_param", "500/100", "--algo", "CountReads", "--fail_seq",
                           "3", "--fail_in_merge", "--fail_kind", "std"}),
                ::testing::ExitedWithCode(255), "merge failed");
}

} // namespace
