// The small-variant detector's per-location read marks: contamination
// downsampling of tumour and normal (its edge cases, the seeded choice
// against the Python transcription at 70,000 reads), mate-overlap
// resolution, and the dbSNP and COSMIC look-ups.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "LocationFixture.h"
#include "TestUtil.h"
#include "algo/onco/region/SiteReads.h"
#include "base/Error.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

using namespace locationtest;
using ostrel::CLIP_ALLELE_PASS_OVERLAP;
using ostrel::CLIP_PASS_CONTAMINATION;

// Sites made in memory from rows of per-allele likelihoods go through the detector's functions,
// and the cases check the status bits the reads end up with. A downsampling case fills a Location,
// calls downsample() and turns the bits back into read indexes with removed(). The overlap cases
// wrap a Location in a Pair, which adds the links between mates. Indexes follow the order of the
// add calls, so the expected ranges depend on REF reads being added before ALT reads. The last
// cases query small VCF files at the same position and check what the annotators get to see.
const std::vector<std::string> kTwoAlleles{"A", "C"};

// Mode 1, the default, draws reads by the seeded generator, and mode 0 takes them first-come. A
// normal fraction of 0 leaves that sample whole. alleles must name as many alleles as the
// likelihood rows have columns, because the call checks reads times alleles against the matrix
// size.
void downsample(Location& l, double tumor, double normal = 0, int mode = 1,
                const std::vector<std::string>& alleles = kTwoAlleles)
{
    ostrel::DownsampleFractions f;
    f.tumor = tumor;
    f.normal = normal;
    f.mode = mode;
    f.tumorName = "TUMOR";
    f.normalName = "NORMAL";
    ostrel::applyContaminationDownsample(l.at(), l.likelihoods, alleles, f);
}

// Eligible reads without the kept bit.
std::vector<int> removed(const Location& l)
{
    std::vector<int> out;
    // Comparing the four low bits for equality leaves out two kinds of read: one that has the kept
    // bit, and one that lacks an eligibility bit and so was no candidate for removal.
    for (size_t r = 0; r < l.status.size(); ++r)
        if ((l.status[r] & 0xf) == kEligible) out.push_back(int(r));
    return out;
}

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(OstrelDownsample, EdgeCases)
{
    struct Case {
        const char* name;
        int ref, alt;
        double fraction;
        int mode;
        std::vector<int> removed;
        bool targets; // "Allele:" lines written
    } cases[] = {
        {"both fractions 0", 60, 40, 0.0, 1, {}, false},
        {"0.02 of 40: 0.8 truncates to 0", 30, 10, 0.02, 1, {}, false},
        // One ALT read goes: 40/9 scores min(9, 31), below 10 unchanged.
        {"0.02 of 50: one read", 40, 10, 0.02, 0, {40}, true},
        // 60/40 at 0.1: ten REF reads go (50/40 scores 10, 55/35 and 60/30
        // score 20 and 30); first-come takes the first ten.
        {"REF 60, ALT 40 at 0.1, first-come", 60, 40, 0.1, 0, range(0, 10), true},
    };
    for (const Case& c : cases) {
        Location l(2);
        l.addMany(c.ref, 0);
        l.addMany(c.alt, 1);
        // Added last, so it does not shift the indexes of the others. Its flags must come out as
        // they went in: an ineligible read is neither kept nor removed.
        l.add({-0.1, -2.0}, kTumor, ostrel::CLIP_PASS_BASE_FILTER | ostrel::CLIP_COVERS_LOCATION); // not eligible
        l.diagnostics = std::tmpfile();
        downsample(l, c.fraction, 0, c.mode);
        const std::string text = readBack(l.diagnostics);
        std::fclose(l.diagnostics);
        EXPECT_EQ(removed(l), c.removed) << c.name;
        EXPECT_EQ(l.status.back(), ostrel::CLIP_PASS_BASE_FILTER | ostrel::CLIP_COVERS_LOCATION) << c.name;
        EXPECT_EQ(text.find("Allele:") != std::string::npos, c.targets) << c.name << "\n" << text;
        if (c.fraction == 0) {
            EXPECT_EQ(text.find("contaminationDownsampling"), std::string::npos) << c.name;
        }
    }
}

