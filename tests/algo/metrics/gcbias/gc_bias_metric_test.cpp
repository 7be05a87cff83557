// The GC-bias pieces on hand-built data: the sliding GC percent of a window,
// mismatches with inserted and deleted bases, a malformed read, and the
// accounting of one read in levels with and without duplicates.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../LibraryTestReads.h"
#include "algo/metrics/gcbias/GCBiasMetric.h"
#include "base/Error.h"

namespace {

using librarytest::ReadSpec;
using librarytest::TestReads;

int fullCount(const std::string& text, size_t a, size_t w)
{
    int gc = 0, n = 0;
    for (size_t i = a; i < a + w; ++i) {
        gc += text[i] == 'C' || text[i] == 'G';
        n += text[i] == 'N';
    }
    return n > 4 ? -1 : std::min(100, gc * 100 / static_cast<int>(w));
}

TEST(GCBiasWindow, SlidingCountEqualsAFullCount)
{
    std::mt19937 rng(7);
    std::string text(2000, 'A');
    const char letters[] = "ACGTNacgt";
    for (char& c : text) c = letters[rng() % 5 == 0 ? 4 : rng() % 4];
    // A stretch of exactly four N, then one of five.
    text.replace(300, 4, "NNNN");
    text.replace(600, 5, "NNNNN");
    GcWindowState state;
    const uint32_t base = 1000; // the text starts at reference position 1000
    for (uint32_t i = 0; i + 100 <= text.size(); ++i)
        ASSERT_EQ(windowGcPercent(text.data(), base, base + i, base + i + 100, state), fullCount(text, i, 100)) << i;
}

TEST(GCBiasWindow, FiveNMakeNoWindow)
{
    const struct {
        std::string text;
        int gc;
    } cases[] = {
        {std::string(100, 'G'), 100},
        {std::string(50, 'C') + std::string(50, 'A'), 50},
        {std::string(4, 'N') + std::string(96, 'G'), 96},
        {std::string(5, 'N') + std::string(95, 'G'), -1},
        {std::string(100, 'g'), 0}, // the reference text is upper case; lower case is not counted
    };
    for (const auto& c : cases) {
        GcWindowState state;
        EXPECT_EQ(windowGcPercent(c.text.data(), 0, 0, 100, state), c.gc) << c.text;
    }
}

TEST(GCBiasMismatches, CountsMismatchesInsertionsAndDeletions)
{
    const std::string ref = "ACGTACGTACGTACGTACGT";
    const struct {
        int pos;
        const char* cigar;
        std::string seq;
        int errors;
    } cases[] = {
        {0, "10M", "ACGTACGTAC", 0},
        {0, "10M", "ACGTTCGTAA", 2},
        {0, "10M", "acgtacgtac", 0},          // case never counts
        {2, "3M2I5M", "GTAGGCGTAC", 2},      // two inserted bases
        {2, "3M3D5M", "GTAACGTA", 3},        // three deleted
        {1, "2S8M", "TTCGTACGTA", 0},        // clips are not compared
        {15, "10M", "TACGTAAAAA", 0},        // past the reference text: not compared
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cigar);
        TestReads reads;
        ReadSpec s;
        s.pos = c.pos;
        s.cigar = c.cigar;
        s.seq = c.seq;
        EXPECT_EQ(countMismatchesWithInsDel(reads.make(s), ref, 0), c.errors);
    }
}

TEST(GCBiasMismatches, ReadWithTooShortBasesFailsNamingIt)
{
    TestReads reads;
    ReadSpec s;
    s.cigar = "10M";
    s.seq = "ACGTACGTAC";
    Read* read = reads.make(s);
    read->l_qseq = 6; // the CIGAR claims ten bases
    try {
        countMismatchesWithInsDel(read, "ACGTACGTACGTACGT", 0);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("read rd at position 1"), std::string::npos) << e.what();
    }
}

TEST(GCBiasMetric, LevelsCountClustersAlignedReadsAndStarts)
{
    GCBiasParams params;
    const std::vector<AccumulationLevel> levels = {
        {"ALL_READS", false, "All Reads", {true, true}},
        {"ALL_READS", true, "All Reads", {true, true}},
    };
    params.levels = &levels;
    GCBiasMetric m(params);
    TestReads reads;
    const std::string ref(200, 'A');
    const struct {
        int flag;
        int gc;
    } cases[] = {
        {0x0, 40},           // unpaired: a cluster, aligned, a start at 40
        {0x1 | 0x40, 40},    // first of pair: a cluster
        {0x1 | 0x80, 60},    // second of pair: no cluster
        {0x400, 60},         // duplicate: only in the ALL level
        {0x0, -1},           // no window: cluster and aligned read only
        {0x4, 10},           // unmapped: a cluster only
    };
    for (const auto& c : cases) {
        ReadSpec s;
        s.flag = c.flag;
        s.pos = 10;
        s.cigar = (c.flag & 0x4) ? "" : "10M";
        s.seq = "AAAAAAAAAA";
        m.addRead(reads.make(s), c.gc, ref, 0);
    }
    m.addWindow(40);
    m.addWindow(60);
    const auto& all = m.level(0);
    const auto& unique = m.level(1);
    EXPECT_EQ(all.totalClusters, 5);
    EXPECT_EQ(unique.totalClusters, 4);
    EXPECT_EQ(all.alignedReads, 5);
    EXPECT_EQ(unique.alignedReads, 4);
    EXPECT_EQ(all.readStarts[40], 2);
    EXPECT_EQ(all.readStarts[60], 2);
    EXPECT_EQ(unique.readStarts[60], 1);
    EXPECT_EQ(all.readStarts[10], 0);
    EXPECT_EQ(all.bases[40], 20);

    m.finalize();
    std::vector<std::vector<std::string>> lines;
    m.getTextOutputs(lines);
    ASSERT_EQ(lines[0].size(), 202u);
    EXPECT_EQ(lines[0][40], "All Reads\tALL\t40\t1\t2\t0\t1.000000\t0.707107\t\t\t");
    EXPECT_EQ(lines[0][101 + 60], "All Reads\tUNIQUE\t60\t1\t1\t0\t0.666667\t0.666667\t\t\t");
    m.getSummaryOutputs(lines);
    ASSERT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[0][0], "All Reads\tALL\t100\t5\t5\t0.000000\t0.000000\t0.000000\t0.000000\t1.000000\t1.000000\t"
                           "0.000000\t\t\t");
    EXPECT_THROW(m.handleRead(nullptr, ref, 0), RuntimeError);
}

} // namespace
