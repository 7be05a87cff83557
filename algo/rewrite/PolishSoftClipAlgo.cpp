/*
 * Moves soft-clip boundaries against the reference, or in check-only mode filters on them, and
 * writes the records in sorted order. The constructor settles the options, padding and margin;
 * each engine then works through the windows of its shard. For a window, exec fetches reads from
 * margin bases before it, loads the reference under the clipped ones and passes the reads to
 * processReads, which converts, polishes, sorts and writes them. The range written trails the
 * window by padding, so a read whose start moves by up to that much is still at hand in the window
 * that writes its new position.
 */
#include "algo/rewrite/PolishSoftClipAlgo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/rewrite/OptionValue.h"
#include "algo/umi/polish/PolishSoftClip.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/ref/FAHandle.h"

namespace {

const OptionSpec kOptions[] = {
    {"padding", 1, 0, nullptr},
    {"min_sc_len", 1, 0, nullptr},
    {"check_only", 0, 0, "Check S-M boundary only"},
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {nullptr, 0, 0, nullptr},
};

constexpr int32_t kDefaultPadding = 300;
constexpr int64_t kRefMargin = 10; // reference letters beyond the clipped reads

int64_t clampZero(int64_t v)
{
    return v < 0 ? 0 : v;
}

} // namespace

PolishSoftClipAlgo::PolishSoftClipAlgo(const AlgoContext& ctx, int argc, char** argv)
    : ReadWriterAlgo(ctx, argv[0])
{
    commandLine = buildCommandLine(ctx.commandLine, argc, argv);
    OptionSet options(kOptions);
    if (showUsage(kRewriteUsage, options)) return;
    int index = 0;
    // parse gives 0 for a known long option and sets index to its row in the table; the name found
    // there picks the branch.
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument("PolishSoftClipAlgo: unknown option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        if (opt == "padding") {
            padding = parseCountOption(name, "padding", arg);
        } else if (opt == "min_sc_len") {
            minScLen = parseCountOption(name, "min_sc_len", arg);
        } else if (opt == "check_only") {
            checkOnly = 1;
        } else {
            (void)takeWriterOption(opt, arg, writerOptions, outputFormat);
        }
    }
    checkBamCompression(name, writerOptions);
    if (optind >= argc) throw InvalidArgument("PolishSoftClipAlgo: missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    requireReferenceAndReads(name, ctx.reference != nullptr, readCache() != nullptr);
    outputPath = argv[optind];
    planOutputPath();
    // The default must be set before margin is derived from it: padding 300 gives margin 600. In
    // check-only mode no start moves, so a padding of 0 is left as it is.
    if (!checkOnly && padding <= 0) padding = kDefaultPadding;
    margin = 2 * padding;
    modes |= 1u << kModeSharded;
}

Algo::Engine* PolishSoftClipAlgo::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this, newReadWriter(outputPath, ctx.reference, writerOptions, outputFormat));
}

PolishSoftClipAlgo::Engine::Engine(const AlgoContext& ctx, PolishSoftClipAlgo* algo, std::unique_ptr<ReadWriter> w)
    : ReadWriterAlgo::Engine(ctx, algo, std::move(w)), polish(algo)
{
}

PolishSoftClipAlgo::Engine::~Engine()
{
    for (bam1_t* b : batch) bam_destroy(b);
}

// Widens the range to the reach of the first and last windows in exec: margin before the shard and
// padding after it. The sums are made in 64 bits and then limited, so neither end wraps around.
void PolishSoftClipAlgo::Engine::begin()
{
    if (context->mode == kModeHelp) return;
    ReadWriterAlgo::Engine::begin();
    const Shard& shard = context->shard;
    start = uint32_t(clampZero(int64_t(shard.start) - polish->margin));
    end = uint32_t(std::min<int64_t>(int64_t(shard.end) + polish->padding, UINT32_MAX));
}

// Loads the letters for [lo, hi) with a margin at both sides, and throws on a failed read or a
// missing reference. Must run before processReads, which looks letters up relative to refStart.
void PolishSoftClipAlgo::Engine::loadReference(int64_t lo, int64_t hi)
{
    const Shard& shard = context->shard;
    refStart = int32_t(lo < kRefMargin ? 0 : lo - kRefMargin);
    const int64_t wantEnd = std::min<int64_t>(hi + kRefMargin, INT32_MAX);
    letters.resize(size_t(wantEnd - refStart));
    const int n = context->reference ? context->reference->read(shard.contig, uint32_t(refStart), uint32_t(wantEnd),
                                                                letters.data())
                                     : -1;
    if (n < 0)
        throw RuntimeError(format_message("%s: Failed to read the reference at %s:%d-%lld\n", polish->name.c_str(),
                                          shard.contig ? shard.contig : "", refStart + 1,
                                          static_cast<long long>(wantEnd)));
    // Follows the number of letters read, not the number asked for, so a short read at the
    // contig's end leaves no unread letters in the range.
    refEnd = refStart + n;
}

