// The small-variant detector's region by-products: the area statistics of
// a region's reads, and its debug BAM records (which read keeps its
// realigned form, the tags, the MAPQ rule and its cap, and a record before
// the window as an internal error).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../region/RegionFixtures.h"
#include "../vudizivodava2/SomaticFixture.h"
#include "TestUtil.h"
#include "algo/onco/region/AreaInfo.h"
#include "algo/onco/region/RegionLikelihoods.h"
#include "algo/onco/region/RegionRealign.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "base/Error.h"
#include "readdata/reads/BamHeaderOut.h"

namespace {

// Fills the likelihood row of a read that was never scored. NaN compares unequal to everything, so
// code that looks for a best value must test for it first.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NovoRegionOutputs, AreaStatistics)
{
    // Each case gives the reads to build and the statistics expected from them. Unscored reads
    // count nowhere: the third case adds 2 of them and still expects a total of 20 + 15 + 5 + 10 =
    // 50. The diploid count is the two best-supported haplotypes together, here 20 + 15 = 35.
    struct Case {
        const char* name;
        std::vector<int> perHaplotype; // well-modelled reads of each haplotype (half tumour, half normal)
        int poor;                      // reads no haplotype explains
        int unscored;                  // reads excluded before the pair-HMM
        bool row;
        int tot, poorCnt, diploid;
        // Natural-log entropy over the share of each haplotype. For 30 and 10 reads, -(0.75 ln
        // 0.75 + 0.25 ln 0.25) = 0.5623. A poor read counts as a class of its own with share 1/50,
        // so ten of them add 10 * (1/50) * ln 50 = 0.2 ln 50.
        double entropy;
    };
    const std::vector<Case> cases = {
        {"every read excluded before the pair-HMM: no row", {0, 0}, 0, 6, false, 0, 0, 0, 0},
        {"30 and 10 reads on two haplotypes", {30, 10}, 0, 0, true, 40, 0, 40, 0.5623351446188083},
        {"20, 15 and 5 reads and 10 poor ones", {20, 15, 5}, 10, 2, true, 50, 10, 35,
         -(0.4 * std::log(0.4) + 0.3 * std::log(0.3) + 0.1 * std::log(0.1)) + 0.2 * std::log(50.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.perHaplotype.size();
        somatictest::GenotypeCall g(n);
        std::vector<double> matrix;
        std::vector<int32_t> status;
        int k = 0;
        // Keeps the clips in g, the matrix and the status list in step: read k owns entry k of the
        // status and n consecutive matrix values starting at k * n. The parity of k picks the
        // sample, so reads alternate between the two.
        auto add = [&](std::vector<double> row, int32_t st) {
            g.addRead('r' + std::to_string(k), k % 2 == 0, 1100, row);
            ++k;
            matrix.insert(matrix.end(), row.begin(), row.end());
            status.push_back(st);
        };
        for (size_t h = 0; h < n; ++h)
            for (int i = 0; i < c.perHaplotype[h]; ++i) {
                // One haplotype stands 4 units above the rest, so the read belongs clearly to h.
                std::vector<double> row(n, -5);
                row[h] = -1;
                add(row, onco::CLIP_PASS_BASE_FILTER | onco::CLIP_PASS_MODEL_FILTER);
            }
        // A flat row with the model flag left out of the status: the read was scored, but no
        // haplotype models it well.
        for (int i = 0; i < c.poor; ++i) add(std::vector<double>(n, -9), onco::CLIP_PASS_BASE_FILTER);
        for (int i = 0; i < c.unscored; ++i) add(std::vector<double>(n, kNaN), 0);
        // Equal scores for all haplotypes, so the expected numbers have to come from the reads and
        // not from a ranking given here.
        const std::vector<int32_t> order = onco::haplotypeOrder(std::vector<double>(n, 0));
        onco::AreaInfo all, tumor, other;
        // The two booleans before the result select the samples: first both, then each one alone.
        // The return value says whether there is a row to write.
        EXPECT_EQ(onco::calcAreaInfo(g.clips, matrix, n, order, status, 0, true, true, all), c.row);
        EXPECT_EQ(onco::calcAreaInfo(g.clips, matrix, n, order, status, 0, true, false, tumor), c.row);
        EXPECT_EQ(onco::calcAreaInfo(g.clips, matrix, n, order, status, 0, false, true, other), c.row);
        EXPECT_EQ(all.totReadCnt, c.tot);
        EXPECT_EQ(all.poorReadCnt, c.poorCnt);
        EXPECT_EQ(all.diploidReadCnt, c.diploid);
        EXPECT_NEAR(all.entropy, c.entropy, 1e-12);
        // The two single-sample runs must split the reads of the joint run, with no read lost or
        // counted twice.
        EXPECT_EQ(tumor.totReadCnt + other.totReadCnt, c.tot);
        if (!c.row) {
            EXPECT_EQ(tumor.hapCnt + other.hapCnt + all.hapCnt, 0); // the records stay zero
        }
    }
}

TEST(NovoRegionOutputs, DebugMapq)
{
    // The expected value is ten times the gap between the two best likelihoods, rounded and capped
    // at 254. For -1 and -3.5 that is 10 * 2.5 = 25. With no second value, or with a tie, it is 0.
    struct Case {
        const char* name;
        std::vector<double> row;
        bool realignedAndExplained;
        int expected;
    };
    // MAPQ is one byte in a BAM record, so 260 would be stored as 260 - 256 = 4, and 255 is
    // reserved for "not available"; hence the cap at 254. A gap of 2.45 gives 24.5, which has to
    // become 25, where rounding halves to even would give 24.
    const std::vector<Case> cases = {
        {"2.5 units between best and second", {-1, -3.5, -9}, true, 25},
        {"a half rounds away from zero", {-1, -3.45}, true, 25},
        {"a read not realigned", {-1, -3.5}, false, 0},
        {"a read excluded before the pair-HMM keeps its own", {kNaN, kNaN}, true, 37},
        {"26 units would wrap to 4: capped", {-1, -27}, true, 254},
        {"25.5 units would give 255: capped", {-1, -26.5}, true, 254},
        {"one haplotype, no second value", {-1}, true, 0},
        {"a tie", {-2, -2}, true, 0},
    };
    // 37 is the read's own MAPQ. No other case expects that number, so a wrong fallback to it
    // shows up.
    for (const Case& c : cases)
        EXPECT_EQ(onco::novoDebugMapq(c.row.data(), c.row.size(), c.realignedAndExplained, 37), c.expected)
            << c.name;
}

// A region [1100, 1200) of c1 over a 200-base window from 1000: two
// haplotypes, and reads at 1100 (realigned, explained), 1110 (realigned,
// not explained), 1120 (not realigned) and 1130 (never scored).
struct DebugRegion {
    // Must stay declared before ref and alt, whose initialisers read it. The struct also holds
    // pointers into itself (haplotypes, the clips' reads, the reads' group), so a copy would still
    // point at the original.
    std::string bases = regiontest::randomBases(200, 3);
    regiontest::OwnedHap ref{bases, 1000, "200M", true};
    regiontest::OwnedHap alt{bases, 1000, "200M", false};
    std::vector<Haplotype*> haplotypes{&ref.hap, &alt.hap};
    // A deque because the clips keep pointers to its reads: growing it at the end leaves existing
    // elements in place, which a vector would not.
    std::deque<regiontest::OwnedRead> reads;
    std::vector<ReadClip> clips;
    // Parallel to clips; a null entry means that the read was not realigned.
    std::vector<std::unique_ptr<RealignedRead>> made;
    std::vector<double> matrix;
    std::vector<int32_t> status;
    ReadGroup group;

    DebugRegion()
    {
        group.id = "tumor";
        add("explained", 1100, {-1, -3.5}, onco::CLIP_PASS_BASE_FILTER | onco::CLIP_PASS_MODEL_FILTER, true);
        // Same likelihoods as the read before, but without the model flag, so only the status can
        // explain the different record expected for it.
        add("unexplained", 1110, {-1, -3.5}, onco::CLIP_PASS_BASE_FILTER, true);
        add("aligned", 1120, {-1, -3.5}, onco::CLIP_PASS_BASE_FILTER | onco::CLIP_PASS_MODEL_FILTER, false);
        add("unscored", 1130, {kNaN, kNaN}, 0, false);
    }
    void add(const char* name, int32_t pos, std::vector<double> row, int32_t st, bool realign)
    {
        // The read copies the haplotype bases under its position, so 50M is a true match: the read
        // at 1110 takes bases 110 to 159 of the window. 33 is the MAPQ that the unscored read is
        // later expected to keep.
        reads.emplace_back(name, pos, bases.substr(size_t(pos - 1000), 50), "50M", 33, 30);
        Read& r = reads.back().read;
        r.source = &group;
        ReadClip c;
        c.read = &r;
        c.qend = 50;
        c.rstart = uint32_t(pos);
        c.rend = uint32_t(pos + 50);
        clips.push_back(c);
        made.push_back(realign ? std::make_unique<RealignedRead>(r, uint32_t(pos), regiontest::cigarOf("50M"), 0, 50, 1)
                               : nullptr);
        matrix.insert(matrix.end(), row.begin(), row.end());
        status.push_back(st);
    }
};

OutputHeaderSpec oneContig()
{
    OutputHeaderSpec spec;
    spec.contigs = {Contig{"c1", 0, 5000}};
    return spec;
}

TEST(NovoRegionOutputs, DebugRecords)
{
    // The records are checked through samtools, so without it there is nothing to compare.
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    testutil::TempDir d("novo_debug_records");
    DebugRegion r;
    // part is built on a pointer to algo, so algo is declared first and destroyed last.
    HapBamWriter algo(oneContig(), {});
    HapBamWriter part(&algo);
    part.open(d.file("part.bam"));
    onco::queueNovoHaplotypeBamRecords(part, "c1", 1100, r.ref.hap, r.haplotypes, r.clips, r.made, r.matrix,
                                       r.status);
    // The file has to be closed before samtools reads it.
    part.close();
    const std::string view =
        testutil::run("samtools view " + testutil::shq(d.file("part.bam")) + " | cut -f 1,4,5,12-");
    // SAM positions are 1-based, so window start 1000 prints as 1001. The MAPQs show the rule at
    // work: 25 from the gap of 2.5, 0 for the unexplained and the unrealigned read, and 33 kept by
    // the unscored one although it was not realigned either. H-1 stands for no haplotype, and the
    // R number is the read's index in clips.
    EXPECT_EQ(view, "HAPLOTYPE\t1001\t60\tZH:Z:A1000_1200_H0\n"
                    "HAPLOTYPE\t1001\t60\tZH:Z:A1000_1200_H1\n"
                    "explained\t1101\t25\tRG:Z:tumor\tZH:Z:A1000_1200_H1\tZR:Z:A1000_1200_H1_R0\n"
                    "unexplained\t1111\t0\tRG:Z:tumor\tZH:Z:A1000_1200_H-1\tZR:Z:A1000_1200_H-1_R1\n"
                    "aligned\t1121\t0\tRG:Z:tumor\tZH:Z:A1000_1200_H-1\tZR:Z:A1000_1200_H-1_R2\n"
                    "unscored\t1131\t33\tRG:Z:tumor\tZH:Z:A1000_1200_H-1\tZR:Z:A1000_1200_H-1_R3\n");
}

TEST(NovoRegionOutputs, RecordBeforeTheWindowIsAnInternalError)
{
    testutil::TempDir d("novo_debug_before");
    DebugRegion r;
    // The read and its clip are moved together, and the realigned form is dropped so that the
    // original position is the one used. 990 lies ten bases before the window start at 1000.
    r.reads.front().read.pos = 990; // a clip that starts before the window
    r.clips.front().rstart = 990;
    r.made.front().reset();
    HapBamWriter algo(oneContig(), {});
    HapBamWriter part(&algo);
    part.open(d.file("part.bam"));
    try {
        onco::queueNovoHaplotypeBamRecords(part, "c1", 1100, r.ref.hap, r.haplotypes, r.clips, r.made, r.matrix,
                                           r.status);
        // Reached only when nothing was thrown.
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
        // The message gives the position 1-based, so 990 appears as 991.
        EXPECT_NE(std::string(e.what()).find("internal error: debug BAM record explained at c1:991"),
                  std::string::npos)
            << e.what();
    }
    // The writer must still close after the refused record.
    part.close();
}

} // namespace
