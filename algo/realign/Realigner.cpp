/*
 * Walks a shard in steps, finds positions with indel or clustered point evidence in known sites
 * and reads, realigns the reads there and passes each read to a mate fixer that writes records.
 * Each exec call marks only newly reached positions, turns marks into pending events, and then
 * hands on held reads in cache order, either unchanged or through the cleaning of a finished
 * event. The last event can stay pending across calls, because later evidence may still extend it.
 * The pending list, the read cursor and the last emitted read carry this state, so begin must run
 * before exec and exec ranges must ascend.
 */
#include "algo/realign/Realigner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/realign/AlignedRead.h"
#include "algo/rewrite/OptionValue.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "readdata/bam/BamAux.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/IntervalList.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// Rows with a zero short letter make the parser return 0 and are told apart by their row index,
// while known_sites returns 'k'. The parsing loop looks names up by that index, and the null row
// ends the table.
const OptionSpec kOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known indel"},
    {"chunk_size", 1, 0, nullptr},
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"interval_list", 1, 0, "Interval list to create realign targets"},
    {"max_isize_for_matefix", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Platforms whose homopolymer errors make indel evidence unreliable.
bool is454Like(const char* platform)
{
    // A null platform counts as not matching, and the comparison is exact, including letter case.
    return platform && (std::strcmp(platform, "454") == 0 || std::strcmp(platform, "LS454") == 0 ||
                        std::strcmp(platform, "IONTORRENT") == 0);
}

int32_t readEnd(const Read* r)
{
    // A read that spans no reference bases still counts as one position long: pos 100 with end 100
    // gives 101. Callers can therefore rely on the end lying past the start.
    return r->end > r->pos ? r->end : r->pos + 1;
}

uint16_t binOf(int32_t pos, int32_t end)
{
    if (pos < 0) return 4680; // the bin of unplaced records
    // Taking at least pos + 1 as the end keeps the range non-empty, which the bin calculation
    // needs because it works on end - 1.
    return uint16_t(bam_reg2bin(uint32_t(pos), uint32_t(std::max(end, pos + 1))));
}

// Where the reads of an event begin to matter.
int32_t startOf(const RealignEvent& ev)
{
    // Point-only events have eventStart -1, so the position where their evidence was first seen is
    // used instead.
    return ev.eventStart >= 0 && uint32_t(ev.eventStart) >= ev.locus.start ? ev.eventStart
                                                                              : int32_t(ev.locus.start);
}

// Guards the algo's cleanSeconds total while engines are being released.
std::mutex gSummaryMutex;

} // namespace

// ---- events ----------------------------------------------------------------------

void RealignEvent::merge(const RealignEvent& other)
{
    // Events are merged in ascending position, so the first known start is kept while the stop
    // moves on to the later event.
    if (other.type & kIndel) {
        if (eventStart == -1) eventStart = other.eventStart;
        eventStop = other.eventStop;
        furthestStop = other.furthestStop;
    }
    // A point is compared only with the last one recorded. Two points at most 9 apart form a
    // target by themselves: 100 and 107 give eventStart 100 and eventStop 107, while 100 and 110
    // do not join.
    if ((other.type & kPoint) && !other.points.empty()) {
        const int32_t q = other.points.front();
        if (!points.empty()) {
            const int32_t b = points.back();
            if (q - b <= 9) {
                eventStop = std::max(eventStop, q);
                furthestStop = other.furthestStop;
                // The start becomes the earlier point, unless an indel or a previous pair already
                // set a start before it.
                eventStart = eventStart == -1 ? b : std::min(eventStart, b);
            } else if (eventStart == -1 && eventStop != -1) {
                eventStart = other.eventStart;
                eventStop = other.eventStop;
                furthestStop = other.furthestStop;
            }
        }
        // The point is recorded even when it was too far away to join, so that the next one is
        // measured from it.
        points.push_back(q);
    }
}

// ---- the algo --------------------------------------------------------------------

