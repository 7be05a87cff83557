/*
 * Splits spliced RNA reads into one record per exon segment, trims overhangs into introns and
 * writes the records sorted. Each window passes through exec, which loads reference and reads,
 * then splitReads, which fills a JunctionTracker and collects the pieces, then writeWindow, which
 * converts, tags, sorts and writes them. The write range trails the window by readAhead, so
 * junctions on both sides of a read are known before it is trimmed. Engines count spans and
 * junctions per window; done passes the counts on in a result, merge adds them up, and finish
 * reports and writes the histograms.
 */
#include "algo/rewrite/RNASplitReadsAtJunction.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/rewrite/OptionValue.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace {

const OptionSpec kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"splices_hist", 1, 0, nullptr},
    {"reads_hist", 1, 0, nullptr},
    {"reassign_mapq", 1, 0, "Set mapq mapping as mapq_from:mapq_to"},
    {"ignore_overhang", 0, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", 1, 0, "Maximum bases in overhang, no clip if > (default: 40)"},
    {"overhang_max_mismatches", 1, 0, "Maximum mismatches in overhang, clip if > (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

// a - b, not below 0.
int64_t minus(int64_t a, int64_t b)
{
    return a - b < 0 ? 0 : a - b;
}

// The map is ordered, so its last key is the largest; an empty map gives 0.
int largestKey(const std::map<int, int64_t>& h)
{
    return h.empty() ? 0 : h.rbegin()->first;
}

void writeHistogram(const std::string& algo, const std::string& path, const std::map<int, int64_t>& counts)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw RuntimeError(algo + ": cannot open file " + path);
    const std::string text = formatHistogram(counts);
    const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved before fclose, which may set errno itself and hide the reason for the failed write.
    const int err = wrote ? 0 : errno;
    // fclose stands first in the test, so the file is closed after a failed write too. A failure
    // to flush the last bytes shows up here as well.
    if (std::fclose(f) != 0 || !wrote)
        throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", algo.c_str(), path.c_str(),
                                          std::strerror(err ? err : errno)));
}

} // namespace

// Picks a bin width of 1, 2 or 5 times a power of ten that gives about twenty bins, then prints
// each bin's lower edge and its sum, empty bins included. A largest key of 700 gives w0 = 710 / 20
// = 35, leading digit 3, scale 10 and width 50, so 15 bins from 0 to 700. Negative keys are left
// out, and an empty map gives an empty text.
std::string formatHistogram(const std::map<int, int64_t>& counts)
{
    if (counts.empty()) return {};
    const int64_t m = std::max(largestKey(counts), 0);
    const int64_t w0 = (m + 10) / 20;
    int64_t width = 1; // a largest key below 10: one bin per count
    if (w0 > 0) {
        int64_t scale = 1, d = w0;
        while (d >= 10) {
            d /= 10;
            scale *= 10;
        }
        // Indexed by the leading digit of w0 and rounded up to a handy step: 3 to 5 become 5, and
        // 6 to 9 become 10.
        static const int kStep[10] = {1, 1, 2, 5, 5, 5, 10, 10, 10, 10};
        width = kStep[d] * scale;
    }
    std::vector<int64_t> bins(size_t(m / width + 1), 0);
    for (const auto& [key, count] : counts)
        if (key >= 0) bins[size_t(key / width)] += count;
    std::string out;
    char line[64];
    for (size_t i = 0; i < bins.size(); ++i) {
        std::snprintf(line, sizeof line, "%zu %lld\n", size_t(i * size_t(width)), static_cast<long long>(bins[i]));
        out += line;
    }
    return out;
}

