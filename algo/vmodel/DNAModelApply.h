#pragma once

// Applies a sealed variant model to a VCF or GVCF: every modelled record
// gets its genotype-class probabilities from the SNP or the indel trees,
// folded over the record's two orientations, and is rewritten (ML_PROB and
// the MLrejected filter for a VCF, FORMAT ML for a GVCF, possibly a new GT).
//
// Two ways to run: the algo's traversal engines each rewrite one shard into
// a part that the collector appends in shard order; without a reference the
// Streamer reads a file, standard input or a descriptor and predicts
// windows of 10,000 bases on the pool, writing them back in input order.

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/gbdt/GbdtModel.h"
#include "algo/gbdt/GbdtPredictor.h"
#include "algo/vmodel/DNAModelData.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

class thread_coop;

class DNAModelApply : public Algo {
public:
    // The newest feature definitions this build computes.
    static constexpr uint64_t kMaxModelVersion = 20220301;
    // Bases of context on each side of a window: the neighbourhood features
    // look this far.
    static constexpr uint32_t kContext = 1000;

    // A loaded model document, shared read-only by every predictor.
    struct Model {
        struct DebugRegion {
            std::string contig; // "*": every contig
            uint32_t start = 0;
            uint32_t end = 0;
        };

        std::string modelID;
        DNAModelData data;
        std::string snpModelText, indelModelText;
        std::map<std::string, std::string> modelParams;
        bool hasDB = false;
        uint64_t version = 0;
        int32_t ploidy = 0; // set from the first record by the user
        bool isGVCF = false;
        int32_t debugLevel = 0;
        std::vector<DebugRegion> debugRegions;
        // The two tree models, read once here so that a text that does not
        // load stops the run before any record is touched.
        gbdt::Model snpTrees, indelTrees;

        // Throws with messages that begin with prefix.
        void load(const std::string& path, const VCFHeader& header, const std::string& prefix);
        // True when a record at [pos, end) of contig is to be debugged.
        bool debugged(const char* contig, uint32_t pos, uint32_t end) const;
    };

    // One record of a window's own range.
    struct PredictionSlot {
        int32_t event = 0;       // index in the window's event list
        int32_t allelePair = 0;  // kept-record index or -1; then u << 16 | t
        uint32_t flags = 0;      // bit 0 hasNonRef, kDebugBit, kTelomereBit
        uint16_t count = 0;      // orientations folded in
        int16_t best = 0;        // winning genotype: 0/0 0/u u/u 0/t u/t t/t
        double prob[6] = {};

        static constexpr uint32_t kDebugBit = 1u << 31;
        // A telomere row: written again untouched, no feature of its neighbours.
        static constexpr uint32_t kTelomereBit = 1u << 30;
    };

    // Predicts and rewrites the records of one window. Owns its scratch
    // space: one per thread.
    class Predictor {
    public:
        Predictor(const std::string& prefix, const VCFHeader& header, const Model& model);
        virtual ~Predictor() = default;

        // events: file order, covering kContext bases on both sides of
        // [start, end); one slot per event whose position lies inside.
        // contigLength (0: not known) places the contig's telomere row.
        void predict(const char* contig, uint32_t contigLength, uint32_t start, uint32_t end,
                     const std::vector<const VCFCache::Event*>& events, std::vector<PredictionSlot>& slots);
        // Writes the slots' records in order, each indexed. record: scratch.
        void writeRecords(VCFWriter& writer, const std::vector<const VCFCache::Event*>& events,
                          const std::vector<PredictionSlot>& slots, VCFRecord& record) const;
        // One written line: its index span and its length in bytes.
        struct Line {
            uint32_t start, end, bytes;
        };
        // The same lines onto out (a memory handle), for a writer that
        // appends and indexes them later, line by line.
        void renderRecords(IOHandle* out, std::vector<Line>& lines, const std::vector<const VCFCache::Event*>& events,
                           const std::vector<PredictionSlot>& slots, VCFRecord& record) const;
        // Folds one row's four class probabilities into its slot: the
        // record's own orientation first, then the mirrored one.
        static void fold(PredictionSlot& s, const double* p);

    protected:
        const std::string& prefix_;
        const VCFHeader& header_;
        const Model& model_;

