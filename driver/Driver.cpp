#include "driver/Driver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "algo/core/Algo.h"
#include "algo/core/DriverSettings.h"
#include "driver/HelpTopics.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/core/Sharder.h"
#include "algo/core/Traversal.h"
#include "algo/core/Walker.h"
#include "algo/qcal/QualCalFilter.h"
#include "base/CrashHandler.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/Version.h"
#include "base/coop/thread_coop.h"
#include "base/http/HTTPClient.h"
#include "base/http/UrlCredentials.h"
#include "readdata/bam/BamAux.h"
#include "readdata/cram/CramSupport.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/reads/ReadGroupModifier.h"

namespace {

const OptionSpec kDriverOptions[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"traverse_group_ref_len", 1, 0, nullptr},
    {"traverse_group_ref_gap", 1, 0, nullptr},
    {"inter_traverse_group_steal_policy", 1, 0, nullptr},
    {"intra_traverse_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"traverse_param", 1, 0, nullptr},
    {"temp_dir", 1, 0, "Directory for temporary files"},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, "CRAM read options"},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {"query_error_format", 0, 0, nullptr},
    {"read_filter", 1, 0, "Read filter name and params"},
    {"replace_rg", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Pool workers keep serving the pool while this is set.
std::atomic<bool> g_runFlag{false};
// How long an idle worker waits for a task before it looks at the run flag
// again. Short, so the workers end soon after the flag is cleared: a task
// that wakes a worker does not help, as run() then waits a fresh slice.
constexpr int kWorkerSliceMs = 20;
// Set once a stop signal is being handled: what fails in other threads
// while the run's files are removed is a consequence, not the cause.
std::atomic<bool> g_stopping{false};

// Ends the process at once: no teardown, other threads may still run.
[[noreturn]] void fatalExit(const std::string& message, int status)
{
    // The signal thread ends the process with the signal's status.
    while (g_stopping) ::pause();
    if (!message.empty() || status == kExitFault) std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    // Part files, unfinished outputs and the job directory would otherwise
    // stay (and keep a full disk full).
    removeCreatedFiles(true);
    _exit(status);
}

[[noreturn]] void fatalExit(const std::exception_ptr& error) { fatalExit(exceptionText(error), exitStatusOf(error)); }

// SIGINT and SIGTERM: the handler only passes the signal through a pipe to
// one thread, which removes what the run created (taking locks and freeing
// memory, which a handler may not) and then lets the signal end the process
// as usual. Signal masks stay as they are, so child processes inherit none.
int g_signalPipe[2] = {-1, -1};

void onStopSignal(int sig)
{
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(g_signalPipe[1], &b, 1);
    errno = saved;
}

void catchStopSignals()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
        std::thread([] {
            unsigned char b = 0;
            while (::read(g_signalPipe[0], &b, 1) < 0 && errno == EINTR) {
            }
            const int sig = b;
            g_stopping = true;
            removeCreatedFiles(true);
            std::signal(sig, SIG_DFL);
            raise(sig);
            _exit(128 + sig);
        }).detach();
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGINT, SIGTERM}) {
            // A signal the caller chose to ignore (nohup, background jobs)
            // stays ignored.
            struct sigaction old {};
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            sigaction(sig, &sa, nullptr);
        }
    });
}

void poolWorker(thread_coop* pool)
{
    try {
        while (g_runFlag) pool->run(kWorkerSliceMs);
    } catch (...) {
        fatalExit(std::current_exception());
    }
}

// Creates the job directory with mode 0755. An existing one is taken only
// when it is a real directory of ours that nobody else can write to, so
// nobody can plant or swap the per-shard parts.
bool makeJobDir(const std::string& dir)
{
    if (createRegisteredTree(dir, 0755)) return true;
    const int err = errno;
    struct stat st {};
    if (err != EEXIST || lstat(dir.c_str(), &st) != 0) {
        std::fprintf(stderr, "Failed to create temporary directory %s: %s\n", dir.c_str(), std::strerror(err));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        std::fprintf(stderr, "Failed to create temporary directory %s: %s\n", dir.c_str(),
                     "it exists and is not a private directory of this user");
        return false;
    }
    return true;
}

