// The small-variant detector's annotators: its builders, the read hash, the
// edge cases of each annotator on hand-made sites, the per-sample rank sums
// against scipy's Mann-Whitney statistics, and no allocation that grows
// with the reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <typeinfo>

#include "../region/TNnovoSite.h"
#include "OstrelFixture.h"
#include "algo/AllocationCounter.h"
#include "algo/onco/model/SomaticStats.h"

namespace {

using tnnovotest::format;
using tnnovotest::kSite;
using tnnovotest::Site;
namespace tn = onco::tnnovo;

// Hand-made sites are run through the annotators, and the INFO and FORMAT strings they leave in a
// VCFRecord are compared with expected text. Site::read() adds reads, context() joins the finished
// site to a record, Six::run() passes that context to its annotators in turn, and info() or
// format() fetches a value. Because the context is tied to one record, the same record has to go
// to context() and run(). Two tests go further: one hands its random values to scipy, the other
// counts allocations during run().
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The cells are REF, another ALT and the record's own ALT, so kAlt is best in the third cell and
// kRef in the first, with a margin of 5 that leaves no doubt about the allele.
const std::vector<double> kAlt{-6, -6, -1}, kRef{-1, -6, -6}, kOther{-6, -1, -6};

// The six annotators with every name of their tables requested.
struct Six {
    std::vector<std::unique_ptr<Annotator>> owned;
    Six()
    {
        owned.emplace_back(new tn::PositionInReadAnnotator(tn::PositionInReadAnnotator::kDesc, false));
        owned.emplace_back(new tn::OxoGReadCountsAnnotator(tn::OxoGReadCountsAnnotator::kDesc, false));
        owned.emplace_back(new tn::RankSumPerSampleAnnotator(tn::RankSumPerSampleAnnotator::kDesc, false));
        owned.emplace_back(new tn::BaseQualSumPerAlleleAnnotator(tn::BaseQualSumPerAlleleAnnotator::kDesc, false));
        owned.emplace_back(new tn::NovoDepthPerAlleleAnnotator(tn::NovoDepthPerAlleleAnnotator::kDesc, false));
        owned.emplace_back(new tn::TandemRepeatAnnotator(tn::TandemRepeatAnnotator::kDesc, false));
        // A desc table ends with an entry of kind kAnnotationEnd. Names go to the INFO or the
        // FORMAT set by their kind, so an entry added to a table is requested here without a
        // change to this test.
        for (auto& a : owned)
            for (const AnnotationDesc* d = a->desc; d->kind != kAnnotationEnd; ++d)
                (d->kind == kAnnotationInfo ? a->infoNames : a->formatNames).insert(d->id);
    }
    void run(VCFRecord& record, const onco::AnnotationContextTNnovo& ctx) const
    {
        // The annotators are reused from site to site, so a value carried over in one of them
        // would show up as a wrong result at the next.
        for (const auto& a : owned) a->annotate(record, ctx);
    }
};

std::string info(const VCFRecord& r, const std::string& key)
{
    auto it = r.info.find(key);
    if (it == r.info.end()) return "<none>";
    std::string s;
    for (const std::string& v : it->second) s += (s.empty() ? "" : ",") + v;
    return s;
}

TEST(NovoAnnotatorBuilders, ServeOnlyTheSmallVariantDetector)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    ostreltest::OstrelRun run;
    // A real detector is built because matchScore() is asked about an Algo object. run owns that
    // object, so it has to outlive the raw pointer taken below.
    run.writePair();
    run.build();
    const Algo* algo = run.algo.get();
    struct Names {
        AnnotatorRegistry& registry;
        std::vector<const char*> names;
        const std::type_info& type;
    };
    const std::vector<Names> table = {
        {infoBuilders(), {"MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET"},
         typeid(tn::PositionInReadAnnotator)},
        {formatBuilders(), {"ALT_F1R2", "ALT_F2R1", "FOXOG", "REF_F1R2", "REF_F2R1"},
         typeid(tn::OxoGReadCountsAnnotator)},
        {formatBuilders(),
         {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"},
         typeid(tn::RankSumPerSampleAnnotator)},
        {formatBuilders(), {"QSS"}, typeid(tn::BaseQualSumPerAlleleAnnotator)},
        {formatBuilders(), {"AD", "ReadHash"}, typeid(tn::NovoDepthPerAlleleAnnotator)},
        {infoBuilders(), {"RPA", "RU", "STR"}, typeid(tn::TandemRepeatAnnotator)},
    };
    for (const Names& n : table)
        for (const char* name : n.names) {
            const AnnotatorBuilder* b = chooseBuilder(n.registry, name, algo);
            ASSERT_NE(b, nullptr) << name;
            EXPECT_EQ(b->matchScore(algo), 10) << name;
            EXPECT_EQ(b->matchScore(nullptr), 0) << name;
            std::unique_ptr<Annotator> a(b->create(false));
            EXPECT_EQ(typeid(*a), n.type) << name;
            std::unique_ptr<Annotator::RawData> raw(b->newRawData(name));
            EXPECT_NE(dynamic_cast<MedianRawData*>(raw.get()), nullptr) << name;
        }
}

TEST(NovoAnnotators, ReadHash)
{
    struct Case {
        const char* name;
        const char* hash;
    };
    // (97 x 131 + 98) x 131 + 99 = 1677554: 50, 31, 25, 6, 0 by six bits.
    // A byte above 127 counts negative, the sum wrapping at 2^64.
    const std::vector<Case> cases = {{"abc", "yjZGA"}, {"", "AAAAA"}, {"\xe9", "p////"}, {"read/1\xe9x", "bi9mk"}};
    for (const Case& c : cases) {
        // Five characters and the terminating zero. The characters carry the sum six bits at a
        // time, lowest first, in the base64 alphabet: y is 50, j is 35, Z is 25, G is 6 and A is
        // 0, so 30 bits of the sum are kept.
        char out[6];
        onco::readHash(c.name, out);
        EXPECT_STREQ(out, c.hash) << c.name;
    }
}

// One table of sites, each with the values it must (or must not) give.
TEST(NovoAnnotators, EdgeCases)
{
    const Six six;
    struct Expect {
        const char* where; // "T", "N" or "INFO"
        const char* key;
        std::string value;
    };
    struct Case {
        const char* name;
        std::function<void(Site&)> build;
        std::vector<Expect> expect;
    };
    // The flags given to read() are SAM flags: 0x1 paired, 0x40 first and 0x80 second of the pair.
    // None given here has 0x10, so those reads are forward, and a first read counts as F1R2, a
    // second as F2R1. Three against one gives 3/4 = 0.750 for G and 1/4 = 0.250 for C. s.flags is
    // something else, the detector's status bits, among them the annotate bit.
    const std::vector<Case> cases = {
        {"FOXOG for REF G is ALT_F1R2 over the pairs",
         [](Site& s) {
             s.refText = "G";
             s.altText = "A";
             for (int i = 0; i < 3; ++i) s.read('f' + std::to_string(i), true, kAlt, 0x1 | 0x40);
             s.read("r", true, kAlt, 0x1 | 0x80);
         },
         {{"T", "FOXOG", "0.750"}, {"T", "ALT_F1R2", "3"}, {"T", "ALT_F2R1", "1"}}},
        {"FOXOG for REF C is ALT_F2R1 over the pairs",
         [](Site& s) {
             s.refText = "C";
             for (int i = 0; i < 3; ++i) s.read('f' + std::to_string(i), true, kAlt, 0x1 | 0x40);
             s.read("r", true, kAlt, 0x1 | 0x80);
         },
         {{"T", "FOXOG", "0.250"}}},
        {"FOXOG for a lower-case a takes the form of any other base",
         [](Site& s) {
             s.refText = "a";
             for (int i = 0; i < 3; ++i) s.read('f' + std::to_string(i), true, kAlt, 0x1 | 0x40);
             s.read("r", true, kAlt, 0x1 | 0x80);
         },
         {{"T", "FOXOG", "0.750"}}},
        {"FOXOG is . for an indel and for no ALT read in pairs",
         [](Site& s) {
             s.refText = "AC";
             s.altText = "A";
             s.read("f", true, kAlt, 0x1 | 0x40);
             s.read("n", false, kRef, 0x1 | 0x40);
         },
         {{"T", "FOXOG", "."}, {"N", "FOXOG", "."}}},
        {"A tumour read of MAPQ 255 counts only for AD; a normal read of MAPQ 0 counts",
         [](Site& s) {
             s.read("t255", true, kAlt, 0x1 | 0x40, 255);
             s.read("t", true, kRef, 0x1 | 0x40);
             s.read("n0", false, kAlt, 0x1 | 0x40, 0);
         },
         {{"T", "AD", "1,1"},
          {"T", "QSS", "30,0"},
          {"T", "ALT_F1R2", "0"},
          {"N", "AD", "0,1"},
          {"N", "QSS", "0,30"},
          {"N", "ALT_F1R2", "1"}}},
        {"A rank sum without a read on one side is omitted, the means stay",
         [](Site& s) { s.read("t", true, kAlt, 0); },
         {{"T", "BaseQRankSumPS", "<none>"},
          {"T", "MQRankSumPS", "<none>"},
          {"T", "ReadPosEndDistPS", "20.000"},
          {"T", "NBQPS", "30.000"},
          {"N", "NBQPS", "<none>"}}},
        {"AD 0,0 for a sample without reads; ReadHash is then the hashable count",
         [](Site& s) {
             s.read("t1", true, kRef);
             s.read("t2", true, kRef);
             s.flags.back() |= 0x100; // the weaker mate: not hashable
         },
         {{"N", "AD", "0,0"}, {"N", "ReadHash", "0"}, {"T", "AD", "2,0"}, {"T", "ReadHash", "1"}}},
        {"ReadHash lists the hashable ALT reads",
         [](Site& s) {
             s.read("abc", true, kAlt);
             s.read("mate", true, kAlt);
             s.flags.back() |= 0x100;
         },
         {{"T", "AD", "0,2"}, {"T", "ReadHash", "1|yjZGA"}}},
        {"Reads without the annotate bit or with a NaN first cell count nowhere",
         [](Site& s) {
             s.read("off", true, kAlt);
             s.flags.back() = 0;
             s.read("nan", true, {kNaN, -6, -1});
         },
         {{"T", "AD", "0,0"}, {"T", "QSS", "0,0"}, {"INFO", "MEDIAN_LEFT_OFFSET", "<none>"}}},
        {"The deletion of one CA in a CA run gives RU, RPA and STR",
         [](Site& s) {
             s.g.ref.replace(130, 8, "ACACACAG");
             s.refText = "ACA";
             s.altText = "A";
         },
         {{"INFO", "RU", "CA"}, {"INFO", "RPA", "3,2"}, {"INFO", "STR", ""}}},
        {"A deletion that is no repeat of its unit writes no repeat fields",
         [](Site& s) {
             s.g.ref.replace(130, 8, "AGTCCCCC");
             s.refText = "AGT";
             s.altText = "A";
         },
         {{"INFO", "RU", "<none>"}, {"INFO", "RPA", "<none>"}, {"INFO", "STR", "<none>"}}},
        {"An SNV has no repeat fields", [](Site& s) { s.g.ref.replace(130, 8, "AAAAAAAA"); },
         {{"INFO", "RU", "<none>"}, {"INFO", "STR", "<none>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site s;
        c.build(s);
        VCFRecord record;
        const onco::AnnotationContextTNnovo ctx = s.context(record);
        six.run(record, ctx);
        for (const Expect& e : c.expect) {
            const std::string got = std::string(e.where) == "INFO" ? info(record, e.key) : format(record, e.where, e.key);
            EXPECT_EQ(got, e.value) << e.where << " " << e.key;
        }
    }
}

TEST(NovoAnnotators, TriallelicRuleNeedsTheFilter)
{
    const Six six;
    Site s;
    // The best cell, -1, belongs to the other ALT. Between REF at -6 and the record's ALT at -5.7
    // the ALT leads by 0.3, so the read counts as 0,1 in a plain record. With the triallelic_site
    // filter it counts for neither. The filter is read from the record and has to be inserted
    // before run().
    s.read("close", true, {-6, -1, -5.7});
    VCFRecord plain;
    six.run(plain, s.context(plain));
    EXPECT_EQ(format(plain, "T", "AD"), "0,1");
    VCFRecord multi;
    multi.filters.insert("triallelic_site");
    six.run(multi, s.context(multi));
    EXPECT_EQ(format(multi, "T", "AD"), "0,0");
}

TEST(NovoAnnotators, NothingWithoutReadClips)
{
    const Six six;
    Site s;
    // The reference has A and then CA three times, so deleting one CA leaves two and gives the
    // annotator that works without reads something to write.
    s.g.ref.replace(130, 8, "ACACACAG");
    s.refText = "ACA";
    s.altText = "A";
    s.read("t", true, kAlt);
    VCFRecord record;
    onco::AnnotationContextTNnovo ctx = s.context(record);
    ctx.clips = nullptr;
    six.run(record, ctx);
    // Not even an AD of 0,0 may appear: that value stands for a sample without reads, not for a
    // call without clips.
    EXPECT_TRUE(record.format.empty());
    // The repeat needs no reads; the read-based five write nothing.
    EXPECT_EQ(info(record, "RU"), "CA");
    EXPECT_EQ(info(record, "MEDIAN_LEFT_OFFSET"), "<none>");
}

// Reads whose base quality, mapping quality, offset and clipping at the
// site are drawn at random, ALT and REF per site; the annotator's four z
// values and the lists go to a file that scipy recomputes.
TEST(NovoAnnotators, RankSumsMatchScipy)
{
    // Asks the interpreter that runs the reference script below, so a scipy installed for another
    // Python does not count.
    int have = 0;
    testutil::run("/usr/bin/python3 -c 'import scipy' 2>&1", &have);
    if (have != 0) GTEST_SKIP() << "no scipy for /usr/bin/python3";
    const Six six;
    testutil::TempDir dir;
    const std::string path = dir.file("ranks.txt");
    std::ofstream out(path);
    std::mt19937 rng(7);
    auto draw = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Same order as v[] and the values in the file: base quality, clipping, mapping quality,
    // distance to the nearer end.
    static const char* const kKeys[] = {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS"};
    for (int site = 0; site < 1000; ++site) {
        Site s;
        const int nAlt = draw(10, 30), nRef = draw(10, 30);
        std::string lists[2];
        std::vector<double> values[8]; // {alt, ref} x the four
        for (int i = 0; i < nAlt + nRef; ++i) {
            const bool alt = i < nAlt;
            // w is the base of a 60-base read that lies on the site, hence the start kSite - w.
            // Ending the aligned part at 60 - clip leaves clip bases clipped at the tail.
            const int w = draw(0, 59), bq = draw(10, 40), mq = draw(20, 60), clip = draw(0, 20);
            s.read('r' + std::to_string(i), true, alt ? kAlt : kRef, 0, mq, kSite - uint32_t(w));
            s.g.owned.back().quals[size_t(w)] = char(bq);
            s.g.clips.back().qend = 60 - clip;
            // Distance to the nearer end, counted from 0: w = 10 gives 10 and w = 45 gives 59 - 45
            // = 14.
            const int d = w < 30 ? w : 59 - w;
            const int v[4] = {bq, clip, mq, d};
            for (int k = 0; k < 4; ++k) values[2 * k + (alt ? 0 : 1)].push_back(v[k]);
            lists[alt ? 0 : 1] += ' ' + std::to_string(bq) + "," + std::to_string(clip) + "," + std::to_string(mq) +
                                  "," + std::to_string(d);
        }
        VCFRecord record;
        six.run(record, s.context(record));
        out << "ALT" << lists[0] << "\nREF" << lists[1] << "\nZ";
        std::vector<std::pair<int, int>> groups;
        for (int k = 0; k < 4; ++k) {
            int direction = -1;
            // The check has two stages. Here the annotator's text must equal the z computed from
            // the plain lists, to three decimals; the file gets that same z with 17 digits, enough
            // to restore the double, for scipy to confirm from the lists.
            const double z = onco::somaticRankSumZ(direction, values[2 * k], values[2 * k + 1], groups);
            char text[64];
            std::snprintf(text, sizeof text, "%.3f", z);
            EXPECT_EQ(format(record, "T", kKeys[k]), text) << "site " << site;
            std::snprintf(text, sizeof text, " %.17g", z);
            out << text;
        }
        out << "\n";
    }
    out.close();
    int status = 0;
    const std::string log = testutil::run("/usr/bin/python3 " + testutil::shq(std::string(PEL_SOURCE_DIR) +
                                                                             "/tests/algo/onco/ostrel/rank_sum_reference.py") +
                                              " " + testutil::shq(path) + " 2>&1",
                                          &status);
    EXPECT_EQ(status, 0) << log;
    // The count guards against a script that succeeds on an empty or partly read file.
    EXPECT_NE(log.find("1000 sites"), std::string::npos) << log;
}

// The six annotators once warmed on a deep site make as many allocations
// on a site of the same make with a tenth of the reads as on the deep one.
long annotateAllocations(const Six& six, int perSide)
{
    Site s;
    for (int i = 0; i < perSide; ++i)
        for (const bool tumor : {true, false}) {
            const std::string n = std::to_string(i) + (tumor ? "t" : "n");
            s.read("a" + n, tumor, kAlt, i % 2 ? 0x1 | 0x40 : 0x1 | 0x80, 60, kSite - uint32_t(i % 50));
            s.read("r" + n, tumor, kRef, 0x1 | 0x40, 30 + i % 20, kSite - uint32_t(i % 40));
        }
    VCFRecord record;
    const onco::AnnotationContextTNnovo ctx = s.context(record);
    // Just run() is counted: the site, the record and the context are built before.
    return testalloc::count([&] { six.run(record, ctx); });
}

TEST(NovoAnnotators, NoAllocationPerRead)
{
    if (!testalloc::available()) GTEST_SKIP() << "allocations are not counted here";
    const Six six;
    // The warm-up must be as deep as the deepest site measured, and on the same Six, so that
    // buffers the annotators keep have grown to full size before anything is compared.
    annotateAllocations(six, 200); // warm-up
    const long deep = annotateAllocations(six, 200), shallow = annotateAllocations(six, 20);
    EXPECT_EQ(deep, shallow);
    // Without this check a counter that stayed at 0 would pass the comparison above.
    EXPECT_GT(shallow, 0); // the record's own values
}

} // namespace