Realigner::Realigner(const AlgoContext& ctx, int argc, char** argv) : ReadWriterAlgo(ctx, argv[0])
{
    commandLine = buildCommandLine(ctx.commandLine, argc, argv);
    OptionSet options(kOptions);
    helpOnly = showUsage(kRewriteUsage, options);
    // With only the usage shown, no path, reference or read cache has been checked. The engine's
    // begin and exec return early on the same flag.
    if (helpOnly) return;
    std::string intervalPath;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        const char* arg = optarg;
        if (c == 'k') {
            if (!checkVcfContigs(ctx.reference, arg, false))
                throw InvalidArgument(name + ": Contigs in vcf " + arg + " are not compatible with reference");
            knownSitePaths.push_back(arg);
            continue;
        }
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        // The shared writer options are tried first, so only this algo's own options reach the
        // chain below.
        if (takeWriterOption(opt, arg, writerOptions, outputFormat)) continue;
        if (opt == "chunk_size") {
            chunkSize = parseCountOption(name, "chunk_size", arg);
        } else if (opt == "interval_list") {
            intervalPath = arg;
        } else if (opt == "max_isize_for_matefix") {
            maxInsertSize = parseCountOption(name, "max_isize_for_matefix", arg);
        }
    }
    checkBamCompression(name, writerOptions);
    // Exactly one argument must remain after the options, and it becomes the output path.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    requireReferenceAndReads(name, ctx.reference != nullptr, readCache() != nullptr);
    outputPath = argv[optind];
    planOutputPath();
    for (const std::string& k : knownSitePaths) planInput(name + " -k", k);
    if (!intervalPath.empty()) planInput(name + " --interval_list", intervalPath);

    if (!intervalPath.empty()) {
        intervalList = std::make_unique<IntervalList>();
        IntervalList& list = *intervalList;
        if (!list.load(intervalPath.c_str()))
            throw RuntimeError(name + ": Failed to load interval list " + intervalPath);
        // Overlaps are merged before the map is built, since collectEvents steps through the
        // intervals of a contig with a cursor that only moves forward.
        list.merge();
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ctx.reference->getContigs(contigs, byName);
        if (list.checkContigs(contigs) < 1)
            throw RuntimeError(name + ": the contigs in target list don't match the reference");
        intervalMode = true;
        // The map's loci point at contig names owned by the list, so intervalList has to live as
        // long as intervals.
        list.toMap(intervals);
    }
    // A debug setting only adds lines to standard error; it never changes
    // which reads are written, so driver intervals are refused either way.
    if (const char* level = std::getenv("dbglevel")) debug = std::atoi(level);
    if (ctx.intervals) throw InvalidArgument(name + ": interval is not supported");

    // These are opened once here, and each engine works on its own clones.
    for (const std::string& path : knownSitePaths) knownSites.push_back(std::make_unique<VCFCache>(path));

    // all454 holds only if no read group fails the test, some454 as soon as one passes. Without
    // any read groups all454 stays true, and mayClean then turns down every read.
    all454 = true;
    for (const ReadGroup& rg : readCache()->header()->readGroups) {
        const bool like = is454Like(rg.platform);
        all454 = all454 && like;
        some454 = some454 || like;
    }
    modes |= 1u << kModeSharded;
}

Realigner::~Realigner() = default;

Algo::Engine* Realigner::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this, newReadWriter(outputPath, ctx.reference, writerOptions, outputFormat));
}

void Realigner::release(Algo::Engine* engine)
{
    // The engine's time has to be added before the engine is deleted. The lock lets engines be
    // released from different threads without losing a part of the sum.
    if (auto* e = dynamic_cast<Engine*>(engine)) {
        std::lock_guard<std::mutex> lock(gSummaryMutex);
        cleanSeconds += e->cleanSeconds;
    }
    delete engine;
}

void Realigner::summary(RunSummary& summary)
{
    ReadWriterAlgo::summary(summary);
    char text[32];
    // This is the sum over all released engines, so it can exceed the elapsed time when they ran
    // side by side.
    std::snprintf(text, sizeof text, "%.3f", cleanSeconds);
    summary["realign cleaning seconds"].push_back(text);
}

// ---- the engine ------------------------------------------------------------------

Realigner::Engine::Engine(const AlgoContext& ctx, Realigner* algo, std::unique_ptr<ReadWriter> w)
    : ReadWriterAlgo::Engine(ctx, algo, std::move(w)), realigner(algo),
      fixer(
          [this](bam1_t* b) {
              // The fixer does no file handling of its own here: a finished record comes back
              // through this callback to the engine's writer, and a negative result becomes an
              // exception that ends the run.
              if (write(b) < 0)
                  throw RuntimeError(format_message("%s: Failed to write to %s: %s\n", "Realigner",
                                                    writer->openedPath.c_str(), writer->errorText()));
          },
          algo->maxInsertSize, kMaxRealignMove, kFixerLimit)
{
    if (algo->helpOnly) return;
    // Each engine needs its own clone because begin and exec set the contig and the loaded window
    // on it, which would disturb another engine sharing the object.
    for (const auto& cache : algo->knownSites) caches.push_back(cache->clone());
    if (ctx.reference) reference = ctx.reference->clone();
}

