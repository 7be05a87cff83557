// The context geometry, row rates, per-library derivation (worst contexts,
// substitution and oxidation rows) and the table lines of the
// sequencing-artifact metrics, on counts set by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/artifact/ArtifactMetrics.h"

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string format(ArtifactTable kind, const LibraryArtifactTable& t)
{
    std::string out;
    formatArtifactLines(kind, t, "S", "L", out);
    return out;
}

TEST(ArtifactGeometry, RowsSlotsContextsAndReverseComplements)
{
    const uint32_t rows[] = {12, 192, 3072, 49152, 786432, 12582912};
    for (int k = 0; k <= 5; ++k) EXPECT_EQ(ContextGeometry(k).rows(), rows[k]) << k;

    std::string order;
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t s = 0; s < 3; ++s) {
            const uint32_t alt = ContextGeometry::altOfSlot(r, s);
            EXPECT_EQ(ContextGeometry::slot(r, alt), s);
            order += std::string(1, "ACGT"[r]) + ">" + "ACGT"[alt] + " ";
        }
    EXPECT_EQ(order, "A>C A>G A>T C>A C>G C>T G>A G>C G>T T>A T>C T>G ");

    const ContextGeometry k0(0), k1(1), k2(2);
    EXPECT_EQ(k0.text(0, 'G'), "G");
    EXPECT_EQ(k0.reverseComplement(0), 0u);
    // A?C (x = 1) reverse-complements to G?T (x = 2 * 4 + 3).
    EXPECT_EQ(k1.text(1, 'A'), "AAC");
    EXPECT_EQ(k1.reverseComplement(1), 11u);
    EXPECT_EQ(k1.text(11, 'T'), "GTT");
    // AC?GT: flanks AC and GT; reverse complement AC?GT again.
    const uint32_t x = (0u << 6) | (1u << 4) | (2u << 2) | 3u;
    EXPECT_EQ(k2.text(x, 'T'), "ACTGT");
    EXPECT_EQ(k2.reverseComplement(x), x);
    EXPECT_EQ(k2.kmer(15), "TT");
    for (uint32_t y = 0; y < k2.contexts; ++y) EXPECT_EQ(k2.reverseComplement(k2.reverseComplement(y)), y);
}

TEST(ArtifactRates, FloorsAndQScores)
{
    struct Case {
        ArtifactCounts c;
        double preRate, preQ, fwd, rev, bait, baitQ;
    };
    const Case cases[] = {
        // Nothing counted: floors everywhere, Q 100.
        {{}, 1e-10, 100, 1e-10, 1e-10, 1e-10, 100},
        // 1% more ALT on PRO than on CON.
        {{490, 15, 490, 5, 0, 0, 0, 0}, 0.01, 20, 1e-10, 1e-10, 1e-10, 100},
        // More ALT on CON: the floor.
        {{500, 1, 500, 9, 0, 0, 0, 0}, 1e-10, 100, 1e-10, 1e-10, 1e-10, 100},
        // Forward 1%, reverse 0.5%.
        {{0, 0, 0, 0, 990, 10, 995, 5}, 1e-10, 100, 0.01, 0.005, 0.005, 23},
        // Reverse above forward: the floor.
        {{0, 0, 0, 0, 995, 5, 990, 10}, 1e-10, 100, 0.005, 0.01, 1e-10, 100},
        // Every base an ALT on PRO: rate 1, Q 0 (the reverse rate is the
        // floor, which the bait-bias rate subtracts).
        {{0, 7, 0, 0, 0, 7, 0, 0}, 1, 0, 1, 1e-10, 1 - 1e-10, 0},
    };
    for (const Case& c : cases) {
        const ContextRates r = computeRowRates(c.c);
        EXPECT_DOUBLE_EQ(r.preRate, c.preRate);
        EXPECT_EQ(r.preQ, c.preQ);
        EXPECT_DOUBLE_EQ(r.fwdRate, c.fwd);
        EXPECT_DOUBLE_EQ(r.revRate, c.rev);
        EXPECT_DOUBLE_EQ(r.baitRate, c.bait);
        EXPECT_EQ(r.baitQ, c.baitQ);
        EXPECT_FALSE(std::signbit(r.preQ));
        EXPECT_FALSE(std::signbit(r.baitQ));
    }
}

