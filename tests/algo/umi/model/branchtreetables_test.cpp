// Constant tables of the branching-tree model, the generator that the
// sampled tables rely on being the same everywhere, and the sample table.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "algo/umi/model/BranchTreeTables.h"
#include "algo/umi/model/UmiSampleTable.h"

using namespace UMI_MODEL;

TEST(BranchTreeTables, DepthRangesCoverEachLevelOfAFourWayTree)
{
    int32_t next = 1, width = 4;
    for (const auto& [first, last] : kTreeDepthRanges) {
        EXPECT_EQ(first, next);
        EXPECT_EQ(last - first, width);
        next = last;
        width *= 4;
    }
}

TEST(BranchTreeTables, Factorials)
{
    const struct {
        int k;
        int64_t value;
    } cases[] = {{0, 1}, {1, 1}, {5, 120}, {13, 6227020800LL}, {20, 2432902008176640000LL}};
    for (const auto& c : cases) EXPECT_EQ(kFactorials[size_t(c.k)], c.value) << c.k;
}

TEST(BranchTreeTables, MultinomialCoefficients)
{
    const struct {
        std::vector<int32_t> counts;
        int64_t value;
    } cases[] = {
        {{}, 1},
        {{3}, 1},
        {{1, 1}, 2},
        {{2, 1, 1}, 12},
        {{5, 5, 5, 5}, 11732745024LL},
        {{20, 0}, 1},
        {{10, 11}, 0}, // beyond 20!
        {{-1, 2}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(multinomialCoefficient(c.counts.data(), int32_t(c.counts.size())), c.value) << c.counts.size();
}

TEST(BranchTreeTables, TheGeneratorIsTheStandardOne)
{
    // The standard fixes the 10000th output of a default-seeded MT19937.
    std::mt19937 g;
    g.discard(9999);
    EXPECT_EQ(g(), 4123659995u);
    // A fresh engine with the tables' seed repeats itself.
    std::mt19937 a(41777), b(41777);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a(), b());
}

TEST(BranchTreeTables, SampleTableChecksum)
{
    // FNV-1a (64 bits) over the 256 x 8 entries as little-endian 32-bit
    // words, row by row; the value comes from an independent model of the
    // generator and the masked draws, so any change of seed, engine, draw
    // order or layout shows here.
    uint64_t h = 0xcbf29ce484222325ull;
    int64_t sum = 0;
    for (const auto& row : sampleTable())
        for (int32_t v : row) {
            sum += v;
            for (int byte = 0; byte < 4; ++byte) {
                h ^= (uint32_t(v) >> (8 * byte)) & 0xffu;
                h *= 0x100000001b3ull;
            }
        }
    EXPECT_EQ(h, 0x67de7fbacca1abd5ull);
    EXPECT_EQ(sum, 143846);
}
