// The tumour-normal caller's annotators on hand-made sites: which reads are
// assigned to an allele, the counts and medians written from them, and the
// strand table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "SomaticFixture.h"
#include "algo/annotator/annotator_internal.h"
#include "algo/onco/vudizivodava2/SomaticAnnotators.h"

namespace {

using somatictest::GenotypeCall;
// Position 1130, offset 130 in the reference window, where the fixture forces an A followed by a
// C. T and G are therefore real changes here, whatever the random bases around them are.
constexpr uint32_t kSite = GenotypeCall::kStart + 130;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SomaticMedian, Table)
{
    // An even list gives the mean of its two middle values with halves rounded up: {4, 5} gives (4
    // + 5 + 1) / 2 = 5. The input need not be sorted, and an empty list gives 0.
    const std::vector<std::pair<std::vector<int>, int>> cases = {
        {{}, 0}, {{4, 5, 7, 9}, 6}, {{4, 5, 7}, 5}, {{4, 5}, 5}, {{9, 4, 7, 5}, 6}, {{3}, 3},
    };
    for (auto [values, expected] : cases) EXPECT_EQ(annot::medianInt(values), expected);
}

// Long lists are counted in a histogram: the same medians as sorting.
TEST(SomaticMedian, HistogramMatchesSorting)
{
    std::mt19937 rng(3);
    for (size_t n : {1000u, 1001u, 1002u, 2500u, 2501u}) {
        // A top of 1 leaves only the values 0 and 1, so ties are everywhere; 499999 spreads at
        // most 2501 values thinly over half a million possible ones.
        for (int top : {1, 60, 700, 499999}) {
            std::vector<int> v(n);
            for (int& x : v) x = int(rng() % uint32_t(top + 1));
            std::vector<int> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            const int expected = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2] + 1) / 2;
            EXPECT_EQ(annot::medianInt(v), expected) << n << " " << top;
        }
    }
}

// Runs the annotators without the genotyper. The fixture supplies reads and clips, while the
// likelihoods per written allele are kept here in m, one row per clip in the order of the add
// calls, REF first and then the alts.
struct Site {
    GenotypeCall g{2};
    std::vector<VcfAllele> alts{VcfAllele{"T", 1}};
    std::vector<double> m; // clips x 2
    std::vector<std::string> names{"N1", "T1"};
    // The samples are numbered tumour 0, normal 1, but the output columns are N1, T1, so both maps
    // swap the two: outputOf[0] = 1 sends the tumour to the column T1.
    std::vector<int> inputOf{1, 0}, outputOf{1, 0};

    // The default position puts the site at base 20 of a 60M read. The row must have one value for
    // REF and one for each entry of alts; the {0, 0} given to the fixture is only a filler, as
    // annotate reads m.
    Read* add(const std::string& name, bool tumor, std::vector<double> row, int flag = 0, int mapq = 60,
              const char* cigar = "60M", uint32_t pos = kSite - 20)
    {
        Read* r = g.addRead(name, tumor, pos, {0, 0}, flag, mapq, cigar);
        m.insert(m.end(), row.begin(), row.end());
        return r;
    }

    VCFRecord annotate()
    {
        std::vector<Annotator*> list;
        onco::CoverageAnnotator cov(onco::CoverageAnnotator::kDesc, false);
        onco::AlleleDepthAnnotator ad(onco::AlleleDepthAnnotator::kDesc, false);
        onco::OxoGReadCountsAnnotator oxo(onco::OxoGReadCountsAnnotator::kDesc, false);
        onco::MedianMetricsAnnotator med(onco::MedianMetricsAnnotator::kDesc, false);
        onco::StrandBiasAnnotator sb(onco::StrandBiasAnnotator::kDesc, false);
        for (Annotator* a : std::vector<Annotator*>{&cov, &ad, &oxo, &med, &sb}) {
            // An annotator's names select what it writes, so each one is given every id of its own
            // description table, which ends at kAnnotationEnd.
            for (const AnnotationDesc* d = a->desc; d->kind != kAnnotationEnd; ++d)
                (d->kind == kAnnotationInfo ? a->infoNames : a->formatNames).insert(d->id);
            list.push_back(a);
        }
        // The context only points into this Site, so reads and alts have to be complete before
        // annotate is called.
        onco::SomaticAnnotationContext ctx;
        ctx.contig = "c1";
        ctx.pos = int(kSite);
        ctx.ref = VcfAllele{g.refAt(kSite), 1};
        ctx.alts = &alts;
        ctx.clips = &g.clips;
        ctx.reads = &g.reads;
        ctx.readAlleleLikelihoods = m.data();
        ctx.sampleNames = &names;
        ctx.inputSampleOf = &inputOf;
        ctx.outputSampleOf = &outputOf;
        ctx.tumorSample = 0;
        ctx.normalSample = 1;
        VCFRecord rec;
        onco::annotateSomaticSite(list, ctx, rec);
        return rec;
    }
};

std::string info(const VCFRecord& r, const char* key)
{
    auto it = r.info.find(key);
    if (it == r.info.end()) return "<none>";
    std::string s;
    for (size_t i = 0; i < it->second.size(); ++i) s += (i ? "," : "") + it->second[i];
    return s;
}

std::string format(const VCFRecord& r, const char* sample, const char* key)
{
    auto s = r.format.find(sample);
    if (s == r.format.end()) return "<none>";
    auto it = s->second.find(key);
    if (it == s->second.end()) return "<none>";
    std::string out;
    for (size_t i = 0; i < it->second.size(); ++i) out += (i ? "," : "") + it->second[i];
    return out;
}

