/*
 * Turns one command line into a configured variant-calling run, or into a merge of partial results
 * that is carried out during construction. The constructor lays down defaults, readCommandLine
 * splits the arguments into members set at once and a map of stored texts, and applyStoredOptions
 * and applySvOptions convert that map so that a specific option overrides a broader one. The
 * resulting values are range-checked together. Then either runMergeMode joins the given files, or
 * setUpTraversal declares the paths of the run and builds the detectors from the finished
 * parameters. Much of the behaviour rests on this order of steps.
 */
#include "algo/onco/ostrel/Ostrel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "algo/assembler/assemblers/RegionAssembly.h"
#include "algo/core/OptionSet.h"
#include "algo/onco/region/OptionRanges.h"
#include "algo/sv/detect/DetectSVs.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/RunPaths.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfSortBuffer.h"

namespace {

// Supplies the bounds for checkedInteger and for the decimal options. A missing row is a mistake
// in the tables and not in the user's input, and it is raised as an exception so that no caller
// has to handle a null.
const onco::OptionRange& rangeOf(const char* option)
{
    const onco::OptionRange* r = onco::findOptionRange(option);
    // Every numeric option has a row; the option table test holds them together.
    if (!r) throw InvalidArgument(std::string("Ostrel: ") + option + " has no range");
    return *r;
}

// The rows before the per-class thresholds, in table order.
const OptionSpec kHead[] = {
    {"max_locus_gap", 1, 0, nullptr},
    {"min_read_support", 1, 0, nullptr},
    {"max_seq_padding", 1, 0, nullptr},
    {"min_mut_len", 1, 0, nullptr},
    {"init_min_read_support", 1, 0, nullptr},
    {"min_maq_sv", 1, 0, nullptr},
    {"sv_data_tmp_output", 1, 0, nullptr},
    {"sv_mate_tmp_output", 1, 0, nullptr},
    {"SVIntrusionThres", 1, 0, nullptr},
    {"MinSVSize", 1, 0, nullptr},
    {"MaxSVSize", 1, 0, nullptr},
    {"MinMutLen", 1, 0, nullptr},
    {"MinReadSupport", 1, 0, nullptr},
    {"InitMinMutLen", 1, 0, nullptr},
    {"InitMinReadSupport", 1, 0, nullptr},
    {"gaptolinit", 1, 0, nullptr},
    {"svtype", 1, 0, nullptr},
    {"MinSVMatchedLen", 1, 0, nullptr},
    {"isize_margin", 1, 0, nullptr},
    {"MinReadPairSupport", 1, 0, nullptr},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"min_map_qual", 1, 0, nullptr},
    {"syn_mode", 0, 0, nullptr},
    {"max_isize", 1, 0, nullptr},
    {"min_isize", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimal base quality to consider in calling\n(default: 15)"},
    {"min_base_qual_asm", 1, 0, nullptr},
    {"min_clip_len", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"prune_init_err", 1, 0, nullptr},
    {"prune_min_lod", 1, 0, nullptr},
    {"prune_min_seed_lod", 1, 0, nullptr},
    {"prune_max_variants", 1, 0, nullptr},
    {"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 1)"},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"normal_sample", 1, 0, nullptr},
    {"tumor_sample", 1, 0, nullptr},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
    {"max_normal_alt_cnt", 1, 0, nullptr},
    {"max_normal_alt_qsum", 1, 0, nullptr},
    {"max_normal_alt_frac", 1, 0, nullptr},
    {"min_tumor_allele_frac", 1, 0, nullptr},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"no_mapq_cap", 1, 0, nullptr},
    {"ignore_normal_lod_loc", 1, 0, nullptr},
    {"filter_str_contraction", 1, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"clip_by_minbq", 1, 0, nullptr},
    {"trim_primer", 1, 0, "Trim primer"},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"min_normalLOD_active", 1, 0, nullptr},
    {"max_normalAlt_active", 1, 0, nullptr},
    {"max_fisher_pv_active", 1, 0, nullptr},
    {"area_info", 1, 0, nullptr},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"ann_entropy", 0, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
};

// The rows after them.
const OptionSpec kTail[] = {
    {"sv_mask_ext", 1, 0, nullptr},
    {"sv_map_cmd", 1, 0, nullptr},
    {"output_sv_pileup", 0, 0, nullptr},
    {"sv_debug", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"disable_detector", 1, 0, "Disable variant detector: snv_indel or sv"},
    {"enable_detector", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"merge_sv_data", 0, 0, nullptr},
    {"merge_sv_mate", 0, 0, nullptr},
    {"sv_solver", 0, 0, nullptr},
    {"keep_tmp_output", 0, 0, nullptr},
    {"pre_output", 1, 0, nullptr},
    {"keep_overlap", 1, 0, nullptr},
    {"annotation", 1, 0, nullptr},
    // Test hook of the region trace; no help text.
    {"trace_regions", 1, 0, nullptr},
};

// Tests for existence alone, not for permission to read, and answers false for an empty path. It
// is what separates a model file from a misspelt model name in the PCR indel option.
bool exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

