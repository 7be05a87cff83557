/*
 * Merges the records of several BAM inputs into one list of reads, ordered by start, for a window
 * that slides along one contig. setContig picks the contig and fill moves the window: it releases
 * reads left behind and has load merge the inputs' cursors, passing each record through addRecord.
 * There raw filters see the record, a read is made in merged-header numbering, and read filters
 * may change or drop it. fetch and getAll load nothing; they hand out pointers to reads the cache
 * still owns, which a later fill, setContig or fetchNoCoor may delete. Clones share the header and
 * the bad-CIGAR counts but have their own cursors, filters and reads.
 */
#include "readdata/reads/ReadCache.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "base/Error.h"
#include "readdata/bam/BamAux.h"

namespace {

// The fallback applies only when the variable is unset; one set to text without a leading number
// gives 0.
uint32_t envTuning(const char* name, uint32_t fallback)
{
    const char* v = std::getenv(name);
    return v ? uint32_t(std::atoi(v)) : fallback;
}

// Read once at program start.
const uint32_t kMinFillSize = envTuning("MIN_FILL_SIZE", 0);
const uint32_t kMinSkipDist = envTuning("MIN_SKIP_DIST", 8192);

// Longest reference span of a read made in the cache's arena.
constexpr int64_t kArenaSpan = 2048;

// Cursor positions are signed; windows beyond that range mean "to the end".
int toCursorPos(uint32_t v) { return int(std::min<uint32_t>(v, 0x7FFFFFFF)); }

} // namespace

ReadCache::ReadCache() = default;

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs,
                     std::vector<std::unique_ptr<ReadHeaderModifier>> modifiers)
    : modifiers_(std::move(modifiers))
{
    // The header gets plain pointers; modifiers_ keeps the ownership.
    std::vector<ReadHeaderModifier*> mods;
    for (auto& m : modifiers_) mods.push_back(m.get());
    header_ = std::make_shared<ReadFileHeader>(inputs, mods);
    for (auto& m : modifiers_)
        if (RawReadFilter* t = m->newReadTransform()) rawFilters_.emplace_back(t);
    isClone_ = false;
    handles_ = header_->inputs;
    badCigarDrops_ = std::make_shared<std::vector<std::atomic<int64_t>>>(handles_.size());
    // Needs handles_ filled, since it makes one cursor per handle and states_[k] must belong to
    // handles_[k].
    createFetchStates();
}

ReadCache::~ReadCache()
{
    // Reads go first: deleteRead writes to the statistics of the handles, which in a clone belong
    // to ownInputs_. The cursors likewise go before the handles that made them.
    clear();
    states_.clear();
    filters_.clear();
    rawFilters_.clear();
    modifiers_.clear();
    ownInputs_.clear();
}

void ReadCache::createFetchStates()
{
    // New cursors stand on no contig, so setContig has to run before fill loads anything.
    tid_ = -1;
    recordCount_ = 0;
    states_.clear();
    for (BAMHandle* h : handles_) states_.emplace_back(h->newFetchState());
}

// The clone starts with no reads and no contig. Its handles are made in the order of
// header_->inputs, so an input index means the same input in both caches and fits the shared count
// table.
std::unique_ptr<ReadCache> ReadCache::clone(FAHandle* reference) const
{
    std::unique_ptr<ReadCache> c(new ReadCache);
    c->isClone_ = true;
    c->header_ = header_;
    c->badCigarDrops_ = badCigarDrops_;
    for (auto& f : filters_) c->filters_.emplace_back(f->clone(reference));
    for (auto& f : rawFilters_) c->rawFilters_.emplace_back(f->clone(nullptr));
    if (header_) {
        for (BAMHandle* h : header_->inputs) {
            std::unique_ptr<BAMHandle> own = h->clone();
            if (!own) throw RuntimeError(format_message("Failed to read %s: %s\n", h->path().c_str(), "not open"));
            c->handles_.push_back(own.get());
            c->ownInputs_.push_back(std::move(own));
        }
    }
    c->createFetchStates();
    return c;
}

