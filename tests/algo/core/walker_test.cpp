// One walker over hand-made shards: the calls its engines receive and the
// windows it loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "algo/core/DriverSettings.h"
#include "algo/core/Sharder.h"
#include "algo/core/Walker.h"
#include "base/Error.h"

namespace {

// Records the windows the walker loads; serves n reads without coordinates.
class RecordingSource : public ReadSource {
public:
    // The log is borrowed and unguarded: it must outlive the source and its clones, and one thread
    // at a time may write to it.
    explicit RecordingSource(std::vector<std::string>* log, int64_t noCoor) : log(log), noCoor(noCoor) {}
    std::unique_ptr<ReadSource> clone(FAHandle*) const override
    {
        // The clone shares the log and keeps perBase, but its left, taken and loadedEnd start at
        // 0.
        auto c = std::make_unique<RecordingSource>(log, noCoor);
        c->perBase = perBase;
        return c;
    }
    const std::vector<Contig>& contigs() const override { return none; }
    void setContig(const char* name) override
    {
        log->push_back(std::string("contig ") + name);
        left = noCoor;
    }
    // Counts a base once even when windows overlap: after fill 7000-8500, fill 8000-9500 adds
    // reads for the 1000 bases from 8500 on, not for 1500.
    void fill(uint32_t s, uint32_t e) override
    {
        log->push_back("fill " + std::to_string(s) + "-" + std::to_string(e));
        // perBase reads start at every base not loaded before.
        if (e > loadedEnd) taken += perBase * int64_t(e - std::max(s, loadedEnd));
        // Comes after the count, which needs the old end; max keeps a shorter window from moving
        // it back.
        loadedEnd = std::max(loadedEnd, e);
    }
    // Hands out at most n of the reads left and returns 0 once they are used up; 10000 reads asked
    // for 2048 at a time come as four full batches and one of 1808.
    size_t fetchNoCoor(size_t n) override
    {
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
    int64_t perBase = 0;
    uint32_t loadedEnd = 0;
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
            // Added after the base class's begin so that it extends the end left there. This moves
            // the fills but not the exec windows: a shard ending at 9500 with 500 extra loads up
            // to 10000.
            end += l->lookAhead;
            l->log->push_back("begin " + std::to_string(context->shard.seq));
        }
        void exec(uint32_t f, uint32_t t) override
        {
            l->log->push_back("exec " + std::to_string(f) + "-" + std::to_string(t));
            // Tells that bases before t are finished; the next fill is expected to begin here, at
            // 8000 after exec 7000-8000.
            start = t;
        }
        void exec_no_coor() override { l->log->push_back("exec_no_coor"); }
        bool splitsFreely() const override { return l->splits; }
        Result* done() override
        {
            l->log->push_back("done");
            return new Result;
        }
        Logger* l;
    };
    // Takes over the Result that done() allocated and frees it, so each one may be merged just
    // once.
    void merge(const Shard& s, Result* r) override
    {
        delete r;
        log->push_back("merge " + std::to_string(s.seq));
    }
    Engine* newEngine(const AlgoContext& ctx) override { return new E(ctx, this); }
    bool ignoreNoCoor() const override { return !wantsNoCoor; }

    static inline char name[] = "Logger";
    static inline char* names[] = {name, nullptr};
    std::vector<std::string>* log;
    bool wantsNoCoor;
    uint32_t lookAhead;
    bool splits = false; // engines let the walker cut their windows
};

// The log is declared before the settings, whose read source points to it, and so is destroyed
// after them. The index must give each contig's position in contigs.
struct WalkerRig {
    std::vector<std::string> log;
    DriverSettings settings;
    std::vector<Contig> contigs{{"chr1", 0, 10000}, {kNoCoor, 0, 0}};
    std::map<std::string, int> index{{"chr1", 0}, {kNoCoor, 1}};

    // Runs the shards through one walker and returns the error text, or an empty string on
    // success. Settings such as the read source must be filled in before the call.
    std::string run(std::vector<Shard> pieces, std::vector<Algo*> algos)
    {
        // One thread gives the log a fixed order and keeps its unguarded writes apart.
        settings.threadCount = 1;
        Sharder sharder(std::move(pieces), settings);
        Walker w;
        w.sharder = &sharder;
        w.contigs = &contigs;
        w.contigIndex = &index;
        w.settings = &settings;
        w.algos = algos;
        runWalker(w);
        // Merging starts after the walk has ended, which is why the merge lines follow the last
        // done in the expected logs.
        sharder.collectResults(algos);
        const std::exception_ptr error = sharder.error();
        return error ? exceptionText(error) : std::string();
    }
};

