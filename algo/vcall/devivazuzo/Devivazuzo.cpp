/*
 * Sets up a variant caller that combines kmer assembly with a pair HMM, and gathers what its
 * shards produce. The constructor turns the option words into param and the base class's settings,
 * then derives the values that depend on several options, in an order that matters; a merge run
 * leaves before that part. Afterwards init, merge and finish wrap the base class's steps with the
 * optional debug BAM and the assembly histograms. RefModelTables::build precomputes log10
 * likelihoods by base quality and ALT copy number for the chosen ploidy.
 */
#include "algo/vcall/devivazuzo/Devivazuzo.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "algo/core/Algo.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/vcall/base/CallerPaths.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/base/RegionDebug.h"
#include "readdata/reads/BamHeaderOut.h"
#include "readdata/reads/ReadCache.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagMask.h"

namespace {

// Row order matters in one place: the constructor reaches dbsnp by its index, 1, when the short
// option is used, so a row inserted above it would send -d to another option. The all-null row
// ends the table.
const OptionSpec kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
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
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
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
    {"expect_dcov_MK", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};



// C(n + k, k) without overflow, capped just above limit.
double combinations(int n, int k)
{
    // The number of genotypes of k chromosomes over n + 1 alleles. Multiplying before dividing
    // keeps each partial product a whole binomial: for n = 3, k = 2 it goes 1, 4, then 4 * 5 / 2 =
    // 10. A double is used because the counts soon outgrow an int.
    double c = 1;
    for (int i = 1; i <= k; ++i) c = c * (n + i) / i;
    return c;
}

} // namespace

// ---- reference-model tables ----

void RefModelTables::build(int p)
{
    // Each row holds ploidy + 1 values, one for each ALT copy number j from 0 up, so a reader must
    // step by that width. rows has the width of the real ploidy; high is never narrower than the
    // diploid three, so a haploid run still gets diploid values there.
    ploidy_ = p;
    const int q = std::max(p, 2);
    // Entry j is log10(((ploidy - j)(1 - e) + j * e / 3) / ploidy): a read comes from one of the
    // copies at random, and an error hits one given other base a third of the time. At quality 30
    // and ploidy 2, j = 1 gives (0.999 + 0.000333) / 2, about -0.301.
    auto fill = [](double* out, int ploidy, double e, double last) {
        const double good = std::log10(1 - e), bad = std::log10(e / 3);
        out[0] = good;
        for (int j = 1; j < ploidy; ++j)
            out[j] = approximateLog10SumLog10(std::log10(double(ploidy - j)) + good, std::log10(double(j)) + bad) -
                     std::log10(double(ploidy));
        out[ploidy] = last;
    };
    // Rows 0 to 255 are base qualities; row 256 is the indel row.
    rows.assign(257 * static_cast<size_t>(p + 1), 0.0);
    for (int r = 0; r < 256; ++r) {
        // Quality 0 makes e exactly 1, so the entry for no ALT copies is log10(0), minus infinity.
        const double e = std::pow(10.0, -r / 10.0);
        fill(rows.data() + r * (p + 1), p, e, std::log10(e / 3));
    }
    {
        // Indel row: reference evidence against an error rate of 10^-4.5.
        const double e = std::pow(10.0, -4.5);
        // Unlike the base rows, the error is not divided by 3, since there is no choice among
        // three wrong bases. The last entry is log10(e) written out; at ploidy 2 the middle one is
        // log10(0.5), as the error terms cancel.
        double* out = rows.data() + 256 * (p + 1);
        out[0] = std::log10(1 - e);
        for (int j = 1; j < p; ++j)
            out[j] = std::log10(((p - j) * (1 - e) + j * e) / p);
        out[p] = -4.5;
    }
    high.assign(256 * static_cast<size_t>(q + 1), 0.0);
    for (int r = 0; r < 256; ++r) {
        const double e = std::pow(10.0, -r / 10.0);
        fill(high.data() + r * (q + 1), q, e, std::log10(e / 3));
    }
}

// ---- the algo ----