Realigner::Engine::~Engine() = default;

bool Realigner::Engine::insideShard(int64_t pos) const
{
    // The shard is half-open: its start belongs to it, its end to the next one.
    return pos >= context->shard.start && pos < context->shard.end;
}

void Realigner::Engine::begin()
{
    if (realigner->helpOnly) return;
    ReadWriterAlgo::Engine::begin();
    const Shard& shard = context->shard;
    // Reads without coordinates are written by the base, never realigned.
    if (std::strcmp(shard.contig, kNoCoor) == 0) return;
    // With the default of 3000 the margin is 3500, so a shard 10000-20000 is analysed from 6500 to
    // 23500. Near the contig start the subtraction would wrap around, hence the clamp to 0 below.
    const uint32_t margin = uint32_t(realigner->maxInsertSize) + 500;
    start = shard.start < margin ? 0 : shard.start - margin;
    end = uint32_t(std::min<uint64_t>(uint64_t(shard.end) + margin, context->contig ? context->contig->length
                                                                                    : uint64_t(shard.end)));
    // The widened end must not fall below the shard's own end, because exec swaps one for the
    // other on its last step.
    end = std::max(end, shard.end);
    // Everything below belongs to one shard. A lastEmitted or pending event left from an earlier
    // shard would make exec look for a read that is not in the new range.
    lastCollected = start;
    lastEmitted = nullptr;
    pending.clear();
    held.clear();
    cursor = 0;
    for (auto& cache : caches) cache->setContig(shard.contig);
    fixer.trace = (realigner->debug & kDebugMateFix) ? stderr : nullptr;
    fixer.reset(shard.start, shard.end);
    intervalCursor = 0;
    // Stays null if the contig has no intervals. In interval mode collectEvents then finds no
    // targets, and the reads pass through unchanged.
    contigIntervals = nullptr;
    if (realigner->intervalMode) {
        auto found = realigner->intervals.find(shard.contig);
        if (found != realigner->intervals.end()) contigIntervals = &found->second;
    }
}

