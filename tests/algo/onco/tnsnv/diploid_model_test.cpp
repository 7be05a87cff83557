// The pileup caller's base tables and variable-allele-fraction diploid
// model: the edge cases of the model, the cached rows against the direct
// sums, and 10,000 random bases against an independent numpy transcription
// (diploid_model_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "TestUtil.h"
#include "algo/onco/tnsnv/DiploidModel.h"

namespace {

using namespace tnsnv;

// The letters of all genotypes lie in one packed string, two per genotype, so genotype g starts at
// offset 2 * g. The model's per-genotype arrays share this order, which is why the tests below can
// use bare indices such as 1 for AC and 4 for CG.
TEST(TNsnvDiploidModel, GenotypeOrder)
{
    const char* const order[] = {"AA", "AC", "CC", "AG", "CG", "GG", "AT", "CT", "GT", "TT"};
    for (int g = 0; g < kGenotypes; ++g) EXPECT_EQ(std::string(kGenotypeLetters + 2 * g, 2), order[g]) << g;
    // Alleles j <= k stand at k(k + 1)/2 + j.
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j <= k; ++j) {
            // For C (1) and G (2), 2 * 3 / 2 + 1 = 4, which is CG in the list above. The lower
            // allele is the first letter, so a pair must be ordered before its index is computed.
            const int g = k * (k + 1) / 2 + j;
            EXPECT_EQ(kGenotypeLetters[2 * g], kBaseLetters[j]);
            EXPECT_EQ(kGenotypeLetters[2 * g + 1], kBaseLetters[k]);
        }
}

// The sums are in log10, so adding 0 multiplies a likelihood by 1 and a base of quality 0 leaves
// every genotype as it was. The general formula would not give this: at error probability 1, a
// homozygous match would be log10(0).
TEST(TNsnvDiploidModel, QualityZeroAddsNothing)
{
    for (double x : {0.5, 0.02, 0.3}) {
        const VarAlleleDiploidModel direct(x, 0);
        VarAlleleDiploidModelWithCache cached;
        cached.init(x, 0);
        for (int r = 0; r < 4; ++r)
            for (int o = 0; o < 4; ++o) {
                double a[kGenotypes] = {}, b[kGenotypes] = {};
                direct.addBase(r, o, 0, a);
                cached.addBase(r, o, 0, b);
                for (int g = 0; g < kGenotypes; ++g) {
                    EXPECT_NEAR(a[g], 0, 1e-15) << x << " " << r << o << g;
                    EXPECT_NEAR(b[g], 0, 1e-15) << x << " " << r << o << g;
                }
            }
    }
}

TEST(TNsnvDiploidModel, AlleleWeights)
{
    const double half = std::log10(0.5);
    {
        const VarAlleleDiploidModel m(0.5, 0);
        for (int r = 0; r < 4; ++r)
            for (int g = 0; g < kGenotypes; ++g) {
                // With x = 0.5, x and 1 - x are equal, so the choice of reference base cannot
                // change a weight.
                EXPECT_NEAR(m.firstAlleleWeight[r][g], half, 1e-15);
                EXPECT_NEAR(m.secondAlleleWeight[r][g], half, 1e-15);
            }
        // The ordinary diploid model: a heterozygous genotype averages its
        // two alleles, a homozygous one is its allele.
        double acc[kGenotypes] = {};
        // Reference C, observed A, quality 30, so the error probability is 0.001. AC then gets
        // log10(0.4995 + 0.000167), about -0.3013, and CC gets log10(0.000333), about -3.4771.
        m.addBase(1, 0, 30, acc);
        const double p = 1e-3;
        EXPECT_NEAR(acc[0], std::log10(1 - p), 1e-12);                      // AA
        EXPECT_NEAR(acc[1], std::log10(0.5 * (1 - p) + 0.5 * p / 3), 1e-12); // AC
        EXPECT_NEAR(acc[2], std::log10(p / 3), 1e-12);                       // CC
    }
    const double x = 0.1;
    const VarAlleleDiploidModel m(x, 0);
    const int r = 1; // reference C
    // In a heterozygote that holds the reference base, that base weighs 1 - x = 0.9 and the other
    // x = 0.1, whichever letter comes first: AC and CG therefore have their weights swapped. AG
    // lacks the reference C and CC has a single allele, so both stay at one half.
    EXPECT_NEAR(m.firstAlleleWeight[r][1], std::log10(x), 1e-15);      // AC: A
    EXPECT_NEAR(m.secondAlleleWeight[r][1], std::log10(1 - x), 1e-15); // AC: C
    EXPECT_NEAR(m.firstAlleleWeight[r][3], half, 1e-15);               // AG
    EXPECT_NEAR(m.secondAlleleWeight[r][3], half, 1e-15);
    EXPECT_NEAR(m.firstAlleleWeight[r][4], std::log10(1 - x), 1e-15); // CG: C
    EXPECT_NEAR(m.secondAlleleWeight[r][4], std::log10(x), 1e-15);    // CG: G
    EXPECT_NEAR(m.firstAlleleWeight[r][2], half, 1e-15);              // CC
}

