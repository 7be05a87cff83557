// Detection-power tables: hand-checked values (scipy.stats.binom with the
// boundary rule, worked out beside this test), depth 0, lookups past the
// table, the boundary at 0 alternate reads, the error weight's two ends,
// and the normal's power.
#include <gtest/gtest.h>

#include <cmath>

#include "algo/onco/model/PowerTables.h"

namespace {

using namespace onco;

// The callers' error rate: 0.001 in single precision, widened.
const double kE = static_cast<double>(0.001f);

TEST(LodPowerTable, MatchesTheBinomialTail)
{
    struct Case {
        int depth;
        double fraction, f0;
        int boundary;
        double want;
    } cases[] = {
        {20, 0.2, 0.0, 4, 0.7108985054514314},
        {20, 0.0, 0.0, 4, 6.606925070420964e-07}, // errors alone
        {60, 0.1, 0.05, 16, 0.00039367660431956187},
    };
    for (const Case& c : cases) {
        LodPowerTable t;
        t.init(64, kE, c.f0, 6.3, 1.0);
        EXPECT_EQ(t.minAltCount[c.depth], c.boundary);
        EXPECT_NEAR(t.power(c.depth, c.fraction), c.want, 1e-12 * c.want) << c.depth << " " << c.fraction;
    }
}

TEST(PowerTables, DepthZeroHasNoPower)
{
    LodPowerTable lod;
    lod.init(8, kE, 0.0, 6.3, 1.0);
    EXPECT_EQ(lod.minAltCount[0], -1);
    EXPECT_EQ(lod.power(0, 0.5), 0.0);
    TumorPowerTable tumor;
    tumor.init(8, kE, 0.0, 6.3, 0.3, 1);
    EXPECT_EQ(tumor.power(0), 0.0);
    EXPECT_EQ(normalPower(0, kE, 2.2), 0.0);
    NormalPowerTable normal;
    normal.init(8, kE, 2.2);
    EXPECT_EQ(normal.power(0), 0.0);
}

// A table of N depths answers deeper lookups with exactly what a bigger
// table holds there.
TEST(PowerTables, LookupsPastTheTableEqualABiggerTable)
{
    const double f0s[] = {0.0, 0.02};
    for (double f0 : f0s) {
        LodPowerTable small, big;
        small.init(40, kE, f0, 6.3, 1.0);
        big.init(160, kE, f0, 6.3, 1.0);
        TumorPowerTable ts, tb;
        ts.init(40, kE, f0, 6.3, 0.3, 1);
        tb.init(160, kE, f0, 6.3, 0.3, 1);
        NormalPowerTable ns, nb;
        ns.init(40, kE, 2.2);
        nb.init(160, kE, 2.2);
        for (int d = 0; d < 160; ++d) {
            EXPECT_EQ(small.power(d, 0.15), big.power(d, 0.15)) << d;
            EXPECT_EQ(ts.power(d), tb.power(d)) << d;
            EXPECT_EQ(ns.power(d), nb.power(d)) << d;
        }
        EXPECT_EQ(small.minAltCount.size(), 40u); // nothing written
        EXPECT_EQ(ts.powers.size(), 40u);
        EXPECT_EQ(ns.powers.size(), 40u);
    }
}

// With f0 > 0 a count whose fraction does not exceed f0 has LOD 0.
TEST(LodPowerTable, FractionCapRaisesTheBoundary)
{
    LodPowerTable t;
    t.init(200, kE, 0.1, 0.5, 1.0);
    for (int d = 10; d < 200; d += 17) {
        ASSERT_GE(t.minAltCount[d], 0) << d;
        EXPECT_GT(t.minAltCount[d], 0.1 * d) << d;
    }
}

// A threshold of 0 or below is met by 0 alternate reads: every count
// passes, the power is the whole distribution and no fractional term joins.
TEST(LodPowerTable, BoundaryAtZeroAddsNoFraction)
{
    LodPowerTable t;
    t.init(50, kE, 0.0, -1.0, 1.0);
    for (int d : {1, 10, 49, 80}) {
        if (d < 50) {
            EXPECT_EQ(t.minAltCount[d], 0);
        }
        EXPECT_NEAR(t.power(d, 0.3), 1.0, 1e-12) << d;
    }
}

// w = 0 counts no sequencing error as an alternate read: at fraction 0 the
// alternate probability is 0, so only the fractional term of a boundary at
// one read is left (and no NaN comes of log10 0).
TEST(LodPowerTable, ErrorWeightEnds)
{
    LodPowerTable none, all;
    none.init(64, kE, 0.0, 2.0, 0.0);
    all.init(64, kE, 0.0, 2.0, 1.0);
    ASSERT_EQ(none.minAltCount[1], 1);
    EXPECT_EQ(none.power(1, 0.0), none.boundaryWeight[1]);
    for (int d : {5, 30, 63, 100}) {
        if (d < 64) {
            ASSERT_GE(none.minAltCount[d], 2) << d;
        }
        EXPECT_EQ(none.power(d, 0.0), 0.0) << d;
        EXPECT_GT(all.power(d, 0.0), 0.0) << d;
        EXPECT_LT(none.power(d, 0.2), all.power(d, 0.2)) << d;
    }
}

TEST(TumorPowerTable, ErrorsAsAltOnlyAddPower)
{
    TumorPowerTable with, without;
    with.init(100, kE, 0.0, 6.3, 0.3, 1);
    without.init(100, kE, 0.0, 6.3, 0.3, 0);
    EXPECT_TRUE(with.errorsAsAlt);
    EXPECT_FALSE(without.errorsAsAlt);
    for (int d = 1; d < 100; ++d) EXPECT_GE(with.power(d), without.power(d)) << d;
    EXPECT_GT(with.power(60), 0.99);
    // Re-initialised, a table takes the new size.
    with.init(10, kE, 0.0, 6.3, 0.3, 1);
    EXPECT_EQ(with.powers.size(), 10u);
}

TEST(NormalPower, GrowsWithDepth)
{
    // Depth 1 cannot reach a threshold above log10(2 * (1 - e)).
    EXPECT_EQ(normalPower(1, kE, 2.2), 0.0);
    double last = 0;
    for (int d = 5; d < 60; d += 5) {
        const double p = normalPower(d, kE, 2.2);
        EXPECT_GE(p, last) << d;
        last = p;
    }
    EXPECT_GT(last, 0.99);
    // A threshold of 0 or below: 0 reads suffice at depth 0.
    EXPECT_EQ(normalPower(0, kE, 0.0), 1.0);
}

}  // namespace
