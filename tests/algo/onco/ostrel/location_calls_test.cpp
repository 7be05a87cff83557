// The calls of one event location: which ALTs get a record, the
// multi-allelic recount, the calling-time filters, QUAL, the panel of
// normals and the phaser's view of the location.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LocationFixture.h"
#include "TestUtil.h"
#include "algo/onco/ostrel/LocationCalls.h"
#include "algo/onco/ostrel/TNPhaser.h"

namespace {

using locationtest::kLoc;
using locationtest::kNormal;
using locationtest::kTumor;

// One location: REF "A" and the ALTs given, one haplotype per allele.
struct Site {
    // Likelihood column 0 belongs to REF and column k + 1 to alts[k].
    locationtest::Location reads;
    std::string ref = "A";
    std::vector<std::string> alts;
    std::vector<onco::GivenAllele> events;
    // Filled by location(), whose result points into this object, so the Site has to outlive the
    // Location it hands out.
    ostrel::EventAlleles alleles;

    // Members are initialised in declaration order, so reads takes its width from a before alts
    // moves it away; declaring alts first would size the rows from a moved-from vector.
    explicit Site(std::vector<std::string> a) : reads(a.size() + 1), alts(std::move(a)) {}

    void add(int n, const std::vector<double>& row, int sample = kTumor)
    {
        for (int i = 0; i < n; ++i) reads.add(row, sample);
    }
    // Ten tumour reads for REF and ten for the first ALT.
    void halfAlt()
    {
        favour(10, 0);
        favour(10, 1);
    }
    // Reads that clearly favour allele k.
    void favour(int n, size_t k, int sample = kTumor)
    {
        // The chosen allele leads every other one by 2.9, so the read is a clear vote for it and a
        // tie among the rest.
        std::vector<double> row(alts.size() + 1, -3.0);
        row[k] = -0.1;
        add(n, row, sample);
    }
    ostrel::Location location()
    {
        // Everything is rebuilt from alts and reads, so a second call replaces the first one's
        // alleles and does not add to them.
        events.clear();
        // The events are all in place before the next loop takes their addresses; a push_back
        // after that could move them and break introducing.
        for (size_t k = 0; k < alts.size(); ++k)
            events.push_back(onco::GivenAllele{int32_t(k + 1), ref.data(), 1, alts[k].data(), int32_t(alts[k].size()), 0});
        alleles.ref = ref.data();
        alleles.refLen = 1;
        alleles.alts = alts;
        alleles.introducing.clear();
        // Slot 0 is REF, supported by haplotype 0, and the loop appends haplotype k + 1 for
        // alts[k]: two ALTs give {0}, {1}, {2}.
        alleles.supporters.assign(1, {0});
        for (size_t k = 0; k < alts.size(); ++k) {
            alleles.introducing.push_back(&events[k]);
            alleles.supporters.push_back({int32_t(k + 1)});
        }
        alleles.readLikelihoods = reads.likelihoods;
        ostrel::Location loc;
        loc.at = reads.at();
        // Makes the read view and the alleles use the same likelihood rows.
        loc.at.likelihoods = alleles.readLikelihoods.data();
        loc.alleles = &alleles;
        return loc;
    }
};

// The flag sets up the caller's side alone. Site leaves withNormal true in its reads, so the view
// still names a normal sample when hasNormal is false.
ostrel::LocationCallSettings settingsFor(bool normal)
{
    ostrel::LocationCallSettings s;
    s.hasNormal = normal;
    s.tumorName = "T";
    s.normalName = normal ? "N" : "";
    return s;
}

// Records the phaser calls it gets.
struct PhaseLog : ostrel::TNPhaser {
    // One entry per phase call, in step with germline.
    std::vector<std::vector<int32_t>> lengths;
    std::vector<bool> germline;
    void phase(const std::vector<int32_t>& altLengths, const std::vector<std::vector<int32_t>>&, bool g) override
    {
        lengths.push_back(altLengths);
        germline.push_back(g);
    }
    void writePhase(const std::string&) override {}
};

// What one call produced. records[i] and stats[i] describe the same ALT, and the caller is kept so
// that tests can read its numPass and altLengths.
struct Called {
    std::vector<VCFRecord> records;
    std::vector<ostrel::CallStats> stats;
    std::unique_ptr<ostrel::LocationCaller> caller;
    PhaseLog phases;

