/*
 * Carries a detector run from its parameter block to its published files. Construction forces the
 * read-flag mask, and setUp checks the inputs, picks the samples and builds the power table and
 * the pair-HMM. init then makes the filters, readers, priors and header and opens the outputs,
 * merge adds a shard's result to them, and finish closes and publishes them. The trace listing and
 * the area file stay under hidden names until finish commits them; their open handles are members,
 * so the destructor can close what a failed run left behind.
 */
#include "algo/onco/ostrel/ZIdizodivovaNovoBase.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "algo/align/pairhmm/PairHMM.h"
#include "algo/onco/ostrel/ZIdizodivovaNovoEngine.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/onco/region/SomaticSetup.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/LogSpace.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

Logger logger("Onco2Algo");

// argv of the base: the label alone (the caller parsed the options).
struct LabelArgv {
    // word has to be declared before argv, whose first pointer is taken from word's buffer. A
    // copied LabelArgv would still point into the buffer of the original, so it is used in place
    // as a temporary that lives until the base constructor returns.
    std::string word;
    char* argv[2];
    explicit LabelArgv(const std::string& label) : word(label), argv{word.data(), nullptr} {}
};

} // namespace

// Plain assignments, so whatever the block held in these fields is lost; options of the user have
// to be applied afterwards. Fields not listed keep their values, such as the three mapping-quality
// limits of 20.
void ZIdizodivovaNovoBase::Param::applyDetectorPreset()
{
    max_normal_alt_cnt = 1;
    prune_factor = 2;
    min_base_qual = 15;
    min_base_qual_asm = 20;
    min_clip_len = 10;
    phmm_chunk_size = 1000;
    pcr_indel_model = 1;
    assemble_mode = 1;
    resample_depth = 10000;
    resample_read_len = 100;
    fg_extend_softclip_thresh = -10;
    min_tumor_allele_frac = 0.03f;
    kmer_sizes = {10, 25};
    read_flag_mask = 0x360704;
    read_flag_fixed = 0x360204;
    trim_flags = 2;
}

ZIdizodivovaNovoBase::ZIdizodivovaNovoBase(const AlgoContext& ctx, const std::string& label, const Param& p,
                                           const Inputs& inputs)
    : VariantCallAlgo(ctx, 1, LabelArgv(label).argv), param(p)
{
    normalName = inputs.normal_sample;
    tumorName = inputs.tumor_sample;
    dbsnp = inputs.dbsnp;
    areaInfoPath = inputs.area_info;
    hapBamPath = inputs.bam_output;
    tracePath = inputs.trace_regions;
    output = inputs.output;
    cosmicPaths = inputs.cosmic;
    ponPaths = inputs.pon;
    // The detector's own mask, whatever the block carried.
    param.read_flag_mask = 0x360704;
    // The two constants differ in 0x500, so of the bits set by default the mask text can change
    // only 0x100 and 0x400.
    param.read_flag_fixed = 0x360204;
    if (!inputs.command_line.empty()) addCommandLineHeader(inputs.command_line);
    setUp();
    // Comes after setUp, which has thrown by now if there are no reads to take a header from. The
    // writer is only made here; init opens its file.
    if (!hapBamPath.empty())
        hapBamWriter = onco::makeHapBamWriter(readCacheOf(context)->header(), name, inputs.command_line);
    setAnnotations(inputs.annotation);
}

ZIdizodivovaNovoBase::~ZIdizodivovaNovoBase()
{
    if (areaInfoFd >= 0) ::close(areaInfoFd); // a failed run: the hidden file goes with areaInfo
    if (traceFile) std::fclose(traceFile);    // likewise the listing
}