void Realigner::Engine::exec(uint32_t s, uint32_t e)
{
    if (realigner->helpOnly) return;
    // The last step runs on into the right margin, so that targets crossing the shard end are seen
    // whole.
    if (e == context->shard.end) e = end;
    e = std::max(e, start);
    // Loading begins at start rather than at lastCollected, since a target still pending from an
    // earlier step asks for its known records again while being cleaned.
    for (auto& cache : caches) cache->load(start, e);
    // Only the new part is marked. Collecting a position twice would add its evidence to pending a
    // second time.
    if (e > lastCollected) {
        collectEvents(lastCollected, e);
        lastCollected = e;
    }
    uint32_t f = start;
    // Fetching from the last emitted read's position is enough: everything before that read in
    // cache order has been handed on, and the read itself must be in the result to locate the
    // cursor.
    if (lastEmitted) f = std::max(f, uint32_t(lastEmitted->pos));
    if (realigner->debug & kDebugExec) std::fprintf(stderr, "s = %d e = %d s_ = %d \n", s, e, f);
    held.clear();
    readCacheOf(*context)->fetch(f, e, owner->fetchExcludeMask, held);
    cursor = 0;
    if (lastEmitted) {
        auto it = std::find(held.begin(), held.end(), lastEmitted);
        if (it == held.end())
            throw RuntimeError(format_message("Realigner: read %s at %s:%d left the read cache while still needed\n",
                                              lastEmitted->qname, context->shard.contig, lastEmitted->pos + 1));
        // The cursor resumes right after the last emitted read. Comparing pointers rather than
        // positions matters, as many reads can share one start.
        cursor = size_t(it - held.begin()) + 1;
    }

    if (pending.empty()) {
        emitReadsBefore(e);
    } else {
        // The last event is set aside because it alone can still merge with evidence from the next
        // step. All the ones before it are final.
        RealignEvent last = std::move(pending.back());
        pending.pop_back();
        std::vector<RealignEvent> ready = std::move(pending);
        pending.clear();
        for (const RealignEvent& ev : ready) {
            // Reads that end before the event begins go out first, unchanged, which leaves the
            // cursor at the first read the target may concern.
            emitReadsBefore(uint32_t(startOf(ev)));
            processTarget(ev);
        }
        emitReadsBefore(uint32_t(startOf(last)));
        // A later locus merges only if it lies below furthestStop, and the next step begins at e.
        // With furthestStop 5000 and e 5000 the earliest new locus is 5000, which cannot merge, so
        // the event is final.
        if (e == end || last.furthestStop <= 0 || uint32_t(last.furthestStop) <= e) {
            processTarget(last);
            emitReadsBefore(e);
        } else {
            // It may still grow with later loci; its reads stay held.
            const bool realignable = last.realignable();
            // A realignable event keeps its reads in place for the next step. One that is not
            // realignable holds nothing back.
            pending.push_back(std::move(last));
            if (!realignable) emitReadsBefore(e);
        }
    }
    if (e == end) {
        // The limit lets every remaining read through, and this has to happen before the flush so
        // that the fixer has seen all reads of the shard.
        emitReadsBefore(UINT32_MAX);
        fixer.flushAtShardEnd();
    }

    // The new start keeps every read still needed: the pending event's,
    // the last one handed on (the next fetch finds its place by it) and
    // those not yet handed on.
    uint32_t n = e;
    // Without a pending target the new start can be e. With one, it falls back to the event's
    // first position so that the next fetch covers it again.
    if (!pending.empty() && pending.back().realignable()) {
        const int64_t m = std::max<int64_t>(pending.back().eventStart, pending.back().locus.start);
        if (m > 0) n = uint32_t(m);
    }
    if (lastEmitted) n = std::min(n, uint32_t(lastEmitted->pos));
    if (cursor < held.size()) n = std::min(n, uint32_t(std::max(held[cursor]->pos, 0)));
    // The start never moves backwards, even if a long read kept from before begins to the left of
    // it.
    n = std::max(n, start);
    start = n;
    // Handles made by emit borrow their Read from the cache, so the fixer is told the new start as
    // well.
    fixer.detachBefore(n);

    if (realigner->debug & kDebugMemory) {
        std::fprintf(stderr,
                     "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu "
                     "curr_mem=%d peak_mem=%d ",
                     s, lastEmitted ? lastEmitted->pos : -1, int(fixer.firstHeld()), n,
                     static_cast<unsigned long>(held.size()), int(currentRSS() >> 20), int(maxRSS() >> 20));
        if (pending.empty())
            std::fputs("\n", stderr);
        else
            std::fprintf(stderr, "remaining ev : %d-%d\n", pending.back().eventStart + 1,
                         pending.back().furthestStop + 1);
    }
    held.clear();
}

void Realigner::Engine::emit(Read* r)
{
    // The handle made below only borrows the read, so owned is left unset. The handle itself
    // passes to the fixer.
    lastEmitted = r;
    auto* h = new MateFixRead;
    h->read = r;
    h->pos = r->pos;
    h->mpos = r->mpos;
    h->isize = r->isize;
    h->bin = binOf(r->pos, readEnd(r));
    if (realigner->debug & kDebugEmit) {
        std::fputs("emit ", stderr);
        printEntryRow(stderr, *h);
        std::fputs("\n", stderr);
    }
    // Reads come in cache order: no later one starts before this one.
    fixer.addRead(h, r->pos);
}

void Realigner::Engine::emitReadsBefore(uint32_t limit)
{
    while (cursor < held.size()) {
        Read* r = held[cursor];
        // Stops at the first read that reaches past the limit, even if later ones end sooner, to
        // keep cache order. With limit 500, a read 420-520 also holds back a following 430-490.
        if (uint32_t(readEnd(r)) > limit) break;
        ++cursor;
        emit(r);
    }
}

bool Realigner::Engine::mayClean(const Read* r) const
{
    // Reads turned down here are not lost: processTarget puts them in the list that is emitted
    // unchanged.
    if (realigner->all454) return false;
    if (r->validity & BAM_VALID_BADMATE) return false;
    if (r->excludedBy(kCleanExcludeMask)) return false;
    // This bound is fixed and does not follow max_isize_for_matefix.
    if (r->isize < -3000 || r->isize > 3000) return false;
    // The platform is looked up only in mixed input, and a read without a read group is accepted.
    if (realigner->some454 && r->source && is454Like(r->source->platform)) return false;
    return true;
}