// K, M or G (either case) after the number multiplies by 2^10, 2^20, 2^30.
bool parseMemoryCapacity(const char* text, int64_t& out)
{
    // A digit first: strtoll would take "", " 5" or "+5" too.
    if (*text < '0' || *text > '9') return false;
    char* endp = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &endp, 10);
    if (errno == ERANGE || v < 0) return false;
    int shift = 0;
    switch (*endp) {
    case '\0': break;
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    default: return false;
    }
    if (shift && v > (INT64_MAX >> shift)) return false;
    out = static_cast<int64_t>(v) << shift;
    return true;
}

// A whole decimal value within [low, high], else "Invalid <option> <value>".
template <typename T>
bool intOption(const char* name, const char* arg, long long low, long long high, T& out)
{
    if (parseIntStrict(arg, low, high, out)) return true;
    std::fprintf(stderr, "Invalid %s %s\n", name, arg);
    return false;
}

// Threads beyond this many per hardware thread only cost memory and
// start-up time (100000 threads take minutes to start); the count is capped.
constexpr int kThreadsPerHardwareThread = 8;
constexpr int kMinThreadCap = 64;

struct ArgGroup {
    int begin; // index of "--algo"
    int end;
};

class Run {
public:
    Run(int argc, char** argv) : argc_(argc), argv_(argv) {}
    int main();

private:
    void hideArgumentPasswords();
    int parseDriverOptions(int driverEnd);
    int helpMode();
    int setUp();
    // Reads the --interval arguments in their order, resolving region strings
    // against names (null: unknown), then pads and merges.
    bool loadIntervals(const std::vector<Contig>* names);
    int traverse();
    int teardown();
    void stopPool();
    void removeJobDir();

    int argc_;
    char** argv_;
    // Arguments with URL passwords replaced, which argv_ points at instead.
    std::vector<std::unique_ptr<char[]>> hiddenArgs_;
    OptionSet options_{kDriverOptions};
    DriverSettings settings_;
    std::vector<ArgGroup> groups_;
    std::string fullCommandLine_;
    bool passthru_ = false;
    bool help_ = false;
    int intervalPadding_ = 0;
    std::vector<std::string> intervalArgs_; // --interval files and region strings
    std::vector<std::string> shardArgs_;    // --shard region lists
    int remaining_ = 0; // first argument left over by the option parser

    std::vector<Contig> contigs_;
    std::map<std::string, int> contigIndex_;
    AlgoContext ctx_;
    std::vector<std::unique_ptr<Algo>> algos_;
    RunSummary summary_;
    std::unique_ptr<thread_coop> pool_;
    // Driver-wide read filters in command-line order, until the read cache
    // takes them.
    std::vector<std::unique_ptr<ReadFilter>> readFilters_;
    // The same filters once installed (the cache owns them), for their
    // end-of-run reports.
    std::vector<ReadFilter*> installedFilters_;
    std::string logText_;
    bool jobDirMade_ = false;
    LocusMap shards_; // the --shard loci, merged and checked
};

