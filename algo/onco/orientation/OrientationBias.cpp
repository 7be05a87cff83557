/*
 * Runs the orientation learner around the engines that do the counting. The constructor reads the
 * options, resolves the tumour sample to an index, opens the alt table and prepares empty
 * histograms and the filter chain that engines clone. As shards complete, merge adds their per-bin
 * counts to the histograms and appends their sites to the alt table. finish closes that table,
 * reads it back by context, folds the histograms, learns the priors and writes them. The order
 * matters: merge looks up unfolded keys, so it cannot run once finish has folded them.
 */
#include "algo/onco/orientation/OrientationBias.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "algo/core/InputChecks.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/core/ReadFilterChain.h"
#include "algo/onco/orientation/OrientationBiasModel.h"
#include "algo/onco/orientation/OrientationContexts.h"
#include "base/Error.h"
#include "base/FileLines.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/OutputStream.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"

PEL_REGISTER_ALGO(OrientationBias, "OrientationBias", "");

namespace {

Logger logger("OrientationBias");

const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_map_qual", 1, 0, nullptr},
    {"min_median_map_qual", 1, 0, "Minimum median mapping quality for model training (default: 50)"},
    {"max_depth", 1, 0, "Depth larger than this value will be under the same group (default: 200)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"max_indel_ratio", 2, 0, nullptr},
    {"f1r2_stats", 1, 0, nullptr},
    {"trim_itr_errors", 1, 0, nullptr},
    {"read_flag_mask", 2, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// An integer option: the whole text as a C integer (0x hexadecimal, a
// leading 0 octal) within [lo, hi]; range names the bounds in the message.
int32_t intOption(const std::string& algo, const char* option, const char* text, long long lo, long long hi,
                  const std::string& range)
{
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 0);
    // The first test catches text without digits, the second anything left after the number, such
    // as the k in 20k.
    if (end == text || *end != '\0')
        throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
    // An overflowing number comes back clamped to LLONG_MAX, which would pass when hi is LLONG_MAX
    // itself, so errno, cleared above, is tested too.
    if (errno == ERANGE || v < lo || v > hi)
        throw InvalidArgument(format_message("%s: %s value %s is %s.\n", algo.c_str(), option, text, range.c_str()));
    return static_cast<int32_t>(v);
}

std::string rangeText(long long lo, long long hi)
{
    return "out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}

} // namespace

OrientationBias::OrientationBias(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    OptionSet options(kOptions);
    // Usage mode leaves here with altTable still null, which is how finish knows there is nothing
    // to do.
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output_orientation_prior.tsv\n\n",
                  options))
        return;
    parseOptions(argc, argv);

    // Has to follow parseOptions, which sets maxDepth, and precede the histograms built on these
    // bins. With the default 200 the range is 1 to 201 in 200 steps, so depths of 201 and more
    // share the last bin.
    depthBins.build(1, param.maxDepth + 1, param.maxDepth);

    if (argc - optind < 1) throw InvalidArgument(name + ": missing output file");
    if (argc - optind > 1) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];

    requireReferenceAndReads(name, ctx.reference != nullptr, ctx.reads != nullptr);

    if (tumorSample.empty()) throw InvalidArgument(name + ": Missing tumor sample name");
    const ReadCache* cache = readCacheOf(ctx);
    const ReadFileHeader* header = cache ? cache->header() : nullptr;
    // The index stays -1 without a header or a matching read group, and the check below turns that
    // into an error. Engines compare this index with that of a read, so counting needs no name
    // comparison.
    if (header)
        for (const ReadGroup& rg : header->readGroups)
            if (rg.sample && tumorSample == rg.sample) tumorSampleIndex = rg.sampleIndex;
    if (tumorSampleIndex < 0) throw InvalidArgument(name + ": sample name not found: " + tumorSample + ".");

    planOutput(name + " output", outputPath);
    if (!f1r2Stats.empty()) {
        refHistogramPath = f1r2Stats + ".ref_histogram";
        altHistogramPath = f1r2Stats + ".alt_histogram";
        altTablePath = f1r2Stats + ".alt_table";
        planOutput(name + " --f1r2_stats", refHistogramPath);
        planOutput(name + " --f1r2_stats", altHistogramPath);
        planOutput(name + " --f1r2_stats", altTablePath);
    }
    // An output that cannot be written fails now, not after the pass.
    { AtomicOutput probe(outputPath); }
    openAltTable();

    // Keys go in unfolded and in the order by which the engines index their flat arrays; merge
    // relies on finding them.
    refHistograms.init(allContexts(), &depthBins);
    altHistograms.init(altKeys(), &depthBins);

    filters = std::make_unique<ReadFilterChain>(&name, &ctx, static_cast<int32_t>(param.readFlagMask));
    auto addFilter = [&](const char* filter, const std::string& params) {
        if (!filters->add(filter, params.c_str()))
            throw RuntimeError(name + ": failed to instantiate the \"" + filter + "\" read filter\n");
    };
    addFilter("MapQualFilter", "min_map_qual=" + std::to_string(param.minMapQual));
    addFilter("ReadLengthFilter", "min_read_len=30");
    if (param.trimPalindromes != 0) addFilter("ClipPalindromeReadTransform", "min_palindrome_size=5");
}