// Which reads are assigned: a margin of exactly 0.2 is not enough, MQ 255
// and 0 never are; INFO DP still counts every read with a row.
TEST(SomaticAnnotators, Assignment)
{
    struct Case {
        const char* name;
        std::vector<double> row;
        int mapq;
        const char* infoDp;
        const char* tumorDp;
        const char* ad;
    };
    // The margin cases keep the other likelihood at 0, so that the difference is exactly the
    // double 0.2 and no rounding can push it over the limit. A NaN in the REF column marks a read
    // without a row, which even INFO DP leaves out.
    const std::vector<Case> cases = {
        {"clear ALT", {-5, -1}, 60, "1", "1", "0,1"},
        {"margin exactly 0.2", {0.2, 0}, 60, "1", "0", "0,0"},
        {"margin above 0.2", {0.25, 0}, 60, "1", "1", "1,0"},
        {"MQ 255", {-5, -1}, 255, "1", "0", "0,0"},
        {"MQ 0", {-5, -1}, 0, "1", "0", "0,0"},
        {"not counted", {kNaN, -1}, 60, "0", "0", "0,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s;
        s.add("r", true, c.row, 0, c.mapq);
        const VCFRecord rec = s.annotate();
        EXPECT_EQ(info(rec, "DP"), c.infoDp);
        EXPECT_EQ(format(rec, "T1", "DP"), c.tumorDp);
        EXPECT_EQ(format(rec, "T1", "AD"), c.ad);
        EXPECT_EQ(format(rec, "N1", "AD"), "0,0");
    }
}

// A read whose site lies in a deletion gives MPOS but no MBQ, F1R2 or F2R1.
TEST(SomaticAnnotators, SiteInADeletion)
{
    Site s;
    s.add("del", true, {-5, -1}, 0x40, 60, "15M10D45M", kSite - 20); // deletes [kSite - 5, kSite + 5)
    const VCFRecord rec = s.annotate();
    // 15 read bases lie before the deletion and 45 after it, so the nearer read end is 15 away.
    EXPECT_EQ(info(rec, "MPOS"), "15");
    EXPECT_EQ(info(rec, "MBQ"), "0,0");
    EXPECT_EQ(format(rec, "T1", "F1R2"), "0,0");
    EXPECT_EQ(format(rec, "T1", "F2R1"), "0,0");
    EXPECT_EQ(format(rec, "T1", "AD"), "0,1");

    Site aligned;
    aligned.add("m", true, {-5, -1}, 0x40, 60);
    const VCFRecord r2 = aligned.annotate();
    // The fixture gives each base quality 30. The read's own base here is the reference A: it
    // counts for ALT because of its likelihoods, not its sequence.
    EXPECT_EQ(info(r2, "MBQ"), "0,30");
    EXPECT_EQ(info(r2, "MPOS"), "20");
    EXPECT_EQ(format(r2, "T1", "F1R2"), "0,1");
}

// An allele without reads: MMQ 60, MPOS 50, MFRL and MBQ 0.
TEST(SomaticAnnotators, AlleleWithoutReads)
{
    Site s;
    for (int i = 0; i < 3; ++i) s.add('r' + std::to_string(i), true, {-1, -5}, 0, 40 + i);
    const VCFRecord rec = s.annotate();
    // The REF reads have mapping qualities 40, 41 and 42, median 41. MPOS has a single value
    // because it is written for ALT alleles only.
    EXPECT_EQ(info(rec, "MMQ"), "41,60");
    EXPECT_EQ(info(rec, "MPOS"), "50");
    EXPECT_EQ(info(rec, "MFRL"), "0,0");
    EXPECT_EQ(info(rec, "MBQ"), "30,0");
}

// SB per sample; only samples with more than two assigned reads enter the
// table.
TEST(SomaticAnnotators, StrandTable)
{
    Site s;
    s.add("n0", false, {-1, -5});
    s.add("n1", false, {-5, -1}, 0x10);
    for (int i = 0; i < 4; ++i) s.add('t' + std::to_string(i), true, {-1, -5}, i % 2 ? 0x10 : 0);
    s.add("a0", true, {-5, -1}, 0x10);
    const VCFRecord rec = s.annotate();
    // The order is REF forward, REF reverse, ALT forward, ALT reverse; flag 0x10 makes a read
    // reverse.
    EXPECT_EQ(format(rec, "N1", "SB"), "1,0,0,1");
    EXPECT_EQ(format(rec, "T1", "SB"), "2,2,0,1");
    // The normal has only two assigned reads and stays out; with it the table would be 3,2|0,2.
    EXPECT_EQ(info(rec, "AS_SB_TABLE"), "2,2|0,1");
}

// Columns whose allele is not written are left out of every list.
TEST(SomaticAnnotators, UnwrittenAllelesAreSkipped)
{
    Site s;
    // A length of 0 marks G as not written, yet its column stays in the matrix, so the rows below
    // have three values. Read a still goes to T through column 2.
    s.alts = {VcfAllele{"G", 0}, VcfAllele{"T", 1}};
    s.add("a", true, {-5, -9, -1});
    s.add("b", true, {-1, -9, -5});
    const VCFRecord rec = s.annotate();
    EXPECT_EQ(format(rec, "T1", "AD"), "1,1");
    EXPECT_EQ(info(rec, "MMQ"), "60,60");
    // Both alleles have a read, but two assigned reads are too few for the sample to enter the
    // table.
    EXPECT_EQ(info(rec, "AS_SB_TABLE"), "0,0|0,0");
}

} // namespace