TEST(ArtifactRates, ArtifactNames)
{
    struct Case {
        char ref, alt;
        bool pre;
        const char* name;
    };
    const Case cases[] = {{'G', 'T', true, "OxoG"}, {'C', 'T', true, "Deamination"}, {'G', 'T', false, "Gref"},
                          {'C', 'A', false, "Cref"}, {'C', 'A', true, "NA"},         {'C', 'T', false, "NA"},
                          {'A', 'C', true, "NA"}};
    for (const Case& c : cases) EXPECT_STREQ(artifactName(c.ref, c.alt, c.pre), c.name) << c.ref << c.alt << c.pre;
}

TEST(ArtifactTables, EmptyLibraryAtContextSizeOne)
{
    LibraryArtifactTable t(1);
    deriveLibraryTable(t);
    const std::vector<std::string> detail = lines(format(kPreAdapterDetail, t));
    ASSERT_EQ(detail.size(), 192u);
    EXPECT_EQ(detail[0], "S\tL\tA\tC\tAAA\t0\t0\t0\t0\t0.000000\t100");
    EXPECT_EQ(detail[191], "S\tL\tT\tG\tTTT\t0\t0\t0\t0\t0.000000\t100");
    const std::vector<std::string> bait = lines(format(kBaitBiasDetail, t));
    EXPECT_EQ(bait[16], "S\tL\tA\tG\tAAA\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t100");
    const std::vector<std::string> summary = lines(format(kPreAdapterSummary, t));
    ASSERT_EQ(summary.size(), 12u);
    EXPECT_EQ(summary[8], "S\tL\tG\tT\t100\tAGA\t100\tAGN\t100\tNGA\t100\tOxoG");
    EXPECT_EQ(lines(format(kBaitBiasSummary, t))[3], "S\tL\tC\tA\t100\tACA\t100\tACN\t100\tNCA\t100\tCref");
    const std::vector<std::string> errors = lines(format(kErrorSummary, t));
    ASSERT_EQ(errors.size(), 6u);
    EXPECT_EQ(errors[5], "C\tT\tC>T\t0\t0\t0.000000");
    const std::vector<std::string> oxog = lines(format(kOxog, t));
    ASSERT_EQ(oxog.size(), 16u);
    EXPECT_EQ(oxog[0], "S\tL\tACA\t0\t0\t0\t0\t0\t0\t0\t0.000000\t100\t0\t0\t0\t0\t0.000000\t100\t0.000000\t100");
    EXPECT_EQ(oxog[15].substr(0, 8), "S\tL\tTCT\t");
}

TEST(ArtifactTables, ContextSizeZeroHasTheReferenceLetterAlone)
{
    LibraryArtifactTable t(0);
    deriveLibraryTable(t);
    EXPECT_EQ(lines(format(kPreAdapterDetail, t)).size(), 12u);
    EXPECT_EQ(lines(format(kPreAdapterSummary, t))[0], "S\tL\tA\tC\t100\tA\t100\tA\t100\tA\t100\tNA");
    const std::vector<std::string> oxog = lines(format(kOxog, t));
    ASSERT_EQ(oxog.size(), 1u);
    EXPECT_EQ(oxog[0].substr(0, 6), "S\tL\tC\t");
}