TEST(TNsnvDiploidModel, CachedRowsEqualDirectSums)
{
    struct Case {
        double x, f;
    } cases[] = {{0.5, 0}, {0.02, 0}, {0.05, 0.01}, {0.9, 0}};
    for (const Case& c : cases) {
        const VarAlleleDiploidModel direct(c.x, c.f);
        VarAlleleDiploidModelWithCache cached;
        cached.init(c.x, c.f);
        for (int r = 0; r < 4; ++r)
            for (int o = 0; o < 4; ++o)
                for (int q = 0; q < 256; ++q) {
                    double a[kGenotypes] = {}, b[kGenotypes] = {};
                    direct.addBase(r, o, static_cast<uint8_t>(q), a);
                    cached.addBase(r, o, static_cast<uint8_t>(q), b);
                    // Equality is exact, with no tolerance: a cached row has to give the same
                    // double as the direct sum, so a change to the arithmetic of one side, even
                    // its order, can fail here.
                    for (int g = 0; g < kGenotypes; ++g) ASSERT_EQ(a[g], b[g]) << c.x << " " << r << o << q << g;
                }
        // Quality 256 is quality 0 again.
        for (int g = 0; g < kGenotypes; ++g) EXPECT_EQ(cached.row(2, 3, 256)[g], cached.row(2, 3, 0)[g]);
    }
}

TEST(TNsnvDiploidModel, AgreesWithNumpyTranscription)
{
    if (!testutil::haveTool("python3")) GTEST_SKIP() << "python3 not installed";
    testutil::TempDir dir("pel_tnsnv_model");
    // The fixed seed makes each run draw the same cases with a given standard library, so a
    // mismatch can be reproduced.
    std::mt19937_64 rng(20261216);
    std::uniform_int_distribution<int> base(0, 3), qual(0, 255);
    std::uniform_real_distribution<double> fraction(0.0, 1.0), extra(0.0, 0.2);
    struct Base {
        int r, o, q;
        double x, f;
    };
    std::vector<Base> cases(10000);
    std::string text;
    for (size_t i = 0; i < cases.size(); ++i) {
        Base& b = cases[i];
        // A braced list is evaluated left to right, so the draws happen in a defined order. Every
        // third case has f = 0, which makes 3334 of the 10000, and those draw nothing from extra.
        b = {base(rng), base(rng), qual(rng), fraction(rng), i % 3 == 0 ? 0.0 : extra(rng)};
        char line[128];
        // Seventeen significant digits bring a double back unchanged, so the script works on the
        // same x and f as the model.
        std::snprintf(line, sizeof line, "%d %d %d %.17g %.17g\n", b.r, b.o, b.q, b.x, b.f);
        text += line;
    }
    testutil::writeFile(dir.file("cases.txt"), text);
    const std::string script = std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/tnsnv/diploid_model_reference.py";
    int status = 0;
    const std::string out = testutil::run("/usr/bin/python3 " + testutil::shq(script) + " " +
                                              testutil::shq(dir.file("cases.txt")),
                                          &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream in(out);
    for (const Base& b : cases) {
        const VarAlleleDiploidModel m(b.x, b.f);
        double acc[kGenotypes] = {};
        m.addBase(b.r, b.o, static_cast<uint8_t>(b.q), acc);
        for (int g = 0; g < kGenotypes; ++g) {
            double want = 0;
            // The script has to print ten numbers per case in input order; output that ends early
            // fails here instead of being compared as zeros.
            ASSERT_TRUE(in >> want);
            ASSERT_NEAR(acc[g], want, 1e-12) << b.r << " " << b.o << " " << b.q << " " << b.x << " " << b.f;
        }
    }
}

TEST(TNsnvBaseTables, Values)
{
    BaseTables t;
    t.init(17);
    EXPECT_EQ(t.baseIndex['A'], 0);
    EXPECT_EQ(t.baseIndex['C'], 1);
    EXPECT_EQ(t.baseIndex['G'], 2);
    EXPECT_EQ(t.baseIndex['T'], 3);
    // Anything but the four upper-case letters maps to 4, one past the last base; lower-case bases
    // are included.
    for (int c : {int('N'), int('a'), int('c'), 0, 255}) EXPECT_EQ(t.baseIndex[static_cast<size_t>(c)], 4) << c;
    EXPECT_DOUBLE_EQ(t.errorProb[0], 1);
    EXPECT_DOUBLE_EQ(t.errorProb[20], 0.01);
    EXPECT_DOUBLE_EQ(t.log10OtherProb[30], std::log10(2e-3 / 3));
    struct Gate {
        // The first two rows sit below the minimum of 17 given to init, and 19 and 20 straddle the
        // fixed limit of 20. Entry 256 passes both gates although quality 0 passes neither, unlike
        // the model's row 256, which repeats row 0.
        int q, passes, q20;
    } gates[] = {{0, 0, 0}, {16, 0, 0}, {17, 1, 0}, {19, 1, 0}, {20, 1, 1}, {256, 1, 1}};
    for (const Gate& g : gates) {
        EXPECT_EQ(t.passesMinBaseQual[static_cast<size_t>(g.q)], g.passes) << g.q;
        EXPECT_EQ(t.isQ20[static_cast<size_t>(g.q)], g.q20) << g.q;
    }
    // Reference A, candidate G: A is the reference, G the alternate, C and T the others.
    EXPECT_DOUBLE_EQ(t.refObs(0, 2, 0, 30), std::log10(1 - 1e-3));
    EXPECT_DOUBLE_EQ(t.refObs(0, 2, 2, 30), std::log10(1e-3 / 3));
    EXPECT_DOUBLE_EQ(t.refObs(0, 2, 1, 30), t.log10OtherProb[30]);
    EXPECT_DOUBLE_EQ(t.refObs(0, 2, 3, 30), t.log10OtherProb[30]);
}

} // namespace