int Run::parseDriverOptions(int driverEnd)
{
    int index = 0;
    for (;;) {
        const int c = options_.parse(driverEnd, argv_, &index);
        if (c == -1) break;
        const char* arg = optarg;
        const char* name = c == 0 ? options_.rows()[static_cast<size_t>(index)].name : nullptr;
        switch (c) {
        case 'r':
            settings_.referencePath = arg;
            planInput("-r", arg);
            continue;
        case 'i':
            settings_.inputs.emplace_back(arg);
            planInput("-i", arg);
            continue;
        case 'q':
            planInput("-q", arg);
            readFilters_.push_back(QualCalFilter::forTable(arg));
            continue;
        case 't':
            if (!parseIntStrict(arg, 1, INT_MAX, settings_.threadCount)) {
                std::fprintf(stderr, "Invalid thread count %s\n", arg);
                return 1;
            }
            continue;
        case 'h': help_ = true; continue;
        case 0: break;
        default:
            std::fprintf(stderr, "Unknown option\n");
            printUsage(argv_[0], options_);
            return 1;
        }
        const std::string opt = name;
        if (opt == "interval") {
            // Read once the contig names are known (loadIntervals).
            if (!settings_.intervals) settings_.intervals = std::make_unique<IntervalList>();
            if (pathExists(arg, R_OK)) planInput("--interval", arg);
            intervalArgs_.emplace_back(arg);
        } else if (opt == "interval_padding") {
            if (!intOption(name, arg, INT32_MIN, INT32_MAX, intervalPadding_)) return 1;
        } else if (opt == "skip_no_coor") {
            settings_.skipNoCoor = 1;
        } else if (opt == "passthru") {
            passthru_ = true;
        } else if (opt == "scheduler_capacity") {
            if (!intOption(name, arg, 0, INT32_MAX, settings_.schedulerCapacity)) return 1;
        } else if (opt == "traverse_group_ref_len") {
            if (!intOption(name, arg, INT32_MIN, INT32_MAX, settings_.groupRefLen)) return 1;
        } else if (opt == "traverse_group_ref_gap") {
            if (!intOption(name, arg, INT32_MIN, INT32_MAX, settings_.groupRefGap)) return 1;
        } else if (opt == "intra_traverse_group_steal_policy") {
            if (!strcasecmp(arg, "first")) settings_.intraPolicy = DriverSettings::kFirst;
            else if (!strcasecmp(arg, "last")) settings_.intraPolicy = DriverSettings::kLast;
            else if (!strcasecmp(arg, "random")) settings_.intraPolicy = DriverSettings::kIntraRandom;
            else {
                std::fprintf(stderr, "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n", arg);
                return 1;
            }
        } else if (opt == "inter_traverse_group_steal_policy") {
            if (!strcasecmp(arg, "least")) settings_.interPolicy = DriverSettings::kLeast;
            else if (!strcasecmp(arg, "most")) settings_.interPolicy = DriverSettings::kMost;
            else if (!strcasecmp(arg, "random")) settings_.interPolicy = DriverSettings::kInterRandom;
            else {
                std::fprintf(stderr, "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n", arg);
                return 1;
            }
        } else if (opt == "scheduler_memory_capacity") {
            if (!parseMemoryCapacity(arg, settings_.memoryCapacity)) {
                std::fprintf(stderr, "Invalid %s %s\n", name, arg);
                return 1;
            }
        } else if (opt == "shard") {
            // Read once the contig names are known (loadShards).
            shardArgs_.emplace_back(arg);
        } else if (opt == "traverse_param") {
            // Shards and steps of 0 bases would never finish.
            uint32_t size = settings_.traverseSize, step = settings_.traverseStep;
            std::string sizeText = arg, stepText;
            if (const size_t slash = sizeText.find('/'); slash != std::string::npos) {
                stepText = sizeText.substr(slash + 1);
                sizeText.resize(slash);
            }
            if (!parseIntStrict(sizeText.c_str(), 1, UINT32_MAX, size) ||
                (arg[sizeText.size()] == '/' && !parseIntStrict(stepText.c_str(), 1, UINT32_MAX, step))) {
                std::fprintf(stderr, "Invalid %s %s\n", name, arg);
                return 1;
            }
            settings_.traverseSize = size;
            settings_.traverseStep = step;
        } else if (opt == "temp_dir") {
            settings_.tempDir = arg;
        } else if (opt == "progress") {
            int level = 0;
            if (!intOption(name, arg, INT32_MIN, INT32_MAX, level)) return 1;
            setProgressLevel(level);
        } else if (opt == "cram_read_options") {
            parseOptionMap(arg, ",", "=", settings_.cramOptions);
        } else if (opt == "version") {
            std::printf("%s\n", kProgramVersion);
            return 0;
        } else if (opt == "query_error_format") {
            printErrorFormats(stderr);
            return 0;
        } else if (opt == "read_filter") {
            std::unique_ptr<ReadFilter> filter = parseReadFilterOption(arg);
            if (!filter) {
                std::fprintf(stderr, errorFormat("Invalid read filter string \"%s\"\n"), arg);
                return 1;
            }
            readFilters_.push_back(std::move(filter));
        } else if (opt == "replace_rg") {
            // The read-group rewrite is applied when the inputs are opened; a
            // value that would break the header line is refused now.
            try {
                checkReadGroupLineBreaks(arg);
            } catch (const InvalidArgument& e) {
                std::fputs(e.what(), stderr);
                return 1;
            }
            settings_.replaceRg.emplace_back(arg, static_cast<int>(settings_.inputs.size()));
        }
    }
    remaining_ = optind;
    return -1;
}

