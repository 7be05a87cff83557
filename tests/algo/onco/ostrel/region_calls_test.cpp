// The end of a region's calling on hand-made records and statistics: the
// syn-mode drops and p-values, the event counts, the syn-mode-4 class
// filters and the FILTER column. Expected lines are written out per case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/annotator/FisherExact.h"
#include "algo/onco/ostrel/RegionCalls.h"
#include "algo/onco/ostrel/TNPhaser.h"
#include "readdata/io/MemoryIOHandle.h"

namespace {

using ostrel::CallStats;
using ostrel::RegionCallSettings;

// Clear tumour evidence, nothing in the normal.
CallStats strong()
{
    // The plain and the low-MQ fields get equal values, well clear of the limits tested below:
    // TLOD 20 against 4, AF 0.3 against 0.04, NLODF 10 against 0.5. A case can therefore change
    // one field and see the effect of that field alone.
    CallStats s;
    s.tlod = s.tlod_lowmq = 20;
    s.af = s.af_lowmq = 0.3;
    s.nlod = s.nlodf = s.nlodf_lowmq = 10;
    // Depth 100 times AF 0.3 gives 30 ALT reads, the same number as althc below, so PV (from the
    // fraction) and PV2 (from the count) start from the same table.
    s.afdp = s.afdp_lowmq = s.normal_afdp = s.normal_afdp_lowmq = 100;
    s.althc = s.althc_lowmq = 30;
    return s;
}

VCFRecord record(const char* chrom, int32_t pos, const char* ref = "A", const char* alt = "T")
{
    VCFRecord r;
    r.chrom = chrom;
    r.pos = pos;
    // Positions are 0-based here and end is exclusive, so a one-base REF at 100 ends at 101. The
    // written POS column is one higher than pos, which is why the expected lines start with 101
    // for a record added at 100.
    r.end = pos + int32_t(std::strlen(ref));
    r.ref = VcfAllele{ref, int32_t(std::strlen(ref))};
    r.alts = {VcfAllele{alt, int32_t(std::strlen(alt))}};
    return r;
}

// "POS FILTER INFO" of a written record.
std::string columns(const VCFRecord& r)
{
    MallocIOHandle h;
    r.write(&h, {});
    std::string line(h.data(), h.length());
    std::vector<std::string> c;
    size_t from = 0;
    // Each field is stored when its terminator is found, so the INFO column survives whether a tab
    // or the final newline follows it. Text after the last terminator is not stored.
    for (size_t tab; (tab = line.find_first_of("\t\n", from)) != std::string::npos; from = tab + 1)
        c.push_back(line.substr(from, tab - from));
    // POS, FILTER and INFO are the VCF columns 2, 7 and 8. Using at() makes a line that is too
    // short throw instead of reading past the vector.
    return c.at(1) + " " + c.at(6) + " " + c.at(7);
}

// Two parallel vectors: stats[i] describes records[i]. The code under test takes both and may
// remove entries, so a dropped call has to leave both at once for the indices to keep matching.
struct Region {
    std::vector<VCFRecord> records;
    std::vector<CallStats> stats;

