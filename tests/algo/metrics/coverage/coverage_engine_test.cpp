// The CoverageMetrics engine in process on examples/sample.bam: a reference
// read that fails stops the run; a window past the contig's end counts
// nothing; results merged in shard order give the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/metrics/coverage/CoverageMetrics.h"
#include "base/Error.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";

struct EngineRun {
    testutil::TempDir tmp{"pel_cov_engine"};
    std::unique_ptr<FAHandle> fa;
    std::unique_ptr<ReadCacheSource> reads;
    AlgoContext ctx;
    std::unique_ptr<CoverageMetrics> algo;

    // refPath: the reference the algo reads (the reads are sample.bam's).
    explicit EngineRun(const std::string& refPath, std::vector<std::string> options = {"--omit_base_output"})
    {
        fa = std::make_unique<FAHandle>(refPath.c_str());
        std::vector<std::unique_ptr<BAMHandle>> inputs;
        inputs.push_back(openBamHandle(kEx + "sample.bam", nullptr, true));
        auto cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{inputs.back().get()});
        reads = std::make_unique<ReadCacheSource>(std::move(cache), std::move(inputs));
        ctx.reference = fa.get();
        ctx.reads = reads.get();
        std::string out = tmp.file("o.cov");
        std::vector<std::string> args = {"CoverageMetrics"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(out);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        algo = std::make_unique<CoverageMetrics>(ctx, static_cast<int>(args.size()), argv.data());
    }

    // Counts [start, end) of contig as one shard and returns its result.
    std::unique_ptr<CoverageMetrics::Result> shard(AlgoContext& ectx, Algo::Engine& engine, const char* contig,
                                                   uint32_t start, uint32_t end)
    {
        ectx.shard = Shard{contig, start, end, 0, 0, nullptr};
        reads->setContig(contig);
        reads->fill(start, end);
        engine.begin();
        engine.exec(start, end);
        return std::unique_ptr<CoverageMetrics::Result>(static_cast<CoverageMetrics::Result*>(engine.done()));
    }
};

} // namespace

TEST(CoverageEngine, ReferenceFailureStopsAndPastTheEndCountsNothing)
{
    testutil::TempDir tmp("pel_cov_ref");
    // A reference that lacks chrB: reading it is a failure, not an empty window.
    const std::string onlyA = tmp.file("a.fa");
    testutil::run("samtools faidx " + testutil::shq(kEx + "ref.fa") + " chrA > " + testutil::shq(onlyA) +
                  " && samtools faidx " + testutil::shq(onlyA));
    {
        EngineRun s(onlyA);
        AlgoContext ectx = s.ctx;
        std::unique_ptr<Algo::Engine> engine(s.algo->newEngine(ectx));
        EXPECT_EQ(s.shard(ectx, *engine, "chrA", 1000, 2000)->accumulator.loci, 1000);
        ectx.shard = Shard{"chrB", 0, 1000, 0, 1, nullptr};
        s.reads->setContig("chrB");
        s.reads->fill(0, 1000);
        engine->begin();
        try {
            engine->exec(0, 1000);
            ADD_FAILURE() << "no error for a reference read that failed";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Failed to read the reference"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("chrB:1-1200"), std::string::npos) << e.what();
        }
    }
    EngineRun s(kEx + "ref.fa");
    AlgoContext ectx = s.ctx;
    std::unique_ptr<Algo::Engine> engine(s.algo->newEngine(ectx));
    // chrB has 100,000 bases: a window beyond them counts nothing; one across
    // the end counts up to it.
    EXPECT_EQ(s.shard(ectx, *engine, "chrB", 100000, 101000)->accumulator.loci, 0);
    const auto across = s.shard(ectx, *engine, "chrB", 99500, 100500);
    EXPECT_EQ(across->accumulator.loci, 500);
    ASSERT_EQ(across->accumulator.keyStats.count(1), 1u);
    EXPECT_EQ(across->accumulator.keyStats.at(1).at(0).histogram.count, 500);
}

// Every counting path over real reads in one process (the sanitizer runs
// this): pairs with the consensus rule, base columns, deletions, several
// windows of one shard, then the tables.
TEST(CoverageEngine, CountingPathsAgreeOnTheExampleReads)
{
    const std::vector<std::vector<std::string>> variants = {
        {"--count_type", "2", "--print_base_counts", "--include_del", "--partition", "readgroup"},
        {"--count_type", "1", "--include_del"},
        {"--count_type", "0", "--min_base_qual", "20"},
    };
    int64_t depthCt2 = -1, depthCt1 = -1;
    for (const auto& options : variants) {
        EngineRun s(kEx + "ref.fa", options);
        AlgoContext ectx = s.ctx;
        std::unique_ptr<Algo::Engine> engine(s.algo->newEngine(ectx));
        ectx.shard = Shard{"chrA", 0, 20000, 0, 0, nullptr};
        s.reads->setContig("chrA");
        engine->begin();
        for (uint32_t at = 0; at < 20000; at += 700) {
            const uint32_t to = std::min<uint32_t>(at + 700, 20000);
            s.reads->fill(at, to + 200);
            engine->exec(at, to);
        }
        auto* result = static_cast<CoverageMetrics::Result*>(engine->done());
        EXPECT_EQ(result->accumulator.loci, 20000);
        const int64_t total = result->accumulator.totalDepth;
        if (options[1] == "2") depthCt2 = total;
        if (options[1] == "1") depthCt1 = total;
        s.algo->merge(ectx.shard, result);
        s.algo->finish();
        const std::string table = testutil::readFile(s.tmp.file(options[1] == "2" ? "o.cov.readgroup_summary"
                                                                                  : "o.cov.sample_summary"));
        EXPECT_NE(table.find("Total\t" + std::to_string(total) + "\t"), std::string::npos) << table;
    }
    // Where mates disagree the consensus counts nothing: never more than one
    // count per overlap.
    EXPECT_GT(depthCt1, 0);
    EXPECT_LE(depthCt2, depthCt1);
}
