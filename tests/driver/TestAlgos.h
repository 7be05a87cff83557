#pragma once

// Algos and an in-memory read source for the driver tests; registered only
// in the test executable.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/core/ReadSource.h"

// Reads described by small text files, one per input:
//   @contig <name> <length>     (contig table, taken from the first input)
//   <contig> <0-based start>    (one read; "*" as contig: no coordinates)
class FakeReadSource : public ReadSource {
public:
    struct Data {
        std::vector<std::string> names;
        std::vector<Contig> contigs;
        std::vector<std::vector<uint32_t>> starts; // per contig, sorted
        int64_t noCoor = 0;
        int64_t total = 0;
        bool counts = true; // false when an input holds a line "@nocount"
    };

    explicit FakeReadSource(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

    std::unique_ptr<ReadSource> clone(FAHandle*) const override
    {
        return std::make_unique<FakeReadSource>(data_);
    }
    const std::vector<Contig>& contigs() const override { return data_->contigs; }
    void setContig(const char* name) override;
    void fill(uint32_t start, uint32_t end) override;
    size_t fetchNoCoor(size_t n) override;
    int64_t readsTaken() const override { return taken_; }
    int64_t readCount() const override { return data_->total; }
    bool countsReads() const override { return data_->counts; }
    int checkContigs(const std::vector<Contig>& reference) const override;

    // Reads of the current contig starting in [from, to); fails the test
    // when the walker did not load them first.
    int64_t countStarting(uint32_t from, uint32_t to) const;
    size_t batch() const { return batch_; }

    // Installs the opener that reads the inputs as above.
    static void install();

private:
    std::shared_ptr<const Data> data_;
    int contig_ = -1;
    size_t loaded_ = 0;     // reads of the contig loaded so far
    uint32_t loadedTo_ = 0; // fill end so far
    int64_t taken_ = 0;
    int64_t noCoorLeft_ = -1;
    size_t batch_ = 0;
};

// What CountReads merged, in merge order (collector thread only).
struct MergedShard {
    std::string contig;
    uint32_t start, end;
    int32_t unit, seq;
    int64_t reads;
};
std::vector<MergedShard>& mergedShards();

// Option --fail_seq N: the engine throws in exec of shard N; --fail_kind is
// "exception" (the system's error type), "std" (a standard exception) or
// "int"; --fail_in_merge throws in merge instead; --fail_in_finish in finish.
class CountReads : public Algo {
public:
    CountReads(const AlgoContext& ctx, int argc, char** argv);
    void merge(const Shard& shard, Result* result) override;
    Engine* newEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() const override { return false; }
    void finish() override;
    void summary(RunSummary& s) override;

    int failSeq = -1;
    bool failInFinish = false;
    std::string failKind = "exception";
    bool failInMerge = false;
    int64_t total = 0;
    int64_t resultSize = 1024;
};

// Counts the reads of real inputs per shard: each read in the shard where
// it starts, reads without coordinates in the no-coordinate shard. Merges
// into mergedShards() as CountReads does.
class CountBamReads : public Algo {
public:
    CountBamReads(const AlgoContext& ctx, int argc, char** argv);
    void merge(const Shard& shard, Result* result) override;
    Engine* newEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() const override { return false; }
    void summary(RunSummary& s) override;

    int64_t total = 0;
};

[[noreturn]] void throwKind(const std::string& kind, const char* what);
