#pragma once

// QualCal: counts, per read group, how often bases disagree with the
// reference away from known polymorphic sites, by reported quality,
// sequence context and machine cycle, and writes the counts as a
// recalibration table (a binary partial in a sharded run). Without inputs it
// merges partials (--merge) or writes before/after plot data (--plot).
//
// Counting runs on pool threads, each into a table of its own that the
// thread finds in thread-local storage; the tables are only added into the
// main one at the end, so counting takes no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/qcal/RecalTables.h"
#include "readdata/ref/Contig.h"
#include "readdata/ref/Locus.h"

class FAHandle;
class Read;
class VCFCache;

// How many counting tasks a window of `reads` reads is cut into: enough
// that a pool of poolThreads workers is kept busy at any depth, and none
// larger than chunkSize reads; 1 (the calling thread counts all) without a
// pool or with chunkSize 0 or below.
size_t countingTasks(size_t reads, int32_t chunkSize, size_t poolThreads);

class QualCal : public Algo {
public:
    QualCal(const AlgoContext& ctx, int argc, char** argv);
    ~QualCal() override;

    void finish() override;
    void merge(const Shard& shard, Result* result) override;
    Engine* newEngine(const AlgoContext& ctx) override;

    // Counts reads [first, last) of one window into the calling thread's
    // table; the arguments are those of RecalTables::countReadRange.
    int countReads(int32_t S, int32_t windowEnd, int32_t refOffset, const char* ref, const QCalSite* sites,
                   int nSites, Read* const* first, Read* const* last, int32_t maxOps, int32_t contigLength,
                   const std::vector<int>& rgMap, std::vector<const Read*>* noBaq = nullptr);

    class Engine;
    // What a shard has to say: the reads it counted without BAQ, and the
    // read that stopped it. Told in shard order by merge, so the run says
    // the same at any thread count.
    struct ShardNotes;
    // Reads named one by one in the warnings; the rest are counted.
    static constexpr size_t kNamedNoBaq = 10;

    int32_t chunkSize = 1000;           // most reads per counting task
    uint32_t readFlagMask = 0x3E0704;   // reads never fetched
    RecalTables table;                  // read groups; all counts after finish
    std::vector<std::string> knownSites;
    std::string outputPath;
    std::vector<std::pair<std::string, std::string>> plotInputs; // {table, label}

private:
    std::vector<std::unique_ptr<RecalTables>> threadTables_; // one per counting thread
    int64_t noBaqReads_ = 0; // counted without BAQ so far (merge only)
    std::mutex lock_;
    uint64_t instance_ = 0;
    std::vector<std::unique_ptr<VCFCache>> siteCaches_;
    // The driver's traversal list, rebuilt here: shards name their entry
    // by index, which the restart rule needs.
    std::vector<Contig> contigs_;
    std::vector<Locus> traversal_;
    bool helpOnly_ = false;
};

class QualCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, QualCal* algo);
    ~Engine() override;

    void begin() override;
    void exec(uint32_t from, uint32_t to) override;
    // Each read is counted alone against its own reference window and the
    // sites around it, so any cut of the shard gives the same counts.
    bool splitsFreely() const override { return true; }
    Result* done() override;

private:
    // Takes what counting task `task` left: its reads without BAQ, and the
    // read that stopped it, if any; false when the shard stops there.
    bool takeTaskNotes(size_t task, const char* stopped);

    QualCal* owner_;
    std::vector<int> rgMap_;
    std::vector<QCalSite> sites_;
    std::vector<std::unique_ptr<VCFCache>> caches_;
    std::unique_ptr<FAHandle> reference_;
    std::vector<Read*> reads_;
    std::vector<char> refBuffer_;
    QCalOpList ops_; // the window scan's; the algo's table is shared by every walker
    std::vector<std::vector<const Read*>> taskNoBaq_; // per counting task of a window
    std::unique_ptr<ShardNotes> notes_;               // the current shard's; null when it has none
    bool stopped_ = false;                            // a read stopped the current shard
};