void Realigner::Engine::processTarget(const RealignEvent& ev)
{
    // The cursor is untouched in this case, so the reads go out with a later target or a later
    // emitReadsBefore call.
    if (!ev.realignable()) return;
    if ((realigner->debug & kDebugTarget) && insideShard(ev.eventStart)) {
        std::fprintf(stderr, "%s:%d", ev.locus.contig, ev.eventStart + 1);
        if (ev.eventStop > ev.eventStart) std::fprintf(stderr, "-%d", ev.eventStop + 1);
        std::fputs("\n", stderr);
    }
    std::vector<Read*> toClean, notToClean;
    RealignedMap map;
    // No read of this target or after it starts before the first one.
    const int64_t floor = cursor < held.size() ? held[cursor]->pos : INT64_MAX;
    while (cursor < held.size()) {
        Read* r = held[cursor];
        // eventStop is inclusive: with eventStop 120 a read starting at 120 is taken and one at
        // 121 ends the loop.
        if (int64_t(r->pos) >= int64_t(ev.eventStop) + 1) break;
        ++cursor;
        lastEmitted = r;
        // Such a read ends before the event but sat behind a longer one in cache order. It goes
        // out with the target, unchanged, to keep that order.
        if (uint32_t(readEnd(r)) <= uint32_t(ev.eventStart)) {
            notToClean.push_back(r);
            continue;
        }
        (mayClean(r) ? toClean : notToClean).push_back(r);
        // Both lists count towards the limit. The map is still empty here, so each read collected
        // so far goes out unaltered, and the remaining ones stay at the cursor for the calls that
        // follow.
        if (toClean.size() + notToClean.size() >= kMaxTargetReads) {
            // Too deep to realign in reasonable time: written as they are.
            emitReads(toClean, notToClean, map, floor);
            return;
        }
    }
    if (toClean.empty() && notToClean.empty()) return;
    if (!toClean.empty()) {
        CleanContext cc;
        const char* contig = context->shard.contig;
        FAHandle* ref = reference.get();
        cc.contig = contig;
        // Returns -1 without a reference and 0 for an empty range. Otherwise the buffer is sized
        // first, because the read writes straight into it.
        cc.reference = [ref, contig](uint32_t from, uint32_t to, std::string& bases) {
            if (!ref) return -1;
            if (to <= from) return 0;
            bases.resize(size_t(to - from));
            return ref->read(contig, from, to, bases.data());
        };
        // exec has loaded the known sites at least up to this position. The callback captures the
        // variable by reference, so it must not be used after this block.
        uint32_t loadedTo = lastCollected;
        cc.knownEvents = [this, &loadedTo](uint32_t from, uint32_t to, std::vector<const VCFCache::Event*>& out) {
            // Records the loaded window does not reach yet: a target is
            // judged on the same records whatever the chunk it ends in.
            if (to > loadedTo) {
                // The window grows to the right only and keeps its left edge, so records loaded
                // earlier remain covered.
                for (auto& cache : caches) cache->load(start, to);
                loadedTo = to;
            }
            for (auto& cache : caches) cache->getEvents(from, to, out);
        };
        cc.pool = context->pool;
        cc.chunkSize = realigner->chunkSize;
        cc.trace = (realigner->debug & kDebugClean) ? stderr : nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        try {
            cleanReads(cc, toClean, map);
        } catch (...) {
            // The map holds raw pointers that this method must free on every way out: here, when
            // emitting fails, and after a normal run.
            for (auto& [read, aligned] : map) delete aligned;
            throw;
        }
        cleanSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    try {
        emitReads(toClean, notToClean, map, floor);
    } catch (...) {
        for (auto& [read, aligned] : map) delete aligned;
        throw;
    }
    // The aligned reads can go now, because emitReads turned each of them into a separate BAMRead.
    for (auto& [read, aligned] : map) delete aligned;
}

void Realigner::Engine::emitReads(const std::vector<Read*>& toClean, const std::vector<Read*>& notToClean,
                                  RealignedMap& map, int64_t floor)
{
    if (realigner->debug & kDebugClean) {
        std::fputs("readsNotToClean:\n", stderr);
        for (Read* r : notToClean) {
            printReadRow(stderr, r, r->pos, r->mpos, r->isize);
            std::fputs("\n", stderr);
        }
        std::fputs("readsToClean:\n", stderr);
        for (Read* r : toClean) {
            auto found = map.find(r);
            if (found != map.end())
                printRecordRow(stderr, found->second->toBam(false));
            else
                printReadRow(stderr, r, r->pos, r->mpos, r->isize);
            std::fputs("\n", stderr);
        }
        std::fputs("-----\n", stderr);
    }
    std::vector<MateFixRead*> handles;
    // Room for every handle is reserved up front, so push_back cannot throw between creating a
    // handle and recording it for cleanup.
    handles.reserve(toClean.size() + notToClean.size());
    try {
        // The unchanged list comes first, and the stable sort below keeps that order between
        // entries that compare equal.
        for (const std::vector<Read*>* list : {&notToClean, &toClean})
            for (Read* r : *list) {
                auto* h = new MateFixRead;
                handles.push_back(h);
                auto found = map.find(r);
                // No entry in the map means the read keeps its alignment, so the handle borrows
                // the cached read.
                if (found == map.end()) {
                    h->read = r;
                    h->pos = r->pos;
                    h->mpos = r->mpos;
                    h->isize = r->isize;
                    h->bin = binOf(r->pos, readEnd(r));
                    continue;
                }
                bam1_t* rec = found->second->toBam(true);
                Read* own = nullptr;
                // Until it is destroyed, rec is known only to this block; the outer handler frees
                // handles and nothing else.
                try {
                    own = new BAMRead(rec, r->source, 0);
                } catch (...) {
                    bam_destroy(rec);
                    throw;
                }
                // The bin comes from the new record, as realignment can change the span, and has
                // to be copied before that record is destroyed.
                h->bin = rec->bin;
                bam_destroy(rec);
                h->read = own;
                // Marks the read for deletion along with its handle. Borrowed reads must not be
                // deleted, since they belong to the read cache.
                h->owned = true;
                h->pos = own->pos;
                h->mpos = own->mpos;
                h->isize = own->isize;
            }
    } catch (...) {
        for (MateFixRead* h : handles) {
            if (h->owned) delete h->read;
            delete h;
        }
        throw;
    }
    // Realigned reads may have new positions, so cache order no longer holds and the target is
    // sorted again as a whole.
    std::stable_sort(handles.begin(), handles.end(), [](const MateFixRead* a, const MateFixRead* b) {
        return compareEmitEntriesFull(*a, *b) < 0;
    });
    for (size_t i = 0; i < handles.size(); ++i) {
        MateFixRead* h = handles[i];
        if (realigner->debug & kDebugEmit) {
            std::fputs("emit ", stderr);
            printEntryRow(stderr, *h);
            std::fputs("\n", stderr);
        }
        try {
            // The whole target passes one common floor rather than each read's own position, since
            // realignment may have moved reads.
            fixer.addRead(h, floor, false);
        } catch (...) {
            // The handle just passed in is left to the fixer even when it throws. Only those not
            // yet passed on are freed here.
            for (size_t k = i + 1; k < handles.size(); ++k) {
                if (handles[k]->owned) delete handles[k]->read;
                delete handles[k];
            }
            throw;
        }
    }
}

// ---- evidence and events --------------------------------------------------------

void Realigner::Engine::collectEvents(uint32_t from, uint32_t to)
{
    // Works in three passes over one array with a mark per position: known sites, then indels in
    // reads, then a left-to-right scan that turns marks into events. Known sites assign furthest,
    // while reads can only raise it.
    if (to <= from) return;
    const std::vector<Locus>* intervals = contigIntervals;
    if (realigner->intervalMode) {
        if (!intervals) return;
        while (intervalCursor < intervals->size() && (*intervals)[intervalCursor].end <= from) ++intervalCursor;
        if (intervalCursor >= intervals->size() || (*intervals)[intervalCursor].start >= to) return;
    }
    marks.assign(size_t(to - from), LocusMark{});
    // Returns null outside the collected range, which clips events and reads that cross its
    // borders. Positions are 64-bit and signed so that values below from or past to compare
    // correctly.
    auto mark = [&](int64_t p) -> LocusMark* {
        if (p < from || p >= to) return nullptr;
        return &marks[size_t(p - from)];
    };
    const bool traceMarks = realigner->debug & kDebugMark;
    // One line per mark change inside the shard proper.
    auto traceMark = [&](int64_t p, const char* what, const char* by, int32_t furthest) {
        if (!traceMarks || !insideShard(p)) return;
        std::fprintf(stderr, "locus:%d %s %s farestPos=%d\n", int(p + 1), what, by, furthest);
    };
    auto tracePoint = [&](int64_t p, const char* id) {
        if (traceMarks && insideShard(p))
            std::fprintf(stderr, "locus:%d set point event by event %s\n", int(p + 1), id);
    };

    // Known sites.
    events.clear();
    for (auto& cache : caches) cache->getEvents(from, to, events);
    for (const VCFCache::Event* ev : events) {
        // Skips records that do not overlap the range or have no ALT column.
        if (ev->pos >= to || ev->end <= from || !ev->has(VCFCache::Event::kAlt)) continue;
        const int64_t pos = ev->pos;
        const int32_t n = int32_t(ev->length(VCFCache::Event::kRef));
        const char* alt = ev->column(VCFCache::Event::kAlt);
        const int32_t altLen = int32_t(ev->length(VCFCache::Event::kAlt));
        const char* id = ev->column(VCFCache::Event::kId);
        // A single-base substitution sets only the point flag. Its furthest stays -1 unless the
        // position already carries an indel, and if no read covers it later, the final scan drops
        // it.
        if (n == 1 && altLen == 1) {
            if (LocusMark* m = mark(pos)) {
                m->flags |= LocusMark::kPoint;
                tracePoint(pos, id);
                if (m->flags & LocusMark::kIndel) {
                    m->furthest = int32_t(pos + 1);
                    traceMark(pos, "set by event", id, m->furthest);
                }
            }
            continue;
        }
        const int kind = classifyAlleles(n, alt);
        switch (kind) {
        case kAlleleUnusable:
            break;
        case kAlleleMnp:
            // Sets no flag of its own; it only updates how far an indel already marked at these
            // positions reaches.
            for (int64_t p = pos; p < pos + n; ++p)
                if (LocusMark* m = mark(p); m && (m->flags & LocusMark::kIndel)) {
                    m->furthest = int32_t(pos + n);
                    traceMark(p, "set by event", id, m->furthest);
                }
            break;
        case kAlleleSnp:
            for (int64_t p = pos; p < pos + n; ++p)
                if (LocusMark* m = mark(p)) {
                    m->flags |= LocusMark::kPoint;
                    tracePoint(p, id);
                    if (m->flags & LocusMark::kIndel) {
                        m->furthest = int32_t(p + 1);
                        traceMark(p, "set by event", id, m->furthest);
                    }
                }
            break;
        case kAlleleIndel:
            // A one-base REF with a single ALT is a plain insertion, marked on the base before the
            // inserted ones. With several ALTs the branch below marks the same base without the
            // insertion flag.
            if (n == 1 && !std::strchr(alt, ',')) {
                if (LocusMark* m = mark(pos)) {
                    m->flags |= LocusMark::kIndel | LocusMark::kInsertion;
                    m->furthest = int32_t(pos + 1);
                    traceMark(pos, "set insert by event", id, m->furthest);
                }
            } else {
                // Every REF base is marked, including the first. REF of length 4 at 100 marks 100
                // to 103, each with furthest 104.
                for (int64_t p = pos; p < pos + n; ++p)
                    if (LocusMark* m = mark(p)) {
                        m->flags |= LocusMark::kIndel;
                        m->furthest = int32_t(pos + n);
                        traceMark(p, "set indel by event", id, m->furthest);
                    }
            }
            break;
        default: // mixed
            for (int64_t p = pos; p < pos + n; ++p)
                if (LocusMark* m = mark(p)) {
                    m->flags |= LocusMark::kIndel | LocusMark::kPoint;
                    m->furthest = int32_t(pos + n);
                    traceMark(p, "set indel by event", id, m->furthest);
                }
            break;
        }
    }

    // Indels in the reads.
    std::vector<Read*> reads;
    readCacheOf(*context)->fetch(from, to, kTargetExcludeMask, reads);
    for (Read* r : reads) {
        CigarIter it;
        r->initCigarIter(it, from, to, CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
        const uint16_t fl = r->flag;
        const bool reverse = fl & BAM_FREVERSE;
        // Bases of a short fragment read past its mate's end are adapter.
        if (r->isize != 0 && r->isize <= 100 && (fl & BAM_FPAIRED) && !(fl & BAM_FUNMAP) && !(fl & BAM_FMUNMAP) &&
            reverse != bool(fl & BAM_FMREVERSE)) {
            // A reverse read's window begins no earlier than its mate's start.
            if (reverse && int64_t(r->end) > int64_t(r->mpos) + 1)
                it.winStart = std::max<uint32_t>(it.winStart, uint32_t(std::max(r->mpos, 0)));
            // A forward read's window ends at the fragment's end: a read at 1000 with isize 80 is
            // examined only up to 1080.
            if (!reverse && int64_t(r->mpos) + r->isize >= r->pos)
                it.winEnd = std::min<uint32_t>(it.winEnd, uint32_t(r->pos + std::abs(r->isize)));
        }
        const int32_t readEndPos = r->end;
        while (r->nextCigarSeg(it)) {
            if (it.kind == CIGAR_KIND_MATCH || it.kind == CIGAR_KIND_DEL) {
                // Matched bases set no flag but still raise furthest to the end of the read. That
                // keeps covered points alive for the final scan and lets neighbouring evidence
                // merge as far as the reads reach.
                for (int64_t p = it.segRefStart; p < int64_t(it.refPos); ++p)
                    if (LocusMark* m = mark(p)) {
                        const bool rises = readEndPos > m->furthest;
                        if (rises) m->furthest = readEndPos;
                        if (it.kind == CIGAR_KIND_DEL) {
                            m->flags |= LocusMark::kIndel;
                            traceMark(p, "set del by read", r->qname, m->furthest);
                        } else if (rises) {
                            traceMark(p, "update farestPos by read", r->qname, m->furthest);
                        }
                    }
                // An insertion has no reference base of its own, so the base before it carries the
                // mark. For 50M3I starting at 100, refPos is 150 and the mark falls on 149. The
                // other tests require that the segment covers bases and ends within the range.
                if (it.kindAfter == CIGAR_KIND_INS && it.refPos > it.segRefStart && it.refPos <= to)
                    if (LocusMark* m = mark(int64_t(it.refPos) - 1)) {
                        m->flags |= LocusMark::kIndel | LocusMark::kInsertion;
                        m->furthest = std::max(m->furthest, readEndPos);
                        traceMark(int64_t(it.refPos) - 1, "set insertion by read", r->qname, m->furthest);
                    }
            }
        }
    }

    // Marks to events.
    for (uint32_t p = from; p < to; ++p) {
        if (realigner->intervalMode) {
            while (intervalCursor < intervals->size() && (*intervals)[intervalCursor].end <= p) ++intervalCursor;
            if (intervalCursor >= intervals->size()) break;
            if (p < (*intervals)[intervalCursor].start) continue;
        }
        const LocusMark& m = marks[p - from];
        // Plain coverage has no flag, and a point that no read covers has furthest -1. Neither
        // makes an event.
        if (!(m.flags & (LocusMark::kIndel | LocusMark::kPoint)) || m.furthest == -1) continue;
        RealignEvent ev;
        const uint32_t ins = (m.flags & LocusMark::kInsertion) ? 1 : 0;
        ev.locus.contig = context->shard.contig;
        ev.locus.start = p;
        ev.locus.end = p + ins;
        ev.furthestStop = m.furthest;
        ev.type = (m.flags & LocusMark::kIndel)
                      ? uint8_t(RealignEvent::kIndel | ((m.flags & LocusMark::kPoint) ? RealignEvent::kPoint : 0))
                      : RealignEvent::kPoint;
        // An event with only a point keeps -1 for start and stop, and so is not realignable until
        // a merge gives it both.
        if (ev.type & RealignEvent::kIndel) {
            ev.eventStart = int32_t(p);
            // An insertion spans one position more: a mark at 149 gives start 149 and stop 150,
            // while a deleted base gives the same value for both.
            ev.eventStop = int32_t(p + ins);
        }
        if (ev.type & RealignEvent::kPoint) ev.points.push_back(int32_t(p));
        if ((realigner->debug & kDebugEvent) && insideShard(p)) {
            std::fprintf(stderr, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", ev.locus.contig,
                         int(p + 1), int(ev.locus.end + 1), (m.flags & LocusMark::kIndel) ? 't' : 'f',
                         (m.flags & LocusMark::kPoint) ? 't' : 'f', ins ? 't' : 'f', m.furthest);
            std::fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n",
                         ev.eventStart == -1 ? -1 : ev.eventStart + 1, ev.eventStop == -1 ? -1 : ev.eventStop + 1,
                         ev.furthestStop);
        }
        // The last pending event may come from an earlier exec, which is how a target grows across
        // steps. Evidence joins when some read or known site of that event reaches beyond the new
        // locus.
        if (!pending.empty() && pending.back().furthestStop > 0 &&
            uint32_t(pending.back().furthestStop) > ev.locus.start)
            pending.back().merge(ev);
        else
            pending.push_back(std::move(ev));
    }
}

PEL_REGISTER_ALGO(Realigner, "Realigner", "Realigner");
