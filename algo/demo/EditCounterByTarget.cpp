/*
 * Counts, for each named target region, the distinct read names that cover it and those that
 * differ from the reference inside it. The constructor loads the targets and cuts them to the
 * driver's intervals; each engine then counts the targets that start in its shard, waiting until a
 * window reaches a target's end or the shard runs out. The counts leave through done(), merge()
 * adds them up by name, and finish() writes one line per counted name. The output file opens in
 * init() and is committed only after finish() has closed it without error.
 */
#include "algo/demo/EditCounterByTarget.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "algo/core/InputChecks.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/demo/demo_internal.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/compat/StringFunctions.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/OutputStream.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 6)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to consider (default: 10)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, "List of samples (default: empty to include all)"},
    {"target_list", 1, 0, "List of edit target regions (required)"},
    {nullptr, 0, 0, nullptr},
};

// Only start is compared, so a probe with just that field set can serve in the searches of
// begin().
bool startLess(const IntervalList::Entry& a, const IntervalList::Entry& b) { return a.start < b.start; }

// The targets cut to the driver's intervals: each target gives one piece per
// interval it overlaps, under its own name.
void clipToIntervals(std::vector<IntervalList::Entry>& targets, std::vector<Locus> loci)
{
    // The break below is right only when the loci are in order of start; the list is taken by
    // value so that it can be sorted here.
    std::sort(loci.begin(), loci.end(), [](const Locus& a, const Locus& b) { return a.start < b.start; });
    std::vector<IntervalList::Entry> pieces;
    for (IntervalList::Entry t : targets) {
        for (const Locus& l : loci) {
            if (t.start >= l.end) continue;
            if (l.start >= t.end) break;
            IntervalList::Entry piece = t;
            piece.start = std::max(t.start, l.start);
            piece.end = std::min(t.end, l.end);
            pieces.push_back(piece);
            // Moving the start past the piece keeps overlapping intervals from yielding the same
            // bases twice: target [100, 200) with intervals [50, 120) and [110, 150) gives [100,
            // 120) and [120, 150).
            t.start = piece.end;
        }
    }
    // Later pieces of a long target can lie behind the start of the next target, and begin() needs
    // them ordered by start.
    std::stable_sort(pieces.begin(), pieces.end(), startLess);
    targets = std::move(pieces);
}

} // namespace

EditCounterByTarget::EditCounterByTarget(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    OptionSet options(kOptions);
    if (showUsage("  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output\n\n",
                  options))
        return;

    std::vector<std::string> sampleNames;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        if (opt == "min_base_qual") {
            param.minBaseQual = demo::parseQualOption(name, "min_base_qual", arg);
        } else if (opt == "min_map_qual") {
            param.minMapQual = demo::parseQualOption(name, "min_map_qual", arg);
        } else if (opt == "read_flag_mask") {
            param.readMask = parseReadFlagMask(param.readMask, arg, Param::kFixedMask);
        } else if (opt == "sample") {
            for (std::string& s : splitString(arg, ',')) sampleNames.push_back(std::move(s));
        } else if (opt == "target_list") {
            targetPath = arg;
        }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    planOutput(name + " output", outputPath);
    if (!targetPath.empty()) planInput(name + " --target_list", targetPath);
    requireReferenceAndReads(name, ctx.reference != nullptr, ctx.reads != nullptr);

    if (targetPath.empty()) throw InvalidArgument(name + ": no target list specified");
    if (!targetList.load(targetPath.c_str()))
        throw RuntimeError(name + ": failed to open target list file " + targetPath);
    if (!targetList.getTargets(targets)) throw RuntimeError(name + ": invalid target list file " + targetPath);

    if (ctx.intervals) {
        LocusMap loci;
        ctx.intervals->toMap(loci);
        for (auto& [contig, list] : targets) {
            auto it = loci.find(contig);
            if (it != loci.end()) clipToIntervals(list, it->second);
        }
    }

    if (!sampleNames.empty()) {
        const ReadCache* cache = readCacheOf(ctx);
        std::vector<std::string> inputs;
        if (cache)
            for (const char* s : cache->header()->samples) inputs.emplace_back(s);
        // One flag per input sample, in header order, so countTarget() can look up a read's
        // sampleIndex directly. An empty vector means that all samples count.
        param.samples.assign(inputs.size(), 0);
        bool bad = false;
        for (const std::string& s : sampleNames) {
            const auto it = std::find(inputs.begin(), inputs.end(), s);
            if (it == inputs.end()) {
                std::fprintf(stderr, "%s: sample name %s is not in input\n", name.c_str(), s.c_str());
                bad = true;
                continue;
            }
            char& bit = param.samples[static_cast<size_t>(it - inputs.begin())];
            if (bit) {
                std::fprintf(stderr, "%s: sample name %s is already specified\n", name.c_str(), s.c_str());
                bad = true;
                continue;
            }
            bit = 1;
        }
        if (bad) throw InvalidArgument(name + ": invalid sample list");
    }
}