    std::string alt(size_t i) const { return alleleString(records[i].alts[0]); }
    // Joins the filters of the statistics with commas, whereas hasFilter looks at the FILTER of
    // the written record; a test that cares about both has to ask both.
    std::string filters(size_t i) const
    {
        std::string s;
        for (const std::string& f : stats[i].filters) s += (s.empty() ? "" : ",") + f;
        return s;
    }
    bool hasFilter(size_t i, const char* f) const { return records[i].filters.count(f) != 0; }
    // First value of an INFO key, or an empty string when the key is absent, so comparing with ""
    // tests for its presence.
    std::string info(size_t i, const char* key) const
    {
        const auto v = records[i].info.find(key);
        return v == records[i].info.end() ? "" : v->second.front();
    }
};

// Builds a new caller each time, so numPass and altLengths come from this site alone. The panels
// in pons stay owned by the test.
Called callSite(Site& site, const ostrel::LocationCallSettings& s,
                const ostrel::LocationCaller::AnnotateHook& hook = nullptr,
                const std::vector<VCFCache*>& pons = {})
{
    Called c;
    c.caller = std::make_unique<ostrel::LocationCaller>(s);
    c.caller->annotate = hook;
    c.caller->pons = pons;
    ostrel::Location loc = site.location();
    loc.phaser = &c.phases;
    c.caller->call(loc, c.records, c.stats);
    return c;
}

// Expected QUAL without a normal: the margin over the bound becomes odds x = 10^-margin, and P = x
// / (1 + x) is put on the Phred scale. A margin of 0 gives P = 1/2 and 3.01; a margin of 2 gives P
// of about 0.0099 and 20.04.
double noNormalQual(double tlod, double minTumorLod)
{
    const double x = std::pow(10.0, -(tlod - minTumorLod));
    return -10 * std::log10(x / (1 + x));
}

// Each case adds its reads to a fresh Site, may adjust settings that start without a normal, and
// checks the outcome. One annotation hook serves them all.
TEST(OstrelLocationCalls, EdgeCases)
{
    struct Case {
        const char* what;
        std::vector<std::string> alts;
        std::function<void(Site&)> reads;
        std::function<void(ostrel::LocationCallSettings&)> settings;
        std::function<void(const Called&)> check;
    };
    const Case cases[] = {
        {"a given reader calls every ALT, even without support",
         {"C", "G"},
         [](Site& s) { s.favour(20, 0); },
         [](ostrel::LocationCallSettings& st) { st.given = true; },
         [](const Called& c) {
             // None of the 20 reads favours an ALT, yet both count in numPass and are marked
             // triallelic.
             ASSERT_EQ(c.records.size(), 2u);
             EXPECT_EQ(c.alt(0), "C");
             EXPECT_EQ(c.alt(1), "G");
             EXPECT_EQ(c.caller->numPass, 2);
             EXPECT_TRUE(c.hasFilter(0, "triallelic_site"));
         }},
        {"no normal: zero NLOD, the tumour-only QUAL, no normal filters",
         {"C"},
         [](Site& s) { s.halfAlt(); },
         nullptr,
         [](const Called& c) {
             ASSERT_EQ(c.records.size(), 1u);
             EXPECT_EQ(c.info(0, "NLOD"), "0.00");
             EXPECT_EQ(c.info(0, "NLODF"), "0.00");
             // 6.3 has to equal the default minTumorLod, which this case leaves alone.
             EXPECT_NEAR(c.records[0].qual, noNormalQual(c.stats[0].tlod, 6.3), 1e-9);
             // With a margin this large, 10^-margin is 0 and the normal adds nothing to QUAL. The
             // empty filter list below holds although the hook reports a high normal QSS.
             EXPECT_GT(c.stats[0].nlod_margin, 1e300);
             EXPECT_EQ(c.filters(0), "");
             EXPECT_EQ(c.records[0].format.count("N"), 0u);
         }},
        {"two passing ALTs: both triallelic, in the statistics and in FILTER",
         {"C", "G"},
         [](Site& s) {
             // 20 + 10 + 10 reads make the depth 40 and the fraction of C 10/40 = 0.25. Leaving
             // out the ten G reads would give 10/30, about 0.33, so the check tells the two ways
             // of counting apart.
             s.favour(20, 0);
             s.favour(10, 1);
             s.favour(10, 2);
         },
         nullptr,
         [](const Called& c) {
             ASSERT_EQ(c.records.size(), 2u);
             for (size_t i = 0; i < 2; ++i) {
                 EXPECT_TRUE(c.stats[i].filters.count("triallelic_site")) << i;
                 EXPECT_TRUE(c.hasFilter(i, "triallelic_site")) << i;
             }
             // The multi-allelic fraction: ALT reads over every confident read.
             EXPECT_NEAR(c.stats[0].af, 0.25, 1e-12);
             EXPECT_EQ(c.stats[0].afdp, 40);
         }},
        {"an ALT failing the first count is revived by the recount and keeps length 0",
         {"C", "G", "T"},
         [](Site& s) {
             // Near-REF reads that only the bi-allelic fraction of C feels.
             s.add(400, {-0.1, -0.19, -0.1, -0.1});
             // In the rows above REF leads C by 0.09 but ties with G and T, so those 400 reads
             // weigh on C and say nothing against the other two. Ten clear reads then back each
             // ALT.
             s.favour(10, 1);
             s.favour(10, 2);
             s.favour(10, 3);
         },
         nullptr,
         [](const Called& c) {
             ASSERT_EQ(c.records.size(), 3u);
             EXPECT_EQ(c.alt(0), "C");
             // C has a record but is not counted in numPass, and its length stays 0 while G and T
             // have 1.
             EXPECT_EQ(c.caller->numPass, 2);
             EXPECT_EQ(c.caller->altLengths, (std::vector<int32_t>{0, 1, 1}));
             EXPECT_TRUE(c.hasFilter(0, "triallelic_site"));
             // One phase call per record; the first already sees the lengths of all three ALTs, so
             // these must be complete before phasing starts.
             ASSERT_EQ(c.phases.lengths.size(), 3u);
             EXPECT_EQ(c.phases.lengths[0], (std::vector<int32_t>{0, 1, 1}));
         }},
        {"a one-base repeat unit never contracts",
         {"C"},
         [](Site& s) { s.halfAlt(); },
         nullptr,
         [](const Called& c) { EXPECT_EQ(c.stats[0].filters.count("str_contraction"), 0u) << c.filters(0); }},
        {"a normal with ALT reads: germline risk and the ALT in the normal",
         {"C"},
         [](Site& s) {
             s.halfAlt();
             // Two of the 22 normal reads carry the ALT, a fraction of about 0.09.
             s.favour(20, 0, kNormal);
             s.favour(2, 1, kNormal);
         },
         [](ostrel::LocationCallSettings& st) {
             // The loop starts from settingsFor(false), so the normal has to be switched on and
             // named here.
             st.hasNormal = true;
             st.normalName = "N";
             // A bound this low lets the ALT reach a record despite the reads in the normal, so
             // that the later filters can be seen.
             st.minInitNormalLod = -1e9;
         },
         [](const Called& c) {
             ASSERT_EQ(c.records.size(), 1u);
             EXPECT_EQ(c.filters(0), "alt_allele_in_normal,germline_risk");
             EXPECT_EQ(c.phases.germline, std::vector<bool>{true});
             // The odds of the two tests add up: P = (x + y) / (1 + x + y). A negative normal
             // margin makes y exceed 1 and holds QUAL below 3.01 however high the TLOD is.
             const double y = std::pow(10.0, -c.stats[0].nlod_margin), x = std::pow(10.0, -c.stats[0].tlod_margin);
             EXPECT_NEAR(c.records[0].qual, -10 * std::log10((x + y) / (1 + x + y)), 1e-9);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Site site(k.alts);
        k.reads(site);
        ostrel::LocationCallSettings s = settingsFor(false);
        if (k.settings) k.settings(s);
        // Repeat units: "A" contracting by one, and a normal QSS above the bound.
        auto hook = [](size_t, VCFRecord&, ostrel::AlleleAnnotation& a) {
            // As the unit is one base long, going from 5 to 4 copies adds no str_contraction, and
            // the cases that compare the whole filter list are not disturbed.
            a.ru = "A";
            a.ruLen = 1;
            a.rpaRef = 5;
            a.rpaAlt = 4;
            a.normalAltQss = 100;
        };
        k.check(callSite(site, s, hook));
    }
}

// A repeat unit of two bases contracting by one unit is filtered.
TEST(OstrelLocationCalls, StrContraction)
{
    // The filter needs a unit longer than one base and a loss of exactly one copy: AC from 5 to 4
    // and ACG from 3 to 2 qualify, AC from 5 to 3 loses two copies, and A is too short.
    struct Case {
        const char* ru;
        int32_t refCount, altCount;
        bool filtered;
    } cases[] = {{"AC", 5, 4, true}, {"AC", 5, 3, false}, {"A", 5, 4, false}, {"ACG", 3, 2, true}};
    for (const Case& c : cases) {
        Site site({"C"});
        site.halfAlt();
        const Called called = callSite(site, settingsFor(false), [&](size_t, VCFRecord&, ostrel::AlleleAnnotation& a) {
            a.ru = c.ru;
            a.ruLen = int32_t(a.ru.size());
            a.rpaRef = c.refCount;
            a.rpaAlt = c.altCount;
        });
        ASSERT_EQ(called.records.size(), 1u);
        EXPECT_EQ(called.stats[0].filters.count("str_contraction") != 0, c.filtered) << c.ru << c.refCount;
    }
}

// TLOD exactly at min_tumor_lod passes it, and QUAL is 10 log10(2).
TEST(OstrelLocationCalls, TlodAtTheBound)
{
    Site site({"C"});
    site.halfAlt();
    ostrel::LocationCallSettings s = settingsFor(false);
    // The first call measures the TLOD of these reads, which then serves as the bound for
    // identical reads. at(0) throws if there is no call, where [0] would read past the end.
    const double tlod = callSite(site, s).stats.at(0).tlod;
    s.minTumorLod = tlod;
    Site again({"C"});
    again.halfAlt();
    const Called c = callSite(again, s);
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.stats[0].filters.count("t_lod_fstar"), 0u);
    // The margin is 0, so x = 1, P = 1/2 and QUAL = 10 log10(2) = 3.0103.
    EXPECT_NEAR(c.records[0].qual, 3.0103, 1e-4);
    // The next double above the TLOD is the smallest possible miss: the ALT still gets its
    // statistics but now carries the filter.
    s.minTumorLod = std::nextafter(tlod, 1e9);
    Site above({"C"});
    above.halfAlt();
    EXPECT_EQ(callSite(above, s).stats.at(0).filters.count("t_lod_fstar"), 1u);
}

// Takes the tumour margin, the normal margin and whether there is a normal. One margin of 0 gives
// P = 1/2; two give (1 + 1) / (1 + 1 + 1) = 2/3, a QUAL of about 1.76. For 400, 10^-400 is below
// the smallest double, and taking the logarithm of 0 would make QUAL infinite.
TEST(OstrelLocationCalls, QualFormula)
{
    EXPECT_NEAR(ostrel::callQual(0, 1e308, false), 10 * std::log10(2.0), 1e-12);
    EXPECT_NEAR(ostrel::callQual(0, 0, true), -10 * std::log10(2.0 / 3), 1e-12);
    // P underflows to 0: QUAL is ten times the margin.
    EXPECT_DOUBLE_EQ(ostrel::callQual(400, 1e308, false), 4000);
}

// A panel record starting at the location adds panel_of_normals whatever
// its alleles; one starting elsewhere does not; detect_pon turns it off.
TEST(OstrelLocationCalls, PanelOfNormals)
{
    if (!testutil::haveTool("bgzip") || !testutil::haveTool("tabix")) GTEST_SKIP() << "bgzip/tabix";
    locationtest::KnownSites known;
    auto vcf = [&](const std::string& name, const std::string& body) { return known.vcf(name, body); };
    // VCF positions count from 1 and kLoc from 0, so the location is POS 1001 and the base before
    // it POS 1000.
    const std::string at = std::to_string(kLoc + 1), before = std::to_string(kLoc);
    auto other = vcf("other.vcf", "c1\t" + at + "\t.\tGT\tG\t.\t.\t.\n");
    // TAC covers POS 1000 to 1002 and so overlaps the location, but it starts one base early and
    // must not match.
    auto spanning = vcf("spanning.vcf", "c1\t" + before + "\t.\tTAC\tT\t.\t.\t.\n");
    struct Case {
        VCFCache* pon;
        bool detectPon, filtered;
    } cases[] = {{other.get(), false, true}, {spanning.get(), false, false}, {other.get(), true, false}};
    for (const Case& c : cases) {
        Site site({"C"});
        site.halfAlt();
        ostrel::LocationCallSettings s = settingsFor(false);
        s.detectPon = c.detectPon;
        const Called called = callSite(site, s, nullptr, {c.pon});
        ASSERT_EQ(called.records.size(), 1u);
        EXPECT_EQ(called.stats[0].filters.count("panel_of_normals") != 0, c.filtered);
    }
}

// Syn modes count low-mapping-quality reads only in the low-MQ statistics.
TEST(OstrelLocationCalls, SynModeCountsLowMappingQuality)
{
    Site site({"C"});
    // Ten ALT and ten REF reads at quality 60 give a fraction of 10/20 = 0.5. The 20 REF reads at
    // quality 5 join them in the low-MQ statistics, which thus cover all 40 reads: 10/40 = 0.25.
    for (int i = 0; i < 10; ++i) site.reads.add({-3, -0.1}, kTumor, locationtest::kEligible, 60);
    for (int i = 0; i < 10; ++i) site.reads.add({-0.1, -3}, kTumor, locationtest::kEligible, 60);
    for (int i = 0; i < 20; ++i) site.reads.add({-0.1, -3}, kTumor, locationtest::kEligible, 5);
    ostrel::LocationCallSettings s = settingsFor(false);
    s.synMode = 1;
    const Called c = callSite(site, s);
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_NEAR(c.stats[0].af, 0.5, 1e-12);
    EXPECT_NEAR(c.stats[0].af_lowmq, 0.25, 1e-12);
    EXPECT_EQ(c.stats[0].afdp_lowmq, 40);
    EXPECT_NE(c.info(0, "TLODLOWMQ"), "");
    const auto t = c.records[0].format.find("T");
    ASSERT_NE(t, c.records[0].format.end());
    const auto af = t->second.find("AFLOWMQ");
    ASSERT_NE(af, t->second.end());
    EXPECT_EQ(af->second.front(), "0.250");
}

// A deletion padded to a longer REF at its location is written with its
// own alleles; the record's end follows its REF.
TEST(OstrelLocationCalls, OwnAllelesOfAPaddedEvent)
{
    Site site({"A", "T"});
    site.halfAlt();
    site.favour(10, 2);
    const std::string ref = "ACG", del = "A", snv = "T";
    // Taken before the edits below, because location() would write the one-base REF back. For the
    // same reason the caller is run directly here and not through callSite.
    ostrel::Location loc = site.location();
    // REF ACG (the deletion's), the SNV padded to TCG.
    site.events[0] = onco::GivenAllele{1, ref.data(), 3, del.data(), 1, 0};
    // Assigned in place, so the pointers in introducing stay valid and now lead to each event's
    // own alleles, while alleles.alts holds the forms padded to the shared REF.
    site.events[1] = onco::GivenAllele{2, ref.data(), 1, snv.data(), 1, 0};
    site.alleles.ref = ref.data();
    site.alleles.refLen = 3;
    site.alleles.alts = {"A", "TCG"};
    loc.refAt = ref.data();
    loc.refAvail = ref.size();
    ostrel::LocationCaller caller(settingsFor(false));
    std::vector<VCFRecord> records;
    std::vector<ostrel::CallStats> stats;
    caller.call(loc, records, stats);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(alleleString(records[0].ref), "ACG");
    EXPECT_EQ(alleleString(records[0].alts[0]), "A");
    // The end is the 0-based start plus the REF length: 1000 + 3 for the deletion, and 1000 + 1
    // for the SNV once its padding is gone.
    EXPECT_EQ(records[0].end, int32_t(kLoc) + 3);
    EXPECT_EQ(alleleString(records[1].ref), "A");
    EXPECT_EQ(alleleString(records[1].alts[0]), "T");
    EXPECT_EQ(records[1].end, int32_t(kLoc) + 1);
}

} // namespace
