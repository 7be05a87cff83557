/*
 * Runs a set of read metrics over shards and writes them to one text file. A member's constructor
 * calls setUp, which checks the arguments and opens the output, then addFactory for each metric.
 * An engine makes its own objects in begin, feeds them in exec or exec_no_coor and hands them over
 * in done. Merging matches them to the accumulators by index, so the factory list must not change
 * once engines run. finish prints the sections and commits the file.
 */
#include "algo/metrics/ReadMetricsAlgo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

#include "algo/core/InputChecks.h"
#include "algo/core/ReadCacheSource.h"
#include "base/Error.h"
#include "readdata/io/OutputStream.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadPairing.h"
#include "readdata/ref/FAHandle.h"

// ---- row formatting ----------------------------------------------------------


void appendRatio(std::string& out, double value)
{
    if (std::isnan(value))
        out += "nan";
    else
        appendf(out, "%lf", value);
}

// The match is exact and case-sensitive: "True", "1" or a null argument throws.
bool parseTrueFalse(const std::string& algo, const std::string& option, const char* arg)
{
    if (arg && std::strcmp(arg, "true") == 0) return true;
    if (arg && std::strcmp(arg, "false") == 0) return false;
    throw InvalidArgument(algo + ": set true or false for argument " + option);
}

// ---- the algo ------------------------------------------------------------------

ReadMetricsAlgo::ReadMetricsAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    // Modes are bits, one per mode number; setUp adds the help bit in help mode.
    modes = 1u << kModeTraversal;
}

ReadMetricsAlgo::~ReadMetricsAlgo()
{
    // Only a run that failed before finish gets here with the file open; the
    // AtomicOutput then removes what was written.
    if (file_) std::fclose(file_);
}

bool ReadMetricsAlgo::setUp(int argc, char** argv, const Setup& setup, const OptionHandler& onOption)
{
    OptionSet options(setup.options);
    if (context.mode == kModeHelp) {
        modes |= 1u << kModeHelp;
        std::fprintf(stderr, setup.usage, name.c_str(), name.c_str());
        std::fprintf(stderr, "Options for %s:\n", name.c_str());
        options.usage(stderr, nullptr);
        return false;
    }

    // Composed before the parsing loop, so it reflects argv as it was passed in.
    const std::string firstLine = composeFirstLine(context.commandLine, argc, argv, setup.quoteEmptyArgs);

    int index = 0;
    // A return of 0 is a recognised option, with index giving its row in the table; other values
    // except the closing -1 are rejected.
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) {
            if (setup.reportOptionLetter) throw InvalidArgument(name + ": invalid option " + char(c));
            throw InvalidArgument(name + ": unknown option");
        }
        onOption(options.rows()[static_cast<size_t>(index)].name, optarg);
    }
    // After parsing, optind is the first argument that is not an option, and exactly one must
    // remain. With argc 4, only optind 3 passes both checks.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    requireReferenceAndReads(name, context.reference != nullptr, context.reads != nullptr);
    outputPath_ = argv[optind];
    planOutput(name + " output", outputPath_);
    if (setup.beforeOpen) setup.beforeOpen();

    int err = 0;
    file_ = openOutputStream(output_, outputPath_, "w", err);
    if (!file_) {
        throw InvalidArgument((setup.nameInOpenError ? name + ": " : std::string()) + "cannot open file " +
                              outputPath_ + ", " + std::strerror(err));
    }
    // A failed write is not tested here: the stream's error flag stays set until finish reads it.
    std::fprintf(file_, "%s\n", firstLine.c_str());
    return true;
}

std::string ReadMetricsAlgo::composeFirstLine(const std::string& commandLine, int argc, char** argv, bool quoteEmpty)
{
    return commandLineComment(algoCommandLine(commandLine, argc, argv, quoteEmpty ? "''" : ""));
}

