/*
 * Runs the closing steps on the small-variant records of one region. finishRegionCalls drives the
 * others, and their order matters: the phaser refers to records by the index they had before the
 * drops, the event counts cover what the drops leave, and the class filter reads the p-values and
 * counts that earlier steps put in CallStats. records and stats are parallel vectors, so a step
 * that removes an entry must remove it from both.
 */
#include "algo/onco/ostrel/RegionCalls.h"

#include <algorithm>
#include <cmath>

#include "algo/annotator/FisherExact.h"
#include "algo/onco/ostrel/TNPhaser.h"
#include "base/FatalCheck.h"

namespace ostrel {

namespace {

// Tumour and normal depth against their ALT counts; larger tables are
// scaled down to this total first.
double fisherTN(int32_t tumorDepth, int32_t normalDepth, long tumorAlt, long normalAlt)
{
    static const int kTotal = 2000;
    // Depths come first, then ALT counts, tumour before normal: depths 80 and 60 with ALT counts 4
    // and 0 give {80, 60, 4, 0}.
    int table[4] = {tumorDepth, normalDepth, int(tumorAlt), int(normalAlt)};
    return fisherExactTest(&kTotal, table, true);
}

double pvDefault(const CallStats& s)
{
    // The ALT counts are rebuilt from the allele fractions: depth 80 at 0.05 gives 4. pv2 takes
    // althc and normal_althc as they are.
    return fisherTN(s.afdp, s.normal_afdp, std::lround(s.afdp * s.af), std::lround(s.normal_afdp * s.normal_af));
}

double pv2Default(const CallStats& s) { return fisherTN(s.afdp, s.normal_afdp, s.althc, s.normal_althc); }

bool isChrX(const std::string& chrom) { return chrom == "X" || chrom == "x" || chrom == "chrX" || chrom == "chrx"; }

} // namespace

void computePValues(CallStats& s)
{
    s.pv = pvDefault(s);
    s.pv2 = pv2Default(s);
    s.pv_lowmq = fisherTN(s.afdp_lowmq, s.normal_afdp_lowmq, std::lround(s.afdp_lowmq * s.af_lowmq),
                          std::lround(s.normal_afdp_lowmq * s.normal_af_lowmq));
    s.pv2_lowmq = fisherTN(s.afdp_lowmq, s.normal_afdp_lowmq, s.althc_lowmq, s.normal_althc_lowmq);
}

bool isWeakCall(const CallStats& s, bool hasNormal, bool given)
{
    if (given) return false;
    // One good value of each pair is enough here: tlod 3 with tlod_lowmq 5 passes. The normal's
    // tests below are stricter, as a single failing one makes the call weak.
    if ((s.tlod < 4 && s.tlod_lowmq < 4) || (s.af < 0.04 && s.af_lowmq < 0.04)) return true;
    return hasNormal && (s.nlodf < 0.5 || s.nlodf_lowmq < 0.5 || s.normal_althc > 2 || s.normal_af > 0.05);
}

void applySynModeDrops(std::vector<VCFRecord>& records, std::vector<CallStats>& stats,
                       const RegionCallSettings& settings)
{
    if (settings.synMode < 2) {
        if (!settings.hasNormal) return;
        for (size_t i = 0; i < records.size(); ++i) {
            stats[i].pv = pvDefault(stats[i]);
            stats[i].pv2 = pv2Default(stats[i]);
            records[i].addInfo("PV", "%.4f", stats[i].pv);
            records[i].addInfo("PV2", "%.4f", stats[i].pv2);
        }
        return;
    }
    const bool testPValues = settings.hasNormal && settings.synMode != 2;
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        CallStats& s = stats[i];
        if (isWeakCall(s, settings.hasNormal, settings.given)) continue;
        if (testPValues) {
            computePValues(s);
            // The negated <= also drops a record whose p-value is NaN. Given alleles stay whatever
            // the p-values are.
            if (!(s.pv <= 0.2 && s.pv2 <= 0.2) && !settings.given) continue;
            records[i].addInfo("PV", "%.2f", s.pv);
            records[i].addInfo("PV2", "%.2f", s.pv2);
            records[i].addInfo("PVLOWMQ", "%.2f", s.pv_lowmq);
            records[i].addInfo("PVLOWMQ2", "%.2f", s.pv2_lowmq);
        }
        // The syn modes judge by their own rules: the calling-time filters
        // go (a multi-allelic record keeps its FILTER entry).
        s.filters.clear();
        // Kept entries slide down over dropped ones: when record 1 of 0 to 2 is dropped, record 2
        // moves to slot 1 and both vectors shrink to 2. The test avoids moving an entry onto
        // itself.
        if (kept != i) {
            records[kept] = std::move(records[i]);
            stats[kept] = std::move(s);
        }
        ++kept;
    }
    records.resize(kept);
    stats.resize(kept);
}