void ReadCache::setReadAhead(thread_coop* pool)
{
    for (BAMHandle* h : handles_) h->setReadAhead(pool);
}

void ReadCache::setFilters(std::vector<std::unique_ptr<ReadFilter>>& filters)
{
    filters_ = std::move(filters);
    // A moved-from vector has no specified content; clearing it leaves the caller a definitely
    // empty one.
    filters.clear();
}

void ReadCache::deleteRead(Read* r, bool countDropped)
{
    if (countDropped && r->inputIndex >= 0 && size_t(r->inputIndex) < handles_.size())
        ++handles_[size_t(r->inputIndex)]->stats().dropped;
    // The set is keyed by address, and a later read may be made at the same one. Were the entry
    // kept, that read would pass for already counted.
    if (!badCigarNoted_.empty()) badCigarNoted_.erase(r);
    delete r;
}

void ReadCache::clear()
{
    // A read that starts at or past the loaded end, for instance because a filter moved it right,
    // counts as dropped. The comparison is 64-bit so that a start of -1 stays below the end
    // instead of wrapping, and loadedEnd_ must keep its value until the loop is done.
    for (Read* r : reads_) deleteRead(r, int64_t(r->pos) >= int64_t(loadedEnd_));
    reads_.clear();
    windowStart_ = loadedEnd_ = 0;
}

// Choosing the current contig again keeps the loaded reads. An unknown name empties the cache and
// returns null, and fill then loads nothing until a known contig is set.
const Contig* ReadCache::setContig(const char* name)
{
    const int idx = header_ ? header_->getContigIndex(name) : -1;
    if (idx < 0) {
        clear();
        tid_ = -1;
        return nullptr;
    }
    if (idx != tid_) {
        clear();
        tid_ = idx;
    }
    return &header_->contigs[size_t(idx)];
}

// Each filter gets what the one before returned, which may be another record; the first null ends
// the chain and drops the record.
bam1_t* ReadCache::applyRawFilters(bam1_t* record, int32_t k)
{
    for (auto& f : rawFilters_) {
        record = f->filter(record, k);
        if (!record) return nullptr;
    }
    return record;
}

// Takes ownership of the read. A filter that returns another read, or null, must leave its input
// alone, because the input is deleted here. Plain delete is enough: the read has not been handed
// out yet, so it cannot be in badCigarNoted_.
Read* ReadCache::applyReadFilters(Read* read)
{
    for (auto& f : filters_) {
        Read* out = f->filter(read);
        if (out != read) {
            // The statistics and handles_ are indexed by this, so a replacement read has to carry
            // it too.
            if (out) out->inputIndex = read->inputIndex;
            delete read;
        }
        read = out;
        if (!read) return nullptr;
    }
    return read;
}

// One walk over the tags finds both RG and PG; the latter is passed on to notePGField. The last
// named group of each input is remembered, so a run of reads from one group costs a string
// comparison instead of a header lookup. A null group is not reused and goes to the header each
// time.
const ReadGroup* ReadCache::readGroupOf(const bam1_t* record, int32_t k, bool& hasPG)
{
    uint8_t* rgType = nullptr;
    uint8_t* pgType = nullptr;
    bam_find_tag_pair(record, "RG", "PG", &rgType, &pgType);
    hasPG = pgType != nullptr;
    const char* name = rgType ? bam_tag_string(rgType) : nullptr;
    if (k < 0) return header_->getReadGroup(record, k);
    if (groupMemo_.size() <= size_t(k)) groupMemo_.resize(size_t(k) + 1);
    GroupMemo& memo = groupMemo_[size_t(k)];
    if (name && memo.group && memo.name == name) return memo.group;
    // The header's own lookup, with its messages for a missing or unknown
    // group.
    const ReadGroup* group = header_->getReadGroup(record, k);
    if (name) {
        memo.name = name;
        memo.group = group;
    }
    return group;
}

