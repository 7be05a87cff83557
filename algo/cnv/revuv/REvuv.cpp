/*
 * Finds heterozygous sites in a tumor and normal pair and models them together with copy-number
 * calls. The constructor parses and checks the options and loads the tangent normal table; init()
 * then aligns that table with the reference and loads the calls. Engines count bases window by
 * window in exec() and hand their sites over through done() and merge(). Without read input the
 * tumor sites come from a pileup file instead and the read pass does nothing. finish() writes the
 * het files, segments the allele fractions, joins both segmentations and fits the joint model.
 */
#include "algo/cnv/revuv/REvuv.h"

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <limits>

#include <boost/math/distributions/binomial.hpp>

#include "algo/cnv/pon/CoverageTable.h"
#include "algo/cnv/revuv/ACNVModeller.h"
#include "algo/cnv/revuv/DebugLevel.h"
#include "algo/cnv/revuv/JoinSegments.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "base/BaseCode.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

const char* const kUsage = "Usage for %s: \n"
                           "      driver -r reference.fasta -i input.bam [driver_options] \\\n"
                           "         --algo %s [algo_options] output.tsv\n";

// parseOptions() compares these names one by one, so a new row needs a branch there; without one
// the option would be accepted and ignored. no_merge_neutral is the one row that takes no
// argument.
const OptionSpec kOptions[] = {
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"debug", 1, 0, nullptr},
    {"tan_normal", 1, 0, "Input tangent normal file for the tumor sample."},
    {"cnv", 1, 0, "Input CNV variant call result file for the tumor sample."},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 30)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_raw_reads", 1, 0, "Minimum number of reads at a locus (default: 15)"},
    {"pThresh", 1, 0, "p-value threshold for binomial test for heterozygous\nSNPs in the normal sample  (default: 0.05)"},
    {"no_merge_neutral", 0, 0, "Whether to merge neutral segments from the CNV result."},
    {"max_snp_iter", 1, 0, "Maximum number of iteration for SNP segmentation."},
    {"min_snp_width", 1, 0, "Mininum SNP segment width."},
    {"tumor_het", 1, 0, "Tumor pileup file."},
    {"num_copyratio_samples", 1, 0, "Number of copy ratio MCMC sampling iterations."},
    {"num_allelefraction_samples", 1, 0, "Number of allele fraction MCMC sampling iterations."},
    {"num_copyratio_burnin", 1, 0, "Number of copy ratio burn-ins to discard."},
    {"num_allelefraction_burnin", 1, 0, "Number of allele fraction burn-ins to discard."},
    {"copyratio_thresh", 1, 0, "Number of 95% credible interval widths to use for copy\nratio segment merging."},
    {"allelefraction_thresh", 1, 0,
     "Number of 95% credible interval widths to use for allele\nfraction segment merging."},
    {"segment_merging_iter", 1, 0, "Maximum number of similar segment merging iterations."},
    {"resample_after_iterations", 1, 0, "Number of iterations after which MCMC sampling is\nupdated."},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The whole text an integer in [0, hi].
int32_t countOption(const std::string& algo, const char* opt, const char* text, int32_t hi = INT32_MAX)
{
    int32_t v = 0;
    if (!parseIntStrict(text, 0, hi, v))
        throw InvalidArgument(algo + ": Invalid " + opt + " value '" + text + "': not an integer in [0, " +
                              std::to_string(hi) + "].");
    return v;
}

// The whole text a finite number.
double realOption(const std::string& algo, const char* opt, const char* text)
{
    double v = 0;
    if (!parseDoubleStrict(text, v))
        throw InvalidArgument(algo + ": Invalid " + opt + " value '" + text + "': not a finite number.");
    return v;
}

// A count of credible-interval widths: a negative one would merge nothing
// without saying so.
double widthsOption(const std::string& algo, const char* opt, const char* text)
{
    double v = 0;
    if (!parseDoubleStrict(text, v) || v < 0)
        throw InvalidArgument(algo + ": Invalid " + opt + " value '" + text + "': not a finite number >= 0.");
    return v;
}

} // namespace

PEL_REGISTER_ALGO(REvuv, "REvuv", "_REvuv");

