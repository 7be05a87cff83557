/*
 * Holds the default thresholds of the four classes and overrides them from named options. An
 * option is found by position: class number times 14 plus field number gives its name in
 * optionNames, and the same two numbers pick the table and, through field(), the member to set.
 * The member order, fieldNames, field(), the prefixes and the SynClass values therefore have to
 * change together.
 */
#include "algo/onco/ostrel/SynThresholds.h"

#include <limits>

#include "algo/onco/region/OptionRanges.h"

namespace ostrel {

const std::array<const char*, SynThresholds::kFields>& SynThresholds::fieldNames()
{
    static const std::array<const char*, kFields> names = {
        "syn_min_tlod_lowmq",
        "syn_min_taf_lowmq",
        "syn_min_nlodf_lowmq",
        "syn_min_nlod_lowmq_db",
        "syn_max_pv",
        "syn_max_pv2",
        "syn_alt_in_normal_qss",
        "syn_alt_in_normal_nafhc_lowmq",
        "syn_alt_in_normal_nhc_lowmq",
        "syn_cluster_ecnt",
        "syn_cluster_min_ed",
        "syn_homologuous_ecnt",
        "syn_multievents_alt_in_normal_ecnt",
        "syn_multievents_alt_in_normal_nhc_lowmq",
    };
    return names;
}

double& SynThresholds::field(int i)
{
    // This list must keep the order of fieldNames(), or an option would set the wrong threshold. i
    // is not range-checked and must be 0 to 13.
    double* const fields[kFields] = {&syn_min_tlod_lowmq,
                                     &syn_min_taf_lowmq,
                                     &syn_min_nlodf_lowmq,
                                     &syn_min_nlod_lowmq_db,
                                     &syn_max_pv,
                                     &syn_max_pv2,
                                     &syn_alt_in_normal_qss,
                                     &syn_alt_in_normal_nafhc_lowmq,
                                     &syn_alt_in_normal_nhc_lowmq,
                                     &syn_cluster_ecnt,
                                     &syn_cluster_min_ed,
                                     &syn_homologuous_ecnt,
                                     &syn_multievents_alt_in_normal_ecnt,
                                     &syn_multievents_alt_in_normal_nhc_lowmq};
    return *fields[i];
}

// The cast reuses the lookup above; the value is returned by copy, so the const object is not
// changed.
double SynThresholds::field(int i) const { return const_cast<SynThresholds*>(this)->field(i); }

const char* SynTables::prefix(int cls)
{
    static const char* const kPrefixes[kSynClasses] = {"snv:", "snv:chrx:", "indel:", "indel:chrx:"};
    return kPrefixes[cls];
}

std::array<SynThresholds, kSynClasses> SynTables::defaults()
{
    std::array<SynThresholds, kSynClasses> t{};
    // Field by field in option order.
    t[kSynSnv] = {16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5};
    // Halves serve as limits for integer counts: 7.5 for syn_homologuous_ecnt, tested with >=,
    // means eight records or more, and 1.5 for syn_alt_in_normal_nhc_lowmq, tested with >, means a
    // count of two or more.
    t[kSynIndel] = {20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0, 0.02, 1.5, 0.5, 17, 7.5, 2.5, 3.5};
    t[kSynSnvChrX] = {12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5};
    t[kSynIndelChrX] = {20.3, 0, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 0, 4.5, 1.5, 0.5};
    return t;
}

const std::array<std::string, kSynClasses * SynThresholds::kFields>& SynTables::optionNames()
{
    // Built once, on first use. Class 2 with field 10 lands at index 38, which is
    // indel:syn_cluster_min_ed.
    static const auto names = [] {
        std::array<std::string, kSynClasses * SynThresholds::kFields> n;
        for (int c = 0; c < kSynClasses; ++c)
            for (int f = 0; f < SynThresholds::kFields; ++f)
                n[size_t(c * SynThresholds::kFields + f)] = std::string(prefix(c)) + SynThresholds::fieldNames()[size_t(f)];
        return n;
    }();
    return names;
}

void readSynOptions(const std::string& algo, int synMode, const std::map<std::string, std::string>& options,
                    SynTables& tables)
{
    if (synMode < 1 || synMode > 4) return;
    for (int c = 0; c < kSynClasses; ++c)
        for (int f = 0; f < SynThresholds::kFields; ++f) {
            const std::string& name = SynTables::optionNames()[size_t(c * SynThresholds::kFields + f)];
            const auto it = options.find(name);
            // An option that is not given leaves the default in place.
            if (it == options.end()) continue;
            tables.table[size_t(c)].field(f) =
                onco::checkDecimal(algo, name, it->second, 0, std::numeric_limits<double>::max());
        }
}

} // namespace ostrel
