#pragma once

// Copies the records of a ReadStream to a ReadWriter in large blocks,
// optionally through raw-record and read filters, overlapping reading,
// filtering and writing on the task pool while the output keeps the input
// order exactly.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "base/BlockingQueue.h"
#include "readdata/bam/bam.h"

class ReadFileHeader;
class ReadStream;
class ReadWriter;
class ReadFilter;
class RawReadFilter;
class thread_coop;

class BlockStream {
public:
    static constexpr int kMaxRecords = 1048576;

    // One block of records; slots keep their data buffers between uses.
    struct Data {
        Data();
        Data(const Data&) = delete;
        Data& operator=(const Data&) = delete;
        virtual ~Data();
        // Frees the data of every slot ever filled and zeroes the counts.
        virtual void clear();

        int sequence = -1;
        bam1_t* records; // kMaxRecords slots
        int count = 0;
        int highWater = 0; // slots ever filled (their data buffers exist)
        int64_t bytes = 0;
        std::vector<int> sources; // -1: dropped by a filter
    };

    BlockStream(const ReadFileHeader* header, ReadStream* input, ReadWriter* writer,
                std::vector<ReadFilter*> readFilters, std::vector<RawReadFilter*> rawFilters, int64_t blockBytes,
                int window, thread_coop* pool);
    BlockStream(const BlockStream&) = delete;
    BlockStream& operator=(const BlockStream&) = delete;
    virtual ~BlockStream();

    // Copies the whole input and finishes the writer. Sequential mode
    // throws; in pipelined mode (two or more pool threads) failures end the
    // process with the message and status -1.
    virtual void run();
    virtual Data* readBlock();
    virtual void filterBlock(Data* d);
    virtual void writeBlock(Data* d);

    const ReadFileHeader* header; // not owned
    ReadStream* input;            // not owned
    ReadWriter* writer;           // not owned
    std::vector<ReadFilter*> readFilters;
    std::vector<RawReadFilter*> rawFilters;
    int64_t blockBytes = 16777216;
    int lastSequence = -1;
    int lastWritten = -1;
    int window = 1;
    uint64_t total = 0;
    BlockingQueue<Data>* workQueue = nullptr;

private:
    void readingStage();
    void filteringStage();
    void writingStage();
    void pushReady(Data* d);
    void finishWriter();
    void dropFreeBlocks();

    std::vector<Data*> ready; // min-heap by sequence
    std::list<Data*> freeBlocks;
    std::mutex stateMutex;
    std::mutex freeMutex;
    std::condition_variable windowCond;
    std::condition_variable readyCond;
    bool done = false;
    thread_coop* pool;
};
