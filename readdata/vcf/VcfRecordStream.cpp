/*
 * Merges sorted runs of VCF lines into one ordered stream, on the caller's thread or on a worker
 * that reads ahead. The aggregate stream keeps one cursor per handle in a heap and copies the top
 * record out; the async stream runs such an aggregate on its thread and passes batches of records
 * to the reader through two queues. Record texts are malloc'd and change hands by swapping, so
 * each has one owner at a time.
 */
#include "readdata/vcf/VcfRecordStream.h"

#include <cstdlib>
#include <cstring>

// ---- VcfRecordStream ----

void freeVcfLineRecord(VcfLineRecord* r)
{
    if (!r) return;
    std::free(r->text);
    delete r;
}

void VcfRecordStream::FetchState::clear()
{
    freeVcfLineRecord(held);
    held = nullptr;
    stream = nullptr;
}

bool VcfRecordStream::FetchState::fetch() { return stream && stream->fetch(&held); }

void VcfRecordStream::FetchState::next()
{
    // At the end both held and stream become null, so a null held tells the caller to stop and
    // further calls do nothing.
    if (stream && !fetch()) clear();
}

bool vcf_record_stream_iterator_cmp(const VcfRecordStream::iterator& a, const VcfRecordStream::iterator& b)
{
    // Two empty cursors compare as equal, which keeps the ordering strict.
    if (!a->held || !b->held) return !a->held && b->held;
    return compareVcfLines(*b->held, *a->held) < 0;
}

// ---- AggregateVcfRecordStream ----

AggregateVcfRecordStream::AggregateVcfRecordStream(const std::vector<VcfHandle*>& handles)
    : heap_(std::make_shared<std::priority_queue<VcfHandle::iterator>>())
{
    for (VcfHandle* h : handles) {
        auto state = std::make_shared<VcfHandle::FetchState>(h);
        // A handle without a first record never enters the heap, so each cursor in it has a
        // current one.
        if (!state->fill()) {
            state->release();
            continue;
        }
        heap_->push(VcfHandle::iterator(std::move(state)));
    }
}

bool AggregateVcfRecordStream::fetch(VcfLineRecord** holder)
{
    if (heap_->empty()) return false;
    if (*holder)
        std::free((*holder)->text);
    else
        *holder = new VcfLineRecord;
    // A copy, not a reference: it keeps the state, and the record r refers to, alive across the
    // pop.
    VcfHandle::iterator top = heap_->top();
    const VcfLineRecord& r = *top.state->current();
    **holder = r;
    // Never left pointing into the handle's buffer, which the holder frees.
    (*holder)->text = nullptr;
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(r.len) + 1));
    if (!text) throw std::bad_alloc();
    std::memcpy(text, r.text, static_cast<size_t>(r.len) + 1);
    (*holder)->text = text;
    // Popped before advancing, since advance changes the record by which the heap is ordered.
    heap_->pop();
    if (top.state->advance()) heap_->push(std::move(top));
    return true;
}

// ---- AsyncAggregateVcfRecordStream ----

AsyncAggregateVcfRecordStream::RecordBuffer::~RecordBuffer()
{
    for (VcfLineRecord& r : records) std::free(r.text);
}

AsyncAggregateVcfRecordStream::AsyncAggregateVcfRecordStream(const std::vector<VcfHandle*>& handles)
{
    // The first batches are read on the worker, so a corrupted first line
    // reaches the reader like any other error.
    std::vector<VcfHandle*> list = handles;
    worker_ = std::thread([this, list] {
        try {
            source_ = std::make_unique<AggregateVcfRecordStream>(list);
        } catch (...) {
            std::lock_guard lock(errorMutex_);
            error_ = std::current_exception();
            full_.push(nullptr);
            return;
        }
        run();
    });
    start();
}

void AsyncAggregateVcfRecordStream::start()
{
    current_ = nullptr;
    // Three batches let the worker fill one while the reader empties another and a third waits.
    for (int i = 0; i < 3; ++i) free_.push(new RecordBuffer);
}

void AsyncAggregateVcfRecordStream::run()
{
    // The batch being filled belongs to no queue: a failure frees it here.
    RecordBuffer* b = nullptr;
    try {
        while ((b = free_.pop()) != nullptr) {
            b->count = 0;
            b->bytes = 0;
            b->read = 0;
            bool more = true;
            // Both limits are tested before a fetch, so the last record may carry a batch past
            // kByteLimit, while the count never passes the end of records.
            while (b->bytes < RecordBuffer::kByteLimit && b->count < RecordBuffer::kCapacity) {
                if (stop_.load(std::memory_order_relaxed)) break;
                VcfLineRecord* slot = &b->records[static_cast<size_t>(b->count)];
                if (!source_->fetch(&slot)) {
                    more = false;
                    break;
                }
                ++b->count;
                b->bytes += slot->len + 24;
            }
            // The last batch may be partly filled or even empty; fetch skips one whose read has
            // reached its count.
            full_.push(b);
            b = nullptr;
            if (!more || stop_.load(std::memory_order_relaxed)) break;
        }
    } catch (...) {
        delete b;
        std::lock_guard lock(errorMutex_);
        error_ = std::current_exception();
    }
    // Pushed after error_ is set, so a reader that takes the null finds the error.
    full_.push(nullptr);
}

bool AsyncAggregateVcfRecordStream::fetch(VcfLineRecord** holder)
{
    for (;;) {
        if (current_ && current_->read < current_->count) break;
        if (current_) {
            free_.push(current_);
            current_ = nullptr;
        }
        current_ = full_.pop();
        if (!current_) {
            std::lock_guard lock(errorMutex_);
            if (error_) std::rethrow_exception(error_);
            return false;
        }
    }
    if (!*holder) *holder = new VcfLineRecord;
    // The reader's old text goes into the batch, where the next filling of that slot or
    // ~RecordBuffer frees it.
    std::swap(**holder, current_->records[static_cast<size_t>(current_->read++)]);
    return true;
}

AsyncAggregateVcfRecordStream::~AsyncAggregateVcfRecordStream()
{
    // A reader that stops early: the worker may wait for a free batch, so
    // close that queue before joining.
    stop_.store(true);
    free_.push(nullptr);
    if (worker_.joinable()) worker_.join();
    while (RecordBuffer* b = free_.pop()) delete b;
    while (RecordBuffer* b = full_.pop()) delete b;
    delete current_;
}