void ReadMetricsAlgo::addFactory(std::unique_ptr<ReadMetricsFactory> factory)
{
    // The object refers to its factory. Moving the unique_ptr into factories_ below leaves the
    // factory at the same address, so that reference stays valid.
    metrics_.emplace_back(factory->create());
    // A single metric that looks at mates turns pairing on for the whole algo.
    usesMate_ = usesMate_ || metrics_.back()->usesMate();
    factories_.push_back(std::move(factory));
}

Algo::Engine* ReadMetricsAlgo::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this);
}

void ReadMetricsAlgo::merge(const Shard&, Algo::Result* result)
{
    mergeMetrics(result);
}

void ReadMetricsAlgo::mergeMetrics(Algo::Result* result)
{
    if (!result) return;
    // The cast throws std::bad_cast for a result of another class; after it, r owns the result and
    // frees it on return, even if a merge throws.
    std::unique_ptr<Result> r(&dynamic_cast<Result&>(*result));
    for (size_t i = 0; i < metrics_.size() && i < r->metrics.size(); ++i) metrics_[i]->merge(*r->metrics[i]);
}

void ReadMetricsAlgo::writeSections()
{
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    for (auto& metric : metrics_) {
        // Must come before the rows are taken and run only once, since a metric may rescale its
        // counters here.
        metric->finalize();
        const int32_t n = metric->getNumTypes();
        titles.clear();
        lines.clear();
        metric->getTitles(titles);
        // The loop below indexes both lists up to n, so their sizes are checked first.
        if (titles.size() != static_cast<size_t>(n)) throw RuntimeError("titles.size() != nType");
        metric->getTextOutputs(lines);
        if (lines.size() != static_cast<size_t>(n)) throw RuntimeError("lines.size() != nType");
        // A section is its title, its rows and a blank line; an empty title without rows comes out
        // as two newlines.
        for (int32_t i = 0; i < n; ++i) {
            std::fputs(titles[static_cast<size_t>(i)].c_str(), file_);
            std::fputc('\n', file_);
            for (const std::string& row : lines[static_cast<size_t>(i)]) {
                std::fputs(row.c_str(), file_);
                std::fputc('\n', file_);
            }
            std::fputc('\n', file_);
        }
    }
}

void ReadMetricsAlgo::finish()
{
    if (!file_) return; // help mode
    writeSections();
    // A write that failed on the way (a full disk) shows in the stream's
    // error flag or in the last flush: the file is then not put in place.
    const bool writeFailed = std::ferror(file_) != 0;
    // Cleared so that err tells of the close alone. If the close leaves it 0, as it can when only
    // an earlier write failed, EIO is reported.
    errno = 0;
    const int closed = std::fclose(file_);
    const int err = errno ? errno : EIO;
    file_ = nullptr;
    if (closed != 0 || writeFailed) {
        output_.abandon();
        throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", name.c_str(), outputPath_.c_str(),
                                          std::strerror(err)));
    }
    // Comes after the close, which flushes the last buffered bytes, so an incomplete file is not
    // put in place.
    output_.commit();
    // The objects refer to their factories, so they are freed first.
    metrics_.clear();
    factories_.clear();
}

// ---- the engine ----------------------------------------------------------------

ReadMetricsAlgo::Engine::Engine(const AlgoContext& ctx, ReadMetricsAlgo* algo) : Algo::Engine(ctx, algo), owner(algo)
{
}

void ReadMetricsAlgo::Engine::begin()
{
    if (context->mode == kModeHelp) return;
    Algo::Engine::begin();
    // done moved the previous shard's objects away; each shard starts with new ones, so no count
    // is merged twice.
    metrics.clear();
    for (const auto& factory : owner->factories()) metrics.emplace_back(factory->create());
}

bool ReadMetricsAlgo::Engine::splitsFreely() const
{
    return !owner->usesMate_;
}

