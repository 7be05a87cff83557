// One walker over hand-made shards: the calls its engines receive and the
// windows it loads.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "algo/DriverSettings.h"
#include "algo/Sharder.h"
#include "algo/Walker.h"

namespace {

// Records the windows the walker loads; serves n reads without coordinates.
class RecordingSource : public ReadSource {
public:
    explicit RecordingSource(std::vector<std::string>* log, int64_t noCoor) : log(log), noCoor(noCoor) {}
    std::unique_ptr<ReadSource> clone(FAHandle*) const override
    {
        return std::make_unique<RecordingSource>(log, noCoor);
    }
    // The list stays empty, since the walker is given its contigs by WalkerRig and not by the
    // source.
    const std::vector<Contig>& contigs() const override { return none; }
    void setContig(const char* name) override
    {
        log->push_back(std::string("contig ") + name);
        // Each contig change refills the supply that fetchNoCoor() drains, while taken keeps
        // counting across contigs.
        left = noCoor;
    }
    void fill(uint32_t s, uint32_t e) override { log->push_back("fill " + std::to_string(s) + "-" + std::to_string(e)); }
    size_t fetchNoCoor(size_t n) override
    {
        // Capped at what is left, so the last batch may be short and the calls after it return 0,
        // which marks the end.
        const size_t b = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
        left -= static_cast<int64_t>(b);
        taken += static_cast<int64_t>(b);
        return b;
    }
    int64_t readsTaken() const override { return taken; }
    int64_t readCount() const override { return noCoor; }
    bool countsReads() const override { return true; }
    int checkContigs(const std::vector<Contig>&) const override { return 0; }

    std::vector<std::string>* log;
    std::vector<Contig> none;
    int64_t noCoor, left = 0, taken = 0;
};

// Logs every engine call; optionally wants reads 500 bases beyond the shard.
class Logger : public Algo {
public:
    Logger(const AlgoContext& ctx, std::vector<std::string>* log, bool noCoor, uint32_t lookAhead)
        : Algo(ctx, 1, names), log(log), wantsNoCoor(noCoor), lookAhead(lookAhead)
    {
    }
    class E : public Engine {
    public:
        E(const AlgoContext& ctx, Logger* a) : Engine(ctx, a), l(a) {}
        void begin() override
        {
            Engine::begin();
            // Widens the end that Engine::begin() has set, so it must follow that call. For the
            // shard 7000-9500 with 500 bases of look-ahead, the last window loaded reaches 10000
            // while exec still stops at 9500.
            end += l->lookAhead;
            l->log->push_back("begin " + std::to_string(context->shard.seq));
        }
        void exec(uint32_t f, uint32_t t) override
        {
            l->log->push_back("exec " + std::to_string(f) + "-" + std::to_string(t));
            // Moves the engine past the step it has handled; the next window in the first test
            // begins at this point (7000, then 8000, then 9000).
            start = t;
        }
        void exec_no_coor() override { l->log->push_back("exec_no_coor"); }
        Result* done() override
        {
            l->log->push_back("done");
            return new Result;
        }
        Logger* l;
    };
    void merge(const Shard& s, Result* r) override
    {
        // The result made in done() is freed here, so merge must see each result just once.
        delete r;
        log->push_back("merge " + std::to_string(s.seq));
    }
    Engine* newEngine(const AlgoContext& ctx) override { return new E(ctx, this); }
    bool ignoreNoCoor() const override { return !wantsNoCoor; }

    static inline char name[] = "Logger";
    // A list in the style of argv, one name and a closing null. It is static so that it exists
    // before the Algo base, which receives it, is constructed.
    static inline char* names[] = {name, nullptr};
    std::vector<std::string>* log;
    bool wantsNoCoor;
    uint32_t lookAhead;
};

struct WalkerRig {
    std::vector<std::string> log;
    DriverSettings settings;
    std::vector<Contig> contigs{{"chr1", 0, 10000}, {kNoCoor, 0, 0}};
    // Each value is the position of that name in contigs, so the two have to change together.
    std::map<std::string, int> index{{"chr1", 0}, {kNoCoor, 1}};

    std::string run(std::vector<Shard> pieces, std::vector<Algo*> algos)
    {
        // The log takes no lock and its exact order is compared, so the run is set to one thread.
        settings.threadCount = 1;
        Sharder sharder(std::move(pieces), settings);
        Walker w;
        w.sharder = &sharder;
        w.contigs = &contigs;
        w.contigIndex = &index;
        w.settings = &settings;
        w.algos = algos;
        runWalker(w);
        // Merging happens only after the walker has returned, which is why both merge lines close
        // the expected log.
        sharder.collectResults(algos);
        return sharder.failure();
    }
};

// Each step covers 1000 bases, and its window ends 500 further on: fill 7000-8500 comes before
// exec 7000-8000. The last step is cut at the shard's end, 9500. The empty second shard still gets
// begin, done and a merge, but no fill or exec.
TEST(Walker, StepsThroughTheShardLoadingEachStepFirst)
{
    WalkerRig rig;
    rig.settings.reads = std::make_unique<RecordingSource>(&rig.log, 0);
    Logger algo(AlgoContext{}, &rig.log, false, 500);
    setProgressLevel(0);
    EXPECT_EQ(rig.run({Shard{"chr1", 7000, 9500, 0, 0, nullptr}, Shard{"chr1", 9500, 9500, 1, 0, nullptr}}, {&algo}), "");
    const std::vector<std::string> want = {
        "contig chr1", "begin 0",          "fill 7000-8500", "exec 7000-8000", "fill 8000-9500",
        "exec 8000-9000", "fill 9000-10000", "exec 9000-9500", "done",         "contig chr1",
        "begin 1",     "done",             "merge 0",        "merge 1"};
    EXPECT_EQ(rig.log, want);
}

TEST(Walker, ReadsWithoutCoordinatesGoOnlyToAlgosThatWantThem)
{
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        WalkerRig rig;
        rig.settings.skipNoCoor = skip;
        rig.settings.reads = std::make_unique<RecordingSource>(&rig.log, 250000);
        std::vector<std::string> ignoring;
        Logger wants(AlgoContext{}, &rig.log, true, 0);
        Logger ignores(AlgoContext{}, &ignoring, false, 0);
        EXPECT_EQ(rig.run({Shard{kNoCoor, 0, 0, 0, 0, nullptr}}, {&wants, &ignores}), "");
        std::vector<std::string> want = {"contig NO_COOR"};
        // The 250000 reads arrive in three batches, hence three calls. With skipNoCoor set, the
        // contig is still selected, but no engine begins and nothing is merged.
        if (!skip) want.insert(want.end(), {"begin 0", "exec_no_coor", "exec_no_coor", "exec_no_coor", "done", "merge 0"});
        EXPECT_EQ(rig.log, want);
        // An algo that ignores these reads gets no begin, done or merge either, though it shares
        // the walker with one that wants them.
        EXPECT_TRUE(ignoring.empty());
    }
}

TEST(Walker, NeedsReadsOrAReference)
{
    WalkerRig rig;
    Logger algo(AlgoContext{}, &rig.log, false, 0);
    // Neither reads nor a reference is set in the settings. The error comes back as the sharder's
    // failure text, which is empty after a good run.
    EXPECT_EQ(rig.run({Shard{"chr1", 0, 100, 0, 0, nullptr}}, {&algo}), "No read input or reference file set");
}

} // namespace
