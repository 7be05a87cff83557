/*
 * Turns a somatic caller's command line into checked settings and sets up, merges and closes a
 * run. Options become one settings object that the constructor uses to plan paths, pick the
 * samples and build the pair HMM; init then adds the read filters, opens the resources, fills the
 * header and opens the outputs. Engines made by newEngine deliver per-shard results to merge,
 * which passes the variant part to the base class and sums the callable count. finish writes that
 * sum beside the VCF. A --merge run takes a shorter path: the constructor stores a handler, init
 * runs it and returns, and finish sums the statistics of the pieces instead.
 */
#include "algo/onco/vudizivodava2/VUdizivodava2.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "algo/align/pairhmm/PairHMM.h"
#include "algo/assembler/assemblers/RegionAssembly.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/core/ReadFilterChain.h"
#include "algo/onco/model/SomaticLikelihoodModel.h"
#include "algo/vcall/base/CallerPaths.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/BamHeaderOut.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/Locus.h"

namespace {

Logger logger("VUdizivodava2");

// Each row gives a name, whether a value follows, and a help text or null; the row with a null
// name ends the table. The table alone does not give an option its effect: parseOptions matches
// the name again, so a new option needs a row here and a branch there. With a row but no branch it
// would be accepted and then ignored. Numeric options also need an entry in numericSettings to
// take part in the final check.
const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, nullptr},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph. 0 means adaptive \npruning (default: 0)"},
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
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"germline_vcf", 1, 0, "Germline VCF file contains allele frequency"},
    {"default_af", 1, 0,
     "Default allele frequency if allele is not found in germline vcf\n(default: 1e-6 for tumor-normal, 5e-8 for tumor-only)"},
    {"max_germline_af", 1, 0, "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"call_pon_sites", 0, 0, "Call candidates even in the PoN"},
    {"detect_pon", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 2.0)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD to emit (default: 3.0)"},
    {"tumor_contamination_frac", 1, 0, nullptr},
    {"normal_contamination_frac", 1, 0, nullptr},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"min_map_qual", 1, 0, nullptr},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"max_mnp_distance", 1, 0, nullptr},
    {"independent_mates", 1, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"prune_init_err", 1, 0, nullptr},
    {"prune_min_lod", 1, 0, nullptr},
    {"prune_min_seed_lod", 1, 0, nullptr},
    {"prune_max_variants", 1, 0, nullptr},
    {"callable_depth", 1, 0, "Minimum depth to be considered callable for output \nstatistics (default 10)"},
    {"trim_itr_errors", 1, 0, nullptr},
    {"given", 1, 0, "Call the variants given in a vcf file, in addition to others"},
    {"given_include_all", 1, 0, nullptr},
    {"call_germline_sites", 0, 0, "Call candidates even at germline sites"},
    {"min_read_len", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The diagnostic loci of this caller, set by the checks before any engine
// thread starts and only read afterwards; an empty list means every locus.
onco::DebugLoci& debugLoci()
{
    // Being local to the function, the list is built at the first call, and C++ guards that
    // construction against concurrent first calls. The guard does not extend to parse, which
    // changes the list later; hence the rule that parsing comes before the engine threads.
    static onco::DebugLoci list(true);
    return list;
}

} // namespace

const OptionSpec* VUdizivodava2::optionTable() { return kOptions; }