    // The filter names go into the statistics, not into the record. When they show up in the
    // FILTER column, finishRegionCalls has carried them over, and when PASS shows up instead, it
    // has discarded them.
    void add(int32_t pos, const CallStats& s, std::initializer_list<const char*> filters = {})
    {
        records.push_back(record("c1", pos));
        stats.push_back(s);
        for (const char* f : filters) stats.back().filters.insert(f);
    }
    std::vector<std::string> finish(const RegionCallSettings& settings)
    {
        // This changes both vectors in place, so a Region can be finished only once with
        // meaningful results. The null arguments leave out the phaser and the span output, which
        // the last test covers.
        ostrel::finishRegionCalls(records, stats, nullptr, settings, nullptr);
        std::vector<std::string> out;
        for (const VCFRecord& r : records) out.push_back(columns(r));
        return out;
    }
};

// The sample names matter beyond labelling: the phasing test looks up the FORMAT entries under "T"
// and "N".
RegionCallSettings settings(int32_t synMode, bool normal, bool given = false)
{
    RegionCallSettings s;
    s.synMode = synMode;
    s.hasNormal = normal;
    s.given = given;
    s.tumorName = "T";
    if (normal) s.normalName = "N";
    // The settings keep only a pointer, so the tables must outlive this function. A function-local
    // static does that and is shared by all the tests, so a test that wants other thresholds has
    // to point its settings at a copy of its own.
    static const ostrel::SynTables tables;
    s.tables = &tables;
    return s;
}

TEST(RegionCalls, WeakCalls)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of the lambdas in the table captures
        // anything.
        void (*change)(CallStats&);
        bool normal, given, weak;
    };
    // The cases show how the limits combine. TLOD and AF make a call weak only if the plain and
    // the low-MQ value are both low, while one low NLODF of the two is enough. The rules on the
    // normal need a normal sample, their bounds are strict for AF (0.05 stays, 0.051 goes) and
    // start at three ALT reads, and a given call is exempt from everything.
    const Case cases[] = {
        {"strong", [](CallStats&) {}, true, false, false},
        {"both TLODs below 4", [](CallStats& s) { s.tlod = 3.9, s.tlod_lowmq = 3; }, false, false, true},
        {"one TLOD below 4", [](CallStats& s) { s.tlod = 3.9; }, false, false, false},
        {"both AFs below 0.04", [](CallStats& s) { s.af = 0.039, s.af_lowmq = 0.01; }, false, false, true},
        {"low-MQ AF alone low", [](CallStats& s) { s.af_lowmq = 0.01; }, false, false, false},
        {"NLODF below 0.5", [](CallStats& s) { s.nlodf = 0.49; }, true, false, true},
        {"NLODF below 0.5 without normal", [](CallStats& s) { s.nlodf = 0.49; }, false, false, false},
        {"low-MQ NLODF below 0.5", [](CallStats& s) { s.nlodf_lowmq = 0.4; }, true, false, true},
        {"three normal ALT reads", [](CallStats& s) { s.normal_althc = 3; }, true, false, true},
        {"two normal ALT reads", [](CallStats& s) { s.normal_althc = 2; }, true, false, false},
        {"normal AF above 0.05", [](CallStats& s) { s.normal_af = 0.051; }, true, false, true},
        {"normal AF 0.05", [](CallStats& s) { s.normal_af = 0.05; }, true, false, false},
        {"given", [](CallStats& s) { s.tlod = s.tlod_lowmq = 0, s.normal_af = 1; }, true, true, false},
    };
    for (const Case& c : cases) {
        CallStats s = strong();
        c.change(s);
        EXPECT_EQ(ostrel::isWeakCall(s, c.normal, c.given), c.weak) << c.name;
    }
}

TEST(RegionCalls, PValuesRoundHalvesAwayFromZero)
{
    CallStats s = strong();
    s.afdp = 10, s.af = 0.25; // 2.5 tumour ALT reads count as 3
    s.normal_afdp = 7, s.normal_af = 0.5; // 3.5 normal ALT reads count as 4
    s.althc = 2, s.normal_althc = 1;
    // The low-MQ ALT numbers for the first table are 3000 × 0.1 = 300 and 1000 × 0.05 = 50. The
    // second table takes the counts set on the next line, 280 and 40, as they are.
    s.afdp_lowmq = 3000, s.af_lowmq = 0.1, s.normal_afdp_lowmq = 1000, s.normal_af_lowmq = 0.05;
    s.althc_lowmq = 280, s.normal_althc_lowmq = 40;
    ostrel::computePValues(s);
    const int total = 2000;
    // The cells are tumour depth, normal depth, tumour ALT, normal ALT. The table for pv derives
    // its ALT cells from depth times AF, the one for pv2 uses althc and normal_althc. Low-MQ sums
    // are 4350 and 4320, both over 2 × 2000 = 4000.
    int pv[4] = {10, 7, 3, 4}, pv2[4] = {10, 7, 2, 1};
    // The low-MQ tables exceed twice the total and are scaled down first.
    int low[4] = {3000, 1000, 300, 50}, low2[4] = {3000, 1000, 280, 40};
    EXPECT_DOUBLE_EQ(s.pv, fisherExactTest(&total, pv, true));
    EXPECT_DOUBLE_EQ(s.pv2, fisherExactTest(&total, pv2, true));
    EXPECT_DOUBLE_EQ(s.pv_lowmq, fisherExactTest(&total, low, true));
    EXPECT_DOUBLE_EQ(s.pv2_lowmq, fisherExactTest(&total, low2, true));
    // This is the table that truncation would give, 2.5 to 2 and 3.5 to 3. The check proves that
    // the chosen numbers can tell the two roundings apart; if both tables had the same p-value,
    // the first expectation would say nothing about rounding.
    int down[4] = {10, 7, 2, 3};
    EXPECT_NE(s.pv, fisherExactTest(&total, down, true));
}

