// Rows of the pileup SNP model against the closed forms of one and two
// observations.

#include "algo/vcall/genotyper/SNPLikelihoodModel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(SNPModel, RowLengths)
{
    struct Case {
        int ploidy, genotypes, row;
    };
    for (const Case& c : {Case{1, 4, 4}, Case{2, 10, 10}, Case{3, 20, 20}, Case{4, 35, 36}}) {
        SNPLikelihoodModel m(c.ploidy, 17, 1);
        EXPECT_EQ(m.genotypes(), c.genotypes);
        EXPECT_EQ(m.rowLength(), c.row);
        if (c.row > c.genotypes) {
            EXPECT_EQ(m.single(30, 0)[c.row - 1], 0.0);
        }
    }
}

TEST(SNPModel, SingleObservations)
{
    const double e = 1e-3;
    // Haploid: no amplification error.
    SNPLikelihoodModel h(1, 17, 1);
    EXPECT_DOUBLE_EQ(h.single(30, 0)[0], std::log10(1 - e));
    for (int g = 1; g < 4; ++g) EXPECT_NEAR(h.single(30, 0)[g], -3 - std::log10(3.0), 1e-12);

    // Diploid: a fragment carries another base with probability 1e-4.
    SNPLikelihoodModel d(2, 17, 1);
    const double eps = 1e-4;
    const double tA = (1 - eps) * (1 - e) + eps / 3 * (3 * e / 3);
    const double tC = (1 - eps) * e / 3 + eps / 3 * ((1 - e) + 2 * e / 3);
    const double* row = d.single(30, 0); // AA AC CC AG CG GG AT CT GT TT
    EXPECT_NEAR(row[0], std::log10(tA), 1e-12);
    EXPECT_NEAR(row[1], std::log10((tA + tC) / 2), 1e-12);
    EXPECT_NEAR(row[2], std::log10(tC), 1e-12);
    EXPECT_NEAR(row[4], std::log10(tC), 1e-12);

    // Triploid: no amplification error again.
    SNPLikelihoodModel t(3, 17, 1);
    EXPECT_NEAR(t.single(30, 0)[0], std::log10(1 - e), 1e-12);
    EXPECT_NEAR(t.single(30, 0)[1], std::log10((2 * (1 - e) + e / 3) / 3), 1e-12);

    // Quality 0 on the observed base: no chance of matching, log10 0.
    EXPECT_EQ(h.single(0, 2)[2], -INFINITY);
}

TEST(SNPModel, MatePairs)
{
    SNPLikelihoodModel d(2, 17, 1);
    // A mate of quality 0 carries no observation.
    for (int q : {10, 30, 60})
        for (int b = 0; b < 4; ++b)
            for (int g = 0; g < 10; ++g) {
                EXPECT_NEAR(d.pair(q, b, 0, (b + 1) % 4)[g], d.single(q, b)[g], 1e-12);
                EXPECT_NEAR(d.pair(0, (b + 2) % 4, q, b)[g], d.single(q, b)[g], 1e-12);
            }
    // Two agreeing mates: the fragment base is seen twice.
    const double e1 = 1e-3, e2 = 1e-2, eps = 1e-4;
    const double fA = (1 - e1) * (1 - e2), fOther = (e1 / 3) * (e2 / 3);
    const double tA = (1 - eps) * fA + eps / 3 * 3 * fOther;
    const double tC = (1 - eps) * fOther + eps / 3 * (fA + 2 * fOther);
    EXPECT_NEAR(d.pair(30, 0, 20, 0)[0], std::log10(tA), 1e-12);
    EXPECT_NEAR(d.pair(30, 0, 20, 0)[1], std::log10((tA + tC) / 2), 1e-12);
    // Symmetric in the mates.
    EXPECT_NEAR(d.pair(30, 0, 20, 2)[3], d.pair(20, 2, 30, 0)[3], 1e-12);
}

TEST(SNPModel, BaseIndex)
{
    EXPECT_EQ(baseIndex('A'), 0);
    EXPECT_EQ(baseIndex('T'), 3);
    for (char c : {'N', 'a', 'R', '*'}) EXPECT_EQ(baseIndex(c), 4);
}

} // namespace
