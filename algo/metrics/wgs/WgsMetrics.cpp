/*
 * Sets up the coverage run, adds up the shard counts and writes the single output file. The
 * constructor parses the options, checks that reference and reads are there, opens the output,
 * writes the command line first and sizes the histograms. Engines then count under the same
 * options, and merge folds their results into stats_. finish has to come last, because it turns
 * those sums into reported values in place before formatting and committing them.
 */
#include "algo/metrics/wgs/WgsMetrics.h"

#include <cstdio>
#include <cstring>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/metrics/coverage/TableFile.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/io/RunPaths.h"

namespace {

// Each name needs a matching branch in parseOptions, since a row without one would be accepted and
// then ignored. The null row ends the table.
const OptionSpec kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram"},
    {"include_unpaired", 1, 0, "Count unpaired reads, and paired reads with one end\nunmapped (default: false)"},
    {"base_qual_histogram", 1, 0, "Report base quality histogram (default:false)"},
    {"sample_size", 1, 0, "Sample Size used for Theoretical Het Sensitivity\nsampling (default: 10000)"},
    {nullptr, 0, 0, nullptr},
};

// The sampled sums of the sensitivity estimate live in memory at once.
constexpr uint64_t kMaxSensitivityTable = 1ULL << 30;

// Starting length, for qualities 0 to 126. The length itself matters, because the sensitivity
// estimate picks its bins by multiplying a random number by it.
constexpr int kBaseQualEntries = 127;

} // namespace

WgsMetricsAlgo::WgsMetricsAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    // When usage is shown, output_ stays null, so finish can't be run on such an object.
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s \\\n         wgs_metrics.txt\n\n",
                  OptionSet(kOptions)))
        return;
    const std::string commandLine = commandLineComment(algoCommandLine(ctx.commandLine, argc, argv));
    parseOptions(argc, argv);
    if (!ctx.reference && !ctx.reads)
        throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!ctx.reads || !readCacheOf(ctx)) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));

    output_ = std::make_unique<TableFile>(name, outputPath_);
    output_->printf("%s\n", commandLine.c_str());
    // A cap of 250 gives 251 entries below, depths 0 to 250. The cast comes before the addition so
    // that the largest int32 cap doesn't overflow.
    stats_.baseQual.assign(kBaseQualEntries, 0);
    stats_.unfiltered.assign(static_cast<size_t>(options_.coverageCap) + 1, 0);
    stats_.highQuality.assign(static_cast<size_t>(options_.coverageCap) + 1, 0);
}

// Defined here because the header only forward-declares TableFile, and unique_ptr needs the
// complete type to delete it.
WgsMetricsAlgo::~WgsMetricsAlgo() = default;

void WgsMetricsAlgo::parseOptions(int argc, char** argv)
{
    OptionSet options(kOptions);
    auto number = [&](const std::string& opt, const char* text) {
        int32_t v = 0;
        if (!parseIntStrict(text, INT32_MIN, INT32_MAX, v)) throw InvalidArgument(name + ": invalid " + opt + " " + text);
        return v;
    };
    auto boolean = [&](const std::string& opt, const char* text) {
        if (std::strcmp(text, "true") == 0) return true;
        if (std::strcmp(text, "false") == 0) return false;
        throw InvalidArgument(name + ": set true or false for argument " + opt);
    };
    std::string sampleSizeText;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option" + static_cast<char>(c));
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        if (opt == "min_map_qual") options_.minMapQual = number(opt, arg);
        else if (opt == "min_base_qual") options_.minBaseQual = number(opt, arg);
        else if (opt == "coverage_cap") options_.coverageCap = number(opt, arg);
        else if (opt == "include_unpaired") options_.includeUnpaired = boolean(opt, arg);
        else if (opt == "base_qual_histogram") options_.baseQualHistogram = boolean(opt, arg);
        else if (opt == "sample_size") {
            options_.sampleSize = number(opt, arg);
            // Kept for the error message below. The default size can't trip that limit: 10000
            // samples by at most 1001 depths by 4 bytes is about 40 MB.
            sampleSizeText = arg;
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath_ = argv[optind];
    planOutput(name + " output", outputPath_);
    if (options_.coverageCap < 1) throw InvalidArgument(name + ": coverage_cap should be a positive number");
    // A huge sample size would ask for the whole table at the end of a long
    // run; refuse it before counting starts.
    if (sensitivityTableBytes(options_.coverageCap, options_.sampleSize) > kMaxSensitivityTable)
        throw InvalidArgument(name + ": invalid sample_size " + sampleSizeText);
}

Algo::Engine* WgsMetricsAlgo::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this);
}

void WgsMetricsAlgo::merge(const Shard&, Algo::Result* result)
{
    // Takes ownership of the result, which has to come from this class's own engine as the cast
    // isn't checked. stats_ is changed without a lock, so calls must not overlap.
    auto* r = static_cast<Result*>(result);
    if (!r) return;
    stats_.add(r->stats);
    delete r;
}

void WgsMetricsAlgo::finish()
{
    deriveWgsStatistics(stats_, options_);
    const std::string body = formatWgsMetrics(stats_, options_);
    output_->write(body.data(), body.size());
    output_->commit();
}

PEL_REGISTER_ALGO(WgsMetricsAlgo, "WgsMetricsAlgo", "Metrics");
