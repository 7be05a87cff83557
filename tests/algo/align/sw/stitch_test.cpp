// The stitched alignment of many alternates against one stored reference
// equals aligning each alternate from scratch whenever the best end is
// unique, whatever the order of alternates and the split hints.

#include "algo/align/sw/SWEngines.h"
#include "algo/align/sw/SmithWaterman.h"

#include "sw_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

using namespace SMITHWATERMAN;
using swtest::Outcome;

namespace {

std::string randomSeq(std::mt19937& rng, int len)
{
    std::string s(size_t(len), 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// Haplotypes of one region: a common backbone with one local change each,
// padded with ten N like the callers' sequences.
std::vector<std::string> haplotypes(std::mt19937& rng, const std::string& backbone, int count)
{
    std::vector<std::string> out;
    for (int h = 0; h < count; ++h) {
        std::string s = backbone;
        const size_t pos = 2 + rng() % (s.size() - 4);
        switch (rng() % 4) {
        case 0:
            s[pos] = "ACGT"[rng() % 4];
            break;
        case 1:
            s.insert(pos, randomSeq(rng, 1 + int(rng() % 5)));
            break;
        case 2:
            s.erase(pos, 1 + rng() % 3);
            break;
        default:
            break; // the backbone itself
        }
        out.push_back("NNNNNNNNNN" + s + "NNNNNNNNNN");
        if (rng() % 5 == 0) out.push_back(out.back()); // the same alternate twice
    }
    return out;
}

// The number of nodes where optimal paths first meet the last alternate row
// or the last reference column. The stitched search ends its paths there,
// so only with one such node is the result free of tie rules.
int firstBoundaryNodes(const std::string& ref, const std::string& alt, const Parameters& p, int strategy)
{
    const swtest::Textbook t = swtest::textbook(ref, alt, p, strategy);
    const int n = int(ref.size()), m = int(alt.size());
    const long NEG = INT_MIN / 4;
    // Cost from a boundary node to the end: deletions along the last
    // alternate row for strategy 1, insertions down the last reference
    // column for strategies 1 and 2; nothing for 0 and 3.
    const auto gap = [&](int k) { return k > 0 ? long(p.open) + long(k - 1) * p.extend : 0L; };
    const auto cost = [&](int c, int r) {
        if (strategy == 0 || strategy == 3) return 0L;
        if (r == m) return strategy == 1 ? gap(n - c) : 0L;
        return gap(m - r);
    };
    int count = 0;
    for (int c = 0; c <= n; ++c)
        for (int r = 0; r <= m; ++r) {
            if (r != m && c != n) continue;
            long arrival = NEG;
            if (c == 0 || r == 0) {
                arrival = t.H[c][r]; // a border node
            } else {
                arrival = t.H[c - 1][r - 1] + swtest::substitution(p, ref[c - 1], alt[r - 1]);
                if (c < n) arrival = std::max(arrival, t.X[c][r]); // insertion from inside
                if (r < m) arrival = std::max(arrival, t.Y[c][r]); // deletion from inside
            }
            count += arrival + cost(c, r) == t.best;
        }
    return count;
}

struct Tally {
    int unique = 0, ties = 0, tieDiffers = 0;
};

// Aligns a series through the stored reference and checks each result;
// returns the results, so engines can be compared on ties too.
std::vector<Outcome> checkSeries(SWEngine& engine, const std::string& ref, const std::vector<std::string>& alts,
                                 const Parameters& p, int strategy, unsigned seed, Tally& tally, bool useHints)
{
    std::mt19937 rng(seed);
    std::vector<Outcome> outs;
    int32_t maxLen = 0;
    for (const auto& a : alts) maxLen = std::max<int32_t>(maxLen, int32_t(a.size()));
    auto scratch = makeEngine("base-ar");
    engine.setReference(ref.data(), int32_t(ref.size()), maxLen, p, strategy);
    for (const std::string& alt : alts) {
        Cigar c;
        SWAlignmentResult r(&c);
        const int32_t hint = useHints && rng() % 2 ? int32_t(rng() % alt.size()) : -1;
        engine.align(alt.data(), int32_t(alt.size()), r, hint);
        const Outcome got = swtest::toOutcome(r);
        const Outcome want = swtest::run(*scratch, ref, alt, p, strategy);
        const int score = swtest::textbookScore(ref, alt, p, strategy);
        const int ends = firstBoundaryNodes(ref, alt, p, strategy);
        outs.push_back(got);
        EXPECT_EQ(got.score, score) << ref << " / " << alt << " strategy " << strategy << " hint " << hint;
        EXPECT_EQ(c.getReadLength(), alt.size()) << got;
        if (strategy == IndelOverhangs) {
            EXPECT_EQ(c.getReferenceLength(), ref.size()) << got;
        }
        if (ends == 1) {
            ++tally.unique;
            EXPECT_EQ(got, want) << ref << " / " << alt << " strategy " << strategy << " hint " << hint;
        } else {
            ++tally.ties;
            tally.tieDiffers += !(got == want);
        }
        if (::testing::Test::HasFailure()) break;
    }
    return outs;
}

TEST(SWStitch, EqualsTheFirstAlignWhenTheBestEndIsUnique)
{
    std::mt19937 rng(11);
    const Parameters p = swtest::assemblyParams();
    std::vector<std::string> names = {"base-ar", "sse2-ar"};
    if (cpuHasSse41()) names.push_back("sse4-ar");
    Tally tally;
    for (int trial = 0; trial < 60; ++trial) {
        const std::string backbone = randomSeq(rng, 20 + int(rng() % 40));
        // The reference: the backbone with a few changes of its own.
        std::string core = backbone;
        for (int k = 0; k < 2; ++k) core[rng() % core.size()] = "ACGT"[rng() % 4];
        if (trial % 3 == 0) core.insert(core.size() / 2, "GT");
        const std::string ref = "NNNNNNNNNN" + core + "NNNNNNNNNN";
        const auto alts = haplotypes(rng, backbone, 6);
        for (int strategy : {0, 1, 2, 3}) {
            const unsigned seed = rng();
            std::vector<Outcome> first;
            for (const std::string& name : names) {
                auto engine = makeEngine(name);
                const auto outs = checkSeries(*engine, ref, alts, p, strategy, seed, tally, trial % 2 == 1);
                if (HasFailure()) return;
                if (first.empty())
                    first = outs;
                else
                    ASSERT_EQ(outs, first) << name; // vector forward rows change nothing
            }
        }
    }
    EXPECT_GT(tally.unique, 1000);
    std::printf("unique ends %d, ties %d (differing from a fresh alignment: %d)\n", tally.unique, tally.ties,
                tally.tieDiffers);
}

TEST(SWStitch, UnrelatedAlternatesAndSmallScores)
{
    // Alternates sharing little with each other or with the reference,
    // under scorings full of ties; vector forward rows change nothing.
    const Parameters scorings[] = {{1, -1, -1, -1}, Parameters(1, -4, -6, -1), Parameters(1, -4, -2, -1),
                                   Parameters(2, -3, -5, -2)};
    std::mt19937 rng(5);
    Tally tally;
    std::vector<std::unique_ptr<SWEngine>> engines;
    engines.push_back(makeEngine("base-ar"));
    engines.push_back(makeEngine("sse2-ar"));
    if (cpuHasSse41()) engines.push_back(makeEngine("sse4-ar"));
    for (const Parameters& p : scorings)
        for (int trial = 0; trial < 60; ++trial) {
            const std::string ref = randomSeq(rng, 1 + int(rng() % 20));
            std::vector<std::string> alts;
            const std::string stem = randomSeq(rng, 3);
            for (int k = 0; k < 4; ++k) alts.push_back(stem + randomSeq(rng, 1 + int(rng() % 15)) + stem);
            for (int strategy : {0, 1, 2, 3}) {
                const unsigned seed = rng();
                Tally ignored;
                const auto first = checkSeries(*engines[0], ref, alts, p, strategy, seed, tally, true);
                for (size_t k = 1; k < engines.size(); ++k)
                    ASSERT_EQ(checkSeries(*engines[k], ref, alts, p, strategy, seed, ignored, true), first);
                if (HasFailure()) return;
            }
        }
    EXPECT_GT(tally.unique, 500);
    std::printf("unique ends %d, ties %d (differing from a fresh alignment: %d)\n", tally.unique, tally.ties,
                tally.tieDiffers);
}

TEST(SWStitch, ReusesRowsAcrossAlternates)
{
    // A second identical alternate and one differing only at its end give
    // the same results as fresh alignments.
    const Parameters p = swtest::assemblyParams();
    const std::string ref = "NNNNNNNNNNACGTTGCAAGGCTAGCTAGGATCCANNNNNNNNNN";
    const std::string a = "NNNNNNNNNNACGTTGCAAGGCTTAGCTAGGATCCANNNNNNNNNN";
    const std::string b = "NNNNNNNNNNACGTTGCAAGGCTAGCTAGGTTCCANNNNNNNNNN";
    auto engine = makeEngine("base-ar");
    auto scratch = makeEngine("base-ar");
    engine->setReference(ref.data(), int32_t(ref.size()), 60, p, ClipOverhangs);
    for (const std::string* alt : {&a, &a, &b, &a, &b, &b}) {
        Cigar c;
        SWAlignmentResult r(&c);
        engine->align(alt->data(), int32_t(alt->size()), r, -1);
        EXPECT_EQ(swtest::toOutcome(r), swtest::run(*scratch, ref, *alt, p, ClipOverhangs));
    }
    Cigar c;
    SWAlignmentResult r(&c);
    engine->align(a.data(), int32_t(a.size()), r, -1);
    EXPECT_EQ(c.toString(), "22M1I23M");
}

TEST(SWStitchDeathTest, AlternateLongerThanAnnouncedIsACallerError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const Parameters p = swtest::assemblyParams();
            auto engine = makeEngine("base-ar");
            engine->setReference("ACGTACGT", 8, 4, p, ClipOverhangs);
            Cigar c;
            SWAlignmentResult r(&c);
            engine->align("ACGTA", 5, r, -1);
        },
        "alt_len <= max_len");
}

} // namespace