void ReadCache::addRecord(bam1_t* record, int32_t k, bool placed)
{
    record = applyRawFilters(record, k);
    if (!record) return;
    bool hasPG = false;
    const ReadGroup* rg = readGroupOf(record, k, hasPG);
    int32_t extra = 0;
    // Summed before the read is made, because the filters' room lies in the same block as the
    // record data.
    for (auto& f : filters_) extra += f->extraBytes(rg, record);
    // Reads reaching far are left to the general allocator: one would keep
    // a whole chunk of short reads from being reused for as long as it is
    // cached.
    if (!record->end) record->end = bam_end(record); // the read needs it too
    // A read from 100 to 2148 spans 2048 bases and may use the arena; one ending at 2149 may not.
    std::unique_ptr<BAMRead> read(
        BAMRead::make(int64_t(record->end) - record->pos <= kArenaSpan ? &arena_ : nullptr, record, rg, extra));
    read->inputIndex = k;
    read->notePGField(hasPG);

    if (placed && tid_ >= 0) {
        // Both ids are still in the input's own numbering here, so this has to come before tid is
        // overwritten. A mate on the same contig then needs no lookup, and a negative mate id is
        // not treated as corrupt.
        if (read->mtid != read->tid) {
            const int asRead = read->mtid;
            const int merged = header_->mergedTid(k, asRead);
            if (merged < 0 && asRead >= 0)
                throw RuntimeError(format_message(
                    "Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n", read->qname,
                    header_->contigs[size_t(tid_)].name, read->pos + 1, asRead, handles_[size_t(k)]->path().c_str()));
            read->mtid = merged;
        } else {
            read->mtid = tid_;
        }
        read->tid = tid_;
        // The contig-length test must see the merged contig, not the
        // input's own numbering.
        read->updateValidity();
    }

    // Counts records that passed the raw filters, including those a read filter drops next.
    ++recordCount_;
    Read* kept = applyReadFilters(read.release());
    if (!kept) return;
    if (!placed || reads_.empty() || reads_.back()->pos <= kept->pos) {
        reads_.push_back(kept);
        return;
    }
    // A filter moved a read right (primer trimming clips its start) and fetch
    // stops at the first read at or after a window's end: every read goes to
    // its start position, behind the reads that start there already.
    auto it = reads_.end();
    while (it != reads_.begin() && (*std::prev(it))->pos > kept->pos) --it;
    // With starts 100, 105, 110 and a new read at 105, the walk steps back over 110 only and
    // inserts behind the existing 105.
    reads_.insert(it, kept);
}

// Makes [start, end) available on the current contig. Moving forward keeps reads that still
// overlap and loads only what lies past loadedEnd_; moving back before windowStart_ discards
// everything and loads anew. In both branches prev is the end of what is already loaded, with 0
// for nothing.
void ReadCache::fill(uint32_t start, uint32_t end)
{
    uint32_t prev;
    if (start < windowStart_) {
        clear();
        prev = 0;
        windowStart_ = start;
        if (end == 0) return;
    } else {
        prev = loadedEnd_;
        if (start > windowStart_) release(start);
        windowStart_ = start;
        if (end <= prev) return;
    }
    // Loads at least kMinFillSize past prev: with prev 1000, end 2000 and a minimum of 5000 the
    // target is 6000. The sum is made in 64 bits and capped so it cannot wrap.
    const uint32_t target = uint32_t(std::max<uint64_t>(end, std::min<uint64_t>(uint64_t(prev) + kMinFillSize, UINT32_MAX)));
    // A short gap is read through, a long one jumped. With prev 10000 and the default 8192, a
    // start of 15000 continues from 10000, while 20000 begins at 20000.
    const uint32_t from = prev != 0 && uint64_t(start) < uint64_t(prev) + kMinSkipDist ? prev : start;
    load(from, target, prev);
    loadedEnd_ = target;
}

