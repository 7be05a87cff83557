#pragma once

// Writes the reads that reach it to one coordinate-sorted BAM (or CRAM)
// output with its index: every engine writes one part per shard, and the
// collector appends the parts in shard order. Also the base of the
// algos that rewrite reads before writing them.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "readdata/bam/ParallelBamWriter.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/bam/ReadWriter.h"

struct OutputHeaderSpec;
struct bam_header_t;
class Read;
class ReadCache;

class ReadWriterAlgo : public Algo {
public:
    // One part per shard.
    class Result : public Algo::Result, public ParallelReadWriter::Result {
    public:
        using ParallelReadWriter::Result::Result;
        // A part in memory weighs its bytes.
        int64_t size() const override;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, ReadWriterAlgo* algo, std::unique_ptr<ReadWriter> writer);
        ~Engine() override;

        void begin() override;
        void exec(uint32_t start, uint32_t end) override;
        void exec_no_coor() override;
        // Each read is written by the window it starts in; engines of
        // derived algos work on whole windows and keep the default.
        bool splitsFreely() const override;
        Algo::Result* done() override;
        // Writes one record to the shard's part; negative on failure.
        virtual int write(bam1_t* record);
        // For the messages of algos that embed this engine.
        const std::string& writerPath() const { return writer->openedPath; }
        const char* writerError() const { return writer->errorText(); }

    protected:
        void writeReads(const std::vector<Read*>& reads, uint32_t lowerBound);
        // The lowest start a window beginning at from writes: from, or for
        // the first window of a traversal interval, the end of the previous
        // interval of the contig (0 without one), so that reads starting in
        // the gap before the interval are written once.
        uint32_t lowerBoundFor(uint32_t from) const;
        ReadWriterAlgo* owner;
        std::unique_ptr<ReadWriter> writer;
        bam1_t record{}; // reused for every read; its data is malloc'd
        std::vector<Read*> fetched;
    };

    // The algo named argv[0] with its options; argv[argc - 1] is the output.
    ReadWriterAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~ReadWriterAlgo() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() const override { return false; }
    void summary(RunSummary& summary) override;

    virtual void setCommandLine(int argc, char** argv);
    virtual void addProgramRecord(OutputHeaderSpec& spec);
    // The read when every output filter keeps it, else null.
    virtual Read* filterOutput(Read* read);

    bam_header_t* outputHeader = nullptr; // owned; built by init
    std::string commandLine;              // recorded in the output's @PG line
    std::string outputPath;
    std::string outputFormat; // "bam" or "cram" after init
    std::map<std::string, std::string> writerOptions;
    std::unique_ptr<ParallelReadWriter> parallelWriter;
    uint32_t fetchExcludeMask = 0;
    std::vector<std::unique_ptr<ReadFilter>> outputFilters;

protected:
    // For derived algos, which parse their own options: name only.
    ReadWriterAlgo(const AlgoContext& ctx, const char* name);
    // Refuses an output that is one of the inputs, before anything is
    // opened for writing.
    void checkOutputPath() const;
    // checkOutputPath, then names the output among the run's outputs.
    void planOutputPath() const;
    ReadCache* readCache() const;
};
