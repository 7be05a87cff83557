#pragma once

// The frame of the per-read metric algos: every engine feeds each read of its
// shard, with the reference bases under it, to a fresh set of metric objects
// (one per factory); the shard's objects travel in the result to the
// collector, which merges them into the algo's own objects in shard order;
// finish writes one text file: a command-line line, then every section of
// every metric. Members add their options, usage and factories.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/core/OptionSet.h"
#include "algo/metrics/ReadMetrics.h"
#include "readdata/io/OutputFile.h"

class Read;

class ReadMetricsAlgo : public Algo {
public:
    // The metric objects of one shard, one per factory in factory order.
    class Result : public Algo::Result {
    public:
        std::vector<std::unique_ptr<ReadMetrics>> metrics;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, ReadMetricsAlgo* algo);

        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        void exec_no_coor() override;
        // Each read is accounted by the window it starts in, so windows may
        // be cut anywhere unless a metric pairs overlapping mates, which
        // must meet in one window.
        bool splitsFreely() const override;
        Algo::Result* done() override;

    protected:
        // Reads the reference over [refStart, refEnd) of the shard's contig
        // and gives every read to every metric object.
        virtual void processReads(const std::vector<Read*>& reads, uint32_t refStart, uint32_t execEnd,
                                  uint32_t refEnd);

        ReadMetricsAlgo* owner;
        std::vector<std::unique_ptr<ReadMetrics>> metrics; // this shard's
        // Scratch kept across windows and shards: no allocation per batch
        // once they have grown.
        std::vector<Read*> fetched;
        std::list<Read*> pairing;
        std::list<Read*> pairs;
        std::unordered_map<const Read*, Read*> mates; // filled and emptied within one exec
        std::vector<char> refBases;
    };

    ~ReadMetricsAlgo() override;

    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() const override { return false; }
    // Adds a result's objects into the algo's, index by index, and frees it.
    void mergeMetrics(Algo::Result* result);

    const std::vector<std::unique_ptr<ReadMetricsFactory>>& factories() const { return factories_; }
    const std::string& outputPath() const { return outputPath_; }

    // The file's first line: the driver's command line, " --algo" and every
    // argument of the algo's group (an empty one as "''" when quoted).
    static std::string composeFirstLine(const std::string& commandLine, int argc, char** argv, bool quoteEmpty);

    // Reads the read source marks unusable (validity bit 0x2 << 16).
    static constexpr uint32_t kFetchExcludeMask = 0x20000;

protected:
    // What a member gives the common construction.
    struct Setup {
        const OptionSpec* options = nullptr; // closed by a row with a null name
        const char* usage = nullptr;         // printf format taking the name twice
        bool quoteEmptyArgs = false;         // an empty argument is "''" in the first line
        bool reportOptionLetter = false;     // ": invalid option c" rather than ": unknown option"
        bool nameInOpenError = false;        // "<name>: cannot open file ..." rather than "cannot open file ..."
        // The member's own checks, after the common ones and before the
        // output is opened (so that a failing check leaves no file).
        std::function<void()> beforeOpen;
    };
    // Called for every recognised option with its name and argument (null
    // when it takes none); throws InvalidArgument for a bad value.
    using OptionHandler = std::function<void(const std::string& option, const char* arg)>;

    ReadMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);

    // The construction steps common to every member: help, options, the
    // checks of the output argument and the inputs, in this order, then the
    // output opened (under a temporary name, renamed into place by finish)
    // and its first line written. False in help mode, where only the usage
    // is printed.
    bool setUp(int argc, char** argv, const Setup& setup, const OptionHandler& onOption);
    // Appends a factory and the algo's accumulating object made by it.
    void addFactory(std::unique_ptr<ReadMetricsFactory> factory);
    // The algo's accumulating object of factory i (null after finish).
    ReadMetrics* accumulator(size_t i) const { return i < metrics_.size() ? metrics_[i].get() : nullptr; }

private:
    void writeSections();

    std::string outputPath_;
    AtomicOutput output_; // removes the unfinished file unless finish commits it
    FILE* file_ = nullptr;
    std::vector<std::unique_ptr<ReadMetrics>> metrics_; // the accumulators
    std::vector<std::unique_ptr<ReadMetricsFactory>> factories_;
    bool usesMate_ = false;
};

// The value of a flag option that takes exactly "true" or "false"; anything
// else fails naming the algo and the option.
bool parseTrueFalse(const std::string& algo, const std::string& option, const char* arg);
