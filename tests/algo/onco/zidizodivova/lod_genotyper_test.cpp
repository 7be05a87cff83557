// The older tumour-normal caller's genotyping on hand-made regions (the
// haplotype events and per-haplotype read likelihoods of SomaticFixture.h):
// the call and its LODs, triallelic sites, runs without a normal, dbSNP and
// COSMIC thresholds, overlapping mates, the region's event distances and
// multi-event filters, and the calling-time filters in name order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../region/KnownSites.h"
#include "../vudizivodava2/SomaticFixture.h"
#include "algo/onco/zidizodivova/LodGenotyper.h"
#include "readdata/vcf/VCFCache.h"
#include "TestUtil.h"

namespace {

using somatictest::GenotypeCall;
// Offset 130 into g.ref is this same base, so tests that edit or read the reference by index must
// use 130 plus their distance from the site.
constexpr uint32_t kSite = GenotypeCall::kStart + 130; // reference A there
// One log10 likelihood per haplotype, reference first. The gap of 5 lies far above the informative
// cut, so each read counts fully for one side.
const std::vector<double> kAlt{-6, -1}, kRef{-1, -6};

// Sample indexes follow the fixture: 0 is the tumour and 1 the normal, while -1 means a run
// without a normal. The normal's name is set either way, so a lookup of "N" in such a run still
// tests that no column was written.
onco::LodGenotypeSettings settings(bool withNormal = true)
{
    onco::LodGenotypeSettings s;
    s.tumorSample = 0;
    s.normalSample = withNormal ? 1 : -1;
    s.tumorName = "T";
    s.normalName = "N";
    return s;
}

// Runs lg over the trimmed span of g's region. lg and the call point into g's reference and
// events, so g must outlive their use. lg is passed in rather than built here, which lets a test
// set its hooks and known sites first and read its scores, links and summaries afterwards.
std::vector<VCFRecord> genotype(GenotypeCall& g, onco::LodGenotyper& lg, std::vector<int32_t>* mates = nullptr)
{
    onco::RegionCall c = g.call();
    c.events = nullptr;
    c.given = &g.events; // this caller's events come with the given alleles
    c.mates = mates;
    lg.contig = "c1";
    lg.refStart = GenotypeCall::kStart;
    lg.refBases = g.ref.data();
    lg.refLength = g.ref.size();
    std::vector<VCFRecord> records;
    lg.genotype(c, c.trimmed.start, c.trimmed.end, records);
    return records;
}

std::string info(const VCFRecord& r, const std::string& key)
{
    auto it = r.info.find(key);
    if (it == r.info.end()) return "<none>";
    std::string s;
    for (const std::string& v : it->second) s += (s.empty() ? "" : ",") + v;
    return s;
}

std::string format(const VCFRecord& r, const std::string& sample, const std::string& key)
{
    auto it = r.format.find(sample);
    if (it == r.format.end()) return "<none>";
    auto k = it->second.find(key);
    if (k == it->second.end()) return "<none>";
    std::string s;
    for (const std::string& v : k->second) s += (s.empty() ? "" : ",") + v;
    return s;
}

// Joins the filters in the order the record holds them, without sorting, so the expected strings
// also check that order. A record with no filter entry would give an empty string, not "PASS".
std::string filters(const VCFRecord& r)
{
    std::string s;
    for (const auto& f : r.filters) {
        if (!s.empty()) s += ';';
        s += f;
    }
    return s;
}

// The allele is a pointer with a length, so the length must bound the copy.
std::string text(const VcfAllele& a) { return std::string(a.data, size_t(a.len)); }

// An SNV A>G at the site on haplotype 1: 10 of 30 tumour reads and no
// normal read carry it.
void snvSite(GenotypeCall& g, int tumorAlt = 10, int tumorRef = 20, int normalRef = 20)
{
    g.addEvent(kSite, 1, 1, "G");
    g.addReads("ta", true, tumorAlt, kAlt);
    g.addReads("tr", true, tumorRef, kRef);
    g.addReads("nr", false, normalRef, kRef);
}

// Checks both results for a row: the best column, where values within 1e-6 tie and the lower index
// wins, and whether the lead over the runner-up is large enough to be informative.
TEST(LodGenotyper, BestAlleleRule)
{
    struct Case {
        std::vector<double> row;
        int best;
        bool informative;
    };
    // A lead of 0.1 is too small and a lead of 0.5 is enough. With three columns only the
    // runner-up matters: in -3, -1, -1.1 the distant -3 does not help. A single column has no
    // runner-up and is never informative.
    const std::vector<Case> cases = {
        {{-1, -2}, 0, true},
        {{-2, -1}, 1, true},
        {{-1, -1 + 5e-7}, 0, false},      // within 1e-6: the lower column
        {{-1, -1.1}, 0, false},           // 0.1 apart: not informative
        {{-3, -1, -1.5}, 1, true},
        {{-3, -1, -1.1}, 1, false},
        {{-1.0000005, -1, -5}, 0, false}, // a tie keeps the lower column
        {{-1}, 0, false},
    };
    for (const Case& c : cases) {
        const onco::BestAllele b = onco::bestAlleleOf(c.row.data(), c.row.size());
        EXPECT_EQ(b.best, c.best) << c.row[0];
        EXPECT_EQ(b.informative, c.informative) << c.row[0];
    }
}

TEST(LodGenotyper, CallsOneSnvWithItsLods)
{
    GenotypeCall g(2);
    snvSite(g);
    onco::LodGenotyper lg(settings());
    const std::vector<VCFRecord> records = genotype(g, lg);
    ASSERT_EQ(records.size(), 1u);
    const VCFRecord& r = records[0];
    EXPECT_EQ(r.pos, int32_t(kSite));
    // Positions count from 0 and the end is exclusive, so a one-base REF ends at the site plus
    // one.
    EXPECT_EQ(r.end, int32_t(kSite) + 1);
    EXPECT_EQ(text(r.ref), "A");
    ASSERT_EQ(r.alts.size(), 1u);
    EXPECT_EQ(text(r.alts[0]), "G");
    EXPECT_TRUE(std::isnan(r.qual));
    // TLOD: 10 log10(0.1/3 + 2e-6/3) + 20 log10(1e-6/3 + 0.2/3) + 80.
    EXPECT_EQ(info(r, "TLOD"), "41.71");
    // Each normal reference read gives log10(0.1 / (0.5 * 0.1 + 0.5 * 1e-6)), about 0.301, for
    // reference over a half-and-half mix; 20 reads make 6.02.
    EXPECT_EQ(info(r, "NLOD"), "6.02");
    EXPECT_EQ(info(r, "HCNT"), "1");
    EXPECT_EQ(info(r, "ECNT"), "1");
    // A lone event has no other event to measure a distance to, so both distances are written as
    // missing.
    EXPECT_EQ(info(r, "MIN_ED"), ".");
    EXPECT_EQ(info(r, "MAX_ED"), ".");
    EXPECT_EQ(format(r, "T", "GT"), "0/1");
    EXPECT_EQ(format(r, "T", "AF"), "0.333");
    EXPECT_EQ(format(r, "N", "GT"), "0/0");
    EXPECT_EQ(format(r, "N", "AF"), "0.000");
    EXPECT_EQ(filters(r), "PASS");
    EXPECT_DOUBLE_EQ(lg.summaries[0].tumorAF, 1.0 / 3);
}

TEST(LodGenotyper, PositionsWithoutAltsOrSupportYieldNothing)
{
    {
        GenotypeCall g(2);
        g.addEvent(kSite, 1, 1, ""); // no ALT
        g.addReads("ta", true, 10, kAlt);
        onco::LodGenotyper lg(settings());
        EXPECT_TRUE(genotype(g, lg).empty());
    }
    {
        GenotypeCall g(2);
        snvSite(g, 0, 30, 20); // AF 0: TLOD 0 fails
        onco::LodGenotyper lg(settings());
        EXPECT_TRUE(genotype(g, lg).empty());
        // The score stays in lg after the call, which shows that the allele was scored and then
        // dropped, not skipped beforehand.
        EXPECT_EQ(lg.tlod.at(0), 0);
    }
}

// G and T sit at one position on different haplotypes. T has 12 reads against 8 for G, so T is the
// allele written, and the site carries the triallelic filter.
TEST(LodGenotyper, TriallelicSiteCallsTheLargerTlodWithoutStrandTest)
{
    GenotypeCall g(3);
    g.addEvent(kSite, 1, 1, "G");
    g.addEvent(kSite, 2, 1, "T");
    g.addReads("tg", true, 8, {-6, -1, -6});
    g.addReads("tt", true, 12, {-6, -6, -1});
    g.addReads("tr", true, 20, {-1, -6, -6});
    g.addReads("nr", false, 20, {-1, -6, -6});
    onco::LodGenotypeSettings s = settings();
    s.strandBias = true; // no power table is needed: two alleles pass
    onco::LodGenotyper lg(s);
    const std::vector<VCFRecord> records = genotype(g, lg);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(text(records[0].alts[0]), "T");
    EXPECT_EQ(filters(records[0]), "triallelic_site");
    // Strand scores are left out here even though strandBias is on.
    EXPECT_EQ(info(records[0], "TLOD_FWD"), "<none>");
}

TEST(LodGenotyper, WithoutNormalTheTumourDecides)
{
    GenotypeCall g(2);
    snvSite(g, 10, 20, 0);
    onco::LodGenotyper lg(settings(false));
    const std::vector<VCFRecord> records = genotype(g, lg);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(info(records[0], "NLOD"), "<none>");
    EXPECT_EQ(format(records[0], "N", "GT"), "<none>");
    EXPECT_EQ(filters(records[0]), "PASS"); // no germline_risk without a normal
    EXPECT_EQ(lg.summaries[0].normalAltCount, 0);
    EXPECT_EQ(lg.summaries[0].normalAltQualSum, 0);
}

TEST(LodGenotyper, CallingTimeFiltersInNameOrder)
{
    struct Case {
        void (*tweak)(onco::LodGenotypeSettings&);
        std::string filters;
    };
    // The plain site has TLOD 41.71, tumour fraction 0.333 and NLOD 6.02, so limits of 50, 0.5 and
    // 7 each fail exactly one test. The record is still written with its filter, unlike a site
    // whose TLOD is 0.
    const std::vector<Case> cases = {
        {[](onco::LodGenotypeSettings&) {}, "PASS"},
        {[](onco::LodGenotypeSettings& s) { s.minTumorLod = 50; }, "t_lod_fstar"},
        {[](onco::LodGenotypeSettings& s) { s.filterTAltFrac = 0.5; }, "low_t_alt_frac"},
        {[](onco::LodGenotypeSettings& s) { s.minNormalLod = 7; }, "germline_risk"},
        {[](onco::LodGenotypeSettings& s) {
             s.minTumorLod = 50;
             s.minNormalLod = 7;
             s.filterTAltFrac = 0.5;
         },
         "germline_risk;low_t_alt_frac;t_lod_fstar"},
    };
    for (const Case& c : cases) {
        GenotypeCall g(2);
        snvSite(g);
        onco::LodGenotypeSettings s = settings();
        c.tweak(s);
        onco::LodGenotyper lg(s);
        const std::vector<VCFRecord> records = genotype(g, lg);
        ASSERT_EQ(records.size(), 1u) << c.filters;
        EXPECT_EQ(filters(records[0]), c.filters);
    }
}

// A pair whose reads overlap at the site and disagree: in the tumour both
// drop out; in the normal the read for the alternate allele stays.
TEST(LodGenotyper, DisagreeingMates)
{
    struct Case {
        bool tumor;
        std::string tumorAF, normalAF;
    };
    // Tumour pair: both reads drop out, so the fraction stays 10/30. Normal pair: the alternate
    // read joins the 20 reference reads, giving 1/21 = 0.048.
    const std::vector<Case> cases = {{true, "0.333", "0.000"}, {false, "0.333", "0.048"}};
    for (const Case& c : cases) {
        GenotypeCall g(2);
        snvSite(g);
        // Index of the pair's first read. Mates are given as indexes into g.clips, with -1 for a
        // read without one, so the list is sized only after both reads are added.
        const size_t first = g.clips.size();
        g.addRead("pair", c.tumor, kSite - 20, kAlt);
        g.addRead("pair", c.tumor, kSite - 10, kRef);
        std::vector<int32_t> mates(g.clips.size(), -1);
        mates[first] = int32_t(first + 1);
        mates[first + 1] = int32_t(first);
        onco::LodGenotyper lg(settings());
        const std::vector<VCFRecord> records = genotype(g, lg, &mates);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(format(records[0], "T", "AF"), c.tumorAF) << c.tumor;
        EXPECT_EQ(format(records[0], "N", "AF"), c.normalAF) << c.tumor;
        // The links end symmetric.
        EXPECT_EQ(lg.links[first], int32_t(first + 1));
        EXPECT_EQ(lg.links[first + 1], int32_t(first));
    }
}

// Records of one region: distances from its first record, the clustered
// and multi-event filters, none of them in panel-of-normals mode.
TEST(LodGenotyper, RegionEventDistancesAndMultiEventFilters)
{
    struct Case {
        std::vector<uint32_t> offsets; // from the site
        bool detectPon;
        std::string minEd, maxEd, filters;
    };
    // Three events at 0, 1 and 10 give distances 1 and 10 and raise both filters; panel mode keeps
    // the distances but drops the filters. Two events 2 apart pass.
    const std::vector<Case> cases = {
        {{0, 1, 10}, false, "1", "10", "clustered_events;homologous_mapping_event"},
        {{0, 1, 10}, true, "1", "10", "PASS"},
        {{0, 2}, false, "2", "2", "PASS"},
        {{0}, false, ".", ".", "PASS"},
    };
    for (const Case& c : cases) {
        GenotypeCall g(2);
        for (uint32_t o : c.offsets) {
            const char refBase = g.ref[130 + o];
            // The ALT must differ from the reference base, so G is replaced by T and other bases
            // by G. All events lie on haplotype 1, so the same ten tumour reads support each of
            // them.
            g.addEvent(kSite + o, 1, 1, refBase == 'G' ? "T" : "G");
        }
        g.addReads("ta", true, 10, kAlt);
        g.addReads("tr", true, 20, kRef);
        g.addReads("nr", false, 20, kRef);
        onco::LodGenotypeSettings s = settings();
        s.detectPon = c.detectPon;
        onco::LodGenotyper lg(s);
        const std::vector<VCFRecord> records = genotype(g, lg);
        ASSERT_EQ(records.size(), c.offsets.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].pos, int32_t(kSite + c.offsets[i]));
            EXPECT_EQ(info(records[i], "ECNT"), std::to_string(c.offsets.size()));
            EXPECT_EQ(info(records[i], "MIN_ED"), c.minEd);
            EXPECT_EQ(info(records[i], "MAX_ED"), c.maxEd);
            EXPECT_EQ(filters(records[i]), c.filters) << i;
        }
    }
}