// The seeded choice removes the planned number of reads of the allele, the
// same reads on every run (which ones: the transcription test below).
TEST(OstrelDownsample, SeededChoiceIsRepeatable)
{
    std::vector<int> first;
    for (int run = 0; run < 2; ++run) {
        // A new site for both runs, so equal picks show that the generator starts from the same
        // state in both calls and carries nothing over from the first.
        Location l(2);
        l.addMany(60, 0);
        l.addMany(40, 1);
        downsample(l, 0.1);
        const std::vector<int> got = removed(l);
        ASSERT_EQ(got.size(), 10u);
        for (int r : got) EXPECT_LT(r, 60);
        if (run == 0) {
            first = got;
        } else {
            EXPECT_EQ(got, first);
        }
    }
}

// A read whose two best alleles differ by exactly 0.2 is not informative,
// and alleles within 1e-6 tie (the tolerance is that small here).
TEST(OstrelDownsample, UninformativeReadsStay)
{
    // The first row uses 0.0 because its distance from -0.2 is exactly the double 0.2, whereas
    // -0.1 minus -0.3 rounds to just below it. The second row has its alleles 5e-7 apart, half the
    // tolerance.
    for (const std::vector<double>& row : {std::vector<double>{-0.2, 0.0}, std::vector<double>{-0.3, -0.3 + 5e-7}}) {
        Location l(2);
        // The uninformative read takes index 0, so the REF reads are 1 to 60 and the ten taken
        // first-come are 1 to 10.
        l.add(row);
        l.addMany(60, 0);
        l.addMany(40, 1);
        downsample(l, 0.1, 0, 0);
        EXPECT_TRUE(l.has(0, CLIP_PASS_CONTAMINATION));
        EXPECT_EQ(removed(l), range(1, 11));
    }
}

// Each sample with its own fraction; a sample at 0 keeps every eligible read.
TEST(OstrelDownsample, SamplesApart)
{
    // Tumour reads take the indexes 0 to 99 and normal reads 100 to 199, both blocks with their 60
    // REF reads first. The fraction is of one sample's own reads: 0.1 of 100 is 10, where a pooled
    // count of 200 would give 20.
    Location l(2);
    l.addMany(60, 0, kTumor);
    l.addMany(40, 1, kTumor);
    l.addMany(60, 0, kNormal);
    l.addMany(40, 1, kNormal);
    downsample(l, 0.1, 0, 0);
    EXPECT_EQ(removed(l), range(0, 10));
    // The kept bit must be set on the untouched sample too, because the overlap step does not
    // count a read that lacks it.
    for (int r = 100; r < 200; ++r) EXPECT_TRUE(l.has(size_t(r), CLIP_PASS_CONTAMINATION)) << r;

    Location n(2);
    n.addMany(60, 0, kTumor);
    n.addMany(40, 1, kTumor);
    n.addMany(60, 0, kNormal);
    n.addMany(40, 1, kNormal);
    downsample(n, 0, 0.1, 0);
    EXPECT_EQ(removed(n), range(100, 110));
}

TEST(OstrelDownsample, SingleAlleleKeepsEveryRead)
{
    Location l(1);
    for (int i = 0; i < 30; ++i) l.add({-0.1});
    downsample(l, 0.5, 0.5, 1, {"A"});
    EXPECT_TRUE(removed(l).empty());
}