// Tests whether the normal sample's counts fit two alleles at equal share. With 12 and 8 reads p
// is about 0.50, so at a threshold of 0.05 the site is kept; with 18 and 2 it is about 0.0004 and
// the site is dropped. The result 0, 0 means no site, and a kept site cannot give it, because its
// two counts add up to x, which is above 0 by then.
std::pair<int32_t, int32_t> normalHetCounts(const BaseCounts& counts, char refBase, int32_t minRawReads,
                                            double pThresh)
{
    const int64_t x = int64_t(counts[0]) + counts[1] + counts[2] + counts[3];
    // N reads count towards the depth but not towards the test.
    if (x + counts[4] < minRawReads) return {0, 0};
    const int32_t r = counts[kBaseCode[uint8_t(refBase)]];
    const int32_t m = *std::max_element(counts.begin(), counts.end());
    // m above x: N outnumbers every base together, and the test below
    // would be asked for a negative count. Not a heterozygous site.
    if (m == 0 || m >= x) return {0, 0};
    const boost::math::binomial_distribution<double> binomial(double(x), 0.5);
    // Twice the chance of seeing at most x - m reads outside the commonest base. At an even split
    // this exceeds 1, so such a site passes even with a threshold of 1.
    const double p = 2 * boost::math::cdf(binomial, double(x - m));
    // The alternate count is everything but the reference base: 10 reference reads, 8 of a second
    // base and 2 of a third give 10, 10.
    if (p > pThresh) return {r, int32_t(x - r)};
    return {0, 0};
}

// ---- options and run checks ----

REvuv::REvuv(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    OptionSet options(kOptions);
    // Once usage has been shown, neither options nor paths are looked at.
    if (showUsage(kUsage, options)) return;
    parseOptions(options, argc, argv);
    // Must follow the parsing, which leaves optind at the first argument that is not an option.
    runChecks(argc, argv);
}

REvuv::~REvuv() = default;

void REvuv::parseOptions(OptionSet& options, int argc, char** argv)
{
    Param& p = param;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        // A long option comes back as 0 with its row in index; other values mean that the parser
        // did not accept the argument.
        if (c != 0) throw InvalidArgument(name + ": invalid option");
        const std::string opt = options.rows()[size_t(index)].name;
        const char* arg = optarg;
        const char* o = opt.c_str();
        if (opt == "tumor_sample") {
            tumorSample = arg;
        } else if (opt == "normal_sample") {
            normalSample = arg;
        } else if (opt == "debug") {
            revuvDebugLevel = countOption(name, o, arg);
        } else if (opt == "tan_normal") {
            tanNormalPath = arg; // read once the run's paths are checked
        } else if (opt == "cnv") {
            cnvPath = arg;
        } else if (opt == "min_map_qual") {
            // Mapping quality is one byte in a BAM record, hence the limit of 255.
            p.min_map_qual = countOption(name, o, arg, 255);
        } else if (opt == "min_base_qual") {
            p.min_base_qual = countOption(name, o, arg);
        } else if (opt == "min_raw_reads") {
            p.min_raw_reads = countOption(name, o, arg);
        } else if (opt == "pThresh") {
            p.pThresh = realOption(name, o, arg);
            // The test in normalHetCounts() is strict: 0 keeps nearly every site with two bases,
            // and a higher threshold keeps fewer.
            if (p.pThresh > 1 || p.pThresh < 0) throw InvalidArgument("pThresh should be between 0 and 1.");
        } else if (opt == "no_merge_neutral") {
            p.no_merge_neutral = true;
        } else if (opt == "max_snp_iter") {
            p.max_snp_iter = countOption(name, o, arg);
            if (p.max_snp_iter < 1) throw InvalidArgument("Maximum SNP segmentation iteration has to be positive.");
        } else if (opt == "min_snp_width") {
            p.min_snp_width = countOption(name, o, arg);
            // Although named a width, the value is the number of targets below which finish()
            // merges a joint segment into a neighbour.
            if (p.min_snp_width < 2 || p.min_snp_width > 5)
                throw InvalidArgument("Minimum SNP segmentation width has to be between 2 and 5.");
        } else if (opt == "tumor_het") {
            tumorHetPath = arg;
        } else if (opt == "num_copyratio_samples") {
            p.num_copyratio_samples = countOption(name, o, arg);
        } else if (opt == "num_allelefraction_samples") {
            p.num_allelefraction_samples = countOption(name, o, arg);
        } else if (opt == "num_copyratio_burnin") {
            p.num_copyratio_burnin = countOption(name, o, arg);
        } else if (opt == "num_allelefraction_burnin") {
            p.num_allelefraction_burnin = countOption(name, o, arg);
        } else if (opt == "copyratio_thresh") {
            p.copyratio_thresh = widthsOption(name, o, arg);
        } else if (opt == "allelefraction_thresh") {
            p.allelefraction_thresh = widthsOption(name, o, arg);
        } else if (opt == "segment_merging_iter") {
            p.segment_merging_iter = countOption(name, o, arg);
        } else if (opt == "resample_after_iterations") {
            p.resample_after_iterations = countOption(name, o, arg);
        } else if (opt == "read_flag_mask") {
            // The current mask is passed in, so a repeated option starts from the result of the
            // one before.
            p.read_flag_mask = parseReadFlagMask(p.read_flag_mask, arg, Param::kFixedMask);
        }
    }
}

