// The somatic callers give the same records (and VUdizivodava2 the same
// statistics file) at any shard size, on a small simulated pair whose
// somatic events come in pairs 20 to 40 bases apart straddling the shard
// edges of the sizes tried (tests/algo/onco/ostrel/data/make_small_fixture.py
// with its EDGES argument): counts over a region's events (ECNT, HCNT,
// MIN_ED, MAX_ED, clustered_events) and the region's reads (NLOD) must be
// those of a run without the edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "../ostrel/PairData.h"
#include "TestUtil.h"

namespace fs = std::filesystem;

namespace {

using testutil::sh;
using testutil::Shell;

std::string q(const std::string& s) { return testutil::shq(s); }

const std::string kMaker = std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/ostrel/data/make_small_fixture.py";

class SomaticShardEdges : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Edges of 3000/700 and 7777/333 shards; 100000/1000 has none here.
        data_ = ostreltest::makePairData(kMaker, "pel_somatic_edges", "11 3000,6000,7777,9000");
    }
    static void TearDownTestSuite()
    {
        delete data_;
        data_ = nullptr;
    }
    void SetUp() override
    {
        if (!data_) GTEST_SKIP() << "samtools/tabix or the fixture maker";
    }

    // The records (and the statistics file, when there is one) of a run.
    std::string run(const std::string& algo, const std::string& traverse)
    {
        const std::string out = dir.file(algo.substr(0, algo.find(' ')) + ".vcf.gz");
        fs::remove(out);
        const std::string d = q(data_->path());
        const Shell r = sh("cd " + d + " && " + PEL_DRIVER_PATH + " -t 3 " + traverse +
                           " -r ref.fa -i tumor.bam -i normal.bam --algo " + algo +
                           " --tumor_sample TUMOR --normal_sample NORMAL " + q(out) + " 2>&1");
        EXPECT_EQ(r.status, 0) << algo << " " << traverse << "\n" << r.out;
        std::string text = sh("zcat " + q(out) + " | grep -v '^#'").out;
        if (fs::exists(out + ".stats")) text += "stats:\n" + testutil::readFile(out + ".stats");
        return text;
    }

    static testutil::TempDir* data_;
    testutil::TempDir dir{"pel_somatic_edges_run"};
};

testutil::TempDir* SomaticShardEdges::data_ = nullptr;

TEST_F(SomaticShardEdges, SameOutputAtEveryShardSize)
{
    for (const char* algo : {"VUdizivodava2", "ZIdizodivova", "TNsnv", "Ostrel --disable_detector sv"}) {
        const std::string whole = run(algo, "");
        // The planted pairs are called (ECNT 2 or more on both sides).
        EXPECT_GT(std::count(whole.begin(), whole.end(), '\n'), 20) << algo << "\n" << whole;
        for (const char* tp : {"3000/700", "7777/333", "100000/1000"})
            EXPECT_EQ(run(algo, std::string("--traverse_param ") + tp), whole) << algo << " " << tp;
    }
}

} // namespace