// Works in two passes: the first collects raw texts by option name, the second converts them into
// typed fields. Conversion therefore starts only after the whole command line has been scanned, so
// an unknown option is reported before a malformed value, whatever their order on the line.
VUdizivodava2::Options VUdizivodava2::parseOptions(const std::string& algo, int argc, char** argv)
{
    Options o;
    Param& p = o.param;
    OptionSet set(kOptions);
    // The last value of each option, except that every --pon is kept.
    std::map<std::string, std::string> values;
    int index = 0;
    // The parser returns -1 at the end and 0 for an option of the table, leaving the row number in
    // index. Any other code is refused, so index is used as a row number only when it was set for
    // this option.
    for (int c; (c = set.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(algo + ": unknown option ");
        const OptionSpec& row = set.rows()[static_cast<size_t>(index)];
        // optarg is read only for rows that take a value, since getopt leaves it null for the
        // others and a std::string must not be built from a null pointer. A plain switch is stored
        // as an empty text, and its presence in the map is what counts.
        const std::string arg = row.hasArg ? optarg : "";
        if (std::strcmp(row.name, "pon") == 0)
            o.pon.push_back(arg);
        else
            values[row.name] = arg;
    }
    // Once parsing has ended, optind is the index of the first argument that is not an option. The
    // order of the operands is kept because it has meaning: the first is the output, and in a
    // merge the rest are the pieces.
    for (int i = optind; i < argc; ++i) o.positional.emplace_back(argv[i]);

    // The map iterates in name order, not in command-line order. Branches that write the same
    // field would therefore be settled by the spelling of their names, so keep each field under
    // one option. With several bad values, the one whose option name sorts first is reported.
    for (const auto& [opt, value] : values) {
        const onco::OptionValue v{algo, opt, value};
        auto integer = [&](int32_t& out) { v.integer(out); };
        auto number = [&](double& out) { v.number(out); };
        auto single = [&](float& out) { v.single(out); };
        auto flag = [&](bool& out) { v.onOff(out); };
        // The empty body is deliberate: the call has already stored the value when it returns
        // true, and the chain below is skipped. When it returns false the option is not one of the
        // feature graph's and is matched by name.
        if (onco::parseFeatureGraphOption(v, p.fg)) {
        } else if (opt == "min_base_qual") {
            integer(p.minBaseQualAssembly);
            // One option drives two thresholds, the one for assembly and the one for clipping, so
            // the two stay equal when it is given.
            p.minBaseQualClip = p.minBaseQualAssembly;
        } else if (opt == "pcr_indel_model") {
            onco::parsePcrIndelModel(v, p.pcrIndelModel, p.pcrIndelTable);
        } else if (opt == "phasing") {
            flag(p.phasing);
        } else if (opt == "phmm_chunk_size") {
            integer(p.phmmChunkSize);
        } else if (opt == "phmm_param") {
            p.phmmParam = value;
        } else if (opt == "prune_factor") {
            integer(p.pruneFactor);
            // Zero is a mode, not a threshold: a factor of 0 turns adaptive pruning on, while 3
            // turns it off and is used as given. Both fields must change together.
            p.adaptivePruning = p.pruneFactor == 0;
        } else if (opt == "assemble_mode") {
            onco::parseAssembleMode(v, p.assembleMode);
        } else if (opt == "resample_depth") {
            integer(p.resampleDepth);
        } else if (opt == "resample_read_len") {
            integer(p.resampleReadLen);
        } else if (opt == "normal_sample") {
            o.normalSample = value;
        } else if (opt == "tumor_sample") {
            o.tumorSample = value;
        } else if (opt == "germline_vcf") {
            o.germlineVcf = value;
        } else if (opt == "default_af") {
            double af = 0;
            number(af);
            // The tumour-normal and tumour-only defaults differ until this option is given; then
            // both take the one value, since the kind of run is not yet known here. Parsing into a
            // local first means both fields get the same converted number.
            p.defaultAfTumorNormal = p.defaultAfTumorOnly = af;
        } else if (opt == "max_germline_af") {
            number(p.maxGermlineAf);
        } else if (opt == "call_pon_sites") {
            p.callPonSites = true;
        } else if (opt == "detect_pon") {
            p.detectPon = true;
        } else if (opt == "min_init_tumor_lod") {
            single(p.minInitTumorLod);
        } else if (opt == "min_normal_lod") {
            single(p.minNormalLod);
        } else if (opt == "min_tumor_lod") {
            number(p.minTumorLod);
        } else if (opt == "tumor_contamination_frac") {
            number(p.tumorContaminationFrac);
        } else if (opt == "normal_contamination_frac") {
            number(p.normalContaminationFrac);
        } else if (opt == "contamination_downsample_mode") {
            integer(p.contaminationDownsampleMode);
        } else if (opt == "kmer_sizes") {
            onco::parseKmerSizeList(v, p.kmerSizes);
        } else if (opt == "min_map_qual") {
            integer(p.minMapQual);
            // The feature graph settings hold their own copy of the mapping quality limit, so it
            // is updated here to keep the graph in step with the read filter that init sets up.
            p.fg.minMapQual = p.minMapQual;
        } else if (opt == "output_original_names" || opt == "filter_t_alt_frac") {
            // These names are in the table, so the parser accepts them; the refusal has to happen
            // here.
            throw InvalidArgument(algo + ": unknown option");
        } else if (opt == "max_error_per_read") {
            number(p.maxErrorPerRead);
        } else if (opt == "max_mnp_distance") {
            integer(p.maxMnpDistance);
            // Negative distances are raised to 0 before checkSettings runs, so -3 reaches the
            // check as 0 and is not judged as a negative number.
            if (p.maxMnpDistance < 0) p.maxMnpDistance = 0;
        } else if (opt == "independent_mates") {
            flag(p.independentMates);
        } else if (opt == "merge") {
            o.merge = true;
        } else if (opt == "read_flag_mask") {
            p.readFlagMaskText = value;
        } else if (opt == "bam_output") {
            o.bamOutput = value;
        } else if (opt == "trim_soft_clip") {
            // Sets the lowest bit and leaves other bits of clipFlags as they were.
            p.clipFlags |= 1;
        } else if (opt == "prune_init_err") {
            number(p.pruneInitErr);
        } else if (opt == "prune_min_lod") {
            number(p.pruneMinLod);
        } else if (opt == "prune_min_seed_lod") {
            number(p.pruneMinSeedLod);
        } else if (opt == "prune_max_variants") {
            integer(p.pruneMaxVariants);
        } else if (opt == "callable_depth") {
            integer(p.callableDepth);
        } else if (opt == "trim_itr_errors") {
            integer(o.trimItrErrors);
        } else if (opt == "given") {
            o.given = value;
        } else if (opt == "given_include_all") {
            flag(p.givenIncludeAll);
        } else if (opt == "call_germline_sites") {
            p.callGermlineSites = true;
        } else if (opt == "min_read_len") {
            integer(p.minReadLen);
        }
    }
    // Checked once at the end, so that defaults are examined along with given values, and after
    // adjustments such as the clamp of the MNP distance.
    onco::checkSettings(algo, numericSettings(o));
    return o;
}

// Flattens the settings into pairs of option name and number so that one routine can check them.
// Switches become 1 or 0. default_af is listed twice because two fields stand behind that option,
// and either could hold a value of its own.
std::vector<onco::NumericSetting> VUdizivodava2::numericSettings(const Options& o)
{
    const Param& p = o.param;
    std::vector<onco::NumericSetting> s = {
        {"min_base_qual", double(p.minBaseQualAssembly)},
        {"phasing", p.phasing ? 1.0 : 0.0},
        {"phmm_chunk_size", double(p.phmmChunkSize)},
        {"prune_factor", double(p.pruneFactor)},
        {"assemble_mode", double(p.assembleMode)},
        {"resample_depth", double(p.resampleDepth)},
        {"resample_read_len", double(p.resampleReadLen)},
        {"default_af", p.defaultAfTumorNormal},
        {"default_af", p.defaultAfTumorOnly},
        {"max_germline_af", p.maxGermlineAf},
        {"min_init_tumor_lod", double(p.minInitTumorLod)},
        {"min_normal_lod", double(p.minNormalLod)},
        {"min_tumor_lod", p.minTumorLod},
        {"tumor_contamination_frac", p.tumorContaminationFrac},
        {"normal_contamination_frac", p.normalContaminationFrac},
        {"contamination_downsample_mode", double(p.contaminationDownsampleMode)},
        {"min_map_qual", double(p.minMapQual)},
        {"max_error_per_read", p.maxErrorPerRead},
        {"max_mnp_distance", double(p.maxMnpDistance)},
        {"independent_mates", p.independentMates ? 1.0 : 0.0},
        {"prune_init_err", p.pruneInitErr},
        {"prune_min_lod", p.pruneMinLod},
        {"prune_min_seed_lod", p.pruneMinSeedLod},
        {"prune_max_variants", double(p.pruneMaxVariants)},
        {"callable_depth", double(p.callableDepth)},
        {"trim_itr_errors", double(o.trimItrErrors)},
        {"given_include_all", p.givenIncludeAll ? 1.0 : 0.0},
        {"min_read_len", double(p.minReadLen)},
    };
    onco::addFeatureGraphSettings(p.fg, s);
    // A list option yields one entry per element under the same name: sizes 10 and 25 give two
    // kmer_sizes entries, each checked separately.
    for (int32_t k : p.kmerSizes) s.push_back({"kmer_sizes", double(k)});
    return s;
}

VUdizivodava2::SampleChoice VUdizivodava2::chooseSamples(const std::string& algo,
                                                         const std::vector<ReadGroupSample>& groups, bool detectPon,
                                                         const std::string& tumorName, const std::string& normalName)
{
    return onco::chooseSamples(algo, groups, detectPon, tumorName, normalName);
}

void VUdizivodava2::parseDebugLoci(const char* text) { debugLoci().parse(text); }

int VUdizivodava2::debugLevel(const char* contig, uint32_t start, uint32_t end)
{
    return debugLoci().level(contig, start, end);
}

int VUdizivodava2::debugLevelSetting() { return debugLoci().setting(); }

// The order of the steps matters: options are parsed first, then annotations are chosen, paths
// planned and resources compared with the reference, and only then is the run's input examined.
// After a usage request it returns before any of this, so the fields set below keep their initial
// values.
VUdizivodava2::VUdizivodava2(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv)
{
    addCommandLine(argc, argv);
    OptionSet usage(kOptions);
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  usage))
        return;

    const std::string commandLine = buildCommandLine(ctx.commandLine, argc, argv);
    options = parseOptions(name, argc, argv);

    for (const char* a : {"DP", "AS_SB_TABLE", "MBQ", "MFRL", "MMQ", "MPOS", "POPAF", "RPA", "RU", "STR"})
        addInfoAnnotation(a);
    for (const char* a : {"AS_FS", "FS", "AS_SOR", "SOR", "AC", "AF", "AN", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "GERMQ",
                          "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff",
                          "ExcessHet"})
        removeInfoAnnotation(a);
    for (const char* a : {"AD", "DP", "F1R2", "F2R1", "SB"}) addFormatAnnotation(a);
    for (const char* a : {"MBQ", "MFRL", "MMQ", "MPOS"}) removeFormatAnnotation(a);
    // The three phasing columns go together: they are added or removed as a group, so a record
    // never has only some of them by default.
    for (const char* a : {"PID", "PGT", "PS"}) {
        if (param.phasing)
            addFormatAnnotation(a);
        else
            removeFormatAnnotation(a);
    }

    const std::vector<std::string>& pos = options.positional;
    if (pos.empty()) throw InvalidArgument(name + ": missing output file");
    // Extra operands are an error except in a merge, where they name the pieces.
    if (!options.merge && pos.size() > 1) throw InvalidArgument(name + ": extra argument after output");
    output = pos[0];
    planCallerPaths(name, output, "", options.given, options.bamOutput);
    // The statistics file is planned like the VCF because finish writes it under this same derived
    // name, for example out.vcf.gz.stats for out.vcf.gz. Change the suffix here, in the merge
    // inputs below and in finish together.
    planOutput(name + " statistics", output + ".stats");
    if (!options.germlineVcf.empty()) planInput(name + " --germline_vcf", options.germlineVcf);
    for (const std::string& p : options.pon) planInput(name + " --pon", p);
    if (!param.pcrIndelTable.empty()) planInput(name + " --pcr_indel_model", param.pcrIndelTable);
    if (options.merge)
        for (size_t i = 1; i < pos.size(); ++i) {
            planInput(name + " --merge", pos[i]);
            planInput(name + " --merge", pos[i] + ".stats");
        }
    // Opened by init; a resource on other contigs is refused now, once no
    // path of the run clashes with another.
    if (!options.germlineVcf.empty()) onco::checkResourceContigs(name, options.germlineVcf, ctx.reference);
    for (const std::string& p : options.pon) onco::checkResourceContigs(name, p, ctx.reference, true);
    // This branch comes before the checks for reference and reads, since a merge has neither. It
    // leaves the sample choice, the pair HMM and the given-variant reader unset, which is why init
    // must return early in the same mode.
    if (options.merge) {
        if (ctx.mode != kModeNonTraversal)
            throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        if (pos.size() < 2) throw InvalidArgument(name + ": no partial files for merge");
        // Operand 0 is the output, so out.vcf a.vcf b.vcf gives the parts a.vcf and b.vcf. The
        // handler copies the list because it runs from init, after this local has gone.
        std::vector<std::string> parts(pos.begin() + 1, pos.end());
        mergeHandler = [this, parts] { mergePartials(parts); };
        return;
    }

    if (!options.given.empty()) {
        given = options.given;
        givenReader = openVcf(given);
    }
    param.readFlagMask =
        parseReadFlagMask(param.readFlagMask, param.readFlagMaskText.c_str(), param.fixedReadFlags);

    // The three tests together tell apart a missing reference, both missing, and missing reads.
    // The first must precede the second, which tests the reference alone and would otherwise claim
    // that the reads are missing too.
    if (!ctx.reference && ctx.reads) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!ctx.reference)
        throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));

    // getenv gives null when the variable is not set, and that pointer is passed on unchanged.
    parseDebugLoci(std::getenv("dbgloc"));

    const ReadFileHeader* h = readCacheOf(ctx)->header();
    std::vector<ReadGroupSample> groups;
    for (const ReadGroup& rg : h->readGroups) groups.emplace_back(rg.sample, rg.sampleIndex);
    // addHeaderLines later relies on this choice for the VCF columns; a negative normal index
    // there means a run without a normal sample.
    chosen = chooseSamples(name, groups, param.detectPon, options.tumorSample, options.normalSample);

    // A table file takes precedence over the named model. The symmetrical cap is set before the
    // user's own parameters are applied, so keep that order if the user's text is to have the last
    // word.
    phmm = param.pcrIndelTable.empty() ? std::make_unique<PairHMM>(param.pcrIndelModel)
                                       : std::make_unique<PairHMM>(param.pcrIndelTable);
    (void)phmm->setParams({{"useSymmetricalCap", 1.0}});
    if (!param.phmmParam.empty()) applyPairHMMSettings(*phmm, param.phmmParam);

    // Bit 3 of the assembly mode carries this switch: mode 12 (8 + 4) turns it on, mode 7 does
    // not.
    trimFlag2 = (param.assembleMode & 8) != 0;
    // Only the writer and its header are prepared here; the file is opened in init. A null hapBam
    // stands for no BAM output, and init, merge and finish test it before use.
    if (!options.bamOutput.empty()) {
        OutputHeaderSpec spec;
        spec.header = h;
        addProgram(spec, "pelorath-" + name, commandLine, "");
        hapBam = std::make_unique<HapBamWriter>(spec, ReadWriter::Options{});
    }
    callableTotal = 0;
}

