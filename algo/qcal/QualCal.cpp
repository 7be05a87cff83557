/*
 * Counts the bases of aligned reads into recalibration tables and writes the result; without reads
 * it merges partial tables or plots finished ones. The constructor parses the options, settles
 * which of these jobs applies and registers the read groups. An engine then gathers the reads,
 * reference and known sites of each window and splits the reads into tasks, which count into one
 * table per thread, owned by the algo. Warnings and stop messages travel from the engine through
 * the shard's result to merge. Only when all counting is over may finish add up the thread tables
 * and write the output.
 */
#include "algo/qcal/QualCal.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <utility>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/core/Traversal.h"
#include "algo/qcal/RecalPartial.h"
#include "algo/qcal/RecalPlot.h"
#include "algo/qcal/RecalTableFile.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/coop/thread_coop.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

PEL_REGISTER_ALGO(QualCal, "QualCal", "QualCal");

namespace {

const OptionSpec kOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known polymorphic sites"},
    {"merge", 0, 0, nullptr},
    {"plot", 0, 0, "Plot mode"},
    {"chunk_size", 1, 0, nullptr},
    {"cycle_val_max", 1, 0, "Maximum value allowed for cycle"},
    {"before", 1, 0, "'before' calibration table (plot mode only)"},
    {"after", 1, 0, "'after' calibration table (plot mode only)"},
    {"qcal", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Read-flag bits the read_flag_mask option cannot clear: unmapped, QC
// failed and the validity bits of malformed records.
constexpr uint32_t kFixedFlagBits = 0x3E0204;

// Every QualCal takes the next number; threads index their tables by it.
std::atomic<uint64_t> gInstances{0};

// A thread's count tables, one slot per QualCal instance (numbers are never
// reused, so a finished instance's slot is never read again). The algo owns
// them: a thread that ends before the finish step (a test's, or a worker of
// a pool joined early) leaves its counts behind, not a dangling table.
thread_local std::vector<RecalTables*> tTables;

// Reads one counting task takes at least: below it the hand-off costs more
// than the counting saves.
constexpr size_t kMinReadsPerTask = 16;
// Tasks per pool thread, so that uneven reads (BAQ or not) even out.
constexpr size_t kTasksPerThread = 4;

} // namespace

// Carries one shard's warnings from the engine to QualCal::merge. It is allocated only when there
// is something to report, so a quiet shard returns null.
struct QualCal::ShardNotes : Algo::Result {
    std::vector<std::string> noBaqLines; // the first kNamedNoBaq, whole lines
    int64_t noBaqReads = 0;
    std::string stop; // the message of the read that stopped the shard
};

// One task means the engine counts on its own thread; a chunk size of zero or below asks for that,
// as does a missing pool.
size_t countingTasks(size_t reads, int32_t chunkSize, size_t poolThreads)
{
    if (chunkSize <= 0 || poolThreads == 0 || reads < 2) return 1;
    // chunk_size stays the most reads a task takes; a window of fewer reads
    // is still shared out so that every thread gets some.
    const size_t byChunk = (reads + size_t(chunkSize) - 1) / size_t(chunkSize);
    // With 1000 reads and 8 threads this gives min(32, 62) = 32 tasks. A chunk size of 100 asks
    // for only 10, so 32 stand; a chunk size of 10 asks for 100 and wins. With 20 reads, 20 / 16
    // leaves a single task.
    const size_t byWork = std::min(poolThreads * kTasksPerThread, reads / kMinReadsPerTask);
    return std::max<size_t>(std::max(byChunk, byWork), 1);
}

QualCal::QualCal(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    modes = 1u << kModeTraversal;
    instance_ = gInstances.fetch_add(1);
    OptionSet options(kOptions);
    // Help returns before the arguments are parsed, so it needs no output file. The helpOnly_ flag
    // then turns begin, exec and finish into no-ops.
    if (ctx.mode == kModeHelp) {
        modes |= 1u << kModeHelp;
        helpOnly_ = true;
        const char* n = name.c_str();
        std::fprintf(stderr,
                     "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] "
                     "\\\n         --algo %s [algo_options] output.txt\nor in plot mode,\n  driver --algo %s --plot "
                     "[plot_options] plot.txt\n\n",
                     n, n, n);
        options.usage(stderr, "Options for %s:\n", n);
        return;
    }
    bool mergeMode = false, plotMode = false;
    std::string before, after, qcal;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        const char* arg = optarg;
        if (c == 'k') {
            if (!checkVcfContigs(ctx.reference, arg, false))
                throw InvalidArgument(name + ": Contigs in vcf " + arg + " are not compatible with reference");
            planInput(name + " -k", arg);
            knownSites.push_back(arg);
            continue;
        }
        if (c != 0) throw InvalidArgument("QualCal: unknown option");
        // Options without a short letter all come back as 0, so they are told apart by the name in
        // the row that index points to.
        const std::string opt = options.rows()[size_t(index)].name;
        if (opt == "merge") {
            mergeMode = true;
        } else if (opt == "plot") {
            plotMode = true;
        } else if (opt == "chunk_size") {
            if (!parseIntStrict(arg, INT32_MIN, INT32_MAX, chunkSize))
                throw InvalidArgument(std::string("QualCal: invalid chunk_size ") + arg);
        } else if (opt == "cycle_val_max") {
            int32_t m = 0;
            if (!parseIntStrict(arg, 1, INT32_MAX, m))
                throw InvalidArgument(std::string("QualCal: invalid cycle_val_max ") + arg);
            table.setMaxCycle(m);
        } else if (opt == "before") {
            before = arg;
        } else if (opt == "after") {
            after = arg;
        } else if (opt == "qcal") {
            qcal = arg;
        } else if (opt == "read_flag_mask") {
            readFlagMask = parseReadFlagMask(readFlagMask, arg, kFixedFlagBits);
        }
    }
    // The first argument after the options is the output; whatever follows it is accepted only as
    // partial files for a merge.
    if (optind >= argc) throw InvalidArgument("QualCal: missing output file");
    if (!mergeMode && optind + 1 != argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    modes |= 1u << kModeSharded | 1u << kModeNonTraversal;
    planOutput(name + (plotMode ? " --plot output" : " output"), outputPath);
    if (mergeMode)
        for (int i = optind + 1; i < argc; ++i) planInput(name + " --merge", argv[i]);
    if (plotMode) {
        const std::pair<const char*, const std::string*> tables[] = {
            {"--before", &before}, {"--after", &after}, {"--qcal", &qcal}};
        for (const auto& [option, path] : tables)
            if (!path->empty()) planInput(name + " " + option, *path);
    }

    if (ctx.mode == kModeNonTraversal) {
        if (!mergeMode && !plotMode)
            throw InvalidArgument(
                "QualCal: --merge or --plot option is expected, or missing input reference and bam files");
        if (mergeMode && plotMode) throw InvalidArgument("QualCal: --merge and --plot options are mutally exclusive");
        if (mergeMode) {
            if (optind + 1 >= argc) throw InvalidArgument("QualCal: no partial files for merge");
            // A merge whose output name was left out would write the table of
            // the other partials over the first one.
            if (isRecalPartial(outputPath))
                throw InvalidArgument(format_message(
                    "%s output and --merge: output file %s is a partial table like the files to merge; name the "
                    "merged table first, then the partial files\n",
                    name.c_str(), outputPath.c_str()));
            // The partial tables are added into `table` here, in the constructor, one file at a
            // time; finish later writes that sum.
            for (int i = optind + 1; i < argc; ++i) {
                auto arrays = loadRecalPartial(table, argv[i]);
                table.mergeArrays(arrays);
            }
        } else {
            // The inputs are plotted in this fixed order, whatever the order of the options on the
            // command line.
            if (!before.empty()) plotInputs.emplace_back(before, "Before");
            if (!after.empty()) plotInputs.emplace_back(after, "After");
            if (!qcal.empty()) plotInputs.emplace_back(qcal, "QCal");
            if (plotInputs.empty()) throw InvalidArgument("QualCal: no input for plot");
        }
        return;
    }

    if (mergeMode) throw InvalidArgument("QualCal: --merge must not have input reference or bam files");
    if (plotMode) throw InvalidArgument("QualCal: --plot must not have input reference or bam files");
    ReadCache* cache = readCacheOf(ctx);
    // The cache is looked up before this test so that the message can say whether the reads are
    // missing too.
    if (!ctx.reference)
        throw InvalidArgument(cache ? format_message("%s: Missing reference", name.c_str())
                                    : format_message("%s: Missing reference and bam input", name.c_str()));
    if (!cache) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));

    std::map<std::string, int> byName;
    ctx.reference->getContigs(contigs_, byName);
    // The engines read this list in exec to find where the previous interval ended.
    traversal_ = buildTraversalList(contigs_, ctx.intervals);

    const ReadFileHeader* header = cache->header();
    // The engines build an empty rgMap_ from such a header and skip their windows, so the run
    // still reaches finish, with nothing counted.
    if (header->readGroups.empty()) {
        std::fprintf(stderr, "%s: No read group in input bam files, skipped\n", name.c_str());
        return;
    }
    // Groups must be registered before the engines look them up and before a thread copies the
    // table's layout in countReads, or the copies would not match the table they are merged into.
    for (const ReadGroup& rg : header->readGroups) {
        if (rg.platform)
            table.getRGId(rg.id, rg.platformUnit, rg.platform);
        else
            std::fprintf(stderr, "%s: No platform information for read group %s, ignored\n", name.c_str(), rg.id);
    }
    if (knownSites.empty())
        std::fprintf(stderr,
                     "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
                     name.c_str());
    // These are opened once and then only cloned: each engine moves through its own copies.
    for (const std::string& path : knownSites) siteCaches_.push_back(std::make_unique<VCFCache>(path));
}