TEST(OstrelDownsample, DebugLines)
{
    Location l(2);
    l.addMany(3, 0);
    l.addMany(1, 1);
    l.addMany(2, 0, kNormal);
    l.diagnostics = std::tmpfile();
    // Four tumour reads at 0.5 make two to remove. Counts of 3 and 1 get the targets 1 and 1, so
    // both come from REF, and first-come takes R0 and R1. The normal has the fraction 0 and adds
    // no line.
    downsample(l, 0.5, 0, 0);
    const std::string text = readBack(l.diagnostics);
    std::fclose(l.diagnostics);
    EXPECT_EQ(text,
              "contaminationDownsampling for sample TUMOR with frac 0.500000 nAllele=2\n"
              "reads for allele A*\n"
              "R0 t0\t951\t100\t\n"
              "R1 t1\t951\t100\t\n"
              "R2 t2\t951\t100\t\n"
              "reads for allele C\n"
              "R3 t3\t951\t100\t\n"
              "totalValidRead 4 numReadsToRemove 2\n"
              "Allele:\tA*\tC\n"
              "counts:\t3\t1\n"
              "target:\t1\t1\n"
              "read filtered by contamination downsample\n"
              "R0 t0\t951\t100\t\tT\n"
              "R1 t1\t951\t100\t\tT\n");
}

TEST(OstrelDownsample, MatrixSizeIsAnInternalError)
{
    Location l(2);
    l.addMany(3, 0);
    l.likelihoods.pop_back();
    try {
        downsample(l, 0.1);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "internal error at c1:1001: (int)readLikelihoods.size() == nRead * nAllele");
    }
}

// 40,000 REF and 30,000 ALT reads at 0.05: 3,500 REF reads go, drawn by
// the generator, whose first step passes 2^31. The Python transcription
// beside the downsampling's own tests gives the same reads.
TEST(OstrelDownsample, GeneratorMatchesTheTranscription)
{
    if (!testutil::haveTool("python3")) GTEST_SKIP() << "python3 not installed";
    Location l(2);
    std::string best;
    for (int i = 0; i < 70000; ++i) {
        // Four reads in seven are REF, which makes 40,000 and 30,000 over 10,000 rounds. Mixing
        // them means that a read's place among the REF reads differs from its index, which a block
        // of REF reads at the front would not show.
        const size_t allele = i % 7 < 4 ? 0 : 1;
        l.addMany(1, allele);
        best += std::to_string(allele) + "\n";
    }
    downsample(l, 0.05);
    const std::vector<int> got = removed(l);
    ASSERT_EQ(got.size(), 3500u);

    testutil::TempDir dir("pel_ostrel_ds");
    testutil::writeFile(dir.file("best.txt"), best);
    const std::string script = std::string(PEL_SOURCE_DIR) + "/tests/algo/onco/model/downsample_generator.py";
    int status = -1;
    const std::string out = testutil::run(
        "/usr/bin/python3 " + testutil::shq(script) + " " + testutil::shq(dir.file("best.txt")) + " 3500 0", &status);
    ASSERT_EQ(status, 0);
    std::string gotText;
    for (int r : got) gotText += std::to_string(r) + "\n";
    EXPECT_EQ(gotText, out);
}

// ---- mate overlaps ----

constexpr int32_t kKept = kEligible | CLIP_PASS_CONTAMINATION;

// Mate pairs at one site. links[r] holds the index of the mate of read r, or -1 for none, and
// pair() resizes it so that it stays as long as the read list.
struct Pair {
    Location l{2};
    std::vector<int32_t> links;

    // Reads e and k (e first) of one pair.
    void pair(const std::vector<double>& e, const std::vector<double>& k, int sample, uint32_t kStart = kLoc - 50,
              int32_t eFlags = kKept)
    {
        const size_t a = l.add(e, sample, eFlags);
        const size_t b = l.add(k, sample, kKept, 60, kStart, kStart + 100);
        links.resize(l.clips.size(), -1);
        links[a] = int32_t(b);
        links[b] = int32_t(a);
    }
    void resolve() { onco::resolveMateOverlaps(l.at(), links, CLIP_PASS_CONTAMINATION, CLIP_ALLELE_PASS_OVERLAP); }
    bool counted(size_t r) const { return l.has(r, CLIP_ALLELE_PASS_OVERLAP); }
};