// Three records: a strong one, a weak one (TLOD 3 twice) and one the
// normal does not set apart from the tumour (1 of 20 reads against 3 of 100).
Region threeCalls()
{
    // The positions 100, 110 and 130 give nearest distances of 10, 10 and 20 and a spread of 30.
    // Once the weak call at 110 is gone, the other two are 30 apart, so the event fields also
    // reveal whether counting happened after the drops.
    Region g;
    g.add(100, strong(), {"panel_of_normals"});
    CallStats weak = strong();
    weak.tlod = weak.tlod_lowmq = 3;
    g.add(110, weak, {"t_lod_fstar"});
    CallStats alike = strong();
    // The third call must not be weak, or it would be dropped before its p-values matter: AF 0.05
    // is over 0.04, normal AF 0.03 is under 0.05 and two normal ALT reads are one short of three.
    alike.afdp = alike.afdp_lowmq = 20, alike.af = alike.af_lowmq = 0.05, alike.althc = alike.althc_lowmq = 1;
    alike.normal_afdp = alike.normal_afdp_lowmq = 100, alike.normal_af = alike.normal_af_lowmq = 0.03;
    alike.normal_althc = alike.normal_althc_lowmq = 2;
    g.add(130, alike);
    return g;
}

TEST(RegionCalls, SynModeDropsAndPValueFormats)
{
    struct Case {
        const char* name;
        RegionCallSettings settings;
        std::vector<std::string> want;
    };
    // INFO keys print in byte order. The third record's p-values are
    // scipy's one-sided Fisher tests of [[20, 100], [1, 3]] (0.5287) and
    // [[20, 100], [1, 2]] (0.4326).
    const std::string e3 = "ECNT=3;MAX_ED=30;MIN_ED=", e2 = "ECNT=2;MAX_ED=30;MIN_ED=30";
    // Modes 0 and 1 print two p-values with four decimals; modes 3 and 4 print two decimals and
    // add the low-MQ pair. The strong and the weak call have 30 of 100 tumour ALT reads against
    // none, so their values round to zero in either format.
    const std::string pv0 = ";PV=0.0000;PV2=0.0000", pv2 = ";PV=0.00;PV2=0.00;PVLOWMQ=0.00;PVLOWMQ2=0.00";
    // Modes 0 and 1 keep all three calls with their filters. From mode 2 on the weak call goes,
    // and in modes 3 and 4 with a normal the third goes too, as 0.53 is far from significant,
    // which leaves one call with "." for both distances. Without a normal there are no p-values,
    // so mode 3 keeps the third call. Given calls are all kept.
    const Case cases[] = {
        {"syn 0 with normal: PV and PV2, four decimals, filters kept",
         settings(0, true),
         {"101 panel_of_normals " + e3 + "10" + pv0, "111 t_lod_fstar " + e3 + "10" + pv0,
          "131 PASS " + e3 + "20;PV=0.5287;PV2=0.4326"}},
        {"syn 1 with normal",
         settings(1, true),
         {"101 panel_of_normals " + e3 + "10" + pv0, "111 t_lod_fstar " + e3 + "10" + pv0,
          "131 PASS " + e3 + "20;PV=0.5287;PV2=0.4326"}},
        {"syn 0 without normal: no p-value",
         settings(0, false),
         {"101 panel_of_normals " + e3 + "10", "111 t_lod_fstar " + e3 + "10", "131 PASS " + e3 + "20"}},
        {"syn 2 with normal: weak dropped, no p-value, filters emptied",
         settings(2, true),
         {"101 PASS " + e2, "131 PASS " + e2}},
        {"syn 3 with normal: p-values decide, two decimals",
         settings(3, true),
         {"101 PASS ECNT=1;MAX_ED=.;MIN_ED=." + pv2}},
        {"syn 4 with normal", settings(4, true), {"101 PASS ECNT=1;MAX_ED=.;MIN_ED=." + pv2}},
        {"syn 3 without normal", settings(3, false), {"101 PASS " + e2, "131 PASS " + e2}},
        {"syn 3 given: nothing dropped, p-values whatever they are",
         settings(3, true, true),
         {"101 PASS " + e3 + "10" + pv2, "111 PASS " + e3 + "10" + pv2,
          "131 PASS " + e3 + "20;PV=0.53;PV2=0.43;PVLOWMQ=0.53;PVLOWMQ2=0.43"}},
        {"syn 2 given without normal", settings(2, false, true),
         {"101 PASS " + e3 + "10", "111 PASS " + e3 + "10", "131 PASS " + e3 + "20"}},
    };
    for (const Case& c : cases) {
        // A new region is built for each case because finish removes and rewrites records.
        Region g = threeCalls();
        const std::vector<std::string> got = g.finish(c.settings);
        EXPECT_EQ(got, c.want) << c.name;
        // The statistics must shrink together with the records, or later code pairing them by
        // index would read the numbers of another call.
        EXPECT_EQ(g.stats.size(), g.records.size()) << c.name;
    }
}

