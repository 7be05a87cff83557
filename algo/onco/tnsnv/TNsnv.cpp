/*
 * Sets up a tumour-normal calling run from its command line. The constructor parses the options,
 * declares input and output paths, and then takes one of two ways: with --merge it joins finished
 * pieces and is done, otherwise it builds the scoring tables and picks the sample indexes from the
 * read groups. The tables depend on the parsed parameters, so parsing has to come first. Bad
 * settings are reported by throwing InvalidArgument. The wiggle tracker here decides where a track
 * needs a new section.
 */
#include "algo/onco/tnsnv/TNsnv.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/compat/StringFunctions.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/Locus.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// The dbsnp row must stay first, because parseOptions reaches it as kOptions[0] for the short
// option 'd'. Rows with a null description are parsed like the rest, and the null name ends the
// table.
const OptionSpec kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"call_stats_out", 1, 0, "Call stats output file"},
    {"stdcov_out", 1, 0, "Standard coverage output file"},
    {"q20cov_out", 1, 0, "Q20 coverage output file"},
    {"power_out", 1, 0, "Power output file"},
    {"tumor_depth_out", 1, 0, "Tumor read depth output file"},
    {"normal_depth_out", 1, 0, "Normal read depth output file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"pon_sample", 1, 0, nullptr},
    {"out_only_pass", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumor LOD for candidate selection (default: 4.0)"},
    {"min_tumor_lod", 1, 0, "Minimum tumor LOD (default: 6.3)"},
    {"contamination_frac", 1, 0, "Estimated contamination fraction (default: 0.02)"},
    {"min_cell_mutation_frac", 1, 0, "Minimum fraction of mutated cells (default: 0)"},
    {"min_normal_lod", 1, 0, "Minimum normal LOD (default: 2.2)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normal LOD at dbSNP locus (default: 5.5)"},
    {"min_normal_allele_frac", 1, 0, "Minimum normal allele fraction (default: 0)"},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumor allele frac (default: 0.005)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 5)"},
    {"max_indel", 1, 0, "Maximum number of reads with nearby indel (default: 3)"},
    {"max_read_clip_frac", 1, 0, "Maximum ratio of softclip reads (default: 0.3)"},
    {"max_mapq0_frac", 1, 0, "Maximum ratio of mapqual 0 reads (default: 0.5)"},
    {"min_pir_median", 1, 0, "Minimum median of in-read-offset (default: 10.)"},
    {"min_pir_mad", 1, 0, "Minimum MAD of in-read-offset (default: 3.)"},
    {"max_alt_mapq", 1, 0, "Minimum tumor max mapqual of alt allele reads\n(default: 20)"},
    {"max_normal_alt_cnt", 1, 0, "Maximum number of normal alt allele reads (default: 2)"},
    {"max_normal_alt_qsum", 1, 0, "Maximum normal alt allele qual score sum (default: 20)"},
    {"max_normal_alt_frac", 1, 0, "Maximum normal alt allele fraction (default: 0.03)"},
    {"power_allele_frac", 1, 0, "Allele frac used in power calc (default: 0.3)"},
    {"out_all_locus", 0, 0, nullptr},
    {"out_all_allele", 0, 0, nullptr},
    {"verbose_wiggle_file", 0, 0, nullptr},
    {"more_info_in_vcf", 0, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"merge_vcf", 0, 0, nullptr},
    {"merge_txt", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Option name -> output index of the text outputs.
struct OutputOption {
    const char* name;
    int index;
};
// The VCF has no entry here, since its path is the first positional argument and not an option.
const OutputOption kOutputOptions[] = {
    {"call_stats_out", TNsnv::kCallStats}, {"stdcov_out", TNsnv::kStdCov},
    {"q20cov_out", TNsnv::kQ20Cov},         {"power_out", TNsnv::kPower},
    {"tumor_depth_out", TNsnv::kTumorDepth}, {"normal_depth_out", TNsnv::kNormalDepth},
};

} // namespace

// A return of true also moves nextPosition to pos itself, not past it. After update("chr1", 100) a
// second call at 100 returns false, and one at 101 returns true unless nextPosition has been
// advanced to 101 in between.
bool WiggleTracker::update(const std::string& contig, int32_t pos)
{
    // The first call fixes where the track begins; firstContig and firstPosition are not touched
    // by later calls.
    if (firstPending) {
        firstContig = lastContig = contig;
        firstPosition = nextPosition = pos;
        firstPending = false;
        return true;
    }
    if (contig != lastContig) {
        lastContig = contig;
        nextPosition = pos;
        return true;
    }
    // A jump in either direction starts a section, as the test is for equality and not for order.
    if (pos == nextPosition) return false;
    nextPosition = pos;
    return true;
}

const OptionSpec* TNsnv::optionTable() { return kOptions; }

// Works on a fresh Options, so whatever is not given keeps its default. The options are handled in
// command-line order, and the checks that depend on several of them wait until the loop has ended.
TNsnv::Options TNsnv::parseOptions(const std::string& algo, int argc, char** argv)
{
    Options o;
    Param& p = o.param;
    OptionSet set(kOptions);
    int index = 0;
    for (int c; (c = set.parse(argc, argv, &index)) != -1;) {
        const OptionSpec* row = nullptr;
        // The parser returns 'd' for dbsnp and 0 for an option without a short letter, whose row
        // is then given by index. Anything else is refused.
        if (c == 'd')
            row = &kOptions[0];
        else if (c == 0)
            row = &set.rows()[static_cast<size_t>(index)];
        else
            throw InvalidArgument(algo + ": unknown option ");
        const std::string opt = row->name;
        // optarg is read only for rows that take an argument; flags get an empty value.
        const std::string value = row->hasArg ? optarg : "";
        const char* arg = value.c_str();
        auto invalid = [&] { return InvalidArgument(algo + ": invalid " + opt + " " + value); };
        // Both bounds are inclusive. The handlers name the option and its text when they throw, so
        // the message shows what was typed.
        auto integer = [&](int32_t& out, long long low, long long high) {
            if (!parseIntStrict(arg, low, high, out)) throw invalid();
        };
        auto number = [&](double& out, double low, double high) {
            double v = 0;
            if (!parseDoubleStrict(arg, v) || v < low || v > high) throw invalid();
            out = v;
        };
        // The range is checked in double before narrowing, so a value just above 1 is refused and
        // not rounded to 1 first.
        auto single = [&](float& out, double low, double high) {
            double v = 0;
            number(v, low, high);
            out = static_cast<float>(v);
        };
        // With infinite bounds the range test cannot fail, so for such options only the number's
        // syntax is checked.
        constexpr double kAny = HUGE_VAL;
        if (opt == "dbsnp") {
            o.dbsnp = value;
        } else if (opt == "normal_sample") {
            o.normal_sample = value;
        } else if (opt == "tumor_sample" || opt == "pon_sample") {
            // Both names fill the same field, so the later of the two on the command line wins.
            o.tumor_sample = value;
        } else if (opt == "cosmic") {
            o.cosmic.push_back(value);
        } else if (opt == "pon") {
            o.pon.push_back(value);
        } else if (opt == "detect_pon") {
            p.detect_pon = true;
        } else if (opt == "out_only_pass") {
            p.out_only_pass = true;
        } else if (opt == "min_init_tumor_lod") {
            single(p.min_init_tumor_lod, -kAny, kAny);
        } else if (opt == "min_tumor_lod") {
            single(p.min_tumor_lod, -kAny, kAny);
        } else if (opt == "contamination_frac") {
            single(p.contamination_frac, 0, 1);
        } else if (opt == "min_cell_mutation_frac") {
            single(p.min_cell_mutation_frac, 0, 1);
        } else if (opt == "min_normal_lod") {
            // Stored without narrowing, so typing 2.2 is not quite the default: 2.2f widened to
            // double is about 2.20000005.
            number(p.min_normal_lod, -kAny, kAny);
        } else if (opt == "min_strand_bias_lod") {
            single(p.min_strand_bias_lod, -kAny, kAny);
        } else if (opt == "min_strand_bias_power") {
            single(p.min_strand_bias_power, 0, 1);
        } else if (opt == "min_dbsnp_normal_lod") {
            single(p.min_dbsnp_normal_lod, -kAny, kAny);
        } else if (opt == "min_normal_allele_frac") {
            single(p.min_normal_allele_frac, 0, 1);
        } else if (opt == "min_tumor_allele_frac") {
            single(p.min_tumor_allele_frac, 0, 1);
        } else if (opt == "min_base_qual") {
            integer(p.min_base_qual, 0, 255);
        } else if (opt == "max_indel") {
            integer(p.max_indel, 0, INT32_MAX);
        } else if (opt == "max_read_clip_frac") {
            single(p.max_read_clip_frac, 0, 1);
        } else if (opt == "max_mapq0_frac") {
            single(p.max_mapq0_frac, 0, 1);
        } else if (opt == "min_pir_median") {
            number(p.min_pir_median, -kAny, kAny);
        } else if (opt == "min_pir_mad") {
            number(p.min_pir_mad, -kAny, kAny);
        } else if (opt == "max_alt_mapq") {
            // The target is a uint8_t, so the value is parsed into an int32_t first; the 0 to 255
            // range makes the cast lossless.
            int32_t v = 0;
            integer(v, 0, 255);
            p.max_alt_mapq = static_cast<uint8_t>(v);
        } else if (opt == "max_normal_alt_cnt") {
            integer(p.max_normal_alt_cnt, 0, INT32_MAX);
        } else if (opt == "max_normal_alt_qsum") {
            integer(p.max_normal_alt_qsum, 0, INT32_MAX);
        } else if (opt == "max_normal_alt_frac") {
            number(p.max_normal_alt_frac, 0, 1);
        } else if (opt == "power_allele_frac") {
            number(p.power_allele_frac, 0, 1);
        } else if (opt == "out_all_locus") {
            p.out_all_locus = true;
        } else if (opt == "out_all_allele") {
            p.out_all_allele = true;
        } else if (opt == "verbose_wiggle_file") {
            p.verbose_wiggle_file = true;
        } else if (opt == "more_info_in_vcf") {
            p.more_info_in_vcf = true;
        } else if (opt == "merge") {
            o.merge = true;
        } else if (opt == "merge_vcf") {
            // This only picks how pieces are joined and has no effect without --merge. If both
            // kinds are given, the later one wins.
            o.mergeKind = kMergeVcf;
        } else if (opt == "merge_txt") {
            o.mergeKind = kMergeTxt;
        } else if (opt == "read_flag_mask") {
            // The mask reached so far is passed in, so the result is built on the current bits and
            // not on zero.
            p.read_flag_mask = static_cast<int32_t>(parseReadFlagMask(static_cast<uint32_t>(p.read_flag_mask), arg,
                                                                   static_cast<uint32_t>(p.readFlagMaskBase)));
        } else {
            // What is left are the text outputs, matched by name. A table row with neither a
            // branch above nor an entry in kOutputOptions would be accepted and silently ignored,
            // so a new option needs one of them.
            for (const OutputOption& out : kOutputOptions)
                if (opt == out.name) o.outputs[static_cast<size_t>(out.index)] = value;
        }
    }
    for (int i = optind; i < argc; ++i) o.positional.emplace_back(argv[i]);
    if (o.positional.empty()) throw InvalidArgument(algo + ": missing output file");
    // Only a merge may have more than one positional argument, the further ones being its pieces.
    if (!o.merge && o.positional.size() > 1) throw InvalidArgument(algo + ": extra argument after output");
    o.outputs[kVcf] = o.positional[0];
    // Computed after the loop so that the order of the two options does not matter. With the
    // defaults 0 and 0.02 the floor is 0.02.
    p.contaminationFloor = static_cast<float>(std::max(p.min_cell_mutation_frac, p.contamination_frac));
    return o;
}

// Walks the read groups once and settles at most one index for each role. With detectPon every
// group counts as tumour: a given tumour name is kept but not compared, a second sample index is
// an error, and asking for a normal sample as well always ends in an exception.
TNsnv::SampleChoice TNsnv::chooseSamples(const std::string& algo, const std::vector<ReadGroupSample>& groups,
                                         bool detectPon, const std::string& tumorName, const std::string& normalName)
{
    SampleChoice c;
    c.tumorName = tumorName;
    bool unused = false;
    for (const auto& [sm, index] : groups) {
        // Several read groups may share a sample, so groups (T, 0), (T, 0), (N, 1) are fine. The
        // index >= 0 test matters because -1 also marks a role not yet filled; without it a group
        // with index -1 would be skipped as already chosen.
        if (index >= 0 && (index == c.tumor || index == c.normal)) continue;
        // A read group without SM matches no name.
        const bool isTumor = detectPon || (sm && tumorName == sm);
        // The tumour name is tested first, so if both names are the same the group becomes the
        // tumour and the normal is later reported as not present.
        if (!isTumor) {
            if (sm && !normalName.empty() && normalName == sm) {
                if (c.normal != -1) throw InvalidArgument(algo + ": multiple normal sample id");
                c.normal = index;
            } else {
                // Only noted here and thrown last, so a mistyped sample name is reported as
                // missing and not as an unused tag.
                unused = true;
            }
            continue;
        }
        if (c.tumor != -1) throw InvalidArgument(algo + ": multiple tumor sample id");
        c.tumor = index;
        if (c.tumorName.empty() && sm) c.tumorName = sm;
    }
    if (c.tumor == -1)
        throw InvalidArgument(algo + ": tumor sample SM tag \"" + c.tumorName + "\" is not present in the bam file");
    if (!normalName.empty() && c.normal == -1)
        throw InvalidArgument(algo + ": normal sample SM tag \"" + normalName + "\" is not present in the bam file");
    if (unused) throw InvalidArgument(algo + ": the input bam file has SM tags that are not being used");
    return c;
}

// Null text gives level 0 and no loci, and text without '#' gives level 1. For example
// "chr1:100-200#2" gives level 2 and one locus.
TNsnv::DebugSetting TNsnv::parseDebugLoci(const char* text)
{
    DebugSetting d;
    if (!text) return d;
    d.level = 1;
    // A copy: the region parser cuts its text, and the environment's must stay.
    std::string value = text;
    const size_t hash = value.find('#');
    if (hash != std::string::npos) {
        long long level = 0;
        // A level that is no number is refused rather than read as 0.
        if (!parseIntStrict(value.c_str() + hash + 1, INT32_MIN, INT32_MAX, level))
            throw InvalidArgument("TNsnv: invalid dbgloc level " + value.substr(hash + 1));
        d.level = static_cast<int>(level);
        // The level is cut off before the split, or the last locus would carry it into the region
        // parser.
        value.resize(hash);
    }
    for (std::string copy : splitString(value, ',')) {
        Locus l;
        if (copy.empty() || !Locus::parse(l, copy.data())) continue;
        d.loci.push_back(DebugLocus{l.contig, l.start, l.end});
    }
    return d;
}

void TNsnv::addCommandLine(int argc, char** argv)
{
    addCommandLineEntry(header, name, algoCommandLine(context.commandLine, argc, argv));
}

// Needs the final param, since the gates, LOD thresholds and contamination floor are baked into
// the tables; a parameter changed afterwards would not reach them.
void TNsnv::buildTables()
{
    const double f0 = param.contaminationFloor;
    tables.init(param.min_base_qual);
    const int n = param.powerTableSize;
    tumorPower.init(n, param.errorRate, f0, param.min_tumor_lod, param.power_allele_frac, 1);
    strandPower.init(n, param.errorRate, 0, param.min_strand_bias_lod, 1);
    normalPower.init(n, param.errorRate, param.min_normal_lod);
    dbsnpNormalPower.init(n, param.errorRate, param.min_dbsnp_normal_lod);
    // The two caches differ only in the allele share. At x = 0.5 both alleles of a heterozygote
    // weigh the same; with a floor of 0.02 the reference allele weighs 0.98 and the other 0.02. A
    // second argument of 0 turns the extra error layer off.
    diploidCache.init(0.5, 0);
    contaminationCache.init(f0, 0);
}

TNsnv::TNsnv(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    addCommandLine(argc, argv);
    OptionSet usage(kOptions);
    // When usage is shown the object stays bare: no options parsed, no mode bit set, no tables
    // built and no samples chosen.
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  usage))
        return;
    // Assigned in place, so param, a reference into options, sees the parsed values.
    options = parseOptions(name, argc, argv);

    // Two outputs on one file, or an output on an input, are refused before
    // anything is written.
    const std::vector<std::string>& pos = options.positional;
    if (!options.dbsnp.empty()) planInput(name + " --dbsnp", options.dbsnp);
    for (const std::string& p : options.cosmic) planInput(name + " --cosmic", p);
    for (const std::string& p : options.pon) planInput(name + " --pon", p);
    planOutput(name + " output", pos[0]);
    for (const OutputOption& out : kOutputOptions) {
        const std::string& path = options.outputs[static_cast<size_t>(out.index)];
        // The text outputs are left out for a merge, which is handed only the positional output
        // and its pieces.
        if (!path.empty() && !options.merge) planOutput(name + " --" + out.name, path);
    }

    if (options.merge) {
        // A merge works on finished files alone, so it is refused in any other mode.
        if (ctx.mode != kModeNonTraversal)
            throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        if (pos.size() < 2) throw InvalidArgument(name + ": no partial files for merge");
        for (size_t i = 1; i < pos.size(); ++i) planInput(name + " --merge", pos[i]);
        modes |= 1u << kModeNonTraversal;
        // Position 0 is the output, so the pieces start at 1 and keep their command-line order.
        const std::vector<std::string> pieces(pos.begin() + 1, pos.end());
        if (options.mergeKind == kMergeTxt)
            mergeTextFiles(pos[0], pieces);
        else
            mergeVcfFiles(pos[0], pieces);
        // The join is complete at this point, inside the constructor, so the reference, reads,
        // tables and samples are not needed.
        return;
    }

    // The case with both inputs missing is tested first, so that its message names both.
    if (!ctx.reference && !ctx.reads)
        throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
    modes |= 1u << kModeSharded;

    buildTables();
    debug = parseDebugLoci(std::getenv("dbgloc"));

    const ReadFileHeader* h = readCacheOf(ctx)->header();
    std::vector<ReadGroupSample> groups;
    // The groups only borrow the SM pointers from the header; chooseSamples copies the one name it
    // keeps into a string.
    for (const ReadGroup& rg : h->readGroups) groups.emplace_back(rg.sample, rg.sampleIndex);
    chosen = chooseSamples(name, groups, param.detect_pon, options.tumor_sample, options.normal_sample);
}

// The object can be destroyed before init has opened anything, as after usage or an exception
// elsewhere, so closeOutputs must accept outputs that were never opened.
TNsnv::~TNsnv() { closeOutputs(); }

// The engine is given a pointer back to this object, whose tables and settings it reads, so the
// caller must outlive its engines.
Algo::Engine* TNsnv::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

PEL_REGISTER_ALGO(TNsnv, "TNsnv", "");
