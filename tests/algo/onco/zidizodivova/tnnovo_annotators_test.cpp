// The older tumour-normal caller's annotators on hand-made sites (reads of
// SomaticFixture.h with their per-allele likelihoods), the tandem-repeat
// counts, the area statistics and the annotators' diagnostic switches.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "../region/TNnovoSite.h"
#include "../vudizivodava2/SomaticFixture.h"
#include "ZIdizodivovaRunFixture.h"
#include "algo/onco/region/AreaInfo.h"
#include "algo/onco/zidizodivova/ZIdizodivovaAnnotators.h"
#include "algo/vcall/base/RegionReads.h"

namespace {

using somatictest::GenotypeCall;
using tnnovotest::format;
using tnnovotest::kSite;
using tnnovotest::Site;

TEST(TNnovoTandemRepeat, Table)
{
    struct Case {
        const char *ref, *alt, *after;
        int unitLength;
        const char* unit;
        int refCount, altCount;
    };
    const std::vector<Case> cases = {
        {"ACA", "A", "CACACAG", 2, "CA", 3, 2}, // deletion of one CA
        {"A", "ACA", "CACAG", 2, "CA", 2, 3},   // insertion of one CA
        {"A", "G", "CACAG", 0, "", 0, 0},       // an SNV has no repeat
        {"ATTT", "A", "TTTTTG", 1, "T", 5, 2},
        {"A", "AGT", "CCCC", 0, "", 0, 0},      // no repeat in the reference
    };
    for (const Case& c : cases) {
        const onco::TandemRepeat t = onco::tandemRepeatOf(c.ref, c.alt, c.after);
        EXPECT_EQ(t.unitLength, c.unitLength) << c.ref << ">" << c.alt;
        EXPECT_EQ(t.unit, c.unit) << c.ref << ">" << c.alt;
        EXPECT_EQ(t.refCount, c.refCount) << c.ref << ">" << c.alt;
        EXPECT_EQ(t.altCount, c.altCount) << c.ref << ">" << c.alt;
    }
}

// The caller's annotators, as its runs choose them.
struct Annotators {
    zidizotest::ZRun run;
    std::vector<std::unique_ptr<Annotator>> owned;
    std::vector<Annotator*> list;

    void add(AnnotatorRegistry& registry, const std::string& name)
    {
        const AnnotatorBuilder* b = chooseBuilder(registry, name, run.algo.get());
        ASSERT_NE(b, nullptr) << name;
        owned.emplace_back(b->create(false));
        Annotator* a = owned.back().get();
        for (const AnnotationDesc* d = a->desc; d->kind != kAnnotationEnd; ++d)
            (d->kind == kAnnotationInfo ? a->infoNames : a->formatNames).insert(d->id);
        list.push_back(a);
    }
};

TEST(TNnovoAnnotators, FoxogByReferenceBase)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    Annotators a;
    a.run.start({}, {});
    a.add(formatBuilders(), "FOXOG");
    struct Case {
        std::string ref, alt, foxog;
    };
    // Three ALT reads F1R2 and one F2R1.
    const std::vector<Case> cases = {
        {"G", "A", "0.750"}, {"T", "C", "0.750"}, {"A", "G", "0.250"}, {"C", "T", "0.250"},
        {"a", "G", "0.750"}, {"AC", "A", "."},    {"A", "AC", "."},    {"AC", "GT", "."},
    };
    for (const Case& c : cases) {
        Site s;
        s.refText = c.ref;
        s.altText = c.alt;
        for (int i = 0; i < 3; ++i) s.read('f' + std::to_string(i), true, {-6, -6, -1}, 0x1 | 0x40);
        s.read("r", true, {-6, -6, -1}, 0x1 | 0x80);
        s.read("ref", true, {-1, -6, -6}, 0x1 | 0x80);
        s.read("other", true, {-6, -1, -6}, 0x1 | 0x40); // a non-called ALT counts nowhere
        VCFRecord rec;
        const onco::AnnotationContextTNnovo ctx = s.context(rec);
        onco::CallSummary summary;
        onco::annotateTNnovoSite(a.list, ctx, rec, summary);
        EXPECT_EQ(format(rec, "T", "FOXOG"), c.foxog) << c.ref << ">" << c.alt;
        EXPECT_EQ(format(rec, "T", "ALT_F1R2"), "3");
        EXPECT_EQ(format(rec, "T", "ALT_F2R1"), "1");
        EXPECT_EQ(format(rec, "T", "REF_F1R2"), "0");
        EXPECT_EQ(format(rec, "T", "REF_F2R1"), "1");
    }
}

