#pragma once

// Depth of coverage in one pass: the per-locus table (each engine writes the
// rows of its shard to a part file, merged in shard order) and, per
// partition of the read groups, summary tables by sample, interval and gene,
// written at the end from the statistics the shards carry.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/metrics/coverage/CoverageStats.h"
#include "algo/metrics/coverage/TableFile.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/ref/Locus.h"

class GeneList;

// The engine's per-locus counters of one read group: depth, A, C, G, T, N,
// and deletions.
struct BaseCounts {
    int32_t c[7];
};
enum BaseColumn : int { kColDepth = 0, kColA, kColC, kColG, kColT, kColN, kColD };

// Column of BaseCounts for every byte (A/a to A, ..., D/d to D, others N).
extern uint8_t gCoverageBaseCode[256];

class ShardPart;

class CoverageMetrics : public Algo {
public:
    // The keys of one partition in key order, and the key of every read
    // group (by read-group index).
    struct PartitionKeys {
        int32_t mask = 0;
        std::string name;
        std::vector<PartitionKey> keys;
        std::vector<std::string> keyNames;
        std::vector<int32_t> keyOfReadGroup;
    };

    class Result : public Algo::Result {
    public:
        // The shard's per-locus rows; null with omit_base_output.
        std::shared_ptr<ShardPart> part;
        CoverageAccumulator accumulator;
        int64_t size() const override;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, CoverageMetrics* algo);
        ~Engine() override;

        void begin() override;
        void exec(uint32_t start, uint32_t end) override;
        Algo::Result* done() override;

    private:
        struct Walk {
            Read* read = nullptr;
            bool inBounds = false; // mapping quality within the bounds
            bool live = false;     // a segment is held
            uint32_t segStart = 0, segEnd = 0;
            int32_t query = 0; // read offset of segStart
            uint32_t kind = 0;
            CigarIter it;
        };
        bool nextSegment(Walk& w) const;
        bool mapqInBounds(const Read* read) const;
        // Starts the walk of a read over [from, to) with the adapter rule; false
        // when nothing of the read is left to walk.
        bool startWalk(Read* read, uint32_t from, uint32_t to, CigarIter& it) const;
        void countSegment(const Read* read, uint32_t segStart, uint32_t segEnd, int32_t query, uint32_t kind);
        void countConsensus(const Read* a, int32_t qa, const Read* b, int32_t qb, uint32_t from, uint32_t to);
        void countSingle(Read* read, uint32_t from, uint32_t to);
        void countPair(Read* a, Read* b, uint32_t from, uint32_t to);
        void finishLoci(const char* contig, uint32_t from, uint32_t to);
        void writeRow(const char* contig, uint32_t pos, int64_t total);
        void flushRows();

        CoverageMetrics* owner;
        uint32_t winStart = 0;
        std::vector<char> refBases;
        uint32_t refStart = 0;
        // Base columns are kept only when they are printed; otherwise one
        // depth counter per position is all that is needed, and a quarter of
        // the memory to walk.
        bool bases = false;
        std::vector<std::vector<BaseCounts>> counters; // [read group][position - window start]
        // [read group][position - window start], without bases: changes of
        // depth while counting (one entry past the window), depths after.
        std::vector<std::vector<int32_t>> depths;
        std::vector<BaseCounts> keyCounts;             // per-locus key counters, partitions after each other
        std::vector<int32_t> keyDepth;                 // per-locus key depths, likewise
        std::vector<int32_t> sorted;
        // The accumulator's vectors of each partition (key-table order), made
        // at the first counted locus of the shard.
        std::vector<std::vector<KeyStats>*> keyStatsOf;
        std::vector<std::vector<DepthHistogram>*> ranksOf;
        std::vector<Read*> fetched;
        std::list<Read*> singles, pairs;
        std::shared_ptr<ShardPart> partData;
        IOHandlePtr part; // writes into partData
        std::string rows; // per-locus rows waiting to be written to the part
        CoverageAccumulator acc;
    };

    CoverageMetrics(const AlgoContext& ctx, int argc, char** argv);
    ~CoverageMetrics() override;

    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;

    // output path + "." + partition name + "_" + table.
    std::string tableFileName(int32_t partition, const char* table) const;

    // ---- options (fixed after construction; engines read them unlocked) ----
    uint32_t readFlagMask = 0x320704;  // reads with any of these flags are not fetched
    int32_t minMapQual = -1;
    int32_t maxMapQual = 2147483647;
    int32_t minBaseQual = -1;
    int32_t maxBaseQual = 127;
    // Bases of a read without qualities count unless a lower quality bound
    // above 0 asks for a quality they do not have.
    bool countsUnknownQuality() const { return minBaseQual <= 0; }
    int32_t countType = 0;             // 0 each read, 1 overlap from the first mate, else consensus
    bool omitBaseOutput = false;
    bool printBaseCounts = false;
    bool omitLocusStat = false;
    bool omitIntervalStat = false;
    bool omitSampleStat = false;
    bool includeRefN = false;
    bool ignoreDelSites = false;
    bool includeDel = false;
    bool overlappingTranscriptCountMultiple = false;
    std::vector<int32_t> covThresholds; // option order
    std::set<int32_t> partitions;
    HistogramLayout layout;

    // ---- read groups and keys ----
    std::map<std::string, int32_t> valueIds[kDimCount];
    std::vector<std::vector<std::string>> valueNames; // [dimension][id]
    std::vector<ReadGroupValueIds> readGroupIds;      // by read-group index
    std::vector<PartitionKeys> keyTables;             // ascending mask order
    size_t totalKeys = 0;

    std::string outputPath;

private:
    void parseOptions(int argc, char** argv);
    void buildKeys();
    void writeLocusHeader();
    void appendPart(ShardPart& part);
    void flushInterval(const Locus& interval, const CoverageAccumulator& acc);
    void writeKeyCells(TableFile& out, const KeyStats& key, int64_t loci) const;
    void writeKeyColumns(TableFile& out, const PartitionKeys& table) const;
    void writeSampleSummary();
    void writeSampleStatistics();
    void writeCumulativeCoverage();
    void writeIntervalStatistics();
    void writeGeneSummary();
    const PartitionKeys& keysOf(int32_t mask) const;
    // A finished table waiting for the end of the run to be renamed into place.
    void keep(std::unique_ptr<TableFile> table);

    CoverageAccumulator runAcc_;
    CoverageAccumulator intervalAcc_;
    bool pending_ = false;
    std::string pendingContig_;
    Locus pendingInterval_;
    std::unique_ptr<TableFile> output_;
    std::map<int32_t, std::unique_ptr<TableFile>> intervalSummaries_;
    std::map<int32_t, std::vector<DepthHistogram>> intervalMedians_;
    std::unique_ptr<GeneList> geneList_;
    std::vector<GeneCoverage> genes_;
    std::vector<std::unique_ptr<TableFile>> finished_;
};