Devivazuzo::Devivazuzo(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv)
{
    // This has to come before loadModelOption, which replaces argc and argv: the output header
    // then records the words as given, while the parsing below sees the model's words in place of
    // --model.
    addCommandLine(argc, argv);
    loadModelOption(argc, argv);
    OptionSet options(kOptions);
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                  options))
        return;

    std::vector<std::string> annotationItems, sampleNames;
    bool mergeMode = false;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        // The short form returns its letter instead of 0, so index is pointed at the dbsnp row and
        // both spellings reach the same branch.
        if (c == 'd')
            index = 1;
        else if (c != 0)
            throw InvalidArgument(name + ": unknown option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        // Builds the exception without throwing it; the caller throws, so it reads opt and arg of
        // the current round.
        auto invalid = [&] { return InvalidArgument(name + ": invalid " + opt + " " + arg); };
        // Whole numbers in range, else the option and its value are named.
        auto integer = [&](int32_t& out, long long low = INT32_MIN, long long high = INT32_MAX) {
            if (!parseIntStrict(arg, low, high, out)) throw invalid();
        };
        auto number = [&](double& out) {
            if (!parseNumber(arg, out)) throw invalid();
        };
        // Assembly options are offered first, and one taken here skips the chain below.
        if (parseAssemblyOption(name, opt, arg, param)) continue;
        if (opt == "annotation") {
            appendItems(annotationItems, arg);
        } else if (opt == "dbsnp") {
            dbsnp = arg;
        } else if (opt == "call_conf") {
            number(call_conf);
        } else if (opt == "emit_conf") {
            number(emit_conf);
        } else if (opt == "emit_mode") {
            if (!parseEmitMode(arg, true)) throw InvalidArgument(name + ": unknown emit mode " + arg);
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
            if (!(h > 0 && h < 1)) throw invalid();
        } else if (opt == "kmer_sizes") {
            if (const char* bad = parseKmerSizes(arg, param.kmerSizes))
                throw InvalidArgument(name + ": kmer size list " + bad);
        } else if (opt == "kmer_missing_rate") {
            // A probability: log10 of it sets the calibration's target.
            number(param.kmerMissingRate);
            if (!(param.kmerMissingRate > 0 && param.kmerMissingRate <= 1)) throw invalid();
        } else if (opt == "merge") {
            mergeMode = true;
        } else if (opt == "max_alt_alleles") {
            // Zero is allowed and asks for the limit to be derived from the ploidy further down.
            integer(param.maxAltAlleles, 0);
        } else if (opt == "min_base_qual") {
            integer(param.minBaseQual, 0, 255);
            param.assemblerMinBaseQual = param.minBaseQual;
        } else if (opt == "min_map_qual") {
            integer(param.minMapQual, 0, 255);
        } else if (opt == "pcr_indel_model") {
            // The position in this list is the value stored and later handed to PairHMM, so the
            // names can't be reordered freely. Case is ignored.
            static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
            int m = -1;
            for (int i = 0; i < 4; ++i)
                if (strcasecmp(arg, kModels[i]) == 0) m = i;
            if (m < 0) throw InvalidArgument(name + ": invalid PCR indel model " + arg);
            param.pcrIndelModel = m;
        } else if (opt == "phasing") {
            integer(param.phasing);
        } else if (opt == "phmm_chunk_size") {
            integer(param.phmmChunkSize);
        } else if (opt == "phmm_param") {
            // Repeated options are joined with commas into one settings list, which is applied
            // once the pair HMM exists.
            if (!param.phmmParam.empty()) param.phmmParam += ",";
            param.phmmParam += arg;
        } else if (opt == "ploidy") {
            if (!parseIntStrict(arg, 1, kMaxPloidy, param.ploidy))
                throw InvalidArgument(name + ": invalid ploidy " + arg);
        } else if (opt == "prune_factor") {
            integer(param.pruneFactor);
        } else if (opt == "refconf_margin") {
            integer(param.refconfMargin);
        } else if (opt == "sample") {
            appendItems(sampleNames, arg);
        } else if (opt == "trim_soft_clip") {
            param.clipFlags |= 1;
        } else if (opt == "assemble_mode") {
            integer(param.assembleMode);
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
        } else if (opt == "read_flag_mask") {
            param.readMask = parseReadFlagMask(param.readMask, arg, Param::kLockedMask);
        }
    }

    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    // Words after the output are allowed only in a merge, where they name the partial files.
    if (!mergeMode && optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    planCallerPaths(name, output, dbsnp, given, bamOutput);

    // Nothing below is built for a merge: phmm and hapBam stay null and the tables stay unbuilt,
    // which is why init, finish and merge test hapBam before using it.
    if (mergeMode) {
        setUpMerge(argc, argv);
        return;
    }

    if (!ctx.reference && !ctx.reads)
        throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
    // The smallest size calibrates the assembly.
    if (param.kmerSizes.empty()) throw InvalidArgument(name + ": invalid kmer_sizes (the list is empty)");

    if (emit_mode == kEmitGvcf && !given.empty())
        throw InvalidArgument(name + ": cannot specify a given vcf in gvcf emit mode");

    if (!given.empty()) givenReader = openVcf(given);

    if (!sampleNames.empty()) selectSamples(sampleNames);

    // Removed before the user's items are applied, so an explicit request can bring it back. The
    // GVCF removals come after them and therefore win over such a request.
    removeInfoAnnotation("MQ0");
    if (!annotationItems.empty()) setAnnotations(annotationItems);
    if (emit_mode == kEmitGvcf) {
        // Every site is kept for joint genotyping, which computes the
        // cohort-wide values itself.
        call_conf = emit_conf = 0;
        for (const char* a : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(a);
    }
    // Runs after the annotation items, so PID and PGT follow the phasing decision whatever the
    // user listed.
    resolvePhasing();

    phmm = std::make_unique<PairHMM>(param.pcrIndelModel);
    if (!param.phmmParam.empty()) applyPairHMMSettings(*phmm, param.phmmParam);

    // Takes the most ALTs that keep the genotype count of one site within 1000000; the count grows
    // with n, so the search can stop at the first excess. Ploidy 2 gives 1412 ALTs (998991
    // genotypes, the next step 1000405), and ploidy 64 gives 4 (814385, against 11238513 for 5).
    if (param.maxAltAlleles == 0) {
        int n = 2;
        while (combinations(n + 1, param.ploidy) <= 1000000) ++n;
        if (combinations(n, param.ploidy) > 1000000) n = 1;
        param.maxAltAlleles = n;
    }
    tables.build(param.ploidy);
    // Reads the finished param, so it has to follow both the parsing and the check for an empty
    // kmer list.
    param.kmerParams = calibratedKmerParams(param);

    if (!bamOutput.empty()) {
        // The debug BAM names this run in its own program line.
        OutputHeaderSpec spec;
        spec.header = readCacheOf(ctx)->header();
        // argv holds the model's expanded words here, unlike the command line recorded at the
        // start. The writer is only created now; init opens the file.
        addProgram(spec, "pelorath-" + name, buildCommandLine(ctx.commandLine, argc, argv), "");
        hapBam = std::make_unique<HapBamWriter>(spec, ReadWriter::Options{});
    }
    parseDebugLoci(std::getenv("dbgloc"));
}

Devivazuzo::~Devivazuzo() = default;

// Settles param.phasing and the two FORMAT fields together so they can't disagree. Phasing stays
// on only for diploid GVCF output. An explicit 1 with another ploidy is refused in GVCF mode, but
// in the other emit modes it is quietly turned off, as is a value other than 0 or 1 wherever
// phasing doesn't apply.
void Devivazuzo::resolvePhasing()
{
    if (emit_mode == kEmitGvcf && param.phasing != 0 && param.ploidy == 2) {
        addFormatAnnotation("PID");
        addFormatAnnotation("PGT");
        return;
    }
    if (emit_mode == kEmitGvcf && param.phasing == 1)
        throw InvalidArgument(name + ": phasing is only support for diploid samples");
    param.phasing = 0;
    removeFormatAnnotation("PID");
    removeFormatAnnotation("PGT");
}

void Devivazuzo::init()
{
    VariantCallAlgo::init();
    if (hapBam) hapBam->open(bamOutput);
}

void Devivazuzo::finish()
{
    VariantCallAlgo::finish();
    if (hapBam) hapBam->close();
    // The histograms are the sums merge has built up, so they are printed at the end of the run,
    // not per shard.
    if (param.outputAssembleMetric) printAssemblyMetrics(stdout, metrics);
}

void Devivazuzo::summary(RunSummary& s)
{
    VariantCallAlgo::summary(s);
    // The value is appended, so one already listed under the same key is kept.
    s[name + " pairhmm cells"].push_back(std::to_string(pairHmmCells.load()));
}

// Takes ownership of the shard's result and frees it on return; a null result is ignored. The cast
// relies on this caller's engines handing over its own Result type.
void Devivazuzo::merge(const Shard& shard, Algo::Result* r)
{
    if (!r) return;
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    VariantCallAlgo::Result* inner = result->inner;
    // Detached before the base class takes it over; otherwise the destructor of result would
    // delete it a second time, also when the base merge throws.
    result->inner = nullptr;
    VariantCallAlgo::merge(shard, inner);
    if (hapBam && !result->bamPart.empty()) hapBam->merge(result->bamPart);
    if (param.outputAssembleMetric) {
        // Adds bin by bin over the length both share, so the totals must already have their size:
        // bins beyond it are dropped, and an empty total stays empty.
        auto add = [](std::vector<int64_t>& to, const std::vector<int64_t>& from) {
            for (size_t i = 0; i < to.size() && i < from.size(); ++i) to[i] += from[i];
        };
        add(metrics.hist_org_hcnt, result->metrics.hist_org_hcnt);
        add(metrics.hist_unmatched_read_ratio, result->metrics.hist_unmatched_read_ratio);
        add(metrics.hist_hcnt, result->metrics.hist_hcnt);
        add(metrics.hist_poor_read_ratio, result->metrics.hist_poor_read_ratio);
    }
}

// Frees the base result when this one is destroyed without being merged; after merge has detached
// it, inner is null and the delete does nothing.
Devivazuzo::Result::~Result() { delete inner; }

PEL_REGISTER_ALGO(Devivazuzo, "Devivazuzo", "Devivazuzo");