std::string upper(std::string s)
{
    // toupper is undefined for negative values, so a char with its high bit set has to pass
    // through unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

const char* const Ostrel::kUsage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                   "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// Built once, on first use, and shared by the usage text and the parser. The per-class rows hold
// c_str() pointers into the list of names, so that list must live, unchanged, as long as the
// table.
const std::vector<OptionSpec>& Ostrel::optionTable()
{
    static const std::vector<OptionSpec> table = [] {
        std::vector<OptionSpec> t(std::begin(kHead), std::end(kHead));
        // The per-class rows: snv, indel, snv on X, indel on X.
        const auto& names = ostrel::SynTables::optionNames();
        // The names are found by the value of the class constant and not by this loop's order: the
        // class with value 2 has its names from 2 * kFields onwards. Reordering the loop moves the
        // rows but keeps each name with its class.
        for (int cls : {ostrel::kSynSnv, ostrel::kSynIndel, ostrel::kSynSnvChrX, ostrel::kSynIndelChrX})
            for (int f = 0; f < ostrel::SynThresholds::kFields; ++f)
                t.push_back({names[size_t(cls * ostrel::SynThresholds::kFields + f)].c_str(), 1, 0, nullptr});
        t.insert(t.end(), std::begin(kTail), std::end(kTail));
        // OptionSet receives a bare pointer without a length, so a row with a null name has to
        // close the table.
        t.push_back({nullptr, 0, 0, nullptr});
        return t;
    }();
    return table;
}

Ostrel::Ostrel(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    inputs.command_line = algoCommandLine(ctx.commandLine, argc, argv);
    ZUda::setDefaults(sv_param);
    // The SV detector sets its own read masks.
    sv_param.read_flag_exclude = 0;
    sv_param.read_flag_fixed = 0;

    OptionSet usage(optionTable().data());
    // When the usage was shown the constructor stops here, with the command line unread and no
    // detector created.
    if (showUsage(kUsage, usage)) return;

    // The defaults of this algo are laid down before the command line is applied, so that an
    // option can still change them; filter_str_contraction, for one, is cleared here and can be
    // switched on again.
    param.applyDetectorPreset();
    param.pcr_indel_model = 3;
    param.param_flags &= static_cast<uint8_t>(~ZIdizodivovaNovoBase::kFilterStrContraction);
    param.clip_by_minbq = 1;
    param.ps_rank_sums = 1;

    std::vector<std::string> positional;
    readCommandLine(argc, argv, positional);
    // Run twice: once for what the command line says, and again when --given has turned the SV
    // detector off. An SV detector that is enabled passes at once, as neither conflict can then
    // arise.
    auto checkDetectors = [this] {
        if (!sv_disabled) return;
        if (snv_indel_disabled) throw InvalidArgument(name + ": sv and snv_indel detectors cannot be both disabled\n");
        if (sv_solver) throw InvalidArgument(name + ": Cannot run --sv_solver when --disable_sv is on\n");
    };
    checkDetectors();
    // This comes after the detector options were read, so --given switches SV detection off even
    // if --enable_detector sv was typed.
    if (const auto it = option_values.find("given"); it != option_values.end()) {
        sv_disabled = true;
        inputs.given = it->second.value_or("");
        // Turning sv off may leave nothing to run.
        checkDetectors();
    }
    // A trace covers the small-variant detector alone, hence the two conditions. --given has
    // already turned SV off by now and so satisfies the first of them.
    if (const auto it = option_values.find("trace_regions"); it != option_values.end()) {
        if (!sv_disabled) throw InvalidArgument(name + ": --trace_regions needs --disable_detector sv");
        if (snv_indel_disabled) throw InvalidArgument(name + ": --trace_regions needs the snv_indel detector");
        inputs.trace_regions = it->second.value_or("");
        if (inputs.trace_regions.empty()) throw InvalidArgument(name + ": --trace_regions needs a file name");
    }
    // Syn mode first, so that every option below overrides its defaults.
    if (option_values.count("syn_mode")) param.syn_mode = 4;
    // The environment variable is read after the option and wins over it: with --syn_mode and
    // syndbgmode=0 the mode ends as 0, and the block of defaults below is skipped.
    if (const char* env = std::getenv("syndbgmode"))
        param.syn_mode = onco::checkInteger(name, "syndbgmode", env, 0, 4);
    // The SV parameters know the mode as on or off only, so modes 1 to 4 all become 1.
    sv_param.syn_mode = param.syn_mode != 0 ? 1 : 0;
    if (param.syn_mode >= 1 && param.syn_mode <= 4) {
        ostrel::applySynModeDefaults(param);
        // An option given without an argument is passed on as an empty text, since this map has no
        // way to mark a missing value.
        std::map<std::string, std::string> given;
        for (const auto& [key, value] : option_values) given[key] = value.value_or("");
        ostrel::readSynOptions(name, param.syn_mode, given, param.syn_tables);
    }
    // The SV options come second on purpose: --min_map_qual also sets min_maq_sv, and an explicit
    // --min_maq_sv has to overwrite that value.
    applyStoredOptions();
    applySvOptions();
    // Checks the values now in force, whether typed, preset or derived from another option,
    // whereas the conversions above saw just the typed ones.
    onco::checkSettings(name, numericSettings());
    // The built-in extension survives in syn mode 4 alone; in other modes masking needs the
    // option. Without either, the value becomes 0, which mergeCallFiles takes as no masking.
    if (!sv_mask_ext_given && param.syn_mode != 4) sv_mask_ext = 0;

    // A region trace is the one kind of run that may go without an output file.
    if (positional.empty() && inputs.trace_regions.empty()) throw InvalidArgument(name + ": missing output file");
    if (merge_mode == kNoMerge && positional.size() > 1) throw InvalidArgument(name + ": extra argument after output");
    if (!positional.empty()) output = positional[0];
    // The first positional argument is the output and the rest are the parts to join, so at least
    // two are needed. The merge is done right here and returns before setUpTraversal, so no
    // detectors are created.
    if (merge_mode != kNoMerge) {
        if (ctx.mode != kModeNonTraversal)
            throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        if (positional.size() < 2) throw InvalidArgument(name + ": no partial files for merge");
        modes |= 1u << kModeNonTraversal;
        runMergeMode(std::vector<std::string>(positional.begin() + 1, positional.end()));
        return;
    }
    setUpTraversal();
}

Ostrel::~Ostrel() = default;

// Acts at once on options that are switches, that collect several values or whose order matters,
// and stores the rest as text for applyStoredOptions and applySvOptions. A stored option that is
// repeated keeps its last value, while --cosmic and --pon gather every file.
void Ostrel::readCommandLine(int argc, char** argv, std::vector<std::string>& positional)
{
    OptionSet set(optionTable().data());
    const std::vector<OptionSpec>& rows = set.rows();
    int index = 0;
    // parse returns 0 for an option without a letter and sets index to its row, returns the letter
    // for one that has it, and returns -1 at the end. A code that leads to no row is refused
    // below.
    for (int c; (c = set.parse(argc, argv, &index)) != -1;) {
        const OptionSpec* row = nullptr;
        if (c == 0)
            row = &rows[static_cast<size_t>(index)];
        else if (c == 'd')
            for (const OptionSpec& r : rows)
                if (r.letter == 'd') row = &r;
        if (!row) throw InvalidArgument(name + ": unknown option ");
        const std::string opt = row->name;
        const std::string arg = optarg ? optarg : "";
        if (opt == "sv_mask_ext") {
            sv_mask_ext = checkedInteger(opt.c_str(), arg);
            sv_mask_ext_given = true;
        } else if (opt == "sv_map_cmd") {
            sv_map_cmd = arg;
        } else if (opt == "output_sv_pileup") {
            output_sv_pileup = true;
        } else if (opt == "sv_debug") {
            sv_debug = true;
        } else if (opt == "sv_solver") {
            sv_solver = true;
        } else if (opt == "merge" || opt == "merge_sv_data" || opt == "merge_sv_mate") {
            // The three merge options share one member, so the last one typed decides.
            merge_mode = opt == "merge" ? kMergeVcf : opt == "merge_sv_data" ? kMergeSvData : kMergeSvMate;
        } else if (opt == "disable_detector" || opt == "enable_detector") {
            // Both options write the same two switches in command-line order, so a later one
            // overrides: "--disable_detector sv --enable_detector SV" leaves SV on. Case does not
            // matter, but the error message shows the word as it was typed.
            const bool off = opt == "disable_detector";
            for (std::string_view item : splitString(arg, ',')) {
                const std::string word = upper(std::string(item));
                if (word == "SNV_INDEL")
                    snv_indel_disabled = off;
                else if (word == "SV")
                    sv_disabled = off;
                else
                    throw InvalidArgument(format_message("%s: Unknown detector %s\n", name.c_str(),
                                                         std::string(item).c_str()));
            }
        } else if (opt == "keep_tmp_output") {
            keep_tmp_output = true;
        } else if (opt == "pre_output") {
            inputs.output = arg;
        } else if (opt == "sv_data_tmp_output") {
            sv_strings[kSvDataOut] = arg;
        } else if (opt == "sv_mate_tmp_output") {
            sv_strings[kSvMateOut] = arg;
        } else if (opt == "read_flag_mask") {
            // One text serves both detectors, each of which keeps its own copy.
            sv_param.read_flag_mask = arg;
            param.read_flag_mask_text = arg;
        } else if (opt == "annotation") {
            for (std::string_view piece : splitString(arg, ',')) inputs.annotation.emplace_back(piece);
        } else if (opt == "cosmic") {
            inputs.cosmic.push_back(arg); // every file, in order
        } else if (opt == "pon") {
            inputs.pon.push_back(arg);
        } else {
            // A missing argument is stored as nullopt and stays distinct from an empty one.
            // --trim_adaptor depends on this, because without a value it means on.
            option_values[opt] = optarg ? std::optional<std::string>(arg) : std::nullopt;
        }
    }
    for (int i = optind; i < argc; ++i) positional.emplace_back(argv[i]);
}

int32_t Ostrel::checkedInteger(const char* option, const std::string& text) const
{
    // The range table holds its bounds in a form shared with the decimal options, so they are
    // narrowed here; an integer option's row must therefore stay within int32_t.
    const onco::OptionRange& r = rangeOf(option);
    return onco::checkInteger(name, option, text, int32_t(r.lowest), int32_t(r.highest));
}

void Ostrel::applyStoredOptions()
{
    // Null means the option was not typed. The helpers below then leave the member alone, which is
    // how defaults and syn mode settings survive.
    auto value = [this](const char* opt) -> const std::optional<std::string>* {
        const auto it = option_values.find(opt);
        return it == option_values.end() ? nullptr : &it->second;
    };
    auto integer = [&](const char* opt, auto&& store) {
        if (const auto* v = value(opt)) store(checkedInteger(opt, v->value_or("")));
    };
    auto real = [&](const char* opt, auto&& store) {
        if (const auto* v = value(opt)) {
            const onco::OptionRange& r = rangeOf(opt);
            store(onco::checkDecimal(name, opt, v->value_or(""), r.lowest, r.highest));
        }
    };
    auto text = [&](const char* opt, std::string& to) {
        if (const auto* v = value(opt)) to = v->value_or("");
    };
    // A nonzero value sets the bit and zero clears it, leaving the others as they were: flags 5
    // with bit 4 and value 0 become 1.
    auto flag = [&](const char* opt, uint8_t bit) {
        integer(opt, [&](int32_t v) {
            param.param_flags = static_cast<uint8_t>(v ? param.param_flags | bit : param.param_flags & ~bit);
        });
    };
    auto mapQual = [&](int32_t v) { param.min_map_qual = param.min_map_qual_active = param.min_map_qual_clip = v; };
    ZIdizodivovaNovo::Param& p = param;

    text("normal_sample", inputs.normal_sample);
    sv_strings[kSvNormal] = inputs.normal_sample;
    text("tumor_sample", inputs.tumor_sample);
    sv_strings[kSvTumor] = inputs.tumor_sample;
    // One option sets three small-variant thresholds and the SV one, and marks the SV value as
    // given by the user. The size and intrusion options below set a mark of the same kind.
    integer("min_map_qual", [&](int32_t v) {
        mapQual(v);
        sv_param.min_maq_sv = v;
        sv_param.mapq_given = 1;
    });
    integer("MaxSVSize", [&](int32_t v) {
        sv_param.MaxSVSize = v;
        sv_param.max_sv_size_given = 1;
    });
    integer("MinSVSize", [&](int32_t v) {
        sv_param.MinSVSize = v;
        sv_param.min_sv_size_given = 1;
    });
    integer("SVIntrusionThres", [&](int32_t v) {
        sv_param.SVIntrusionThres = v;
        sv_param.intrusion_thres_given = 1;
    });
    // A chain from broad to specific. With --min_tumor_allele_frac 0.05 alone, the filter and both
    // fg ratios follow it; adding --filter_t_alt_frac 0.02 moves the filter and the two ratios to
    // 0.02; --fg_min_snp_ratio, applied further down, then changes just its own field. Moving one
    // of these lines would undo a more specific choice.
    real("min_tumor_allele_frac", [&](double v) { p.min_tumor_allele_frac = static_cast<float>(v); });
    p.filter_t_alt_frac = static_cast<double>(p.min_tumor_allele_frac);
    real("filter_t_alt_frac", [&](double v) { p.filter_t_alt_frac = v; });
    p.fg_min_indel_ratio = p.fg_min_snp_ratio = p.filter_t_alt_frac;
    if (value("ann_entropy")) p.ann_entropy = 1;
    integer("min_base_qual", [&](int32_t v) { p.min_base_qual = v; });
    integer("min_base_qual_asm", [&](int32_t v) { p.min_base_qual_asm = v; });
    integer("min_clip_len", [&](int32_t v) { p.min_clip_len = v; });
    // The position in kModels is the model number, so the order of the names matters. A text that
    // matches no name, in any case, must be an existing file; the number then keeps its earlier
    // value and the path is stored beside it.
    if (const auto* v = value("pcr_indel_model")) {
        const std::string model = upper(v->value_or(""));
        static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
        bool named = false;
        for (int i = 0; i < 4; ++i)
            if (model == kModels[i]) {
                p.pcr_indel_model = i;
                named = true;
            }
        if (!named) {
            if (!exists(v->value_or(""))) throw InvalidArgument(name + ": invalid PCR indel model " + v->value_or(""));
            p.pcr_indel_model_file = v->value_or("");
        }
    }
    text("phmm_param", p.phmm_param);
    integer("phasing", [&](int32_t v) { p.phasing = v != 0; });
    integer("phmm_chunk_size", [&](int32_t v) { p.phmm_chunk_size = v; });
    integer("prune_factor", [&](int32_t v) { p.prune_factor = v; });
    real("prune_init_err", [&](double v) { p.prune_init_err = v; });
    real("prune_min_lod", [&](double v) { p.prune_min_lod = v; });
    real("prune_min_seed_lod", [&](double v) { p.prune_min_seed_lod = v; });
    integer("prune_max_variants", [&](int32_t v) { p.prune_max_variants = v; });
    integer("assemble_mode", [&](int32_t v) {
        // A mode whose assembler bits name no assembler would call nothing.
        if (!assembleModeValid(v))
            throw RuntimeError(format_message("%s: %s val %s is %s\n", name.c_str(), "assemble_mode",
                                              value("assemble_mode")->value_or("").c_str(),
                                              onco::kAssembleModeReason));
        p.assemble_mode = v;
    });
    integer("resample_depth", [&](int32_t v) { p.resample_depth = v; });
    integer("resample_read_len", [&](int32_t v) { p.resample_read_len = v; });
    integer("fg_min_base_qual", [&](int32_t v) { p.fg_min_base_qual = v; });
    integer("fg_min_depth", [&](int32_t v) { p.fg_min_depth = v; });
    integer("fg_min_indel_support", [&](int32_t v) { p.fg_min_indel_support = v; });
    real("fg_min_indel_ratio", [&](double v) { p.fg_min_indel_ratio = v; });
    integer("fg_min_snp_support", [&](int32_t v) { p.fg_min_snp_support = v; });
    real("fg_min_snp_ratio", [&](double v) { p.fg_min_snp_ratio = v; });
    integer("fg_min_scaffold_support", [&](int32_t v) { p.fg_min_scaffold_support = v; });
    integer("fg_max_haplotype", [&](int32_t v) { p.fg_max_haplotype = v; });
    integer("fg_extend_softclip", [&](int32_t v) { p.fg_extend_softclip = v != 0; });
    integer("fg_extend_softclip_thresh", [&](int32_t v) { p.fg_extend_softclip_thresh = v; });
    text("dbsnp", inputs.dbsnp);
    real("min_init_tumor_lod", [&](double v) { p.min_init_tumor_lod = static_cast<float>(v); });
    real("min_init_normal_lod", [&](double v) { p.min_init_normal_lod = v; });
    real("min_tumor_lod", [&](double v) { p.min_tumor_lod = static_cast<float>(v); });
    // The member is a double but the value passes through float, so it has float precision like
    // min_tumor_lod: 2.2 is held as about 2.2000000477.
    real("min_normal_lod", [&](double v) { p.min_normal_lod = static_cast<double>(static_cast<float>(v)); });
    real("min_dbsnp_normal_lod", [&](double v) { p.min_dbsnp_normal_lod = static_cast<float>(v); });
    integer("max_normal_alt_cnt", [&](int32_t v) { p.max_normal_alt_cnt = v; });
    integer("max_normal_alt_qsum", [&](int32_t v) { p.max_normal_alt_qsum = v; });
    real("max_normal_alt_frac", [&](double v) { p.max_normal_alt_frac = v; });
    real("tumor_contamination_frac", [&](double v) { p.tumor_contamination_frac = v; });
    real("normal_contamination_frac", [&](double v) { p.normal_contamination_frac = v; });
    integer("contamination_downsample_mode", [&](int32_t v) { p.contamination_downsample_mode = v; });
    if (const auto* v = value("kmer_sizes")) {
        const std::string list = v->value_or("");
        // Parsing works on a copy, and the parameter is replaced only after each size has passed
        // its range check. An empty list is treated as bad input without reaching the parser.
        std::vector<int32_t> sizes = p.kmer_sizes;
        const char* bad = list.empty() ? list.c_str() : parseKmerSizes(list.c_str(), sizes);
        if (bad) {
            // A whole number is a size out of range: refused with the range.
            if (const auto k = onco::kmerSizeItem(bad)) checkedInteger("kmer_sizes", std::to_string(*k));
            throw InvalidArgument(name + ": kmer size list " + list);
        }
        for (int32_t k : sizes) checkedInteger("kmer_sizes", std::to_string(k));
        p.kmer_sizes = sizes;
    }
    integer("min_map_qual", mapQual);
    flag("no_mapq_cap", ZIdizodivovaNovoBase::kNoMapqCap);
    flag("ignore_normal_lod_loc", ZIdizodivovaNovoBase::kIgnoreNormalLodLoc);
    flag("filter_str_contraction", ZIdizodivovaNovoBase::kFilterStrContraction);
    real("max_error_per_read", [&](double v) { p.max_error_per_read = v; });
    integer("clip_by_minbq", [&](int32_t v) { p.clip_by_minbq = v != 0; });
    // Applied after --clip_by_minbq, so primer trimming turns the clipping on even if that option
    // was given as 0.
    if (value("trim_primer")) {
        text("trim_primer", p.trim_primer);
        p.clip_by_minbq = 1;
    }
    real("min_normalLOD_active", [&](double v) { p.min_normalLOD_active = v; });
    integer("max_normalAlt_active", [&](int32_t v) { p.max_normalAlt_active = v; });
    real("max_fisher_pv_active", [&](double v) { p.max_fisher_pv_active = v; });
    text("area_info", inputs.area_info);
    text("bam_output", inputs.bam_output);
    if (const auto* v = value("trim_adaptor")) {
        // No argument counts as on. Bit 2 is changed by itself, so flags of 1 become 3 when on and
        // stay 1 when off; soft-clip trimming owns bit 1.
        const bool on = !v->has_value() || checkedInteger("trim_adaptor", **v) != 0;
        p.trim_flags = on ? p.trim_flags | 2 : p.trim_flags & ~2;
    }
    if (value("trim_soft_clip")) p.trim_flags |= 1;
    integer("keep_overlap", [&](int32_t v) { p.keep_overlap = v; });
}

void Ostrel::applySvOptions()
{
    // Pairs an option name with a pointer to the member it sets, so that one loop serves them all.
    // Names and members may differ, as with MinSVMatchedLen and minMatchLen.
    struct SvInt {
        const char* opt;
        int32_t ZUda::OncoSVAlgoParam::*field;
    };
    static const SvInt kInts[] = {
        {"max_locus_gap", &ZUda::OncoSVAlgoParam::max_locus_gap},
        {"min_read_support", &ZUda::OncoSVAlgoParam::min_read_support},
        {"max_seq_padding", &ZUda::OncoSVAlgoParam::max_seq_padding},
        {"min_mut_len", &ZUda::OncoSVAlgoParam::min_mut_len},
        {"init_min_read_support", &ZUda::OncoSVAlgoParam::init_min_read_support},
        {"max_isize", &ZUda::OncoSVAlgoParam::max_isize},
        {"min_isize", &ZUda::OncoSVAlgoParam::min_isize},
        {"min_maq_sv", &ZUda::OncoSVAlgoParam::min_maq_sv},
        {"MinMutLen", &ZUda::OncoSVAlgoParam::MinMutLen},
        {"MinReadSupport", &ZUda::OncoSVAlgoParam::MinReadSupport},
        {"InitMinMutLen", &ZUda::OncoSVAlgoParam::InitMinMutLen},
        {"InitMinReadSupport", &ZUda::OncoSVAlgoParam::InitMinReadSupport},
        {"gaptolinit", &ZUda::OncoSVAlgoParam::gaptolinit},
        {"isize_margin", &ZUda::OncoSVAlgoParam::isize_margin},
        {"MinSVMatchedLen", &ZUda::OncoSVAlgoParam::minMatchLen},
        {"MinReadPairSupport", &ZUda::OncoSVAlgoParam::minReadPairSupport},
    };
    for (const SvInt& o : kInts)
        if (const auto it = option_values.find(o.opt); it != option_values.end())
            sv_param.*o.field = checkedInteger(o.opt, it->second.value_or(""));
    if (const auto it = option_values.find("svtype"); it != option_values.end()) {
        // An empty argument is stored as an empty text. The call that follows is made for its
        // check, so a wrong kind is reported at start-up instead of during the run.
        sv_param.sv_type = it->second.value_or("");
        (void)sv::selectedSvKinds(sv_param); // names an unknown kind
    }
}

// Lists the effective values under their option names for the range check in the constructor.
// Switches are given as 1 or 0 so that they fit the same table. A new numeric option needs an
// entry here, or a default or derived value of it goes unchecked.
std::vector<onco::NumericSetting> Ostrel::numericSettings() const
{
    const ZIdizodivovaNovo::Param& p = param;
    const ZUda::OncoSVAlgoParam& sv = sv_param;
    auto bit = [&](uint8_t b) { return (p.param_flags & b) ? 1.0 : 0.0; };
    std::vector<onco::NumericSetting> s = {
        {"min_map_qual", double(p.min_map_qual)},
        {"MaxSVSize", double(sv.MaxSVSize)},
        {"MinSVSize", double(sv.MinSVSize)},
        {"SVIntrusionThres", double(sv.SVIntrusionThres)},
        {"min_tumor_allele_frac", double(p.min_tumor_allele_frac)},
        {"filter_t_alt_frac", p.filter_t_alt_frac},
        {"min_base_qual", double(p.min_base_qual)},
        {"min_base_qual_asm", double(p.min_base_qual_asm)},
        {"min_clip_len", double(p.min_clip_len)},
        {"phasing", p.phasing ? 1.0 : 0.0},
        {"phmm_chunk_size", double(p.phmm_chunk_size)},
        {"prune_factor", double(p.prune_factor)},
        {"prune_init_err", p.prune_init_err},
        {"prune_min_lod", p.prune_min_lod},
        {"prune_min_seed_lod", p.prune_min_seed_lod},
        {"prune_max_variants", double(p.prune_max_variants)},
        {"assemble_mode", double(p.assemble_mode)},
        {"resample_depth", double(p.resample_depth)},
        {"resample_read_len", double(p.resample_read_len)},
        {"fg_min_base_qual", double(p.fg_min_base_qual)},
        {"fg_min_depth", double(p.fg_min_depth)},
        {"fg_min_indel_support", double(p.fg_min_indel_support)},
        {"fg_min_indel_ratio", p.fg_min_indel_ratio},
        {"fg_min_snp_support", double(p.fg_min_snp_support)},
        {"fg_min_snp_ratio", p.fg_min_snp_ratio},
        {"fg_min_scaffold_support", double(p.fg_min_scaffold_support)},
        {"fg_max_haplotype", double(p.fg_max_haplotype)},
        {"fg_extend_softclip", p.fg_extend_softclip ? 1.0 : 0.0},
        {"fg_extend_softclip_thresh", double(p.fg_extend_softclip_thresh)},
        {"min_init_tumor_lod", double(p.min_init_tumor_lod)},
        {"min_init_normal_lod", p.min_init_normal_lod},
        {"min_tumor_lod", double(p.min_tumor_lod)},
        {"min_normal_lod", p.min_normal_lod},
        {"min_dbsnp_normal_lod", double(p.min_dbsnp_normal_lod)},
        {"max_normal_alt_cnt", double(p.max_normal_alt_cnt)},
        {"max_normal_alt_qsum", double(p.max_normal_alt_qsum)},
        {"max_normal_alt_frac", p.max_normal_alt_frac},
        {"tumor_contamination_frac", p.tumor_contamination_frac},
        {"normal_contamination_frac", p.normal_contamination_frac},
        {"contamination_downsample_mode", double(p.contamination_downsample_mode)},
        {"no_mapq_cap", bit(ZIdizodivovaNovoBase::kNoMapqCap)},
        {"ignore_normal_lod_loc", bit(ZIdizodivovaNovoBase::kIgnoreNormalLodLoc)},
        {"filter_str_contraction", bit(ZIdizodivovaNovoBase::kFilterStrContraction)},
        {"max_error_per_read", p.max_error_per_read},
        {"clip_by_minbq", p.clip_by_minbq ? 1.0 : 0.0},
        {"min_normalLOD_active", p.min_normalLOD_active},
        {"max_normalAlt_active", double(p.max_normalAlt_active)},
        {"max_fisher_pv_active", p.max_fisher_pv_active},
        {"trim_adaptor", (p.trim_flags & 2) ? 1.0 : 0.0},
        {"keep_overlap", double(p.keep_overlap)},
        {"max_locus_gap", double(sv.max_locus_gap)},
        {"min_read_support", double(sv.min_read_support)},
        {"max_seq_padding", double(sv.max_seq_padding)},
        {"min_mut_len", double(sv.min_mut_len)},
        {"init_min_read_support", double(sv.init_min_read_support)},
        {"max_isize", double(sv.max_isize)},
        {"min_isize", double(sv.min_isize)},
        {"min_maq_sv", double(sv.min_maq_sv)},
        {"MinMutLen", double(sv.MinMutLen)},
        {"MinReadSupport", double(sv.MinReadSupport)},
        {"InitMinMutLen", double(sv.InitMinMutLen)},
        {"InitMinReadSupport", double(sv.InitMinReadSupport)},
        {"gaptolinit", double(sv.gaptolinit)},
        {"isize_margin", double(sv.isize_margin)},
        {"MinSVMatchedLen", double(sv.minMatchLen)},
        {"MinReadPairSupport", double(sv.minReadPairSupport)},
        {"sv_mask_ext", double(sv_mask_ext)},
    };
    // Each size gets an entry of its own under the same name, so that a default list is checked
    // size by size as well.
    for (int32_t k : p.kmer_sizes) s.push_back({"kmer_sizes", double(k)});
    return s;
}

// Declares the paths first, then settles which file plays which role in the chosen mode, and
// builds the detectors last, since they are given the parameters and inputs as they stand at that
// moment.
void Ostrel::setUpTraversal()
{
    const bool sharded = context.mode == kModeSharded;
    if (!output.empty()) planOutput(name + " output", output);
    if (!inputs.trace_regions.empty()) planOutput(name + " --trace_regions", inputs.trace_regions);
    // Side outputs and known-site inputs are checked against every path of
    // the run before anything is written, not when the region pass opens them.
    if (!inputs.area_info.empty()) planOutput(name + " --area_info", inputs.area_info);
    if (!inputs.bam_output.empty()) planOutput(name + " --bam_output", inputs.bam_output);
    if (!inputs.dbsnp.empty()) planInput(name + " --dbsnp", inputs.dbsnp);
    if (!inputs.given.empty()) planInput(name + " --given", inputs.given);
    for (const std::string& p : inputs.cosmic) planInput(name + " --cosmic", p);
    for (const std::string& p : inputs.pon) planInput(name + " --pon", p);
    if (!param.pcr_indel_model_file.empty()) planInput(name + " --pcr_indel_model", param.pcr_indel_model_file);
    if (!param.trim_primer.empty()) planInput(name + " --trim_primer", param.trim_primer);
    // Four cases follow: one shard of a larger run, the solver working on files written earlier,
    // small variants alone, and both detectors in one run. The branches decide where the
    // small-variant calls and the SV data go.
    if (sv_solver || sharded) {
        if (sv_solver && sharded) throw InvalidArgument(name + ": --sv_solver and sharded mode are exclusive");
        if (sharded) {
            if (!inputs.output.empty()) throw InvalidArgument(name + ": sharded mode doesn't need --pre_output\n");
            if (!sv_disabled && (sv_strings[kSvDataOut].empty() || sv_strings[kSvMateOut].empty()))
                throw InvalidArgument(name + ": sharded mode requires options --data_tmp_output --mate_tmp_output\n");
            // In a shard the positional output is this shard's small-variant file, which is why
            // --pre_output is refused. The two SV files are needed only while the SV detector is
            // on.
            inputs.output = output;
            if (!sv_disabled) {
                planOutput(name + " --sv_data_tmp_output", sv_strings[kSvDataOut]);
                planOutput(name + " --sv_mate_tmp_output", sv_strings[kSvMateOut]);
            }
        } else {
            // Here the three paths name results that already exist, so they are declared as inputs
            // and tested for reading, although the same options name outputs in a shard.
            if (inputs.output.empty() || sv_strings[kSvDataOut].empty() || sv_strings[kSvMateOut].empty())
                throw InvalidArgument(name + ": --sv_solver requires options " +
                                      "--pre_output -data_tmp_output --mate_tmp_output");
            for (const auto& [opt, path] : {std::pair{"--pre_output", inputs.output},
                                            {"--sv_data_tmp_output", sv_strings[kSvDataOut]},
                                            {"--sv_mate_tmp_output", sv_strings[kSvMateOut]}}) {
                planInput(name + " " + opt, path);
                if (!pathExists(path.c_str(), R_OK))
                    throw InvalidArgument(name + ": cannot read " + path + " given to " + opt);
            }
        }
        // Both modes work with files the user has named, so the paths for the later steps are
        // known already.
        pre_path = inputs.output;
        sv_data_path = sv_strings[kSvDataOut];
        sv_mate_path = sv_strings[kSvMateOut];
    } else if (sv_disabled) {
        // The small-variant detector writes the final output itself.
        inputs.output = output;
        pre_path = output;
    } else if (!inputs.output.empty()) {
        planOutput(name + " --pre_output", inputs.output);
    }
    // Read only once every path of the run is known not to clash.
    if (!inputs.dbsnp.empty() && !checkVcfContigs(context.reference, inputs.dbsnp, false))
        throw InvalidArgument(name + ": Contigs in vcf " + inputs.dbsnp + " are not compatible with reference");
    // Working names are built on the whole output name: "a.vcf" gives "a.vcf_sv.data" and
    // "a.vcf_pre.vcf.gz". The second is set only when no small-variant output was chosen and no
    // trace was asked for.
    sv_strings[kSvStem] = output + "_sv.data";
    if (inputs.output.empty() && inputs.trace_regions.empty()) inputs.pre_default = output + "_pre.vcf.gz";
    // The solver starts from stored results and needs neither detector. Otherwise the
    // small-variant detector is created even when its calling is disabled, and the SV detector
    // only when it is enabled.
    if (!sv_solver) {
        snv_detector = std::make_unique<ZIdizodivovaNovo>(context, "Ostrel", param, inputs);
        if (!sv_disabled)
            sv_detector = std::make_unique<ZUda>(context, "Ostrel", sv_param, sv_strings[kSvNormal],
                                                 sv_strings[kSvTumor], sv_strings[kSvStem], sv_strings[kSvDataOut],
                                                 sv_strings[kSvMateOut]);
    }
    modes |= 1u << kModeSharded;
}

void Ostrel::runMergeMode(const std::vector<std::string>& parts)
{
    planOutput(name + " output", output);
    for (const std::string& p : parts) planInput(name + " --merge", p);
    // VCF parts are handed to the writer in the order given on the command line; nothing here
    // sorts them or compares their positions. The SV files below take another route, which orders
    // records by contig.
    if (merge_mode == kMergeVcf) {
        GVCFWriter writer(name, VCFWriter::defaultParam());
        writer.open(output);
        for (const std::string& p : parts) writer.merge(p);
        writer.close();
        return;
    }
    VCFHeader header;
    // The first part alone supplies the header and the contig order for the joined file, so the
    // other parts are expected to agree with it.
    readVcfHeaderFile(parts[0], header);
    const std::map<std::string, std::vector<Contig>> groups = header.getContigs();
    std::fprintf(stderr, "hdr contig set size %d\n", static_cast<int>(groups.size()));
    // The groups are sorted by key and the first one is used. A header without contigs gives an
    // empty list instead of a read through begin() of an empty map.
    const std::vector<Contig> contigs = groups.empty() ? std::vector<Contig>{} : groups.begin()->second;
    const int threads = context.pool ? static_cast<int>(context.pool->num_threads()) : 1;
    // Without a pool the merge runs with one thread, and the lower bound keeps the count at 1 or
    // more whatever the pool reports.
    mergeSortedFiles("Ostrel", contigs, parts, output, &header, std::max(threads, 1), context.pool);
}

void Ostrel::summary(RunSummary& s)
{
    // A run that only lists its regions has no output file.
    if (!output.empty()) s["output file size"].push_back(std::to_string(fileSize(output.c_str())));
}

PEL_REGISTER_ALGO(Ostrel, "Ostrel", "Ostrel");