TEST(OstrelMateOverlap, PairsTable)
{
    // The higher likelihood decides between two reads of one allele, so ref1 at -0.1 beats ref2 at
    // -0.2. Mates that disagree are both dropped in the tumour, while in the normal the ALT read
    // stays, whichever mate it is.
    const std::vector<double> ref1{-0.1, -3}, ref2{-0.2, -3}, alt{-3, -0.1};
    struct Case {
        const char* name;
        std::vector<double> e, k;
        int sample;
        uint32_t kStart;
        // kEligible without the contamination bit is a read that downsampling took out: it is not
        // counted and does not compete, so its mate stays.
        int32_t eFlags;
        bool keepE, keepK;
    } cases[] = {
        {"both REF, e higher", ref1, ref2, kTumor, kLoc - 50, kKept, true, false},
        {"both REF, k higher", ref2, ref1, kTumor, kLoc - 50, kKept, false, true},
        {"tie: the later read keeps it", ref1, ref1, kTumor, kLoc - 50, kKept, false, true},
        {"tumour pair split", ref1, alt, kTumor, kLoc - 50, kKept, false, false},
        {"normal pair: ALT read kept", ref1, alt, kNormal, kLoc - 50, kKept, false, true},
        {"normal pair, e ALT: k goes", alt, ref1, kNormal, kLoc - 50, kKept, true, false},
        {"k outside its span", ref1, ref2, kTumor, kLoc + 1, kKept, true, true},
        {"e removed by downsampling", ref1, ref2, kTumor, kLoc - 50, kEligible, false, true},
    };
    for (const Case& c : cases) {
        Pair p;
        p.pair(c.e, c.k, c.sample, c.kStart, c.eFlags);
        p.resolve();
        EXPECT_EQ(p.counted(0), c.keepE) << c.name;
        EXPECT_EQ(p.counted(1), c.keepK) << c.name;
        // The links come back symmetric.
        EXPECT_EQ(p.links, (std::vector<int32_t>{1, 0})) << c.name;
    }
}

TEST(OstrelMateOverlap, DebugLinesAndMissingLikelihoods)
{
    Pair p;
    p.pair({-0.1, -3}, {-3, -0.1}, kTumor);
    p.pair({-0.1, -3}, {-3, -0.1}, kNormal);
    p.l.diagnostics = std::tmpfile();
    // The same disagreement in both samples: the tumour lists both mates, the normal just R2,
    // because its ALT mate R3 is kept. The column 951 is the 1-based form of the start kLoc - 50.
    p.resolve();
    EXPECT_EQ(readBack(p.l.diagnostics), "tumor read filtered by overlapping reads\n"
                                         "R0 t0\t951\t100\t\tT\n"
                                         "R1 t1\t951\t100\t\tT\n"
                                         "normal read filtered by overlapping reads\n"
                                         "R2 n2\t951\t100\t\tN\n");
    std::fclose(p.l.diagnostics);

    Pair bad;
    bad.pair({std::numeric_limits<double>::quiet_NaN(), -3}, {-3, -0.1}, kTumor);
    try {
        bad.resolve();
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("c1:1001"), std::string::npos) << e.what();
    }
}

// ---- known sites ----

