/*
 * Joins the reads of one step with their mate records and counts each accepted read as support for
 * breakpoint pairs. collectStepReadPairs loads the records, planStep sorts them by name and works
 * out which windows and seeds the step can touch, and countStepReads then passes each read through
 * matchMateRecord. An accepted read raises counters of window pairs in place, through the pointers
 * in the range tables. After that it counts at single seeds if its mate is unmapped, or else leads
 * to seed pairs for the matcher. WindowState carries built k-mers, refused pairs and results on to
 * later steps.
 */
#include "algo/sv/detect/ReadPairCore.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "algo/sv/detect/PackedBases.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"

namespace sv {

namespace {

constexpr uint16_t kFlagPaired = 1;
constexpr uint16_t kFlagUnmapped = 4;
constexpr uint16_t kFlagMateUnmapped = 8;
constexpr uint16_t kFlagReverse = 16;
constexpr uint16_t kFlagSecondary = 256;
constexpr uint16_t kFlagSupplementary = 2048;
// Starting value of aprpos and aprend; havePos and haveEnd tell whether the keys were really read.
constexpr int64_t kAbsent = 2147483647;

bool parseInt(std::string_view text, int64_t& out)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be a number: an empty text, "12x" and "+5" all fail. out may have been
    // written even on failure, as with "12x", so use it only after true.
    return ec == std::errc() && end == text.data() + text.size();
}

const SeedTable* tableOf(const SeedTables& tables, int direction, int32_t ordinal)
{
    const auto& byOrdinal = tables[size_t(direction)];
    // A null table stands for "no seeds"; anyReach and forEachSeed both accept it.
    if (ordinal < 0 || size_t(ordinal) >= byOrdinal.size()) return nullptr;
    return &byOrdinal[size_t(ordinal)];
}

// Whether the table holds a reach in [low, high).
bool anyReach(const SeedTable* table, uint64_t low, uint64_t high)
{
    // low is tested against UINT32_MAX before the narrowing cast, which would otherwise turn
    // 4294967297 into 1 and search from the start of the table.
    if (!table || low >= high || low > UINT32_MAX) return false;
    const auto it = table->lower_bound(uint32_t(low));
    return it != table->end() && it->first < high;
}

// Calls visit(seed index) for the seeds of the table's direction whose
// reach lies in [low, high), in table order.
template <class Visit>
void forEachSeed(const SeedVector& seeds, const SeedTable* table, int direction, uint64_t low, uint64_t high,
                 Visit visit)
{
    if (!table || low >= high || low > UINT32_MAX) return;
    for (auto it = table->lower_bound(uint32_t(low)); it != table->end() && it->first < high; ++it) {
        // A reach's seeds of this direction; others may sit between them.
        uint32_t left = it->second.count;
        // count covers this direction only, so the walk steps over other seeds without using it
        // up: with count 2 and directions 0, 1, 0, a search for direction 0 visits the first and
        // third seed.
        for (size_t i = it->second.first; left > 0 && i < seeds.size(); ++i)
            if (seedDirection(*seeds[i]) == direction) {
                --left;
                visit(uint32_t(i));
            }
    }
}

} // namespace

// forName does a binary search, so names are found reliably only once this has run.
void MateRecords::sort()
{
    // Stable: records of one name keep their file order.
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& x, const Item& y) { return x.first < y.first; });
}

uint32_t kmerSetOfReverse(const PointMtStruct& p, uint32_t k, SeedState& state, uint64_t mask)
{
    const uint32_t n = uint32_t(p.anchor_len) + p.clip_len;
    state.length = n;
    // A non-null words pointer is also what tells countStepReads that this seed has been prepared.
    state.words = std::make_unique<uint64_t[]>(std::max<uint32_t>(packedWords(n), 1));
    reverseWords(p.bases, n, state.words.get());
    state.kmers.clear();
    if (k == 0 || k > 32 || n < k) return n;
    const uint32_t pad = reversePad(n);
    state.kmers.reserve(n - k + 1);
    // Keys start at pad, past the complemented padding, and the last one ends with the sequence: n
    // 60 and k 20 give j from 0 to 40.
    for (uint32_t j = 0; j + k <= n; ++j) state.kmers.insert(packedBasesAt(state.words.get(), pad + j, k) & mask);
    return n;
}

