/*
 * Turns the command line into a variant-calling run, opens and closes its outputs and folds shard
 * results into them. The constructor parses the options into param first and derives the rest
 * afterwards: annotations, pair-HMM, quality table, read masks and k-mer calibration. init() then
 * opens either the base class's VCF output or, when regions are traced, a plain text file in its
 * place. merge() takes one shard result at a time and hands its parts to the VCF, the trace, the
 * haplotype BAM and the metric totals. finish() completes the files and puts them in place.
 */
#include "algo/vcall/halvane/Halvane.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/align/pairhmm/PairHMM.h"
#include "algo/core/Algo.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/vcall/base/CallerPaths.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/base/RegionDebug.h"
#include "algo/vcall/halvane/ModelStream.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/BamHeaderOut.h"
#include "readdata/reads/ReadCache.h"

namespace {

Logger logger("Halvane");

// The second field follows getopt_long: 0 takes no argument, 1 requires one and 2 allows one. The
// constructor refers to the dbsnp row by its position, 2, so a row added above it means changing
// that number as well. The all-null row ends the table.
const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"apply", 1, 0, nullptr},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"prune_min_depth", 1, 0, nullptr},
    {"refconf_margin", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 0)"},
    {"trim_large_insert", 1, 0, "Trim off long insertions"},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"trim_str_errors", 1, 0, nullptr},
    {"assemble_mode", 1, 0, nullptr},
    {"assemble_qlen", 1, 0, nullptr},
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
    {"bam_output", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"region_extension", 1, 0, nullptr},
    {"active_thresh", 1, 0, nullptr},
    {"expect_dcov_MK", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr},
    {"min_base_qual_asm", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr},
    // Test and benchmark hook: list the assembled region tasks instead of
    // calling, until the genotyping exists.
    {"trace_regions", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// True only for an existing plain file, with links followed; a directory, a missing path or a
// failed stat gives false. The PCR model option uses this to tell a model file from an unknown
// model name.
bool isRegularFile(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// ---- base-quality table ----

void HalvaneQualTable::build(int p)
{
    // Each row holds p + 1 log10 likelihoods of one base, and entry j stands for p - j allele
    // copies that match the base and j that do not. The row of quality q starts at q * width.
    ploidy_ = p;
    // At least three entries, since activity is scored with two or more copies even for a haploid
    // caller: ploidy 1 and 2 both give 3, ploidy 4 gives 5.
    activityWidth = std::max(p, 2) + 1;
    // There are 257 quality rows, one for each byte value and one extra. Ploidy 2 needs 257 * 3 =
    // 771 doubles, while ploidy 1 needs 257 * 2 + 256 * 3 = 1282.
    const size_t width = size_t(p) + 1;
    // Diploid activity rows of a haploid caller follow the quality rows.
    data.assign(p == 1 ? 257 * width + 256 * size_t(activityWidth) : 257 * width, 0.0);
    // Entry j is log10(((ploidy - j) * 10^good + j * 10^bad) / ploidy), summed approximately in
    // log space. The two ends are set directly, as a zero count there would bring log10(0) into
    // the sum. For ploidy 2 and quality 10, good is -0.046 and bad is -1.477, so the middle entry
    // is about log10((0.9 + 0.0333) / 2) = -0.331.
    auto fill = [](double* out, int ploidy, double good, double bad) {
        out[0] = good;
        for (int j = 1; j < ploidy; ++j)
            out[j] = approximateLog10SumLog10(std::log10(double(ploidy - j)) + good, bad + std::log10(double(j))) -
                     std::log10(double(ploidy));
        out[ploidy] = bad;
    };
    for (int q = 0; q < 256; ++q) {
        // The error is split evenly over the three other bases, hence the log10(3) taken off. At q
        // = 0 the error is 1, so the matching entry is log10(0), minus infinity.
        const double e = std::pow(10.0, -q / 10.0);
        fill(data.data() + size_t(q) * width, p, std::log10(1 - e), std::log10(e) - std::log10(3.0));
    }
    // Row 256 lies past the byte qualities and takes its two end values as given instead of
    // deriving them from a quality.
    fill(data.data() + 256 * width, p, -1.3733814532412263e-05, -4.5);
    if (p == 1) {
        // A haploid row has no entry for a mixed genotype, so the diploid rows are computed
        // separately and start right after the 257 haploid ones.
        double* high = data.data() + 257 * width;
        for (int q = 0; q < 256; ++q) {
            const double e = std::pow(10.0, -q / 10.0);
            fill(high + size_t(q) * 3, 2, std::log10(1 - e), std::log10(e) - std::log10(3.0));
        }
        activity = high;
    } else {
        // From ploidy 2 on, the quality rows serve for activity too. In both cases activity points
        // into the storage of data, so resizing or replacing data means setting it again.
        activity = data.data();
    }
}

// ---- the algo ----

Halvane::Halvane(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv)
{
    // The options are parsed completely before anything is derived from them, so their order on
    // the command line matters only where one setting is repeated. When the usage text is shown,
    // the constructor returns early and leaves the table, the pair-HMM and the outputs unset.
    addCommandLine(argc, argv);
    loadModelOption(argc, argv);
    OptionSet options(kOptions);
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  options))
        return;

    std::vector<std::string> annotationItems, sampleNames;
    bool mergeMode = false;
    int chimeric = -1; // -1: decided by the variant types
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        // getopt_long sets index only for long options, so the short form -d has to select the
        // dbsnp row itself.
        if (c == 'd')
            index = 2;
        else if (c != 0)
            throw InvalidArgument(name + ": unknown option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        // Null for options that take no argument, and for trim_adaptor given without one. The
        // helpers below capture arg by reference and read it as text, so they may be called only
        // where an argument is present.
        const char* arg = optarg;
        auto invalid = [&] { return InvalidArgument(name + ": invalid " + opt + " " + arg); };
        // Whole numbers in range, else the option and its value are named.
        auto integer = [&](int32_t& out, long long low = INT32_MIN, long long high = INT32_MAX) {
            if (!parseIntStrict(arg, low, high, out)) throw invalid();
        };
        auto number = [&](double& out) {
            if (!parseNumber(arg, out)) throw invalid();
        };
        // This gets the first look at each option, and whatever it accepts never reaches the chain
        // below. The fg_ options, for example, have no branch there.
        if (parseAssemblyOption(name, opt, arg, param)) continue;
        if (opt == "annotation") {
            appendItems(annotationItems, arg);
        } else if (opt == "apply") {
            applyPath = arg;
        } else if (opt == "dbsnp") {
            dbsnp = arg;
        } else if (opt == "var_type") {
            // The list replaces the default types instead of adding to them, and a repeated option
            // starts again from nothing. The word "all" counts only when it is the whole argument;
            // inside a list it is an unknown type.
            var_type = 0;
            if (strcasecmp(arg, "all") == 0) {
                var_type = kVarSnp | kVarIndel | kVarBreakend;
                continue;
            }
            for (std::string_view item : splitString(arg, ',')) {
                const std::string word(item);
                if (strcasecmp(word.c_str(), "snp") == 0)
                    var_type |= kVarSnp;
                else if (strcasecmp(word.c_str(), "indel") == 0)
                    var_type |= kVarIndel;
                else if (strcasecmp(word.c_str(), "bnd") == 0)
                    var_type |= kVarBreakend;
                else
                    throw InvalidArgument(name + ": unknown variant type " + word);
            }
        } else if (opt == "call_conf") {
            number(call_conf);
        } else if (opt == "emit_conf") {
            number(emit_conf);
        } else if (opt == "emit_mode") {
            if (!parseEmitMode(arg, true)) throw InvalidArgument(name + ": unknown emit mode " + arg);
        } else if (opt == "filter_chimeric_reads") {
            int32_t v = 0;
            integer(v);
            // Any nonzero number means on. Once set, the variant types no longer decide.
            chimeric = v != 0;
        } else if (opt == "genotype_model") {
            if (!parseGenotypeModel(arg)) throw InvalidArgument(name + ": unknown genotype model " + arg);
        } else if (opt == "given") {
            given = arg;
        } else if (opt == "gq_bands") {
            if (!parseGQBands(gq_bands, arg)) throw InvalidArgument(name + ": invalid GQ bands " + arg);
        } else if (opt == "indel_heterozygosity" || opt == "snp_heterozygosity") {
            // A prior probability: 0 would make every site certain reference.
            double& h = opt == "snp_heterozygosity" ? priors.snp_heterozygosity : priors.indel_heterozygosity;
            number(h);
            // The range test is negated so that NaN, which fails both comparisons, is rejected as
            // well.
            if (!(h > 0 && h < 1)) throw invalid();
        } else if (opt == "kmer_sizes") {
            // Unlike the other parsers here, this one returns true on failure. The message leaves
            // out a leading '+' of the argument.
            if (parseKmerSizes(arg, param.kmerSizes))
                throw InvalidArgument(name + ": kmer size list " + (*arg == '+' ? arg + 1 : arg));
            // The assembly needs a size to start from.
            if (param.kmerSizes.empty()) throw invalid();
        } else if (opt == "kmer_missing_rate") {
            // A probability: log10 of it sets the calibration's target.
            number(param.kmerMissingRate);
            if (!(param.kmerMissingRate > 0 && param.kmerMissingRate <= 1)) throw invalid();
        } else if (opt == "merge") {
            mergeMode = true;
        } else if (opt == "max_alt_alleles") {
            // 0 is accepted and means that the limit is derived from the ploidy once all options
            // are known.
            integer(param.maxAltAlleles, 0);
        } else if (opt == "min_base_qual") {
            integer(param.minBaseQual, 0, 255);
        } else if (opt == "min_map_qual") {
            integer(param.minMapQual, 0, 255);
        } else if (opt == "pcr_indel_model") {
            static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
            int m = -1;
            for (int i = 0; i < 4; ++i)
                if (strcasecmp(arg, kModels[i]) == 0) m = i;
            // The position in kModels is the model number, and a known name wins over a file of
            // the same name. Clearing the file path lets the last option given win, because a
            // non-empty path takes precedence when the pair-HMM is built.
            if (m >= 0) {
                param.pcrIndelModel = m;
                param.pcrIndelModelFile.clear();
            } else if (isRegularFile(arg)) {
                param.pcrIndelModelFile = arg;
            } else {
                throw InvalidArgument(name + ": invalid PCR indel model " + arg);
            }
        } else if (opt == "phasing") {
            integer(param.phasing);
        } else if (opt == "phmm_chunk_size") {
            integer(param.phmmChunkSize);
        } else if (opt == "phmm_param") {
            // Repeated options are joined with commas into one settings string, which is applied
            // after the model is built.
            if (!param.phmmParam.empty()) param.phmmParam += ",";
            param.phmmParam += arg;
        } else if (opt == "ploidy") {
            if (!parseIntStrict(arg, 1, kMaxPloidy, param.ploidy))
                throw InvalidArgument(name + ": invalid ploidy " + arg);
        } else if (opt == "prune_factor") {
            integer(param.pruneFactor);
        } else if (opt == "prune_min_depth") {
            integer(param.pruneMinDepth);
        } else if (opt == "refconf_margin") {
            integer(param.refconfMargin);
        } else if (opt == "sample") {
            appendItems(sampleNames, arg);
        } else if (opt == "trim_adaptor") {
            // Without an argument the option switches trimming on; only an explicit 0 clears the
            // flag.
            int32_t v = 1;
            if (arg) integer(v);
            if (v != 0)
                param.trimFlags |= CLIP_SOFT_INWARD_ONLY;
            else
                param.trimFlags &= ~uint32_t(CLIP_SOFT_INWARD_ONLY);
        } else if (opt == "trim_large_insert") {
            integer(param.trimLargeInsert);
        } else if (opt == "trim_soft_clip") {
            param.trimFlags |= CLIP_NO_SOFT;
        } else if (opt == "trim_str_errors") {
            integer(param.trimStrErrors);
        } else if (opt == "assemble_mode") {
            integer(param.assembleMode);
            // A mode that picks no assembler would leave a region without
            // even its reference haplotype.
            if (!assembleModeValid(param.assembleMode)) throw invalid();
        } else if (opt == "assemble_qlen") {
            integer(param.assembleQlen);
        } else if (opt == "resample_read_len") {
            // The width of the depth averaging: it divides.
            integer(param.resampleReadLen, 1);
        } else if (opt == "bam_output") {
            bamOutput = arg;
        } else if (opt == "max_region_size") {
            // Regions are cut into pieces of at most this many bases.
            integer(param.maxRegionSize, 1);
        } else if (opt == "region_extension") {
            integer(param.regionExtension);
        } else if (opt == "active_thresh") {
            number(param.activeThresh);
        } else if (opt == "min_base_qual_asm") {
            integer(param.assemblerMinBaseQual, 0, 255);
        } else if (opt == "read_flag_mask") {
            param.readMask = parseReadFlagMask(param.readMask, arg, Param::kLockedMask);
        } else if (opt == "trace_regions") {
            traceRegions = true;
        }
    }

    // getopt has moved optind to the first argument that is not an option, which is the output
    // path. Arguments after it are accepted only when merging.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (!mergeMode && optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    planCallerPaths(name, output, dbsnp, given, bamOutput);

    // Merging leaves here, before the reference and read checks, so it needs neither input. It
    // also runs without the quality table and the pair-HMM, which are built further down.
    if (mergeMode) {
        setUpMerge(argc, argv);
        return;
    }

    if (!ctx.reference && !ctx.reads)
        throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));

    if (emit_mode == kEmitGvcf && !given.empty())
        throw InvalidArgument(name + ": cannot specify a given vcf in gvcf emit mode");
    if (!given.empty()) givenReader = openVcf(given);

    if (!applyPath.empty()) {
        if (modelPath.empty()) throw InvalidArgument(name + ": cannot apply with a model");
        // The model stream reads the output while it grows: it cannot be
        // the stream's own output, nor a stream nobody can read back.
        if (output == "-") throw InvalidArgument(name + ": cannot apply to an output written to standard output");
        planOutput(name + " --apply", applyPath);
        // A trace run writes region text to the output instead of variant records, so no model
        // stream is created for it.
        if (!traceRegions) modelStream = std::make_unique<ModelStream>(output, applyPath, modelPath, name);
    }

    if (!sampleNames.empty()) selectSamples(sampleNames);

    removeInfoAnnotation("MQ0");
    if (!annotationItems.empty()) setAnnotations(annotationItems);
    // These settings come after the user's options and annotation list and override them: gvcf
    // mode runs with both confidence thresholds at 0 whatever was asked for, and without these
    // four annotations.
    if (emit_mode == kEmitGvcf) {
        call_conf = emit_conf = 0;
        for (const char* a : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(a);
    }
    // Must follow setAnnotations, since it has the last word on PID and PGT.
    resolvePhasing();

    phmm = param.pcrIndelModelFile.empty() ? std::make_unique<PairHMM>(param.pcrIndelModel)
                                           : std::make_unique<PairHMM>(param.pcrIndelModelFile);
    if (!param.phmmParam.empty()) applyPairHMMSettings(*phmm, param.phmmParam);

    // Has to come after option parsing, because both the allele limit and the row width of the
    // table depend on the final ploidy.
    if (param.maxAltAlleles == 0) param.maxAltAlleles = computeMaxAltAlleles(param.ploidy);
    table.build(param.ploidy);

    // With no explicit choice, chimeric reads are filtered out unless breakends are called.
    if (chimeric < 0) chimeric = (var_type & kVarBreakend) ? 0 : 1;
    if (chimeric) param.genotypeReadMask |= kChimericRead;
    // Calibrated for the smallest k-mer size, as the assembly starts there.
    param.kmerParams = calibratedKmerParams(param);

    if (!bamOutput.empty()) {
        OutputHeaderSpec spec;
        spec.header = readCacheOf(ctx)->header();
        addProgram(spec, "pelorath-" + name, buildCommandLine(ctx.commandLine, argc, argv), "");
        hapBam = std::make_unique<HapBamWriter>(spec, ReadWriter::Options{});
    }
    parseDebugLoci(std::getenv("dbgloc"));
}

