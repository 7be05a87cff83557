// The window passes allocate nothing per read or base: once a window has
// warmed the engine's buffers, judging it again costs the same number of
// allocations with ten times the reads (what remains is per window and per
// written locus).
#include <gtest/gtest.h>

#include "TNsnvSim.h"
#include "algo/AllocationCounter.h"

namespace {

using namespace tnsnvtest;

// Allocations of the second exec over [0, 1000) of c1, with `scale` times the reads.
long windowAllocations(int scale)
{
    Sim s;
    const int L = 500;
    s.cover("T", "c1", L, 40 * scale, Sim::other(s.c1[L]), 10 * scale);
    s.cover("N", "c1", L, 30 * scale);
    s.cover("T", "c1", 800, 20 * scale);
    s.write();
    std::filesystem::create_directory(s.dir.file("job"));
    FAHandle ref(s.dir.file("ref.fa").c_str());
    DriverSettings settings;
    settings.inputs = {s.dir.file("in.bam")};
    std::unique_ptr<ReadSource> reads = ReadCacheSource::open(settings);
    AlgoContext ctx;
    ctx.reference = &ref;
    ctx.reads = reads.get();
    ctx.commandLine = "driver";
    ctx.tempDir = s.dir.file("job");
    std::vector<std::string> words = {"TNsnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                                      "--call_stats_out", s.dir.file("cs.txt"), "--power_out", s.dir.file("p.wig"),
                                      s.dir.file("out.vcf.gz")};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    TNsnv algo(ctx, static_cast<int>(words.size()), argv.data());
    algo.init();
    AlgoContext ectx = ctx;
    const Contig c1{"c1", 0, 2000};
    ectx.contig = &c1;
    ectx.shard = Shard{"c1", 0, 2000, 0, 0, nullptr};
    std::unique_ptr<TNsnv::Engine> engine(static_cast<TNsnv::Engine*>(algo.newEngine(ectx)));
    engine->begin();
    reads->setContig("c1");
    reads->fill(0, 2000);
    engine->exec(0, 1000);
    const long used = testalloc::count([&] { engine->exec(0, 1000); });
    delete engine->done();
    return used;
}

TEST(TNsnvAllocations, NoneThatGrowWithTheReads)
{
    if (!testalloc::available()) GTEST_SKIP() << "the sanitizers own operator new";
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools";
    const long small = windowAllocations(1), large = windowAllocations(10);
    EXPECT_EQ(small, large);
    EXPECT_GT(small, 0) << "the candidate was judged and written";
    std::printf("allocations per window: %ld (1x reads), %ld (10x)\n", small, large);
    EXPECT_LT(small, 200);
}

} // namespace