// Tests the read's own fields first, then looks up its mate record by name and demands that the
// two agree. out can be partly filled when nothing is returned, so use it only with a name. The
// returned name and out.mateContig are views, not copies.
std::optional<std::string_view> matchMateRecord(const Read& read, uint32_t start, uint32_t end, const char* contig,
                                                const ReadFlagMap& readFlags, const MateRecords& mates,
                                                int32_t tumorIndex, uint8_t minMapq, MateMatch& out)
{
    // In SAM a mapping quality of 255 means "not available", so it is refused rather than taken as
    // a very high one.
    if (read.mapq < minMapq || read.mapq == 255) return std::nullopt;
    if (!(read.flag & kFlagPaired) || (read.flag & kFlagUnmapped)) return std::nullopt;
    if (read.flag & (kFlagSecondary | kFlagSupplementary)) return std::nullopt;
    // The sign is tested before the casts, as a negative position would turn into a huge unsigned
    // one.
    if (read.pos < 0 || uint32_t(read.pos) < start || uint32_t(read.pos) >= end) return std::nullopt;
    const std::string_view name = read.qname ? std::string_view(read.qname) : std::string_view();
    // The lookup needs a std::string key; testing for an empty map first saves building one per
    // read.
    if (!readFlags.empty() && readFlags.count(std::string(name))) return std::nullopt;

    out = MateMatch{};
    out.direction = (read.flag & kFlagReverse) ? 0 : 1;
    out.tumour = read.source && read.source->sampleIndex == tumorIndex;
    out.pos = uint32_t(read.pos);
    // An unmapped mate needs no record: the read is accepted at once, with mateContig empty and
    // matePos 0.
    if (read.flag & kFlagMateUnmapped) {
        out.cls = 2;
        return name;
    }
    const int64_t matePos = read.mpos;
    const VCFCache::Event* record = nullptr;
    int matching = 0;
    mates.forName(name, [&](const VCFCache::Event* e) {
        if (e->pos == uint32_t(read.pos) && std::strcmp(e->chrom(), contig) == 0) {
            record = e;
            ++matching;
        }
    });
    // Exactly one record must match name, position and contig. With none there is nothing to check
    // against, and with several the choice would be ambiguous.
    if (matching != 1) return std::nullopt;

    int64_t mateFlag = 0;
    // The mate's flag is taken from the record's QUAL column; a missing or non-numeric value drops
    // the read.
    if (!record->has(VCFCache::Event::kQual) || !parseInt(record->column(VCFCache::Event::kQual), mateFlag))
        return std::nullopt;
    out.cls = ((mateFlag & kFlagReverse) != 0) == ((read.flag & kFlagReverse) != 0) ? 1 : 0;
    // These defaults make a missing key fail the test below: ar 4 equals neither class 0 nor 1, tn
    // -1 neither tumour value, and aprmapq -1 is negative.
    int64_t ar = 4, tn = -1, aprpos = kAbsent, aprmapq = -1, aprend = kAbsent;
    bool havePos = false, haveEnd = false;
    std::string_view mateContig;
    if (record->has(VCFCache::Event::kInfo))
        for (EventFieldIterator it(record, -1); it.index >= 0; it.next()) {
            const std::string_view key(it.key, size_t(it.keyLen));
            const std::string_view value(it.value ? it.value : "", it.value ? size_t(it.valueLen) : 0);
            int64_t v = 0;
            if (key == "aprrname") {
                mateContig = value;
                continue;
            }
            // A value that is not a number leaves the key at its default, as if it were absent.
            if (!parseInt(value, v)) continue;
            if (key == "AR")
                ar = v;
            else if (key == "TN")
                tn = v;
            else if (key == "aprpos")
                aprpos = v, havePos = true;
            else if (key == "aprmapq")
                aprmapq = v;
            else if (key == "aprend")
                aprend = v, haveEnd = true;
        }
    (void)aprend;
    // The record has to repeat what the read says about class, tumour origin and mate position.
    // aprend need only be present and numeric; its value is not compared.
    if (ar != out.cls || !havePos || !haveEnd || aprmapq < 0 || tn != (out.tumour ? 1 : 0) || aprpos != matePos)
        return std::nullopt;
    out.mateContig = mateContig;
    out.matePos = uint32_t(matePos);
    // One read of a pair counts: the one whose mate lies later.
    const int order = mateContig.compare(contig);
    // Contigs compare as text, not by ordinal: "chr10" sorts before "chr2", so the read on chr10
    // is the one counted. On one contig matePos must be greater than pos.
    if (order < 0 || (order == 0 && matePos <= read.pos)) return std::nullopt;
    return name;
}

RangeCells rangeCellsOf(const RangeTables& ranges, int32_t ordinal, uint32_t low, uint32_t high)
{
    RangeCells r;
    for (size_t row = 0; row < 3; ++row)
        for (size_t d = 0; d < 2; ++d) {
            const auto& byOrdinal = ranges[row][d];
            const auto it = byOrdinal.find(ordinal);
            // A contig without windows leaves the cell inactive, with iterators that must not be
            // used; countWindowPairs checks active first.
            if (it == byOrdinal.end() || low >= high) continue;
            RangeCells::Cell& c = r.cells[row][d];
            c.from = it->second.lower_bound(low);
            c.to = it->second.lower_bound(high);
            c.active = c.from != c.to;
            r.any = r.any || c.active;
        }
    return r;
}