void REvuv::runChecks(int argc, char** argv)
{
    auto fail = [this](const char* text) { throw InvalidArgument(name + text); };
    // Exactly one argument may be left after the options. It is the stem of the output names, so
    // out.tsv leads to out.tsv.seg, out.tsv.af.param and so on.
    if (optind >= argc) fail(": missing output file");
    if (optind + 1 < argc) fail(": extra argument after output");
    outputPath = argv[optind];
    if (!context.reference) fail(": missing reference");
    // Decided once here; init(), exec(), merge() and finish() all branch on it.
    noReadInput = readCacheOf(context) == nullptr;
    if (revuvDebugLevel) {
        std::fprintf(stderr, "cmdline = %s.\n", context.commandLine.c_str());
        std::fprintf(stderr, "tumor_sample = %s.\n", tumorSample.c_str());
        std::fprintf(stderr, "normal_sample = %s.\n", normalSample.c_str());
    }
    if (!context.intervals) fail(": missing interval list or bed file.");
    if (tumorSample.empty() || normalSample.empty()) fail(": required to specify tumor and normal sample name.");
    // One name for both would make every read a normal read.
    if (tumorSample == normalSample) fail(": tumor and normal sample names must differ.");
    if (tanNormalPath.empty()) fail(": missing tangent normal input file");
    if (cnvPath.empty()) fail(": missing CNV variant call input file");
    // A sampler keeps its samples after the burn-in (at least one).
    auto checkSampler = [this](const char* samplesOpt, int32_t samples, const char* burninOpt, int32_t burnin) {
        // The sampler's first state is not kept, so a burn-in of 0 counts as 1. With 100 samples a
        // burn-in of 99 leaves one and passes, while 100 leaves none; 1 sample fails even with a
        // burn-in of 0.
        if (int64_t(samples) - std::max(burnin, 1) < 1)
            throw InvalidArgument(name + ": " + samplesOpt + " " + std::to_string(samples) + " leaves no sample after " +
                                  burninOpt + " " + std::to_string(burnin) + ".");
    };
    checkSampler("num_copyratio_samples", param.num_copyratio_samples, "num_copyratio_burnin",
                 param.num_copyratio_burnin);
    checkSampler("num_allelefraction_samples", param.num_allelefraction_samples, "num_allelefraction_burnin",
                 param.num_allelefraction_burnin);
    planInput(name + " --tan_normal", tanNormalPath);
    planInput(name + " --cnv", cnvPath);
    if (!tumorHetPath.empty()) planInput(name + " --tumor_het", tumorHetPath);
    planOutput(name + " segment output", outputPath + ".seg");
    planOutput(name + " allele-fraction parameter output", outputPath + ".af.param");
    planOutput(name + " copy-ratio parameter output", outputPath + ".cr.param");
    // Without reads no het file is written, so none is planned.
    if (!noReadInput) {
        planOutput(name + " normal het output", outputPath + "_normal.het");
        planOutput(name + " tumor het output", outputPath + "_tumor.het");
    }
    try {
        tangentNormal = readCoverageTable(tanNormalPath, true, CoverageValues::kLogRatios);
    } catch (const Exception& e) {
        // The reader says why; the run's own message follows.
        std::fprintf(stderr, "%s\n", e.what());
        throw InvalidArgument("Failed to load tangent normal input file.");
    }
}

