#include "algo/assembler/HaplotypeCoverage.h"
#include "algo/assembler/MultiKmerAssembler.h"

#include "assembler_test_util.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "tests/TestUtil.h"
#include "truth_regions_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

namespace {

using asmtest::randomBases;
using asmtest::tile;

// ---- settings --------------------------------------------------------------

TEST(MultiKmerSettings, CalibrationFindsTheFirstSafeDepth)
{
    struct Case {
        int k, pruneFactor;
        double af, errorProb, readLength;
        int minDepth; // 0: the first depth that qualifies, checked below
        double z;
    } const cases[] = {
        {10, 2, 0.25, 1e-9, 80, 0, 6.0}, // the germline caller's call
        {25, 1, 0.5, 1e-6, 100, 0, 4.8},
        {10, 2, 0.25, 1e-2, 80, 0, 3.0},
        // k at or above the read length: no depth qualifies; the search
        // stops at its bound.
        {80, 2, 0.25, 1e-9, 80, kMaxCalibrationDepth, 6.0},
        {100, 2, 0.25, 1e-9, 80, kMaxCalibrationDepth, 6.0},
    };
    for (const Case& c : cases) {
        KmerAssemblyParams p;
        calibrateKmerAssemblyParams(c.k, c.pruneFactor, p, c.af, c.errorProb, c.readLength);
        EXPECT_EQ(p.af, c.af);
        EXPECT_EQ(p.errorProb, c.errorProb);
        EXPECT_DOUBLE_EQ(p.log10ErrorProb, std::log10(c.errorProb));
        EXPECT_NEAR(p.zThreshold, c.z, 1e-9) << c.k << " " << c.errorProb;
        if (c.minDepth) {
            EXPECT_EQ(p.minDepth, c.minDepth) << c.k;
            continue;
        }
        const double e = std::log10(c.af * (c.readLength - c.k) / c.readLength);
        EXPECT_EQ((p.minDepth - 10) % 5, 0);
        EXPECT_LT(log10KmerMissProbability(p.minDepth, c.pruneFactor, e), p.log10ErrorProb) << c.k;
        if (p.minDepth > 10)
            EXPECT_GE(log10KmerMissProbability(p.minDepth - 5, c.pruneFactor, e), p.log10ErrorProb) << c.k;
    }
    KmerAssemblyParams defaults;
    defaults.af = 0;
    initKmerAssemblyParams(defaults);
    EXPECT_EQ(defaults.af, 0.2);
    EXPECT_EQ(defaults.minDepth, 200);
}

TEST(MultiKmerSettings, PruneFloorSwitchesToTheNormalApproximationAt100)
{
    KmerAssemblyParams p;
    p.errorProb = 1e-9;
    p.zThreshold = 6.0;
    const double f = 0.5;
    // 100: the normal formula.
    EXPECT_EQ(variantKmerFloor(100.0, f, p), int(100 - std::sqrt(0.5 * 100) * 6.0));
    // 99.9: the Poisson quantile of errorProb, computed here in long double.
    long double term = std::exp(-99.9L), cdf = term;
    int n = 0;
    while (cdf < 1e-9L) {
        ++n;
        term *= 99.9L / n;
        cdf += term;
    }
    EXPECT_EQ(variantKmerFloor(99.9, f, p), n);
    EXPECT_NE(n, int(99.9 - std::sqrt(0.5 * 99.9) * 6.0));
    // A tiny expectation never reaches errorProb's quantile above 0.
    EXPECT_EQ(variantKmerFloor(0.5, f, p), 0);
}

TEST(MultiKmerSettings, DeepRegionsRaiseKmerSizeAndPruneFactor)
{
    AssemblySequenceSet input(10, 10);
    input.count = 50;
    input.totalLength = 50 * 100; // average piece of 100 bases
    KmerAssemblyParams p;
    calibrateKmerAssemblyParams(10, 2, p, 0.25, 1e-9, 80);
    struct Case {
        int depth;
        bool changes;
    } const cases[] = {{p.minDepth - 1, false}, {2000, true}};
    for (const Case& c : cases) {
        MultiKmerAssembler a;
        a.setParams(p, c.depth);
        a.adjustToInput(input);
        if (!c.changes) {
            EXPECT_EQ(a.minKmerSize, 10);
            EXPECT_EQ(a.pruneFactor, 2);
            continue;
        }
        EXPECT_GT(a.minKmerSize, 10);
        EXPECT_LE(a.minKmerSize, 60); // grows while 0.6 x 100 > k
        EXPECT_EQ(a.minKmerSize % 5, 0);
        EXPECT_EQ(a.pruneFactor, 15); // raised up to the bound
    }
}

// ---- read selection --------------------------------------------------------

struct ClipSet {
    // Reads of length len starting at the given positions.
    ClipSet(const std::vector<int>& starts, int len)
    {
        for (int s : starts) {
            Read& r = reads.emplace_back();
            r.pos = s;
            r.l_qseq = len;
            ReadClip c;
            c.read = &r;
            c.qend = len;
            clips.push_back(c);
        }
    }
    std::vector<int> positions(const std::vector<ReadClip>& out) const
    {
        std::vector<int> idx;
        for (const ReadClip& c : out) idx.push_back(index(c.read));
        return idx;
    }
    int index(const Read* r) const
    {
        for (size_t i = 0; i < reads.size(); ++i)
            if (&reads[i] == r) return int(i);
        return -1;
    }
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
};

TEST(MultiKmerReadSelection, CapsEachStartPosition)
{
    // Buckets by start: 100 (1 read), 103 (1), 105 (10); span 10 and reads
    // of 10 give 20 buckets.
    std::vector<int> starts = {100, 105, 103, 105};
    for (int i = 0; i < 8; ++i) starts.push_back(105);
    const ClipSet set(starts, 10);
    std::vector<ReadClip> out;

    // Target 40 >= 12 clips: all, in input order.
    downsampleReads(set.clips, out, 10, 20);
    EXPECT_EQ(set.positions(out), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

    // Target 6: the single reads keep theirs and pass their unused shares
    // on, so start 105 keeps 4 (water-filling; cap 2 before).
    downsampleReads(set.clips, out, 10, 3);
    ASSERT_EQ(out.size(), 6u);
    const std::vector<int> first = set.positions(out);
    EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 2), (std::vector<int>{0, 2}));
    for (size_t i = 2; i < 6; ++i) EXPECT_EQ(set.reads[size_t(first[i])].pos, 105);
    // The same input gives the same choice.
    downsampleReads(set.clips, out, 10, 3);
    EXPECT_EQ(set.positions(out), first);