void countWindowPairs(const RangeCells& cells, int32_t mateOrdinal, const MateMatch& read)
{
    const RangeCells::Cell& cell = cells.cells[size_t(read.cls)][size_t(read.direction)];
    if (!cell.active) return;
    const uint32_t p = read.pos, q = read.matePos;
    // The map is keyed by window start, so the walk can stop at the first start beyond p. Ends are
    // not sorted and need their own test.
    for (auto it = cell.from; it != cell.to && it->first <= p; ++it)
        for (const RPRangeStruct& e : it->second) {
            // The end is exclusive: a window from 100 to 620 holds position 619 but not 620.
            if (e.readEnd <= p) continue;
            BNDIndex& pair = *e.pair;
            if (read.cls == 2) {
                // The counters depend on the class. With an unmapped mate, count1 and count2 are
                // tumour reads of direction 1 and 0, and count3 and count4 the same for normal
                // reads; with a mapped mate, count3 is tumour and count4 normal.
                int32_t& c = read.tumour ? (read.direction == 1 ? pair.count1 : pair.count2)
                                         : (read.direction == 1 ? pair.count3 : pair.count4);
                ++c;
            } else if (pair.contig2 == mateOrdinal && e.mateStart <= q && q < e.mateEnd) {
                ++(read.tumour ? pair.count3 : pair.count4);
            }
        }
}

StepPlan planStep(const CoreInputs& in, const StepSpan& step, const std::vector<const VCFCache::Event*>& mateEvents)
{
    StepPlan plan;
    for (const VCFCache::Event* e : mateEvents) {
        // Reads of this step start at step.start or later and must share their record's position,
        // so earlier records cannot match.
        if (e->pos < step.start || !e->has(VCFCache::Event::kId)) continue;
        // Only a view of the name and the event pointer are kept, so the events must outlive the
        // plan.
        plan.mates.add(std::string_view(e->column(VCFCache::Event::kId)), e);
    }
    plan.mates.sort();
    if (mateEvents.empty()) return plan;
    // No window is wider than maxWindowWidth, so one starting earlier ends before the step: with
    // start 5000 and width 600, a window from 4399 ends at 4999 at the latest.
    const uint64_t low = std::max<int64_t>({int64_t(step.windowStart), int64_t(step.start) - in.maxWindowWidth, 0});
    const uint32_t high = std::min(step.subEnd, step.end);
    plan.cells = rangeCellsOf(*in.ranges, step.ordinal, uint32_t(low), high);
    const uint64_t from = std::max<uint64_t>(uint64_t(step.start) + 1, step.windowStart);
    bool anyBit = false;
    for (int row = 0; row < 3; ++row)
        for (int d = 0; d < 2; ++d) {
            const uint64_t bound = row == 2 ? uint64_t(step.subEnd) + in.tail : uint64_t(step.subEnd);
            // from and to enclose every range countStepReads can search for a read of this step:
            // its lowest pos + 1 is start + 1, its highest is end. A false bit therefore proves
            // there is no seed to find. Keep both places in step when changing either.
            const uint64_t to = std::min<uint64_t>(bound, uint64_t(step.end) + in.flanks[size_t(d)]);
            plan.bits[size_t(row)][size_t(d)] = anyReach(tableOf(*in.seedTables, d, step.ordinal), from, to);
            anyBit = anyBit || plan.bits[size_t(row)][size_t(d)];
        }
    plan.work = plan.cells.any || anyBit;
    return plan;
}

