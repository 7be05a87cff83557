// The call stage's run: clusters and shards of candidates, the cluster and
// call numbers of the calls, the shards one worker calls, and the sorted,
// indexed VCF with its contig switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/sv/longread/SvCaller.h"
#include "algo/sv/longread/SvRegionCall.h"
#include "base/Error.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

using testutil::shq;

// Builds a candidate with both ends on one contig and no uncertainty, as min and max equal the
// position. Tests change single fields of it for anything else.
SVCalledCandidate cand(int32_t contig, uint32_t lo, uint32_t hi, int32_t len = 0)
{
    SVCalledCandidate c;
    c.contig0 = c.contig1 = contig;
    c.pos0 = c.min0 = c.max0 = lo;
    c.pos1 = c.min1 = c.max1 = hi;
    c.neg0 = true;
    c.neg1 = false;
    c.len = len;
    // Segments are never called, so without this flag the candidate would be dropped from
    // clustering.
    c.split = true;
    return c;
}

// Sizes of the clusters, and the first candidate's pos0 of each.
std::vector<std::pair<size_t, uint32_t>> shape(const std::vector<CallGroup>& clusters)
{
    std::vector<std::pair<size_t, uint32_t>> s;
    // Reads the front of each group, so a cluster must never be empty.
    for (const CallGroup& g : clusters) s.emplace_back(g.size(), g.front()->pos0);
    return s;
}

using Shape = std::vector<std::pair<size_t, uint32_t>>;

