#pragma once

// The three-stage pipeline of big-data UMI training: a reader cuts a
// UMI-ordered record stream into work items of bounded memory (never
// splitting a family), a worker turns each item into training data, and the
// consumer folds the items strictly in input order. At most maxInFlight
// items exist between the reader and the consumer at one time, so memory
// stays near maxInFlight x chunkBytes whatever the input size.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "algo/umi/model/UmiTraining.h"
#include "base/BlockingQueue.h"

class BAMRead;
class ReadStream;
struct UMIParam;

// Consecutive records of one UMI value (with duplex on, of one value less
// its last two characters).
struct UmiFamily {
    const char* tag = nullptr; // UMI text inside the first read's record
    int32_t keyLength = 0;     // characters compared when the family was formed; negative: all
    std::vector<std::unique_ptr<BAMRead>> reads;

    UmiFamily();
    UmiFamily(UmiFamily&&) noexcept;
    UmiFamily& operator=(UmiFamily&&) noexcept;
    ~UmiFamily();
};
using UmiFamilyList = std::vector<UmiFamily>;

class UmiTask {
public:
    // One work item: whole families, in stream order. Deleting it frees
    // the families, their reads and whatever result a subclass keeps.
    struct Item {
        virtual ~Item() = default;
        int32_t seq = -1;
        std::unique_ptr<UmiFamilyList> families;
    };

    // The task owns stream from here on; param must outlive run().
    // maxInFlight below 1 is taken as 1 (the reader would wait for an item
    // it has not queued yet).
    UmiTask(const UMIParam* param, ReadStream* stream, int32_t chunkBytes, int32_t maxInFlight);
    UmiTask(const UmiTask&) = delete;
    UmiTask& operator=(const UmiTask&) = delete;
    virtual ~UmiTask();

    // Reads the whole stream: the reader and the worker on two threads of
    // a private pool, the consumer on the calling thread. When it returns
    // every item has been consumed and the stream is deleted. The first
    // failure of any stage stops all three and is rethrown here.
    void run();

    int64_t recordsRead() const { return recordsRead_; }
    // Records without a string UMI field: left out of every family.
    int64_t recordsWithoutTag() const { return recordsWithoutTag_; }
    int32_t maxInFlight() const { return maxInFlight_; }

protected:
    virtual std::unique_ptr<Item> newItem() = 0;
    // On the worker thread, outside every lock.
    virtual void processItem(Item& item) = 0;
    // On the consumer thread, in sequence order, outside every lock.
    virtual void consumeItem(std::unique_ptr<Item> item) = 0;

    const UMIParam* param_;

private:
    void readLoop();
    void workLoop();
    void consumeLoop();
    // Numbers the list as the next item and queues it once fewer than
    // maxInFlight items are outstanding; false when the task failed.
    bool closeItem(std::unique_ptr<UmiFamilyList> list);
    void fail(std::exception_ptr e);
    void finishReader();

    std::unique_ptr<ReadStream> stream_; // deleted by the reader after its last record
    int64_t chunkBytes_;
    int32_t maxInFlight_;
    int32_t lastProduced_ = -1;
    int32_t lastConsumed_ = -1;
    int64_t recordsRead_ = 0;
    int64_t recordsWithoutTag_ = 0;
    BlockingQueue<Item> queue_{BlockingQueue<Item>::kUnbounded};
    std::vector<Item*> finished_; // min-heap on seq; owned
    std::mutex mu_;
    std::condition_variable consumedCond_;
    std::condition_variable finishedCond_;
    bool readerDone_ = false;
    std::exception_ptr error_; // first failure; guarded by mu_
};

namespace UMI_MODEL {

// The training data of one item.
using UmiTrainingData = std::deque<std::unique_ptr<UMIErrorModel::Datum>>;

// The training-data collection of one chunk set: collect turns an item's
// families into data on the worker, accumulate folds them in input order.
// accumulate may free what it has used; the rest goes with the item.
class UmiCollectLocusACTask : public UmiTask {
public:
    using Step = std::function<void(UmiFamilyList*, UmiTrainingData*)>;

    struct Item : UmiTask::Item {
        std::unique_ptr<UmiTrainingData> result;
    };

    UmiCollectLocusACTask(const UMIParam* param, ReadStream* stream, int32_t chunkBytes, int32_t maxInFlight,
                          Step collect, Step accumulate);

protected:
    std::unique_ptr<UmiTask::Item> newItem() override;
    void processItem(UmiTask::Item& item) override;
    void consumeItem(std::unique_ptr<UmiTask::Item> item) override;

private:
    Step collect_;
    Step accumulate_;
};

} // namespace UMI_MODEL
