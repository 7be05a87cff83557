/*
 * Supplies the pieces that hand out BAM records in merged order. Each source of a merge has a
 * FetchState holding its next record, and a comparator decides which goes out first.
 * AsyncReadStream reads ahead between merge levels: fill packs records into buffers, the consumer
 * empties them, and the buffers circulate through free_ and data_ under mu_. MultiChunkStream
 * merges the ranges of one file this way by tag.
 */
#include "readdata/reads/readstream.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/BamChunkImpl.h"

// ==== FetchState ===============================================================

ReadStream::FetchState::~FetchState() { bam_destroy(record); }

void ReadStream::FetchState::clear()
{
    bam_destroy(record);
    record = nullptr;
    stream = nullptr;
}

bool ReadStream::FetchState::advance()
{
    if (!stream) return false;
    return stream->readWithSource(&record, &source) > 0;
}

// A source that runs out is cleared, and its null record is what keeps the merge from putting it
// back on the heap. With stream null, further calls do nothing.
void ReadStream::FetchState::next()
{
    if (stream && !advance()) clear();
}

namespace readstream_detail {

bam1_t* newRecord()
{
    auto* b = static_cast<bam1_t*>(std::calloc(1, sizeof(bam1_t)));
    if (!b) throw RuntimeError(format_message("Out of memory reading records\n"));
    return b;
}

void swapRecords(bam1_t* a, bam1_t* b) { std::swap(*a, *b); }

// Without rs_grp, g is the thread count, at least 1 because the caller divides by it, and h is 2.
// The setting overrides them: 8/3 gives g 8 and h 3, 8 alone leaves h at 2, and text that is no
// positive number gives g 1. The environment is looked up once, on the first call.
void groupCounts(thread_coop* pool, int& g, int& h)
{
    g = pool ? static_cast<int>(pool->num_threads()) : 1;
    if (g < 1) g = 1;
    h = 2;
    static const char* setting = std::getenv("rs_grp");
    if (setting) {
        char* end = nullptr;
        long v = std::strtol(setting, &end, 10);
        g = v > 0 ? static_cast<int>(v) : 1;
        const char* slash = std::strchr(setting, '/');
        if (slash) h = static_cast<int>(std::strtol(slash + 1, nullptr, 10));
    }
}

} // namespace readstream_detail

// ==== orders ===================================================================

namespace {
// Two characters packed; atomic because streams of several tasks compare
// while a later task sets the (same) tag again.
std::atomic<uint16_t> g_tagOrder{0};
thread_local char t_tagText[3] = {0, 0, 0};
} // namespace

void setBamTagOrder(const char* tag)
{
    // The first character goes in the low byte: CB packs to 0x4243. A single store changes both
    // characters together, so a reader cannot see half of a new tag.
    const uint16_t v = tag && tag[0] ? uint16_t(uint8_t(tag[0]) | uint8_t(tag[1]) << 8) : 0;
    g_tagOrder.store(v, std::memory_order_relaxed);
}

const char* bamTagOrder()
{
    const uint16_t v = g_tagOrder.load(std::memory_order_relaxed);
    t_tagText[0] = char(v & 0xff);
    t_tagText[1] = char(v >> 8);
    return t_tagText;
}

bool compareReadNames(const bam1_t* a, const bam1_t* b)
{
    int c = std::strcmp(bam_qname(a), bam_qname(b));
    if (c != 0) return c < 0;
    return (a->flag & BAM_FREAD1) != 0;
}

bool BamTagLess::operator()(const bam1_t* a, const bam1_t* b) const
{
    const uint16_t v = g_tagOrder.load(std::memory_order_relaxed);
    const char tag[2] = {char(v & 0xff), char(v >> 8)};
    const uint8_t* ta = bam_find_tag(a, tag);
    const uint8_t* tb = bam_find_tag(b, tag);
    // True puts a after b: the standard heap keeps its largest element on top, so the order is
    // turned round to bring up the earliest record. For values AA and AC strcmp is negative, the
    // result is false, and AA goes out first.
    if (ta && !tb) return true;
    if (!ta && tb) return false;
    if (ta && tb) {
        // Values are strings after the type character.
        int c = std::strcmp(reinterpret_cast<const char*>(ta + 1), reinterpret_cast<const char*>(tb + 1));
        if (c != 0) return c > 0;
    }
    return !compareReadNames(a, b);
}