namespace {

// Runs a series of related alternates under the stitch setting given and
// counts results differing from fresh alignments (all of them, or only
// those with a unique best end). Meant for a child process: the setting is
// read once per process.
int seriesDifferences(const char* stitch, bool onlyUnique)
{
    setenv("stitch", stitch, 1);
    std::mt19937 rng(23);
    const Parameters p(1, -1, -1, -1);
    auto engine = makeEngine("sse2-ar");
    auto scratch = makeEngine("sse2-ar");
    int differ = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const std::string ref = randomSeq(rng, 5 + int(rng() % 20));
        const std::string stem = randomSeq(rng, 6);
        std::vector<std::string> alts;
        for (int k = 0; k < 4; ++k) alts.push_back(stem + randomSeq(rng, 1 + int(rng() % 6)) + stem);
        for (int strategy : {0, 1, 2, 3}) {
            engine->setReference(ref.data(), int32_t(ref.size()), 30, p, strategy);
            for (const auto& alt : alts) {
                Cigar c;
                SWAlignmentResult r(&c);
                engine->align(alt.data(), int32_t(alt.size()), r, int32_t(rng() % alt.size()));
                const bool unique = firstBoundaryNodes(ref, alt, p, strategy) == 1;
                if ((unique || !onlyUnique) && !(swtest::toOutcome(r) == swtest::run(*scratch, ref, alt, p, strategy)))
                    ++differ;
            }
        }
    }
    return differ;
}