// Merges the inputs through a heap of input indices, each standing for its cursor's current
// record. Inputs that lack the contig take no part.
void ReadCache::load(uint32_t from, uint32_t target, uint32_t prev)
{
    if (tid_ < 0 || handles_.empty()) return;
    // The standard heap brings the greatest element to the front, so "comes later" as the order
    // yields the earliest record. Equal records go by input index, which keeps the result the same
    // from run to run.
    auto after = [this](int a, int b) {
        const int c = bam_compare(states_[size_t(a)]->cur, states_[size_t(b)]->cur, true, 0);
        return c > 0 || (c == 0 && a > b);
    };
    heap_.clear();
    for (size_t k = 0; k < handles_.size(); ++k) {
        const int own = header_->inputTidMap[k][size_t(tid_)];
        if (own < 0) continue;
        BAMHandle::FetchState& fs = *states_[k];
        fs.fetch(own, toCursorPos(from), toCursorPos(target), toCursorPos(prev));
        if (fs.cur) heap_.push_back(int(k));
    }
    std::make_heap(heap_.begin(), heap_.end(), after);

    uint32_t p = from;
    while (!heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), after);
        const int k = heap_.back();
        BAMHandle::FetchState& fs = *states_[size_t(k)];
        bam1_t* rec = fs.cur;
        // Kept aside because the raw filters in addRecord work on this record and may change its
        // position.
        const int32_t recPos = rec->pos;
        // Only a load that began before the window can meet records lying wholly in the gap: with
        // a window start of 15000, one covering 10100 to 10200 is skipped. Once p has reached the
        // window start, later records start there or beyond, and bam_end need not be computed.
        if (p < windowStart_ && uint32_t(bam_end(rec)) <= windowStart_) {
            ++handles_[size_t(k)]->stats().skipped;
        } else {
            addRecord(rec, k, true);
            p = std::max(p, uint32_t(std::max(recPos, 0)));
        }
        // pop_heap left this input at the back of the vector, outside the heap, so its cursor can
        // move without upsetting the order. It is then pushed back in, or removed when it has run
        // out.
        fs.next();
        if (fs.cur)
            std::push_heap(heap_.begin(), heap_.end(), after);
        else
            heap_.pop_back();
    }
}

void ReadCache::release(uint32_t start)
{
    // Reads are in start order, so every read that ends by `start` lies
    // before the first read starting at or after it.
    for (auto it = reads_.begin(); it != reads_.end() && uint32_t((*it)->pos) < start;) {
        Read* r = *it;
        const uint32_t e = uint32_t(r->end == r->pos ? r->pos + 1 : r->end);
        if (e <= start) {
            deleteRead(r, false);
            it = reads_.erase(it);
        } else {
            // No stop at the first survivor: with start 300, a read from 100 to 900 stays while
            // the next, from 150 to 250, goes.
            ++it;
        }
    }
}

uint32_t ReadCache::fetch(uint32_t start, uint32_t end, uint32_t mask, std::list<Read*>& out)
{
    return fetchInto(start, end, mask, out);
}

uint32_t ReadCache::fetch(uint32_t start, uint32_t end, uint32_t mask, std::vector<Read*>& out)
{
    return fetchInto(start, end, mask, out);
}

uint32_t ReadCache::getAll(uint32_t mask, std::list<Read*>& out) { return getAllInto(mask, out); }

uint32_t ReadCache::getAll(uint32_t mask, std::vector<Read*>& out) { return getAllInto(mask, out); }

// Appends to out and returns its total size, so entries that were there before the call count as
// well. The range must have been filled beforehand.
template <class List>
uint32_t ReadCache::fetchInto(uint32_t start, uint32_t end, uint32_t mask, List& out)
{
    if (windowStart_ >= end || start >= loadedEnd_) return uint32_t(out.size());
    for (auto it = reads_.begin(); it != reads_.end();) {
        Read* r = *it;
        // A read of zero length counts as covering one base; at 500 to 500 it would otherwise be
        // missed by a window starting at 500.
        const uint32_t e = uint32_t(r->end == r->pos ? r->pos + 1 : r->end);
        // Read filters run after load has tested the record, so a shortened read can end before
        // the window and is removed here.
        if (e <= windowStart_) {
            deleteRead(r, false);
            it = reads_.erase(it);
            continue;
        }
        if (uint32_t(r->pos) >= end) break;
        // A read that ends before this range but after windowStart_ is passed over yet kept, since
        // another fetch in the same window may want it.
        if (start < e) {
            if (!r->excludedBy(mask)) {
                out.push_back(r);
                ++handles_[size_t(r->inputIndex)]->stats().fetched;
            } else {
                noteExcluded(r, mask);
            }
        }
        ++it;
    }
    return uint32_t(out.size());
}