VUdizivodava2::~VUdizivodava2() = default;

void VUdizivodava2::addHeaderLines()
{
    header.addFormat("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
    header.addFormat("GT", "1", "String", "\"Genotype\"");
    header.addFormat("PS", "1", "Integer", "\"Phasing set (typically the position of the first variant in the set)\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("NALOD", "A", "Float",
                   "\"Negative log 10 odds of artifact in normal with same allele fraction as tumor\"");
    header.addInfo("NLOD", "A", "Float", "\"Normal log 10 likelihood ratio of diploid het or hom alt genotypes\"");
    header.addInfo("PON", "0", "Flag", "\"site found in panel of normals\"");
    header.addInfo("POPAF", "A", "Float", "\"negative log 10 population allele frequencies of alt alleles\"");
    header.addInfo("TLOD", "A", "Float", "\"Log 10 likelihood ratio score of variant existing versus not existing\"");

    std::vector<std::pair<std::string, int>> columns;
    auto append = [&](const std::string& sample, int index) { columns.emplace_back(sample, index); };
    const std::string& tumor = chosen.tumorName;
    // Without a normal there is one column and no normal_sample line. With one, the columns follow
    // byte order of the names: NORMAL precedes TUMOR, but a tumour called A1 precedes NORMAL, and
    // capitals sort before small letters. Each name travels with its sample index, so reordering
    // the columns cannot swap the samples' data.
    if (chosen.normal < 0) {
        append(tumor, chosen.tumor);
        header.addLine("tumor_sample", tumor);
    } else {
        const std::string normal = options.normalSample.empty() ? "NORMAL" : options.normalSample;
        if (normal < tumor) {
            append(normal, chosen.normal);
            append(tumor, chosen.tumor);
        } else {
            append(tumor, chosen.tumor);
            append(normal, chosen.normal);
        }
        header.addLine("tumor_sample", tumor);
        header.addLine("normal_sample", normal);
    }
    onco::setSampleColumns(*this, columns);
}

void VUdizivodava2::init()
{
    if (context.mode == kModeHelp) return;
    modes |= 1u << kModeSharded | 1u << kModeNonTraversal;
    Algo::init();
    // A merge does its work here and returns, since the filters, resource readers and outputs
    // below belong to a run over reads.
    if (context.mode == kModeNonTraversal) {
        mergeHandler();
        return;
    }
    filters = std::make_unique<ReadFilterChain>(&name, &context, static_cast<int32_t>(param.readFlagMask));
    // The chain reports an unusable filter through its return value; turning that into an
    // exception stops the run instead of letting it go on with fewer filters than asked for.
    auto addFilter = [&](const char* filter, const std::string& params) {
        if (!filters->add(filter, params.c_str()))
            throw RuntimeError(name + ": failed to instantiate the \"" + filter + "\" read filter\n");
    };
    addFilter("MapQualFilter", "min_map_qual=" + std::to_string(param.minMapQual));
    addFilter("ReadLengthFilter", "min_read_len=" + std::to_string(param.minReadLen));
    // Zero leaves this transform out of the chain altogether; any other value adds it with the
    // same fixed parameter, so the number acts as a switch here.
    if (options.trimItrErrors != 0) addFilter("ClipPalindromeReadTransform", "min_palindrome_size=5");
    initLog10Cache<double>(5);
    if (!options.germlineVcf.empty()) germlineReader = std::make_unique<VCFCache>(options.germlineVcf);
    for (const std::string& path : options.pon) ponReaders.push_back(std::make_unique<VCFCache>(path));
    initAnnotators();
    addHeaderLines();

    // Annotators and header lines are set up before the output is opened; new header lines belong
    // above this call.
    onco::openCallerOutput(*this);
    if (hapBam) hapBam->open(options.bamOutput);
}

// The exact layout is a contract with readStats, which compares the heading byte for byte. A count
// of 42 gives a heading line and then "callable", a tab, 42 and a newline.
std::string VUdizivodava2::statsText(uint64_t callable)
{
    return "statistic\tvalue\ncallable\t" + std::to_string(callable) + "\n";
}

// Distinguishes two failures: a file that cannot be opened returns false and leaves callable
// alone, so the caller can go on without it, while a file with other content throws.
bool VUdizivodava2::readStats(const std::string& path, uint64_t& callable)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const std::string head = "statistic\tvalue\ncallable\t";
    long long v = 0;
    // The order of the tests protects the later ones: a text shorter than the heading, or an empty
    // one, fails the comparison before back or substr is reached. The size test asks for at least
    // one character plus the newline. For "42\n" after the heading, the length less the heading
    // less 1 is 2, so exactly "42" is parsed.
    if (s.compare(0, head.size(), head) != 0 || s.size() < head.size() + 2 || s.back() != '\n' ||
        !parseIntStrict(s.substr(head.size(), s.size() - head.size() - 1).c_str(), 0, INT64_MAX, v))
        throw InvalidArgument("VUdizivodava2: " + path + " is not a statistics file");
    callable = static_cast<uint64_t>(v);
    return true;
}

