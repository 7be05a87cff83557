/*
 * Sets up and winds down a run of this caller, while the work on regions is left to the engines
 * that newEngine makes. The constructor parses the options, registers the paths, picks the samples
 * and builds the pair-HMM, but leaves early for the usage text and for --merge. init then opens
 * resources and outputs, or carries out the whole merge of partial files. During a calling run,
 * merge adds the results of a shard to the open outputs, and finish closes the area file, ends the
 * VCF and only then gives the area file its final name.
 */
#include "algo/onco/zidizodivova/ZIdizodivova.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/align/pairhmm/PairHMM.h"
#include "algo/assembler/assemblers/RegionAssembly.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/vcall/base/CallerPaths.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "base/Logger.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/BamHeaderOut.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

Logger logger("Onco2Algo");

// The row with a null name ends the table. A new option needs its row here and code in
// parseOptions that takes it; without the latter its value is collected and then dropped with no
// error.
const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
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
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"cosmic", 1, 0, "Cosmic file"},
    {"pon", 1, 0, "Panel-of-normal file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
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
    {"min_map_qual", 1, 0, nullptr},
    {"no_mapq_cap", 1, 0, nullptr},
    {"ignore_normal_lod_loc", 1, 0, nullptr},
    {"filter_str_contraction", 1, 0, nullptr},
    {"filter_clustered_read_position", 1, 0, "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)"},
    {"min_pir_median", 1, 0, "Threshold of median read position for clustered \nread position filter (default: 10.)"},
    {"min_pir_mad", 1, 0, "Threshold of MAD read position for clustered read \nposition filter (default: 3.)"},
    {"filter_strand_bias", 1, 0, "Disable/enable strand bias filter: 0 or 1 (default: 0)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"clip_by_minbq", 1, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"min_normalLOD_active", 1, 0, nullptr},
    {"max_normalAlt_active", 1, 0, nullptr},
    {"area_info", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {nullptr, 0, 0, nullptr},
};

// The switches of Param::switches, by option.
struct SwitchOption {
    const char* name;
    ZIdizodivova::Switch bit;
};
// parseOptions sets the bits from this list and numericSettings reports them from it, so a further
// switch needs a row here and one in kOptions, but no branch of its own.
const SwitchOption kSwitches[] = {
    {"no_mapq_cap", ZIdizodivova::kNoMapqCap},
    {"ignore_normal_lod_loc", ZIdizodivova::kIgnoreNormalLodLoc},
    {"filter_str_contraction", ZIdizodivova::kFilterStrContraction},
    {"filter_clustered_read_position", ZIdizodivova::kFilterClusteredReadPosition},
    {"filter_strand_bias", ZIdizodivova::kFilterStrandBias},
};

// This caller's own diagnostic loci, apart from the other caller's.
onco::DebugLoci& debugLoci()
{
    // Built at the first call and kept for the life of the process, so instances of the caller
    // share one list.
    static onco::DebugLoci list(false);
    return list;
}

} // namespace

const OptionSpec* ZIdizodivova::optionTable() { return kOptions; }

// Works in two passes: the first collects the text by option name, the second turns it into
// settings in name order, as the map is sorted. Order on the command line therefore doesn't matter
// between different options. Of a repeated option just the last value is looked at, so --phasing x
// --phasing 0 is accepted, the x being overwritten before it is parsed.
ZIdizodivova::Options ZIdizodivova::parseOptions(const std::string& algo, int argc, char** argv)
{
    Options o;
    Param& p = o.param;
    OptionSet set(kOptions);
    // The last value of each option, except that every --cosmic and --pon is kept.
    std::map<std::string, std::string> values;
    int index = 0;
    for (int c; (c = set.parse(argc, argv, &index)) != -1;) {
        const OptionSpec* row = nullptr;
        // A long option comes back as 0 with its row in index; a short one comes back as its
        // letter, such as d for dbsnp. A '?' matches no row and so ends in the throw below.
        if (c == 0)
            row = &set.rows()[static_cast<size_t>(index)];
        else
            for (const OptionSpec& r : set.rows())
                if (c != '?' && r.letter == c) row = &r;
        if (!row) throw InvalidArgument(algo + ": unknown option ");
        // optarg is a global that the next parse step changes, so the text is copied at once. It
        // is not read for an option without an argument, where it may be null.
        const std::string arg = row->hasArg ? optarg : "";
        if (std::strcmp(row->name, "cosmic") == 0)
            o.cosmic.push_back(arg);
        else if (std::strcmp(row->name, "pon") == 0)
            o.pon.push_back(arg);
        else
            values[row->name] = arg;
    }
    // After parsing, optind is the first argument that is not an option. These are the output and,
    // for --merge, the partial files.
    for (int i = optind; i < argc; ++i) o.positional.emplace_back(argv[i]);

    for (const auto& [opt, value] : values) {
        const onco::OptionValue v{algo, opt, value};
        bool isSwitch = false;
        for (const SwitchOption& s : kSwitches)
            if (opt == s.name) {
                bool on = false;
                v.onOff(on);
                // Clears as well as sets, so a value of 0 turns off a switch that is on by
                // default: with switches at 5, turning off bit 4 leaves 1. The cast is needed
                // because the bit operators work in int.
                p.switches = static_cast<uint8_t>(on ? p.switches | s.bit : p.switches & ~s.bit);
                isSwitch = true;
            }
        // The feature-graph helper returns true when the option was one of its own; other names go
        // on to the branches below.
        if (isSwitch || onco::parseFeatureGraphOption(v, p.fg)) continue;
        if (opt == "min_base_qual") {
            v.integer(p.minBaseQual);
            // The clipping threshold has no option of its own and follows this one.
            p.minBaseQualClip = p.minBaseQual;
        } else if (opt == "pcr_indel_model") {
            onco::parsePcrIndelModel(v, p.pcrIndelModel, p.pcrIndelTable);
        } else if (opt == "phasing") {
            v.onOff(p.phasing);
        } else if (opt == "phmm_chunk_size") {
            v.integer(p.phmmChunkSize);
        } else if (opt == "phmm_param") {
            p.phmmParam = value;
        } else if (opt == "prune_factor") {
            v.integer(p.pruneFactor);
        } else if (opt == "assemble_mode") {
            onco::parseAssembleMode(v, p.assembleMode);
        } else if (opt == "resample_depth") {
            v.integer(p.resampleDepth);
        } else if (opt == "resample_read_len") {
            v.integer(p.resampleReadLen);
        } else if (opt == "normal_sample") {
            o.normalSample = value;
        } else if (opt == "tumor_sample") {
            o.tumorSample = value;
        } else if (opt == "dbsnp") {
            o.dbsnp = value;
        } else if (opt == "detect_pon") {
            p.detectPon = true;
        } else if (opt == "min_init_tumor_lod") {
            v.single(p.minInitTumorLod);
        } else if (opt == "min_init_normal_lod") {
            v.number(p.minInitNormalLod);
        } else if (opt == "min_tumor_lod") {
            v.single(p.minTumorLod);
        } else if (opt == "min_normal_lod") {
            float f = 0;
            v.single(f); // read as the default is: single precision, widened
            // In single precision 2.2 becomes about 2.20000005 once widened. Parsed straight into
            // a double, a given 2.2 would differ slightly from the default of the same spelling.
            p.minNormalLod = f;
        } else if (opt == "min_dbsnp_normal_lod") {
            v.single(p.minDbsnpNormalLod);
        } else if (opt == "max_normal_alt_cnt") {
            v.integer(p.maxNormalAltCnt);
        } else if (opt == "max_normal_alt_qsum") {
            v.integer(p.maxNormalAltQsum);
        } else if (opt == "max_normal_alt_frac") {
            v.number(p.maxNormalAltFrac);
        } else if (opt == "min_tumor_allele_frac") {
            v.single(p.minTumorAlleleFrac);
        } else if (opt == "tumor_contamination_frac") {
            v.number(p.tumorContaminationFrac);
        } else if (opt == "normal_contamination_frac") {
            v.number(p.normalContaminationFrac);
        } else if (opt == "contamination_downsample_mode") {
            v.integer(p.contaminationDownsampleMode);
        } else if (opt == "kmer_sizes") {
            onco::parseKmerSizeList(v, p.kmerSizes);
        } else if (opt == "min_map_qual") {
            v.integer(p.minMapQual);
            // One option feeds three thresholds: the caller's own, the feature graph's and the one
            // for likelihoods. Setting one of them alone would let the stages disagree on which
            // reads count.
            p.fg.minMapQual = p.minMapQualLikelihood = p.minMapQual;
        } else if (opt == "min_pir_median") {
            v.number(p.minPirMedian);
        } else if (opt == "min_pir_mad") {
            v.number(p.minPirMad);
        } else if (opt == "min_strand_bias_lod") {
            v.single(p.minStrandBiasLod);
        } else if (opt == "min_strand_bias_power") {
            v.single(p.minStrandBiasPower);
        } else if (opt == "output_original_names") {
            throw InvalidArgument(algo + ": unknown option");
        } else if (opt == "max_error_per_read") {
            v.number(p.maxErrorPerRead);
        } else if (opt == "clip_by_minbq") {
            v.onOff(p.clipByMinbq);
        } else if (opt == "filter_t_alt_frac") {
            v.number(p.filterTAltFrac);
        } else if (opt == "min_normalLOD_active") {
            v.number(p.minNormalLodActive);
        } else if (opt == "max_normalAlt_active") {
            v.integer(p.maxNormalAltActive);
        } else if (opt == "area_info") {
            o.areaInfo = value;
        } else if (opt == "merge") {
            o.merge = true;
        } else if (opt == "read_flag_mask") {
            p.readFlagMaskText = value;
        } else if (opt == "bam_output") {
            o.bamOutput = value;
        } else if (opt == "trim_soft_clip") {
            // Turns on the lowest bit and keeps whatever other bits clipFlags holds.
            p.clipFlags |= 1;
        }
    }
    // Runs on the finished options, so defaults and derived values pass through the same check as
    // values from the command line.
    onco::checkSettings(algo, numericSettings(o));
    return o;
}

// Flattens the numeric options into name and value pairs for checkSettings; a setting left out
// here does not reach that check. On/off values become 1 or 0. A name can repeat: k-mer sizes 10
// and 25 give two kmer_sizes entries.
std::vector<onco::NumericSetting> ZIdizodivova::numericSettings(const Options& o)
{
    const Param& p = o.param;
    std::vector<onco::NumericSetting> s = {
        {"min_base_qual", double(p.minBaseQual)},
        {"phasing", p.phasing ? 1.0 : 0.0},
        {"phmm_chunk_size", double(p.phmmChunkSize)},
        {"prune_factor", double(p.pruneFactor)},
        {"assemble_mode", double(p.assembleMode)},
        {"resample_depth", double(p.resampleDepth)},
        {"resample_read_len", double(p.resampleReadLen)},
        {"min_init_tumor_lod", double(p.minInitTumorLod)},
        {"min_init_normal_lod", p.minInitNormalLod},
        {"min_tumor_lod", double(p.minTumorLod)},
        {"min_normal_lod", p.minNormalLod},
        {"min_dbsnp_normal_lod", double(p.minDbsnpNormalLod)},
        {"max_normal_alt_cnt", double(p.maxNormalAltCnt)},
        {"max_normal_alt_qsum", double(p.maxNormalAltQsum)},
        {"max_normal_alt_frac", p.maxNormalAltFrac},
        {"min_tumor_allele_frac", double(p.minTumorAlleleFrac)},
        {"tumor_contamination_frac", p.tumorContaminationFrac},
        {"normal_contamination_frac", p.normalContaminationFrac},
        {"contamination_downsample_mode", double(p.contaminationDownsampleMode)},
        {"min_map_qual", double(p.minMapQual)},
        {"min_pir_median", p.minPirMedian},
        {"min_pir_mad", p.minPirMad},
        {"min_strand_bias_lod", double(p.minStrandBiasLod)},
        {"min_strand_bias_power", double(p.minStrandBiasPower)},
        {"max_error_per_read", p.maxErrorPerRead},
        {"clip_by_minbq", p.clipByMinbq ? 1.0 : 0.0},
        {"filter_t_alt_frac", p.filterTAltFrac},
        {"min_normalLOD_active", p.minNormalLodActive},
        {"max_normalAlt_active", double(p.maxNormalAltActive)},
    };
    for (const SwitchOption& w : kSwitches) s.push_back({w.name, p.on(w.bit) ? 1.0 : 0.0});
    onco::addFeatureGraphSettings(p.fg, s);
    for (int32_t k : p.kmerSizes) s.push_back({"kmer_sizes", double(k)});
    return s;
}

void ZIdizodivova::parseDebugLoci(const char* text) { debugLoci().parse(text); }

int ZIdizodivova::debugLevel(const char* contig, uint32_t start, uint32_t end)
{
    return debugLoci().level(contig, start, end);
}

int ZIdizodivova::debugLevelSetting() { return debugLoci().setting(); }

bool ZIdizodivova::debugLociEmpty() { return debugLoci().empty(); }

// Stops at one of three depths. A usage request returns before the options are parsed, --merge
// returns once paths and contigs are checked, and a calling run goes on to the reads, samples and
// pair-HMM. Code that also runs for help or merge must not rely on what is set up in the last
// part.
ZIdizodivova::ZIdizodivova(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv)
{
    addCommandLine(argc, argv);
    OptionSet usage(kOptions);
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  usage))
        return;

    // Taken before parseOptions, since getopt-style parsing may move the positional arguments to
    // the end of argv.
    const std::string commandLine = buildCommandLine(ctx.commandLine, argc, argv);
    options = parseOptions(name, argc, argv);
    const std::vector<std::string>& pos = options.positional;
    if (pos.empty()) throw InvalidArgument(name + ": missing output file");
    // Further positionals are partial files under --merge; in a calling run a second one is an
    // error.
    if (!options.merge && pos.size() > 1) throw InvalidArgument(name + ": extra argument after output");
    output = pos[0];
    planCallerPaths(name, output, options.dbsnp, "", options.bamOutput);
    for (const std::string& p : options.cosmic) planInput(name + " --cosmic", p);
    for (const std::string& p : options.pon) planInput(name + " --pon", p);
    if (!options.areaInfo.empty()) planOutput(name + " --area_info", options.areaInfo);
    if (!param.pcrIndelTable.empty()) planInput(name + " --pcr_indel_model", param.pcrIndelTable);
    if (options.merge)
        for (size_t i = 1; i < pos.size(); ++i) planInput(name + " --merge", pos[i]);
    // Opened by init; a resource on other contigs is refused now, once no
    // path of the run clashes with another.
    if (!options.dbsnp.empty()) onco::checkResourceContigs(name, options.dbsnp, ctx.reference);
    // COSMIC and panel files made on another assembly name none of ours.
    for (const std::string& p : options.cosmic) onco::checkResourceContigs(name, p, ctx.reference, true);
    for (const std::string& p : options.pon) onco::checkResourceContigs(name, p, ctx.reference, true);
    if (options.merge) {
        if (ctx.mode != kModeNonTraversal)
            throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        if (pos.size() < 2) throw InvalidArgument(name + ": no partial files for merge");
        // The first positional is the output and the rest are inputs: out.vcf a.vcf b.vcf gives
        // the parts a.vcf and b.vcf.
        std::vector<std::string> parts(pos.begin() + 1, pos.end());
        // The list is captured by value because the handler runs later, from init, when this local
        // is gone.
        mergeHandler = [this, parts] { mergePartials(parts); };
        return;
    }

    param.readFlagMask =
        parseReadFlagMask(param.readFlagMask, param.readFlagMaskText.c_str(), param.fixedReadFlags);
    // The three tests split the cases: reads without a reference, neither of them, and a reference
    // without reads. Their order matters, as the second message is right only because the first
    // test has already caught the runs with reads.
    if (!ctx.reference && ctx.reads) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!ctx.reference)
        throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));

    (void)baseIndex();
    (void)qualTable();
    // Takes minStrandBiasLod as it stands now, so this has to come after the options are parsed.
    strandBiasPower.init(param.powerTableSize, param.powerError, 0, static_cast<double>(param.minStrandBiasLod), 0);
    // getenv gives null when the variable is not set, so parse must cope with a null text in an
    // ordinary run.
    parseDebugLoci(std::getenv("dbgloc"));

    const ReadFileHeader* h = readCacheOf(ctx)->header();
    std::vector<onco::ReadGroupSample> groups;
    for (const ReadGroup& rg : h->readGroups) groups.emplace_back(rg.sample, rg.sampleIndex);
    // Settles which sample indexes are tumour and normal; a negative normal index means there is
    // none. The pair-HMM below takes the normal index, so the choice has to come first.
    chosen = onco::chooseSamples(name, groups, param.detectPon, options.tumorSample, options.normalSample);

    phmm = onco::makeSomaticPairHmm(*this, param.pcrIndelModel, param.pcrIndelTable, chosen.normal,
                                    param.on(kNoMapqCap), param.phmmParam);
    onco::removeGermlineInfoAnnotations(*this);
    trimSnvMargin = 50;
    // Tests the bit of value 8 in the assemble mode: 8 and 10 set the flag, 7 does not.
    trimFlag2 = (param.assembleMode & 8) != 0;
    // Created here, where the header and the command line are at hand, but its file is opened in
    // init.
    if (!options.bamOutput.empty()) hapBam = onco::makeHapBamWriter(h, name, commandLine);
}