void countStepReads(const CoreInputs& in, const StepSpan& step, const StepPlan& plan, const std::vector<Read*>& reads,
                    WindowState& state)
{
    if (!plan.work) return;
    const SeedVector& seeds = *in.seeds;
    // Shifting a 64-bit value by 64 is undefined, so k 32 gets all ones directly; k 20 keeps the
    // low 40 bits.
    const uint64_t keyMask = in.k >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * in.k)) - 1;
    WindowMatchLimits limits;
    limits.minDist = in.minSVSize;
    limits.maxDist = in.maxSVSize;
    limits.minOverlap = in.minMatchLen;
    limits.minFlank = in.seedBase;
    limits.maxShift = in.maxShift;
    limits.k = in.k;
    limits.keyMask = keyMask;
    std::vector<uint32_t> readSeeds, mateSeeds;
    MateMatch m;
    for (const Read* read : reads) {
        if (!matchMateRecord(*read, step.start, step.end, step.contig, *in.readFlags, plan.mates, in.tumorIndex,
                             in.minMapq, m))
            continue;
        int32_t mateOrdinal = 0;
        if (m.cls != 2) {
            const auto it = in.ordinals->find(m.mateContig);
            // A mate contig without an ordinal drops the read before any counting, window pairs
            // included.
            if (it == in.ordinals->end()) continue;
            mateOrdinal = it->second;
        }
        // Window pairs are counted before the seed bit is tested, because they do not depend on
        // seeds being in reach.
        countWindowPairs(plan.cells, mateOrdinal, m);
        if (!plan.bits[size_t(m.cls)][size_t(m.direction)]) continue;
        const uint64_t j = uint64_t(m.pos) + 1;
        const int d = m.direction;
        const SeedTable* table = tableOf(*in.seedTables, d, step.ordinal);
        const uint64_t low = std::max<uint64_t>(j, step.windowStart);
        if (m.cls == 2) {
            if (!in.nonSynthetic) continue;
            const uint64_t high = std::min<uint64_t>(uint64_t(step.subEnd) + in.tail, j + in.flanks[size_t(d)]);
            auto& entries = state.entries[size_t(d)];
            forEachSeed(seeds, table, d, low, high, [&](uint32_t k) {
                auto [at, added] = entries.try_emplace(k);
                // first is set only when the entry is new; later reads, also those of later steps,
                // just add to its counts.
                if (added) at->second.first = seeds[k];
                ++(m.tumour ? at->second.count1 : at->second.count3);
            });
            continue;
        }
        if (!in.fusion) continue;
        readSeeds.clear();
        forEachSeed(seeds, table, d, low, std::min<uint64_t>(step.subEnd, j + in.flanks[size_t(d)]),
                    [&](uint32_t k) { readSeeds.push_back(k); });
        if (readSeeds.empty()) continue;
        // A mate on the same strand looks for seeds of the read's direction, one on the opposite
        // strand for the other: a forward read of class 0 has d 1 and searches table 0.
        const int md = m.cls == 1 ? d : 1 - d;
        const uint64_t i = uint64_t(m.matePos) + 1;
        mateSeeds.clear();
        // The mate may lie far outside the step, so only its own flank limits the search: matePos
        // 9999 with a flank of 520 covers reaches 10000 to 10519.
        forEachSeed(seeds, tableOf(*in.seedTables, md, mateOrdinal), md, i,
                    std::min<uint64_t>(2147483647, i + in.flanks[size_t(md)]),
                    [&](uint32_t l) { mateSeeds.push_back(l); });
        if (mateSeeds.empty()) continue;
        for (const uint32_t k : readSeeds) {
            PointMtStruct& a = *seeds[k];
            const uint32_t length = uint32_t(a.anchor_len) + a.clip_len;
            if (length < in.minMatchLen) continue;
            SeedState& s = state.seeds[k];
            // Built once per seed and kept in state, so later reads and steps reuse the buffer and
            // k-mers.
            if (!s.words) kmerSetOfReverse(a, in.k, s, keyMask);
            for (const uint32_t l : mateSeeds) {
                // Only higher mate indexes are taken, so a pair is held under its lower index and
                // no seed meets itself: read seed 7 with mate seeds 3, 7 and 12 tries only 12.
                // Pairs already refused are skipped.
                if (l <= k || s.tried.count(l)) continue;
                // Fetched anew for each mate seed, because the refusal branch may erase this map
                // and leave the reference dangling.
                auto& byMate = state.results[k];
                const auto held = byMate.find(l);
                if (held != byMate.end()) {
                    // The matcher has already built this pair, so another read only adds to its
                    // support.
                    ++(m.tumour ? held->second->count3 : held->second->count4);
                    continue;
                }
                std::optional<BNDIndex> pair = matchPairInWindow(a, *seeds[l], s.kmers, s.words.get(), length,
                                                                 reversePad(length), step.ordinal, mateOrdinal,
                                                                 *in.groups, limits);
                if (!pair) {
                    s.tried.insert(l);
                    // Looking up results[k] created an empty map; removing it keeps only seeds
                    // with at least one pair in results.
                    if (byMate.empty()) state.results.erase(k);
                    continue;
                }
                // The read that led to the pair counts as its first support here.
                ++(m.tumour ? pair->count3 : pair->count4);
                byMate.emplace(l, std::make_unique<BNDIndex>(std::move(*pair)));
            }
        }
    }
}

void collectStepReadPairs(const CoreInputs& in, const StepSpan& step, VCFCache& mates, ReadCache* reads,
                          WindowState& state)
{
    mates.load(step.start, step.end);
    std::vector<const VCFCache::Event*> events;
    mates.getEvents(step.start, step.end, events);
    if (events.empty()) return;
    const StepPlan plan = planStep(in, step, events);
    // Nothing to count: the step's reads need not be read at all.
    if (!plan.work || !reads) return;
    // The reads are filled for the same range that fetch then asks for.
    reads->fill(step.start, step.end);
    std::vector<Read*> list;
    reads->fetch(step.start, step.end, in.excludeMask, list);
    countStepReads(in, step, plan, list, state);
}

} // namespace sv
