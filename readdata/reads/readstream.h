#pragma once

// Streams that hand out BAM records one at a time in a fixed order: one BAM
// handle, the merge of several sources by a comparator, the two-level merge
// of many sources read ahead on the task pool, and the chunk ranges of one
// file merged in tag order.
//
// Record passing: the caller owns a bam1_t and passes the address of its
// pointer (null is replaced by a new zeroed record). Data buffers travel
// between the caller and the stream, so a caller that keeps passing the same
// record allocates nothing per record; it frees the record at the end.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/bam/BamHandle.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/bam/bam.h"

class thread_coop;
class BamChunkImpl;

class ReadStream {
public:
    // The cursor a merge keeps per source.
    struct FetchState {
        explicit FetchState(ReadStream* s) : stream(s) {}
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;
        virtual ~FetchState();
        virtual void clear();
        virtual bool advance();
        virtual void next();

        ReadStream* stream;      // null once finished
        bam1_t* record = nullptr; // the source's next record, owned
        int source = -2;
    };

    ReadStream() = default;
    ReadStream(const ReadStream&) = delete;
    ReadStream& operator=(const ReadStream&) = delete;
    virtual ~ReadStream() = default;

    // Stops reading ahead; the stream may then be destroyed at once.
    virtual void stop() {}
    virtual int readHeader() = 0;
    virtual bam_header_t* getHeader() = 0;
    // 1 and the next record, or 0 at the end.
    virtual int read(bam1_t** b) = 0;
    // As read, also giving the index of the source the record came from.
    virtual int readWithSource(bam1_t** b, int* source) = 0;
    // Source of the record the next read returns; -2 when none is left.
    virtual int peekSource() { return -2; }
};

// ---- orders -------------------------------------------------------------------

// True when the first record comes after the second.
struct ReadComparator {
    virtual ~ReadComparator() = default;
    virtual bool operator()(const bam1_t* a, const bam1_t* b) const = 0;
};

// Name order; with equal names the first-of-pair read first.
bool compareReadNames(const bam1_t* a, const bam1_t* b);

// The aux tag that BamTagLess orders by (two characters; null or empty
// unsets it), process-wide, set before a tag-ordered stream is built.
void setBamTagOrder(const char* tag);
// The tag as text, in a per-thread buffer; empty when unset.
const char* bamTagOrder();

// Records without the tag first, then tag values (strings), then names.
struct BamTagLess : ReadComparator {
    bool operator()(const bam1_t* a, const bam1_t* b) const override;
};
// Coordinate order with every other field as tie-break; unplaced last.
struct BamCoordLess : ReadComparator {
    bool operator()(const bam1_t* a, const bam1_t* b) const override;
};
struct BamQnameLess : ReadComparator {
    bool operator()(const bam1_t* a, const bam1_t* b) const override;
};

// ---- one handle ---------------------------------------------------------------

class BamStream : public ReadStream {
public:
    BamStream(BAMHandle* handle, int source) : handle_(handle), source_(source) {}
    int readHeader() override { return handle_->readHeader(); }
    bam_header_t* getHeader() override { return handle_->header(); }
    // Throws RuntimeError on a read error; removes the record's PG field.
    int read(bam1_t** b) override;
    int readWithSource(bam1_t** b, int* source) override;

private:
    BAMHandle* handle_; // not owned
    int source_;
};

// ---- merging ------------------------------------------------------------------

namespace readstream_detail {
bam1_t* newRecord();
// Swaps the whole records, data buffers included.
void swapRecords(bam1_t* a, bam1_t* b);
} // namespace readstream_detail

template <class Cmp>
class AggregateReadStream : public ReadStream {
public:
    // One owned BamStream per handle, the k-th with source first + k.
    AggregateReadStream(const ReadFileHeader* header, const std::vector<BAMHandle*>& handles, int first)
        : header_(header), ownsStreams_(true)
    {
        for (size_t k = 0; k < handles.size(); ++k)
            streams_.push_back(new BamStream(handles[k], first + static_cast<int>(k)));
        std::vector<bam_header_t*> headers;
        for (BAMHandle* h : handles) headers.push_back(h->header());
        init(headers);
    }
    // Over streams it does not own.
    AggregateReadStream(const ReadFileHeader* header, const std::vector<ReadStream*>& streams)
        : header_(header), streams_(streams), ownsStreams_(false)
    {
        std::vector<bam_header_t*> headers;
        for (ReadStream* s : streams) headers.push_back(s->getHeader());
        init(headers);
    }
    ~AggregateReadStream() override
    {
        states_.clear();
        if (ownsStreams_)
            for (ReadStream* s : streams_) delete s;
    }