ZIdizodivova::~ZIdizodivova()
{
    // closeArea resets areaFd to -1, so after a finished run there is nothing left to close and
    // the descriptor isn't closed twice.
    if (areaFd >= 0) ::close(areaFd); // a failed run: the hidden file goes with `area`
}

void ZIdizodivova::addHeaderLines()
{
    onco::SomaticHeaderSpec spec;
    spec.formatDp = true;
    spec.phasing = param.phasing;
    spec.clusteredReadPosition = param.on(kFilterClusteredReadPosition);
    spec.strandArtifact = param.on(kFilterStrandBias);
    // The tumour is listed first, under the name from the sample choice, while the normal takes
    // its name from the option. Without a normal there is one column.
    std::vector<std::pair<std::string, int>> columns{{chosen.tumorName, chosen.tumor}};
    if (chosen.normal >= 0) columns.emplace_back(options.normalSample, chosen.normal);
    onco::addSomaticHeaderLines(*this, spec, columns);
}

void ZIdizodivova::init()
{
    // For help the constructor returned before parsing the options, so there is nothing to open.
    if (context.mode == kModeHelp) return;
    modes |= 1u << kModeSharded | 1u << kModeNonTraversal;
    Algo::init();
    // A merge is done entirely within init: the constructor left before choosing samples or making
    // the pair-HMM, so the steps below must not run in this mode.
    if (context.mode == kModeNonTraversal) {
        mergeHandler();
        return;
    }
    initLog10Cache<double>(5);
    // Engines clone the dbSNP reader through the base's slot.
    if (!options.dbsnp.empty()) {
        dbsnp = options.dbsnp;
        dbsnpReader = std::make_unique<VCFCache>(dbsnp);
    }
    // One reader for each file, in the order given on the command line.
    for (const std::string& path : options.cosmic) cosmicReaders.push_back(std::make_unique<VCFCache>(path));
    for (const std::string& path : options.pon) ponReaders.push_back(std::make_unique<VCFCache>(path));
    // Under a hidden name until finish: a failed run leaves no file, and
    // an earlier one stays as it was.
    if (!options.areaInfo.empty()) areaFd = onco::openAreaInfo(area, options.areaInfo, name);
    // Header lines and annotators are in place before the output is opened, as a VCF header stands
    // ahead of the records. The lines depend on the sample choice made in the constructor.
    addHeaderLines();
    initAnnotators();
    onco::openCallerOutput(*this);
    if (hapBam) hapBam->open(options.bamOutput);
}

