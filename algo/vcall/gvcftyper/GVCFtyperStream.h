#pragma once

// Streaming joint genotyping (io_threads above 0): the walkers only report
// the window boundaries of their shards; the collector thread cuts the
// genome into windows, reads every input once per window on a private I/O
// pool, genotypes the windows on a private pool of handlers and appends
// their records to the output in window order. Each input is open once,
// not once per walker.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/vcall/gvcftyper/GVCFtyper.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/MemoryIOHandle.h"

// One window of the pipeline. Owned by the Streamer, never copied.
class GVCFtyper::StreamTask {
public:
    struct Line {
        uint32_t start = 0, end = 0; // the record's span, for the index
        std::string text;
    };

    // Mask bits per window position.
    static constexpr uint8_t kVariantStart = 1;
    static constexpr uint8_t kInsideVariant = 2;
    static constexpr uint8_t kInsideBlock = 4; // only when every site is emitted

    std::string contig;
    uint32_t from = 0, to = 0; // the loaded window [from, to)
    // Positions to genotype: start as [to, from), widened by the input
    // scans (several I/O threads at once), trimmed at submission.
    std::atomic<uint32_t> procStart{0}, procEnd{0};
    int refWindowStart = 0, refWindowEnd = 0;
    std::vector<char> refBases;
    std::vector<DbsnpEvent> dbsnp;
    // Per input, its events overlapping the window in file order; each list
    // is written by one I/O job. The events live in the input readers,
    // which keep them from the oldest queued window on.
    std::vector<std::vector<const VCFCache::Event*>> events;
    std::vector<uint8_t> mask; // one byte per window position, OR-ed atomically
    std::vector<Line> output;  // written by the handler job only
    std::vector<std::future<void>> futures;
    std::atomic<int> busy{0}; // the handler job is queued or running
};

// The result of one shard: its window boundaries [first from, each to].
class GVCFtyper::StreamResult : public Algo::Result {
public:
    std::vector<uint32_t> steps;
};

// A walker's engine in streaming mode: it genotypes nothing itself.
class GVCFtyper::StreamEngine : public Algo::Engine {
public:
    StreamEngine(const AlgoContext& ctx, GVCFtyper* algo, Streamer* streamer);
    void exec(uint32_t from, uint32_t to) override;
    // Held in shard order, and while too many results wait for the collector.
    Algo::Result* done() override;

private:
    Streamer* streamer;
    std::vector<uint32_t> steps;
};

// Genotypes whole windows on a handler thread; records are formatted into
// memory and written later, in window order, by the collector.
class GVCFtyper::StreamHandler : public GVCFtyper::Engine {
public:
    StreamHandler(const AlgoContext& ctx, GVCFtyper* algo);
    void exec(uint32_t from, uint32_t to) override;
    void writeRecord(VCFRecord& record) override;
    void process(StreamTask& task);

private:
    // Clears the mask outside the traversal intervals; false when the
    // task's contig has none.
    bool maskIntervals(StreamTask& task) const;

    class LineBuffer : public MallocIOHandle {
    public:
        void clear()
        {
            (void)resize(0);
            position_ = 0;
        }
    };
    LineBuffer line;
    StreamTask* current = nullptr;
    std::vector<size_t> live; // per input: events before it have ended
};

// The pipeline of one run. Everything but the walkers' gate runs on the
// collector thread, which alone touches the fields below `gate`.
class GVCFtyper::Streamer {
public:
    // Takes the algo's writer and dbSNP reader over until destruction.
    Streamer(const AlgoContext& ctx, GVCFtyper* algo);
    // Waits for every job in flight and gives the writer back; writes
    // nothing (drain() finishes the output).
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // The collector's entry, once per shard in shard order.
    void submit(const Shard& shard, const std::vector<uint32_t>& steps);
    // Genotypes and writes everything still pending. Throws the first read,
    // genotyping or write failure.
    void drain();
    // The run failed: walkers waiting at the gate go on.
    void abort();
    // The gate of StreamEngine::done for shard number s (from 1).
    void waitTurn(int s);

private:
    using TaskPtr = std::unique_ptr<StreamTask>;

    void submitLoaded();
    // Starts loading [nextStart, end) into `loading`; false when the
    // reference has no bases there.
    bool load(uint32_t end);
    void scanInput(StreamTask& task, size_t input) const;
    void write(StreamTask& task);
    void flushQueue();
    void startContig(const std::string& contig);
    // Loads and submits the pending range up to loadEnd.
    void finishPending();
    // Waits for all, then raises the first failure.
    static void waitAll(std::vector<std::future<void>>& futures);

    const AlgoContext& context;
    GVCFtyper* algo;
    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<VCFCache> dbsnpReader;
    std::unique_ptr<VCFCache> givenReader;
    std::vector<std::unique_ptr<StreamHandler>> handlers; // by handler worker index
    uint32_t qdepth, winsize, minskip;
    bool variantOnly;

    std::mutex gate;
    std::condition_variable turn;
    int nextShard = 1;
    int pendingResults = 0;
    bool aborted = false;

    bool hasContig = false;
    std::string contig;
    uint32_t nextStart = 0, loadEnd = 0;
    TaskPtr loading;
    std::deque<TaskPtr> taskQueue;
    thread_coop handlerPool;
    thread_coop ioPool;
    size_t ioThreads = 0;
};