// With padding 300 and margin 600, the window [10000, 20000) fetches from 9400 and writes starts
// in [9700, 19700). A read at 19900 polished back to 19650 is therefore present here, and the
// window that begins at 20000 goes on from 19700. The shard's last window has no successor: it
// fetches padding bases further and writes up to its own end.
void PolishSoftClipAlgo::Engine::exec(uint32_t wstart, uint32_t wend)
{
    const Shard& shard = context->shard;
    const int64_t pad = polish->padding, margin = polish->margin;
    start = uint32_t(clampZero(int64_t(wend) - margin));

    const bool last = wend == shard.end;
    const int64_t fetchEnd = last ? int64_t(wend) + pad : int64_t(wend);
    fetched.clear();
    readCacheOf(*context)->fetch(uint32_t(clampZero(int64_t(wstart) - margin)),
                                 uint32_t(std::min<int64_t>(fetchEnd, UINT32_MAX)), 0, fetched);

    // Only reads with a soft clip widen the range, by the length of their clips. If there is none,
    // hi stays below lo and no reference is read.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const Read* read : fetched) {
        uint32_t lead = 0, trail = 0;
        read->getSoftClips(lead, trail);
        if (lead == 0 && trail == 0) continue;
        lo = std::min(lo, clampZero(int64_t(read->pos) - lead));
        hi = std::max(hi, int64_t(read->end) + trail);
    }
    if (hi > lo) loadReference(lo, hi);

    // The first window must not reach back over the shard's start, so the write range is held to
    // it.
    const int64_t from = std::max(clampZero(int64_t(wstart) - pad), int64_t(shard.start));
    const int64_t to = last ? int64_t(wend) : clampZero(int64_t(wend) - pad);
    processReads(uint32_t(from), uint32_t(to), fetched);
    fetched.clear();
}

void PolishSoftClipAlgo::Engine::exec_no_coor()
{
    // Reads without a position have no boundary to check, and check-only mode leaves them out.
    if (polish->checkOnly) return;
    ReadWriterAlgo::Engine::exec_no_coor();
}

bool PolishSoftClipAlgo::Engine::checkRecord(const bam1_t* b) const
{
    return checkSoftClip(b, letters.data(), refStart, refEnd);
}

bool PolishSoftClipAlgo::Engine::polishRecord(bam1_t* b) const
{
    return polishSoftClip(b, letters.data(), refStart, refEnd, polish->minScLen);
}

// Fills the front of batch, one record per read, then sorts and writes that part. used marks how
// many records belong to this window; those behind it are spare ones from earlier windows.
void PolishSoftClipAlgo::Engine::processReads(uint32_t from, uint32_t to, const std::vector<Read*>& reads)
{
    const int64_t lowerBound = lowerBoundFor(from);
    used = 0;
    auto nextRecord = [this]() {
        if (used == batch.size()) batch.push_back(static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t))));
        if (!batch[used]) throw std::bad_alloc();
        return batch[used++];
    };
    for (Read* read : reads) {
        bam1_t* b = nextRecord();
        read->toBam(b);
        const bool duplicate = b->flag & BAM_FDUP;
        if (polish->checkOnly) {
            // Giving the slot back drops the record: the next read overwrites it. A true
            // checkRecord means the read is left out.
            if (checkRecord(b) || duplicate) --used;
            continue;
        }
        // In polishing mode a duplicate stays in the output, with its clips unchanged.
        if (duplicate) continue;
        const int32_t before = b->pos;
        // A start moved further than the padding could land outside every
        // window's write range; such a read is written as it came.
        if (polishRecord(b) && std::abs(int64_t(b->pos) - before) > polish->padding) read->toBam(b);
    }
    // Polishing may have moved starts, so the order of the fetch no longer holds. The stable sort
    // leaves records that compare equal in fetch order.
    std::stable_sort(batch.begin(), batch.begin() + std::ptrdiff_t(used), [](const bam1_t* a, const bam1_t* b) {
        return bam_compare_full(a, b, 2, nullptr, nullptr, false, 0) < 0;
    });
    for (size_t i = 0; i < used; ++i) {
        bam1_t* b = batch[i];
        // An end of 0 counts as not yet set and is worked out from the CIGAR, at least one past
        // the start, because the range test below needs it.
        if (b->end == 0) b->end = std::max(bam_calc_end(b, bam_cigar(b)), b->pos + 1);
        // The fetch reaches beyond the write range on purpose. The test uses the start after
        // polishing, so a read is judged by where it now lies.
        if (b->pos < lowerBound || b->pos >= int64_t(to) || b->end <= int64_t(from)) continue;
        if (write(b) < 0)
            throw RuntimeError(format_message("%s: Failed to write to %s: %s\n", polish->name.c_str(),
                                              writer->openedPath.c_str(), writer->errorText()));
    }
    used = 0;
}

PEL_REGISTER_ALGO(PolishSoftClipAlgo, "PolishSoftClip", "__INTERNAL__");
