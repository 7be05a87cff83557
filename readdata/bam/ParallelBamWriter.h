#pragma once

// One output assembled from per-shard parts in shard order. Each part was
// written by its own BamWriter without a header; BAM parts are appended as
// raw BGZF blocks (no recompression) without their end-of-file block, and
// their index data is shifted by the part's place in the output.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/BlockingQueue.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/ShardPart.h"
#include "readdata/bam/ReadWriter.h"

class BamIndex;
class BamIndexHelper;

class ParallelReadWriter {
public:
    using Options = ReadWriter::Options;

    // One part and the index data its writer handed over: a ShardPart
    // (in memory or a file), or a part file named by path. Algorithm results
    // derive from it.
    struct Result {
        Result() = default;
        Result(std::string p, std::unique_ptr<WriterDataImpl> d) : path(std::move(p)), data(std::move(d)) {}
        Result(std::shared_ptr<ShardPart> p, std::unique_ptr<WriterDataImpl> d)
            : path(p->name()), part(std::move(p)), data(std::move(d))
        {
        }
        virtual ~Result() = default;
        // The part file, or the part's name while it is in memory.
        std::string path;
        std::shared_ptr<ShardPart> part;
        std::unique_ptr<WriterDataImpl> data;
        // Memory the part holds while it waits for the merge.
        int64_t partBytes() const;
        // A read handle over the part; throws RuntimeError naming it.
        IOHandlePtr openPart() const;
        // Removes the part (its file, or its memory).
        void removePart();
    };

    ParallelReadWriter(std::string path, const Options& options);
    ParallelReadWriter(const ParallelReadWriter&) = delete;
    ParallelReadWriter& operator=(const ParallelReadWriter&) = delete;
    virtual ~ParallelReadWriter() = default;

    // Writes the header. Throws on failure.
    virtual void open(bam_header_t* header) = 0;
    // Appends one part (shard order) and deletes its file. Throws.
    virtual void merge(std::unique_ptr<Result> part) = 0;
    // Finishes the output and its index. Throws; must be called, as the
    // destructor of an unfinished writer leaves the output without index.
    virtual void close() = 0;

    std::string path;
    int level = -1; // "bam_compression", -1 when absent
    Options options;
    // Where open() puts its scratch header part; beside the output when empty.
    std::string tempDir;
};

// Writes filled buffers to a stdio stream on its own thread. At most 16
// buffers of 256 KiB exist, which bounds the memory in flight.
class AsyncWriteHelper {
public:
    struct Buffer {
        static constexpr int kCapacity = 262144;
        std::unique_ptr<char[]> data{new char[kCapacity]};
        int capacity = kCapacity;
        int length = 0;
        int written = 0;
        int error = 0; // errno of a failed write
    };
    static constexpr int kBuffers = 16;

    AsyncWriteHelper(FILE* out, std::string path);
    ~AsyncWriteHelper();

    // A buffer to fill (waits for one). Throws when its last write failed.
    Buffer* take();
    // Queues a filled buffer for writing.
    void push(Buffer* b);
    // Writes what is queued and stops the thread. Throws when a write failed.
    void finish();

private:
    void work();
    void stopThread();

    FILE* out; // not owned
    std::string path;
    BlockingQueue<Buffer> freeBuffers{BlockingQueue<Buffer>::kUnbounded};
    BlockingQueue<Buffer> fullBuffers{BlockingQueue<Buffer>::kUnbounded};
    std::thread thread;
    bool finished = false;
};

class ParallelBamWriter : public ParallelReadWriter {
public:
    ParallelBamWriter(std::string path, const Options& options);
    ~ParallelBamWriter() override;

    void open(bam_header_t* header) override;
    void merge(std::unique_ptr<Result> part) override;
    void close() override;

private:
    void abandon() noexcept;
    // Hands the buffer being filled to the writing thread.
    void pushFilling();

    std::unique_ptr<AsyncWriteHelper> asyncWriter;
    AsyncWriteHelper::Buffer* filling = nullptr; // taken, not yet pushed
    FILE* out = nullptr;
    // The merged output goes to a hidden name until close() succeeds.
    AtomicOutput output;
    std::string indexPath;
    int64_t outOffset = 0; // bytes written, without the end-of-file block
    unsigned char eofBlock[BGZF_EOF_SIZE] = {};
    std::unique_ptr<BamIndex> index;
    // After index: it writes its unplaced count into the index when destroyed.
    std::unique_ptr<BamIndexHelper> builder;
};

// A ParallelBamWriter when format is "bam" (any case); anything else is
// CRAM output. The caller owns the writer.
std::unique_ptr<ParallelReadWriter> newParallelReadWriter(const std::string& path, FAHandle* reference,
                                                          const ParallelReadWriter::Options& options,
                                                          const std::string& format);