TEST(LodGenotyper, NormalAltReadsMakeMultiEventInNormal)
{
    GenotypeCall g(2);
    g.addEvent(kSite, 1, 1, "G");
    g.addEvent(kSite + 1, 1, 1, "G");
    g.addReads("ta", true, 10, kAlt);
    g.addReads("tr", true, 20, kRef);
    g.addReads("nr", false, 20, kRef);
    onco::LodGenotyper lg(settings());
    // The normal reads all favour the reference, so this hook alone supplies the normal ALT count.
    // The filter must therefore take it from the summary, after the hook has run.
    lg.annotate = [](VCFRecord&, const onco::LodSite&, onco::CallSummary& s) { s.normalAltCount = 1; };
    const std::vector<VCFRecord> records = genotype(g, lg);
    ASSERT_EQ(records.size(), 2u);
    for (const VCFRecord& r : records) EXPECT_EQ(filters(r), "multi_event_alt_allele_in_normal");
}

// A deletion AC>A and an SNV A>G at one position: the SNV is rewritten to
// GC against the site's REF; called, its record has REF A and ALT G.
TEST(LodGenotyper, RewrittenAlleleGoesBackForTheRecord)
{
    GenotypeCall g(3);
    g.addEvent(kSite, 1, 2, "A", true);
    g.addEvent(kSite, 2, 1, "G");
    g.addReads("tg", true, 12, {-6, -6, -1});
    g.addReads("tr", true, 20, {-1, -6, -6});
    g.addReads("nr", false, 20, {-1, -6, -6});
    onco::LodGenotyper lg(settings());
    std::string siteAllele;
    lg.annotate = [&](VCFRecord&, const onco::LodSite& s, onco::CallSummary&) {
        // The hook sees the alleles in site form, against the shared REF AC, before the record
        // gets its shorter alleles; the text is copied out here for the check below.
        const onco::LodAlleleEvent& e = (*s.events)[size_t(s.calledAllele)];
        siteAllele = std::string(e.alt.data, size_t(e.alt.len)) + "/" + std::string(s.siteRef.data, size_t(s.siteRef.len));
    };
    const std::vector<VCFRecord> records = genotype(g, lg);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(text(records[0].ref), "A");
    EXPECT_EQ(text(records[0].alts[0]), "G");
    // The end follows the one-base REF of the restored SNV, not the two-base REF of the site.
    EXPECT_EQ(records[0].end, int32_t(kSite) + 1);
    EXPECT_EQ(siteAllele, "GC/AC");
}

