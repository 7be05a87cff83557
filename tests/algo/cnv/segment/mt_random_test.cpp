// The segmentation's generator and its stopping-boundary tables. Expected
// draws and table entries were printed by R 4 (set.seed(25); runif) and by
// the R segmentation package's boundary code, 17 digits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "algo/cnv/segment/MTRandom.h"
#include "algo/cnv/segment/StoppingBoundary.h"

TEST(CnvMTRandom, DrawsEqualRsSeed25Sequence)
{
    MTRandom random(25);
    std::vector<double> draws(10000);
    for (double& d : draws) d = random.next();
    const struct {
        size_t index;  // 1-based, as R prints them
        double value;
    } cases[] = {{1, 0.41611842624843121},   {2, 0.69476365367881954},   {3, 0.14880063664168119},
                 {624, 0.0097252144478261471}, {625, 0.53674718597903848}, {10000, 0.18076463113538921}};
    for (const auto& c : cases) EXPECT_EQ(draws[c.index - 1], c.value) << "draw " << c.index;
}

namespace {

uint32_t lcgTerm(uint32_t seed, int terms)
{
    for (int i = 0; i < terms; ++i) seed = 69069u * seed + 1u;
    return seed;
}

double tempered(uint32_t y)
{
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y * 2.3283064365386963e-10;
}

}  // namespace

TEST(CnvMTRandom, ReseedRefillsTheStateButKeepsThePosition)
{
    // After k draws the next one is the refilled state's word k (the
    // (52 + k)th LCG term), tempered: no regeneration until position 624.
    for (int k : {1, 2, 100, 623}) {
        MTRandom random(25);
        for (int i = 0; i < k; ++i) random.next();
        random.seed(-1);
        EXPECT_EQ(random.next(), tempered(lcgTerm(25, 52 + k))) << "after " << k << " draws";
        EXPECT_EQ(random.storedSeed(), 25);
    }
    MTRandom a(7), b(7);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(a.next(), b.next());
}

TEST(CnvMTRandom, ZeroWordIsNeverZero)
{
    // The seed whose 53rd LCG term is 0 puts a zero at word 1.
    uint32_t inverse = 1;
    for (int i = 0; i < 5; ++i) inverse *= 2u - 69069u * inverse;  // Newton steps modulo 2^32
    uint32_t x = 0;
    for (int i = 0; i < 53; ++i) x = (x - 1u) * inverse;
    ASSERT_EQ(lcgTerm(x, 53), 0u);
    MTRandom random(25);
    random.next();
    random.seed(static_cast<int32_t>(x));
    EXPECT_EQ(random.next(), 1.1641532185403984e-10);
}

TEST(CnvStoppingBoundary, TablesEqualTheReferenceOnes)
{
    const struct {
        int32_t nperm;
        double alpha;
        size_t size;
        std::vector<int32_t> head;
        std::vector<int32_t> tail;
    } cases[] = {
        {10000, 0.01, 5151, {9500, 8352, 9864, 7316, 9174, 9936, 6473, 8360, 9474, 9962, 5809}, {9975, 9994, 10000}},
        {1000, 0.05, 1326, {950, 833, 986, 727, 915, 994, 644, 834}, {994, 998, 1000}},
    };
    for (const auto& c : cases) {
        const std::vector<int32_t>& table = stoppingBoundary(c.nperm, c.alpha, 0.05);
        ASSERT_EQ(table.size(), c.size) << c.nperm;
        for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(table[i], c.head[i]) << c.nperm << " entry " << i;
        for (size_t i = 0; i < c.tail.size(); ++i)
            EXPECT_EQ(table[c.size - c.tail.size() + i], c.tail[i]) << c.nperm << " tail entry " << i;
        // Built once per setting triple.
        EXPECT_EQ(&stoppingBoundary(c.nperm, c.alpha, 0.05), &table);
    }
}