bool BamCoordLess::operator()(const bam1_t* a, const bam1_t* b) const
{
    return bam_compare_full(a, b, 2, nullptr, nullptr, false, 0) > 0;
}

bool BamQnameLess::operator()(const bam1_t* a, const bam1_t* b) const
{
    int c = std::strcmp(bam_qname(a), bam_qname(b));
    if (c != 0) return c > 0;
    return (a->flag & 0xC0) < (b->flag & 0xC0);
}

// ==== BamStream ================================================================

int BamStream::read(bam1_t** b)
{
    int r = handle_->read(b);
    // Zero is the ordinary end, negative a failure. A merge drops a source on anything below 1, so
    // without the throw a failed file would look finished.
    if (r < 0)
        throw RuntimeError(format_message("Failed to read %s: %s off %ld\n", handle_->path().c_str(),
                                          handle_->errorText(), static_cast<long>(handle_->tell())));
    if (r == 0) return 0;
    bam_remove_pg_tag(*b);
    return 1;
}

int BamStream::readWithSource(bam1_t** b, int* source)
{
    *source = source_;
    return read(b);
}

// ==== AsyncReadStream ==========================================================

AsyncReadStream::BamBuffer::~BamBuffer()
{
    for (bam1_t& r : records) std::free(r.data);
}

AsyncReadStream::AsyncReadStream(ReadStream* inner, thread_coop* pool) : pool_(pool), inner_(inner)
{
    // Nobody would run the fills of a pool without workers.
    if (pool_ && pool_->num_threads() == 0) pool_ = nullptr;
    for (int i = 0; i < 3; ++i) free_.push_back(new BamBuffer);
    // Comes last, since the fill uses the buffers queued above. Without a pool it runs right here,
    // and the constructor reads up to three buffers.
    schedule();
}

AsyncReadStream::~AsyncReadStream()
{
    if (pending_.valid()) pending_.get(); // a failure here ends the process
    for (BamBuffer* b : free_) delete b;
    for (BamBuffer* b : data_) delete b;
    delete current_;
}

void AsyncReadStream::stop()
{
    inner_->stop();
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    // Waits outside the lock, because fill needs mu_ to finish; it checks closing_ after each
    // buffer and then returns.
    if (pending_.valid()) pending_.get();
}

void AsyncReadStream::schedule()
{
    if (!pool_) {
        fill();
        return;
    }
    // One fill at a time: two would read the inner stream at once and could queue buffers out of
    // order.
    if (pending_.valid()) pending_.get();
    pending_ = pool_->async([this] { fill(); });
}