QualCal::~QualCal() = default;

// Takes over the result, which is freed on every way out, the throw included. A null result fails
// the cast and returns at once.
void QualCal::merge(const Shard&, Result* result)
{
    std::unique_ptr<Result> owned(result);
    const auto* notes = dynamic_cast<const ShardNotes*>(result);
    if (!notes) return;
    // Each line counts its read even when it is no longer printed, so the limit holds over all
    // shards and not per shard.
    for (const std::string& line : notes->noBaqLines)
        if (noBaqReads_++ < int64_t(kNamedNoBaq)) std::fputs(line.c_str(), stderr);
    noBaqReads_ += notes->noBaqReads - int64_t(notes->noBaqLines.size());
    // Thrown last, so the warnings of the reads before the stop are still printed.
    if (!notes->stop.empty()) throw InvalidArgument(notes->stop);
}

Algo::Engine* QualCal::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// Counts a range of reads into the calling thread's own table, so counting itself takes no lock.
// The first call of a thread for this instance creates the table.
int QualCal::countReads(int32_t S, int32_t windowEnd, int32_t refOffset, const char* ref, const QCalSite* sites,
                        int nSites, Read* const* first, Read* const* last, int32_t maxOps, int32_t contigLength,
                        const std::vector<int>& rgMap, std::vector<const Read*>* noBaq)
{
    auto& slots = tTables;
    // A slot can exist and still be null, because the resize below also makes room for other
    // instances that this thread has not counted for yet.
    if (slots.size() <= instance_ || !slots[instance_]) {
        // The instance counter never falls, so this resize can only grow the vector and keeps the
        // slots already filled.
        slots.resize(std::max<size_t>(gInstances.load(), instance_ + 1));
        auto own = table.copyLayout();
        slots[instance_] = own.get();
        // The lock guards only the shared list, which several threads may extend at once. Moving
        // the owner does not move the table, so the raw pointer in the slot stays valid.
        std::lock_guard<std::mutex> guard(lock_);
        threadTables_.push_back(std::move(own));
    }
    return slots[instance_]->countReadRange(S, windowEnd, refOffset, ref, sites, nSites, first, last, maxOps,
                                            contigLength, rgMap, noBaq);
}

