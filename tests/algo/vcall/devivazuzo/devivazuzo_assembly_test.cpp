// The assembly caller's region assembly: which assemblers run for each
// assembly mode, depth and given-allele case, on regions of the example data
// (every run must still assemble and keep the planted variant), the
// fallback of mode 4, the assembly metrics and the k-mer calibration.

#include <gtest/gtest.h>

#include <numeric>

#include "TestUtil.h"
#include "algo/assembler/assemblers/RegionAssembly.h"
#include "algo/vcall/devivazuzo/Devivazuzo.h"
#include "tests/algo/assembler/truth_regions_check.h"

namespace {

struct DispatchCase {
    int mode;
    int32_t depth;
    bool given;
    unsigned ran;
    bool finds; // the planted variant is assembled and kept
};

unsigned runChoice(truthcheck::CheckRegion& r, const Devivazuzo::Param& param, const DispatchCase& c,
                   AssemblyMetrics* metrics = nullptr)
{
    unsigned ran = 0;
    const std::vector<double> values(size_t(r.window.end - r.window.start), 0.0);
    const std::vector<Haplotype*> given;
    truthcheck::assembleRegion(r, [&](const truthcheck::CheckRegion& region, const Haplotype& ref,
                                      AssemblyResultSet& result) {
        RegionAssemblyInput in;
        in.param = &param;
        in.ref = &ref;
        in.clips = &region.clips;
        in.given = &given;
        in.windowValues = &values;
        in.depth = c.depth;
        in.metrics = metrics;
        ran = assembleRegion(chooseAssemblers(c.mode, c.depth, param.resampleDepth, c.given), in, result);
    });
    return ran;
}

class DevivazuzoAssembly : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testutil::haveTool("bcftools")) return;
        std::string error;
        regions = truthcheck::loadRegions(std::string(PEL_SOURCE_DIR) + "/examples", &error);
        ASSERT_EQ(regions.size(), 37u) << error;
        param.kmerParams = calibratedKmerParams(param);
    }
    static void TearDownTestSuite() { regions.clear(); }
    void SetUp() override
    {
        if (regions.empty()) GTEST_SKIP() << "bcftools not installed";
    }

    static std::vector<std::unique_ptr<truthcheck::CheckRegion>> regions;
    static Devivazuzo::Param param;
};
std::vector<std::unique_ptr<truthcheck::CheckRegion>> DevivazuzoAssembly::regions;
Devivazuzo::Param DevivazuzoAssembly::param;

TEST_F(DevivazuzoAssembly, ChoiceRunsItsAssemblers)
{
    constexpr unsigned RT = kRanReadThreading, MK = kRanMultiKmer, FG = kRanFeatureGraph;
    const DispatchCase cases[] = {
        {0, 30, false, RT, true},      {1, 30, false, RT, true},       {1, 10000, false, FG, true},
        {2, 30, false, FG, true},      {3, 30, false, RT | FG, true},  {4, 30, false, RT, true},
        {4, 20000, false, FG, true},   {5, 30, false, 0, false},       {8, 30, false, MK, true},
        {9, 30, false, MK, true},      {9, 10000, false, FG, true},    {11, 30, false, MK | FG, true},
        {2, 30, true, RT, true},       {10, 30, true, MK, true},
    };
    // An SNV and an indel of the truth set.
    std::vector<truthcheck::CheckRegion*> picked{regions.front().get()};
    for (auto& r : regions)
        if (r->truth.ref.size() != r->truth.alt.size()) {
            picked.push_back(r.get());
            break;
        }
    ASSERT_EQ(picked.size(), 2u);
    for (truthcheck::CheckRegion* r : picked)
        for (const DispatchCase& c : cases) {
            SCOPED_TRACE(r->truth.text() + " mode " + std::to_string(c.mode) + " depth " + std::to_string(c.depth) +
                         (c.given ? " given" : ""));
            EXPECT_EQ(runChoice(*r, param, c), c.ran);
            EXPECT_EQ(r->found, c.finds) << r->detail;
        }
}

// Mode 4 adds the feature graph when read threading finds nothing but the
// reference: here it gets no reads at all.
TEST_F(DevivazuzoAssembly, FewHaplotypesFallBackToFeatureGraph)
{
    truthcheck::CheckRegion& r = *regions.front();
    const std::vector<ReadClip> kept = r.clips;
    r.clips.clear();
    EXPECT_EQ(runChoice(r, param, DispatchCase{4, 30, false, 0, false}), kRanReadThreading | kRanFeatureGraph);
    EXPECT_EQ(runChoice(r, param, DispatchCase{0, 30, false, 0, false}), unsigned(kRanReadThreading));
    r.clips = kept;
}

TEST_F(DevivazuzoAssembly, MetricsCountEachReadThreadingRun)
{
    Devivazuzo::Param counted = param;
    counted.outputAssembleMetric = true;
    AssemblyMetrics m;
    truthcheck::CheckRegion& r = *regions.front();
    runChoice(r, counted, DispatchCase{0, 30, false, 0, false}, &m);
    runChoice(r, counted, DispatchCase{8, 30, false, 0, false}, &m);
    runChoice(r, counted, DispatchCase{2, 30, false, 0, false}, &m); // the feature graph is not counted here
    auto total = [](const std::vector<int64_t>& h) { return std::accumulate(h.begin(), h.end(), int64_t(0)); };
    EXPECT_EQ(total(m.hist_org_hcnt), 2);
    EXPECT_EQ(m.hist_org_hcnt[0] + m.hist_org_hcnt[1], 0); // the variant's haplotype besides the reference
    EXPECT_EQ(total(m.hist_unmatched_read_ratio), 2);
    EXPECT_EQ(total(m.hist_hcnt), 0);
    // Without the option nothing is counted.
    AssemblyMetrics none;
    runChoice(r, param, DispatchCase{0, 30, false, 0, false}, &none);
    EXPECT_EQ(total(none.hist_org_hcnt), 0);
}

TEST(DevivazuzoKmerSettings, CalibratedForSmallestSizeAndPloidy)
{
    struct Case {
        std::vector<int32_t> sizes;
        int ploidy, prune;
        double rate;
        int k;
    };
    const Case cases[] = {{{10, 25}, 2, 2, 1e-9, 10}, {{25, 15}, 1, 2, 1e-9, 15}, {{30}, 4, 3, 1e-6, 30}};
    for (const Case& c : cases) {
        Devivazuzo::Param p;
        p.kmerSizes = c.sizes;
        p.ploidy = c.ploidy;
        p.pruneFactor = c.prune;
        p.kmerMissingRate = c.rate;
        const KmerAssemblyParams got = calibratedKmerParams(p);
        KmerAssemblyParams want;
        calibrateKmerAssemblyParams(c.k, c.prune, want, 0.5 / c.ploidy, c.rate, 80);
        EXPECT_DOUBLE_EQ(got.af, 0.5 / c.ploidy);
        EXPECT_DOUBLE_EQ(got.errorProb, c.rate);
        EXPECT_EQ(got.minDepth, want.minDepth) << c.k;
        EXPECT_DOUBLE_EQ(got.zThreshold, want.zThreshold);
    }
    // The caller's defaults (af 0.25 at k 10) need less depth than the
    // uncalibrated block's 200 (af 0.2).
    const KmerAssemblyParams def = calibratedKmerParams(Devivazuzo::Param{});
    EXPECT_LT(def.minDepth, 200);
    EXPECT_GT(def.minDepth, 10);
}

} // namespace
