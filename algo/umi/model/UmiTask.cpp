/*
 * Runs a reader, a worker and a consumer over one record stream. The reader groups neighbouring
 * records into families and queues them in numbered items; the worker processes each item and puts
 * it on a heap; the consumer, on the thread that called run, takes them by number. mu_ guards the
 * sequence counters, the heap and the first error. One condition variable holds the reader back,
 * the other wakes the consumer, and a failure signals both.
 */
#include "algo/umi/model/UmiTask.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "algo/umi/base/UMIParam.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/readstream.h"

// Defined here, where BAMRead is a complete type, because destroying the owned reads needs it.
UmiFamily::UmiFamily() = default;
UmiFamily::UmiFamily(UmiFamily&&) noexcept = default;
UmiFamily& UmiFamily::operator=(UmiFamily&&) noexcept = default;
UmiFamily::~UmiFamily() = default;

namespace {

// Per-record overhead the memory estimate adds to the record data: the
// record header and the read object around it.
constexpr int64_t kRecordOverhead = 56;

// The string value of the field and its length; null when the record has
// no such string field.
const char* umiText(const bam1_t* b, const char tag[2], int32_t& len)
{
    const uint8_t* t = bam_find_tag(b, tag);
    const char* v = t ? bam_tag_string(t) : nullptr;
    if (!v) return nullptr;
    const uint8_t* end = b->data + b->data_len;
    len = int32_t(strnlen(v, size_t(end - reinterpret_cast<const uint8_t*>(v))));
    return v;
}

// The standard heap functions keep the largest element in front; the reversed comparison puts the
// lowest seq there, so with 4 and 5 finished the front is 4.
struct SeqGreater {
    bool operator()(const UmiTask::Item* a, const UmiTask::Item* b) const { return a->seq > b->seq; }
};

} // namespace

UmiTask::UmiTask(const UMIParam* param, ReadStream* stream, int32_t chunkBytes, int32_t maxInFlight)
    : param_(param), stream_(stream), chunkBytes_(chunkBytes), maxInFlight_(std::max(maxInFlight, 1))
{
}

UmiTask::~UmiTask()
{
    for (Item* it : finished_) delete it;
    // Closing the queue lets pop return null once it is empty, also on a task that was never run.
    queue_.push(nullptr);
    while (Item* it = queue_.pop()) delete it; // left only by a run that failed early
}

void UmiTask::fail(std::exception_ptr e)
{
    {
        std::lock_guard lock(mu_);
        if (!error_) error_ = e;
    }
    consumedCond_.notify_all();
    finishedCond_.notify_all();
}

bool UmiTask::closeItem(std::unique_ptr<UmiFamilyList> list)
{
    std::unique_ptr<Item> item = newItem();
    item->families = std::move(list);
    {
        std::unique_lock lock(mu_);
        item->seq = ++lastProduced_;
        // Numbers start at 0 and lastConsumed_ at -1. With maxInFlight_ 1, item 0 passes at once
        // (0 + 1 <= 1), while item 1 gives 2 and waits until item 0 is taken.
        consumedCond_.wait(lock, [&] { return error_ || lastProduced_ - lastConsumed_ <= maxInFlight_; });
        if (error_) return false;
    }
    queue_.push(item.release());
    return true;
}

void UmiTask::finishReader()
{
    stream_.reset();
    {
        std::lock_guard lock(mu_);
        readerDone_ = true;
    }
    finishedCond_.notify_all();
    queue_.push(nullptr); // closes; refused (false) when already closed
}