    // Target 4 over two used buckets: cap 2. The bucket of exactly 2 reads
    // is copied in input order.
    const ClipSet two({100, 105, 105, 100, 105, 105, 105}, 10);
    downsampleReads(two.clips, out, 10, 2);
    const std::vector<int> got = two.positions(out);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 3);
}

TEST(MultiKmerReadSelection, ATargetBelowTheBucketCountStillSelectsReads)
{
    // 30 reads at 30 starts over a span of 200 (210 buckets): a target of
    // 21 reads gives no bucket a share of a whole read; each used start
    // keeps one read instead of none.
    std::vector<int> starts;
    for (int i = 0; i < 30; ++i) starts.push_back(1000 + 5 * i);
    const ClipSet set(starts, 10);
    std::vector<ReadClip> out;
    downsampleReads(set.clips, out, 200, 1);
    EXPECT_EQ(out.size(), 30u);
    // Reads without bases: nothing to select.
    const ClipSet empty({1, 2}, 0);
    downsampleReads(empty.clips, out, 200, 1);
    EXPECT_TRUE(out.empty());
}

// ---- haplotype coverage ----------------------------------------------------

struct CoverCase {
    const char* what;
    std::vector<std::pair<std::string, int>> sequences; // letters, weight
    std::vector<std::string> haps;
    std::vector<HapCoverInfo> want; // hapIndex, oCover, oDistinct, pDistinct, pCover
};

TEST(HaplotypeCoverage, RemovesTheLeastNeededFirst)
{
    const CoverCase cases[] = {
        {"two identical haplotypes: the lower index goes first, the other collects",
         {{"ACGT", 1}, {"CGTA", 1}},
         {"ACGTAC", "ACGTAC"},
         {{1, 2, 0, 2, 2}, {0, 2, 0, 0, 2}}},
        {"a given allele in one haplotype keeps it to the end",
         {{"ACG", 1}, {"ACG", 1}, {"TTT", 1000}, {"GGG", 1}},
         {"ACGGG", "ACGTTT", "ACGAA"},
         {{1, 1002, 1000, 1002, 1002}, {0, 3, 1, 1, 1003}, {2, 2, 0, 0, 1003}}},
        {"a sequence in no haplotype counts nowhere",
         {{"CCCC", 5}, {"ACG", 1}},
         {"ACGT"},
         {{0, 1, 1, 1, 1}}},
        {"no haplotypes", {{"ACG", 1}}, {}, {}},
    };
    for (const CoverCase& c : cases) {
        AssemblySequenceSet input(1, 0);
        for (const auto& [letters, weight] : c.sequences)
            input.addSequence("s", "r", letters.c_str(), 0, int32_t(letters.size()), weight, 0);
        std::vector<const char*> haps;
        for (const std::string& h : c.haps) haps.push_back(h.c_str());
        std::vector<HapCoverInfo> out(3);
        evaluateHaps(input, haps, out);
        ASSERT_EQ(out.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < out.size(); ++i) {
            const HapCoverInfo &g = out[i], &w = c.want[i];
            EXPECT_EQ(std::vector<int>({g.hapIndex, g.oCover, g.oDistinct, g.pDistinct, g.pCover}),
                      std::vector<int>({w.hapIndex, w.oCover, w.oDistinct, w.pDistinct, w.pCover}))
                << c.what << " record " << i;
        }
    }
}

} // namespace