void QualCal::finish()
{
    if (helpOnly_) return;
    if (!plotInputs.empty()) {
        writeRecalPlot(plotInputs, outputPath);
        return;
    }
    // Merge named only the first of these reads, so the total is given once here.
    if (noBaqReads_ > int64_t(kNamedNoBaq))
        std::fprintf(stderr,
                     "Warning: %s: %lld reads in all were counted without base alignment quality, the first %zu "
                     "named above\n",
                     name.c_str(), static_cast<long long>(noBaqReads_), kNamedNoBaq);
    std::lock_guard<std::mutex> guard(lock_);
    // Errors are summed in fixed point, so the order in which threads created their tables does
    // not change the result.
    for (auto& t : threadTables_) table.merge(*t);
    writeRecalTable(table, outputPath, context.mode == kModeSharded);
}

// ---- the engine ------------------------------------------------------------------

QualCal::Engine::Engine(const AlgoContext& ctx, QualCal* algo) : Algo::Engine(ctx, algo), owner_(algo)
{
    if (algo->helpOnly_) return;
    if (ReadCache* cache = readCacheOf(ctx)) {
        const ReadFileHeader* header = cache->header();
        // Indexed by the read group's index in the header; an index that no group claims keeps -1.
        rgMap_.assign(header->readGroups.size(), -1);
        for (const ReadGroup& rg : header->readGroups)
            rgMap_[size_t(rg.index)] = algo->table.lookupRGId(rg.id, rg.platformUnit, rg.platform);
    }
    for (const auto& cache : algo->siteCaches_) caches_.push_back(cache->clone());
    if (ctx.reference) reference_ = ctx.reference->clone();
}