OrientationBias::~OrientationBias()
{
    // finish clears the pointer before closing, so a stream still open here is one that finish did
    // not take over. It is closed while altTableBuffer, which it writes through, still exists.
    if (altTable) std::fclose(altTable);
}

void OrientationBias::parseOptions(int argc, char** argv)
{
    OptionSet options(kOptions);
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const char* opt = options.rows()[static_cast<size_t>(index)].name;
        const std::string o = opt;
        if (!optarg && (o == "max_indel_ratio" || o == "read_flag_mask"))
            throw InvalidArgument(name + ": " + o + " needs a value, given as " + o + "=value");
        const char* arg = optarg;
        if (o == "min_base_qual") {
            param.minBaseQual = intOption(name, opt, arg, 0, 255, rangeText(0, 255));
        } else if (o == "min_map_qual") {
            param.minMapQual = intOption(name, opt, arg, 0, 255, rangeText(0, 255));
        } else if (o == "min_median_map_qual") {
            param.minMedianMapQual = intOption(name, opt, arg, 0, 255, rangeText(0, 255));
        } else if (o == "max_depth") {
            // Below 1 keeps the lower-bound text; above the limit names the range.
            param.maxDepth = intOption(name, opt, arg, 1, LLONG_MAX, "not an integer >= 1");
            if (param.maxDepth > kMaxDepthLimit)
                intOption(name, opt, arg, 1, kMaxDepthLimit, rangeText(1, kMaxDepthLimit));
        } else if (o == "tumor_sample") {
            tumorSample = arg;
        } else if (o == "max_indel_ratio") {
            double v = 0;
            if (!parseDoubleStrict(arg, v))
                throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", name.c_str(), opt, arg));
            if (v < 0)
                throw InvalidArgument(format_message("%s: %s value %s is %s.\n", name.c_str(), opt, arg,
                                                     "not a number >= 0"));
            param.maxIndelRatio = static_cast<float>(v);
        } else if (o == "f1r2_stats") {
            f1r2Stats = arg;
        } else if (o == "trim_itr_errors") {
            param.trimPalindromes = intOption(name, opt, arg, 0, 1, rangeText(0, 1));
        } else if (o == "read_flag_mask") {
            param.readFlagMask = parseReadFlagMask(param.readFlagMask, arg, Param::kFixedFlags);
        }
    }
}

// Opens the table that merge appends to and sets two names: altTablePath for messages, and
// altTableWork for the file really written, which finish reads back. With f1r2_stats the stream
// goes through altTableOut and waits for the commit; otherwise finish deletes the file.
void OrientationBias::openAltTable()
{
    int err = 0;
    if (!f1r2Stats.empty()) {
        altTable = openOutputStream(altTableOut, altTablePath, "w", err);
        altTableWork = altTableOut.path();
    } else {
        // A temporary file of the run: never a name beside the output, which
        // could be a user's file.
        altTablePath = Algo::tempfile(context.tempDir, outputPath + ".alt_table", 0);
        altTableWork = altTablePath;
        errno = 0;
        altTable = std::fopen(altTablePath.c_str(), "w");
        err = errno;
    }
    if (!altTable)
        throw InvalidArgument(name + ": cannot open file " + altTablePath + ", " + std::strerror(err ? err : EIO));
    // A 64 KiB buffer, as merge writes one short line per site. It is a member because the stream
    // uses it until fclose, and setvbuf has to come before the first write.
    altTableBuffer.resize(1 << 16);
    std::setvbuf(altTable, altTableBuffer.data(), _IOFBF, altTableBuffer.size());
    if (std::fprintf(altTable, "#<METADATA>SAMPLE=%s\n", tumorSample.c_str()) < 0 ||
        std::fputs("context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n", altTable) < 0)
        failAltTable(errno);
}