// AD compares the reference and the called columns only; QSS sums the
// base quality of informative reads at POS; the normal's counts reach the
// summary; reads without the annotation bit, or with a NaN row, count not.
TEST(TNnovoAnnotators, DepthAndQualitySums)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    Annotators a;
    a.run.start({}, {});
    a.add(formatBuilders(), "AD");
    a.add(formatBuilders(), "QSS");
    Site s;
    s.read("t1", true, {-6, -6, -1});
    s.read("t2", true, {-6, -6, -1});
    s.read("t3", true, {-1, -6, -6});
    s.read("t4", true, {-6, -1, -6});   // favours the other ALT: AD sees REF -6 vs called -6
    s.read("t5", true, {-6, -1, -5.7}); // AD: called beats REF by 0.3; QSS: best is the other ALT
    s.read("n1", false, {-6, -6, -1});
    s.read("n2", false, {-1, -6, -6});
    s.read("off", true, {-6, -6, -1});
    s.flags.back() = 0;
    s.read("nan", true, {std::numeric_limits<double>::quiet_NaN(), -6, -1});
    VCFRecord rec;
    const onco::AnnotationContextTNnovo ctx = s.context(rec);
    onco::CallSummary summary;
    onco::annotateTNnovoSite(a.list, ctx, rec, summary);
    EXPECT_EQ(format(rec, "T", "AD"), "1,3");
    EXPECT_EQ(format(rec, "N", "AD"), "1,1");
    EXPECT_EQ(format(rec, "T", "QSS"), "30,60");
    EXPECT_EQ(format(rec, "N", "QSS"), "30,30");
    EXPECT_EQ(summary.normalAltCount, 1);
    EXPECT_EQ(summary.normalAltQualSum, 30);
}

// Reads at POS - 20 of 60 bases: the site is query offset 20, 39 from the right end.
TEST(TNnovoAnnotators, ReadPositionMedians)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    Annotators a;
    a.run.start({}, {"--filter_clustered_read_position", "1"});
    a.add(infoBuilders(), "MEDIAN_LEFT_OFFSET");
    Site s;
    s.read("t1", true, {-6, -6, -1});
    s.read("t2", true, {-6, -1, -6}); // the other ALT counts too
    s.read("t3", true, {-1, -6, -6}); // REF does not
    s.read("n1", false, {-6, -6, -1}); // the tumour's only
    VCFRecord rec;
    const onco::AnnotationContextTNnovo ctx = s.context(rec);
    onco::CallSummary summary;
    onco::annotateTNnovoSite(a.list, ctx, rec, summary);
    EXPECT_EQ(summary.medianLeftOffset, 20);
    EXPECT_EQ(summary.madLeftOffset, 0);
    EXPECT_EQ(summary.medianRightOffset, 39);
    EXPECT_EQ(rec.info.find("MEDIAN_LEFT_OFFSET")->second.at(0), "20.00");
    EXPECT_EQ(rec.info.find("MAD_RIGHT_OFFSET")->second.at(0), "0.00");

    // A realigned read holds only its clip's bases (here the original's
    // 15..45 from POS - 5): offsets still count from the whole read's ends.
    Site clipped;
    clipped.read("t1", true, {-6, -6, -1});
    RealignedRead slice(*clipped.g.reads.back(), kSite - 5, regiontest::cigarOf("30M"), 15, 45, 1);
    clipped.g.clips.back().read = &slice;
    clipped.g.clips.back().qstart = 0;
    clipped.g.clips.back().qend = slice.l_qseq;
    VCFRecord withClips;
    const onco::AnnotationContextTNnovo ctx3 = clipped.context(withClips);
    onco::CallSummary s3;
    onco::annotateTNnovoSite(a.list, ctx3, withClips, s3);
    EXPECT_EQ(s3.medianLeftOffset, 20);
    EXPECT_EQ(s3.medianRightOffset, 39);

    Site none; // no informative ALT read: nothing written, -1 kept
    none.read("t3", true, {-1, -6, -6});
    VCFRecord empty;
    const onco::AnnotationContextTNnovo ctx2 = none.context(empty);
    onco::CallSummary s2;
    onco::annotateTNnovoSite(a.list, ctx2, empty, s2);
    EXPECT_EQ(s2.medianLeftOffset, -1);
    EXPECT_EQ(empty.info.find("MEDIAN_LEFT_OFFSET"), empty.info.end());
}

TEST(TNnovoAnnotators, RepeatsReachTheSummaryAndBuildersServeOnlyThisCaller)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    Annotators a;
    a.run.start({}, {});
    a.add(infoBuilders(), "RPA");
    for (const char* name : {"RPA", "RU", "STR"}) {
        const AnnotatorBuilder* b = chooseBuilder(infoBuilders(), name, a.run.algo.get());
        EXPECT_EQ(b->matchScore(a.run.algo.get()), 10) << name;
        EXPECT_EQ(b->matchScore(nullptr), 0) << name;
    }
    Site s;
    s.g.ref.replace(130, 8, "ACACACAG");
    s.refText = "ACA";
    s.altText = "A";
    VCFRecord rec;
    const onco::AnnotationContextTNnovo ctx = s.context(rec);
    onco::CallSummary summary;
    onco::annotateTNnovoSite(a.list, ctx, rec, summary);
    EXPECT_EQ(summary.repeatUnit, "CA");
    EXPECT_EQ(summary.refRepeatCount, 3);
    EXPECT_EQ(summary.altRepeatCount, 2);
    EXPECT_EQ(rec.info.find("RPA")->second, (VCFRecord::Values{"3", "2"}));
    EXPECT_EQ(rec.info.find("RU")->second, (VCFRecord::Values{"CA"}));
    EXPECT_NE(rec.info.find("STR"), rec.info.end());
}

