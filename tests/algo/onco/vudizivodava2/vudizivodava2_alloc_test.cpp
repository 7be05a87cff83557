// The window loop allocates nothing per read or base: once a window has
// warmed the engine's buffers, the next window of the same make costs the
// same number of allocations with ten times the reads.
#include <gtest/gtest.h>

#include <cstdio>

#include "../OncoRunFixture.h"
#include "algo/AllocationCounter.h"

namespace {

using namespace oncotest;

// Allocations of exec over [2000, 3000) of c1 after [0, 1000) and [1000,
// 2000) (per-position buffers grow to the depth of a full window), with
// `scale` times the reads; no locus becomes active, so no region is called.
long windowAllocations(int scale)
{
    OncoRun run;
    std::vector<SamRead> sam;
    int n = 0;
    for (int pos = 0; pos + 100 <= 3000; pos += 10)
        for (int k = 0; k < scale; ++k)
            for (const char* rg : {"tumor", "normal"}) {
                SamRead r = run.refRead('r' + std::to_string(n++), pos, 100, 30, rg);
                if (k % 4 == 0) r.seq[50] = run.altAt(pos + 50); // some evidence to weigh
                sam.push_back(r);
            }
    run.start(sam, {"--min_init_tumor_lod", "1000"});
    if (testing::Test::HasFatalFailure()) return -1;
    run.beginShard(0, 3000);
    run.engine->exec(0, 1000);
    run.engine->exec(1000, 2000);
    const long used = testalloc::count([&] { run.engine->exec(2000, 3000); });
    run.endShard();
    return used;
}

TEST(VUdizivodava2Allocations, NoneThatGrowWithTheReads)
{
    if (!testalloc::available()) GTEST_SKIP() << "the sanitizers own operator new";
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools";
    const long small = windowAllocations(1), large = windowAllocations(10);
    std::printf("allocations per window: %ld (1x reads), %ld (10x)\n", small, large);
    EXPECT_EQ(small, large);
    EXPECT_LT(small, 100) << "what remains is per window";
}

} // namespace