void ZIdizodivovaNovoBase::setUp()
{
    // Replaces the forced mask by the one the option text yields, so later users such as the
    // filter chain in init need no parsing of their own.
    param.read_flag_mask =
        parseReadFlagMask(param.read_flag_mask, param.read_flag_mask_text.c_str(), param.read_flag_fixed);
    // The order of the three tests picks the message: the first needs reads to be present, so a
    // run lacking both inputs falls through to the second, and the third is left with the case of
    // a reference without reads.
    if (!context.reference && context.reads)
        throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!context.reference)
        throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!context.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));

    (void)onco::baseIndex();
    (void)onco::qualTable();
    powerTable.init(param.power_max_depth, param.power_base_error, 0, static_cast<double>(param.min_strand_bias_lod),
                    0);
    debugLoci.parse(std::getenv("dbgloc"));

    const ReadFileHeader* h = readCacheOf(context)->header();
    std::vector<onco::ReadGroupSample> groups;
    for (const ReadGroup& rg : h->readGroups) groups.emplace_back(rg.sample, rg.sampleIndex);
    const onco::SampleChoice chosen = onco::chooseSamples(name, groups, param.detect_pon != 0, tumorName, normalName);
    tumorId = chosen.tumor;
    normalId = chosen.normal;
    // The chosen name replaces the requested one, since initHeader labels the tumour column with
    // it. normalName stays as given and is used there only if a normal was found.
    tumorName = chosen.tumorName;

    // The area-statistics file is made by init, so that a failed set-up
    // leaves an earlier one untouched.
    pairHmm = onco::makeSomaticPairHmm(*this, param.pcr_indel_model, param.pcr_indel_model_file, normalId,
                                       param.on(kNoMapqCap), param.phmm_param);
    emit_mode = kEmitVariant;
    onco::removeGermlineInfoAnnotations(*this);
    trimSettings.snpPadding = 50;
}

void ZIdizodivovaNovoBase::init()
{
    // These modes open nothing, and finish returns early for the same two, so the pair must be
    // kept in step.
    if (context.mode == kModeNonTraversal || context.mode == kModeHelp) return;
    modes |= 1u << kModeSharded | 1u << kModeNonTraversal;
    Algo::init();
    readFilters = std::make_unique<ReadFilterChain>(&name, &context, static_cast<int32_t>(param.read_flag_mask));
    if (!param.trim_primer.empty()) {
        const std::string text = "amplicon_table=" + param.trim_primer;
        bool added = false;
        // The filter can fail by throwing or by returning false. A thrown text is printed and
        // added stays false, so both ways end in the one RuntimeError below.
        try {
            added = readFilters->add("TrimPrimerReadTransform", text.c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        if (!added)
            throw RuntimeError(name + ": failed to instantiate the \"TrimPrimerReadTransform\" read filter\n");
    }
    initLog10Cache<double>(5);
    if (!dbsnp.empty()) dbsnpReader = std::make_unique<VCFCache>(dbsnp);
    for (const std::string& path : cosmicPaths) cosmicReaders.push_back(std::make_unique<VCFCache>(path));
    for (const std::string& path : ponPaths) ponReaders.push_back(std::make_unique<VCFCache>(path));
    snvPriors.assign(2, {});
    indelPriors.assign(2, {});
    // Entry 0 covers allele counts 0 to 2 and entry 1 counts 0 to 4, hence the sizes 3 and 5.
    for (size_t i = 0; i < 2; ++i) {
        snvPriors[i].resize(i == 0 ? 3 : 5);
        indelPriors[i].resize(i == 0 ? 3 : 5);
        computeHetPriors(snvPriors[i], {}, 0.001);
        computeHetPriors(indelPriors[i], {}, 1.25e-4);
    }
    // Virtual, so the concrete detector's header lines are added here too, before the annotators
    // are made and the VCF is opened.
    initHeader();
    initAnnotators();
    // Under a hidden name until the run succeeds; made last of the checks so
    // that a failed init leaves an earlier file as it was.
    if (!areaInfoPath.empty()) areaInfoFd = onco::openAreaInfo(areaInfo, areaInfoPath, name);
    // The debug BAM is written in trace mode too.
    if (hapBamWriter) hapBamWriter->open(hapBamPath, context.pool);
    if (tracing()) {
        // The listing comes beside the VCF, or alone when no output is named.
        traceOutput = AtomicOutput(tracePath);
        const int fd = traceOutput.openForWrite();
        traceFile = fd < 0 ? nullptr : ::fdopen(fd, "w");
        if (!traceFile) {
            // errno is saved first because close may overwrite it. The descriptor needs its own
            // close, since a failed fdopen does not take it over.
            const int err = errno;
            if (fd >= 0) ::close(fd);
            throw RuntimeError(format_message("%s: Failed to open file %s: %s\n", name.c_str(), tracePath.c_str(),
                                              std::strerror(err)));
        }
        // A listing without a named output ends here, and no VCF is opened.
        if (output.empty()) return;
    }
    onco::openCallerOutput(*this);
}

void ZIdizodivovaNovoBase::merge(const Shard& shard, Algo::Result* r)
{
    // Takes ownership at once, so the result is freed on every path, including the throws below.
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    if (!result) return;
    // A short write may leave errno at 0; the message then reports a full disk instead of success.
    if (traceFile && !result->trace.empty() &&
        std::fwrite(result->trace.data(), 1, result->trace.size(), traceFile) != result->trace.size())
        throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", name.c_str(), tracePath.c_str(),
                                          std::strerror(errno ? errno : ENOSPC)));
    // The inner result is handed on and its pointer cleared, so that the wrapper no longer holds
    // what the base merge was given.
    if (result->inner) VariantCallAlgo::merge(shard, std::exchange(result->inner, nullptr));
    if (hapBamWriter && !result->hapBamPart.empty()) hapBamWriter->merge(result->hapBamPart);
    if (areaInfoFd >= 0 && !result->areaPart.empty()) onco::appendAreaPart(name, areaInfoFd, result->areaPart);
}

