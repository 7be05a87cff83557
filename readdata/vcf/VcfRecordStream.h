#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/BlockingQueue.h"
#include "readdata/vcf/VcfHandle.h"

// An ordered source of VCF-like lines. fetch hands out records whose text is
// a malloc'd copy owned by the holder.
class VcfRecordStream {
public:
    virtual ~VcfRecordStream() = default;
    // The next record into *holder (a new one when null): false at the end.
    // The holder's old text is freed or recycled by the stream.
    virtual bool fetch(VcfLineRecord** holder) = 0;

    // The reader's cursor on a stream, holding its current record.
    class FetchState {
    public:
        explicit FetchState(VcfRecordStream* s) : stream(s) {}
        virtual ~FetchState() { clear(); }
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;
        virtual void clear();
        virtual bool fetch();
        // fetch; clears the cursor at the end of the stream.
        virtual void next();

        VcfRecordStream* stream;
        VcfLineRecord* held = nullptr;
    };
    using iterator = FetchState*;
};

// a belongs below b in a max-heap: b holds the smaller record (or a none).
bool vcf_record_stream_iterator_cmp(const VcfRecordStream::iterator& a, const VcfRecordStream::iterator& b);

// Frees a record a stream handed out, with its text.
void freeVcfLineRecord(VcfLineRecord* r);

// Merges sorted runs through a heap of cursors. The handles are borrowed.
class AggregateVcfRecordStream : public VcfRecordStream {
public:
    explicit AggregateVcfRecordStream(const std::vector<VcfHandle*>& handles);
    bool fetch(VcfLineRecord** holder) override;

private:
    std::shared_ptr<std::priority_queue<VcfHandle::iterator>> heap_;
};

// Runs an aggregate stream on a thread of its own, a few batches ahead of
// its reader. Batches circulate between a full and a free queue; a batch
// belongs to one side at a time. An error of the worker is raised by the
// reader's fetch; destroying the stream early stops the worker first.
class AsyncAggregateVcfRecordStream : public VcfRecordStream {
public:
    struct RecordBuffer {
        static constexpr int32_t kCapacity = 5120;
        static constexpr int64_t kByteLimit = 20971520;
        RecordBuffer() : records(kCapacity) {}
        ~RecordBuffer();
        RecordBuffer(const RecordBuffer&) = delete;
        RecordBuffer& operator=(const RecordBuffer&) = delete;
        int32_t count = 0;
        int32_t read = 0;
        int64_t bytes = 0;
        std::vector<VcfLineRecord> records;
    };

    explicit AsyncAggregateVcfRecordStream(const std::vector<VcfHandle*>& handles);
    ~AsyncAggregateVcfRecordStream() override;
    bool fetch(VcfLineRecord** holder) override;

private:
    void start();
    void run();

    RecordBuffer* current_ = nullptr;
    BlockingQueue<RecordBuffer> full_{BlockingQueue<RecordBuffer>::kUnbounded};
    BlockingQueue<RecordBuffer> free_{BlockingQueue<RecordBuffer>::kUnbounded};
    std::unique_ptr<AggregateVcfRecordStream> source_;
    std::atomic<bool> stop_{false};
    std::mutex errorMutex_;
    std::exception_ptr error_;
    std::thread worker_;
};