void Run::stopPool()
{
    g_runFlag = false;
    if (pool_) {
        pool_->end_slices();
        pool_->join();
    }
}

void Run::removeJobDir()
{
    // Succeeds only when the algos removed their temporary files.
    if (jobDirMade_) {
        rmdir(settings_.tempDir.c_str());
        forgetCreated(settings_.tempDir);
    }
    jobDirMade_ = false;
}

// Everything after this sees "user:***@" in place of a URL password: the
// logged command line, messages, and the command lines written into output
// headers. The password itself is kept for the remote files, and blanked
// in the process's own argument memory, which other users may list.
void Run::hideArgumentPasswords()
{
    for (int i = 1; i < argc_; ++i) {
        const std::string hidden = hideUrlPasswords(argv_[i]);
        if (hidden == argv_[i]) continue;
        char* original = argv_[i];
        for (char* at = std::strchr(original, '@'); at; at = std::strchr(at + 1, '@')) {
            // Blank each "user:password@" password.
            char* p = at;
            while (p > original && p[-1] != ':' && p[-1] != '/') --p;
            if (p > original && p[-1] == ':')
                for (char* q = p; q < at; ++q) *q = '*';
        }
        auto copy = std::make_unique<char[]>(hidden.size() + 1);
        std::memcpy(copy.get(), hidden.c_str(), hidden.size() + 1);
        argv_[i] = copy.get();
        hiddenArgs_.push_back(std::move(copy));
    }
}