EditCounterByTarget::~EditCounterByTarget()
{
    // Only a failed run gets here with the file open; the AtomicOutput then
    // removes what was written.
    if (file_) std::fclose(file_);
}

PEL_REGISTER_ALGO(EditCounterByTarget, "EditCounterByTarget", "EditCounterByTarget");

void EditCounterByTarget::init()
{
    Algo::init();
    int err = 0;
    file_ = openOutputStream(output_, outputPath, "w", err);
    if (!file_) {
        throw RuntimeError(name + ": Failed to open output file " + outputPath + ", " + std::strerror(err));
    }
}

void EditCounterByTarget::merge(const Shard&, Algo::Result* r)
{
    if (!r) return;
    // Takes over the result that done() released and frees it on return.
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    for (const auto& [target, c] : result->counts) {
        auto& t = totals[target];
        t.first += c.first;
        t.second += c.second;
    }
}

void EditCounterByTarget::finish()
{
    if (!file_) return;
    for (const auto& [target, c] : totals)
        std::fprintf(file_, "%s\t%llu\t%llu\n", target.c_str(), static_cast<unsigned long long>(c.first),
                     static_cast<unsigned long long>(c.second));
    // The stream must be asked for errors before it is closed, and fclose() can still fail while
    // it flushes, so both results count. Clearing file_ keeps the destructor from closing it again
    // when this throws.
    const bool failed = std::ferror(file_) != 0;
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (failed || closed != 0) {
        const int err = errno;
        output_.abandon();
        throw RuntimeError(name + ": Failed to write output file " + outputPath + ", " + std::strerror(err));
    }
    output_.commit();
}

// ---- the engine ----

EditCounterByTarget::Engine::Engine(const AlgoContext& ctx, EditCounterByTarget* algo)
    : Algo::Engine(ctx, algo), param(&algo->param), targets(&algo->targets), algoName(&algo->name),
      ref(ctx.reference ? ctx.reference->clone() : nullptr)
{
}

EditCounterByTarget::Engine::~Engine() = default;

void EditCounterByTarget::Engine::begin()
{
    Algo::Engine::begin();
    const Shard& shard = context->shard;
    // An empty range at the shard's end is the default, so a shard without targets asks for no
    // reads; the loop below widens it.
    start = end = shard.end;
    contigTargets = nullptr;
    first = last = 0;
    counted.clear();
    auto it = targets->find(shard.contig);
    if (it == targets->end()) return;
    contigTargets = &it->second;
    const std::vector<IntervalList::Entry>& list = it->second;
    // Each target is counted by the shard it starts in, which loads reads up
    // to its end, so one reaching into later shards still sees all its reads.
    IntervalList::Entry probe;
    probe.start = shard.start;
    // first and last bound the targets that start in [shard.start, shard.end): starts of 100, 900
    // and 1500 with shard [500, 1500) give first 1 and last 2.
    first = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), probe, startLess) - list.begin());
    probe.start = shard.end;
    last = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), probe, startLess) - list.begin());
    shardFirst = first;
    // Indexed by i - shardFirst, because exec() moves first while shardFirst stays.
    counted.assign(last - first, 0);
    for (size_t i = first; i < last; ++i) {
        start = std::min(start, list[i].start);
        end = std::max(end, list[i].end);
    }
}

