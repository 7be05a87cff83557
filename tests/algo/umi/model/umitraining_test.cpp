// Training of the UMI error models: families of simulated reads with known
// error rates, the fitted rates, failing fits, the iteration limit, thread
// independence and the indel length extension.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/model/UmiTraining.h"
#include "base/coop/thread_coop.h"
#include "tests/algo/umi/UmiFixtures.h"

using namespace UMI_MODEL;
using umitest::ReadSet;
using umitest::ReadSpec;

namespace {

// Simulates read families with known substitution and deletion rates, feeds them to the base and
// indel error models and compares the fitted rates with the injected ones. A test builds a model
// from the shared parameters, adds families, then trains, and only after that asks for the model
// of a family size. Other tests cover refused families, fits that fail, the iteration limit and
// the length extension estimate. The random seeds are fixed, but rates are still compared within
// tolerances.
const char kBases[] = "ACGT";

// The pointers in families are those returned by reads.add, so both are kept together for as long
// as a model uses the families.
struct Families {
    ReadSet reads;
    std::vector<std::vector<Read*>> families;
};

// count families of `size` unpaired forward reads of 80 bases at distinct
// places, each base of each read substituted with probability subRate; with
// indelRate, a read carries a one-base deletion with that probability per
// base (at most one per read).
Families simulate(int32_t count, int32_t size, double subRate, double indelRate = 0, uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Families out;
    const int32_t len = 80;
    for (int32_t f = 0; f < count; ++f) {
        std::string ref;
        // One letter more than the read length, so that a read with a deleted base still has 80
        // bases.
        for (int32_t i = 0; i < len + 1; ++i) ref += kBases[rng() % 4];
        std::vector<Read*> family;
        for (int32_t r = 0; r < size; ++r) {
            ReadSpec s;
            s.name = 'f' + std::to_string(f) + "r" + std::to_string(r);
            s.pos = 1000 * f + 100;
            std::string bases = ref.substr(0, size_t(len));
            s.cigar = std::to_string(len) + "M";
            // At a rate of 0.002 per base a read carries a deletion with probability 0.002 * 80 =
            // 0.16. With a rate of zero no random number is drawn here.
            if (indelRate > 0 && u(rng) < indelRate * len) {
                // The position lies in 10 to 69, which keeps at least 10 aligned bases on both
                // sides. For 30 the read skips reference letter 30 and gets 30M1D50M: 80 bases
                // over 81 reference positions.
                const int32_t at = 10 + int32_t(rng() % uint32_t(len - 20));
                bases = ref.substr(0, size_t(at)) + ref.substr(size_t(at) + 1, size_t(len - at));
                s.cigar = std::to_string(at) + "M1D" + std::to_string(len - at) + "M";
            }
            // The step of 1 to 3 modulo 4 can never return to the same letter: C, at index 1,
            // becomes G, T or A.
            for (char& b : bases)
                if (u(rng) < subRate) b = kBases[(std::string(kBases).find(b) + 1 + rng() % 3) % 4];
            s.bases = bases;
            family.push_back(out.reads.add(s));
        }
        out.families.push_back(family);
    }
    return out;
}

UMIParam trainingParam()
{
    // The smallest simulated set, 40 families of 3 reads, is above these minimums whether families
    // or reads are counted.
    UMIParam p;
    p.err_model_min_train_data_size = 20;
    p.indel_err_model_min_train_data_size = 20;
    return p;
}

// Returns -1 both when there is no model for the size and when it is of another type, so the rate
// checks fail instead of reading a null pointer.
double fittedBaseRate(const UMIBaseErrorModel& m, int32_t size)
{
    const auto* c = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(m.errorModel(size, 0));
    return c ? c->rate() : -1;
}

TEST(UmiTraining, BaseRateOfEachFamilySize)
{
    Families data = simulate(150, 4, 0.01);
    // Another seed gives these families other references and errors than the first set, and the
    // doubled rate shows whether the two sizes are fitted apart.
    Families data3 = simulate(150, 3, 0.02, 0, 11);
    UMIBaseErrorModel m(trainingParam(), "UMIBaseErrorModel");
    for (const auto& f : data.families) EXPECT_TRUE(m.addData(f));
    for (const auto& f : data3.families) m.addData(f);
    m.trainRepeatModels(nullptr);
    ASSERT_EQ(m.mainSet().modelTable.size(), 3u);
    // The size bounds are 2 and 10 although only sizes 3 and 4 were added.
    EXPECT_EQ(m.groupSizeLo(), 2);
    EXPECT_EQ(m.groupSizeHi(), 10);
    // The per-read rate the model sees is the injected substitutions on
    // top of the quality-30 sequencing errors.
    EXPECT_NEAR(fittedBaseRate(m, 4), 0.01, 0.0025);
    EXPECT_NEAR(fittedBaseRate(m, 3), 0.02, 0.005);
    EXPECT_EQ(m.mainSet().modelTable[1][2], nullptr); // no first-of-pair families
}

TEST(UmiTraining, FitsDoNotDependOnThePool)
{
    Families data = simulate(120, 5, 0.01);
    double rates[3] = {0, 0, 0};
    int64_t evaluations[3] = {0, 0, 0};
    const int workers[3] = {0, 2, 8};
    for (int i = 0; i < 3; ++i) {
        // Each run gets a new pool and a new model over the same reads, so the number of workers
        // is the only difference. Zero workers means training without a pool.
        thread_coop pool;
        for (int w = 0; w < workers[i]; ++w) pool.add_thread([] {});
        UMIBaseErrorModel m(trainingParam(), "UMIBaseErrorModel");
        for (const auto& f : data.families) m.addData(f);
        m.trainRepeatModels(workers[i] ? &pool : nullptr);
        pool.join();
        rates[i] = fittedBaseRate(m, 5);
        evaluations[i] = m.evaluations();
    }
    // Without this check three failed fits, all reported as -1, would pass as equal.
    EXPECT_GT(rates[0], 0);
    // The comparison is exact: floating-point sums can change with the order of addition, so a
    // result combined in order of thread completion could differ here.
    EXPECT_EQ(rates[1], rates[0]);
    EXPECT_EQ(rates[2], rates[0]);
    EXPECT_EQ(evaluations[1], evaluations[0]);
}

TEST(UmiTraining, BaseFitRisingTowardsTheBoundFails)
{
    // Reads that disagree everywhere: the likelihood keeps rising to 0.1.
    Families data = simulate(40, 3, 0.6);
    UMIBaseErrorModel m(trainingParam(), "UMIBaseErrorModel");
    for (const auto& f : data.families) m.addData(f);
    m.trainRepeatModels(nullptr);
    // Size 3 is the only one with data, so its failed fit leaves the whole table empty.
    EXPECT_EQ(m.errorModel(3, 0), nullptr);
    EXPECT_TRUE(m.mainSet().modelTable.empty());
}

TEST(UmiTraining, IterationLimitKeepsTheRateInBounds)
{
    setenv("error_model_iter", "1", 1);
    // The limit takes effect through this reload. The second reload, after unsetenv, is needed so
    // that a limit of 1 does not stay in force for later tests in the process.
    reloadTrainingEnvironment();
    Families data = simulate(60, 3, 0.01);
    UMIBaseErrorModel m(trainingParam(), "UMIBaseErrorModel");
    for (const auto& f : data.families) m.addData(f);
    m.trainRepeatModels(nullptr);
    unsetenv("error_model_iter");
    reloadTrainingEnvironment();
    // One iteration may evaluate the likelihood more than once, hence a bound of 4 and not 1.
    EXPECT_LE(m.evaluations(), 4);
    const double rate = fittedBaseRate(m, 3);
    EXPECT_GE(rate, 1e-7);
    EXPECT_LE(rate, 0.1);
}

TEST(UmiTraining, IndelModelNeedsInsertions)
{
    struct Case {
        const char* name;
        double indelRate;
        bool withInsertion;
        bool trained;
    };
    const Case cases[] = {
        {"deletions only", 0.002, false, false},
        {"with an insertion", 0.002, true, true},
    };
    for (const auto& c : cases) {
        // With a substitution rate of zero the reads of a family differ by their deletions alone.
        Families data = simulate(200, 4, 0.0, c.indelRate);
        if (c.withInsertion) {
            ReadSpec s;
            // The simulated families end near 199100, so this one overlaps none of them.
            s.pos = 500000;
            s.cigar = "40M1I39M";
            s.name = "ins1";
            Read* a = data.reads.add(s);
            s.cigar = "80M";
            s.name = "ins2";
            Read* b = data.reads.add(s);
            s.name = "ins3";
            Read* d = data.reads.add(s);
            data.families.push_back({a, b, d});
        }
        UMIIndelErrorModel m(trainingParam(), "UMIIndelErrorModel");
        int32_t kept = 0;
        for (const auto& f : data.families) kept += m.addData(f);
        EXPECT_GT(kept, 0) << c.name;
        // A family of four has no deletion with probability 0.84^4, about 0.5, so roughly half of
        // the 200 are refused.
        EXPECT_LT(kept, int32_t(data.families.size())) << c.name; // agreeing families are dummies
        m.trainRepeatModels(nullptr);
        EXPECT_EQ(!m.mainSet().modelTable.empty(), c.trained) << c.name;
        if (c.trained) {
            // The insertion came in a family of three, yet the size 4 model must be there too.
            const auto* im = dynamic_cast<const IndelErrorModel*>(m.errorModel(4, 0));
            ASSERT_NE(im, nullptr);
            EXPECT_GE(im->params()[0], 1e-7);
            EXPECT_LE(im->params()[0], 0.1);
        }
    }
}

TEST(UmiTraining, IndelFamiliesOfAgreeingReadsAreDummies)
{
    ReadSet set;
    ReadSpec s;
    s.cigar = "50M";
    s.name = "a";
    Read* a = set.add(s);
    s.name = "b";
    Read* b = set.add(s);
    s.name = "c";
    s.cigar = "20M2D30M";
    Read* c = set.add(s);
    UMIIndelErrorModel m(trainingParam(), "UMIIndelErrorModel");
    EXPECT_FALSE(m.addData({a}));
    EXPECT_FALSE(m.addData({a, b}));
    EXPECT_TRUE(m.addData({a, b, c}));
    // Three is the number of reads in the one accepted family; the refused calls add nothing.
    EXPECT_EQ(m.trainingDataSize(), 3u);
    UMIBaseErrorModel base(trainingParam(), "UMIBaseErrorModel");
    // The pair that the indel model refused is accepted here, since agreeing reads still count for
    // a substitution rate.
    EXPECT_TRUE(base.addData({a, b}));
}

TEST(UmiTraining, ExtensionFromLengthHistograms)
{
    // In the quarter case 1600, 400 and 100 fall by 0.25 at each step, and the single count at
    // length 4 does not move the result. With the zero count skipped, 10 / 100 gives 0.1.
    const struct {
        const char* name;
        LengthHistogram h;
        double expected;
    } cases[] = {
        {"empty", {}, 0.5},
        {"one length", {{1, 40}}, 0.5},
        {"geometric quarter", {{1, 1600}, {2, 400}, {3, 100}, {4, 1}}, 0.25},
        {"zero counts skipped", {{1, 0}, {2, 100}, {3, 10}}, 0.1},
        {"rising counts keep the start", {{1, 10}, {2, 20}, {3, 40}}, 0.5},
        {"flat counts keep the start", {{1, 10}, {2, 10}}, 0.5},
    };
    for (const auto& c : cases) {
        // The argument is input and output: 0.5 is the starting value, and it survives when the
        // histogram gives no falling ratio.
        double out = 0.5;
        estimateExtension(c.h, out);
        EXPECT_NEAR(out, c.expected, 1e-12) << c.name;
    }
}

} // namespace
