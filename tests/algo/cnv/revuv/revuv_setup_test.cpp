// REvuv's set-up in process, without reads: the tumour's column of the
// tangent-normal table (the later of two equal names), the table's rows in
// reference contig order (rows of a contig's later run and of contigs the
// reference lacks left out), the calls read over those rows, and the
// tumour sites of a het file, and a run to its result files. Fixtures: small text files written here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/cnv/revuv/REvuv.h"
#include "algo/cnv/segment/Segments.h"
#include "base/Error.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/IntervalList.h"

namespace {

struct RevuvInputs {
    testutil::TempDir tmp{"pel_revuv_setup"};
    std::unique_ptr<FAHandle> fa;
    IntervalList intervals;
    AlgoContext ctx;
    std::unique_ptr<REvuv> algo;

    RevuvInputs(const std::string& table, const std::string& calls, const std::string& het)
    {
        // Contigs in the order b, a (c is not in the reference).
        testutil::writeFile(tmp.file("ref.fa"), ">b\n" + std::string(1000, 'A') + "\n>a\n" + std::string(1000, 'C') + "\n");
        testutil::run("samtools faidx " + testutil::shq(tmp.file("ref.fa")));
        testutil::writeFile(tmp.file("t.bed"), "a\t10\t20\nb\t30\t40\n");
        testutil::writeFile(tmp.file("tn.tsv"), table);
        testutil::writeFile(tmp.file("calls.txt"), calls);
        testutil::writeFile(tmp.file("in.het"), het);
        fa = std::make_unique<FAHandle>(tmp.file("ref.fa").c_str());
        EXPECT_TRUE(intervals.load(tmp.file("t.bed").c_str()));
        ctx.reference = fa.get();
        ctx.intervals = &intervals;
        std::vector<std::string> args = {"REvuv",       "--tumor_sample",     "T",      "--normal_sample", "N",
                                         "--tan_normal", tmp.file("tn.tsv"), "--cnv",  tmp.file("calls.txt"),
                                         "--tumor_het",  tmp.file("in.het"), tmp.file("out")};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        algo = std::make_unique<REvuv>(ctx, int(args.size()), argv.data());
    }
};

const char* const kCallsHeader = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";

TEST(RevuvSetup, RowsInReferenceOrderAndTheLaterTumourColumn)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
    // Rows: a (run 1), b, a (run 2), c; the tumour in columns 1 and 3.
    const std::string table = "contig\tstart\tstop\tname\tT\tX\tT\n"
                              "a\t1\t10\tA1\t1\t0\t11\na\t11\t20\tA2\t2\t0\t12\n"
                              "b\t1\t10\tB1\t3\t0\t13\n"
                              "a\t21\t30\tA3\t4\t0\t14\n"
                              "c\t1\t10\tC1\t5\t0\t15\n";
    RevuvInputs s(table, std::string(kCallsHeader) + "T\tb\t1\t10\t1\t1.5\t+\nT\ta\t1\t20\t2\t0.5\t-\n",
            "a\t15\t3\t4\nb\t35\t0\t0\nb\t36\t5\t1\n");
    ASSERT_NO_THROW(s.algo->init());
    std::vector<std::string> names;
    for (const TargetPtr& t : s.algo->orderedRows) names.push_back(t->name);
    EXPECT_EQ(names, (std::vector<std::string>{"B1", "A1", "A2"}));
    EXPECT_EQ(s.algo->tumorColumn, (std::vector<double>{13, 11, 12}));
    ASSERT_TRUE(s.algo->cnvSegments);
    ASSERT_EQ(s.algo->cnvSegments->segmentList.size(), 2u);
    EXPECT_EQ(s.algo->cnvSegments->segmentList[0]->contig, "b");
    EXPECT_EQ(s.algo->tumorSites, (std::vector<HetSite>{{"a", 14, 3, 4}, {"b", 35, 5, 1}}));
    // Contig b holds one target: its segment has no variance of its own,
    // the run still ends with numbers for it.
    ASSERT_NO_THROW(s.algo->finish());
    const std::string seg = testutil::readFile(s.tmp.file("out.seg"));
    const size_t b = seg.find("\nT\tb\t");
    ASSERT_NE(b, std::string::npos) << seg;
    const std::string line = seg.substr(b + 1, seg.find('\n', b + 1) - b - 1);
    EXPECT_EQ(line.find("nan"), std::string::npos) << line;
    EXPECT_NE(seg.find("\nT\ta\t"), std::string::npos) << seg;
    EXPECT_FALSE(testutil::readFile(s.tmp.file("out.cr.param")).empty());
}

TEST(RevuvSetup, CallsOverTheReorderedRowsOnly)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "no samtools";
    // The calls of the table's own order no longer fit its reordered rows.
    const std::string table = "contig\tstart\tstop\tname\tT\na\t1\t10\tA1\t1\nb\t1\t10\tB1\t3\n";
    RevuvInputs s(table, std::string(kCallsHeader) + "T\ta\t1\t10\t1\t0.5\t-\nT\tb\t1\t10\t1\t1.5\t+\n", "a\t15\t3\t4\n");
    try {
        s.algo->init();
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Interval list contig/start/end locus does not match those in the CNV result file. " +
                      s.tmp.file("calls.txt") +
                      " line 2: the row a:1-10 of 1 targets, where the run's targets 1 to 1 span b:1-10.");
    }
}

} // namespace
