#include "algo/onco/region/OptionRanges.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/Error.h"

namespace onco {

namespace {

constexpr double kIntMin = std::numeric_limits<int32_t>::min();
constexpr double kIntMax = std::numeric_limits<int32_t>::max();
constexpr double kRealMax = std::numeric_limits<double>::max();

OptionRange count(const char* name, double lowest = 0) { return {name, true, lowest, kIntMax}; }
OptionRange integers(const char* name, double lowest, double highest) { return {name, true, lowest, highest}; }
OptionRange onOff(const char* name) { return {name, true, 0, 1}; }
OptionRange quality(const char* name) { return {name, true, 0, 255}; }
OptionRange fraction(const char* name) { return {name, false, 0, 1}; }
OptionRange atLeastZero(const char* name) { return {name, false, 0, kRealMax}; }

// One row per option name: an option that several callers share accepts the
// same values in each. The bounds are those the options' meanings allow:
// qualities 0-255, fractions and probabilities 0-1, counts and LOD
// thresholds from 0, on/off switches 0 or 1.
const std::vector<OptionRange> kRanges = {
    quality("min_base_qual"),
    quality("min_base_qual_asm"),
    quality("min_clip_len"),
    quality("min_map_qual"),
    quality("fg_min_base_qual"),
    quality("min_maq_sv"),
    onOff("phasing"),
    count("phmm_chunk_size"),
    count("prune_factor"),
    count("prune_max_variants"),
    // Low bits name the assemblers (0-4), 8 adds multi-k; the callers also
    // refuse the values in between that name none.
    integers("assemble_mode", 0, 12),
    count("resample_depth"),
    count("resample_read_len", 1), // the coverage window's width
    count("fg_min_depth"),
    count("fg_min_indel_support"),
    count("fg_min_snp_support"),
    count("fg_min_scaffold_support"),
    count("fg_max_haplotype"),
    onOff("fg_extend_softclip"),
    // A per-base alignment score, negative by default.
    integers("fg_extend_softclip_thresh", kIntMin, kIntMax),
    // 0 drops the first reads of an allele, 1 a seeded choice.
    onOff("contamination_downsample_mode"),
    count("callable_depth"),
    onOff("trim_itr_errors"),
    onOff("given_include_all"),
    onOff("independent_mates"),
    count("min_read_len"),
    // A negative distance is taken as 0.
    integers("max_mnp_distance", kIntMin, kIntMax),
    count("max_normal_alt_cnt"),
    count("max_normal_alt_qsum"),
    count("max_normalAlt_active"),
    onOff("no_mapq_cap"),
    onOff("ignore_normal_lod_loc"),
    onOff("filter_str_contraction"),
    onOff("filter_clustered_read_position"),
    onOff("filter_strand_bias"),
    onOff("clip_by_minbq"),
    onOff("trim_adaptor"),
    count("keep_overlap"),
    // A k-mer holds at least one base and fits inside a short read with
    // room for the neighbouring k-mers that join it to the graph.
    integers("kmer_sizes", 1, 100),
    fraction("prune_init_err"),
    {"prune_min_lod", false, -20, 200},
    {"prune_min_seed_lod", false, -20, 200},
    fraction("fg_min_indel_ratio"),
    fraction("fg_min_snp_ratio"),
    // A population frequency: 0 would make an unseen allele impossible.
    {"default_af", false, 0, 1, true},
    fraction("max_germline_af"),
    atLeastZero("min_init_tumor_lod"),
    atLeastZero("min_init_normal_lod"),
    atLeastZero("min_tumor_lod"),
    atLeastZero("min_normal_lod"),
    atLeastZero("min_dbsnp_normal_lod"),
    fraction("tumor_contamination_frac"),
    fraction("normal_contamination_frac"),
    atLeastZero("max_error_per_read"),
    fraction("max_normal_alt_frac"),
    fraction("min_tumor_allele_frac"),
    fraction("filter_t_alt_frac"),
    atLeastZero("min_pir_median"),
    atLeastZero("min_pir_mad"),
    atLeastZero("min_strand_bias_lod"),
    fraction("min_strand_bias_power"),
    atLeastZero("min_normalLOD_active"),
    fraction("max_fisher_pv_active"),
    // The SV detector's settings.
    count("max_locus_gap"),
    count("min_read_support"),
    count("max_seq_padding"),
    count("min_mut_len"),
    count("init_min_read_support"),
    count("max_isize"),
    // The detector's own value is negative.
    integers("min_isize", kIntMin, kIntMax),
    count("MinMutLen"),
    count("MinReadSupport"),
    count("InitMinMutLen"),
    count("InitMinReadSupport"),
    count("gaptolinit"),
    count("isize_margin"),
    count("MinSVMatchedLen"),
    count("MinReadPairSupport"),
    count("MaxSVSize"),
    count("MinSVSize"),
    count("SVIntrusionThres"),
    count("sv_mask_ext"),
};

std::string decimalText(double v)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

std::string boundText(const OptionRange& r, double v)
{
    return r.integer ? std::to_string(static_cast<long long>(v)) : decimalText(v);
}

[[noreturn]] void invalid(const std::string& algo, const std::string& option, const std::string& text)
{
    throw RuntimeError(format_message("%s: Invalid %s value %s\n", algo.c_str(), option.c_str(), text.c_str()));
}

[[noreturn]] void outside(const std::string& algo, const std::string& option, const std::string& text,
                          const OptionRange& range)
{
    throw RuntimeError(format_message("%s: %s val %s is %s\n", algo.c_str(), option.c_str(), text.c_str(),
                                      rangeReason(range).c_str()));
}

} // namespace

const std::vector<OptionRange>& optionRanges() { return kRanges; }

const OptionRange* findOptionRange(const char* option)
{
    for (const OptionRange& r : kRanges)
        if (std::strcmp(r.option, option) == 0) return &r;
    return nullptr;
}

bool inRange(const OptionRange& r, double v)
{
    if (std::isnan(v)) return false;
    return r.open ? v > r.lowest && v < r.highest : v >= r.lowest && v <= r.highest;
}

std::string rangeReason(const OptionRange& r)
{
    const double lowEnd = r.integer ? kIntMin : -kRealMax, highEnd = r.integer ? kIntMax : kRealMax;
    const char* kind = r.integer ? "an integer" : "a double";
    if (r.open) return "out of range (" + boundText(r, r.lowest) + ", " + boundText(r, r.highest) + ")";
    if (r.highest == highEnd && r.lowest != lowEnd) return std::string("not ") + kind + " >= " + boundText(r, r.lowest);
    if (r.lowest == lowEnd && r.highest != highEnd)
        return std::string("not ") + kind + " <= " + boundText(r, r.highest);
    return "out of range [" + boundText(r, r.lowest) + ", " + boundText(r, r.highest) + "]";
}

int32_t checkInteger(const std::string& algo, const std::string& option, const std::string& text,
                     int32_t lowest, int32_t highest)
{
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0: 0x is hexadecimal and a leading 0 octal, as users of the
    // caller's earlier versions typed them.
    const long long v = std::strtoll(s, &end, 0);
    if (end == s || *end != '\0' || text.find_first_of(" \t\n") == 0) invalid(algo, option, text);
    const OptionRange range{option.c_str(), true, double(lowest), double(highest)};
    if (errno == ERANGE || !inRange(range, double(v))) outside(algo, option, text, range);
    return static_cast<int32_t>(v);
}

double checkDecimal(const std::string& algo, const std::string& option, const std::string& text, double lowest,
                    double highest)
{
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || text.find_first_of(" \t\n") == 0 || std::isnan(v))
        invalid(algo, option, text);
    const OptionRange range{option.c_str(), false, lowest, highest};
    if (std::isinf(v) || (errno == ERANGE && std::fabs(v) > 1) || !inRange(range, v))
        outside(algo, option, text, range);
    return v;
}

void checkSettings(const std::string& algo, const std::vector<NumericSetting>& settings)
{
    for (const NumericSetting& s : settings) {
        const OptionRange* r = findOptionRange(s.option);
        if (!r) throw InvalidArgument(algo + ": " + s.option + " has no range");
        if (!inRange(*r, s.value)) {
            char value[64];
            std::snprintf(value, sizeof value, "%.17g", s.value);
            throw InvalidArgument(algo + ": " + s.option + " holds " + value + ", " + rangeReason(*r));
        }
    }
}

std::optional<long long> kmerSizeItem(const char* item)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(item, &end, 0);
    if (end == item || (*end != ',' && *end != '\0') || errno == ERANGE) return std::nullopt;
    return v;
}

} // namespace onco