RNASplitReadsAtJunction::RNASplitReadsAtJunction(const AlgoContext& ctx, int argc, char** argv)
    : ReadWriterAlgo(ctx, argv[0])
{
    commandLine = buildCommandLine(ctx.commandLine, argc, argv);
    OptionSet options(kOptions);
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s --reassign_mapq 255:60 [algo_options] \\\n         output.bam\n\n",
                  options))
        return;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option " + std::string(1, char(c)));
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        // Tried first; true means the option was one of the shared output options and has been
        // stored.
        if (takeWriterOption(opt, arg, writerOptions, outputFormat)) continue;
        if (opt == "readahead") {
            readAhead = parseCountOption(name, "readahead", arg);
        } else if (opt == "readbehind") {
            readBehind = parseCountOption(name, "readbehind", arg);
        } else if (opt == "splices_hist") {
            splicesHistPath = arg;
        } else if (opt == "reads_hist") {
            readsHistPath = arg;
        } else if (opt == "reassign_mapq") {
            const std::string value = arg;
            const size_t colon = value.find(':');
            // Parsed with the full range of long long, so a well-formed number outside 0 to 255
            // gets the message about the range and not the one about the format.
            long long from = 0, to = 0;
            if (colon == std::string::npos ||
                !parseIntStrict(value.substr(0, colon).c_str(), LLONG_MIN, LLONG_MAX, from) ||
                !parseIntStrict(value.substr(colon + 1).c_str(), LLONG_MIN, LLONG_MAX, to))
                throw InvalidArgument(name + ": invalid reassign_mapq value, \"from:to\" expected");
            if (from < 0 || from > 255 || to < 0 || to > 255)
                throw InvalidArgument(name + ": invalid mapq values, [0,255] expected");
            mapqFrom = int32_t(from);
            mapqTo = int32_t(to);
        } else if (opt == "ignore_overhang") {
            ignoreOverhang = 1;
        } else if (opt == "overhang_max_bases") {
            overhangMaxBases = parseCountOption(name, "overhang_max_bases", arg);
        } else if (opt == "overhang_max_mismatches") {
            overhangMaxMismatches = parseCountOption(name, "overhang_max_mismatches", arg);
        }
    }
    checkBamCompression(name, writerOptions);
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    modes |= 1u << kModeSharded | 1u << kModeNonTraversal;
    requireReferenceAndReads(name, ctx.reference != nullptr, readCache() != nullptr);
    planOutputPath();
    if (!splicesHistPath.empty()) planOutput(name + " --splices_hist", splicesHistPath);
    if (!readsHistPath.empty()) planOutput(name + " --reads_hist", readsHistPath);
}

Algo::Engine* RNASplitReadsAtJunction::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this, newReadWriter(outputPath, ctx.reference, writerOptions, outputFormat));
}

// The maps go from a count per window to the number of windows that had it, so adding the values
// key by key gives the histogram of all merged shards.
void RNASplitReadsAtJunction::merge(const Shard& shard, Algo::Result* result)
{
    if (auto* r = dynamic_cast<Result*>(result)) {
        for (const auto& [k, v] : r->readsPerStep) readsPerStep[k] += v;
        for (const auto& [k, v] : r->splicesPerStep) splicesPerStep[k] += v;
    }
    ReadWriterAlgo::merge(shard, result);
}

void RNASplitReadsAtJunction::finish()
{
    ReadWriterAlgo::finish();
    // The keys are the counts themselves, so the largest key is the highest number reached in a
    // single window.
    std::fprintf(stderr, "max reads per step %d\n", largestKey(readsPerStep));
    std::fprintf(stderr, "max splices per step %d\n", largestKey(splicesPerStep));
    if (!readsHistPath.empty()) writeHistogram(name, readsHistPath, readsPerStep);
    if (!splicesHistPath.empty()) writeHistogram(name, splicesHistPath, splicesPerStep);
}

// ---- Engine -------------------------------------------------------------------------

RNASplitReadsAtJunction::Engine::Engine(const AlgoContext& ctx, RNASplitReadsAtJunction* algo,
                                        std::unique_ptr<ReadWriter> w)
    : ReadWriterAlgo::Engine(ctx, algo, std::move(w)), rna(algo)
{
}

// Frees what an exception may have left behind. pieces holds null for reads that writeWindow has
// already deleted, and deleting null does nothing.
RNASplitReadsAtJunction::Engine::~Engine()
{
    for (auto& [read, owned] : pieces)
        if (owned) delete read;
    for (ReadSpan& s : spans)
        if (s.owned) delete s.read;
    for (bam1_t* b : records) bam_destroy(b);
}

void RNASplitReadsAtJunction::Engine::begin()
{
    ReadWriterAlgo::Engine::begin();
    const Shard& shard = context->shard;
    start = uint32_t(minus(shard.start, rna->readBehind));
    end = uint32_t(std::min<int64_t>(int64_t(shard.end) + rna->readAhead, UINT32_MAX));
    // The counts belong to one run of the engine; left uncleared, those of an earlier run would be
    // merged a second time.
    readsPerStep.clear();
    splicesPerStep.clear();
}