void UmiTask::readLoop()
{
    try {
        const char tag[2] = {param_->umi_tag.size() > 0 ? param_->umi_tag[0] : '\0',
                             param_->umi_tag.size() > 1 ? param_->umi_tag[1] : '\0'};
        auto list = std::make_unique<UmiFamilyList>();
        int64_t size = 0;
        bam1_t* b = nullptr;
        struct RecordGuard {
            bam1_t*& b;
            ~RecordGuard() { bam_destroy(b); }
        } guard{b};
        while (stream_->read(&b) > 0) {
            ++recordsRead_;
            int32_t len = 0;
            if (!umiText(b, tag, len)) {
                ++recordsWithoutTag_;
                continue;
            }
            auto read = std::make_unique<BAMRead>(b, nullptr, 0);
            // The read's own copy: the family keeps pointing into it.
            const char* value = umiText(&read->bam, tag, len);
            // With duplex on, a 10-character value is compared on its first 8; a one-character
            // value gives -1, and the whole text is compared.
            const int32_t keyLength = param_->duplex > 0 ? len - 2 : len;
            bool same = false;
            if (!list->empty()) {
                // Only the latest family is checked, so a value that comes back after a different
                // one starts a new family. Lengths must match first, which keeps memcmp inside
                // both texts.
                const UmiFamily& last = list->back();
                const int32_t lastLen = int32_t(std::strlen(last.tag));
                same = lastLen == len && (keyLength < 0 ? std::memcmp(last.tag, value, size_t(len)) == 0
                                                        : std::memcmp(last.tag, value, size_t(keyLength)) == 0);
            }
            // An item is cut only where a new family begins, so a large family can take it past
            // chunkBytes_.
            if (!same && size >= chunkBytes_) {
                const bool ok = closeItem(std::move(list));
                // Replaces the moved-from pointer before the loop can end, because the code after
                // it dereferences list.
                list = std::make_unique<UmiFamilyList>();
                if (!ok) break;
                size = 0;
            }
            const int64_t dataLength = b->data_len;
            if (same) {
                list->back().reads.push_back(std::move(read));
            } else {
                UmiFamily f;
                f.tag = value;
                f.keyLength = keyLength;
                f.reads.push_back(std::move(read));
                list->push_back(std::move(f));
            }
            // 344 data bytes count as (344 + 56) * 1.5 = 600, so with a limit of 1000 two such
            // records fill an item.
            size = int64_t(double(size) + double(dataLength + kRecordOverhead) * 1.5);
        }
        if (!list->empty()) closeItem(std::move(list));
    } catch (...) {
        fail(std::current_exception());
    }
    finishReader();
}

void UmiTask::workLoop()
{
    while (Item* raw = queue_.pop()) {
        std::unique_ptr<Item> item(raw);
        bool failed;
        {
            std::lock_guard lock(mu_);
            failed = error_ != nullptr;
        }
        if (failed) continue; // drain: the reader may still be queueing
        try {
            processItem(*item);
        } catch (...) {
            fail(std::current_exception());
            continue;
        }
        {
            std::lock_guard lock(mu_);
            finished_.push_back(item.release());
            std::push_heap(finished_.begin(), finished_.end(), SeqGreater());
        }
        finishedCond_.notify_all();
    }
}

void UmiTask::consumeLoop()
{
    for (;;) {
        std::unique_ptr<Item> item;
        {
            std::unique_lock lock(mu_);
            // The counters still differ while an item is with the worker, so the loop does not end
            // too early; on an empty stream both are -1 and it ends once the reader is done.
            finishedCond_.wait(lock, [&] {
                return error_ || (readerDone_ && lastProduced_ == lastConsumed_) ||
                       (!finished_.empty() && finished_.front()->seq == lastConsumed_ + 1);
            });
            if (error_ || (readerDone_ && lastProduced_ == lastConsumed_)) return;
            std::pop_heap(finished_.begin(), finished_.end(), SeqGreater());
            item.reset(finished_.back());
            finished_.pop_back();
            // Advanced when the item is taken, not when its processing ends, so the reader may
            // queue another during consumeItem.
            lastConsumed_ = item->seq;
        }
        consumedCond_.notify_all();
        try {
            consumeItem(std::move(item));
        } catch (...) {
            fail(std::current_exception());
            return;
        }
    }
}

void UmiTask::run()
{
    {
        thread_coop pool;
        pool.add_thread([this] { workLoop(); });
        pool.add_thread([this] { readLoop(); });
        consumeLoop();
        finishedCond_.notify_all();
        // After the join no other thread touches the record counters or error_, so they are read
        // below without the lock.
        pool.join();
    }
    if (recordsWithoutTag_ > 0)
        std::fprintf(stderr, "Skipped %ld records without the %s tag\n", long(recordsWithoutTag_),
                     param_->umi_tag.c_str());
    if (error_) std::rethrow_exception(error_);
}

namespace UMI_MODEL {

UmiCollectLocusACTask::UmiCollectLocusACTask(const UMIParam* param, ReadStream* stream, int32_t chunkBytes,
                                             int32_t maxInFlight, Step collect, Step accumulate)
    : UmiTask(param, stream, chunkBytes, maxInFlight), collect_(std::move(collect)), accumulate_(std::move(accumulate))
{
}

std::unique_ptr<UmiTask::Item> UmiCollectLocusACTask::newItem() { return std::make_unique<Item>(); }

void UmiCollectLocusACTask::processItem(UmiTask::Item& base)
{
    auto& item = static_cast<Item&>(base);
    item.result = std::make_unique<UmiTrainingData>();
    collect_(item.families.get(), item.result.get());
}

// The item is freed on return, so accumulate_ must move out whatever data it keeps.
void UmiCollectLocusACTask::consumeItem(std::unique_ptr<UmiTask::Item> base)
{
    auto& item = static_cast<Item&>(*base);
    accumulate_(item.families.get(), item.result.get());
}

} // namespace UMI_MODEL