Halvane::~Halvane()
{
    // Still open only if finish() did not get to close it. The trace is not committed on this
    // path.
    if (traceOut) std::fclose(traceOut);
}

// Finds the largest number of alternate alleles that keeps the genotype count at or below
// 1,000,000. For ploidy 2, n = 1412 gives 1413 * 1414 / 2 = 998,991 and n = 1413 gives 1,000,405,
// so the result is 1412.
int32_t Halvane::computeMaxAltAlleles(int ploidy)
{
    // C(ploidy + n, n) genotypes of n + 1 alleles, as a product of ploidy terms.
    auto genotypes = [ploidy](int n) {
        // After step i, c equals C(n + i, i), a whole number, so the division loses nothing at
        // these sizes. A double also keeps a high ploidy from overflowing an integer.
        double c = 1;
        for (int i = 1; i <= ploidy; ++i) c = c * (n + i) / i;
        return c;
    };
    // Starting at 2 makes the result at least 1, even when two alternate alleles already exceed
    // the limit.
    int n = 2;
    while (genotypes(n) < 1000001) ++n;
    return n - 1;
}

void Halvane::resolvePhasing()
{
    // On return, phasing is exactly 0 or 1, and the PID and PGT annotations agree with it.
    if (param.phasing == 0) {
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
        return;
    }
    if (param.ploidy != 2) {
        // Only an explicit request for phasing is an error here. A negative value counts as
        // undecided and quietly turns phasing off for other ploidies, while for diploid samples it
        // turns it on.
        if (param.phasing >= 1) throw InvalidArgument(name + ": phasing is only support for diploid samples");
        param.phasing = 0;
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
        return;
    }
    param.phasing = 1;
    addFormatAnnotation("PID");
    addFormatAnnotation("PGT");
}