void AsyncReadStream::fill()
{
    std::vector<BamBuffer*> taken;
    {
        std::lock_guard lock(mu_);
        taken.assign(free_.begin(), free_.end());
        free_.clear();
    }
    try {
        for (size_t i = 0; i < taken.size(); ++i) {
            BamBuffer* buf = taken[i];
            buf->count = 0;
            buf->bytes = 0;
            buf->next = 0;
            // A buffer closes at 5120 records or 20971520 bytes, so the bytes decide once records
            // count more than 4096 each on average. The budget is checked after counting, so even
            // one huge record gets in.
            while (buf->count < buf->capacity) {
                bam1_t* rec = &buf->records[static_cast<size_t>(buf->count)];
                if (inner_->readWithSource(&rec, &buf->sources[static_cast<size_t>(buf->count)]) <= 0) break;
                buf->bytes += rec->data_len + 32;
                ++buf->count;
                if (buf->bytes >= buf->budget) break;
            }
            const bool full = buf->count == buf->capacity || buf->bytes >= buf->budget;
            const bool empty = buf->count == 0;
            if (empty) {
                delete buf;
                taken[i] = nullptr;
            }
            std::unique_lock lock(mu_);
            if (!empty) data_.push_back(buf);
            // A buffer short of both limits means the inner stream ended. The remaining buffers in
            // taken are in neither queue any more, so they are deleted here.
            if (!full || closing_) {
                lock.unlock();
                for (size_t j = i + 1; j < taken.size(); ++j) delete taken[j];
                return;
            }
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::_Exit(-1);
    }
}

AsyncReadStream::BamBuffer* AsyncReadStream::takeFilled()
{
    if (pending_.valid()) {
        bool none;
        {
            std::lock_guard lock(mu_);
            none = data_.empty();
        }
        // The consumer waits only when nothing is ready. If the queue is still empty after the
        // fill, the input has ended and null is returned.
        if (none) {
            pool_->run(0);
            pending_.get();
        }
    }
    BamBuffer* b = nullptr;
    bool nowEmpty = false;
    {
        std::lock_guard lock(mu_);
        if (!data_.empty() && !closing_) {
            b = data_.front();
            data_.pop_front();
            b->next = 0;
            nowEmpty = data_.empty();
        }
    }
    // Called after the lock is released, since fill takes mu_ and without a pool runs on this
    // thread. When the last of three buffers is taken, the first two are already back in free_ for
    // the refill.
    if (b && nowEmpty) schedule();
    return b;
}

int AsyncReadStream::readWithSource(bam1_t** b, int* source)
{
    for (;;) {
        if (!current_) {
            current_ = takeFilled();
            if (!current_) return 0;
        }
        if (current_->next < current_->count) break;
        std::lock_guard lock(mu_);
        free_.push_back(current_);
        current_ = nullptr;
    }
    const auto i = static_cast<size_t>(current_->next++);
    *source = current_->sources[i];
    if (!*b) *b = readstream_detail::newRecord();
    bam1_t& rec = current_->records[i];
    // The caller's buffer is saved before the struct copy overwrites it, then given to the slot in
    // exchange. Otherwise one data block would have two owners and be freed twice.
    uint8_t* oldData = (*b)->data;
    int32_t oldLen = (*b)->data_len;
    int32_t oldCap = (*b)->m_data;
    **b = rec;
    rec.data = oldData;
    rec.data_len = oldLen;
    rec.m_data = oldCap;
    return 1;
}

// ==== MultiChunkStream =========================================================

MultiChunkStream::MultiChunkStream(const std::string& path, const std::vector<uint64_t>& offsets, thread_coop* pool)
{
    if (offsets.size() < 2)
        throw InvalidArgument(format_message("A chunk list of %s needs at least two offsets\n", path.c_str()));
    // Without the tag every record ranks alike and families interleave.
    if (!bamTagOrder()[0])
        throw InvalidArgument(format_message("No tag to order the chunks of %s by\n", path.c_str()));
    chunks_.push_back(BamChunkImpl::open(path));
    BamChunkImpl::setRange(chunks_[0].get(), offsets[0], offsets[1]);
    for (size_t i = 1; i + 1 < offsets.size(); ++i)
        chunks_.push_back(BamChunkImpl::openChunk(chunks_[0].get(), offsets[i], offsets[i + 1]));
    header_ = std::make_unique<ReadFileHeader>(std::vector<BAMHandle*>{chunks_[0].get()},
                                               std::vector<ReadHeaderModifier*>{}, ReadFileHeader::Mode::SharedParts);
    std::vector<BAMHandle*> handles;
    for (auto& c : chunks_) handles.push_back(c.get());
    stream_ = std::make_unique<HierarchicalReadStream<BamTagLess>>(header_.get(), handles, pool);
}

MultiChunkStream::~MultiChunkStream()
{
    // The stream goes first: its read-ahead may still be running, and it uses the header and the
    // chunk handles through plain pointers.
    stream_.reset();
    header_.reset();
    chunks_.clear();
}

bam_header_t* MultiChunkStream::getHeader() { return chunks_[0]->header(); }
