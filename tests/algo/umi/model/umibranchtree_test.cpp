// The branching-tree error models: the helper arithmetic, the base
// likelihood of one column under shared PCR errors, overlapping-pair
// merging, the indel group probabilities, and the model payload with its
// malformed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/umi/model/UmiBranchTreeModel.h"

using namespace UMI_MODEL;

namespace {

// Entry k-1 is the factor for an error shared by k copies, so 4e-4 belongs to groups of two. The
// hand-worked test below indexes it the same way, and the payload test expects these values back
// exactly.
const std::vector<double> kMu = {1e-3, 4e-4, 2e-4, 1e-4, 5e-5};

const PCRAsBranchTreeBaseErrorModel& baseTree()
{
    // Built on the first call and shared by the tests from then on. It is handed out as const, so
    // no test can change the factors under another.
    static const auto* m = [] {
        auto* x = new PCRAsBranchTreeBaseErrorModel();
        x->setMu(0, kMu.data(), int(kMu.size()));
        return x;
    }();
    return *m;
}

// Phred quality to error probability: e(30) is 0.001 and e(20) is 0.01.
double e(int q) { return std::pow(10.0, -q / 10.0); }

TEST(UmiBranchTree, Arithmetic)
{
    EXPECT_EQ(factorial(13), 6227020800);
    // 20! is the largest factorial that fits a signed 64-bit integer. The cases below with n of 22
    // and 25 therefore cannot be computed from plain 64-bit factorials.
    EXPECT_EQ(factorial(20), 2432902008176640000);
    const struct {
        int n, k0, k1, k2, k3;
        double expected;
    } cases[] = {
        {4, 2, 1, 1, 0, 12}, {3, 1, 1, 1, 0, 6}, {20, 10, 10, 0, 0, 184756}, {22, 21, 1, 0, 0, 22}, {25, 20, 5, 0, 0, 53130},
    };
    // The tolerance scales with the expected value, so 12 and 184756 are held to the same relative
    // accuracy.
    for (const auto& c : cases)
        EXPECT_NEAR(multinomialCoefficient(c.n, c.k0, c.k1, c.k2, c.k3), c.expected, c.expected * 1e-9) << c.n;
    // Exponent 0 must give 1, and 16 and 17 lie on either side of a power of two.
    for (int k : {0, 1, 5, 16, 17, 30}) EXPECT_NEAR(intPow(0.9, k), std::pow(0.9, k), 1e-15) << k;
}

TEST(UmiBranchTree, OneColumnOfBases)
{
    const double mu1 = kMu[0];
    struct Case {
        const char* name;
        // Flat (base, quality) byte pairs: {2, 30, 1, 1} is base 2 at q30 followed by base 1 at
        // q1.
        std::vector<uint8_t> obs;
        std::vector<double> expected; // before normalisation; empty: checked below
    };
    const double e30 = e(30);
    // With both rates at 1e-3, keep is 0.999 * 0.999 = 0.998001 and other is 2 * 0.000333 =
    // 0.000666. The four values sum to 0.999999, so at a tolerance of 1e-15 the test also shows
    // that a single kept observation is not rescaled to 1.
    const double keep = (1 - e30) * (1 - mu1), other = (e30 / 3) * (1 - mu1) + mu1 / 3 * (1 - e30);
    const Case cases[] = {
        {"all qualities below 2", {0, 1, 2, 0, 3, 1}, {1, 1, 1, 1}},
        {"one kept observation", {2, 30, 1, 1}, {other, other, keep, other}},
    };
    for (const auto& c : cases) {
        double v[4] = {1, 1, 1, 1};
        // Observations with quality below 2 drop out. If none is left the vector keeps its ones,
        // and in the second case just the q30 base counts.
        baseTree().applyObs({c.obs.data(), c.obs.data() + c.obs.size()}, v);
        for (int t = 0; t < 4; ++t) EXPECT_NEAR(v[t], c.expected[size_t(t)], 1e-15) << c.name << " " << t;
    }
}

// The four hypotheses of A (q30) and C (q20), worked out by hand.
TEST(UmiBranchTree, DisagreeingBasesWeighHypotheses)
{
    const double eA = e(30), eC = e(20), mu1 = kMu[0];
    // A count past the end of the table takes its last factor, and a count of 0 gives 0.
    auto mu = [](int k) { return k < 1 ? 0.0 : kMu[size_t(std::min<int>(k, int(kMu.size())) - 1)]; };
    // c holds how many copies of each base the hypothesis assumes before sequencing errors, and w
    // is the weight of that hypothesis given the qualities.
    struct H {
        int c[4];
        double w;
    };
    // The weights are about 0.98901, 0.00666, 0.00066 and 0.00666. The second and the fourth
    // describe the same counts, so two copies of A enter the total with 0.01332.
    const H hyps[] = {
        {{1, 1, 0, 0}, (1 - eA) * (1 - eC)},
        {{2, 0, 0, 0}, 2 * (1 - eA) * (eC / 3)},
        {{0, 2, 0, 0}, 2 * (eA / 3) * (1 - eC)},
        {{2, 0, 0, 0}, 2 * (eC / 3) * (1 - eA)}, // C moved to the majority A
    };
    double total[4] = {0, 0, 0, 0};
    for (const H& h : hyps) {
        // K is the number of distinct bases in the hypothesis: 2 for {1, 1, 0, 0} and 1 for the
        // others.
        int K = 0;
        for (int b = 0; b < 4; ++b) K += h.c[b] > 0;
        for (int t = 0; t < 4; ++t) {
            // Each base other than the source t costs one shared error, whatever its count. For
            // {2, 0, 0, 0} and source C that is a single 4e-4 / 3, not two factors of 1e-3 / 3.
            double L = 1;
            for (int b = 0; b < 4; ++b)
                if (b != t && h.c[b] > 0) L *= mu(h.c[b]) / 3;
            // The gamma ratio counts arrangements. For {1, 1, 0, 0} and source A it is Γ(3)/Γ(2) =
            // 2, and for {2, 0, 0, 0} it is Γ(3)/Γ(3) = 1.
            if (h.c[t] > 0) L *= std::pow(1 - mu1, h.c[t]) * std::tgamma(h.c[t] + K) / std::tgamma(h.c[t] + 1);
            total[t] += h.w * L;
        }
    }
    const double sum = total[0] + total[1] + total[2] + total[3];
    const std::vector<uint8_t> obs = {0, 30, 1, 20};
    double v[4] = {1, 1, 1, 1};
    baseTree().applyObs({obs.data(), obs.data() + obs.size()}, v);
    // Two kept observations give a normalised result, unlike the single one in the test above,
    // hence the division by sum.
    for (int t = 0; t < 4; ++t) EXPECT_NEAR(v[t], total[t] / sum, 1e-12) << t;
    EXPECT_NEAR(v[0] + v[1] + v[2] + v[3], 1.0, 1e-12);
}

// With equal qualities the first three hypotheses are symmetric in A and C, so the difference
// comes from the one that moves the minority base to the majority. C winning shows that base 1 is
// taken as the majority on a tie.
TEST(UmiBranchTree, QualityTieGoesToTheHigherBase)
{
    const std::vector<uint8_t> obs = {0, 20, 1, 20};
    double v[4] = {1, 1, 1, 1};
    baseTree().applyObs({obs.data(), obs.data() + obs.size()}, v);
    EXPECT_GT(v[1], v[0]);
}

TEST(UmiBranchTree, PairMerging)
{
    uint8_t one[2];
    const uint8_t disagree[4] = {2, 30, 1, 30};
    baseTree().mergePair(disagree, one);
    // At equal quality the merged base is 2, which is both the first of the pair and the higher
    // code, and the quality comes from diffBaseQual.
    EXPECT_EQ(one[0], 2);
    EXPECT_EQ(one[1], baseTree().diffBaseQual(30, 30));
    const uint8_t secondBetter[4] = {2, 20, 1, 30};
    baseTree().mergePair(secondBetter, one);
    // The better quality decides, even when it belongs to the second observation of the pair.
    EXPECT_EQ(one[0], 1);
    // The merged quality is stored in one byte, so agreement between two very high qualities has
    // to stop at 255.
    EXPECT_EQ(baseTree().sameBaseQual(200, 200), 255);
    EXPECT_LE(baseTree().sameBaseQual(0, 0), 2); // quality 0 says nothing
    EXPECT_GT(baseTree().sameBaseQual(30, 20), 30);
    // Two pairs merge into singles and go through the tree likelihood.
    const std::vector<uint8_t> pairs = {0, 30, 0, 30, 0, 25, 0, 25};
    // Merged by hand with the same helper, so both paths see identical input and can be compared
    // without a tolerance.
    const std::vector<uint8_t> singles = {0, baseTree().sameBaseQual(30, 30), 0, baseTree().sameBaseQual(25, 25)};
    double a[4] = {1, 1, 1, 1}, b[4] = {1, 1, 1, 1};
    baseTree().applyObsPairs({pairs.data(), pairs.data() + pairs.size()}, a);
    baseTree().applyObs({singles.data(), singles.data() + singles.size()}, b);
    for (int t = 0; t < 4; ++t) EXPECT_DOUBLE_EQ(a[t], b[t]);
}

std::unique_ptr<PCRAsBranchTreeIndelErrorModel> makeIndelTree(int L, const std::vector<double>& mu)
{
    auto m = std::make_unique<PCRAsBranchTreeIndelErrorModel>();
    m->setMu(L, mu.data(), int(mu.size()));
    return m;
}

TEST(UmiBranchTree, IndelGroupsOfSixAndSevenShareTheLastRow)
{
    // Two halves of six, deletions first. Each half holds the factors for groups of 1 to 5 and
    // ends with the extension factor 0.1.
    std::vector<double> mu = {1e-3, 3e-4, 1e-4, 5e-5, 2e-5, 0.1, 2e-3, 5e-4, 2e-4, 1e-4, 4e-5, 0.1};
    auto mp = makeIndelTree(4, mu);
    auto& m = *mp;
    EXPECT_EQ(m.groupCount(), 6);
    for (int l = 1; l <= 3; ++l) {
        // In row 6 the closing 0.1 serves as first factor and as extension, so length l gives 0.1
        // to the power l.
        EXPECT_NEAR(m.groupProb(6, l), std::pow(0.1, l), 1e-15) << l;
        EXPECT_NEAR(m.groupProb(6, -l), std::pow(0.1, l), 1e-15) << l;
        EXPECT_EQ(m.groupProb(7, l), m.groupProb(6, l));
    }
    EXPECT_NEAR(m.groupProb(1, -1), 1e-3, 1e-18);
    EXPECT_NEAR(m.groupProb(2, 1), 5e-4, 1e-18);
    // A longer indel multiplies the first factor by the extension once per extra base: 2e-3 * 0.1
    // for an insertion of 2.
    EXPECT_NEAR(m.groupProb(1, 2), 0.1 * 2e-3, 1e-18);
    // Summing the geometric series over all lengths gives p / (1 - 0.1) for each direction, about
    // 0.00333 together.
    EXPECT_NEAR(m.indelRate(), 1e-3 / 0.9 + 2e-3 / 0.9, 1e-15);
    // No indel in a group of three means that three copies each escaped one, about 0.9967 cubed.
    EXPECT_NEAR(m.groupProb(3, 0), std::pow(1 - m.indelRate(), 3), 1e-15);
}

TEST(UmiBranchTree, IndelObservationsBeyondTheCutoffClamp)
{
    auto mp = makeIndelTree(3, {1e-3, 2e-4, 0.1, 1e-3, 2e-4, 0.1});
    auto& m = *mp;
    const std::vector<uint8_t> far = {100, 0, 100, 0}, edge = {3, 0, 3, 0};
    // Lengths travel as signed bytes, so -100 is stored as 156 and -3 as 253.
    const std::vector<uint8_t> farDel = {uint8_t(int8_t(-100)), 0, uint8_t(int8_t(-100)), 0};
    const std::vector<uint8_t> edgeDel = {uint8_t(int8_t(-3)), 0, uint8_t(int8_t(-3)), 0};
    auto apply = [&m](const std::vector<uint8_t>& obs) {
        std::vector<double> v(size_t(m.dim), 1.0);
        m.applyObs({obs.data(), obs.data() + obs.size()}, v.data());
        return v;
    };
    EXPECT_EQ(apply(far), apply(edge));
    EXPECT_EQ(apply(farDel), apply(edgeDel));
    std::vector<double> p(size_t(m.dim), 1.0);
    m.powStateProbs(2, p.data());
    // Index 3 is source state 0 because the states start at -L. Two copies without an indel give
    // (1 - 0.00222) squared.
    EXPECT_NEAR(p[3], std::pow(1 - m.indelRate(), 2), 1e-15); // source state 0: no indel
    EXPECT_NEAR(p[4], 2e-4, 1e-18);                           // source +1 seen as 0: a shared deletion
}

// ---- payloads ----

std::string payloadOf(const ErrorModel& m)
{
    FILE* f = std::tmpfile();
    EXPECT_TRUE(m.write(f));
    // The payload starts at offset 0, so the position after writing is its length.
    std::string bytes(size_t(std::ftell(f)), '\0');
    // C requires a repositioning call between writing and reading the same stream.
    std::rewind(f);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return bytes;
}

// Returns the verdict of read() itself, so callers can assert on refusals as well as on successes.
bool readPayload(ErrorModel& m, const std::string& bytes)
{
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    const bool ok = m.read(f);
    std::fclose(f);
    return ok;
}

// Overwrites four bytes at offset at in its own copy, so the caller's payload stays intact for the
// next case. The string must hold at least at + 4 bytes.
template <typename T>
std::string withInt(std::string bytes, size_t at, int32_t v)
{
    std::memcpy(bytes.data() + at, &v, 4);
    return bytes;
}

TEST(UmiBranchTree, PayloadsRoundTripAndRefuseMalformedFiles)
{
    auto indelp = makeIndelTree(3, {1e-3, 2e-4, 0.1, 1e-3, 2e-4, 0.1});
    auto& indel = *indelp;
    const std::string base = payloadOf(baseTree());
    const std::string ind = payloadOf(indel);
    {
        PCRAsBranchTreeBaseErrorModel b;
        ASSERT_TRUE(readPayload(b, base));
        EXPECT_EQ(payloadOf(b), base);
        EXPECT_EQ(b.mu(), kMu);
        PCRAsBranchTreeIndelErrorModel i;
        ASSERT_TRUE(readPayload(i, ind));
        EXPECT_EQ(payloadOf(i), ind);
        // L = 3 gives 2 * 3 + 2 states, so dim has to be restored by the read as well.
        EXPECT_EQ(i.dim, 8);
    }
    // Stops one byte short of the full payload, so each cut is a real truncation, the empty file
    // included.
    for (size_t cut = 0; cut < base.size(); ++cut) {
        PCRAsBranchTreeBaseErrorModel b;
        EXPECT_FALSE(readPayload(b, base.substr(0, cut))) << cut;
    }
    for (size_t cut = 0; cut < ind.size(); ++cut) {
        PCRAsBranchTreeIndelErrorModel i;
        EXPECT_FALSE(readPayload(i, ind.substr(0, cut))) << cut;
    }
    // Each case spoils one field of a good payload. The base payload has its count at offset 0;
    // the indel payload has L at 0 and the count at 4. That count must split into two equal
    // halves, which 5 cannot. A count of 60 passes the limit of 63 but asks for more factors than
    // the file holds.
    const struct {
        const char* name;
        bool indelModel;
        std::string bytes;
    } bad[] = {
        {"count 0", false, withInt<int>(base, 0, 0)},
        {"negative count", false, withInt<int>(base, 0, -5)},
        {"count beyond the file", false, withInt<int>(base, 0, 60)},
        {"count beyond 63", false, withInt<int>(base, 0, 1 << 28)},
        {"factor above 1", false, [&] {
             std::string b = base;
             const double big = 3.0;
             // The factors follow the 4-byte count, so offset 4 replaces the first one, 1e-3, with
             // 3.0.
             std::memcpy(b.data() + 4, &big, 8);
             return b;
         }()},
        {"indel count 2", true, withInt<int>(ind, 4, 2)},
        {"indel count odd", true, withInt<int>(ind, 4, 5)},
        {"indel count 0", true, withInt<int>(ind, 4, 0)},
        {"indel L negative", true, withInt<int>(ind, 0, -1)},
        {"indel L huge", true, withInt<int>(ind, 0, 1 << 20)},
        {"indel count beyond the file", true, withInt<int>(ind, 4, 1000)},
    };
    for (const auto& c : bad) {
        if (c.indelModel) {
            PCRAsBranchTreeIndelErrorModel i;
            EXPECT_FALSE(readPayload(i, c.bytes)) << c.name;
        } else {
            PCRAsBranchTreeBaseErrorModel b;
            EXPECT_FALSE(readPayload(b, c.bytes)) << c.name;
        }
    }
}

} // namespace