TEST(RegionCalls, TriallelicRecordsKeepTheirFilterBesidePass)
{
    // Both records sit at position 200, so they count as two events at distance 0. Mode 4 must not
    // take that for a cluster, or the FILTER column would not start with PASS.
    for (int mode : {2, 3, 4}) {
        Region g;
        for (int k = 0; k < 2; ++k) {
            g.add(200, strong(), {"triallelic_site", "germline_risk"});
            // The filter is put on the record as well as in the statistics, while germline_risk is
            // in the statistics only. The syn modes drop germline_risk and leave triallelic_site
            // next to PASS.
            g.records.back().filters.insert("triallelic_site");
        }
        const std::vector<std::string> got = g.finish(settings(mode, true));
        ASSERT_EQ(got.size(), 2u) << mode;
        // The first 25 characters cover "201 PASS;triallelic_site " including the space that ends
        // the column. INFO is left out because its p-value fields differ between the modes.
        for (const std::string& line : got) EXPECT_EQ(line.substr(0, 25), "201 PASS;triallelic_site ") << mode;
    }
    // Outside the syn modes neither name is lost and no PASS is added, so both appear, in sorted
    // order.
    Region g;
    g.add(200, strong(), {"triallelic_site", "germline_risk"});
    g.records.back().filters.insert("triallelic_site");
    EXPECT_EQ(g.finish(settings(0, false)).at(0), "201 germline_risk;triallelic_site ECNT=1;MAX_ED=.;MIN_ED=.");
}

