#pragma once

// CRAM output behind the read-writer interface. A CramWriter writes one
// stream: a finished file (header, containers, end-of-file container and
// index), or one part of a parallel output, whose containers are written
// as bodies only and kept in memory until ParallelCramWriter copies them
// into the final file with renumbered record counters. Containers are
// encoded on the pool, at most 32 per writer in flight, and written in the
// order they were cut.

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/ParallelBamWriter.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/cram/CramEncoder.h"
#include "readdata/cram/CramIndexHelper.h"
#include "readdata/io/OutputFile.h"

class CramFileWriter;
class CramRef;
class FAHandle;

// Part data: the containers written body-only, in file order.
class CramData : public WriterDataImpl {
public:
    std::vector<std::unique_ptr<CramContainer>> containers;
    bool indexed = false;
};

// Index rows of a container written at file offset `offset`.
void cramContainerIndexRows(const CramContainer& c, int64_t offset, std::vector<CramIndexEntry>& out);

class CramWriter : public ReadWriter {
public:
    static constexpr int64_t kDefaultBaseLimit = 10485760;
    static constexpr size_t kMaxInFlight = 32;

    // Throws InvalidArgument for a bad "bases_per_container".
    CramWriter(std::string path, FAHandle* reference, const Options& options);
    ~CramWriter() override;

    void open(const char* path, bam_header_t* header, int writeHeader, int makeIndex) override;
    [[nodiscard]] int done() override;
    [[nodiscard]] int write(const bam1_t* b) override;
    // Throws RuntimeError when draining the pool finds a failed container.
    void setAsync(thread_coop* pool) override;

private:
    struct Pending {
        std::future<void> done;
        std::unique_ptr<CramContainer> container;
        int status = 0;
    };

    int flushContainer();
    int writeContainer(std::unique_ptr<CramContainer> c);
    int finishOldest();
    int drain();
    void copyError();
    void abandon() noexcept;

    FAHandle* reference_;
    CramRef* cache_ = nullptr;
    std::unique_ptr<CramFileWriter> out_;
    // The options, reference and parsed header every part shares; made for
    // the header of serial partSetupSerial_.
    std::unique_ptr<CramFileWriter> partSetup_;
    uint64_t partSetupSerial_ = 0;
    std::unique_ptr<CramIndexHelper> index_;
    AtomicOutput output_;
    bam_header_t* header_ = nullptr; // not owned
    thread_coop* pool_ = nullptr;
    size_t maxInFlight_ = 0;
    std::deque<Pending> pending_;
    std::unique_ptr<CramData> part_;
    Options cramOptions_;
    int64_t baseLimit_ = kDefaultBaseLimit;
    int64_t basesCollected_ = 0;
    int currentRef_ = -2;
    int trained_ = 0;
    bool multiRef_ = false;
    bool final_ = false;
    std::string indexPath_;
    bool haveIndexPath_ = false;
};

class ParallelCramWriter : public ParallelReadWriter {
public:
    ParallelCramWriter(std::string path, FAHandle* reference, const Options& options);
    ~ParallelCramWriter() override;

    void open(bam_header_t* header) override;
    void merge(std::unique_ptr<Result> part) override;
    void close() override;

private:
    void abandon() noexcept;

    FAHandle* reference_;
    std::unique_ptr<CramFileWriter> out_;
    std::unique_ptr<CramIndexHelper> index_;
    AtomicOutput output_;
    Options cramOptions_;
    std::string indexPath_;
    bool haveIndexPath_ = false;
};