void VUdizivodava2::summary(RunSummary& s)
{
    VariantCallAlgo::summary(s);
    s[name + " pairhmm cells"].push_back(std::to_string(pairHmmCells.load()));
}

// Reports the counters gathered during the run, then writes the statistics under a temporary name,
// finishes the VCF and puts the statistics in place. An exception before the commit leaves the new
// statistics uncommitted.
void VUdizivodava2::finish()
{
    if (const uint64_t kept = realignLengthFaults.load())
        logger.warn("%s: %llu read clips kept their own alignment: the alignment through their haplotype did not "
                    "cover their bases", name.c_str(), static_cast<unsigned long long>(kept));
    if (const uint64_t n = unsettledFits.load())
        logger.warn("%s: %llu allele-fraction fits stopped at %d iterations without settling", name.c_str(),
                    static_cast<unsigned long long>(n), onco::kSomaticFitMaxIterations);
    // A merge writes the pieces' sum, and nothing when a piece has none:
    // a zero would pass for a real count.
    uint64_t callable = callableTotal;
    bool haveStats = true;
    if (context.mode == kModeNonTraversal) {
        callable = 0;
        // The loop starts at 1 to skip the output and ends at the first missing piece. With counts
        // 100, missing and 50, the second is reported, the third is not read, and the partial sum
        // of 100 is not written because haveStats is false.
        for (size_t i = 1; i < options.positional.size() && haveStats; ++i) {
            const std::string piece = options.positional[i] + ".stats";
            uint64_t n = 0;
            if (!readStats(piece, n)) {
                logger.warn("%s: %s is missing, so no statistics file is written", name.c_str(), piece.c_str());
                haveStats = false;
            }
            callable += n;
        }
    }
    // Written under a hidden name first and put in place right after the
    // VCF, so that neither appears without the other and a failure leaves
    // an earlier pair as it was.
    const std::string statsPath = output + ".stats";
    std::optional<AtomicOutput> stats;
    if (haveStats) {
        stats.emplace(statsPath);
        const std::string text = statsText(callable);
        const int fd = stats->openForWrite();
        bool ok = fd >= 0;
        // write may take fewer bytes than offered, so done advances by what was accepted and the
        // rest is offered again. An interrupted call is repeated; a result of 0 counts as failure,
        // as otherwise the loop might never end.
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        // Closing can report a write error that the writes themselves did not, so its result
        // counts as well.
        if (fd >= 0 && ::close(fd) != 0) ok = false;
        if (!ok) throw RuntimeError(name + ": cannot write " + statsPath + ": " + std::strerror(errno));
    }
    VariantCallAlgo::finish();
    // When no statistics were made, one left from an earlier run is removed, since it would
    // describe a different VCF from the one just written.
    if (stats)
        stats->commit();
    else
        removeStaleFile(statsPath);
    if (hapBam) hapBam->close();
}

// Takes ownership of the result, which must be of this class's own Result type for the cast to
// hold. The inner result is detached before the base class receives it, so the outer object no
// longer refers to it when it is destroyed on return. A null result adds nothing to the output or
// the count.
void VUdizivodava2::merge(const Shard& shard, Algo::Result* r)
{
    if (!r) return;
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    VariantCallAlgo::Result* inner = result->inner;
    result->inner = nullptr;
    VariantCallAlgo::merge(shard, inner);
    if (hapBam && !result->hapBamPart.empty()) hapBam->merge(result->hapBamPart);
    callableTotal += result->callable;
}

// The engine is handed over as a raw owning pointer and receives this object's address, so the
// algorithm has to outlive its engines.
Algo::Engine* VUdizivodava2::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

PEL_REGISTER_ALGO(VUdizivodava2, "VUdizivodava2", "ZIdizodivova");