QualCal::Engine::~Engine() = default;

// Clears the notes and the stop flag, so that a stop in one shard does not silence the next one
// this engine runs.
void QualCal::Engine::begin()
{
    Algo::Engine::begin();
    notes_.reset();
    stopped_ = false;
    if (owner_->helpOnly_) return;
    for (auto& cache : caches_) cache->setContig(context->shard.contig);
}

// Counts the reads of one window: it fetches and filters them, loads the reference and known sites
// they span, then counts in one or more tasks. All tasks share the engine's buffers, which must
// not change until every task has ended.
void QualCal::Engine::exec(uint32_t from, uint32_t to)
{
    if (owner_->helpOnly_ || rgMap_.empty()) return;
    const Shard& shard = context->shard;
    const int32_t C = context->contig ? int32_t(context->contig->length) : 0;

    // Reads starting before the restart position were counted in an earlier
    // window or interval of this contig.
    uint32_t R = from;
    const auto& list = owner_->traversal_;
    // Only the first window of an interval looks back for reads that start before it. For
    // intervals 100-200 and 300-400 on one contig, the second uses R = 200: a read starting at 250
    // and reaching 300 is counted, one starting at 190 was left to the first interval. The first
    // interval of a contig uses 0.
    if (shard.unit >= 0 && size_t(shard.unit) < list.size() && from == list[size_t(shard.unit)].start) {
        const size_t u = size_t(shard.unit);
        R = u == 0 || std::strcmp(list[u - 1].contig, list[u].contig) != 0 ? 0 : list[u - 1].end;
    }

    // Reads starting before `to` are all counted by the end of this call:
    // the walker may let go of those that end before it.
    struct Release {
        Algo::Engine* engine;
        uint32_t to;
        // Runs on every return from here on, early ones too, so a window without usable reads also
        // moves start forward. The maximum keeps it from moving back.
        ~Release() { engine->start = std::max(engine->start, to); }
    } release{this, to};

    // After a stop the remaining windows of the shard are passed over without counting.
    if (stopped_) return;
    reads_.clear();
    readCacheOf(*context)->fetch(from, to, owner_->readFlagMask, reads_);
    // The bounds start inside out, so the first read sets them, and if no read is kept S >= E ends
    // the call below.
    int32_t S = int32_t(to), E = int32_t(from), baqLo = int32_t(to), baqHi = int32_t(from), maxOps = 0;
    size_t kept = 0;
    PreparedRead pr;
    for (Read* r : reads_) {
        // A mapping quality of 255 means "not available" in SAM, so such reads are left out along
        // with those of quality 0.
        if (r->pos < int32_t(R) || r->mapq == 0 || r->mapq == 255) continue;
        RecalTables::prepareRead(r, C, ops_, pr);
        if (pr.gap) continue;
        // Kept reads move to the front in place and in order, which the contiguous task ranges
        // below rely on.
        reads_[kept++] = r;
        S = std::min(S, r->pos);
        E = std::max(E, r->end);
        baqLo = std::min(baqLo, pr.baqStart);
        baqHi = std::max(baqHi, pr.baqEnd);
        maxOps = std::max(maxOps, pr.opCount);
    }
    reads_.resize(kept);
    if (S >= E) return;

    // The BAQ windows can reach beyond the reads themselves, so the reference is loaded for the
    // union of both.
    const int32_t lo = std::min(S, baqLo), hi = std::max(E, baqHi);
    refBuffer_.assign(size_t(hi - lo), 0);
    const int got = reference_->read(shard.contig, uint32_t(lo), uint32_t(hi), refBuffer_.data());
    if (got < 0)
        throw RuntimeError(format_message("%s: Failed to read the reference at %s:%d-%d\n", owner_->name.c_str(),
                                          shard.contig, lo + 1, hi));
    if (got < 1) return;
    // The reference may return fewer bases than asked for: 50 bases from lo = 1000 pull the end in
    // to 1050.
    const int32_t Ep = std::min(E, lo + got);

    sites_.clear();
    // Sites are wanted from one base before the reads to one base after their end, without going
    // below 0.
    const int32_t F = std::max(S - 1, 0), G = Ep + 1;
    std::vector<const VCFCache::Event*> events;
    for (auto& cache : caches_) {
        cache->load(uint32_t(F), uint32_t(G));
        events.clear();
        cache->getEvents(uint32_t(F), uint32_t(G), events);
        for (const VCFCache::Event* ev : events) {
            // Events are clipped to that range and stored relative to S. With S = 1000, an event
            // over 990-1000 is clipped to 999-1000 and stored as -1 to 0; one wholly outside the
            // range ends up empty and is dropped.
            const int64_t a = std::max<int64_t>(ev->pos, F), b = std::min<int64_t>(ev->end, G);
            if (a < b) sites_.push_back(QCalSite{int32_t(a - S), int32_t(b - S)});
        }
    }

    const char* ref = refBuffer_.data();
    const int nSites = int(sites_.size());
    thread_coop* pool = context->pool;
    const size_t pieces = countingTasks(reads_.size(), owner_->chunkSize, pool ? pool->num_threads() : 0);
    // The vector must have its full size before a task starts: each task holds a pointer to its
    // own element, and growing would move them.
    if (taskNoBaq_.size() < pieces) taskNoBaq_.resize(pieces);
    for (size_t t = 0; t < pieces; ++t) taskNoBaq_[t].clear();
    const size_t n = reads_.size();
    auto count = [=, this](size_t t) {
        // Neighbouring ranges share a bound, so no read is lost or counted twice: 10 reads in 3
        // tasks split at 0, 3, 6 and 10. S - lo is the place of S within the reference buffer.
        owner_->countReads(S, Ep, S - lo, ref, sites_.data(), nSites, reads_.data() + n * t / pieces,
                           reads_.data() + n * (t + 1) / pieces, maxOps, C, rgMap_, &taskNoBaq_[t]);
    };
    // Tasks are told in order, so the first read in file order that stops
    // the count is the one named, whichever thread met it first.
    auto tell = [&](size_t t, auto&& finish) {
        std::string stop;
        try {
            finish();
        } catch (const CycleLimitError& e) {
            // Only the cycle limit becomes a note; any other exception leaves exec.
            stop = e.what();
        }
        return takeTaskNotes(t, stop.empty() ? nullptr : stop.c_str());
    };
    if (pieces > 1) {
        std::vector<std::future<void>> tasks;
        tasks.reserve(pieces);
        for (size_t t = 0; t < pieces; ++t) tasks.push_back(pool->async([=] { count(t); }));
        // Every task is waited for before any result is looked at. Calling get here could throw
        // while other tasks still use the engine's reads, sites and reference.
        for (auto& t : tasks) {
            pool->run(0);
            t.wait();
        }
        // Here get rethrows what a task threw. The loop ends at the first stop, so notes of later
        // tasks are not reported.
        for (size_t t = 0; t < pieces; ++t)
            if (!tell(t, [&] { tasks[t].get(); })) break;
    } else {
        tell(0, [&] { count(0); });
    }
}