void ZIdizodivova::closeArea()
{
    // The descriptor is taken out of the member before close, so that if this throws, the
    // destructor finds -1 and does not close the same number again. A second call does nothing.
    const int fd = areaFd;
    areaFd = -1;
    // A delayed write error may show up only at close, so the result is checked and reported as a
    // failed write.
    if (fd >= 0 && ::close(fd) != 0)
        throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", name.c_str(),
                                          options.areaInfo.c_str(), std::strerror(errno)));
}

void ZIdizodivova::finish()
{
    // The faults are summed up in one warning at the end of the run; a count of zero prints
    // nothing.
    if (const uint64_t kept = realignLengthFaults.load())
        logger.warn("%s: %llu read clips kept their own alignment: the alignment through their haplotype did not "
                    "cover their bases", name.c_str(), static_cast<unsigned long long>(kept));
    // The area file is closed first, so that a failure leaves neither it nor the VCF.
    closeArea();
    // If this throws, the commit below is not reached and the area file does not get its final
    // name.
    VariantCallAlgo::finish();
    if (area.active()) area.commit();
    if (hapBam) hapBam->close();
}

void ZIdizodivova::summary(RunSummary& s)
{
    VariantCallAlgo::summary(s);
    // Read at the end of the run, after the base has added its own entries to the summary.
    s[name + " pairhmm cells"].push_back(std::to_string(pairHmmCells.load()));
}

void ZIdizodivova::merge(const Shard& shard, Algo::Result* r)
{
    // Takes ownership of r: the unique_ptr frees it on return and also when a step below throws.
    // The cast relies on the result coming from this caller's own engine.
    if (!r) return;
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    VariantCallAlgo::Result* inner = result->inner;
    // Detaches the base's result before it is passed on, so that the wrapper, destroyed when this
    // function ends, no longer points to it.
    result->inner = nullptr;
    VariantCallAlgo::merge(shard, inner);
    if (hapBam && !result->hapBamPart.empty()) hapBam->merge(result->hapBamPart);
    // Parts are appended in the order in which merge is called, which fixes the order of the file.
    // It must happen before finish, where areaFd becomes -1 and a part would be skipped.
    if (areaFd >= 0 && !result->areaPart.empty()) onco::appendAreaPart(name, areaFd, result->areaPart);
}

// The caller gets a raw pointer to a new engine, which in turn is given this object and so must
// not outlive it.
Algo::Engine* ZIdizodivova::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

PEL_REGISTER_ALGO(ZIdizodivova, "ZIdizodivova", "ZIdizodivova");