// Looks at no window, so it also returns reads past the loaded end. After fetchNoCoor it is the
// way to get the reads, because loadedEnd_ is 0 then and fetch returns at once.
template <class List>
uint32_t ReadCache::getAllInto(uint32_t mask, List& out)
{
    for (Read* r : reads_) {
        if (r->excludedBy(mask)) {
            noteExcluded(r, mask);
            continue;
        }
        out.push_back(r);
        ++handles_[size_t(r->inputIndex)]->stats().fetched;
    }
    return uint32_t(out.size());
}

void ReadCache::noteExcluded(Read* r, uint32_t mask)
{
    constexpr uint32_t kBadCigar = uint32_t(BAM_VALID_BADCIGAR) << 16;
    // Equality, not a bit test: a read that the mask also excludes for another reason, such as a
    // flag bit, is not counted as lost to its CIGAR.
    if (r->excludedBy(mask) != kBadCigar || !badCigarDrops_) return;
    // Noted only when counted: a read kept from the previous shard may be
    // the next shard's own.
    const uint32_t pos = uint32_t(r->pos);
    // Tested on the start alone: with ranges 0 to 1000 and 1000 to 2000 in two caches, a read
    // starting at 990 counts only in the first, even if both load it.
    if (pos < ownStart_ || pos >= ownEnd_) return;
    if (r->inputIndex < 0 || size_t(r->inputIndex) >= badCigarDrops_->size()) return;
    // Overlapping fetches may exclude the same cached read repeatedly; only the first time is
    // counted.
    if (!badCigarNoted_.insert(r).second) return;
    (*badCigarDrops_)[size_t(r->inputIndex)].fetch_add(1, std::memory_order_relaxed);
}

// One total per input, summed over all caches sharing the table. The relaxed loads give no common
// moment, so totals are final only once the counting threads have finished.
std::vector<int64_t> ReadCache::badCigarDrops() const
{
    std::vector<int64_t> n;
    if (badCigarDrops_)
        for (const auto& v : *badCigarDrops_) n.push_back(v.load(std::memory_order_relaxed));
    return n;
}

// Replaces the cached reads with up to n unplaced records. The result counts records taken, not
// reads kept, so it can be above 0 while the filters left the list empty; a caller looping to the
// end should go by it.
uint32_t ReadCache::fetchNoCoor(uint32_t n)
{
    // Unlike clear, this counts none of them as dropped, whatever their positions.
    for (Read* r : reads_) deleteRead(r, false);
    reads_.clear();
    // The cursors leave their contig for the unplaced records: whatever
    // contig was selected must be loaded afresh afterwards.
    tid_ = -1;
    windowStart_ = loadedEnd_ = 0;
    if (!header_) return 0;

    auto after = [this](int a, int b) {
        const int c = bam_compare(states_[size_t(a)]->cur, states_[size_t(b)]->cur, true, 0);
        return c > 0 || (c == 0 && a > b);
    };
    heap_.clear();
    for (size_t k = 0; k < handles_.size(); ++k) {
        states_[k]->fetch(-1, 0, 0, 0);
        if (states_[k]->cur) heap_.push_back(int(k));
    }
    std::make_heap(heap_.begin(), heap_.end(), after);
    uint32_t taken = 0;
    while (taken < n && !heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), after);
        const int k = heap_.back();
        BAMHandle::FetchState& fs = *states_[size_t(k)];
        addRecord(fs.cur, k, false);
        ++taken;
        fs.next();
        if (fs.cur)
            std::push_heap(heap_.begin(), heap_.end(), after);
        else
            heap_.pop_back();
    }
    return taken;
}

// Goes through the header's inputs rather than handles_, so a clone asks the same handles as the
// cache it came from.
uint64_t ReadCache::readCount() const
{
    uint64_t n = 0;
    if (header_)
        for (BAMHandle* h : header_->inputs) n += uint64_t(h->readCount());
    return n;
}