void OrientationBias::failAltTable(int err)
{
    throw RuntimeError(name + ": failed to write file " + altTablePath + ", " + std::strerror(err ? err : EIO));
}

// Takes ownership of the shard's result, so it is freed even when a failed table write throws.
void OrientationBias::merge(const Shard&, Algo::Result* r)
{
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    if (!result->refCounts.empty()) {
        const size_t bins = depthBins.edges.size();
        const auto& contexts = allContexts();
        // The arrays are flat, one run of bins per context: with 201 bins, context 2 and bin 3 sit
        // at 2 * 201 + 3 = 405. The pointer from find is used unchecked because the constructor
        // gave init this same list.
        for (size_t c = 0; c < contexts.size(); ++c) {
            orientation::DepthHistogram* h = refHistograms.find(contexts[c]);
            for (size_t b = 0; b < bins; ++b)
                if (const int32_t n = result->refCounts[c * bins + b]) h->add(static_cast<int32_t>(b), n);
        }
        const auto& keys = altKeys();
        for (size_t k = 0; k < keys.size(); ++k) {
            orientation::DepthHistogram* h = altHistograms.find(keys[k]);
            for (size_t b = 0; b < bins; ++b)
                if (const int32_t n = result->altCounts[k * bins + b]) h->add(static_cast<int32_t>(b), n);
        }
    }
    // The depth column is reference plus chosen alt, not s.depth, which also includes the
    // remaining bases: with 10 reference, 3 alt and 1 third base the row says 13 while s.depth is
    // 14.
    for (const SiteCounts& s : result->altSites)
        if (std::fprintf(altTable, "%s\t%d\t%d\t%d\t%d\t%d\t%c\n", s.context.c_str(), s.refCount, s.altCount,
                         s.refF1R2, s.altF1R2, s.refCount + s.altCount, s.alt) < 0)
            failAltTable(errno);
}

void OrientationBias::readAltTable(const std::string& path, int64_t limit)
{
    altTableData.clear();
    // Indexing creates an empty entry for each canonical context, so contexts without sites are
    // present too.
    for (const std::string& c : canonicalContexts()) altTableData[c];
    errno = 0;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) throw InvalidArgument(name + ": cannot open file " + path + ", " + std::strerror(errno ? errno : EIO));
    FileLines in(f);
    std::string line;
    bool header = false;
    int64_t rows = 0;
    std::vector<std::string> fields;
    while (in.next(line)) {
        if (!line.empty() && line[0] == '#') continue;
        if (!header) {
            header = true;
            continue;
        }
        // rows counts accepted sites, so lines skipped below for having too few fields do not use
        // up the limit.
        if (limit > 0 && rows >= limit) break;
        // Fields end at a tab or a run of spaces; an empty field ends the line.
        size_t b = line.find_first_not_of(" \t\r\n\v\f");
        size_t e = line.find_last_not_of(" \t\r\n\v\f");
        fields.clear();
        if (b != std::string::npos) {
            const std::string text = line.substr(b, e - b + 1);
            size_t p = 0;
            // "ACG", two spaces and "10" give two fields, as the rest of the run of spaces is
            // jumped. "ACG", two tabs and "10" give one: the second field is empty, so splitting
            // stops and the short row is skipped below.
            while (p < text.size()) {
                const size_t q = text.find_first_of(" \t", p);
                const std::string field = text.substr(p, q == std::string::npos ? std::string::npos : q - p);
                if (field.empty()) break;
                fields.push_back(field);
                if (q == std::string::npos) break;
                p = q + 1;
                if (text[q] == ' ')
                    while (p < text.size() && text[p] == ' ') ++p;
            }
        }
        if (fields.size() < 7) continue;
        SiteCounts s;
        s.context = fields[0].substr(0, 3);
        int32_t* numbers[] = {&s.refCount, &s.altCount, &s.refF1R2, &s.altF1R2, &s.depth};
        for (size_t i = 0; i < 5; ++i)
            if (!parseIntStrict(fields[i + 1].c_str(), INT32_MIN, INT32_MAX, *numbers[i]))
                throw InvalidArgument(name + ": invalid number \"" + fields[i + 1] + "\" at line " +
                                      std::to_string(in.number()) + " of file " + path);
        s.alt = fields[6][0];
        // Has to come before the lookup, since it can change s.context, which is the key. The
        // std::move on the next line is a mere cast: the key has been read by the time push_back
        // moves the string out.
        s.canonicalize();
        altTableData[s.context].push_back(std::move(s));
        ++rows;
    }
    // The loop ends alike at end of file and on a read error; without this check the priors could
    // be learned from part of a table.
    if (in.failed()) throw RuntimeError(name + ": failed to read file " + path + ", " + std::strerror(errno ? errno : EIO));
    if (const int err = in.close())
        throw RuntimeError(format_message("Failed to close file %s: %s\n", path.c_str(), std::strerror(err)));
}

