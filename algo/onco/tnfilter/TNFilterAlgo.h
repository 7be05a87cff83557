#pragma once

// TNfilter: filters the somatic caller's calls. Three learning passes over
// the whole input on the pool teach the filters and the somatic clustering
// model and then a probability threshold; the traversal then writes every
// record again with its FILTER and per-allele AS_FilterStatus, and a
// statistics file of what each filter is expected to have cost.

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/onco/tnfilter/FilterDecisions.h"
#include "algo/onco/tnfilter/PredictionMemo.h"
#include "algo/onco/tnfilter/SomaticClustering.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "readdata/io/MemoryIOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfLineView.h"

class FAHandle;

class TNFilterAlgo : public Algo {
public:
    static constexpr uint32_t kChunkSize = 1000000;
    static constexpr uint32_t kWindowSize = 1000;
    static constexpr int kLearningPasses = 3;
    // Learning chunks wanted per pool worker, for an even load.
    static constexpr size_t kChunksPerWorker = 4;

    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        int64_t size() const override { return Algo::Result::size() + partBytes(); }
        FilterStats stats;
    };

    // What one learning chunk gathers, folded into the algorithm in chunk
    // order so that learning does not depend on the thread count.
    struct ChunkState {
        std::vector<std::unique_ptr<TNFilter>> filters; // clones
        std::unique_ptr<SomaticClustering> model;       // a copy without data
        std::vector<std::pair<int, double>> probabilities; // (POS, combined)
        // The chunk's lists of an earlier pass, taken back record by record
        // where present (null: predict every list).
        const PredictionMemo* replay = nullptr;
        size_t replayAt = 0;
        // Where this pass keeps its lists: the fixed filters' only, or all.
        PredictionMemo* keep = nullptr;
        bool keepAll = false;
    };

    // Output slices: about this many bases of a shard each (1 Mb shards
    // make twenty), so that every pool thread finds work.
    static constexpr uint32_t kSliceBases = 50000;

    // Reads one contig's windows and holds what judging a record needs:
    // one per learning engine, and one per pool thread for the output
    // pass's slices. One thread at a time.
    struct Judge {
        Judge(TNFilterAlgo* owner, FAHandle& reference);
        ~Judge();
        void setContig(const char* name, uint32_t length);
        // Calls f(event) for each record starting in [from, to), in file
        // order, after reading the window's reference bases; a window that
        // ends at the contig's end takes its telomere row at length + 1.
        template <class F>
        void window(uint32_t from, uint32_t to, F&& f);

        TNFilterAlgo* owner;
        std::unique_ptr<VCFCache> input;
        std::unique_ptr<FAHandle> ref;
        const char* contig = nullptr;
        uint32_t contigLength = 0;
        std::vector<const VCFCache::Event*> events;
        std::string bases; // the window's reference, from basesStart (0-based)
        int64_t basesStart = 0;
        VCFRecord record;
        VcfLineView line; // learning: where record's values come from
        RecordValueCache values;
        PredictionList predictions;
        KindMaxima maxima;

    private:
        void readReference(uint32_t from, uint32_t to);
    };

    // A run of an output shard's windows judged on a pool thread: the lines
    // it wrote and what its records add to the statistics, taken by the
    // shard's engine in order.
    struct Slice {
        const char* contig = nullptr;
        uint32_t contigLength = 0;
        std::vector<std::pair<uint32_t, uint32_t>> windows;
        std::unique_ptr<MallocIOHandle> text;
        struct Line {
            uint32_t start, end; // the record's span, for the index
            size_t textEnd;      // where its line ends in text
        };
        std::vector<Line> lines;
        FilterStatsLog stats;
        std::future<void> done;
    };

    // One per pool worker in a learning pass (chunk set by the task), or one
    // per walker in the output pass.
    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, TNFilterAlgo* algo, bool learning);
        ~Engine() override;
        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;

        // Learning: where the next begin..done gathers.
        void setChunk(ChunkState* chunk) { chunk_ = chunk; }

    private:
        void learnRecord(const VCFCache::Event& e);
        void printDebug();
        // Output: hands the open slice to the pool (or judges it here).
        void launchSlice();
        // Output: writes the finished slices at the front, waiting for them
        // while more than keepOut are out.
        void writeSlices(size_t keepOut);
        // Waits for every slice still out; true when none failed.
        bool settleSlices();

        TNFilterAlgo* owner_;
        bool learning_;
        std::unique_ptr<Judge> judge_; // learning, or output without a pool
        std::unique_ptr<VCFWriter> writer_;
        std::string partPath_;
        FilterStats stats_;
        ChunkState* chunk_ = nullptr;
        std::string debugLine_;
        std::deque<Slice> slices_; // output: in shard order, the last one open while sliceOpen_
        bool sliceOpen_ = false;
    };

    TNFilterAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~TNFilterAlgo() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    void summary(RunSummary& summary) override;

    const ThresholdState& thresholdState() const { return threshold_; }
    const SomaticClustering& clustering() const { return *clustering_; }
    const std::vector<std::unique_ptr<TNFilter>>& filters() const { return filters_; }
    double callableSites() const { return callable_; }
    const std::string& inputPath() const { return inputPath_; }
    const std::string& outputPath() const { return outputPath_; }
    const std::string& inputStatsPath() const { return inputStats_; }
    const std::string& outputStatsPath() const { return outputStats_; }

private:
    struct Chunk {
        const Contig* contig;
        uint32_t start;
        uint32_t end;
    };
    // The last learning pass's lists of the records of one contig's chunks.
    struct ContigMemos {
        std::vector<uint32_t> starts, ends; // each chunk's span, ascending
        std::vector<PredictionMemo> memos;  // one per chunk
        // The chunk's memo holding pos, or null.
        const PredictionMemo* at(uint32_t pos) const;
    };

    // The run's regions in reference order: the merged intervals clamped
    // to their contigs, or every whole contig.
    std::vector<Chunk> makeRegions() const;
    std::vector<Chunk> makeChunks() const;
    void runPass(int pass, const std::vector<Chunk>& chunks, std::vector<AlgoContext>& contexts);
    void runChunk(Engine& engine, AlgoContext& ctx, const Chunk& chunk);
    std::string debugHeader() const;
    // Judges a slice's records onto its text with the given judge.
    void judgeSlice(Judge& judge, Slice& slice) const;
    // The judge of the calling pool thread for the output pass.
    Judge& threadJudge();

    bool debug_ = false;
    std::string commandLine_;
    std::string inputPath_;
    std::string outputPath_;
    std::string inputStats_;
    std::string outputStats_;
    std::string tumorSample_;
    std::string normalSample_;
    VCFHeader header_;
    std::unique_ptr<VCFCache> input_;
    std::unique_ptr<VCFWriter> writer_;
    std::vector<Contig> contigs_;
    std::map<std::string, int> contigIndex_;
    std::vector<std::unique_ptr<TNFilter>> filters_;
    double callable_ = 0;
    std::unique_ptr<SomaticClustering> clustering_;
    ThresholdState threshold_;
    FilterStats stats_;
    // Input records outside every region, counted at finish.
    uint64_t outside_ = 0;
    // The fixed filters' lists per chunk, from the first learning pass.
    std::vector<PredictionMemo> passMemos_;
    // The last learning pass's lists for the output pass, by contig.
    std::map<std::string, ContigMemos, std::less<>> outputMemos_;
    // Output pass: one judge per pool thread, for slices.
    std::vector<std::unique_ptr<Judge>> threadJudges_;
};
