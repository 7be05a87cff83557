// The UMI training pipeline: items reach the consumer in sequence order
// whatever the worker's delays, no more than maxInFlight are outstanding,
// families are never split, duplex tags group by their stem, records
// without the UMI field are skipped, and failures come back from run().
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/model/UmiTask.h"
#include "readdata/reads/readstream.h"
#include "tests/algo/umi/UmiFixtures.h"

using namespace umitest;

namespace {

// Hands out copies of prepared records.
class VectorStream : public ReadStream {
public:
    VectorStream(std::vector<bam1_t*> records, bool* deleted) : records_(std::move(records)), deleted_(deleted) {}
    ~VectorStream() override
    {
        for (bam1_t* b : records_) bam_destroy(b);
        if (deleted_) *deleted_ = true;
    }
    int readHeader() override { return 0; }
    bam_header_t* getHeader() override { return nullptr; }
    int read(bam1_t** b) override
    {
        if (next_ >= records_.size()) return 0;
        if (*b) bam_destroy(*b);
        *b = bam_dup(records_[next_++]);
        return 1;
    }
    int readWithSource(bam1_t** b, int* source) override
    {
        *source = 0;
        return read(b);
    }

private:
    std::vector<bam1_t*> records_;
    size_t next_ = 0;
    bool* deleted_;
};

// One record per UMI value in order (each value may repeat).
std::vector<bam1_t*> recordsOf(const std::vector<std::string>& umis)
{
    std::vector<bam1_t*> out;
    int i = 0;
    for (const std::string& u : umis) {
        ReadSpec s;
        s.name = 'r' + std::to_string(i++);
        s.umi = u;
        out.push_back(makeRecord(s));
    }
    return out;
}

// Records what it sees; process sleeps a random time per item.
class RecordingTask : public UmiTask {
public:
    RecordingTask(const UMIParam* p, ReadStream* s, int32_t chunk, int32_t inFlight, bool delays)
        : UmiTask(p, s, chunk, inFlight), delays_(delays)
    {
    }