void EditCounterByTarget::Engine::exec(uint32_t, uint32_t to)
{
    // Assumes that no more reads are needed, then lets each target still open lower start to its
    // own beginning.
    start = end;
    if (!contigTargets) return;
    const std::vector<IntervalList::Entry>& list = *contigTargets;
    const bool lastWindow = to >= context->shard.end;
    for (size_t i = first; i < last; ++i) {
        // Targets are ordered by start but may end in another order: with to = 500, [200, 300) is
        // counted now while [100, 900) waits, and the flag stops the first from being counted
        // again.
        if (counted[i - shardFirst]) continue;
        const IntervalList::Entry& t = list[i];
        if (t.start >= to) {
            // The next target keeps its reads from being dropped before the
            // windows that reach it.
            start = std::min(start, t.start);
            break;
        }
        // No window of this shard follows the last one, so a target reaching past the shard is
        // counted there, from the reads that begin() asked for.
        if (t.end <= to || lastWindow) {
            countTarget(t);
            counted[i - shardFirst] = 1;
        } else {
            start = std::min(start, t.start);
        }
    }
    while (first < last && counted[first - shardFirst]) ++first;
}

void EditCounterByTarget::Engine::countTarget(const IntervalList::Entry& target)
{
    const int n = demo::readReference(*ref, *algoName, context->shard.contig, target.start, target.end, refBuf);
    if (n <= 0) return;
    const uint32_t s = target.start, e = s + static_cast<uint32_t>(n);
    ReadCache* cache = readCacheOf(*context);
    if (!cache) return;
    reads.clear();
    cache->fetch(s, e, param->readMask, reads);
    reads.erase(std::remove_if(reads.begin(), reads.end(),
                               [&](const Read* r) {
                                   if (r->mapq < param->minMapQual) return true;
                                   if (param->samples.empty()) return false;
                                   const int sample = r->source ? r->source->sampleIndex : -1;
                                   return sample < 0 || sample >= static_cast<int>(param->samples.size()) ||
                                          !param->samples[static_cast<size_t>(sample)];
                               }),
                reads.end());
    if (reads.empty()) return;
    clipReads(s, e, param->minBaseQual, reads, clips, param->clipMode);

    covering.clear();
    edited.clear();
    for (const ReadClip& clip : clips) {
        Read* read = clip.read;
        const char* name = read->qname ? read->qname : "";
        covering.push_back(name);
        // Different lengths on reference and read mean a net insertion or deletion and count as an
        // edit whatever the base qualities: 20 reference bases against 18 read bases is a net
        // deletion of 2. With equal lengths the bases are compared one by one, without the CIGAR.
        bool edit = int64_t(clip.rend) - int64_t(clip.rstart) != int64_t(clip.qend) - int64_t(clip.qstart);
        if (!edit) {
            const char* bases = read->getBases();
            const auto* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
            const char* refAt = refBuf.data() + (clip.rstart - s);
            for (int32_t i = 0, len = clip.qend - clip.qstart; i < len && !edit; ++i) {
                const int32_t q = clip.qstart + i;
                edit = quals[q] >= param->minBaseQual && bases[q] != refAt[i];
            }
        }
        if (edit) edited.push_back(name);
    }
    // Names are compared as text, so mates count once, and a pair counts as edited if either mate
    // is. After the call only the returned number is of use, as unique() leaves the tail of the
    // vector unspecified.
    auto distinct = [](std::vector<const char*>& names) {
        auto less = [](const char* a, const char* b) { return std::strcmp(a, b) < 0; };
        auto same = [](const char* a, const char* b) { return std::strcmp(a, b) == 0; };
        std::sort(names.begin(), names.end(), less);
        return static_cast<uint64_t>(std::unique(names.begin(), names.end(), same) - names.begin());
    };
    const uint64_t nCovering = distinct(covering);
    // Returns before counts[] would create an entry, so a name that nothing covers gets no output
    // line.
    if (nCovering == 0) return;
    auto& c = counts[target.name];
    // Added, not assigned: pieces of one target share its name, and a read name that covers two of
    // them counts in each.
    c.first += nCovering;
    c.second += distinct(edited);
}

Algo::Result* EditCounterByTarget::Engine::done()
{
    // The moved-from container has no certain content, so clear() empties it before further use.
    // The caller owns the released pointer, which merge() takes over.
    auto result = std::make_unique<Result>();
    result->counts = std::move(counts);
    counts.clear();
    return result.release();
}
