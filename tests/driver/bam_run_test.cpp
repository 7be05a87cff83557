// Whole runs over the bundled example BAM files: what the walkers count
// must be what samtools counts, at any thread count.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "TestAlgos.h"
#include "driver/Driver.h"

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

// Returns the number samtools prints, or -1 when it cannot be started or prints nothing. The
// arguments pass through a shell, so callers quote a bare *.
int64_t samtoolsCount(const std::string& args)
{
    FILE* p = popen(("samtools view -c " + args).c_str(), "r");
    std::array<char, 64> buf{};
    const bool ok = p && fgets(buf.data(), buf.size(), p);
    if (p) pclose(p);
    return ok ? std::atoll(buf.data()) : -1;
}

struct Outcome {
    int status;
    std::string err;
};

Outcome runDriver(std::vector<std::string> words)
{
    words.insert(words.begin(), "driver");
    std::vector<char*> argv;
    // The pointers refer to the strings in words, so words must not change from here until
    // driverMain() returns. The closing null is not part of the count passed.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    setReadSourceOpener(nullptr); // the real BAM inputs
    testing::internal::CaptureStderr();
    const int status = driverMain(static_cast<int>(words.size()), argv.data());
    return Outcome{status, testing::internal::GetCapturedStderr()};
}

TEST(DriverBamRun, CountsWhatSamtoolsCountsInShardOrder)
{
    const std::string l1 = kEx + "sample.L1.bam", l2 = kEx + "sample.L2.bam";
    const int64_t want = samtoolsCount(l1) + samtoolsCount(l2);
    // Also rules out a match between two failed or empty counts.
    ASSERT_GT(want, 0);
    std::vector<std::vector<MergedShard>> runs;
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        Outcome o = runDriver({"-t", threads, "-r", kEx + "ref.fa", "-i", l1, "-i", l2, "--traverse_param",
                               "10000/1000", "--algo", "CountBamReads"});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find("reads: " + std::to_string(want) + "\nreads counted: " + std::to_string(want) + "\n"),
                  std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("contig: 3 intervals 300000 bases\n"), std::string::npos);
        const std::vector<MergedShard>& got = mergedShards();
        // 300000 bases in steps of 10000 make 30 shards, 20 and 10 on the two contigs, plus one
        // for reads without a position.
        ASSERT_EQ(got.size(), 20u + 10u + 1u);
        EXPECT_EQ(got.back().contig, "NO_COOR");
        EXPECT_EQ(got.back().reads, samtoolsCount("-f 4 " + l1 + " '*'") + samtoolsCount("-f 4 " + l2 + " '*'"));
        // The loop stops before the last entry, so the sequence number of the NO_COOR shard is not
        // compared.
        for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].seq, got[i - 1].seq + 1);
        runs.push_back(got);
    }
    for (size_t i = 0; i < runs[0].size(); ++i) EXPECT_EQ(runs[0][i].reads, runs[1][i].reads) << i;
}

// samtools returns every read overlapping the region, so the filter on pos drops those that begin
// before it; the shards count a read where it starts.
TEST(DriverBamRun, ShardCountsMatchSamtoolsOnARegion)
{
    const std::string l1 = kEx + "sample.L1.bam";
    Outcome o = runDriver({"-t", "4", "-i", l1, "--shard", "chrB:20001-50000", "--traverse_param", "7000/500",
                           "--algo", "CountBamReads"});
    ASSERT_EQ(o.status, 0) << o.err;
    int64_t total = 0;
    for (const MergedShard& s : mergedShards()) total += s.reads;
    // 30000 bases in steps of 7000 make four full shards and a fifth of 2000.
    EXPECT_EQ(mergedShards().size(), 5u);
    // Reads starting in the shard (samtools positions are 1-based).
    const int64_t want = samtoolsCount("-e 'pos >= 20001' " + l1 + " chrB:20001-50000");
    ASSERT_GT(want, 0);
    EXPECT_EQ(total, want);
}

// README.md exists but is not a BAM file; the message must at least name it.
TEST(DriverBamRun, UnreadableInputStopsTheSetUp)
{
    Outcome o = runDriver({"-i", std::string(PEL_SOURCE_DIR) + "/README.md", "--algo", "CountBamReads"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("README.md"), std::string::npos) << o.err;
}

} // namespace