TEST(RegionCalls, EventCounts)
{
    struct Case {
        std::vector<int32_t> pos;
        std::vector<std::string> want; // "ECNT MIN_ED MAX_ED"
    };
    // ECNT is the number of records, MIN_ED the distance to the nearest neighbour on either side
    // and MAX_ED the distance from first to last. For 100, 105, 105, 120 the nearest distances are
    // 5, 0, 0 and 15, and the spread of 20 is the same on every record.
    const Case cases[] = {
        {{}, {}},
        {{500}, {"1 . ."}},
        {{500, 500}, {"2 0 0", "2 0 0"}},
        {{100, 105, 105, 120}, {"4 5 20", "4 0 20", "4 0 20", "4 15 20"}},
        {{100, 140, 150, 300}, {"4 40 200", "4 10 200", "4 10 200", "4 150 200"}},
    };
    for (const Case& c : cases) {
        std::vector<VCFRecord> records;
        for (int32_t p : c.pos) records.push_back(record("c1", p));
        std::vector<CallStats> stats(records.size());
        ostrel::addEventCounts(records, stats);
        std::vector<std::string> got, kept;
        for (size_t i = 0; i < records.size(); ++i) {
            // The iterator is used without a test for end(), so all three keys must be present
            // even for a lone record, where the distances are written as ".".
            const auto v = [&](const char* k) { return records[i].info.find(k)->second.at(0); };
            got.push_back(v("ECNT") + " " + v("MIN_ED") + " " + v("MAX_ED"));
            // The statistics hold the same values, 0 for ".".
            const CallStats& st = stats[i];
            kept.push_back(std::to_string(st.ecnt) + " " + std::to_string(st.min_ed) + " " + std::to_string(st.max_ed));
        }
        EXPECT_EQ(got, c.want);
        // The lone record is the one case where text and statistics differ, "." against 0, so it
        // needs its own expectation. With no records both lists are empty and the general
        // comparison holds.
        if (c.pos.size() == 1) EXPECT_EQ(kept, std::vector<std::string>{"1 0 0"});
        else EXPECT_EQ(kept, c.want);
    }
}

TEST(RegionCalls, SynClassByContigAndLength)
{
    struct Case {
        const char* chrom;
        const char* ref;
        const char* alt;
        ostrel::SynClass want;
    };
    // Only the exact spellings X, x, chrX and chrx select the chrX classes; ChrX, CHRX and longer
    // names such as X1 do not. The indel classes depend on unequal allele lengths, so AC to GT,
    // two bases each, is classed as an SNV.
    const Case cases[] = {
        {"X", "A", "T", ostrel::kSynSnvChrX},      {"x", "A", "T", ostrel::kSynSnvChrX},
        {"chrX", "A", "AT", ostrel::kSynIndelChrX}, {"chrx", "AT", "A", ostrel::kSynIndelChrX},
        {"ChrX", "A", "T", ostrel::kSynSnv},        {"X1", "A", "T", ostrel::kSynSnv},
        {"chrX1", "A", "AT", ostrel::kSynIndel},    {"CHRX", "A", "T", ostrel::kSynSnv},
        {"chr1", "AC", "GT", ostrel::kSynSnv},      {"1", "A", "AT", ostrel::kSynIndel},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ostrel::synClassOf(record(c.chrom, 10, c.ref, c.alt)), c.want) << c.chrom << " " << c.ref << ">" << c.alt;
}

