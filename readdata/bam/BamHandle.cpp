#include "readdata/bam/BamHandle.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <utility>

#include "base/Error.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramSupport.h"
#include "readdata/bam/bamimpl.h"

namespace {

// BAMCACHE_DUMPSTAT, read once by the first handle constructed.
int dumpStatLevel()
{
    static const int level = [] {
        const char* v = std::getenv("BAMCACHE_DUMPSTAT");
        return v ? std::atoi(v) : 0;
    }();
    return level;
}

// Guards the hand-over of a clone's statistics to its origin.
std::mutex& statsMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

// ==== BAMHandle ==============================================================

BAMHandle::BAMHandle(std::string path, std::string format) : path_(std::move(path)), format_(std::move(format))
{
    (void)dumpStatLevel();
}

BAMHandle::BAMHandle(IOHandle* io, std::string path, std::string format)
    : path_(std::move(path)), format_(std::move(format)), io_(io)
{
    (void)dumpStatLevel();
}

BAMHandle::~BAMHandle()
{
    if (dumpStatLevel()) {
        if (parentCounters_) {
            std::lock_guard<std::mutex> lock(statsMutex());
            parentCounters_->fills += stats_.fills;
            parentCounters_->seeks += stats_.seeks;
            parentCounters_->fseeks += stats_.fseeks;
            parentCounters_->records += stats_.records;
            parentCounters_->skipped += stats_.skipped;
            parentCounters_->dropped += stats_.dropped;
            parentCounters_->fetched += stats_.fetched;
        } else if (stats_.fills > 0) {
            std::fprintf(stderr,
                         "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld records/skipped/dropped/fetched %s\n",
                         long(stats_.fills), long(stats_.seeks), long(stats_.fseeks), long(stats_.records),
                         long(stats_.skipped), long(stats_.dropped), long(stats_.fetched), path_.c_str());
        }
    }
    if (ownsIndex_) delete index_;
}

bool BAMHandle::setOptions(const std::map<std::string, std::string>&) { return true; }

void BAMHandle::setIndex(BamIndexBase* index)
{
    if (ownsIndex_ && index_ != index) delete index_;
    index_ = index;
    ownsIndex_ = 1;
}

int BAMHandle::writeRaw(const bam1_t&, int, const uint8_t*)
{
    setError(EINVAL, format_ + " handles cannot write raw records");
    return -1;
}

bool BAMHandle::validRecord(const bam1_t* b) const
{
    if (b->tid < -1 || b->mtid < -1) return false;
    if (header_ && (b->tid >= header_->n_targets || b->mtid >= header_->n_targets)) return false;
    if (b->l_qname == 0 || b->data_len < b->l_qname) return false;
    const void* nul = std::memchr(b->data, 0, b->l_qname);
    return nul == b->data + b->l_qname - 1;
}

bam_header_t* bam_handle_header(BAMHandle& h)
{
    if (!h.header() && h.readHeader() != 0) return nullptr;
    return h.header();
}

// ==== cursor =================================================================

BAMHandle::FetchState::~FetchState()
{
    bam_destroy(cur);
    bam_destroy(last);
}

void BAMHandle::FetchState::throwReadError(const char* text) const
{
    throw RuntimeError(format_message("Failed to read %s: %s\n", handle->path().c_str(), text));
}

std::string BAMHandle::FetchState::indexName() const
{
    if (const BamIndexBase* index = handle->index()) {
        std::string name = index->fileName();
        if (!name.empty()) return name;
    }
    return handle->path() + handle->indexSuffix();
}

// A record starts wherever an index points: anything but an I/O error or
// a record refused whole there means the index is another file's.
void BAMHandle::FetchState::throwForeignIndex() const
{
    if (handle->errorCode() & (BGZFHandle::kIOError | kRefusedRecord)) throwReadError(handle->errorText());
    throw RuntimeError(format_message("Failed to read %s: its index %s does not belong to it (%s where the index "
                                      "points); rebuild the index\n",
                                      handle->path().c_str(), indexName().c_str(), handle->errorText()));
}

void BAMHandle::FetchState::countFrom(int tid_, int beg_, int minpos_)
{
    if (beg_ == 0 && minpos_ == 0) {
        // Only a BAI index carries per-contig counts (beside a CRAM too).
        const auto* bam = dynamic_cast<const BAMImpl*>(handle);
        uint64_t n = 0;
        contigRecords_ = handle->index() && handle->index()->contigRecordCount(tid_, n) ? 0 : -1;
        droppedAtStart_ = bam ? bam->malformedDropped() : 0;
    } else if (!(tid_ == tid && beg_ == minpos_ && minpos_ == end)) {
        // A gap or another contig: this cursor does not see the whole contig.
        contigRecords_ = -1;
    }
}

void BAMHandle::FetchState::regionDone()
{
    if (contigRecords_ < 0) return;
    const bam_header_t* h = handle->header();
    // Windows short of the contig's end: more may follow.
    if (!h || tid < 0 || tid >= h->n_targets || end < 0 || static_cast<uint32_t>(end) < h->target_len[tid]) return;
    const int64_t got = contigRecords_;
    contigRecords_ = -1;
    const auto* bam = dynamic_cast<const BAMImpl*>(handle);
    const BamIndexBase* index = handle->index();
    uint64_t want = 0;
    // A malformed record dropped on the way is in the index's count.
    if (!index || (bam && bam->malformedDropped() != droppedAtStart_) || !index->contigRecordCount(tid, want)) return;
    if (static_cast<uint64_t>(got) == want) return;
    throw RuntimeError(format_message("Failed to read %s: its index %s counts %llu reads on %s, but the file holds "
                                      "%lld there (the file changed after it was indexed, or the index is another "
                                      "file's or damaged); rebuild the index\n",
                                      handle->path().c_str(), indexName().c_str(),
                                      static_cast<unsigned long long>(want), h->target_name[tid],
                                      static_cast<long long>(got)));
}

BAMHandle::FetchState::Where BAMHandle::FetchState::classify(const bam1_t* b) const
{
    if (b->tid < 0 || tid < 0) {
        if (b->tid >= 0) return Where::Before;
        if (tid >= 0) return Where::After;
        return Where::Inside;
    }
    if (b->tid != tid) return b->tid < tid ? Where::Before : Where::After;
    if (b->pos >= end) return Where::After;
    if (bam_end(b) < beg) return Where::Before;
    if (b->pos < minpos) return Where::Before;
    return Where::Inside;
}

void BAMHandle::FetchState::clear()
{
    // Only one spare buffer is kept.
    if (last && last != cur) bam_destroy(last);
    last = cur;
    cur = nullptr;
}

bool BAMHandle::FetchState::readUnplaced()
{
    int r = handle->read(&cur);
    const bool seeked = fromIndex;
    fromIndex = false;
    if (r > 0) {
        ++handle->stats().records;
        return true;
    }
    if (handle->errorCode()) {
        if (seeked) throwForeignIndex();
        throwReadError(handle->errorText());
    }
    bam_destroy(cur);
    cur = nullptr;
    return false;
}

void BAMHandle::FetchState::seekTo(uint64_t offset)
{
    auto old = static_cast<uint64_t>(handle->tell());
    if (offset == old) return;
    ++handle->stats().seeks;
    if (handle->seek(static_cast<int64_t>(offset)) < 0) throwReadError("corrupted or truncated");
    if ((old ^ offset) > 65535) ++handle->stats().fseeks;
}

bool BAMHandle::FetchState::regionRead(bool fromNextChunk)
{
    BAMHandle::Stats& st = handle->stats();
    bool toNextChunk = fromNextChunk || chunkIndex < 0;
    for (;;) {
        if (toNextChunk) {
            // Step 6: the next chunk, if any.
            toNextChunk = false;
            if (++chunkIndex >= static_cast<int>(chunks.size())) return false;
            seekTo(chunks[static_cast<size_t>(chunkIndex)].beg);
            fromIndex = true;
        }
        if (cur) cur->tid = -1; // reused buffer, not a record of this region
        const uint64_t chunkEnd = chunks[static_cast<size_t>(chunkIndex)].end;
        bool chunkDone = static_cast<uint64_t>(handle->tell()) >= chunkEnd;
        while (!chunkDone) {
            int r = handle->read(&cur);
            if (handle->errorCode()) {
                if (fromIndex) throwForeignIndex();
                throwReadError(handle->errorText());
            }
            fromIndex = false;
            if (r <= 0) {
                bam_destroy(cur);
                cur = nullptr;
                return false;
            }
            if (static_cast<uint64_t>(handle->tell()) > chunkEnd) break; // began at or after the chunk's end
            ++st.records;
            switch (classify(cur)) {
            case Where::Before:
                ++st.skipped;
                chunkDone = static_cast<uint64_t>(handle->tell()) >= chunkEnd;
                continue;
            case Where::After:
                ++st.dropped;
                return false;
            case Where::Inside:
                if (contigRecords_ >= 0) ++contigRecords_;
                if (!continuation && cur->pos >= beg) {
                    // From here the rest of the region is read sequentially.
                    chunks.resize(static_cast<size_t>(chunkIndex) + 1);
                    chunks.back().end = ~uint64_t(0);
                    continuation = 1;
                }
                return true;
            }
        }
        // Step 5: a record past the region ends it.
        if (cur && cur->tid == tid && cur->pos >= end) {
            ++st.dropped;
            return false;
        }
        toNextChunk = true;
    }
}

void BAMHandle::FetchState::fetch(int tid_, int beg_, int end_, int minpos_)
{
    if (!handle) return;
    ++handle->stats().fills;
    // A parked record comes back as the current one (its buffer, and for a
    // continuing region the record the previous region stopped on).
    if (!cur && last) std::swap(cur, last);

    if (tid_ < 0) {
        contigRecords_ = -1;
        if (tid >= 0) {
            handle->prefetch({}); // the unplaced records run to the end of the file
            if (handle->seekNoCoor() < 0) throwReadError("corrupted or truncated");
            fromIndex = true;
            if (!readUnplaced()) clear();
        }
        // Otherwise the unplaced records continue where they stopped.
        tid = tid_;
        beg = end = minpos = 0;
        chunkIndex = -1;
        return;
    }

    countFrom(tid_, beg_, minpos_);
    if (tid_ == tid && beg_ == minpos_ && end == minpos_ && continuation == 1) {
        const auto here = static_cast<uint64_t>(handle->tell());
        chunks.assign(1, BamChunk{here, ~uint64_t(0)});
        if (handle->readsAhead() && handle->index()) {
            // The region's last chunk bounds what is worth inflating ahead.
            std::vector<BamChunk> spans;
            handle->index()->query(tid_, beg_, end_, spans);
            uint64_t last = here + 1;
            for (const BamChunk& c : spans) last = std::max(last, c.end);
            handle->prefetch({BamChunk{here, last}});
        }
    } else {
        chunks.clear();
        if (!handle->index())
            throw RuntimeError(format_message("Index not loaded for BAM file %s\n", handle->path().c_str()));
        handle->index()->queryInto(tid_, beg_, end_, this);
        continuation = 0;
        if (!chunks.empty()) handle->prefetch(chunks);
    }
    tid = tid_;
    beg = beg_;
    end = end_;
    minpos = minpos_;
    chunkIndex = -1;

    if (cur && continuation == 1) {
        switch (classify(cur)) {
        case Where::After:
            clear();
            regionDone();
            return;
        case Where::Inside:
            if (contigRecords_ >= 0) ++contigRecords_;
            chunkIndex = 0;
            return;
        case Where::Before: break;
        }
    }
    if (!regionRead(true)) {
        clear();
        regionDone();
    }
}

void BAMHandle::FetchState::next()
{
    assert(cur && !last);
    bool more = tid < 0 ? readUnplaced() : regionRead(false);
    if (!more) {
        clear();
        if (tid >= 0) regionDone();
    }
}

// ==== opening ================================================================

namespace {

void attachInputIndex(BAMHandle& h, bool loadIndex)
{
    if (loadIndex) h.setIndex(new BamIndex(h.path(), "0"));
}

// A file cut short at a block boundary reads as complete; only the missing
// end-of-file block tells. Streams that cannot seek are not asked.
void warnWithoutEOF(BAMImpl& h)
{
    BGZFHandle* z = h.bgzf();
    if (!z || !z->inner() || z->inner()->size() < 0 || z->checkEOF()) return;
    // Reading the end failed: that is the error to report, not a guess
    // about truncation. (A file too short to hold the block fails its seek
    // with EINVAL, and is warned about.)
    if (const int error = z->inner()->error(); error != 0 && error != EINVAL)
        throw RuntimeError(format_message("Failed to read %s: %s\n", h.path().c_str(), std::strerror(error)));
    std::fprintf(stderr, "Warning: %s has no BGZF end-of-file block; it may be truncated\n", h.path().c_str());
}

// A CRAM input: records cannot be decoded without the bases they were
// compressed against, so an indexed read needs the reference.
std::unique_ptr<BAMHandle> openCramInput(std::unique_ptr<CRAMImpl> h, FAHandle* reference, bool loadIndex)
{
    if (loadIndex && !reference) throw InvalidArgument(format_message("cram input needs reference\n"));
    h->open("r");
    h->setReference(reference);
    if (!loadIndex) return h;
    // In an indexed file sorted by coordinate, a record behind the one before
    // it is damage that a region read would pass over.
    h->reader()->setCheckOrder(true);
    auto* index = new CramIndex(h->path());
    h->setIndex(index);
    // Rows of a reference the SAM header lacks: no region would read them.
    if (const CramIndexTable* t = index->table(); t && int(t->byRef.size()) - 2 >= h->reader()->refCount())
        throw RuntimeError(format_message("Failed to load index file %s.crai: its row of the container at byte %lld names "
                                          "reference id %d, which the SAM header does not have; the file or its index is "
                                          "damaged (rebuild the index if the file is sound)\n",
                                          h->path().c_str(), static_cast<long long>(t->byRef.back().front().containerOffset),
                                          int(t->byRef.size()) - 2));
    h->reader()->setIndex(index->table());
    h->reader()->setIndexFile(index->fileName());
    if (const std::string why = h->reader()->checkIndex(); !why.empty()) throw RuntimeError(why);
    if (const BamIndex* bai = index->bai()) {
        if (bai->n_ref != h->reader()->refCount())
            throw RuntimeError(format_message("Failed to read %s: its index %s has %d contigs but the file has %d; "
                                              "rebuild the index\n",
                                              h->path().c_str(), bai->indexFile.c_str(), bai->n_ref,
                                              h->reader()->refCount()));
        // The .bai lists only some slices: reads start from slices it puts
        // before what they ask for, and its end must be the placed records'.
        index->setDataStart(uint64_t(h->reader()->firstContainerOffset()) << 16);
        if (const std::string why = h->reader()->checkPlacedEnd(index->placedEnd()); !why.empty())
            throw RuntimeError(why);
    }
    return h;
}

} // namespace

std::unique_ptr<BAMHandle> openBamHandle(const std::string& path, FAHandle* reference, bool loadIndex)
{
    if (is_cram_file(path.c_str())) return openCramInput(std::make_unique<CRAMImpl>(path), reference, loadIndex);
    auto h = std::make_unique<BAMImpl>(path);
    h->open("r");
    h->setCheckOrder(true);
    warnWithoutEOF(*h);
    h->setReference(reference);
    attachInputIndex(*h, loadIndex);
    return h;
}

std::unique_ptr<BAMHandle> openBamHandle(IOHandle* io, const std::string& path, const std::string& format,
                                         FAHandle* reference, bool loadIndex)
{
    if (strcasecmp(format.c_str(), "CRAM") == 0)
        return openCramInput(std::make_unique<CRAMImpl>(io, path), reference, loadIndex);
    auto h = std::make_unique<BAMImpl>(io, path);
    h->open("r");
    h->setCheckOrder(true);
    warnWithoutEOF(*h);
    h->setReference(reference);
    attachInputIndex(*h, loadIndex);
    return h;
}