// ---- set-up ----

void REvuv::init()
{
    Algo::init();
    int32_t column = -1;
    // If the name occurs more than once, the last column is used.
    for (size_t j = 0; j < tangentNormal->sampleNames.size(); ++j)
        if (tangentNormal->sampleNames[j] == tumorSample) column = int32_t(j);
    if (column < 0) throw InvalidArgument(name + ": Tumor sample is not found in the tangent norm input file.");

    if (!context.intervals->getTargets(targetMap))
        throw InvalidArgument(name + ": the interval list must be a BED or interval list file.");
    // Must come before the column and the probe list are taken: both follow the table's row order,
    // and value i has to belong to probe i.
    orderRows();

    tumorColumn = tangentNormal->getColumn(column);
    std::vector<const Target*> probes;
    probes.reserve(tangentNormal->targets.size());
    // These raw pointers own nothing; the targets live on through the table's own TargetPtr
    // entries.
    for (const TargetPtr& t : tangentNormal->targets) probes.push_back(t.get());
    // Opened only to see that it can be read, before the call reader is given the path.
    if (!std::ifstream(cnvPath)) throw InvalidArgument("Failed to load CNV variant call input file.");
    cnvSegments = readCalls(tumorSample, cnvPath, probes, tumorColumn.data());
    if (!cnvSegments) throw InvalidArgument("Failed to load CNV variant call input file.");

    if (noReadInput) {
        if (tumorHetPath.empty())
            throw InvalidArgument(
                "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
        tumorSites = readHetPileups(tumorHetPath);
        // Has to leave before checkSamples(), which uses the read cache without a null test, and
        // before any het output is created.
        return;
    }
    checkSamples();
    // Made now, so that an unwritable output stops the run before the read
    // pass; they appear under their names only when written whole.
    normalOut = std::make_unique<HetPileupWriter>(outputPath + "_normal.het", HetPileupWriter::Sample::kNormal);
    tumorOut = std::make_unique<HetPileupWriter>(outputPath + "_tumor.het", HetPileupWriter::Sample::kTumor);
}

// Puts the table's rows into the reference's contig order. With rows on chr2, chr2, chr1, chr2 and
// a reference listing chr1 before chr2, the result is rows 2, 0, 1. Row 3 belongs to a second run
// of chr2 and is dropped, as are contigs the reference does not have.
void REvuv::orderRows()
{
    std::vector<Contig> refContigs;
    std::map<std::string, int> byName;
    context.reference->getContigs(refContigs, byName);
    const std::vector<TargetPtr>& rows = tangentNormal->targets;
    // First row of the first run of each contig; later runs fall out.
    std::map<std::string, size_t> runStart;
    for (size_t i = 0; i < rows.size(); ++i)
        if (i == 0 || rows[i]->contig != rows[i - 1]->contig) runStart.emplace(rows[i]->contig, i);
    orderedRows.clear();
    for (const Contig& c : refContigs) {
        const auto it = runStart.find(c.name);
        if (it == runStart.end()) continue;
        for (size_t i = it->second; i < rows.size() && rows[i]->contig == c.name; ++i) orderedRows.push_back(rows[i]);
    }
    tangentNormal->alignToTargets(orderedRows);
}

// Turns the two sample names into header indices, which exec() compares with each read's. Both are
// at least 0 afterwards, so a read without a source, given -1 there, matches neither.
void REvuv::checkSamples()
{
    const ReadFileHeader* header = readCacheOf(context)->header();
    for (size_t i = 0; i < header->samples.size(); ++i) {
        if (tumorSample == header->samples[i]) tumorSampleIndex = int32_t(i);
        if (normalSample == header->samples[i]) normalSampleIndex = int32_t(i);
    }
    if (tumorSampleIndex < 0) throw InvalidArgument("Tumor sample not found in the input BAM file.");
    if (normalSampleIndex < 0) throw InvalidArgument("Normal sample not found in the input BAM file.");
}

const std::vector<IntervalList::Entry>* REvuv::targetsOf(const std::string& contig) const
{
    const auto it = targetMap.find(contig);
    // An absent contig and one with an empty list both give null, so the caller needs one test.
    return it == targetMap.end() || it->second.empty() ? nullptr : &it->second;
}

// ---- collection and finish ----

void REvuv::merge(const Shard&, Algo::Result* r)
{
    // Takes back the ownership that done() released, so the result is freed on the early return
    // too.
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    if (!result || noReadInput) return;
    // Sites are appended in the order in which results arrive.
    normalSites.insert(normalSites.end(), std::make_move_iterator(result->normalSites.begin()),
                       std::make_move_iterator(result->normalSites.end()));
    tumorSites.insert(tumorSites.end(), std::make_move_iterator(result->tumorSites.begin()),
                      std::make_move_iterator(result->tumorSites.end()));
}

// Runs the whole model after the read pass. The order matters: neutral calls are merged before
// their breakpoints are used, sites are sorted before they are segmented, and small segments are
// merged before the sampler sees them.
void REvuv::finish()
{
    // The het files stay whatever the later steps do: a rerun can start
    // from the tumour file.
    if (!noReadInput) {
        normalOut->writeAndClose(normalSites, name);
        normalOut.reset();
        tumorOut->writeAndClose(tumorSites, name);
        tumorOut.reset();
    }
    if (!param.no_merge_neutral) cnvSegments->mergeNeutral();
    // Checked after the het files are written, and for sites read from a file as well.
    if (tumorSites.empty())
        throw RuntimeError(name + ": no heterozygous site of the tumor sample: nothing to model.");

    // The inputs must be in place before sortSitesByContig() and prepare() are called.
    allelicFraction.inputSites = tumorSites;
    allelicFraction.debugTempDir = context.tempDir;
    allelicFraction.debugOutputPath = outputPath;
    allelicFraction.sortSitesByContig();
    allelicFraction.prepare();
    // One progress line per phase at any debug level: the phases take
    // seconds to minutes on a whole panel.
    std::fprintf(stderr, "REvuv: segmenting the allele fractions of %zu tumor sites.\n", tumorSites.size());
    if (revuvDebugLevel) std::fprintf(stderr, "Performing SNP segmentation.\n");
    allelicFraction.runSnpSegmentation(param.max_snp_iter);
    if (revuvDebugLevel)
        std::fprintf(stderr, "Number of SNP segments: %zu.\n", size_t(allelicFraction.segmentCount()));
    std::fprintf(stderr, "REvuv: joining %zu SNP segments with %zu copy-number segments.\n",
                 size_t(allelicFraction.segmentCount()), cnvSegments->segmentList.size());
    if (revuvDebugLevel) std::fprintf(stderr, "Merging SNP and CNV segments.\n");
    std::vector<JointSegment> joint = allelicFraction.joinSegments(*cnvSegments);
    // Moves the bounds alone; the probe ranges stay, so the target counts used by the next step
    // are the same.
    for (JointSegment& s : joint) s.fitBounds();
    joint = allelicFraction.mergeSmallSegments(std::move(joint), param.min_snp_width);
    if (revuvDebugLevel) {
        std::fprintf(stderr, "Number of segments after initial merging: %zu.\n", joint.size());
        std::fprintf(stderr, "Starts merging neighboring similar segments.\n");
    }
    std::fprintf(stderr, "REvuv: fitting the joint model on %zu segments and merging similar neighbours.\n",
                 joint.size());
    const ACNVModeller::Counts counts{param.num_copyratio_samples, param.num_copyratio_burnin,
                                      param.num_allelefraction_samples, param.num_allelefraction_burnin};
    // joint is moved from here, so later lines ask the modeller for its segments.
    ACNVModeller modeller(std::move(joint), allelicFraction, counts);
    modeller.fitAndMerge({param.segment_merging_iter, param.resample_after_iterations, param.copyratio_thresh,
                          param.allelefraction_thresh});
    std::fprintf(stderr, "REvuv: writing %zu segments to %s.seg.\n", modeller.segments().size(), outputPath.c_str());
    modeller.writeResults(outputPath, tumorSample);
}

// ---- the read pass ----

REvuv::Engine::Engine(const AlgoContext& ctx, REvuv* algo) : Algo::Engine(ctx, algo), revuv(algo) {}

void REvuv::Engine::begin()
{
    Algo::Engine::begin();
    // The cursor only moves forward within a contig, so one left from an earlier shard could lie
    // past this shard's first targets.
    cursor = 0;
    currentContig.clear();
}

// Handles one window: load the reference, clip the targets, count the bases of both samples, then
// pick the sites. It only reads from revuv; what it finds stays in the engine until done().
void REvuv::Engine::exec(uint32_t from, uint32_t to)
{
    start = to;
    if (revuv->noReadInput || !context->contig || to <= from) return;
    const char* contig = context->shard.contig;
    refBases.resize(to - from);
    const int g = context->reference->read(contig, from, to, refBases.data());
    // Fewer bases than asked for may come back, so the window is cut to what was read and refBases
    // is not used beyond that.
    if (g <= 0) return;
    const uint32_t winEnd = from + uint32_t(g);
    const std::vector<IntervalList::Entry>* targets = revuv->targetsOf(contig);
    if (!targets) return;
    // The cursor is an index into one contig's target list and has no meaning in another's.
    if (currentContig.empty() || currentContig != contig) {
        currentContig = contig;
        cursor = 0;
    }
    markTargets(*targets, from, winEnd);
    // A window without targets skips the fetch altogether.
    if (pieces.empty()) return;

    ReadCache* cache = readCacheOf(*context);
    if (!cache) return;
    reads.clear();
    cache->fetch(from, winEnd, revuv->param.read_flag_mask, reads);
    for (Read* r : reads) {
        // A read without bases or without any reference span has nothing to count.
        if (r->l_qseq == 0 || r->end == r->pos) continue;
        const int sample = r->source ? r->source->sampleIndex : -1;
        std::vector<BaseCounts>* counts = nullptr;
        if (sample == revuv->normalSampleIndex)
            counts = &normalCounts;
        else if (sample == revuv->tumorSampleIndex)
            counts = &tumorCounts;
        else
            continue;
        if (r->mapq < revuv->param.min_map_qual) continue;
        countRead(*r, from, winEnd, *counts);
    }
    reads.clear();
    collectSites(contig, from);
}

// Clips the targets to the window and gives each clipped base a slot in the count tables. For the
// window 1000-2000, targets 900-1100 and 1500-1600 become the offsets 0-100 from slot 0 and
// 500-600 from slot 100, 200 slots in all. Targets must be sorted by start, and windows must move
// forward along a contig.
void REvuv::Engine::markTargets(const std::vector<IntervalList::Entry>& targets, uint32_t winStart, uint32_t winEnd)
{
    pieces.clear();
    uint32_t slots = 0;
    for (size_t k = cursor; k < targets.size(); ++k) {
        const IntervalList::Entry& t = targets[k];
        if (t.start >= winEnd) break;
        if (t.end > winStart) {
            const uint32_t a = std::max(t.start, winStart) - winStart, b = std::min(t.end, winEnd) - winStart;
            // The driver merges the interval list, so pieces never overlap;
            // one that touches the last is joined to it.
            if (!pieces.empty() && a <= pieces.back().to) {
                if (b > pieces.back().to) {
                    slots += b - pieces.back().to;
                    pieces.back().to = b;
                }
            } else {
                pieces.push_back({a, b, slots});
                slots += b - a;
            }
            // Stays on the last target that overlaps, not the one after it, because that target
            // may reach into the next window.
            cursor = k;
        }
        // Past the last target, later windows look at that one entry instead of walking the list
        // again.
        if (k + 1 == targets.size()) cursor = k;
    }
    // Zeroed for every window. Both tables share one slot numbering, so a slot means the same
    // position in each.
    tumorCounts.assign(slots, BaseCounts{});
    normalCounts.assign(slots, BaseCounts{});
}

// Adds one read's aligned bases to the table of its sample, looking at matched segments and only
// where they overlap a piece.
void REvuv::Engine::countRead(Read& read, uint32_t winStart, uint32_t winEnd, std::vector<BaseCounts>& counts)
{
    const char* bases = nullptr;
    const char* quals = nullptr;
    uint8_t known = 0;
    const int32_t minBaseQual = revuv->param.min_base_qual;
    CigarIter it;
    read.initCigarIter(it, winStart, winEnd, CIGAR_KIND_MATCH);
    while (read.nextCigarSeg(it)) {
        if (it.kind != CIGAR_KIND_MATCH) continue;
        // Reference offsets of the segment that the query holds bases for.
        const uint32_t a = it.segRefStart - winStart;
        // The shorter of the reference and query lengths decides. In a window from 1000, a segment
        // covering 1010-1060 with 40 query bases ends at offset 50, not 60.
        const uint32_t b = std::min(it.refPos, it.segRefStart + uint32_t(std::max(it.queryPos - it.segQueryStart, 0))) -
                           winStart;
        if (b <= a) continue;
        // Pieces are sorted and disjoint, so their ends are sorted too and the first one ending
        // after a can be found by binary search.
        auto p = std::upper_bound(pieces.begin(), pieces.end(), a, [](uint32_t v, const Piece& pc) { return v < pc.to; });
        for (; p != pieces.end() && p->from < b; ++p) {
            const uint32_t lo = std::max(a, p->from), hi = std::min(b, p->to);
            // Fetched at the first overlap and once per read, so a read that misses all pieces
            // costs no more than the CIGAR walk.
            if (!bases) {
                bases = read.getBases();
                quals = read.getQuals();
                known = read.qualityMask();
            }
            // Example: a segment at offset 10 with query start 5 and a piece 30-80 begin together
            // at offset 30, which is query base 25 and the piece's first slot.
            const int32_t q0 = it.segQueryStart + int32_t(lo - a);
            BaseCounts* c = counts.data() + p->slot + (lo - p->from);
            for (uint32_t k = lo; k < hi; ++k, ++c) {
                const int32_t q = q0 + int32_t(k - lo);
                // The mask is applied before the comparison, so bits outside it cannot lift a base
                // over the threshold.
                if (uint8_t(quals[q] & known) >= minBaseQual) ++(*c)[kBaseCode[uint8_t(bases[q])]];
            }
        }
    }
}

// Decides on the normal sample alone which positions are heterozygous, then takes the tumor's
// counts there. It needs the pieces, counts and reference bases of the same window.
void REvuv::Engine::collectSites(const char* contig, uint32_t winStart)
{
    const Param& p = revuv->param;
    for (const Piece& piece : pieces) {
        for (uint32_t k = piece.from; k < piece.to; ++k) {
            const size_t slot = piece.slot + (k - piece.from);
            const char ref = refBases[k];
            const auto [r, a] = normalHetCounts(normalCounts[slot], ref, p.min_raw_reads, p.pThresh);
            if (r == 0 && a == 0) continue;
            normalSites.push_back({contig, winStart + k, r, a});
            const BaseCounts& t = tumorCounts[slot];
            const int32_t total = t[0] + t[1] + t[2] + t[3];
            // Too shallow in the tumor: the site stays in the normal list only, so the two lists
            // can differ in length.
            if (total + t[4] < p.min_raw_reads) continue;
            const int32_t tr = t[kBaseCode[uint8_t(ref)]];
            // Reads showing only N can satisfy the depth test and still leave both counts at 0;
            // such a site has nothing to model and is left out.
            if (tr != 0 || total - tr != 0) tumorSites.push_back({contig, winStart + k, tr, total - tr});
        }
    }
}

Algo::Result* REvuv::Engine::done()
{
    auto result = std::make_unique<Result>();
    // Swapping with the new result's empty lists also empties the engine's, so its next shard does
    // not hand the same sites over again.
    result->tumorSites.swap(tumorSites);
    result->normalSites.swap(normalSites);
    // Ownership passes to the caller as a bare pointer, which merge() wraps again.
    return result.release();
}