void OrientationBias::writeHistogram(const orientation::DepthHistogramSet& set, const std::string& path, AtomicOutput& out)
{
    if (path.empty()) return;
    int err = 0;
    FILE* f = openOutputStream(out, path, "w", err);
    if (!f) throw InvalidArgument(name + ": cannot open file " + path + ", " + std::strerror(err ? err : EIO));
    bool ok = set.write(f, tumorSample) && std::fflush(f) == 0 && std::ferror(f) == 0;
    // The error number is saved before fclose can change it. The stream is closed even after a
    // failed write, and the first error is the one reported.
    err = ok ? 0 : (errno ? errno : EIO);
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno ? errno : EIO;
    }
    if (!ok) throw RuntimeError(format_message("Failed to close file %s: %s\n", path.c_str(), std::strerror(err)));
}

void OrientationBias::writeRefHistogram() { writeHistogram(refHistograms, refHistogramPath, refHistogramOut); }

void OrientationBias::writeAltHistogram() { writeHistogram(altHistograms, altHistogramPath, altHistogramOut); }

void OrientationBias::foldRefHistograms()
{
    // A context and its reverse complement are the same site seen from the two strands, as ACG and
    // CGT are, so their counts are added together.
    std::vector<std::string> partners;
    for (const std::string& c : canonicalContexts()) partners.push_back(reverseComplement(c));
    refHistograms.fold(canonicalContexts(), partners);
}

void OrientationBias::foldAltHistograms()
{
    std::vector<std::string> partners;
    for (const std::string& k : canonicalAltKeys()) partners.push_back(altKeyPartner(k));
    altHistograms.fold(canonicalAltKeys(), partners);
}

void OrientationBias::finish()
{
    if (!altTable) return; // help mode
    FILE* f = altTable;
    // Cleared before anything below can throw, so the destructor does not close the stream a
    // second time.
    altTable = nullptr;
    // Flushed and closed before the table is read back; rows still in the buffer would otherwise
    // be absent from it.
    bool ok = std::fflush(f) == 0 && std::ferror(f) == 0;
    int err = ok ? 0 : (errno ? errno : EIO);
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno ? errno : EIO;
    }
    if (!ok) throw RuntimeError(format_message("Failed to close file %s: %s\n", altTablePath.c_str(), std::strerror(err)));
    // Reads the work name, because with f1r2_stats the final name is put in place only by the
    // commit; -1 lifts the row limit.
    readAltTable(altTableWork, -1);
    if (!f1r2Stats.empty()) {
        // Written before the folds, so these files keep the counts of both partners apart.
        writeRefHistogram();
        writeAltHistogram();
    } else {
        std::remove(altTableWork.c_str());
        forgetCreated(altTableWork);
    }
    foldRefHistograms();
    foldAltHistograms();
    const double learnStart = wallTime();
    OrientationBiasModel model;
    model.init();
    const int iterations = model.learnPriors(refHistograms, altHistograms, altTableData);
    logger.info("priors of %zu contexts learned in %.3f s, %d iterations", canonicalContexts().size(),
                wallTime() - learnStart, iterations);
    model.writePriorTable(outputPath, tumorSample, name);
    if (!f1r2Stats.empty()) {
        altTableOut.commit();
        refHistogramOut.commit();
        altHistogramOut.commit();
    }
}