TEST(ArtifactTables, WorstContextsTotalsAndOxidation)
{
    LibraryArtifactTable t(1);
    const ContextGeometry& g = t.geometry;
    const uint32_t gt = g.row(2, ContextGeometry::slot(2, 3), 0); // G>T, context AGA
    // G>T: context CGA (x = 1*4+0) at 1% (Q 20), context TGT (x = 15) at
    // 1% too (a tie: the lower context wins); AGG (x = 2) at 0.04% (Q 34).
    t.counts[gt + 4] = {495, 10, 495, 0, 1000, 0, 0, 0};
    t.counts[gt + 15] = {495, 10, 495, 0, 0, 0, 0, 0};
    t.counts[gt + 2] = {4998, 4, 4998, 0, 0, 0, 0, 0};
    // C>A in ACA (x = 0*4+0), the key of G>T's TGT: forward 2%, reverse 1%.
    const uint32_t ca = g.row(1, 0, 0);
    t.counts[ca] = {0, 0, 0, 0, 980, 20, 990, 10};
    deriveLibraryTable(t);

    const SubstitutionRow& sub = t.substitutions[8];
    EXPECT_EQ(std::string() + sub.ref + sub.alt, "GT");
    EXPECT_EQ(sub.refCount, 495 * 4 + 4998 * 2);
    EXPECT_EQ(sub.altCount, 24);

    const ArtifactSummaryRow& s = t.summary[8];
    EXPECT_EQ(s.preAdapter.worst, "CGA");
    EXPECT_EQ(s.preAdapter.worstQ, 20);
    // Leading C: 10 ALT in 1000 bases; trailing A: CGA and AGA.
    EXPECT_EQ(s.preAdapter.worstLeading, "CGN");
    EXPECT_EQ(s.preAdapter.worstLeadingQ, 20);
    EXPECT_EQ(s.preAdapter.worstTrailing, "NGA");
    EXPECT_EQ(s.preAdapter.worstTrailingQ, 20);
    // 24 ALT on PRO, none on CON, of 12000 bases: Q 26.99.
    EXPECT_EQ(s.preAdapter.totalQ, 27);
    EXPECT_EQ(s.preAdapter.artifact, "OxoG");
    EXPECT_EQ(s.baitBias.artifact, "Gref");

    // ACA joins G>T's TGT (pre-adapter counts, G rates) and C>A's ACA.
    const OxidationRow& o = t.oxidation[0];
    EXPECT_EQ(o.totalSites, 0);
    EXPECT_EQ(o.totalBases, 1000);
    EXPECT_EQ(o.refOxo, 495);
    EXPECT_EQ(o.refNonOxo, 495);
    EXPECT_EQ(o.refTotal, 990);
    EXPECT_EQ(o.altOxo, 10);
    EXPECT_EQ(o.altNonOxo, 0);
    EXPECT_DOUBLE_EQ(o.oxidationRate, 0.01);
    EXPECT_EQ(o.oxidationQ, 20);
    EXPECT_EQ(o.cRefRef, 980);
    EXPECT_EQ(o.gRefRef, 990);
    EXPECT_EQ(o.cRefAlt, 20);
    EXPECT_EQ(o.gRefAlt, 10);
    EXPECT_NEAR(o.cRefOxoRate, 0.01, 1e-15);
    EXPECT_EQ(o.cRefOxoQ, 20);
    EXPECT_DOUBLE_EQ(o.gRefOxoRate, 1e-10);

    // Q 34 is written as 34 in the detail and the summary tables.
    const std::vector<std::string> detail = lines(format(kPreAdapterDetail, t));
    EXPECT_EQ(detail[gt + 2], "S\tL\tG\tT\tAGG\t4998\t4\t4998\t0\t0.000400\t34");
    EXPECT_EQ(lines(format(kPreAdapterSummary, t))[8], "S\tL\tG\tT\t27\tCGA\t20\tCGN\t20\tNGA\t20\tOxoG");
    const std::vector<std::string> oxog = lines(format(kOxog, t));
    EXPECT_EQ(oxog[0], "S\tL\tACA\t0\t1000\t495\t495\t990\t0\t10\t0.010000\t20\t980\t990\t20\t10\t0.010000\t20"
                       "\t0.000000\t100");
}

TEST(ArtifactTables, ErrorSummaryPairsComplementsAndRoundsRates)
{
    LibraryArtifactTable t(0);
    const ContextGeometry& g = t.geometry;
    // C>A (group 3) and G>T (group 8) pair; so do A>C (0) and T>G (11).
    t.counts[g.row(1, 0, 0)] = {600, 2, 400, 1, 0, 0, 0, 0};
    t.counts[g.row(2, 2, 0)] = {500, 3, 500, 0, 0, 0, 0, 0};
    t.counts[g.row(0, 0, 0)] = {8100000, 1000, 0, 0, 0, 0, 0, 0};
    deriveLibraryTable(t);
    const std::vector<std::string> errors = lines(format(kErrorSummary, t));
    ASSERT_EQ(errors.size(), 6u);
    EXPECT_EQ(errors[3], "C\tA\tC>A\t2000\t6\t0.002991");
    // 1000 / 8101000 = 0.00012344...
    EXPECT_EQ(errors[0], "A\tC\tA>C\t8100000\t1000\t0.000123");
    // Formatting again gives the same lines: the pairing changes nothing.
    EXPECT_EQ(lines(format(kErrorSummary, t)), errors);
}

TEST(ArtifactResult, WeighsTheRowsItHolds)
{
    // The driver's limit on waiting results sees what a result holds.
    SequenceArtifactMetricsAlgo::Result r;
    EXPECT_EQ(r.size(), 1024);
    r.libraries.resize(2);
    r.libraries[0].resize(1000);
    r.libraries[1].resize(24);
    EXPECT_GE(r.size(), static_cast<int64_t>(1024 + 1024 * sizeof(SequenceArtifactMetricsAlgo::Result::Row)));
}

} // namespace