void Halvane::init()
{
    if (context.mode == kModeNonTraversal) {
        VariantCallAlgo::init();
        return;
    }
    if (!traceRegions) {
        VariantCallAlgo::init();
        if (hapBam) hapBam->open(bamOutput);
        // The relay tails the file the writer is writing: its hidden name.
        if (modelStream) modelStream->start(context.pool, writer->writingPath());
        return;
    }
    // A trace run calls Algo::init directly and bypasses VariantCallAlgo::init, because the output
    // path is to hold region text. The sharded mode bit is therefore set here, before the base
    // init.
    modes |= 1u << kModeSharded;
    Algo::init();
    // The text goes through an AtomicOutput and takes its place at the output path only when
    // finish() commits it.
    traceFile = AtomicOutput(output);
    const int fd = traceFile.openForWrite();
    traceOut = fd < 0 ? nullptr : ::fdopen(fd, "w");
    if (!traceOut) throw RuntimeError(name + ": Failed to open output file " + output);
    if (hapBam) hapBam->open(bamOutput);
}

void Halvane::finish()
{
    if (traceOut) {
        // Both checks are needed: ferror reports earlier writes that failed, and fclose flushes
        // the remaining buffer and can fail itself. A failure throws before the commit.
        const bool failed = std::ferror(traceOut) != 0;
        const bool closed = std::fclose(traceOut) == 0;
        // Cleared before the throw below, or the destructor would close the same stream again.
        traceOut = nullptr;
        if (failed || !closed) throw RuntimeError(name + ": failed to write " + output);
        traceFile.commit();
    } else if (modelStream && writer) {
        // The output is complete before the end signal, so the relay copies
        // all of it; both files are put in place only when the model
        // succeeded, the final one first.
        writer->finishData();
        modelStream->stop();
        modelStream->publish();
        try {
            writer->publish();
        } catch (...) {
            // The model's file is already in place at this point, so it is withdrawn when the
            // writer cannot publish; neither output should stand without the other.
            modelStream->unpublish();
            throw;
        }
        // The file is already published, so the writer is dropped first and the base finish does
        // not find it.
        writer.reset();
        VariantCallAlgo::finish();
    } else {
        VariantCallAlgo::finish();
    }
    if (hapBam) hapBam->close();
    if (param.outputAssembleMetric) printAssemblyMetrics(stdout, metrics);
}