TEST(RegionCalls, SynModeFourFirstRuleWins)
{
    // Round thresholds so each case moves one value across one of them.
    ostrel::SynThresholds t{};
    t.syn_min_tlod_lowmq = 10, t.syn_min_taf_lowmq = 0.1;
    // These two bounds form three zones. Below 2 the call is germline_risk, from 2 up to 5 only if
    // at_risk is set, which the cases with 3 show.
    t.syn_min_nlodf_lowmq = 2, t.syn_min_nlod_lowmq_db = 5;
    t.syn_max_pv = 0.01, t.syn_max_pv2 = 0.01;
    // The filter needs a quality sum above 20 and, besides that, either a fraction above 0.1 or a
    // count above 3. So 4 reads of 1000 are caught by the count alone, and 1 read at depth 0 by
    // the fraction alone, as 1 / 1 = 1.
    t.syn_alt_in_normal_qss = 20, t.syn_alt_in_normal_nafhc_lowmq = 0.1, t.syn_alt_in_normal_nhc_lowmq = 3;
    // A cluster needs more than one event and a nearest distance above 0 but below 10. The
    // homologous rule looks at the count and applies at 4 itself, which the case with distance 10
    // isolates from the cluster rule.
    t.syn_cluster_ecnt = 1, t.syn_cluster_min_ed = 10, t.syn_homologuous_ecnt = 4;
    t.syn_multievents_alt_in_normal_ecnt = 1, t.syn_multievents_alt_in_normal_nhc_lowmq = 1;
    struct Case {
        const char* name;
        void (*change)(CallStats&);
        bool normal;
        const char* want; // "" for none
    };
    const Case cases[] = {
        {"none", [](CallStats&) {}, true, ""},
        {"low-MQ TLOD", [](CallStats& s) { s.tlod_lowmq = 9.9; }, true, "t_lod_fstar"},
        {"low-MQ AF", [](CallStats& s) { s.af_lowmq = 0.09; }, false, "t_lod_fstar"},
        {"NLODF between the two bounds", [](CallStats& s) { s.nlodf_lowmq = 3; }, true, ""},
        {"NLODF at risk", [](CallStats& s) { s.nlodf_lowmq = 3, s.at_risk = true; }, true, "germline_risk"},
        {"NLODF low", [](CallStats& s) { s.nlodf_lowmq = 1.9; }, true, "germline_risk"},
        {"NLODF low without normal", [](CallStats& s) { s.nlodf_lowmq = 1.9; }, false, ""},
        {"PV", [](CallStats& s) { s.pv = 0.02; }, true, "germline_risk"},
        {"PV2", [](CallStats& s) { s.pv2 = 0.02; }, true, "germline_risk"},
        {"normal ALT fraction", [](CallStats& s) { s.normal_alt_qss = 21, s.normal_althc_lowmq = 11; }, true,
         "alt_allele_in_normal"},
        {"normal ALT count", [](CallStats& s) { s.normal_alt_qss = 21, s.normal_afdp_lowmq = 1000, s.normal_althc_lowmq = 4; },
         true, "alt_allele_in_normal"},
        {"normal ALT count at the bounds",
         [](CallStats& s) { s.normal_alt_qss = 21, s.normal_afdp_lowmq = 100, s.normal_althc_lowmq = 3; }, true, ""},
        {"normal depth 0 counts as 1",
         [](CallStats& s) { s.normal_alt_qss = 21, s.normal_afdp_lowmq = 0, s.normal_althc_lowmq = 1; }, true,
         "alt_allele_in_normal"},
        {"normal ALT quality at the bound", [](CallStats& s) { s.normal_alt_qss = 20, s.normal_althc_lowmq = 11; },
         true, ""},
        {"clustered", [](CallStats& s) { s.ecnt = 2, s.min_ed = 5; }, false, "clustered_events"},
        {"one location is no cluster", [](CallStats& s) { s.ecnt = 2, s.min_ed = 0; }, true, ""},
        {"distance at the bound", [](CallStats& s) { s.ecnt = 2, s.min_ed = 10; }, true, ""},
        {"homologous", [](CallStats& s) { s.ecnt = 4, s.min_ed = 10; }, true, "homologous_mapping_event"},
        {"multi event", [](CallStats& s) { s.ecnt = 2, s.normal_althc_lowmq = 2; }, true,
         "multi_event_alt_allele_in_normal"},
        {"multi event without normal", [](CallStats& s) { s.ecnt = 2, s.normal_althc_lowmq = 2; }, false, ""},
        {"low TLOD and ALT in normal: TLOD only",
         [](CallStats& s) { s.tlod_lowmq = 1, s.pv = 1, s.normal_alt_qss = 99, s.normal_althc_lowmq = 50; }, true,
         "t_lod_fstar"},
        {"germline before cluster", [](CallStats& s) { s.pv = 1, s.ecnt = 5, s.min_ed = 1; }, true, "germline_risk"},
    };
    for (const Case& c : cases) {
        CallStats s = strong();
        s.normal_afdp_lowmq = 50;
        // One event keeps the cluster, homologous and multi-event rules silent until a case raises
        // the count. The change is applied after these two lines so that it can override both.
        s.ecnt = 1;
        c.change(s);
        const char* got = ostrel::synClassFilter(s, t, c.normal);
        // The function returns null when no rule matches, and EXPECT_STREQ treats null and "" as
        // different, hence the mapping.
        EXPECT_STREQ(got ? got : "", c.want) << c.name;
    }
}