void addEventCounts(std::vector<VCFRecord>& records, std::vector<CallStats>& stats)
{
    const size_t n = records.size();
    if (n == 0) return;
    int32_t last = records[0].pos;
    for (const VCFRecord& r : records) last = std::max(last, r.pos);
    const int32_t maxEd = last - records[0].pos;
    for (size_t i = 0; i < n; ++i) {
        VCFRecord& r = records[i];
        CallStats& s = stats[i];
        r.addInfo("ECNT", "%d", int(n));
        s.ecnt = int32_t(n);
        if (n == 1) {
            r.addInfo("MIN_ED", "%s", ".");
            r.addInfo("MAX_ED", "%s", ".");
            continue;
        }
        // The nearest neighbour sets min_ed: positions 100, 110 and 150 give 10, 10 and 40, with
        // max_ed 50 for all three. The differences are distances only while the records are sorted
        // by position.
        int32_t minEd = i + 1 < n ? records[i + 1].pos - r.pos : r.pos - records[i - 1].pos;
        if (i > 0 && i + 1 < n) minEd = std::min(minEd, r.pos - records[i - 1].pos);
        s.min_ed = minEd;
        s.max_ed = maxEd;
        r.addInfo("MIN_ED", "%d", minEd);
        r.addInfo("MAX_ED", "%d", maxEd);
    }
}

SynClass synClassOf(const VCFRecord& record)
{
    // Only lengths are compared, so REF AC with ALT GT counts as SNV. A record without an ALT
    // falls to the indel class.
    const bool snv = !record.alts.empty() && record.ref.len == record.alts[0].len;
    if (isChrX(record.chrom)) return snv ? kSynSnvChrX : kSynIndelChrX;
    return snv ? kSynSnv : kSynIndel;
}

// The first rule that fires names the filter, so the order of the tests decides which one a record
// gets. The p-values, ecnt and min_ed must already be set.
const char* synClassFilter(const CallStats& s, const SynThresholds& t, bool hasNormal)
{
    if (s.tlod_lowmq < t.syn_min_tlod_lowmq || s.af_lowmq < t.syn_min_taf_lowmq) return "t_lod_fstar";
    if (hasNormal) {
        if (s.nlodf_lowmq < (s.at_risk ? t.syn_min_nlod_lowmq_db : t.syn_min_nlodf_lowmq)) return "germline_risk";
        if (s.pv > t.syn_max_pv || s.pv2 > t.syn_max_pv2) return "germline_risk";
        if (s.normal_alt_qss > t.syn_alt_in_normal_qss &&
            (s.normal_althc_lowmq > std::max(1, s.normal_afdp_lowmq) * t.syn_alt_in_normal_nafhc_lowmq ||
             s.normal_althc_lowmq > t.syn_alt_in_normal_nhc_lowmq))
            return "alt_allele_in_normal";
    }
    // min_ed 0 is left out, which is what a lone record keeps and what two records at one position
    // get. With the kSynSnv defaults, two records 10 apart have ecnt 2 > 0.5 and min_ed 10 < 12.5,
    // so the filter applies.
    if (s.ecnt > t.syn_cluster_ecnt && s.min_ed != 0 && s.min_ed < t.syn_cluster_min_ed) return "clustered_events";
    if (s.ecnt >= t.syn_homologuous_ecnt) return "homologous_mapping_event";
    if (hasNormal && s.ecnt > t.syn_multievents_alt_in_normal_ecnt &&
        s.normal_althc_lowmq > t.syn_multievents_alt_in_normal_nhc_lowmq)
        return "multi_event_alt_allele_in_normal";
    return nullptr;
}

void fillFilterColumn(VCFRecord& record, const CallStats& s)
{
    if (s.filters.empty()) {
        record.filters.insert("PASS");
        return;
    }
    for (const std::string& f : s.filters) record.filters.insert(f);
}

void finishRegionCalls(std::vector<VCFRecord>& records, std::vector<CallStats>& stats, TNPhaser* phaser,
                       const RegionCallSettings& settings, int32_t* phaseSpan)
{
    if (phaser && !records.empty()) {
        if (!settings.tumorName.empty()) phaser->writePhase(settings.tumorName);
        if (settings.hasNormal) phaser->writePhase(settings.normalName);
        if (phaseSpan) *phaseSpan = phaser->span;
    }
    PEL_CHECK(settings.synMode != 4 || settings.tables, "syn mode 4 without its class tables");
    applySynModeDrops(records, stats, settings);
    addEventCounts(records, stats);
    for (size_t i = 0; i < records.size(); ++i) {
        if (settings.synMode == 4)
            if (const char* f =
                    synClassFilter(stats[i], settings.tables->table[size_t(synClassOf(records[i]))], settings.hasNormal))
                stats[i].filters.insert(f);
        fillFilterColumn(records[i], stats[i]);
    }
}

} // namespace ostrel
