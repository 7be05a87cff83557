// Block growth on hand-made regions: variants 100 bases apart (A>C), reads
// as ranges of variant indexes showing one haplotype's bases at quality 30,
// so that each covered variant weighs 1000.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algo/phaser/HighConfBlock.h"
#include "algo/phaser/VariantPhaser.h"

namespace {

std::vector<VcfEvt> variantsAt(const std::vector<uint32_t>& pos)
{
    std::vector<VcfEvt> v;
    for (uint32_t p : pos) {
        VcfEvt e;
        e.chr = "c";
        e.pos = p;
        e.ref = 'A';
        e.alts = "C";
        v.push_back(e);
    }
    return v;
}

std::vector<VcfEvt> evenly(int n, uint32_t step = 100)
{
    std::vector<uint32_t> pos;
    for (int i = 0; i < n; ++i) pos.push_back(1000 + step * uint32_t(i));
    return variantsAt(pos);
}

// A read over variants [s, e) showing haplotype hap's bases (1: A, 2: C),
// with single bases replaced as given.
ReadEvtThread readOf(const std::vector<VcfEvt>& evts, uint64_t s, uint64_t e, int hap,
                     const std::map<uint64_t, char>& bases = {}, uint8_t qual = 30)
{
    static std::vector<std::string> names;
    names.push_back('r' + std::to_string(names.size()));
    ReadEvtThread t;
    t.name = names.back().c_str();
    t.start = evts[s].pos - 10;
    t.end = int32_t(evts[e - 1].pos + 10);
    t.readlen = t.end - int32_t(t.start);
    t.iEvt_s = s;
    t.iEvt_e = e;
    for (uint64_t k = s; k < e; ++k) {
        const auto it = bases.find(k);
        t.basequals.emplace_back(it != bases.end() ? it->second : hap == 1 ? 'A' : 'C', qual);
    }
    return t;
}

void addReads(std::vector<ReadEvtThread>& reads, const std::vector<VcfEvt>& evts, int count, uint64_t s, uint64_t e,
              int hap)
{
    for (int i = 0; i < count; ++i) reads.push_back(readOf(evts, s, e, hap));
}

HighConfBlock blockFor(int32_t evts, int32_t evte, int32_t lo, int32_t hi)
{
    HighConfBlock b;
    b.evts = evts;
    b.evte = evte;
    b.ext_lo = lo;
    b.ext_hi = hi;
    return b;
}

// Runs extend with haplotypes 0 and 1 at every variant and returns the
// debug text at level 4.
std::string extendLogged(HighConfBlock& b, const std::vector<VcfEvt>& evts, const std::vector<ReadEvtThread>& reads)
{
    const std::vector<int32_t> h0(evts.size(), 0), h1(evts.size(), 1);
    const int saved = phaserDebugLevel;
    phaserDebugLevel = 4;
    testing::internal::CaptureStderr();
    extend(b, evts, reads, h0, h1);
    phaserDebugLevel = saved;
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(HighConfBlock, ReadPhaseDecision)
{
    struct Case {
        double E, F;
        int32_t phase;
        bool poor;
    } cases[] = {
        {0, 0, 0, false},         // E = F without mismatches: unphased
        {1000, 1000, 0, true},    // E = F above 0: poor
        {0, 1000, 1, false},      // one Q30 difference
        {0, 999, 0, false},       // just below
        {1000, 0, 2, false},
        {400, 1600, 1, false},    // 3 x min = diff
        {401, 1600, 0, true},     // 3 x min > diff
        {10001, 80000, 0, true},  // min above 10000
        {10000, 80000, 1, false},
    };
    for (const Case& c : cases) {
        const ReadPhaseCall r = decideReadPhase(c.E, c.F);
        EXPECT_EQ(r.phase, c.phase) << c.E << " " << c.F;
        EXPECT_EQ(r.poor, c.poor) << c.E << " " << c.F;
        EXPECT_DOUBLE_EQ(r.wt, std::abs(c.E - c.F));
    }
}

TEST(HighConfBlock, CallAlleles)
{
    VcfEvt ag;
    ag.ref = 'A';
    ag.alts = "CG";
    // Weights by base code per haplotype: A C G T other.
    using W = std::array<double, 5>;
    struct Case {
        const char* what;
        W w0, w1;
        int32_t a0, a1;
        uint8_t tags;
    } cases[] = {
        {"clean heterozygous", {10, 0, 0, 0, 0}, {0, 10, 0, 0, 0}, 0, 1, 0},
        {"second alternate", {0, 0, 10, 0, 0}, {10, 0, 0, 0, 0}, 2, 0, 0},
        {"errors above a tenth are poor", {10, 0, 0, 0, 2}, {0, 10, 0, 0, 0}, 0, 1, kTagPoor},
        {"a tenth is not", {9, 0, 0, 0, 1}, {0, 10, 0, 0, 0}, 0, 1, 0},
        {"a weak side is bias", {10, 0, 0, 0, 0}, {0, 2, 0, 0, 0}, 0, 1, kTagBias},
        {"a fifth is not", {8, 0, 0, 0, 0}, {0, 2, 0, 0, 0}, 0, 1, 0},
        {"unknown base takes the other call", {0, 0, 0, 5, 0}, {0, 5, 0, 0, 0}, 1, 1, 0},
        {"both unknown give the reference", {0, 0, 0, 5, 0}, {0, 0, 0, 0, 5}, 0, 0, 0},
        {"tie: first base", {5, 5, 0, 0, 0}, {0, 5, 0, 0, 0}, 0, 1, kTagPoor},
        {"no evidence", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        double t0 = 0, t1 = 0;
        for (double x : c.w0) t0 += x;
        for (double x : c.w1) t1 += x;
        const AlleleCall r = callAlleles(ag, {c.w0, c.w1}, {t0, t1});
        EXPECT_EQ(r.a0, c.a0) << c.what;
        EXPECT_EQ(r.a1, c.a1) << c.what;
        EXPECT_EQ(r.tags, c.tags) << c.what;
    }
    // A later alternate with the same base code wins it.
    VcfEvt twice;
    twice.ref = 'A';
    twice.alts = "CC";
    EXPECT_EQ(callAlleles(twice, {W{10, 0, 0, 0, 0}, W{0, 10, 0, 0, 0}}, {10, 10}).a1, 2);
}

TEST(HighConfBlock, ExtendGrowsOverCleanVariants)
{
    const auto evts = evenly(5);
    std::vector<ReadEvtThread> reads;
    addReads(reads, evts, 3, 0, 5, 1);
    addReads(reads, evts, 3, 0, 5, 2);
    HighConfBlock b = blockFor(2, 3, 0, 5);
    const std::string log = extendLogged(b, evts, reads);
    EXPECT_EQ(b.hc_s, 0);
    EXPECT_EQ(b.hc_e, 5);
    EXPECT_EQ(b.haps[0], (std::vector<int32_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(b.haps[1], (std::vector<int32_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(b.read_phase, (std::vector<int32_t>{1, 1, 1, 2, 2, 2}));
    for (uint8_t f : b.read_flags) EXPECT_EQ(f, kReadInside);
    EXPECT_TRUE(std::all_of(b.evt_tags.begin(), b.evt_tags.end(), [](uint8_t t) { return t == 0; }));
    // Step 0 phases over variant 2 (weight 1000), step 1 over all five.
    EXPECT_DOUBLE_EQ(b.read_wt[0], 5000);
    EXPECT_NE(log.find("Step 1 highconf evt (0-5)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Step 2"), std::string::npos) << log;
    // Evidence counts each phased read once per step.
    EXPECT_EQ(b.hap_depth[2][0], 6);
}

TEST(HighConfBlock, ExtendWalkStops)
{
    const auto evts = evenly(5);
    struct Case {
        const char* what;
        std::function<void(std::vector<ReadEvtThread>&)> reads;
        int32_t hc_s;
        int32_t hap0At1; // the first haplotype's allele at variant 1 afterwards
    } cases[] = {
        {"depth 1 stops the head",
         [&](auto& r) {
             addReads(r, evts, 3, 1, 5, 1);
             addReads(r, evts, 3, 1, 5, 2);
             r.push_back(readOf(evts, 0, 5, 1));
         },
         1, 0},
        {"a poor call is skipped",
         [&](auto& r) {
             addReads(r, evts, 2, 0, 5, 1);
             r.push_back(readOf(evts, 0, 5, 1, {{1, 'G'}}));
             addReads(r, evts, 3, 0, 5, 2);
         },
         0, -1},
        {"a bias call stops the head",
         [&](auto& r) {
             addReads(r, evts, 4, 1, 5, 1);
             addReads(r, evts, 2, 2, 5, 2);
             r.push_back(readOf(evts, 0, 5, 1));
             r.push_back(readOf(evts, 0, 5, 2));
         },
         2, -1},
    };
    for (const Case& c : cases) {
        std::vector<ReadEvtThread> reads;
        c.reads(reads);
        HighConfBlock b = blockFor(3, 4, 0, 5);
        extendLogged(b, evts, reads);
        EXPECT_EQ(b.hc_s, c.hc_s) << c.what;
        EXPECT_EQ(b.hc_e, 5) << c.what;
        EXPECT_EQ(b.haps[0][1], c.hap0At1) << c.what;
        EXPECT_TRUE(std::all_of(b.evt_tags.begin(), b.evt_tags.end(), [](uint8_t t) { return t == 0; })) << c.what;
    }
}

TEST(HighConfBlock, ExtendDistanceRule)
{
    // The span is variant 2; variant 1 moves the head, then variant 0 lies
    // 4,000 or 4,001 bases below the span's start with depth 2 (< 10): only
    // the first is examined in the same step. Likewise for the tail.
    for (const uint32_t gap : {4000u, 4001u}) {
        const auto evts = variantsAt({10000 - gap, 9900, 10000, 10100, 10000 + gap + 1});
        std::vector<ReadEvtThread> reads{readOf(evts, 0, 5, 1), readOf(evts, 0, 5, 2)};
        HighConfBlock b = blockFor(2, 3, 0, 5);
        const std::string log = extendLogged(b, evts, reads);
        const std::string step0 = log.substr(0, log.find("Step 1"));
        const bool examined = gap == 4000;
        EXPECT_EQ(step0.find("E0 ") != std::string::npos, examined) << gap << "\n" << step0;
        EXPECT_EQ(step0.find("E4 ") != std::string::npos, examined) << gap << "\n" << step0;
        // A later step, where the head has not moved yet, takes it anyway.
        EXPECT_EQ(b.hc_s, 0) << gap;
        EXPECT_EQ(b.hc_e, 5) << gap;
    }
}

TEST(HighConfBlock, ReadInsideTheSpanKeepsItsFirstPhase)
{
    const auto evts = evenly(5);
    std::vector<ReadEvtThread> reads;
    addReads(reads, evts, 3, 0, 5, 1);
    addReads(reads, evts, 3, 0, 5, 2);
    reads.push_back(readOf(evts, 2, 3, 2)); // inside the first span
    HighConfBlock b = blockFor(2, 3, 0, 5);
    const std::string log = extendLogged(b, evts, reads);
    EXPECT_EQ(b.read_phase[6], 2);
    EXPECT_EQ(b.read_flags[6], kReadInside);
    // Evaluated in step 0 only; the others again in step 1.
    const std::string name = std::string(" R6 ") + reads[6].name + " mismatch";
    EXPECT_EQ(log.find(name), log.rfind(name)) << log;
    const std::string other = std::string(" R0 ") + reads[0].name + " mismatch";
    EXPECT_NE(log.find(other), log.rfind(other)) << log;
}

TEST(HighConfBlock, UpdateTagsAndTrims)
{
    const auto evts = evenly(5);
    {
        // Variant 0 has one read: no evidence, unknown alleles, trimmed off.
        std::vector<ReadEvtThread> reads;
        addReads(reads, evts, 3, 1, 5, 1);
        addReads(reads, evts, 3, 1, 5, 2);
        reads.push_back(readOf(evts, 0, 5, 1));
        HighConfBlock b = blockFor(3, 4, 0, 5);
        extendLogged(b, evts, reads);
        b.hc_s = 0;
        update(b, evts, reads);
        EXPECT_EQ(b.evt_tags[0], 136);
        EXPECT_EQ(b.haps[0][0], -1);
        EXPECT_EQ(b.haps[1][0], -1);
        EXPECT_EQ(b.hc_s, 1);
        EXPECT_EQ(b.hc_e, 5);
        EXPECT_EQ(b.read_phase, (std::vector<int32_t>{1, 1, 1, 2, 2, 2, 1}));
    }
    {
        // Every read shows the reference: the calls are homozygous and the
        // span empties.
        std::vector<ReadEvtThread> reads;
        addReads(reads, evts, 6, 0, 5, 1);
        HighConfBlock b = blockFor(0, 5, 0, 5);
        extendLogged(b, evts, reads);
        update(b, evts, reads);
        EXPECT_GE(b.hc_s, b.hc_e);
    }
}

TEST(HighConfBlock, UpdateSecondPassPoorRead)
{
    // One read disagreeing with both haplotypes at every variant: min is
    // 5 x 1000 = 5000 >= 2 x readlen, and >= 0.3 x 10000 x 5 = 15000 only
    // at Q40; at Q30 it is not poor.
    const auto evts = evenly(5);
    for (const uint8_t q : {uint8_t(30), uint8_t(40)}) {
        std::vector<ReadEvtThread> reads;
        addReads(reads, evts, 3, 0, 5, 1);
        addReads(reads, evts, 3, 0, 5, 2);
        reads.push_back(readOf(evts, 0, 5, 1, {{0, 'T'}, {1, 'T'}, {2, 'T'}, {3, 'T'}, {4, 'T'}}, q));
        HighConfBlock b = blockFor(0, 5, 0, 5);
        extendLogged(b, evts, reads);
        update(b, evts, reads);
        EXPECT_EQ(bool(b.read_flags[6] & kReadPoor), q == 40) << int(q);
        EXPECT_EQ(b.read_phase[6], 0);
    }
}