TEST(RegionCalls, SynModeFourUsesTheClassTables)
{
    // The default tables: a lone strong SNV passes on chr1; on chrX the SNV
    // class wants a normal ALT quality sum above 40, on chr1 above 0.
    for (const char* chrom : {"chrX", "ChrX", "X1", "x"}) {
        std::vector<VCFRecord> records = {record(chrom, 300)};
        CallStats s = strong();
        // A quality sum of 30 lies between the two class limits of 0 and 40, so the result depends
        // on which table was chosen. The 2 reads of 100 are few enough for the call to survive the
        // drops and reach the class filters.
        s.normal_alt_qss = 30, s.normal_althc_lowmq = 2, s.normal_afdp_lowmq = 100;
        std::vector<CallStats> stats = {s};
        RegionCallSettings set = settings(4, true);
        ostrel::finishRegionCalls(records, stats, nullptr, set, nullptr);
        // A class filter only marks the record, so the call must still be there, unlike a weak
        // one.
        ASSERT_EQ(records.size(), 1u) << chrom;
        const bool x = std::string(chrom) == "chrX" || std::string(chrom) == "x";
        // Eight characters are enough to tell PASS from the start of alt_allele_in_normal.
        EXPECT_EQ(columns(records[0]).substr(0, 8), x ? "301 PASS" : "301 alt_") << chrom;
    }
    // A single record never clusters, whatever the table says.
    ostrel::SynTables tables;
    // With these limits one event already exceeds the count and almost any distance is below the
    // minimum. The call still passes because a lone record has distance 0, which the cluster rule
    // excludes.
    tables.table[ostrel::kSynSnv].syn_cluster_ecnt = 0;
    tables.table[ostrel::kSynSnv].syn_cluster_min_ed = 1e9;
    std::vector<VCFRecord> records = {record("c1", 300)};
    std::vector<CallStats> stats = {strong()};
    RegionCallSettings set = settings(4, true);
    set.tables = &tables;
    ostrel::finishRegionCalls(records, stats, nullptr, set, nullptr);
    EXPECT_EQ(columns(records.at(0)), "301 PASS ECNT=1;MAX_ED=.;MIN_ED=.;PV=0.00;PV2=0.00;PVLOWMQ=0.00;PVLOWMQ2=0.00");
}

TEST(RegionCalls, PhaseFieldsBeforeTheDrops)
{
    std::vector<VCFRecord> records;
    std::vector<CallStats> stats;
    const std::vector<uint8_t> selected = {1, 1};
    // The phaser is constructed over the still empty vector. Each record is pushed before phase is
    // called for it, so the calls follow the order of the records.
    ostrel::BuggyTNPhaser phaser(2, records, selected);
    for (int32_t pos : {100, 120}) {
        records.push_back(record("c1", pos));
        stats.push_back(strong());
        phaser.phase({1}, {{0}, {1}}, false);
    }
    // The value -1 cannot be a span, so the expectation below also proves that the output was
    // written.
    int32_t span = -1;
    ostrel::finishRegionCalls(records, stats, &phaser, settings(2, true), &span);
    // The two records are 20 bases apart and the span is summed over two samples, 2 × 20 = 40.
    EXPECT_EQ(span, 40); // tumour and normal
    // The second record carries the ID built from the first one, its 1-based position 101 with REF
    // A and ALT T. That shows the two were put into one phase group, for both samples.
    for (const char* sample : {"T", "N"})
        EXPECT_EQ(records[1].format.find(sample)->second.find("PID")->second.at(0), "101_A_T") << sample;
    // Without records the span is left as it was.
    std::vector<VCFRecord> none;
    std::vector<CallStats> noStats;
    ostrel::BuggyTNPhaser idle(2, none, selected);
    // An arbitrary value that no span calculation here would give, so an accidental reset to 0
    // would be noticed.
    span = 7;
    ostrel::finishRegionCalls(none, noStats, &idle, settings(0, true), &span);
    EXPECT_EQ(span, 7);
}

} // namespace