TEST(SvCallerClusters, JoinSplitAndSkip)
{
    const DiveZadaRE::Param p;
    SVCalledCandidate twoContigs = cand(0, 5000, 6000);
    // Only the second end moves to another contig; the candidate still starts at 5000 on contig 0,
    // the number its cluster shows in the table.
    twoContigs.contig1 = 1;
    SVCalledCandidate segment = cand(0, 1200, 1300);
    segment.split = false;
    // The first range ends at 1100: a start 450 beyond it joins, one 550 beyond it doesn't.
    // Clusters are listed in the order they are closed, so the two-contig candidate, which leaves
    // the open cluster alone, comes out before it. The 50000 span does close it, and so 1300
    // starts a new cluster although it lies close to the first. With a len of 30000 over a span of
    // 20000, the insertion joins its neighbours like a short candidate.
    const struct {
        const char* what;
        std::vector<SVCalledCandidate> list;
        bool ignoreBnd;
        Shape expect;
    } cases[] = {
        {"ranges joining at 1550", {cand(0, 1000, 1100), cand(0, 1550, 1700)}, true, {{2, 1000}}},
        {"not at 1650", {cand(0, 1000, 1100), cand(0, 1650, 1700)}, true, {{1, 1000}, {1, 1650}}},
        {"another contig", {cand(0, 1000, 1100), cand(1, 1100, 1200)}, true, {{1, 1000}, {1, 1100}}},
        {"a segment is never called", {cand(0, 1000, 1100), segment}, true, {{1, 1000}}},
        {"two contigs, ignore_bnd", {cand(0, 1000, 1100), twoContigs, cand(0, 1200, 1300)}, true, {{2, 1000}}},
        {"two contigs, kept alone, the cluster left open",
         {cand(0, 1000, 1100), twoContigs, cand(0, 1200, 1300)},
         false,
         {{1, 5000}, {2, 1000}}},
        {"a 50000 span closes the cluster and stands alone",
         {cand(0, 1000, 1100), cand(0, 1200, 51200), cand(0, 1300, 1400)},
         true,
         {{1, 1000}, {1, 1200}, {1, 1300}}},
        {"a 150000 span is like a breakend", {cand(0, 1000, 1100), cand(0, 1200, 151200), cand(0, 1300, 1400)}, true,
         {{2, 1000}}},
        {"an insertion longer than its span is local", {cand(0, 1000, 1100), cand(0, 1200, 21200, 30000)}, true,
         {{2, 1000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes its own copy, so no setting carries over to the next.
        DiveZadaRE::Param q = p;
        q.ignore_bnd = c.ignoreBnd;
        q.max_cluster_span = 100000; // no cutting here
        // Groups hold pointers to the candidates, so the list has to live as long as the clusters
        // made from it.
        std::vector<SVCalledCandidate> list = c.list;
        EXPECT_EQ(shape(clusterCallCandidates(q, list)), c.expect);
    }
}

TEST(SvCallerClusters, OversizedClustersAreCut)
{
    const DiveZadaRE::Param p;
    // 1001 narrow candidates: cut although narrow (at the first of equal
    // overlaps, until pieces are under 1000); 1000 stay whole.
    for (size_t n : {size_t(1000), size_t(1001)}) {
        std::vector<SVCalledCandidate> list;
        for (size_t i = 0; i < n; ++i) list.push_back(cand(0, 1000, 1100));
        std::vector<size_t> sizes;
        for (const CallGroup& g : clusterCallCandidates(p, list)) sizes.push_back(g.size());
        // The first cut leaves 1 and 1000. Once cutting has begun a piece must be under 1000, so
        // the 1000 is cut again into 1 and 999, whereas a cluster that starts out with 1000 isn't
        // touched.
        EXPECT_EQ(sizes, n == 1000 ? std::vector<size_t>{1000} : (std::vector<size_t>{1, 1, 999}));
    }
    // A chain over 10000 bases is cut at its weakest overlap (the widest gap, after the third).
    std::vector<SVCalledCandidate> chain;
    // The gaps between the ranges are 400, 400, 450 and 400 bases, near enough to chain into one
    // cluster from 1000 to 12650. Cutting at 450 leaves 1000-7800 and 8250-12650, both within the
    // limit, so no second cut follows.
    for (uint32_t lo : {1000u, 3400u, 5800u, 8250u, 10650u}) chain.push_back(cand(0, lo, lo + 2000));
    EXPECT_EQ(shape(clusterCallCandidates(p, chain)), (Shape{{3, 1000}, {2, 8250}}));
}

TEST(SvCallerClusters, ShardsOfNeighbouringClusters)
{
    const DiveZadaRE::Param p;
    // The distance is measured from start to start: 101000 - 1000 is exactly 100000, and 201001 -
    // 101000 is one more. The last candidate starts only 49 bases further on, but on another
    // contig.
    std::vector<SVCalledCandidate> list = {cand(0, 1000, 1100), cand(0, 101000, 101100), cand(0, 201001, 201100),
                                           cand(1, 201050, 201100)};
    const std::vector<CallGroup> clusters = clusterCallCandidates(p, list);
    // The shard counts below only mean something if each candidate became its own cluster.
    ASSERT_EQ(clusters.size(), 4u);
    const std::vector<CallShard> shards = shardCallClusters(p, clusters);
    // 100000 apart share a shard; 100001 apart do not; another contig never.
    ASSERT_EQ(shards.size(), 3u);
    EXPECT_EQ(shards[0].size(), 2u);
    EXPECT_EQ(shards[1].size(), 1u);
    EXPECT_EQ(shards[2].size(), 1u);
    std::vector<CallGroup> none;
    // No clusters give no shards, not one empty shard.
    EXPECT_TRUE(shardCallClusters(p, none).empty());
}

// A call at the candidate's own position, tagged by the fake routes.
SVCalledCandidate fakeCall(uint32_t pos)
{
    SVCalledCandidate c = cand(0, pos, pos + 100);
    c.callName = "fake";
    return c;
}

TEST(SvCallerClusters, CallNumbersByRoute)
{
    const DiveZadaRE::Param p;
    // a and b are local, while bnd spans 30000 bases and is handled as a breakend. The window is
    // therefore 1000-1300, from the start of a to the end of b, and bnd doesn't widen it.
    SVCalledCandidate a = cand(0, 1000, 1100), b = cand(0, 1200, 1300), bnd = cand(0, 1400, 31400);
    std::vector<std::string> log;
    // Stands in for calling one candidate: it notes the position and always returns one call.
    const SingleCaller single = [&](const SVCandidate& c, std::deque<SVCalledCandidate>& out) {
        log.push_back("single " + std::to_string(c.pos0));
        out.push_back(fakeCall(c.pos0));
    };
    // The region route needs at least two local candidates, so the first two rows never reach it
    // and their regionResult has no effect. Calls from one window share a number, which is why the
    // called window gives 0, 0 and its breakend 1. A skipped window uses up no number. With too
    // few clips the window falls back to single calls, each with a number of its own.
    const struct {
        const char* what;
        CallGroup cluster;
        int32_t regionResult;
        std::vector<std::string> log;
        std::vector<int32_t> rids;
    } cases[] = {
        {"one local", {&a}, 0, {"single 1000"}, {0}},
        {"one local and a breakend", {&a, &bnd}, 0, {"single 1000", "single 1400"}, {0, 1}},
        {"a window called", {&a, &b, &bnd}, kRegionCalled, {"region 1000-1300", "single 1400"}, {0, 0, 1}},
        {"a skipped window: the breakend counts from 0", {&a, &b, &bnd}, kRegionSkipped, {"region 1000-1300", "single 1400"},
         {0}},
        {"too few clips: each alone",
         {&a, &b, &bnd},
         kRegionFewClips,
         {"region 1000-1300", "single 1000", "single 1200", "single 1400"},
         {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both fake routes append to this one log, so it must be emptied before each case.
        log.clear();
        // Made anew for each case because it returns that case's result. It adds calls only when
        // the window counts as called, at both ends of the window so that they can be told apart.
        const RegionCaller region = [&](int32_t, uint32_t s, uint32_t e, std::deque<SVCalledCandidate>& out) {
            log.push_back("region " + std::to_string(s) + "-" + std::to_string(e));
            if (c.regionResult == kRegionCalled) {
                out.push_back(fakeCall(s));
                out.push_back(fakeCall(e));
            }
            return c.regionResult;
        };
        std::vector<SVCalledCandidate> out;
        // 30002 is the cluster number to stamp on every call, whichever route made it: shard 3,
        // cluster 2 in the numbering by 10000 used further down.
        callCluster(p, c.cluster, 30002, single, region, out);
        EXPECT_EQ(log, c.log);
        std::vector<int32_t> rids;
        for (const SVCalledCandidate& x : out) {
            EXPECT_EQ(x.cid, 30002);
            rids.push_back(x.rid);
        }
        EXPECT_EQ(rids, c.rids);
    }
}

TEST(SvCallerClusters, DebugShardList)
{
    // A null pointer is what getenv returns for an unset variable, and it gives an empty list.
    EXPECT_EQ(debugShardList(nullptr), std::vector<int32_t>{});
    EXPECT_EQ(debugShardList("0,200"), (std::vector<int32_t>{0, 200}));
    EXPECT_EQ(debugShardList("7"), std::vector<int32_t>{7});
    // A number with trailing characters is refused as a whole, not cut down to 2.
    EXPECT_THROW(debugShardList("0,2x"), InvalidArgument);
}

// A caller whose shards return one made-up call per candidate, numbered as
// the real ones are; records the shards called.
class FakeShardCaller : public SvCaller {
public:
    using SvCaller::SvCaller;
    // Replaces the real calling of a shard, so the rest of the run can be tested without reads or
    // assembly. What out held before is discarded.
    void callShard(int32_t k, const CallShard& shard, std::vector<SVCalledCandidate>& out,
                   std::vector<OwnedBamRecord>*) override
    {
        called.push_back(k);
        out.clear();
        for (size_t j = 0; j < shard.size(); ++j)
            for (const SVCalledCandidate* c : shard[j]) {
                SVCalledCandidate x = *c;
                // Shard 2, cluster 3 gives 20003. Numbers stay distinct as long as a shard has
                // fewer than 10000 clusters.
                x.cid = k * 10000 + int32_t(j);
                x.rid = 0;
                out.push_back(x);
            }
    }
    std::vector<int32_t> called;
};

// Runs the caller from candidates to the finished VCF on a tiny reference and checks the result
// with the usual command-line tools, so the output is also proved readable outside this program.
class SvCallerRun : public testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in the set-up also skips the test's body, so a machine without the tools
        // reports a skip and not a failure.
        if (!testutil::haveTool("samtools") || !testutil::haveTool("bcftools") || !testutil::haveTool("tabix"))
            GTEST_SKIP() << "samtools, bcftools or tabix is missing";
        std::string fa;
        // Two contigs of 3000 A's, so the reference bases of any record are known without looking
        // them up.
        for (const char* name : {"1", "2"}) fa += std::string(">") + name + "\n" + std::string(3000, 'A') + "\n";
        testutil::writeFile(dir_.file("ref.fa"), fa);
        ASSERT_EQ(testutil::sh("samtools faidx " + shq(dir_.file("ref.fa"))).status, 0);
        fa_ = std::make_unique<FAHandle>(dir_.file("ref.fa").c_str());
        fa_->getContigs(contigs_, byName_);
        // Below the 50 bases of the deletions made here, so that size alone doesn't drop them.
        param_.min_sv_size = 20;
    }

    // A deletion of 50 bases (consensus "A") with depths 3,3.
    SVCalledCandidate deletion(int32_t contig, uint32_t pos)
    {
        SVCalledCandidate c = cand(contig, pos, pos + 50);
        c.consensuses = {"A"};
        c.allele_support = {3, 3};
        return c;
    }

    // Makes a complete run into the named file and returns what it printed. The null arguments are
    // inputs that the fake shards never use.
    std::string run(std::vector<SVCalledCandidate>& list, const std::string& out, std::vector<int32_t>* called = nullptr)
    {
        VCFHeader header;
        const std::vector<std::string> samples{"S1"};
        FakeShardCaller caller(param_, nullptr, fa_.get(), nullptr, nullptr, header, contigs_, samples, list,
                               dir_.file(out));
        testing::internal::CaptureStderr();
        caller.call();
        // Must follow call(); the tests look at the output only after both have finished.
        caller.publish();
        const std::string err = testing::internal::GetCapturedStderr();
        // The caller ends with this function, so the shard list and the counts are copied out
        // first.
        if (called) *called = caller.called;
        counts_ = caller.counts();
        return err;
    }

    std::string records(const std::string& out, const std::string& region = "")
    {
        // Gives contig and position of each record. Error output is merged in, so a file or index
        // that can't be read shows up as a mismatch and doesn't pass for an empty result.
        return testutil::run("bcftools view -H " + shq(dir_.file(out)) + (region.empty() ? "" : " -r " + region) +
                             " 2>&1 | cut -f1,2");
    }

    testutil::TempDir dir_{"pel_lr_caller"};
    DiveZadaRE::Param param_;
    std::unique_ptr<FAHandle> fa_;
    std::vector<Contig> contigs_;
    std::map<std::string, int> byName_;
    SvCallCounts counts_;
};

TEST_F(SvCallerRun, EmptyListGivesTheHeaderOnly)
{
    std::vector<SVCalledCandidate> list;
    const std::string err = run(list, "empty.vcf.gz");
    // Without any candidates the run must still give a valid file: header, sample column and
    // index, but no records.
    EXPECT_NE(err.find("Total 0 candidates, 0 Clusters shards\n"), std::string::npos) << err;
    EXPECT_EQ(records("empty.vcf.gz"), "");
    const std::string header = testutil::run("bcftools view -h " + shq(dir_.file("empty.vcf.gz")));
    for (const char* line : {"##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">",
                             "##INFO=<ID=SVLEN,Number=A,Type=Integer", "##INFO=<ID=AF,Number=A,Type=Float",
                             "##INFO=<ID=END,Number=1,Type=Integer", "##FORMAT=<ID=PID,Number=1,Type=String",
                             "##FORMAT=<ID=PGT,Number=1,Type=String", "##FORMAT=<ID=AD", "##contig=<ID=2,length=3000>",
                             "\tFORMAT\tS1\n"})
        EXPECT_NE(header.find(line), std::string::npos) << line;
    EXPECT_TRUE(std::filesystem::exists(dir_.file("empty.vcf.gz.tbi")));
}

TEST_F(SvCallerRun, SortedIndexedRecordsAcrossContigs)
{
    // Two contigs, a long deletion starting before a region, a duplicate
    // call and one without a consensus.
    std::vector<SVCalledCandidate> list = {deletion(0, 100), deletion(0, 100), deletion(0, 1000), deletion(1, 200),
                                           deletion(1, 2500)};
    // Both the position and its upper bound move, to keep the position inside its range. The
    // deletion now runs from 1000 to 2500.
    list[2].pos1 = list[2].max1 = 2500; // a 1500-base deletion
    list[2].consensuses = {"A"};
    list[4].consensuses.clear();
    const std::string err = run(list, "calls.vcf.gz");
    // Candidates count from 0 and VCF from 1, so 100 appears as 101. Of the five, one is a repeat
    // and one has no consensus, which leaves three records.
    EXPECT_EQ(records("calls.vcf.gz"), "1\t101\n1\t1001\n2\t201\n");
    EXPECT_EQ(counts_.written, 3u);
    EXPECT_EQ(counts_.duplicates, 1u);
    EXPECT_EQ(counts_.malformed, 1u);
    // The index finds the long deletion from inside it, and each contig's records.
    EXPECT_EQ(records("calls.vcf.gz", "1:2000-2100"), "1\t1001\n");
    EXPECT_EQ(records("calls.vcf.gz", "2"), "2\t201\n");
    // The same lookup through tabix, close to the deletion's end: the index has to know the whole
    // span of the record, not just its start.
    EXPECT_EQ(testutil::run("tabix " + shq(dir_.file("calls.vcf.gz")) + " 1:2400-2450 | cut -f2"), "1001\n");
    // With "e" bcftools fails on the first record whose reference bases differ from the FASTA, so
    // a status of 0 covers all of them.
    EXPECT_EQ(testutil::sh("bcftools norm --check-ref e -f " + shq(dir_.file("ref.fa")) + " " +
                           shq(dir_.file("calls.vcf.gz")) + " -o /dev/null 2>&1")
                  .status,
              0);
    // Plain VCF gets its ".idx".
    std::vector<SVCalledCandidate> again = list;
    run(again, "calls.vcf");
    EXPECT_TRUE(std::filesystem::exists(dir_.file("calls.vcf.idx")));
    EXPECT_EQ(records("calls.vcf"), "1\t101\n1\t1001\n2\t201\n");
}

TEST_F(SvCallerRun, OneWorkerCallsTheShardsDbgshardNames)
{
    // 201 medium deletions, each a cluster and (with a shard reach of 10) a shard.
    param_.group_shard_size = 10;
    std::vector<SVCalledCandidate> list;
    // Each spans 12000 bases, too wide to cluster with its neighbours though they overlap. The
    // starts are 11 apart, one more than the shard reach, so no two share a shard.
    for (uint32_t i = 0; i < 201; ++i) list.push_back(cand(0, i * 11, i * 11 + 12000));
    setenv("dbgshard", "0,200", 1);
    std::vector<int32_t> called;
    const std::string err = run(list, "dbg.vcf.gz", &called);
    // The environment belongs to the whole process: left set, the variable would also limit the
    // second run below and later tests.
    unsetenv("dbgshard");
    EXPECT_EQ(called, (std::vector<int32_t>{0, 200}));
    // The total counts every shard, not just the two that are called.
    EXPECT_NE(err.find("Total 201 candidates, 201 Clusters shards\n"), std::string::npos);
    const size_t at = err.find("Call candiate shard");
    ASSERT_NE(at, std::string::npos) << err;
    // Comparing to the end of the output shows that this is the only progress line: shard 200
    // prints one and shard 0 doesn't.
    EXPECT_EQ(err.substr(at), "Call candiate shard 200, called 1\n");
    // Without the variable every shard is called.
    run(list, "all.vcf.gz", &called);
    EXPECT_EQ(called.size(), 201u);
}

} // namespace
