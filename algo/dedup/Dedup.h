#pragma once

// Dedup: the marking pass of duplicate marking. It reads the reads again
// with the score file that LocusCollector wrote for them, finds the
// duplicates of every window and writes every read to one BAM or CRAM
// output, duplicates flagged 0x400 or left out. The same algo also hosts the
// score pass (--fun score_info), mate fixing without marking (--fun
// fixmate), marking by a list of names (--dup_read_name), the export of
// duplicate names (--output_dup_read_name) and the merge of the partial
// metrics of sharded runs (--merge). A score file whose header carries UMI
// options switches on UMI-aware marking: duplicates are marked within
// groups of one UMI; with error models in the header too, each group is
// replaced by its consensus read or pair (consensus mode).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/DedupScore.h"
#include "algo/dedup/DuplicateSets.h"
#include "algo/dedup/LocusCollector.h"
#include "algo/dedup/MateFix.h"
#include "algo/dedup/UmiContext.h"
#include "algo/rewrite/ReadWriterAlgo.h"
#include "readdata/io/OutputFile.h"

class IOHandle;
class ReadFilter;
class StringMdbSet;
class VCFCache;

// The command line of Dedup, parsed and checked as far as it can be without
// the run's inputs.
struct DedupOptions {
    enum Function : int32_t { kScoreInfo = 0, kMark = 1, kFixmate = 2, kReadName = 3 };

    int32_t function = kMark;
    bool merge = false;              // merge partial metrics files
    int32_t rmdup = 0;               // duplicates left out instead of flagged
    int32_t fixmate = 0;             // 1 --fixmate, +2 --fun fixmate
    int32_t fixisize = 0;            // with fixmate: insert sizes corrected too
    int32_t opticalDistance = 100;   // pixels; -1 without a metrics file
    bool opticalHistogram = false;
    int32_t debug = 0;
    bool outputDupReadName = false;  // the output receives duplicate names
    bool readbehindGiven = false;
    DedupParams params{600, 1200, 600, 1, 0, 0};
    uint32_t mask = 0x20B04;         // tested against the flags word
    std::string metricsPath;
    std::vector<std::string> scoreInfo;   // score files
    std::vector<std::string> dupReadName; // name lists of read-name mode
    std::vector<std::string> umiOptions;  // consensus and umi_ options given, by name
    std::vector<std::string> positional;  // the arguments after the options
    // Arguments of the embedded writer and score pass: the algo name, the
    // forwarded options as "--name" and value, the positional arguments.
    std::vector<std::string> writerArgs;
    std::vector<std::string> scoreArgs;

    // Readahead and readbehind below 1 take their defaults.
    void settleWindow();
    // Parameters of the name filter of read-name mode.
    std::string readNameFilterParams() const;
};

// Parses argv (argv[0] the algo name); InvalidArgument names the fault.
DedupOptions parseDedupOptions(const std::string& name, int argc, char** argv);

class Dedup : public Algo {
public:
    class Result : public Algo::Result {
    public:
        ~Result() override;
        Algo::Result* writerPart = nullptr;  // owned
        Algo::Result* scorePart = nullptr;   // owned
        std::vector<DedupCounters> counters; // the shard's, per library
        std::vector<LocusStat> histograms;
        std::string namePart;                // duplicate-name part, empty without one
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, Dedup* owner);
        ~Engine() override;

        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        void exec_no_coor() override;
        Algo::Result* done() override;
        // Handles the reads of the list starting in [start, end) (and, at
        // the first window of a traversal entry, those of the gap before it).
        void processRegion(uint32_t start, uint32_t end);
        // The read, or null when one of the engine's filters drops it.
        Read* applyFilters(Read* read);

        LocusCollector::Engine* scoreEngine() { return scoreEngine_.get(); }
        std::unique_ptr<LocusCollector::Engine> takeScoreEngine() { return std::move(scoreEngine_); }
        const UmiContext* umi() const { return umi_.get(); }

    private:
        // The read's record in record_, flagged and with its mate fixes.
        void makeRecord(Read* read, bool duplicate, bool applyFix);
        void writeRecord(Read* read, bool duplicate, bool applyFix);
        void writeBam(bam1_t* record);
        // UMI mode: the region's records, from the families and the reads
        // outside them, in coordinate order.
        void writeUmiRegion(uint32_t outStart, uint32_t regionEnd);
        void writeNames();
        const MateInfoBase& mates() const;

        Dedup* owner;
        std::unique_ptr<ReadWriterAlgo::Engine> writer_;
        std::unique_ptr<LocusCollector::Engine> scoreEngine_;
        std::vector<DedupCounters> counters_;
        std::vector<LocusStat> histograms_;
        std::string namePart_;
        std::unique_ptr<IOHandle> nameFile_;
        std::vector<Read*> reads_;
        std::unordered_set<const Read*> dups_;
        MateFixMap fixes_;
        MateInfoByVcf mateInfo_;
        std::vector<std::unique_ptr<VCFCache>> scoreFiles_;
        std::vector<const VCFCache::Event*> events_;
        std::vector<std::unique_ptr<ReadFilter>> filters_;
        DuplicateMarker marker_;
        std::vector<std::string_view> names_;
        bam1_t record_{};
        std::unique_ptr<UmiContext> umi_; // shares the owner's models
        ConsensusOutput umiOut_;
    };

    // argv[0] is the algo name.
    Dedup(const AlgoContext& ctx, int argc, char** argv);
    ~Dedup() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    void release(Algo::Engine* engine) override;
    bool ignoreNoCoor() const override;

    DedupOptions options;
    std::string commandLine; // recorded in the output's @PG line and the metrics file
    LibraryMap libraries;
    std::vector<DedupCounters> counters;
    std::vector<LocusStat> histograms;
    // The mate-information slot: when set (owned elsewhere, outliving the
    // run), engines look mates up here instead of in the score files.
    const MateInfoBase* mateInfo = nullptr;

private:
    friend class Engine;
    // Reads the first score file's header: UMI options and models.
    void readScoreFileHeader();
    void appendNamePart(const std::string& part);

    std::unique_ptr<ReadWriterAlgo> writer_;
    std::unique_ptr<LocusCollector> collector_;
    std::vector<std::unique_ptr<VCFCache>> scoreFiles_;
    AtomicOutput nameOutput_;
    std::unique_ptr<IOHandle> nameFile_;
    std::unique_ptr<StringMdbSet> nameDb_;
    std::vector<std::unique_ptr<ReadFilter>> filters_;
    std::unique_ptr<UmiContext> umi_; // UMI mode only
    bool consensus_ = false;          // the score file carries error models
    std::mutex umiMutex_;             // engines' statistics join the owner's
};