// With readAhead 1000, the window [10000, 20000) writes [9000, 19000), fetches reads over [8000,
// 20000) and loads the reference for [7000, 21000). The last window of the shard writes up to its
// own end, as no later window will pick up the rest. The write range does not reach back before
// the shard's start.
void RNASplitReadsAtJunction::Engine::exec(uint32_t wstart, uint32_t wend)
{
    const Shard& shard = context->shard;
    const int64_t ra = rna->readAhead;
    start = uint32_t(minus(wend, rna->readBehind));
    const int64_t from = std::max<int64_t>(minus(wstart, ra), shard.start);
    const int64_t to = wend == shard.end ? int64_t(wend) : minus(wend, ra);

    refStart = int32_t(minus(from, 2 * ra));
    const int n = readReference(refStart, to + 2 * ra, letters);
    // Fewer letters than asked for may come back near the contig's end, so the range ends where
    // the letters do.
    refEnd = refStart + n;
    // A window without any reference letters stops here: it fetches and writes nothing and adds no
    // step to the histograms.
    if (n == 0) return;

    fetched.clear();
    readCacheOf(*context)->fetch(uint32_t(minus(from, ra)), uint32_t(std::min<int64_t>(to + ra, UINT32_MAX)),
                                 rna->fetchExcludeMask, fetched);
    writeWindow(uint32_t(from), uint32_t(to), fetched);
    fetched.clear();
}

// Runs all reads through the splitter first and looks at the pieces afterwards, because a junction
// found in a late read can still trim a piece of an early one. Pieces that overlap [from, to) go
// to out with their ownership flag; the caller must delete the owned ones.
void RNASplitReadsAtJunction::Engine::splitReads(uint32_t from, uint32_t to, const std::vector<Read*>& reads,
                                                 std::vector<std::pair<Read*, bool>>& out)
{
    tracker.clear();
    tracker.overhangMaxBases = rna->overhangMaxBases;
    tracker.overhangMaxMismatches = rna->overhangMaxMismatches;
    // Set again for each window: loading the letters may have moved the buffer, and an old pointer
    // or range would compare reads with the wrong bases.
    tracker.ref = letters.data();
    tracker.refStart = refStart;
    tracker.refEnd = refEnd;
    const int64_t ra = rna->readAhead;
    const int lo = int(std::max<int64_t>(int64_t(from) - ra, INT_MIN));
    const int hi = int(std::min<int64_t>(int64_t(to) + ra, INT_MAX));
    // Without a tracker, pieces go straight to spans and no junction is gathered, so no overhang
    // is looked at.
    JunctionTracker* t = rna->ignoreOverhang ? nullptr : &tracker;

    spans.clear();
    for (Read* read : reads) {
        auto* bamRead = dynamic_cast<BAMRead*>(read);
        if (bamRead) splitReadAtJunctions(bamRead, spans, lo, hi, t);
    }
    // Counted before takeSpans empties the tracker. With ignore_overhang the tracker stays empty,
    // and the window counts under key 0 in both maps.
    ++readsPerStep[int(tracker.spanCount())];
    ++splicesPerStep[int(tracker.junctionCount())];
    if (t) tracker.takeSpans(spans);

    while (!spans.empty()) {
        ReadSpan span = spans.front();
        // Taken off the deque before the work on it, so its read has one owner at a time: if
        // refreshSpan throws, the handler below deletes this read and the destructor the ones
        // still queued.
        spans.pop_front();
        try {
            refreshSpan(span);
        } catch (...) {
            if (span.owned) delete span.read;
            throw;
        }
        Read* r = span.read;
        // An alignment without reference length is treated as one base long, so it can still
        // overlap the range.
        const int64_t e = int64_t(r->end) + (r->end == r->pos ? 1 : 0);
        if (r->pos < int64_t(to) && e > int64_t(from))
            out.emplace_back(r, span.owned != 0);
        else if (span.owned)
            delete r;
    }
}