    private:
        // Rewrites the slot's record into record.
        void rewrite(const VCFCache::Event& e, const PredictionSlot& s, VCFRecord& record) const;
        // Writes the slot's record onto out (errors stay on the handle): rewritten, or as read.
        void writeSlot(IOHandle* out, const VCFCache::Event& e, const PredictionSlot& s, VCFRecord& record) const;
        void predictMatrix(gbdt::Predictor& p, const std::vector<double>& rows, size_t width,
                           const std::vector<int32_t>& rowSlots, std::vector<PredictionSlot>& slots);
        void debugLine(const FeatureRecord& f, const std::vector<FeatureSpec>& spec, const PredictionSlot& s, int orientation,
                       const char* contig, uint32_t pos);

        gbdt::Predictor snp_, indel_;
        VCFRecord record_;
        std::vector<FeatureRecord> kept_; // reused; the first used_ are this window's
        size_t used_ = 0;
        std::vector<double> values_;
        std::vector<double> snpRows_, indelRows_, out_;
        std::vector<int32_t> snpSlots_, indelSlots_;
    };

    // Applies a model to a VCF read as a byte stream. Construction reads the
    // header and loads the model; run() processes the input; close()
    // finishes the output, which appears only then (a stream destroyed
    // without close leaves no output).
    class Streamer {
    public:
        // input: "" standard input, "&N" descriptor N (read as BGZF when
        // followed by ".gz"), else a path, read as BGZF when its data is.
        // compressPool (optional): compresses the output on its workers.
        Streamer(const std::string& input, const std::string& output, const std::string& modelPath,
                 const std::string& prefix, const std::string& commandLine, thread_coop* compressPool = nullptr);
        ~Streamer();
        Streamer(const Streamer&) = delete;
        Streamer& operator=(const Streamer&) = delete;

        // slots: windows and contig markers in flight, at least 1. The
        // calling thread must not be a worker of pool.
        void run(thread_coop* pool, int slots);
        void close();
        // close in two steps, for a caller that puts this output in place
        // together with another: finishData completes it under its hidden
        // name, publish renames it into place with its index.
        void finishData();
        void publish();

        const Model& model() const { return model_; }

        static constexpr uint32_t kWindow = 10000;
        static constexpr size_t kChunkSize = 1048576;

    private:
        struct Chunk;
        struct Contig;
        struct Slot;
        class Run;

        std::string prefix_;
        VCFHeader header_;
        IOHandlePtr in_;
        std::unique_ptr<VCFWriter> writer_;
        Model model_;
        bool ran_ = false;
        // The input is a BGZF file that ends with its end-of-file block: a
        // last line without its newline is whole, not cut.
        bool endsWhole_ = false;
    };

    // Shard engine: one window per shard into a part.
    class Engine : public Algo::Engine, public Predictor {
    public:
        Engine(const AlgoContext& ctx, DNAModelApply* algo);
        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;

    private:
        DNAModelApply* owner_;
        std::unique_ptr<VCFCache> cache_;
        std::unique_ptr<VCFWriter> writer_;
        std::vector<const VCFCache::Event*> events_;
        std::vector<PredictionSlot> slots_;
        VCFRecord scratch_;
    };

    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        int64_t size() const override { return Algo::Result::size() + partBytes(); }
    };

    DNAModelApply(const AlgoContext& ctx, int argc, char** argv);
    ~DNAModelApply() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    // True for a record whose FORMAT or sample column is ".": it carries
    // no genotype, so it is written again unmodelled and says nothing of
    // the file's ploidy. (A FORMAT without GT is still refused.)
    static bool withoutGenotype(const VCFCache::Event& event);
    // Ploidy of one record (1 or 2); InvalidArgument for none or above 2.
    static int32_t recordPloidy(const VCFCache::Event& event, const VCFHeader& header, const Model& model,
                                const std::string& prefix);
    // The lines declaring what the rewritten records carry; a command line
    // record when commandLine is not empty.
    static void addModelHeader(VCFHeader& header, const Model& model, const std::string& name,
                               const std::string& commandLine);

private:
    // The ploidy of the first record with a genotype, first (the file's
    // first record) or one after it; 0 when no record has one.
    int32_t filePloidy(const VCFCache::Event* first) const;

    std::string vcfPath_, outputPath_, modelPath_;
    VCFHeader header_;
    std::unique_ptr<VCFCache> cache_;
    std::unique_ptr<VCFWriter> writer_;
    std::string commandLine_;
    Model model_;
    std::unique_ptr<Streamer> streamer_;
};