TEST(Walker, StepsThroughTheShardLoadingEachStepFirst)
{
    WalkerRig rig;
    rig.settings.reads = std::make_unique<RecordingSource>(&rig.log, 0);
    Logger algo(AlgoContext{}, &rig.log, false, 500);
    setProgressLevel(0);
    EXPECT_EQ(rig.run({Shard{"chr1", 7000, 9500, 0, 0, nullptr}, Shard{"chr1", 9500, 9500, 1, 0, nullptr}}, {&algo}), "");
    // Each fill reaches 500 bases past its exec window, and the last exec stops at the shard's
    // end, 9500. The second shard is empty: it gets begin, done and merge but neither fill nor
    // exec, even with the look-ahead.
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
        // A log of its own shows that the ignoring algo gets no call at all, not even begin or
        // merge.
        std::vector<std::string> ignoring;
        Logger wants(AlgoContext{}, &rig.log, true, 0);
        Logger ignores(AlgoContext{}, &ignoring, false, 0);
        EXPECT_EQ(rig.run({Shard{kNoCoor, 0, 0, 0, 0, nullptr}}, {&wants, &ignores}), "");
        std::vector<std::string> want = {"contig NO_COOR"};
        // With skipNoCoor set, the contig is still selected but no engine begins and nothing is
        // merged.
        if (!skip) want.insert(want.end(), {"begin 0", "exec_no_coor", "exec_no_coor", "exec_no_coor", "done", "merge 0"});
        EXPECT_EQ(rig.log, want);
        EXPECT_TRUE(ignoring.empty());
    }
}

// Exec windows of the log, in order; false when they do not tile [from, to).
bool tiles(const std::vector<std::string>& log, uint32_t from, uint32_t to, std::vector<uint32_t>& sizes)
{
    uint32_t at = from;
    for (const std::string& line : log) {
        unsigned f = 0, t = 0;
        // Lines of other calls are passed over, "exec_no_coor" too, since no number follows its
        // "exec".
        if (std::sscanf(line.c_str(), "exec %u-%u", &f, &t) != 2) continue;
        // A gap, an overlap or an empty window ends the check; sizes then holds just the windows
        // before it.
        if (f != at || t <= f) return false;
        sizes.push_back(t - f);
        at = t;
    }
    return at == to;
}

// Where every engine allows it, dense reads cut the steps to about 2048
// reads a fill; sparse reads let them grow back to the user's step. One
// engine that needs whole steps keeps them whole for all.
TEST(Walker, DenseReadsCutTheStepsOfEnginesThatAllowIt)
{
    struct Case {
        int64_t perBase;
        bool bothSplit;
        uint32_t minStep, maxStep; // of the windows after the first few
    };
    // 2048 reads at 40 a base give 2048 / 40 = 51 bases. At 1 a base the step is held to 1000, and
    // at 5000 a base the quotient is 0, so the step stays at its least, 1 base.
    for (const Case& c : {Case{40, true, 51, 51}, Case{40, false, 1000, 1000}, Case{1, true, 1000, 1000},
                          Case{5000, true, 1, 1}}) {
        SCOPED_TRACE(std::to_string(c.perBase) + (c.bothSplit ? " both split" : " one whole"));
        WalkerRig rig;
        auto source = std::make_unique<RecordingSource>(&rig.log, 0);
        source->perBase = c.perBase;
        rig.settings.reads = std::move(source);
        std::vector<std::string> other;
        // The second algo logs elsewhere; its exec lines in the same log would repeat each window
        // and break the tiling.
        Logger a(AlgoContext{}, &rig.log, false, 0), b(AlgoContext{}, &other, false, 0);
        a.splits = true;
        b.splits = c.bothSplit;
        EXPECT_EQ(rig.run({Shard{"chr1", 0, 9000, 0, 0, nullptr}}, {&a, &b}), "");
        std::vector<uint32_t> sizes;
        ASSERT_TRUE(tiles(rig.log, 0, 9000, sizes));
        ASSERT_GT(sizes.size(), 5u);
        // The first five windows are left out while the step settles, and the last because the
        // shard's end may cut it short. Nine windows of 1000 leave indexes 5 to 7 to check.
        for (size_t i = 5; i + 1 < sizes.size(); ++i) {
            EXPECT_GE(sizes[i], c.minStep) << i;
            EXPECT_LE(sizes[i], c.maxStep) << i;
        }
    }
}

TEST(Walker, ReadsWithoutCoordinatesComeInSmallerBatchesWhereEnginesSplitFreely)
{
    WalkerRig rig;
    rig.settings.reads = std::make_unique<RecordingSource>(&rig.log, 10000);
    Logger a(AlgoContext{}, &rig.log, true, 0);
    a.splits = true;
    EXPECT_EQ(rig.run({Shard{kNoCoor, 0, 0, 0, 0, nullptr}}, {&a}), "");
    EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "exec_no_coor"), 5); // 4 x 2048 + 1808
}

// The source is left unset, and the failure comes back as text through the sharder's stored error
// instead of being thrown out of run.
TEST(Walker, NeedsReadsOrAReference)
{
    WalkerRig rig;
    Logger algo(AlgoContext{}, &rig.log, false, 0);
    EXPECT_EQ(rig.run({Shard{"chr1", 0, 100, 0, 0, nullptr}}, {&algo}), "No read input or reference file set");
}

} // namespace