// Switched on from many walker threads at once while others read it, as
// engines do; run under the thread-sanitizer build this is race-free.
TEST(TNnovoAnnotators, DiagnosticSwitchesFromEightThreads)
{
    std::vector<std::thread> threads;
    std::vector<int> seen(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i, &seen] {
            if (i % 2) onco::switchOnTNnovoDiagnostics();
            for (int k = 0; k < 1000; ++k) seen[size_t(i)] += onco::tnnovoDiagnosticsOn();
            onco::switchOnTNnovoDiagnostics();
        });
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(onco::tnnovoDiagnosticsOn());
    // Once on, it stays on: the thread that switched it reads it on.
    for (int i = 1; i < 8; i += 2) EXPECT_EQ(seen[size_t(i)], 1000);
}

// ---- area statistics ----

struct AreaCase {
    std::vector<std::vector<double>> rows; // one per read
    std::vector<bool> wellModelled;
};

onco::AreaInfo area(const AreaCase& c, size_t nHaplotypes, bool& counted,
                    const std::vector<double>& scores = {})
{
    GenotypeCall g(nHaplotypes);
    std::vector<double> matrix;
    std::vector<int32_t> status;
    for (size_t i = 0; i < c.rows.size(); ++i) {
        g.addRead('r' + std::to_string(i), i % 2 == 0, kSite, c.rows[i]);
        matrix.insert(matrix.end(), c.rows[i].begin(), c.rows[i].end());
        status.push_back(onco::CLIP_PASS_BASE_FILTER | (c.wellModelled[i] ? onco::CLIP_PASS_MODEL_FILTER : 0));
    }
    std::vector<double> s = scores.empty() ? std::vector<double>(nHaplotypes, 0) : scores;
    onco::AreaInfo info;
    counted = onco::calcAreaInfo(g.clips, matrix, nHaplotypes, onco::haplotypeOrder(s), status, 0, true, true, info);
    return info;
}

TEST(ZIdizodivovaAreaInfo, EntropyAndDiploidCounts)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    {
        // 10 scored reads, 8 well modelled, 5 / 3 over two haplotypes.
        AreaCase c;
        for (int i = 0; i < 10; ++i) {
            c.rows.push_back(i < 5 ? std::vector<double>{-1, -5} : std::vector<double>{-5, -1});
            c.wellModelled.push_back(i < 8);
        }
        c.rows.push_back({nan, nan}); // not scored: not counted
        c.wellModelled.push_back(false);
        bool counted = false;
        const onco::AreaInfo a = area(c, 2, counted);
        ASSERT_TRUE(counted);
        EXPECT_EQ(a.totReadCnt, 10);
        EXPECT_EQ(a.poorReadCnt, 2);
        EXPECT_EQ(a.diploidReadCnt, 8);
        EXPECT_EQ(a.hapCnt, 2);
        EXPECT_NEAR(a.entropy, -(0.5 * std::log(0.5) + 0.3 * std::log(0.3)) - 2 * 0.1 * std::log(0.1), 1e-12);
        EXPECT_EQ(onco::areaLine("c1", 99, 200, a),
                  "c1\t100\t200\t10\t8\t2\t0.800000\t0.200000\t" + std::to_string(a.entropy) + "\t2\t0\n");
    }
    {
        // Three haplotypes with counts 4, 1, 3: the two largest make 7.
        AreaCase c;
        for (int i = 0; i < 8; ++i) {
            std::vector<double> row{-5, -5, -5};
            row[i < 4 ? 0 : i < 5 ? 1 : 2] = -1;
            c.rows.push_back(row);
            c.wellModelled.push_back(true);
        }
        bool counted = false;
        EXPECT_EQ(area(c, 3, counted).diploidReadCnt, 7);
    }
    {
        // Only unscored reads: no line.
        AreaCase c{{{nan, nan}}, {false}};
        bool counted = true;
        area(c, 2, counted);
        EXPECT_FALSE(counted);
    }
}

TEST(ZIdizodivovaAreaInfo, TiesGoToTheEarlierHaplotypeOfTheOrder)
{
    // Haplotype 1 scores higher, so it comes first; the read's values
    // differ by less than 1e-6 and it counts for haplotype 1.
    AreaCase c{{{-1 + 5e-7, -1}}, {true}};
    bool counted = false;
    GenotypeCall g(2);
    const onco::AreaInfo first = area(c, 2, counted, {1.0, 2.0});
    EXPECT_DOUBLE_EQ(first.entropy, 0);
    // Equal scores keep index order (a stable sort).
    EXPECT_EQ(onco::haplotypeOrder(std::vector<double>{1, 3, 1, 3}), (std::vector<int32_t>{1, 3, 0, 2}));
    EXPECT_EQ(onco::haplotypeOrder(std::vector<double>{2, 2, 2}), (std::vector<int32_t>{0, 1, 2}));
}

} // namespace