    void stop() override
    {
        for (ReadStream* s : streams_) s->stop();
    }
    int readHeader() override { return 0; }
    bam_header_t* getHeader() override { return nullptr; }
    int read(bam1_t** b) override
    {
        int source;
        return readWithSource(b, &source);
    }
    int readWithSource(bam1_t** b, int* source) override
    {
        if (heap_.empty()) return 0;
        FetchState* top = heap_.front();
        *source = top->source;
        if (!*b) *b = readstream_detail::newRecord();
        readstream_detail::swapRecords(*b, top->record);
        if (translate_ && header_) header_->remapTids(*b, top->source);
        std::pop_heap(heap_.begin(), heap_.end(), heapLess());
        heap_.pop_back();
        top->next();
        if (top->record) {
            heap_.push_back(top);
            std::push_heap(heap_.begin(), heap_.end(), heapLess());
        }
        return 1;
    }
    int peekSource() override { return heap_.empty() ? -2 : heap_.front()->source; }

    // Sources whose own contig count differs from the merged header's.
    int translateCount() const { return translate_; }

private:
    auto heapLess() const
    {
        // The heap's "largest" is the record nothing comes before.
        return [this](const FetchState* x, const FetchState* y) { return cmp_(x->record, y->record); };
    }
    void init(const std::vector<bam_header_t*>& headers)
    {
        for (size_t k = 0; k < streams_.size(); ++k) {
            auto st = std::make_unique<FetchState>(streams_[k]);
            st->next();
            if (headers[k] && header_ && headers[k]->n_targets != static_cast<int32_t>(header_->contigs.size()))
                ++translate_;
            states_.push_back(std::move(st));
        }
        for (auto& st : states_)
            if (st->record) heap_.push_back(st.get());
        std::make_heap(heap_.begin(), heap_.end(), heapLess());
    }

    const ReadFileHeader* header_; // not owned
    std::vector<ReadStream*> streams_;
    bool ownsStreams_;
    std::vector<std::unique_ptr<FetchState>> states_;
    int translate_ = 0;
    std::vector<FetchState*> heap_;
    Cmp cmp_;
};

// ---- read-ahead ---------------------------------------------------------------

// Reads another stream ahead on the task pool into a ring of three buffers.
// Read errors of the inner stream end the process (message and status -1):
// the consumer never sees them.
class AsyncReadStream : public ReadStream {
public:
    struct BamBuffer {
        static constexpr int kCapacity = 5120;
        static constexpr int64_t kBudget = 20971520; // 20 MiB of record data
        BamBuffer() : records(kCapacity), sources(kCapacity) {}
        virtual ~BamBuffer();
        int capacity = kCapacity;
        int count = 0;
        int next = 0;
        int64_t budget = kBudget;
        int64_t bytes = 0;
        std::vector<bam1_t> records; // each record's data belongs to the buffer
        std::vector<int> sources;
    };

    // pool null: fills run on the consumer's thread.
    AsyncReadStream(ReadStream* inner, thread_coop* pool);
    ~AsyncReadStream() override;

    void stop() override;
    int readHeader() override { return inner_->readHeader(); }
    bam_header_t* getHeader() override { return inner_->getHeader(); }
    int read(bam1_t** b) override
    {
        int source;
        return readWithSource(b, &source);
    }
    int readWithSource(bam1_t** b, int* source) override;

private:
    void schedule();
    void fill();
    BamBuffer* takeFilled();

    thread_coop* pool_;
    BamBuffer* current_ = nullptr;
    std::mutex mu_;
    std::deque<BamBuffer*> data_;
    std::deque<BamBuffer*> free_;
    bool closing_ = false;
    std::future<void> pending_;
    ReadStream* inner_; // not owned
};

