#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/core/Shard.h"
#include "readdata/ref/Contig.h"

class FAHandle;
class IntervalList;
class OptionSet;
class ReadSource;
class ShardPart;
class thread_coop;
class VCFHeader;

// Run modes of the driver.
enum RunMode : int32_t {
    kModeTraversal = 0,
    kModeSharded = 1,
    kModeNonTraversal = 2,
    kModeHelp = 31,
};

// What every algo, engine and filter chain is given. The driver's copy has
// no shard; each walker keeps its own copy whose shard and contig it updates
// before every shard, and its engines point at that copy.
struct AlgoContext {
    int32_t mode = kModeTraversal;
    Shard shard;
    const Contig* contig = nullptr;
    FAHandle* reference = nullptr;
    ReadSource* reads = nullptr;
    IntervalList* intervals = nullptr;
    std::string commandLine; // the driver part of the command line
    std::string tempDir;     // the job directory, empty when none
    thread_coop* pool = nullptr;
};

// Key -> values, printed at the end of the run as "key: v1 v2".
using RunSummary = std::map<std::string, std::vector<std::string>>;

// An analysis run in the traversal. One algo per run; one engine per walker;
// one result per shard, handed back to the algo in shard order.
class Algo {
public:
    class Result {
    public:
        virtual ~Result() = default;
        // Weight of the result against the scheduler's memory limit.
        virtual int64_t size() const { return 1024; }
    };

    class Engine {
    public:
        Engine(const AlgoContext& ctx, Algo* algo) : context(&ctx), algo(algo) {}
        virtual ~Engine() = default;
        Engine(const Engine&) = delete;
        Engine& operator=(const Engine&) = delete;

        // Start of a shard: the read window becomes the shard. Overrides call
        // this first, then may widen the window.
        virtual void begin();
        // Processes [from, to) of the shard; may raise start afterwards.
        virtual void exec(uint32_t from, uint32_t to) = 0;
        // The current batch of reads without coordinates.
        virtual void exec_no_coor();
        // True when the output is the same however the walker cuts a shard
        // into exec windows and batches of reads without coordinates: the
        // walker then cuts them smaller where reads are dense, so that it
        // holds fewer reads at once.
        virtual bool splitsFreely() const { return false; }
        // End of the shard: its result (owned by the caller) or null.
        virtual Result* done() = 0;

        // A per-shard temporary name: "_<seq>" before the suffix, made
        // unique in the job directory.
        std::string tempfile(const std::string& file, int slen) const;
        // The shard's part of an output named as tempfile names its file:
        // in memory while it is small, that file once it grows (ShardPart).
        std::shared_ptr<ShardPart> newPart(const std::string& file, int slen) const;

        const AlgoContext* context; // the walker's copy, outlives the engine
        Algo* algo;
        uint32_t start = 0; // lowest position whose reads are still needed
        uint32_t end = 0;   // end of the reads needed in this shard
    };

    // argv[0] is the algo name as typed after --algo.
    Algo(const AlgoContext& ctx, int argc, char** argv);
    virtual ~Algo() = default;
    Algo(const Algo&) = delete;
    Algo& operator=(const Algo&) = delete;

    // Checks the run mode against `modes`; overrides write headers, open
    // outputs, then call this.
    virtual void init();
    virtual void finish() {}
    // Called on the collector thread in shard order; takes the result.
    virtual void merge(const Shard& shard, Result* result) = 0;
    // Called once per walker with that walker's context.
    virtual Engine* newEngine(const AlgoContext& ctx) = 0;
    virtual void release(Engine* engine) { delete engine; }
    virtual bool ignoreNoCoor() const { return true; }
    virtual void summary(RunSummary&) {}

    // A new empty file named after file with six unique characters before
    // its suffix of slen characters: in dir, or beside file when dir is
    // empty or the file cannot be made there. Never file itself, so no
    // user's file is overwritten. Throws RuntimeError when neither works.
    static std::string tempfile(const std::string& dir, const std::string& file, int slen);

    // In help mode: marks help as a supported mode and prints the usage
    // text (each "%s" in it stands for the algo's name) followed by the
    // option table. Returns whether it printed, i.e. whether the
    // constructor has nothing more to do.
    bool showUsage(const char* usage, const OptionSet& options);

    const AlgoContext& context;
    std::string name;
    uint32_t modes = 1u << kModeTraversal; // bit m: mode m supported
};

class AlgoBuilder {
public:
    virtual ~AlgoBuilder() = default;
    virtual Algo* create(const AlgoContext& ctx, int argc, char** argv) = 0;
    // Shown in the algo list of the help.
    virtual bool listed() const = 0;
};

template <class A>
class TemplateAlgoBuilder : public AlgoBuilder {
public:
    // A label beginning with '_' keeps the algo out of the help list.
    explicit TemplateAlgoBuilder(std::string label = {}) : label(std::move(label)) {}
    Algo* create(const AlgoContext& ctx, int argc, char** argv) override
    {
        return new A(ctx, argc, argv);
    }
    bool listed() const override { return label.empty() || label[0] != '_'; }

    std::string label;
};

// registry[name] = builder (a later registration replaces an earlier one).
// The registry owns the builder (made with new) until the program ends.
// Returns true, for use in static initialisers.
bool registerAlgo(const char* name, AlgoBuilder* builder);

// One line next to each algo:  PEL_REGISTER_ALGO(MyAlgo, "MyAlgo", "");
#define PEL_REGISTER_ALGO(Class, name, label)                                                      \
    [[maybe_unused]] static const bool pelAlgoRegistered_##Class =                                 \
        registerAlgo(name, new TemplateAlgoBuilder<Class>(label))

// The lowest read start that a window beginning at from accounts: from,
// or for the first window of a traversal entry the end of the previous entry
// on the same contig (0 without one). A read that starts in the gap before
// an entry and reaches into it is thus seen once, by the entry's first
// window; reads starting inside an earlier window were seen by it.
uint32_t firstNewPosition(const Shard& shard, uint32_t from);

// argv[0] names the algo; null (after "Unknown algo %s") when unregistered.
// Exceptions from the algo's constructor pass through.
Algo* createAlgo(const AlgoContext& ctx, int argc, char** argv);

// Names of the listed algos, in byte order.
std::vector<std::string> listAlgos();

// Printer of the help topic "algo"; argv[0] is the topic name.
void printAlgoHelp(int argc, char** argv);

// The command line recorded for an algo group: the driver's part without
// any "--shard REGION", " --algo", the group but its last word, and the
// output (or a fixed word in sharded runs, so that their parts agree).
std::string buildCommandLine(const std::string& driverCommandLine, int argc, char** argv);

// The command line of an algo group as its outputs record it: the driver's
// part, " --algo", then a blank and each word of the group, an empty word
// written as emptyWord.
std::string algoCommandLine(const std::string& driverCommandLine, int argc, char** argv,
                            const char* emptyWord = "");

// The first line of a text output that records its command line:
// "#PelorathCommandLine: " and the command line, kept to that one line.
std::string commandLineComment(const std::string& commandLine);

// The header entry "PelorathCommandLine.<name>": this build's version, the
// time now and the command line, each a quoted value, so that any text the
// command line holds reads back as given.
void addCommandLineEntry(VCFHeader& header, const std::string& name, const std::string& commandLine);
// The time now in UTC, as the command-line entries date it.
std::string utcNow();
