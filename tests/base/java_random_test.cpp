// The generator against vectors that OpenJDK's java.util.Random produced
// (tests/base/data/java_random.jsh made java_random_vectors.txt).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/JavaRandom.h"

namespace {

const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/base/data/";

uint64_t bitsOf(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

TEST(JavaRandom, MatchesJdkVectors)
{
    std::ifstream in(kData + "java_random_vectors.txt");
    ASSERT_TRUE(in) << "missing vectors";
    std::string line;
    int seeds = 0, draws = 0;
    JavaUtil::Random* rng = nullptr;
    std::unique_ptr<JavaUtil::Random> holder;
    int64_t seed = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "seed") {
            ls >> seed;
            holder = std::make_unique<JavaUtil::Random>(seed);
            rng = holder.get();
            ++seeds;
            continue;
        }
        ASSERT_NE(rng, nullptr);
        if (tag == "derived") {
            int32_t expected = 0;
            ls >> expected;
            JavaUtil::Random fresh(seed);
            EXPECT_EQ(fresh.deriveSeed(), expected) << "seed " << seed;
            continue;
        }
        ++draws;
        if (tag == "B") {
            int expected = 0;
            ls >> expected;
            EXPECT_EQ(rng->nextBoolean(), expected != 0) << "seed " << seed << " draw " << draws;
            continue;
        }
        std::string hex;
        ls >> hex;
        const uint64_t expected = std::stoull(hex, nullptr, 16);
        const double got = tag == "D" ? rng->nextDouble() : rng->nextGaussian();
        EXPECT_EQ(bitsOf(got), expected) << "seed " << seed << " " << line << " got " << got;
    }
    EXPECT_EQ(seeds, 6);
    EXPECT_EQ(draws, 6 * 72);
}

TEST(JavaRandom, KnownValuesAndSteps)
{
    EXPECT_EQ(JavaUtil::Random(0).state(), 0x5DEECE66DULL);
    JavaUtil::Random r(42);
    EXPECT_EQ(r.nextDouble(), 0.7275636800328681);
    EXPECT_EQ(r.nextDouble(), 0.6832234717598454);

    // A 32-bit seed is sign-extended.
    EXPECT_EQ(JavaUtil::Random(int32_t{-1}).state(), JavaUtil::Random(int64_t{-1}).state());

    // The first Gaussian takes the steps of one accepted polar pair (four
    // per attempt); the second takes none.
    JavaUtil::Random g(7), shadow(7);
    g.nextGaussian();
    int attempts = 0;
    for (;;) {
        ++attempts;
        const double x1 = 2 * shadow.nextDouble() - 1, x2 = 2 * shadow.nextDouble() - 1;
        const double s = x1 * x1 + x2 * x2;
        if (s < 1 && s != 0) break;
    }
    EXPECT_EQ(g.state(), shadow.state()) << attempts << " attempts";
    const uint64_t before = g.state();
    g.nextGaussian();
    EXPECT_EQ(g.state(), before);
}

TEST(JavaRandom, SameSeedSameSequence)
{
    // Each generator replays its own call order; a generator made from the
    // same seed replays it again, whatever another generator did between.
    JavaUtil::Random a(47382911), b(47382911), other(47382911);
    std::vector<double> da, db;
    for (int i = 0; i < 50; ++i) {
        da.push_back(a.nextDouble());
        da.push_back(a.nextGaussian());
        da.push_back(a.nextBoolean());
        other.nextGaussian();
    }
    for (int i = 0; i < 50; ++i) {
        db.push_back(b.nextDouble());
        db.push_back(b.nextGaussian());
        db.push_back(b.nextBoolean());
    }
    EXPECT_EQ(da, db);
}

} // namespace

TEST(JavaRandom, NextIntBothPaths)
{
    struct Case {
        int32_t bound;
        std::vector<int32_t> draws;
    };
    // After seed 1216: a rejection-loop bound and a power of two.
    const Case cases[] = {{150, {137, 126, 26, 47, 0}}, {128, {82, 13, 0, 84, 15}}};
    for (const Case& c : cases) {
        JavaUtil::Random r(1216);
        std::vector<int32_t> got;
        for (size_t i = 0; i < c.draws.size(); ++i) got.push_back(r.nextInt(c.bound));
        EXPECT_EQ(got, c.draws) << "bound " << c.bound;
    }
    JavaUtil::Random r(7);
    for (int i = 0; i < 1000; ++i) {
        const int32_t v = r.nextInt(1000000007);
        EXPECT_GE(v, 0);
        EXPECT_LT(v, 1000000007);
    }
    EXPECT_EQ(r.nextInt(1), 0);
}