void ZIdizodivovaNovoBase::finish()
{
    if (context.mode == kModeNonTraversal || context.mode == kModeHelp) return;
    if (traceFile) {
        // The member is cleared before anything can throw, otherwise the destructor would close
        // the same stream again.
        FILE* f = std::exchange(traceFile, nullptr);
        const bool failed = std::ferror(f) != 0;
        // Kept for an error from an earlier write, because fclose may change errno; if only fclose
        // fails, its own errno is reported.
        const int err = errno;
        if (std::fclose(f) != 0 || failed)
            throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", name.c_str(), tracePath.c_str(),
                                              std::strerror(failed ? err : errno)));
        traceOutput.commit();
    }
    if (const uint64_t kept = realignLengthFaults.load())
        logger.warn("%s: %llu read clips kept their own alignment: the alignment through their haplotype did not "
                    "cover their bases", name.c_str(), static_cast<unsigned long long>(kept));
    // The area file is closed with checks and published, before the VCF.
    if (areaInfoFd >= 0) {
        // Reset to -1 before close, so a failing close is not repeated by the destructor. The
        // sentinel is -1 because 0 is a valid descriptor.
        const int fd = std::exchange(areaInfoFd, -1);
        if (::close(fd) != 0)
            throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", name.c_str(), areaInfoPath.c_str(),
                                              std::strerror(errno)));
        areaInfo.commit();
    }
    VariantCallAlgo::finish();
    if (hapBamWriter) hapBamWriter->close();
}

void ZIdizodivovaNovoBase::initHeader()
{
    onco::SomaticHeaderSpec spec;
    spec.psRankSums = param.ps_rank_sums != 0;
    spec.phasing = param.phasing != 0;
    spec.clusteredReadPosition = param.on(kFilterClusteredReadPosition);
    spec.strandArtifact = param.on(kFilterStrandArtifact);
    spec.entropy = param.ann_entropy != 0;
    std::vector<std::pair<std::string, int>> columns{{tumorName, tumorId}};
    // normalId is -1 in a tumour-only run, which then gets a single sample column.
    if (normalId != -1) columns.emplace_back(normalName, normalId);
    onco::addSomaticHeaderLines(*this, spec, columns);
}

int ZIdizodivovaNovoBase::debugLevelAt(const char* contig, uint32_t start, uint32_t end) const
{
    return debugLoci.level(contig, start, end);
}

// Index i of priors stands for allele count i. inputPriors, when not empty, gives plain
// probabilities for counts 1 to n - 1, and h then plays no part in the values.
double ZIdizodivovaNovoBase::computeHetPriors(std::vector<double>& priors, const std::vector<double>& inputPriors,
                                              double h)
{
    const size_t n = priors.size();
    if (n == 0) return 0;
    double sum = 0;
    if (inputPriors.empty()) {
        // Count i gets h / i. For n = 3 and h = 0.001 that is 0.001 and 0.0005, stored as -3 and
        // about -3.301, with a sum of 0.0015.
        for (size_t i = 1; i < n; ++i) {
            priors[i] = std::log10(h / double(i));
            sum += h / double(i);
        }
    } else {
        if (inputPriors.size() != n - 1) {
            std::fprintf(stderr, "Input priors length != #chromosomes\n");
            throw RuntimeError("Invalid input priors");
        }
        for (size_t i = 1; i < n; ++i) {
            priors[i] = std::log10(inputPriors[i - 1]);
            sum += inputPriors[i - 1];
        }
    }
    // Above 1 nothing would be left for count 0 and the logarithm below would be undefined. For
    // the h / i series, h / sum is the h at which the sum reaches 1, about 0.667 for n = 3.
    if (sum > 1) {
        std::fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / sum);
        throw RuntimeError("Invalid sum of priors");
    }
    // Count 0 takes the remaining probability, so that all counts add up to 1: a sum of 0.0015
    // leaves 0.9985, stored as about -0.00065.
    priors[0] = std::log10(1 - sum);
    return priors[0];
}
