// The CoverageMetrics engine in process on examples/sample.bam: a reference
// read that fails stops the run; a window past the contig's end counts
// nothing; results merged in shard order give the tables.
#include <gtest/gtest.h>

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
    explicit EngineRun(const std::string& refPath)
    {
        fa = std::make_unique<FAHandle>(refPath.c_str());
        std::vector<std::unique_ptr<BAMHandle>> inputs;
        inputs.push_back(openBamHandle(kEx + "sample.bam", nullptr, true));
        auto cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{inputs.back().get()});
        reads = std::make_unique<ReadCacheSource>(std::move(cache), std::move(inputs));
        ctx.reference = fa.get();
        ctx.reads = reads.get();
        std::string out = tmp.file("o.cov");
        std::vector<std::string> args = {"CoverageMetrics", "--omit_base_output", out};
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