int Run::main()
{
    registerDriverHelpTopics();
    hideArgumentPasswords();
    (void)bam_take_base_qual_reports(); // counted per run
    setProgressLevel(1);
    if (argc_ < 2) {
        printUsage(argv_[0], options_);
        return 0;
    }
    fullCommandLine_ = argv_[0];
    for (int i = 1; i < argc_; ++i) fullCommandLine_.append(" ").append(argv_[i]);

    for (int i = 1; i < argc_; ++i) {
        if (std::strcmp(argv_[i], "--algo") != 0) continue;
        if (!groups_.empty()) groups_.back().end = i;
        groups_.push_back(ArgGroup{i, argc_});
    }
    const int driverEnd = groups_.empty() ? argc_ : groups_.front().begin;

    try {
        if (const char* tmp = std::getenv("PELORATH_TMPDIR")) settings_.tempDir = tmp;
        // Remote inputs read these later, deep inside the run: a bad value
        // is refused now, before anything is opened.
        HTTPClient().loadSettings();
        settings_.commandLine = argv_[0];
        for (int i = 1; i < driverEnd; ++i) settings_.commandLine.append(" ").append(argv_[i]);

        const int parsed = parseDriverOptions(driverEnd);
        if (parsed >= 0) return parsed;

        if (remaining_ < driverEnd) {
            if (help_) return printHelpTopic(driverEnd - remaining_, argv_ + remaining_);
            std::fprintf(stderr, "driver: extra argument \"%s\"\n", argv_[remaining_]);
            return 1;
        }
        int mode = help_ ? kModeHelp : passthru_ ? kModeNonTraversal : -1;
        if (mode < 0) {
            if (settings_.inputs.empty() && settings_.referencePath.empty())
                mode = kModeNonTraversal;
            else
                mode = std::all_of(shardArgs_.begin(), shardArgs_.end(),
                                   [](const std::string& a) { return a.find_first_not_of(',') == std::string::npos; })
                           ? kModeTraversal
                           : kModeSharded;
        }
        for (const std::string& in : settings_.inputs) {
            if (in == "-") {
                std::fprintf(stderr, "driver: Don't support \"-\" as input file name\n");
                return 1;
            }
        }
        // A run that reads no contigs has only the text to go by.
        if (mode != kModeSharded)
            for (std::string arg : shardArgs_)
                if (!parseShardList(arg.data(), settings_.shardList)) return 1;
        if (!settings_.shardList.empty()) {
            std::fprintf(stderr, "Non-sharded mode with --shard options\n");
            return 1;
        }
        if (!settings_.replaceRg.empty() &&
            settings_.replaceRg.back().second >= static_cast<int>(settings_.inputs.size()))
            // A warning, not an error: the run goes on.
            std::fprintf(stderr,
                         "Warning: No input BAM is after option --replace_rg %s; it rewrites the read group of the "
                         "-i input given after it, so it has no effect in this run: give it before that input\n",
                         settings_.replaceRg.back().first.c_str());
        settings_.mode = mode;
        if (settings_.threadCount < 0) {
            // A host that reports no hardware threads still gets one.
            const int hw = static_cast<int>(std::thread::hardware_concurrency());
            settings_.threadCount = mode == kModeNonTraversal ? 1 : std::max(hw, 1);
        }
        const int threadCap =
            std::max(kMinThreadCap, kThreadsPerHardwareThread * static_cast<int>(std::thread::hardware_concurrency()));
        if (settings_.threadCount > threadCap) {
            std::fprintf(stderr, "Warning: thread count %d is more than this machine can serve, using %d\n",
                         settings_.threadCount, threadCap);
            settings_.threadCount = threadCap;
        }
        if (settings_.groupRefLen < 1) settings_.groupRefLen = 1;
        // Without a reference the contig names come too late for the
        // region strings: they are read now, by their text alone.
        if (settings_.referencePath.empty() && (mode == kModeNonTraversal || mode == kModeHelp) &&
            !loadIntervals(nullptr))
            return 1;
        if (!settings_.tempDir.empty()) settings_.tempDir += "/job" + std::to_string(getpid());
    } catch (...) {
        fatalExit(std::current_exception());
    }

    if (settings_.mode == kModeHelp) return helpMode();

    if (groups_.empty()) {
        std::fprintf(stderr, "Please specify at least one algo.\n");
        printUsage(argv_[0], options_);
        return 1;
    }
    const int status = setUp();
    if (status >= 0) {
        stopPool();
        removeJobDir();
        return status;
    }
    if (settings_.mode != kModeNonTraversal) {
        const int st = traverse();
        if (st >= 0) {
            stopPool();
            removeJobDir();
            return st;
        }
    }
    return teardown();
}