TEST(OstrelKnownSites, GermlineAtRiskAndDbsnpId)
{
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bgzip/tabix";
    KnownSites k;
    const std::string at = "c1\t" + std::to_string(kLoc + 1);
    // rs1 sits one base before the site, so a look-up that is off by one would find it.
    auto dbsnp = k.vcf("dbsnp.vcf", "c1\t1000\trs1\tC\tA\t.\t.\t.\n" + at + "\trs77\tA\tG,T\t.\t.\t.\n");
    // COSM1 has the ALT C, which the dbSNP record does not list. It still clears the risk below,
    // since germlineAtRisk() goes by position and is given no alleles.
    auto cosmic = k.vcf("cosmic.vcf", at + "\tCOSM1\tA\tC\t.\t.\t.\n");
    auto elsewhere = k.vcf("cosmic2.vcf", "c1\t10\tCOSM2\tA\tG\t.\t.\t.\n");
    std::vector<const VCFCache::Event*> found;
    struct Case {
        VCFCache* dbsnp;
        std::vector<VCFCache*> cosmic;
        bool risk;
    } cases[] = {
        {dbsnp.get(), {}, true},
        {dbsnp.get(), {elsewhere.get()}, true},
        {dbsnp.get(), {elsewhere.get(), cosmic.get()}, false},
        {nullptr, {cosmic.get()}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(onco::germlineAtRisk(c.dbsnp, c.cosmic, kLoc, found, nullptr), c.risk);
    FILE* log = std::tmpfile();
    onco::germlineAtRisk(dbsnp.get(), {cosmic.get()}, kLoc, found, log);
    EXPECT_EQ(readBack(log), "dbsnp t cosmic t germlineAtRisk f\n");
    std::fclose(log);

    struct Id {
        const char* ref;
        const char* alt;
        const char* id;
    } ids[] = {{"A", "T", "rs77"}, {"A", "G", "rs77"}, {"A", "C", ""}, {"C", "T", ""}, {"AC", "T", ""}};
    // The id needs an equal REF and an ALT among those listed: A>G and A>T match rs77, whereas A>C
    // fails on the ALT and C>T on the REF. The DB flag must come and go with the id.
    for (const Id& c : ids) {
        VCFRecord rec;
        onco::annotateDbsnpId(*dbsnp, kLoc, c.ref, c.alt, rec, found);
        EXPECT_EQ(rec.id, c.id) << c.ref << ">" << c.alt;
        EXPECT_EQ(rec.info.count("DB"), *c.id ? 1u : 0u) << c.ref << ">" << c.alt;
    }
}

} // namespace

// ---- the annotators' view ----

namespace {

TEST(OstrelAnnotate, MarkAndHide)
{
    using namespace ostrel;
    struct Case {
        int32_t status;
        bool annotated;
    } cases[] = {
        {CLIP_COVERS_LOCATION, true}, // never scored: still annotated
        {CLIP_COVERS_LOCATION | CLIP_PASS_BASE_FILTER | CLIP_PASS_HAP_MODEL | CLIP_ANNOTATE, true},
        {CLIP_COVERS_LOCATION | CLIP_PASS_BASE_FILTER, false}, // no haplotype explains it
        {CLIP_PASS_BASE_FILTER | CLIP_PASS_HAP_MODEL | CLIP_ANNOTATE, false},
    };
    std::vector<int32_t> status;
    for (const Case& c : cases) status.push_back(c.status);
    // The bit is worked out afresh: the first read gains it, and the last, which came with it set
    // but does not cover the location, loses it.
    markAnnotated(status);
    for (size_t i = 0; i < status.size(); ++i) {
        EXPECT_EQ((status[i] & CLIP_ANNOTATE) != 0, cases[i].annotated) << i;
        EXPECT_EQ(status[i] & ~CLIP_ANNOTATE, cases[i].status & ~CLIP_ANNOTATE) << i;
    }

    std::vector<double> rows{-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12};
    const std::vector<std::string> alts{"C", "GT"};
    std::vector<VcfAllele> shown;
    hideFromAnnotators(rows, 3, status, alts, 1, shown);
    for (size_t r = 0; r < 4; ++r) {
        // NaN in the REF cell is how a read is hidden from the annotators.
        EXPECT_EQ(std::isnan(rows[r * 3]), !cases[r].annotated) << r;
        EXPECT_EQ(rows[r * 3 + 1], -double(r * 3 + 2)) << r; // the ALT columns stay
    }
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].len, 0);
    EXPECT_EQ(std::string(shown[1].data, size_t(shown[1].len)), "GT");
}

} // namespace