// Turns the pieces into records at the front of the reused records vector, gives new alignments
// fresh difference tags, then sorts and writes. Takes over the owned reads from splitReads and
// deletes each one as soon as it is converted or rejected.
void RNASplitReadsAtJunction::Engine::writeWindow(uint32_t from, uint32_t to, const std::vector<Read*>& reads)
{
    const int64_t lowerBound = lowerBoundFor(from);
    pieces.clear();
    splitReads(from, to, reads, pieces);

    // The records of the window in full record order.
    size_t used = 0;
    spilled.clear();
    int64_t spillFrom = INT64_MAX, spillTo = 0;
    for (auto& [read, owned] : pieces) {
        if (used == records.size()) {
            records.push_back(static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t))));
            if (!records.back()) throw std::bad_alloc();
        }
        bam1_t* b = records[used];
        // Narrower than the overlap test in splitReads: a piece must also start at or after the
        // lower bound and before to.
        const bool keep = lowerBound <= read->pos && read->pos < int64_t(to) && read->end >= int64_t(from);
        if (keep) {
            read->toBam(b);
            // A piece or trimmed read is a new alignment: its differences
            // are counted against the reference under it. A long exon
            // reaches past the window's letters; such pieces are counted
            // together once the window's records are known.
            if (owned) {
                const int64_t e = bam_calc_end(b, bam_cigar(b));
                // Both ends must lie inside the loaded letters, as the tags compare each aligned
                // base with the reference. With letters for [7000, 21000), a piece that ends at
                // 21500 is put aside.
                if (b->pos >= refStart && e <= refEnd) {
                    bam_set_nm_md(b, letters.data(), refStart, refEnd);
                } else {
                    spilled.push_back(used);
                    spillFrom = std::min<int64_t>(spillFrom, b->pos);
                    spillTo = std::max(spillTo, e);
                }
            }
            // The slot is claimed only now, so a rejected piece leaves it free for the next one.
            ++used;
        }
        if (owned) delete read;
        // Cleared at once, so that the destructor does not delete the read again if a later piece
        // throws.
        read = nullptr;
    }
    pieces.clear();
    // Must come before the sort: spilled holds indexes into records, and sorting would make them
    // point at other records.
    if (!spilled.empty()) tagSpilledPieces(spillFrom, spillTo);
    std::stable_sort(records.begin(), records.begin() + std::ptrdiff_t(used), [](const bam1_t* a, const bam1_t* b) {
        return bam_compare_full(a, b, 4, nullptr, nullptr, false, 0) < 0;
    });
    for (size_t i = 0; i < used; ++i) {
        bam1_t* b = records[i];
        // Done after the sort, so the order is the one the original qualities gave. With 255:60, a
        // quality of 255 is written as 60 and others stay. A negative mapqFrom switches this off;
        // the option itself accepts 0 to 255.
        if (rna->mapqFrom >= 0 && b->mapq == rna->mapqFrom) b->mapq = uint8_t(rna->mapqTo);
        if (write(b) < 0)
            throw RuntimeError(format_message("%s: Failed to write to %s: %s\n", rna->name.c_str(),
                                              writer->openedPath.c_str(), writer->errorText()));
    }
}

// Fills buf with the letters of [lo, hi) and returns how many were read, which may be fewer than
// asked for. An end at or before lo gives an empty buffer, and a failed read or a missing
// reference throws.
int RNASplitReadsAtJunction::Engine::readReference(int64_t lo, int64_t hi, std::vector<char>& buf)
{
    const Shard& shard = context->shard;
    hi = std::min<int64_t>(hi, INT32_MAX);
    buf.resize(size_t(std::max<int64_t>(hi - lo, 0)));
    const int n = context->reference ? context->reference->read(shard.contig, uint32_t(lo), uint32_t(hi), buf.data())
                                     : -1;
    if (n < 0)
        throw RuntimeError(format_message("%s: Failed to read the reference at %s:%lld-%lld\n", rna->name.c_str(),
                                          shard.contig ? shard.contig : "", static_cast<long long>(lo + 1),
                                          static_cast<long long>(hi)));
    return n;
}

// Reads the reference once for all pieces put aside, from their lowest start to their highest end:
// pieces over [8500, 21500) and [18900, 22000) share one read of [8500, 22000). The letters go to
// a buffer of their own, so the window's letters and their range stay valid.
void RNASplitReadsAtJunction::Engine::tagSpilledPieces(int64_t lo, int64_t hi)
{
    lo = std::max<int64_t>(lo, 0);
    const int n = readReference(lo, hi, spanLetters);
    // A piece past the contig's end keeps no NM/MD, as in the window.
    for (size_t i : spilled) bam_set_nm_md(records[i], spanLetters.data(), lo, lo + n);
    spilled.clear();
}

// The writer must be finished before its part and data are taken. The result carries copies of
// both histograms for merge to add.
Algo::Result* RNASplitReadsAtJunction::Engine::done()
{
    if (writer->done() < 0)
        throw RuntimeError(format_message("%s: Failed to write to %s: %s\n", rna->name.c_str(),
                                          writer->openedPath.c_str(), writer->errorText()));
    auto* result = new Result(writer->takePart(), writer->takeData());
    result->readsPerStep = readsPerStep;
    result->splicesPerStep = splicesPerStep;
    return result;
}

PEL_REGISTER_ALGO(RNASplitReadsAtJunction, "RNASplitReadsAtJunction", "RNASplitReadsAtJunction");