TEST(SWStitchDeathTest, StitchSetting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 0: every alternate is aligned from scratch, ties included.
    EXPECT_EXIT(std::_Exit(seriesDifferences("0", false) == 0 ? 0 : 1), testing::ExitedWithCode(0), "");
    // 1 (the default): stitched; on ties the result may differ.
    EXPECT_EXIT(std::_Exit(seriesDifferences("1", true) == 0 && seriesDifferences("1", false) > 0 ? 0 : 1),
                testing::ExitedWithCode(0), "");
    // 2: stitched without reusing rows.
    EXPECT_EXIT(std::_Exit(seriesDifferences("2", true) == 0 ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(SWStitch, MultipleAlignmentFront)
{
    const char* saved = std::getenv("swimpl");
    const std::string keep = saved ? saved : "";
    setenv("swimpl", "base-ar", 1);
    std::thread t([] {
        const Parameters p = swtest::assemblyParams();
        const std::string ref = "NNNNNNNNNNACGTTGCAAGGCTAGCTAGGATCCANNNNNNNNNN";
        SWMultipleAlignment multi(ClipOverhangs);
        multi.setReference(ref.data(), int32_t(ref.size()), 50, p);
        SWPairwiseAlignment pair(ClipOverhangs);
        EXPECT_EQ(multi.engine(), pair.engine());
        for (const char* alt : {"NNNNNNNNNNACGTTGCAAGGCTTAGCTAGGATCCANNNNNNNNNN", "NNNNNNNNNNACGTTGCAAGGCTAGCTAGGTTCCANNNNNNNNNN"}) {
            Cigar a, b;
            SWAlignmentResult ra(&a), rb(&b);
            multi.align(alt, int32_t(std::strlen(alt)), ra);
            pair.align(rb, ref.data(), int32_t(ref.size()), alt, int32_t(std::strlen(alt)), p);
            EXPECT_EQ(swtest::toOutcome(ra), swtest::toOutcome(rb));
        }
    });
    t.join();
    if (saved)
        setenv("swimpl", keep.c_str(), 1);
    else
        unsetenv("swimpl");
}

} // namespace

namespace {

struct StitchCase {
    const char* name;
    std::string ref, alt;
    int32_t score[4]; // match, mismatch, open, extend
    int strategy;
    int32_t hint;
};

std::vector<StitchCase> faultCases()
{
    std::string tenRepeats;
    for (int i = 0; i < 10; ++i) tenRepeats += "ACGT";
    return {
        // Equal open and extend with a split hint: the gap along the split
        // row used to be explored once per path, doubling per column.
        {"split-row gap, 40 bases", tenRepeats, "ACGTACGT", {1, -1, -1, -1}, IndelOverhangs, 2},
        {"split-row gap, strategy 2", tenRepeats, "ACGTACGT", {1, -1, -1, -1}, LeadingIndelOverhangs, 2},
        {"split-row gap, strategy 0", tenRepeats, "ACGTACGT", {1, -1, -1, -1}, ClipOverhangs, 2},
        // Gap open above extend: the trailing insertion must be charged as
        // the recurrence does (a reopened gap), not as one extended gap.
        {"reopened trailing gap", "G", "GAA", {12, -38, -30, -48}, IndelOverhangs, 1},
        {"reopened trailing gap, strategy 2", "G", "GAA", {12, -38, -30, -48}, LeadingIndelOverhangs, 1},
        {"reopened gaps, longer", "ACGTTGCA", "TTACGAAAGCATT", {12, -38, -30, -48}, IndelOverhangs, 4},
    };
}

TEST(SWStitch, FaultCasesMatchFreshAlignmentQuickly)
{
    for (const std::string& name : swtest::engineNames()) {
        for (const StitchCase& k : faultCases()) {
            const Parameters p(k.score[0], k.score[1], k.score[2], k.score[3]);
            auto engine = makeEngine(name);
            auto scratch = makeEngine(name);
            engine->setReference(k.ref.data(), int32_t(k.ref.size()), int32_t(k.alt.size()), p, k.strategy);
            Cigar c;
            SWAlignmentResult r(&c);
            const auto t0 = std::chrono::steady_clock::now();
            engine->align(k.alt.data(), int32_t(k.alt.size()), r, k.hint);
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Linear in the window: milliseconds; the exploring fault took minutes.
            EXPECT_LT(secs, 5.0) << name << " " << k.name;
            EXPECT_EQ(r.score, swtest::textbookScore(k.ref, k.alt, p, k.strategy)) << name << " " << k.name;
            if (firstBoundaryNodes(k.ref, k.alt, p, k.strategy) == 1) {
                EXPECT_EQ(swtest::toOutcome(r), swtest::run(*scratch, k.ref, k.alt, p, k.strategy))
                    << name << " " << k.name;
            }
        }
    }
}

TEST(SWStitch, ReopenedGapIsNotChargedAsOneExtendedGap)
{
    auto engine = makeEngine("base-ar");
    const Parameters p(12, -38, -30, -48);
    engine->setReference("G", 1, 3, p, IndelOverhangs);
    Cigar c;
    SWAlignmentResult r(&c);
    engine->align("GAA", 3, r, 1);
    EXPECT_EQ(r.score, -48);
    EXPECT_EQ(c.getReadLength(), 3u);
}

} // namespace