    std::vector<int32_t> consumed;
    std::vector<std::vector<std::string>> itemFamilies; // the family tags of each consumed item
    std::vector<size_t> familySizes;
    int32_t worstAhead = 0;
    int32_t failAt = -1; // seq whose processing throws

protected:
    std::unique_ptr<Item> newItem() override { return std::make_unique<Item>(); }
    void processItem(Item& item) override
    {
        started_ = std::max(started_.load(), item.seq);
        if (item.seq == failAt) throw std::runtime_error("bad item");
        if (delays_) {
            thread_local std::mt19937 rng(std::random_device{}());
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
    }
    void consumeItem(std::unique_ptr<Item> item) override
    {
        // While item c is consumed lastConsumed is c, so every item started
        // so far was queued at most maxInFlight items after it.
        worstAhead = std::max(worstAhead, started_.load() - item->seq);
        consumed.push_back(item->seq);
        itemFamilies.emplace_back();
        for (const UmiFamily& f : *item->families) {
            itemFamilies.back().push_back(f.tag);
            familySizes.push_back(f.reads.size());
        }
    }

private:
    bool delays_;
    std::atomic<int32_t> started_{-1};
};

} // namespace

TEST(UmiTask, ItemsAreConsumedInOrderUnderRandomDelays)
{
    std::vector<std::string> umis;
    for (int i = 0; i < 400; ++i) umis.push_back('U' + std::to_string(1000 + i));
    UMIParam param;
    for (int32_t inFlight : {1, 4}) {
        SCOPED_TRACE(inFlight);
        bool deleted = false;
        // A chunk size of one record: every family closes an item.
        RecordingTask task(&param, new VectorStream(recordsOf(umis), &deleted), 1, inFlight, true);
        task.run();
        EXPECT_TRUE(deleted);
        ASSERT_EQ(task.consumed.size(), umis.size());
        for (size_t i = 0; i < task.consumed.size(); ++i) ASSERT_EQ(task.consumed[i], int32_t(i));
        EXPECT_LE(task.worstAhead, inFlight);
        EXPECT_EQ(task.recordsRead(), int64_t(umis.size()));
    }
}

TEST(UmiTask, InFlightLimitBelowOneIsOne)
{
    UMIParam param;
    for (int32_t inFlight : {0, -3}) {
        RecordingTask task(&param, new VectorStream(recordsOf({"A", "B", "C"}), nullptr), 1, inFlight, false);
        EXPECT_EQ(task.maxInFlight(), 1);
        task.run();
        EXPECT_EQ(task.consumed, (std::vector<int32_t>{0, 1, 2}));
    }
}

TEST(UmiTask, EmptyStreamMakesNoItem)
{
    UMIParam param;
    bool deleted = false;
    RecordingTask task(&param, new VectorStream({}, &deleted), 1, 2, false);
    task.run();
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(task.consumed.empty());
}

TEST(UmiTask, FamiliesAreNeverSplitAndDuplexGroupsByStem)
{
    // A record is about 1.5 x (data + 56) bytes in the estimate; a chunk of
    // one byte closes an item before every new family.
    const struct {
        const char* name;
        int32_t duplex;
        int32_t chunk;
        std::vector<std::string> umis;
        std::vector<std::vector<std::string>> items;
        std::vector<size_t> sizes;
    } cases[] = {
        {"one large family stays whole", 0, 1, {"AAA", "AAA", "AAA", "AAA", "CCC"}, {{"AAA"}, {"CCC"}}, {4, 1}},
        {"large chunks hold many families", 0, 1 << 30, {"AAA", "AAA", "CCC", "GGG"}, {{"AAA", "CCC", "GGG"}}, {2, 1, 1}},
        {"last character differs without duplex", 0, 1 << 30, {"AAA-1", "AAA-2"}, {{"AAA-1", "AAA-2"}}, {1, 1}},
        {"duplex strands form one family", 1, 1 << 30, {"AAA-1", "AAA-2", "AAC-1"}, {{"AAA-1", "AAC-1"}}, {2, 1}},
        {"duplex tags of other lengths stay apart", 1, 1 << 30, {"AAA-1", "AAAA-1"}, {{"AAA-1", "AAAA-1"}}, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UMIParam param;
        param.duplex = c.duplex;
        RecordingTask task(&param, new VectorStream(recordsOf(c.umis), nullptr), c.chunk, 2, false);
        task.run();
        EXPECT_EQ(task.itemFamilies, c.items);
        EXPECT_EQ(task.familySizes, c.sizes);
    }
}

TEST(UmiTask, RecordsWithoutTheTagAreSkippedAndCounted)
{
    UMIParam param;
    // The first record has no UMI: no family exists yet when it comes.
    std::vector<bam1_t*> recs = recordsOf({"", "AAA", "", "AAA", "CCC"});
    RecordingTask task(&param, new VectorStream(recs, nullptr), 1 << 30, 1, false);
    testing::internal::CaptureStderr();
    task.run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(task.recordsRead(), 5);
    EXPECT_EQ(task.recordsWithoutTag(), 2);
    EXPECT_EQ(task.familySizes, (std::vector<size_t>{2, 1}));
    EXPECT_NE(err.find("Skipped 2 records without the XR tag"), std::string::npos) << err;
}

TEST(UmiTask, AFailingItemStopsTheRunAndIsRethrown)
{
    std::vector<std::string> umis;
    for (int i = 0; i < 50; ++i) umis.push_back('U' + std::to_string(100 + i));
    UMIParam param;
    for (int32_t inFlight : {1, 4}) {
        bool deleted = false;
        RecordingTask task(&param, new VectorStream(recordsOf(umis), &deleted), 1, inFlight, false);
        task.failAt = 7;
        EXPECT_THROW(task.run(), std::runtime_error);
        EXPECT_TRUE(deleted);
        EXPECT_LE(task.consumed.size(), 7u);
    }
}
