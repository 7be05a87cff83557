#pragma once

// The end of a region's small-variant calling: the statistics each built
// record carries beside it, and the steps that run once every location of
// the region is genotyped. The phase fields go in, the syn modes drop the
// weak records and add their tumour-normal p-values, every record gets the
// region's event count and distances, syn mode 4 adds at most one per-class
// filter, and the FILTER column is made. Writing the records stays with
// the engine.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/ostrel/SynThresholds.h"
#include "readdata/vcf/FlatMap.h"
#include "readdata/vcf/VCFRecord.h"

namespace ostrel {

class TNPhaser;

// One built record's statistics (the low-MQ ones from syn mode 1 on).
struct CallStats {
    double tlod = 0, tlod_margin = 0, tlod_lowmq = 0;
    double af = 0, af_lowmq = 0;
    double nlod = 0, nlod_margin = 0, nlod_lowmq = 0;
    double nlodf = 0, nlodf_lowmq = 0;
    double normal_af = 0, normal_af_lowmq = 0;
    int32_t afdp = 0, afdp_lowmq = 0;
    int32_t normal_afdp = 0, normal_afdp_lowmq = 0;
    int32_t althc = 0, normal_althc = 0;
    int32_t althc_lowmq = 0, normal_althc_lowmq = 0;
    int32_t normal_alt_qss = 0;
    int32_t ecnt = 0, min_ed = 0, max_ed = 0;
    double pv = 0, pv2 = 0, pv_lowmq = 0, pv2_lowmq = 0;
    bool at_risk = false;
    int32_t ru_len = 0;
    std::string ru;
    int32_t rpa_ref = 0, rpa_alt = 0;
    FlatSet filters; // the calling-time filters; the FILTER column is made from them
};

struct RegionCallSettings {
    int32_t synMode = 0;
    bool hasNormal = false;
    bool given = false; // a given-alleles reader: every record is kept
    const SynTables* tables = nullptr; // syn mode 4
    std::string tumorName, normalName;  // empty: no such sample
};

// The four tumour-normal Fisher tests of a record into pv, pv2, pv_lowmq
// and pv2_lowmq.
void computePValues(CallStats& s);

// Weak in syn modes 2 to 4: too little tumour evidence, or (with a normal)
// too much in the normal.
bool isWeakCall(const CallStats& s, bool hasNormal, bool given);

// Syn modes 2 to 4 drop weak records (and in modes 3 and 4 with a normal,
// those the p-values do not back) and empty the filters of the rest;
// modes 0 and 1 with a normal write PV and PV2.
void applySynModeDrops(std::vector<VCFRecord>& records, std::vector<CallStats>& stats,
                       const RegionCallSettings& settings);

// ECNT, MIN_ED and MAX_ED over the region's records, in position order.
void addEventCounts(std::vector<VCFRecord>& records, std::vector<CallStats>& stats);

// The class of a record for syn mode 4: X only for the exact contig names
// "X", "x", "chrX" and "chrx"; SNV when REF and the first ALT have one length.
SynClass synClassOf(const VCFRecord& record);

// Syn mode 4's one filter of a record by its class table, nullptr for none.
const char* synClassFilter(const CallStats& s, const SynThresholds& t, bool hasNormal);

// The FILTER column: the calling-time filters, or "PASS" without any.
void fillFilterColumn(VCFRecord& record, const CallStats& s);

// Every step after the last location, in order: the phase fields (phaser
// may be null; *phaseSpan gets its span), the syn-mode drops, the event
// counts, the class filters and FILTER. records and stats stay parallel.
void finishRegionCalls(std::vector<VCFRecord>& records, std::vector<CallStats>& stats, TNPhaser* phaser,
                       const RegionCallSettings& settings, int32_t* phaseSpan);

} // namespace ostrel