// dbSNP sites use the dbSNP normal threshold unless COSMIC has them too;
// a matching dbSNP allele gives the ID and DB.
TEST(LodGenotyper, DbsnpAndCosmicThresholds)
{
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bgzip/tabix";
    regiontest::KnownSites known;
    // VCF text counts from 1, hence the plus one. G is the second ALT, so the ID match has to look
    // beyond the first.
    const std::string line = "c1\t" + std::to_string(kSite + 1) + "\trs77\tA\tT,G\t.\t.\t.\n";
    auto vcf = [&](const std::string& name, const std::string& body) { return known.vcf(name, body); };
    auto dbsnp = vcf("dbsnp.vcf", line);
    auto cosmic = vcf("cosmic.vcf", line);
    // This COSMIC file has no record at the site, so it shows that merely loading COSMIC does not
    // lower the threshold.
    auto elsewhere = vcf("cosmic2.vcf", "c1\t10\tc9\tA\tG\t.\t.\t.\n");
    struct Case {
        VCFCache* cosmic;
        std::string filters;
    };
    // 12 normal reads: NLOD 3.61, between 2.2 and 5.5.
    for (const Case& c : std::vector<Case>{{nullptr, "germline_risk"}, {elsewhere.get(), "germline_risk"},
                                           {cosmic.get(), "PASS"}}) {
        GenotypeCall g(2);
        snvSite(g, 10, 20, 12);
        onco::LodGenotyper lg(settings());
        lg.dbsnp = dbsnp.get();
        if (c.cosmic) lg.cosmic.push_back(c.cosmic);
        const std::vector<VCFRecord> records = genotype(g, lg);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(info(records[0], "NLOD"), "3.61");
        EXPECT_EQ(filters(records[0]), c.filters);
        EXPECT_EQ(records[0].id, "rs77");
        EXPECT_EQ(info(records[0], "DB"), "");
    }
}

} // namespace
