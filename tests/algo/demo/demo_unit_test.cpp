// The pieces of the edit counters and the repeat statistics that need no
// driver run: read IDs, fragment limits, unit classes, the closed-form rate
// estimate, the refinement's moves on a stub predictor, the pair-HMM
// prediction, and the detail file's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/core/Algo.h"
#include "algo/demo/EditCounterByAllele.h"
#include "algo/demo/RepeatSimContext.h"
#include "algo/demo/RepeatStat.h"
#include "algo/demo/demo_internal.h"
#include "base/Error.h"

namespace {

std::string idOf(const char* name)
{
    char id[5];
    readHashId(name, id);
    return std::string(id, 5);
}

TEST(ReadHashId, KnownNames)
{
    EXPECT_EQ(idOf("abc"), "yjZGA");
    EXPECT_EQ(idOf(""), "AAAAA");
    // Bytes above 127 count as negative: the hash wraps, the ID is still 5 letters.
    const std::string high = idOf("\xe9t\xe9");
    EXPECT_EQ(high.size(), 5u);
    EXPECT_NE(high, idOf("ete"));
}

TEST(FragmentLimits, InwardPairsOnly)
{
    struct Case {
        uint16_t flag;
        int32_t pos, end, mpos, isize;
        bool limited, hasStart, hasEnd;
        int64_t start, fragEnd;
    };
    const Case cases[] = {
        {0x1 | 0x20, 100, 250, 180, 200, true, false, true, 0, 300},  // forward, mate ahead
        {0x1 | 0x10, 180, 330, 100, -230, true, true, false, 100, 0}, // reverse, mate behind
        {0x1 | 0x20, 100, 250, 50, 40, true, false, false, 0, 0},     // forward, mate + tlen before start
        {0x1, 100, 250, 180, 200, false, false, false, 0, 0},          // same strand
        {0x1 | 0x8 | 0x20, 100, 250, 180, 200, false, false, false, 0, 0}, // mate unmapped
        {0x20, 100, 250, 180, 200, false, false, false, 0, 0},         // not paired
        {0x1 | 0x20, 100, 250, 180, 0, false, false, false, 0, 0},     // no template length
    };
    for (const Case& c : cases) {
        Read r;
        r.flag = c.flag;
        r.pos = c.pos;
        r.end = c.end;
        r.mpos = c.mpos;
        r.isize = c.isize;
        const demo::FragmentLimits f = demo::fragmentLimits(r);
        SCOPED_TRACE(testing::Message() << "flag " << c.flag << " isize " << c.isize);
        EXPECT_EQ(f.limited, c.limited);
        EXPECT_EQ(f.hasStart, c.hasStart);
        EXPECT_EQ(f.hasEnd, c.hasEnd);
        if (c.hasStart) {
            EXPECT_EQ(f.start, c.start);
        }
        if (c.hasEnd) {
            EXPECT_EQ(f.end, c.fragEnd);
        }
    }
}

TEST(RepeatUnits, Classes)
{
    EXPECT_EQ(unitClass("AC"), (std::vector<std::string>{"AC", "CA", "GT", "TG"}));
    EXPECT_EQ(unitClass("TG"), (std::vector<std::string>{"AC", "CA", "GT", "TG"}));
    EXPECT_EQ(unitClass("A"), (std::vector<std::string>{"A", "T"}));
    EXPECT_EQ(unitClass("AT"), (std::vector<std::string>{"AT", "TA"}));
    EXPECT_EQ(unitClass("CAA"), (std::vector<std::string>{"AAC", "ACA", "CAA", "GTT", "TGT", "TTG"}));
}

RepeatStat::RepeatCounts countsOf(int64_t same, int64_t ins1, int64_t del1)
{
    RepeatStat::RepeatCounts c{};
    c[1] = same;
    c[2] = ins1;
    c[9] = del1;
    c[0] = ins1 - del1;
    return c;
}

TEST(RepeatRates, FirstEstimate)
{
    int pIns = 0, pDel = 0;
    // More one-unit changes give lower qualities; the same counts give the same values.
    firstRateEstimate(countsOf(100000, 100, 1000), 1, 10, pIns, pDel);
    EXPECT_GT(pIns, pDel);
    int pIns2 = 0, pDel2 = 0;
    firstRateEstimate(countsOf(100000, 1000, 100), 1, 10, pIns2, pDel2);
    EXPECT_EQ(pIns2, pDel);
    EXPECT_EQ(pDel2, pIns);
    // Whatever the counts, the values stay in 10..254.
    for (const RepeatStat::RepeatCounts& c :
         {countsOf(10, 100000, 100000), countsOf(4000000000000LL, 10, 10), countsOf(100, 10, 10)}) {
        firstRateEstimate(c, 2, 12, pIns, pDel);
        EXPECT_GE(pIns, 10);
        EXPECT_LE(pIns, 254);
        EXPECT_GE(pDel, 10);
        EXPECT_LE(pDel, 254);
    }
}

TEST(RepeatRates, ObservedFractionsOrder)
{
    RepeatStat::RepeatCounts c{};
    for (int k = 1; k < 16; ++k) c[static_cast<size_t>(k)] = k;
    const RepeatSimContext::Fractions f = observedFractions(c);
    const double n = 120; // 1 + ... + 15
    const int order[15] = {15, 14, 13, 12, 11, 10, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    for (int j = 0; j < 15; ++j) EXPECT_DOUBLE_EQ(f[static_cast<size_t>(j)], order[j] / n) << j;
}

// A predictor whose one-unit fractions are the qualities / 1000, so the
// error is smallest where they match the observed fractions.
class StubSim : public RepeatSimContext {
public:
    bool predictChanges(int pIns, int pDel, Fractions& out) override
    {
        calls.emplace_back(pIns, pDel);
        if (pIns < 10 || pIns > 254 || pDel < 10 || pDel > 254) return false;
        out.fill(0);
        out[8] = pIns / 1000.0;
        out[6] = pDel / 1000.0;
        out[7] = 1 - out[8] - out[6];
        return true;
    }
    std::vector<std::pair<int, int>> calls;
};

TEST(RepeatRates, RefinementMoves)
{
    RepeatSimContext::Fractions observed{};
    observed[8] = 0.030;
    observed[6] = 0.025;
    observed[7] = 0.945;
    struct Case {
        int pIns, pDel;
        int wantIns, wantDel;
    };
    const Case cases[] = {
        {20, 40, 30, 25}, // both walk to the minimum
        {30, 25, 30, 25}, // already there: no move
        {12, 11, 30, 25},
    };
    for (const Case& c : cases) {
        StubSim sim;
        int pIns = c.pIns, pDel = c.pDel;
        sim.refineRates(observed, pIns, pDel);
        EXPECT_EQ(pIns, c.wantIns);
        EXPECT_EQ(pDel, c.wantDel);
    }
    // Each round tries the four moves in their order from the current point.
    StubSim sim;
    int pIns = 31, pDel = 25;
    sim.refineRates(observed, pIns, pDel);
    const std::vector<std::pair<int, int>> want = {{31, 25}, {30, 25}, {32, 25}, {31, 24}, {31, 26},
                                                   {29, 25}, {31, 25}, {30, 24}, {30, 26}};
    EXPECT_EQ(sim.calls, want);
    EXPECT_EQ(pIns, 30);
    // A move whose prediction fails is passed over: the floor of 10 holds.
    observed[8] = 0.001;
    observed[6] = 0.001;
    StubSim floorSim;
    pIns = 10, pDel = 10;
    floorSim.refineRates(observed, pIns, pDel);
    EXPECT_EQ(pIns, 10);
    EXPECT_EQ(pDel, 10);
}

TEST(RepeatRates, PairHmmPrediction)
{
    RepeatSimContext sim;
    sim.build("A", 10);
    ASSERT_EQ(sim.haplotypes().size(), 15u);
    EXPECT_EQ(sim.haplotypes()[0], "012345AAA543210");
    EXPECT_EQ(sim.haplotypes()[7], "012345AAAAAAAAAA543210");
    RepeatSimContext::Fractions p{};
    ASSERT_TRUE(sim.predictChanges(30, 30, p));
    double sum = 0;
    for (double v : p) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-9);
    // No change is the likeliest; one unit more or less beats two.
    EXPECT_GT(p[7], p[6]);
    EXPECT_GT(p[6], p[5]);
    EXPECT_GT(p[8], p[9]);
    // Lower qualities predict more changes.
    RepeatSimContext::Fractions q{};
    ASSERT_TRUE(sim.predictChanges(20, 20, q));
    EXPECT_GT(q[6], p[6]);
    EXPECT_GT(q[8], p[8]);
    EXPECT_FALSE(sim.predictChanges(9, 30, q));
    EXPECT_FALSE(sim.predictChanges(30, 255, q));
    // Short repeats: no read for fewer than 0 copies; those entries are 0.
    sim.build("AC", 3);
    ASSERT_EQ(sim.haplotypes().size(), 11u);
    ASSERT_TRUE(sim.predictChanges(30, 30, p));
    for (int j = 0; j < 4; ++j) EXPECT_EQ(p[static_cast<size_t>(j)], 0.0);
}

// The detail reader refuses lines that would index outside the tables.
TEST(RepeatDetail, BadLinesNameFileAndLine)
{
    testutil::TempDir dir("pel_demo");
    const std::string zeros = "\t0\t0\t0\t0\t0\t0\t0\t5\t0\t0\t0\t0\t0\t0\t0\n";
    struct Case {
        std::string line;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"A\t0\t0" + zeros, "line 2"},     // repeat count 0
        {"A\t101\t0" + zeros, "line 2"},   // above the maximum
        {"ACGT\t5\t0" + zeros, "line 2"},  // unit longer than 3
        {"A\t5x\t0" + zeros, "line 2"},    // not a number
        {"A\t5\t0\t1\n", "line 2"},        // too few fields
        {"A\t5\t0\t0\t0\t0\t0\t0\t0\t0\t5\t0\t0\t0\t0\t0\t0\t-3\n", "line 2"}, // negative count
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("detail.txt");
        testutil::writeFile(path, "A\t4\t0" + zeros + c.line);
        std::string args[] = {"RepeatStat", "--detail", path, dir.file("out.txt")};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
        AlgoContext ctx;
        ctx.mode = kModeNonTraversal;
        RepeatStat algo(ctx, 4, argv);
        try {
            algo.readDetail(path);
            ADD_FAILURE() << "accepted " << c.line;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
        }
    }
    // A missing file names the file and the system error.
    std::string args[] = {"RepeatStat", "--detail", dir.file("none.txt"), dir.file("out.txt")};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    AlgoContext ctx;
    ctx.mode = kModeNonTraversal;
    RepeatStat algo(ctx, 4, argv);
    try {
        algo.finish();
        ADD_FAILURE() << "read a missing detail file";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed open detail file " + dir.file("none.txt") + ": No such file"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.txt")));
}

} // namespace
