#pragma once

// Syn mode: the second calling regime of the Ostrel caller. It moves some
// detector defaults and reads four tables of per-class thresholds (SNV or
// indel, ordinary contig or X), 14 values each, from 56 hidden options.

#include <array>
#include <map>
#include <string>

namespace ostrel {

struct SynThresholds {
    double syn_min_tlod_lowmq;
    double syn_min_taf_lowmq;
    double syn_min_nlodf_lowmq;
    double syn_min_nlod_lowmq_db;
    double syn_max_pv;
    double syn_max_pv2;
    double syn_alt_in_normal_qss;
    double syn_alt_in_normal_nafhc_lowmq;
    double syn_alt_in_normal_nhc_lowmq;
    double syn_cluster_ecnt;
    double syn_cluster_min_ed;
    double syn_homologuous_ecnt;
    double syn_multievents_alt_in_normal_ecnt;
    double syn_multievents_alt_in_normal_nhc_lowmq;

    static constexpr int kFields = 14;
    // The fields in option order.
    static const std::array<const char*, kFields>& fieldNames();
    double& field(int i);
    double field(int i) const;
};

// The four tables, in the order their options are read.
enum SynClass : int { kSynSnv = 0, kSynSnvChrX = 1, kSynIndel = 2, kSynIndelChrX = 3 };
constexpr int kSynClasses = 4;

struct SynTables {
    std::array<SynThresholds, kSynClasses> table = defaults();

    // The option prefix of a class: "snv:", "snv:chrx:", "indel:", "indel:chrx:".
    static const char* prefix(int cls);
    static std::array<SynThresholds, kSynClasses> defaults();
    // The 56 option names, table by table in reading order.
    static const std::array<std::string, kSynClasses * SynThresholds::kFields>& optionNames();
};

// Reads the per-class options given in `options` (name -> text) into the
// tables, each through the decimal check [0, largest double] under its full
// name. Only in syn mode (1 to 4); otherwise they are accepted and ignored.
void readSynOptions(const std::string& algo, int synMode, const std::map<std::string, std::string>& options,
                    SynTables& tables);

} // namespace ostrel