// ---- many sources -------------------------------------------------------------

namespace readstream_detail {
// Groups per level from the pool size and the rs_grp setting.
void groupCounts(thread_coop* pool, int& g, int& h);
} // namespace readstream_detail

template <class Cmp>
class HierarchicalReadStream : public ReadStream {
public:
    HierarchicalReadStream(const ReadFileHeader* header, const std::vector<BAMHandle*>& handles, thread_coop* pool)
    {
        int g, h;
        readstream_detail::groupCounts(pool, g, h);
        const int n = static_cast<int>(handles.size());
        const int e = n > 0 ? (n - 1) / g + 1 : 1;
        std::vector<ReadStream*> level;
        for (int i = 0; i < g; ++i) {
            int b = i * e, end = std::min(n, (i + 1) * e);
            if (b >= end) continue;
            std::vector<BAMHandle*> group(handles.begin() + b, handles.begin() + end);
            level1_.push_back(std::make_unique<AggregateReadStream<Cmp>>(header, group, b));
            ahead1_.push_back(std::make_unique<AsyncReadStream>(level1_.back().get(), pool));
            level.push_back(ahead1_.back().get());
        }
        const int m = static_cast<int>(level.size());
        if (h > 1 && h < m) {
            const int f = (m - 1) / h + 1;
            std::vector<ReadStream*> upper;
            for (int j = 0; j * f < m; ++j) {
                std::vector<ReadStream*> group(level.begin() + j * f, level.begin() + std::min(m, (j + 1) * f));
                level2_.push_back(std::make_unique<AggregateReadStream<Cmp>>(header, group));
                ahead2_.push_back(std::make_unique<AsyncReadStream>(level2_.back().get(), pool));
                upper.push_back(ahead2_.back().get());
            }
            level = upper;
        }
        top_ = std::make_unique<AggregateReadStream<Cmp>>(header, level);
    }
    ~HierarchicalReadStream() override
    {
        // Read-ahead wrappers first: their fills read the aggregates below.
        ahead2_.clear();
        level2_.clear();
        ahead1_.clear();
        level1_.clear();
        top_.reset();
    }

    void stop() override { top_->stop(); }
    int readHeader() override { return top_->readHeader(); }
    bam_header_t* getHeader() override { return top_->getHeader(); }
    int read(bam1_t** b) override { return top_->read(b); }
    int readWithSource(bam1_t** b, int* source) override { return top_->readWithSource(b, source); }
    int peekSource() override { return top_->peekSource(); }

    size_t firstLevelGroups() const { return level1_.size(); }
    size_t secondLevelGroups() const { return level2_.size(); }

private:
    std::unique_ptr<AggregateReadStream<Cmp>> top_;
    std::vector<std::unique_ptr<AggregateReadStream<Cmp>>> level1_;
    std::vector<std::unique_ptr<AggregateReadStream<Cmp>>> level2_;
    std::vector<std::unique_ptr<AsyncReadStream>> ahead1_;
    std::vector<std::unique_ptr<AsyncReadStream>> ahead2_;
};

// The chunk ranges [o0,o1), [o1,o2), ... of one BAM file written in tag
// order, merged in tag order. Every record reports source 0.
class MultiChunkStream : public ReadStream {
public:
    // Throws InvalidArgument with fewer than two offsets or while no tag
    // order is set (records of one tag would not come together).

    MultiChunkStream(const std::string& path, const std::vector<uint64_t>& offsets, thread_coop* pool);
    ~MultiChunkStream() override;

    void stop() override { stream_->stop(); }
    int readHeader() override { return 0; }
    bam_header_t* getHeader() override;
    int read(bam1_t** b) override { return stream_->read(b); }
    int readWithSource(bam1_t** b, int* source) override
    {
        *source = 0;
        return read(b);
    }

private:
    std::vector<std::unique_ptr<BamChunkImpl>> chunks_;
    std::unique_ptr<ReadFileHeader> header_;
    std::unique_ptr<HierarchicalReadStream<BamTagLess>> stream_;
};