// Moves one task's notes into the shard's and returns false once the shard must stop. The notes of
// a stopped task are taken first, so warnings that came before the stop survive.
bool QualCal::Engine::takeTaskNotes(size_t task, const char* stopped)
{
    const std::vector<const Read*>& noBaq = taskNoBaq_[task];
    if (noBaq.empty() && !stopped) return true;
    if (!notes_) notes_ = std::make_unique<ShardNotes>();
    const char* contig = context->shard.contig ? context->shard.contig : "";
    for (const Read* r : noBaq) {
        // Lines are limited but the count below is not, which lets merge report the full number. A
        // limit per shard is enough, as merge never prints more than that in total.
        if (notes_->noBaqLines.size() < kNamedNoBaq) {
            char line[512];
            std::snprintf(line, sizeof line,
                          "Warning: %s: read %.254s at %.128s:%d counted without base alignment quality: its %d "
                          "bases over %d reference bases need a wider band than the model's bound\n",
                          owner_->name.c_str(), r->qname ? r->qname : "", contig, r->pos + 1, r->l_qseq,
                          r->end - r->pos);
            notes_->noBaqLines.emplace_back(line);
        }
        ++notes_->noBaqReads;
    }
    if (!stopped) return true;
    notes_->stop = stopped;
    // Makes later exec calls of this shard return early; the message itself is thrown by merge.
    stopped_ = true;
    return false;
}

Algo::Result* QualCal::Engine::done()
{
    // Ownership passes to the caller and notes_ is left empty.
    return notes_.release();
}