int Run::helpMode()
{
    if (groups_.empty()) {
        printUsage(argv_[0], options_);
        return 0;
    }
    AlgoContext help;
    help.mode = kModeHelp;
    for (size_t g = 0; g < groups_.size(); ++g) {
        if (g > 0) std::fprintf(stderr, "\n");
        const ArgGroup& group = groups_[g];
        if (group.end - group.begin < 2) {
            std::fprintf(stderr, "Missing algo name\n");
            continue;
        }
        try {
            optind = 1;
            delete createAlgo(help, group.end - group.begin - 1, argv_ + group.begin + 1);
        } catch (const Exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    return 0;
}

// Opens the reference and the inputs, builds the contig table, creates and
// initialises the algos. -1 to go on, else the exit status.
bool Run::loadIntervals(const std::vector<Contig>* names)
{
    if (!settings_.intervals) return true;
    IntervalList& list = *settings_.intervals;
    if (names) list.knowContigs(*names);
    for (const std::string& arg : intervalArgs_) {
        const bool ok = pathExists(arg.c_str(), R_OK) ? list.load(arg.c_str()) : list.parse(arg.c_str());
        if (!ok) return false;
    }
    intervalArgs_.clear();
    list.pad(intervalPadding_);
    list.merge();
    return true;
}

int Run::setUp()
{
    std::fprintf(stderr, "cmdline: %s\n", fullCommandLine_.c_str());
    logText_ += "sw version: ";
    logText_ += kProgramVersion;
    logText_ += "\n";
    logText_ += getSystemInfo();
    logText_ += "threads: " + std::to_string(settings_.threadCount) + " max " +
                std::to_string(std::thread::hardware_concurrency()) + "\n";
    if (const char* tag = std::getenv("PELORATH_JOB_TAG")) logText_ += std::string("job tag: ") + tag + "\n";

    pool_ = std::make_unique<thread_coop>(getTimer("idle"));
    ctx_.mode = settings_.mode;
    ctx_.tempDir = settings_.tempDir;
    ctx_.commandLine = settings_.commandLine;
    ctx_.pool = pool_.get();

    // Both are read by position; a named pipe would also block the open.
    const auto seekable = [](const std::string& path, const char* role) {
        const char* kind = nonRegularFileKind(path.c_str());
        if (kind)
            std::fprintf(stderr, "Cannot use %s as %s: it is %s, and a file read by position must be a regular file\n",
                         path.c_str(), role, kind);
        return !kind;
    };
    if (!settings_.referencePath.empty() && !seekable(settings_.referencePath, "reference")) return 1;
    for (const std::string& in : settings_.inputs)
        if (!seekable(in, "input")) return 1;

    try {
        if (!settings_.referencePath.empty()) {
            settings_.reference = std::make_unique<FAHandle>(settings_.referencePath.c_str());
            ctx_.reference = settings_.reference.get();
        }
        if (!settings_.inputs.empty()) {
            std::vector<std::string>& sizes = summary_["input file size"];
            for (const std::string& in : settings_.inputs) sizes.push_back(std::to_string(fileSize(in.c_str())));
            ReadSourceOpener open = readSourceOpener();
            settings_.reads = open ? open(settings_) : ReadCacheSource::open(settings_);
            ctx_.reads = settings_.reads.get();
        }
        if (settings_.mode != kModeNonTraversal) {
            if (settings_.reference) {
                settings_.reference->getContigs(contigs_, contigIndex_);
                if (settings_.reads && settings_.reads->checkContigs(contigs_) < 0) return 1;
            } else {
                contigs_ = settings_.reads->contigs();
                for (size_t i = 0; i < contigs_.size(); ++i) contigIndex_.emplace(contigs_[i].name, static_cast<int>(i));
            }
            contigIndex_[kNoCoor] = static_cast<int>(contigs_.size());
            contigs_.push_back(Contig{kNoCoor, 0, 0});
            if (!loadIntervals(&contigs_)) return 1;
            // A region on a contig the run does not know would select
            // nothing, and the run would end in an empty success: refused,
            // naming the contig.
            const char* against = settings_.reference ? "the reference" : "the input headers";
            if (settings_.intervals && settings_.intervals->checkContigs(contigs_, against) <= 0) {
                std::fprintf(stderr, settings_.reference ? "The contigs in the interval list don't match the reference"
                                                         : "The contigs in the interval list don't match the bam headers");
                return 1;
            }
            const ContigTest isContig = [this](std::string_view n) { return contigIndex_.count(std::string(n)) > 0; };
            for (std::string& arg : shardArgs_)
                if (!parseShardList(arg.data(), settings_.shardList, isContig)) return 1;
            bool shardsKnown = true;
            for (const auto& entry : settings_.shardList) {
                if (contigIndex_.count(entry.first)) continue;
                std::fprintf(stderr, "Contig %s named by --shard is not in %s\n", entry.first.c_str(), against);
                shardsKnown = false;
            }
            if (!shardsKnown) return 1;
            if (!settings_.reads || settings_.reads->countsReads())
                summary_["reads"].push_back(std::to_string(settings_.reads ? settings_.reads->readCount() : 0));
            else
                settings_.countReads = 0;
        } else if (settings_.reference) {
            std::vector<Contig> names;
            std::map<std::string, int> index;
            settings_.reference->getContigs(names, index);
            if (!loadIntervals(&names)) return 1;
        }

        ctx_.intervals = settings_.intervals.get();
        logText_ += "algo:";
        for (const ArgGroup& group : groups_) {
            if (group.end - group.begin < 2) {
                std::fprintf(stderr, "Missing algo name\n");
                return 1;
            }
            optind = 1;
            std::unique_ptr<Algo> algo(createAlgo(ctx_, group.end - group.begin - 1, argv_ + group.begin + 1));
            if (!algo) return 1;
            logText_ += " " + algo->name;
            algos_.push_back(std::move(algo));
        }
        logText_ += "\n";
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        std::fprintf(stderr, "%s\n", exceptionText(error).c_str());
        return exitStatusOf(error);
    }

    if (!settings_.tempDir.empty()) {
        if (!makeJobDir(settings_.tempDir)) return 1;
        jobDirMade_ = true;
    }
    std::fputs(logText_.c_str(), stderr);
    logText_.clear();

    g_runFlag = true;
    for (int i = 0; i < settings_.threadCount; ++i) {
        thread_coop* pool = pool_.get();
        pool_->add_thread([pool] { poolWorker(pool); });
    }
    // Only now does the pool have workers to inflate the inputs ahead.
    if (ReadCache* cache = readCacheOf(ctx_)) cache->setReadAhead(pool_.get());
    if (ReadCache* cache = readCacheOf(ctx_); cache && !readFilters_.empty()) {
        // Every filter gets its init, so each reports its own problems.
        bool ok = true;
        for (auto& filter : readFilters_) {
            try {
                ok = filter->init(cache->header(), settings_.reference.get(), pool_.get()) && ok;
            } catch (const Exception& e) {
                // An unreadable reference, for one: refused like any bad set-up.
                std::fprintf(stderr, "%s\n", e.what());
                ok = false;
            }
        }
        if (!ok) {
            std::fprintf(stderr, "Failed to initialize some read filters\n");
            return 1;
        }
        for (auto& filter : readFilters_) installedFilters_.push_back(filter.get());
        cache->setFilters(readFilters_);
    }

    // Checked before any algo's init, so a refused run touches no output.
    if (!settings_.shardList.empty()) {
        shards_ = settings_.shardList;
        // Copied loci still point at the original map's keys; repoint them.
        for (auto& [name, loci] : shards_)
            for (Locus& l : loci) l.contig = name.c_str();
        mergeLocusMap(shards_);
        std::string message;
        if (!checkShardContiguity(contigs_, shards_, message)) {
            std::fputs(message.c_str(), stderr);
            return 1;
        }
    }

    for (auto& algo : algos_) {
        try {
            algo->init();
        } catch (...) {
            fatalExit(std::current_exception());
        }
    }
    return -1;
}

// The sharded pass. -1 to go on, else the exit status.
int Run::traverse()
{
    bool allIgnore = true;
    for (auto& algo : algos_) allIgnore = allIgnore && algo->ignoreNoCoor();
    if (allIgnore) settings_.skipNoCoor = 1;

    const std::vector<Locus> list = buildTraversalList(contigs_, settings_.intervals.get());
    uint64_t bases = 0;
    std::vector<Shard> pieces = makePieces(list, shards_, bases);
    logText_ += "contig: " + std::to_string(list.size()) + " intervals " + std::to_string(bases) + " bases\n";

    std::vector<Algo*> algos;
    for (auto& algo : algos_) algos.push_back(algo.get());
    const std::exception_ptr failure = runTraversal(std::move(pieces), settings_, contigs_, contigIndex_, algos, *pool_);
    if (failure) fatalExit(failure);
    return -1;
}

int Run::teardown()
{
    // The filters report first: every walker's clone has merged its counts
    // by now, and a report that cannot be written fails the run before any
    // output is put in place.
    bool reported = true;
    for (ReadFilter* filter : installedFilters_) reported = filter->finish() && reported;
    installedFilters_.clear();
    // Each filter named what it could not write.
    if (!reported) fatalExit("Failed to finish some read filters", kExitRefused);
    for (auto& algo : algos_) {
        try {
            algo->finish();
        } catch (...) {
            fatalExit(std::current_exception());
        }
    }
    stopPool();
    // The readers of base qualities named the first such reads as they met them.
    if (const int64_t n = bam_take_base_qual_reports())
        std::fprintf(stderr, "Warning: BI/BD fields that are not strings of base qualities, treated as absent: %lld\n",
                     static_cast<long long>(n));
    for (auto& algo : algos_) {
        algo->summary(summary_);
        algo.reset();
    }
    algos_.clear();
    if (settings_.reads) {
        const std::vector<int64_t> dropped = settings_.reads->badCigarDrops();
        for (size_t i = 0; i < dropped.size() && i < settings_.inputs.size(); ++i)
            if (dropped[i] != 0)
                std::fprintf(stderr, "Warning: %s: %lld reads left out for a bad CIGAR (badCigar in a read_flag_mask)\n",
                             settings_.inputs[i].c_str(), static_cast<long long>(dropped[i]));
    }
    settings_.reads.reset();
    if (settings_.reference) CramRef::releaseFor(settings_.reference.get());
    settings_.reference.reset();
    settings_.intervals.reset();
    removeJobDir();

    for (const auto& [key, values] : summary_) {
        std::fprintf(stderr, "%s:", key.c_str());
        for (const std::string& v : values) std::fprintf(stderr, " %s", v.c_str());
        std::fprintf(stderr, "\n");
    }
    char* report = nullptr;
    size_t reportLen = 0;
    if (FILE* mem = open_memstream(&report, &reportLen)) {
        reportTimers(mem, false);
        std::fclose(mem);
        logText_.append(report, reportLen);
        std::free(report);
    }
    std::fputs(logText_.c_str(), stderr);
    std::fflush(stderr);
    pool_.reset();
    return 0;
}

} // namespace

void printUsage(const char* program, const OptionSet& options)
{
    std::fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
    options.usage(stderr, "\nOptions:\n");
    std::fprintf(stderr, "\nFor algo or other help information, type\n");
    for (const std::string& topic : listHelpTopics(false)) std::fprintf(stderr, "  driver --help %s\n", topic.c_str());
}

int exitStatusOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ExitStatusError& e) {
        return e.status();
    } catch (const InternalError&) {
        return kExitFault;
    } catch (const Exception&) {
        // Every refusal of ours: also those added later, by their kind alone.
        return kExitRefused;
    } catch (...) {
        // The standard library's (memory exhausted, an index out of range)
        // and anything else: the program's fault, not the input's.
        return kExitFault;
    }
}

int driverMain(int argc, char** argv)
{
    catchStopSignals();
    // One run, one set of inputs: a table read at set-up is as much an input
    // as the reads, and no output may replace it.
    keepClosedInputs(true);
    // What an earlier run in this process planned and wrote is not this run's.
    forgetRunPaths();
    int status;
    {
        Run run(argc, argv);
        status = run.main();
    }
    while (g_stopping) ::pause(); // ended by the signal thread
    // A refused run leaves nothing it created behind.
    if (status != 0) removeCreatedFiles();
    // The run is over: a later one in this process (tests) starts afresh.
    forgetRunPaths();
    keepClosedInputs(false);
    return status;
}

namespace {
ReadSourceOpener g_opener = nullptr;
}

void setReadSourceOpener(ReadSourceOpener opener)
{
    g_opener = opener;
}

ReadSourceOpener readSourceOpener()
{
    return g_opener;
}