void ReadMetricsAlgo::Engine::exec(uint32_t from, uint32_t to)
{
    start = to;
    const uint32_t first = firstNewPosition(context->shard, from);
    fetched.clear();
    if (ReadCache* cache = readCacheOf(*context)) cache->fetch(from, to, kFetchExcludeMask, fetched);

    // Pairing uses the whole fetch, before the erase below. With first at 1000 and fetched mates
    // starting at 950 and 1050, the read at 950 is dropped from accounting here but is still
    // passed as the mate of the one at 1050.
    if (owner->usesMate_) {
        pairing.assign(fetched.begin(), fetched.end());
        pairs.clear();
        pairReadsWith(pairing, pairs);
        // pairs is a flat list in which two neighbours are mates, so it must have an even length.
        // Both directions are entered, as either read may be looked up.
        for (auto it = pairs.begin(); it != pairs.end();) {
            Read* a = *it++;
            Read* b = *it++;
            mates[a] = b;
            mates[b] = a;
        }
    }

    // Reads starting before the first new position were given to an earlier
    // window (or to the previous entry of the contig).
    fetched.erase(std::remove_if(fetched.begin(), fetched.end(),
                                 [first](const Read* r) { return static_cast<uint32_t>(r->pos) < first; }),
                  fetched.end());
    // Reads may run past the window, so the reference range follows the largest read end: with to
    // at 2000 and a read ending at 2080, it ends at 2080. With no reads left it stays 0 and
    // processReads returns at once.
    uint32_t refEnd = 0;
    for (const Read* r : fetched) refEnd = std::max(refEnd, static_cast<uint32_t>(r->end));
    processReads(fetched, first, to, refEnd);
    // The keys are pointers to this batch's reads and must not be matched against those of a later
    // one.
    mates.clear();
    fetched.clear();
}

void ReadMetricsAlgo::Engine::exec_no_coor()
{
    fetched.clear();
    if (ReadCache* cache = readCacheOf(*context)) cache->getAll(kFetchExcludeMask, fetched);
    // The one-base range 0 to 1 only gets these reads past the empty-range check in processReads.
    // Without a real contig no reference is read, and the metrics see a single zero byte.
    processReads(fetched, 0, 1, 1);
    fetched.clear();
}

void ReadMetricsAlgo::Engine::processReads(const std::vector<Read*>& reads, uint32_t refStart, uint32_t,
                                           uint32_t refEnd)
{
    if (refEnd <= refStart || reads.empty()) return;
    // The zero fill also wipes the previous batch's bases from the reused buffer. A range of 1000
    // to 1250 gives 250 bytes, with the base at 1000 in element 0.
    refBases.assign(refEnd - refStart, '\0');
    const char* contig = context->shard.contig;
    // The error message turns the 0-based half-open range into a 1-based inclusive one: 1000 to
    // 1250 is shown as 1001-1250.
    if (context->reference && contig && std::strcmp(contig, kNoCoor) != 0) {
        // Bytes past the contig's end stay 0 and mismatch every base; a
        // contig the reference lacks is an error, not a run of mismatches.
        if (context->reference->read(contig, refStart, refEnd, refBases.data()) < 0)
            throw RuntimeError(format_message("%s: Failed to read reference bases of %s:%u-%u from %s\n",
                                              owner->name.c_str(), contig, refStart + 1, refEnd,
                                              context->reference->path().c_str()));
    }
    for (Read* read : reads) {
        Read* mate = nullptr;
        // The map is empty unless some metric uses mates, which spares a lookup per read; a read
        // without an overlapping mate gets null.
        if (!mates.empty()) {
            auto it = mates.find(read);
            if (it != mates.end()) mate = it->second;
        }
        for (auto& metric : metrics) metric->addReadInTarget(read, mate, std::string_view(refBases.data(), refBases.size()), refStart);
    }
}

Algo::Result* ReadMetricsAlgo::Engine::done()
{
    // Ownership passes to the caller as a raw pointer, and mergeMetrics later frees it.
    auto* result = new Result;
    result->metrics = std::move(metrics);
    metrics.clear();
    return result;
}