void Halvane::merge(const Shard& shard, Algo::Result* r)
{
    // A shard may come without a result. Otherwise this method owns r and frees it on return, also
    // when a step below throws.
    if (!r) return;
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    VariantCallAlgo::Result* inner = result->inner;
    // The base merge takes inner over. It is detached first because ~Result deletes whatever inner
    // still points to.
    result->inner = nullptr;
    if (inner) VariantCallAlgo::merge(shard, inner);
    if (modelStream) modelStream->check();
    // The return value is not examined here: a short write sets the stream's error flag, which
    // finish() reads through ferror.
    if (traceOut && !result->trace.empty()) std::fwrite(result->trace.data(), 1, result->trace.size(), traceOut);
    if (hapBam && !result->bamPart.empty()) hapBam->merge(result->bamPart);
    if (param.outputAssembleMetric) {
        // Adds bin by bin over the shorter of the two lengths. The totals keep their size, so bins
        // of a shard beyond it are not counted.
        auto add = [](std::vector<int64_t>& to, const std::vector<int64_t>& from) {
            for (size_t i = 0; i < to.size() && i < from.size(); ++i) to[i] += from[i];
        };
        add(metrics.hist_org_hcnt, result->metrics.hist_org_hcnt);
        add(metrics.hist_unmatched_read_ratio, result->metrics.hist_unmatched_read_ratio);
        add(metrics.hist_hcnt, result->metrics.hist_hcnt);
        add(metrics.hist_poor_read_ratio, result->metrics.hist_poor_read_ratio);
    }
}

// Frees the base result when merge() never detached it, for example when a shard result is
// discarded; after a merge inner is null and the delete does nothing.
Halvane::Result::~Result() { delete inner; }

PEL_REGISTER_ALGO(Halvane, "Halvane", "Halvane");
