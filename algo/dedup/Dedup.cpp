/*
 * Marks, removes or lists duplicate reads shard by shard, finding them from score files or a given
 * list of read names; it can also run the score pass through a LocusCollector or merge partial
 * metrics. The constructor settles the mode, init opens outputs and filters, and each walker gets
 * an Engine whose begin, exec and done turn one shard into a Result. merge adds the Results to the
 * owner's counters, histograms and outputs, and finish prints, writes the metrics and commits the
 * name list. Engines work on their own clones and counters, so owner state changes only in merge,
 * finish and the UMI statistics that release adds under a lock.
 */
#include "algo/dedup/Dedup.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/dedup/UmiOptions.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/filters/StringSet.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/bam.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// Which nested algo an option is passed on to: the read writer (writerArgs), the LocusCollector
// (scoreArgs), or neither.
enum class Forward { kNone, kWriter, kScore };

struct Row {
    OptionSpec spec;
    Forward forward;
};

// Hidden rows (null help) are accepted but left out of the usage.
const OptionSpec kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"clip", 1, 0, nullptr},
    {"fun", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"metrics", 1, 0, "Output dedup metrics file"},
    {"optical_dup_pix_dist", 1, 0, "Optical duplicate distance (default: 100)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"optical_dup_histogram", 0, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"fixmate", 0, 0, nullptr},
    {"fixisize", 0, 0, nullptr},
    {"score_info", 1, 0, "Input score info file, output from algo LocusCollector"},
    {"output_dup_read_name", 0, 0, "Output duplicated read name in output"},
    {"dup_read_name", 1, 0, "Input file for duplicated read name"},
    {"consensus", 0, 0, "consensus-dedup mode"},
    {"umi_tag", 1, 0, "umi tag name (default: \"\")"},
    {"umi_ecc_dist", 1, 0, "umi error correction edit distance (default: 1)"},
    {"umi_min_reads", 1, 0, nullptr},
    {"umi_group_size_tag", 1, 0, nullptr},
    {"umi_min_base_qual", 1, 0, nullptr},
    {"umi_polish_sc", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Passing on does not replace parsing here: readahead, for one, goes to scoreArgs and is also
// stored in the params. The rfind from position 0 is a prefix test, so every umi_ option goes to
// the score pass.
Forward forwardOf(const std::string& opt)
{
    if (opt == "bam_compression" || opt == "output_format" || opt == "cram_write_options") return Forward::kWriter;
    if (opt == "readahead" || opt == "readbehind" || opt == "fun" || opt == "pair_start_dist_thr" ||
        opt == "block_size" || opt == "score_info_reduce" || opt == "consensus" || opt == "debug" ||
        opt.rfind("umi_", 0) == 0)
        return Forward::kScore;
    return Forward::kNone;
}

int32_t intOption(const std::string& algo, const std::string& option, const char* text)
{
    int32_t value = 0;
    if (!text || !parseIntStrict(text, INT_MIN, INT_MAX, value))
        throw InvalidArgument(algo + ": invalid " + option + " value " + (text ? text : "") + ", an integer expected");
    return value;
}

bool endsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    // The size test comes first because s.size() - n would wrap around for a string shorter than
    // the suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// argv-style view of a list of strings (the strings must outlive it).
struct ArgVector {
    explicit ArgVector(std::vector<std::string>& args)
    {
        // The pointers lead into the strings themselves, so the list must not be changed while the
        // view is in use.
        for (std::string& a : args) ptrs.push_back(a.data());
        // An argv ends with a null pointer, which argc leaves out of its count.
        ptrs.push_back(nullptr);
    }
    int argc() const { return int(ptrs.size()) - 1; }
    char** argv() { return ptrs.data(); }
    std::vector<char*> ptrs;
};

constexpr size_t kCopyChunk = 16384;
// 10 MiB (10 x 1024 x 1024), given to StringMdbSet when the name list is written as a .db file.
constexpr size_t kNameDbMapSize = 0xA00000;

} // namespace

// ---- options ---------------------------------------------------------------------

void DedupOptions::settleWindow()
{
    // The look-ahead is settled first because the look-behind is derived from it: with neither
    // given they become 600 and 1200, and --readahead 1000 alone gives 1000 and 2000. A given
    // look-behind of zero or less is replaced too. Engine::exec lags by the look-ahead, so the
    // factor of two leaves one full look-ahead of reads before the region it handles.
    if (params.readahead <= 0) params.readahead = 600;
    if (!readbehindGiven || params.readbehind <= 0) params.readbehind = 2 * params.readahead;
}

std::string DedupOptions::readNameFilterParams() const
{
    // Files a and b give read_name_file=a|b,exclude=true. With exclude=true the filter rejects the
    // listed reads, which is how processRegion recognises them. init cuts this same prefix and
    // suffix off again for its error message, so the two places must change together.
    std::string joined;
    for (const std::string& p : dupReadName) joined += (joined.empty() ? "" : "|") + p;
    return "read_name_file=" + joined + ",exclude=true";
}

// Builds three things in one pass: this algo's own settings, and an argument list each for the
// writer and the score pass. Both lists start with the algo's name, as an argv does, and end with
// the positional arguments. Checks that depend on the run mode are left to the constructor.
DedupOptions parseDedupOptions(const std::string& name, int argc, char** argv)
{
    DedupOptions o;
    OptionSet set(kOptions);
    o.writerArgs.push_back(name);
    o.scoreArgs.push_back(name);
    int index = 0;
    for (int c; (c = set.parse(argc, argv, &index)) != -1;) {
        // parse gives 0 for a known long option and sets index to its row; other values apart from
        // the closing -1 are refused.
        if (c != 0) throw InvalidArgument(name + ": invalid option " + (optind > 0 ? argv[optind - 1] : ""));
        const OptionSpec& row = set.rows()[size_t(index)];
        const std::string opt = row.name;
        const char* arg = optarg;
        const Forward fw = forwardOf(opt);
        if (fw != Forward::kNone) {
            auto& list = fw == Forward::kWriter ? o.writerArgs : o.scoreArgs;
            // An option with a value is passed on as two arguments, a plain flag as one.
            list.push_back("--" + opt);
            if (row.hasArg) list.push_back(arg ? arg : "");
        }
        if (opt == "clip") {
            o.params.clip = intOption(name, opt, arg);
        } else if (opt == "fun") {
            const std::string f = arg;
            if (f == "dedup") o.function = DedupOptions::kMark;
            else if (f == "fixmate") o.function = DedupOptions::kFixmate;
            else if (f == "score_info") o.function = DedupOptions::kScoreInfo;
            else throw InvalidArgument("Dedup: unknown function " + f);
        } else if (opt == "merge") {
            o.merge = true;
        } else if (opt == "metrics") {
            o.metricsPath = arg;
        } else if (opt == "optical_dup_pix_dist") {
            o.opticalDistance = intOption(name, opt, arg);
        } else if (opt == "pair_start_dist_thr") {
            o.params.pair_start_dist_thr = intOption(name, opt, arg);
        } else if (opt == "readahead") {
            o.params.readahead = intOption(name, opt, arg);
        } else if (opt == "readbehind") {
            o.params.readbehind = intOption(name, opt, arg);
            o.readbehindGiven = true;
        } else if (opt == "optical_dup_histogram") {
            o.opticalHistogram = true;
        } else if (opt == "rmdup") {
            o.rmdup = 1;
        } else if (opt == "fixmate") {
            o.fixmate = 1;
        } else if (opt == "fixisize") {
            o.fixisize = 1;
        } else if (opt == "score_info") {
            o.scoreInfo.push_back(arg);
        } else if (opt == "output_dup_read_name") {
            o.outputDupReadName = true;
        } else if (opt == "dup_read_name") {
            o.dupReadName.push_back(arg);
        } else if (opt == "debug") {
            o.debug = intOption(name, opt, arg);
        } else if (opt == "score_info_reduce") {
            (void)intOption(name, opt, arg);
        } else if (opt == "consensus" || opt.rfind("umi_", 0) == 0) {
            // Only the names are kept: the values travel in scoreArgs, and the constructor refuses
            // these options when it is to mark duplicates.
            o.umiOptions.push_back(opt);
        }
        // block_size: only forwarded.
    }
    // --fun fixmate gives 2, or 3 together with --fixmate. Later code only tests for non-zero, so
    // either way of asking turns the repair on.
    if (o.function == DedupOptions::kFixmate) o.fixmate += 2;
    // A read-name list overrides whatever --fun chose, so this has to follow the option loop.
    if (!o.dupReadName.empty()) o.function = DedupOptions::kReadName;
    // The two masks differ by 0x204, the SAM bits for unmapped (0x4) and QC-fail (0x200): with
    // fixmate on, neither bit is in the mask. Secondary (0x100) and supplementary (0x800) are in
    // both.
    o.mask = o.fixmate ? 0x20900 : 0x20B04;
    o.params.nameOrder = o.outputDupReadName ? 1 : 0;
    // The option's number was only checked and passed on in scoreArgs; this algo's own params keep
    // 0.
    o.params.score_info_reduce = 0;
    // The first positional argument is the output. More are allowed only with --merge, where they
    // are the partial files to read.
    for (int i = optind; i < argc; ++i) o.positional.push_back(argv[i]);
    if (o.positional.empty()) throw InvalidArgument(name + ": missing output file");
    if (!o.merge && o.positional.size() > 1) throw InvalidArgument(name + ": extra argument after output");
    // A name list written while reads are marked by a name list would only
    // copy that list back.
    if (o.outputDupReadName && !o.dupReadName.empty())
        throw InvalidArgument(name + ": --output_dup_read_name and --dup_read_name are exclusive");
    for (const std::string& p : o.positional) {
        o.writerArgs.push_back(p);
        o.scoreArgs.push_back(p);
    }
    return o;
}

// ---- Dedup -----------------------------------------------------------------------

Dedup::Result::~Result()
{
    // merge sets a pointer to null when it passes the part on, so only parts that never reached
    // their algo are freed here.
    delete writerPart;
    delete scorePart;
}

// Chooses the mode and leaves the members of the other modes empty; later methods test those
// members rather than the mode. The score pass has only collector_, the name list has no writer_,
// marking by name has filters but no score files, and a metrics merge has just counters and
// library names.
Dedup::Dedup(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    modes |= 1u << kModeSharded | 1u << kModeNonTraversal;
    if (ctx.intervals) throw InvalidArgument(name + ": interval not supported.");
    commandLine = buildCommandLine(ctx.commandLine, argc, argv);
    if (showUsage("Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                  "         --algo %s --score_info score.txt[.gz] [algo_options] output.bam\n\n",
                  OptionSet(kOptions)))
        return;
    options = parseDedupOptions(name, argc, argv);

    if (ctx.mode == kModeNonTraversal) {
        // Without reads the only work is the merge of partial metrics.
        if (!options.merge) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
        // In a merge the first positional argument is the metrics file to write and the rest are
        // the parts. The sums go straight into counters and the library names, and finish writes
        // them out like those of a normal run.
        options.metricsPath = options.positional[0];
        if (options.positional.size() < 2) throw InvalidArgument("Dedup: no partial files for merge");
        const std::vector<std::string> parts(options.positional.begin() + 1, options.positional.end());
        planOutput(name + " output", options.metricsPath);
        for (const std::string& p : parts) planInput(name + " --merge", p);
        mergePartialMetrics(parts, counters, libraries.names);
        return;
    }
    if (options.merge) throw InvalidArgument("Dedup: --merge must not have input reference or bam files");
    ReadCache* cache = readCacheOf(ctx);
    if (!cache) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
    // Settled before any engine exists, since begin and exec subtract and add these distances
    // without checking them.
    options.settleWindow();
    for (const std::string& p : options.scoreInfo) planInput(name + " --score_info", p);
    for (const std::string& p : options.dupReadName) planInput(name + " --dup_read_name", p);
    // The score pass's collector names its own output.
    if (options.outputDupReadName || options.function != DedupOptions::kScoreInfo)
        planOutput(name + " output", options.positional[0]);
    if (!options.metricsPath.empty()) planOutput(name + " --metrics", options.metricsPath);

    // A name list replaces the read output, so that mode gets neither writer nor collector. In the
    // score pass the collector does all the work and the constructor stops there.
    if (!options.outputDupReadName) {
        if (options.function == DedupOptions::kScoreInfo) {
            ArgVector args(options.scoreArgs);
            collector_ = std::make_unique<LocusCollector>(ctx, args.argc(), args.argv());
            return;
        }
        ArgVector args(options.writerArgs);
        writer_ = std::make_unique<ReadWriterAlgo>(ctx, args.argc(), args.argv());
        // The writer was built from the shortened argument list, so it is given the full command
        // line here.
        writer_->commandLine = commandLine;
    }
    buildLibraryMap(*cache->header(), libraries);

    // Marking by name needs no scores, and the owner's counters stay empty.
    if (options.function == DedupOptions::kReadName) {
        if (!options.scoreInfo.empty())
            throw InvalidArgument(name + ": --score_info and --dup_read_name are exclusive\n");
        return;
    }
    if (options.scoreInfo.empty()) throw InvalidArgument("Dedup: missing score_info file");
    // Without a metrics file the distance becomes -1, even if the option gave another value.
    if (options.metricsPath.empty()) options.opticalDistance = -1;
    if (!options.umiOptions.empty()) {
        // Marking takes its UMI settings from the score file alone.
        std::sort(options.umiOptions.begin(), options.umiOptions.end());
        // Sorted so that the message names the same option whatever order they were given in; with
        // umi_tag and consensus it is consensus.
        throw InvalidArgument(name + ": unknown option " + options.umiOptions.front());
    }
    for (const std::string& path : options.scoreInfo) scoreFiles_.push_back(std::make_unique<VCFCache>(path));
    // One entry per library; Engine::makeRecord finds the entry through the read group's library
    // index.
    counters.assign(libraries.names.size(), DedupCounters());
    histograms.assign(libraries.names.size(), LocusStat());
    readScoreFileHeader();
}

Dedup::~Dedup() = default;

// Takes the UMI setup from the first score file alone. umi_ is made only when the header holds a
// umi_tag or a consensus model; otherwise it stays null and the engines do plain marking.
void Dedup::readScoreFileHeader()
{
    const std::string& path = options.scoreInfo.front();
    {
        IOHandlePtr in(openIOHandleByContent(path.c_str()));
        // The expected text is exactly 16 characters long; the 17th byte stays zero and ends the
        // string.
        char head[17] = {};
        if (!in || in->read(head, 16) != 16 || std::strncmp(head, "##fileformat=VCF", 16) != 0)
            throw RuntimeError("Dedup: score info file " + path +
                               " does not begin with a VCF header; give the file LocusCollector wrote");
        (void)in->close();
    }
    VCFHeader header;
    (void)scoreFiles_.front()->readHeader(header); // a score file has no FORMAT column
    std::map<std::string, std::string> umiOptions;
    size_t cursor = 0;
    if (const char* value = header.getLine("umi_options", cursor)) {
        std::fprintf(stderr, "umi_options: %s\n", value);
        // The line holds key=value pairs separated by commas, for example
        // umi_ecc_dist=1,umi_min_reads=2.
        parseOptionMap(value, ",", "=", umiOptions);
    }
    auto option = [&](const char* key) -> const std::string* {
        auto it = umiOptions.find(key);
        return it == umiOptions.end() ? nullptr : &it->second;
    };
    // Checked as the score pass checked them when it wrote the file.
    auto checked = [&](const char* key, int32_t* value) {
        // Dereferences option(key), so number and tag may be called only for a key already found
        // in the line.
        if (const char* problem = umiOptionProblem(key, *option(key), value))
            throw InvalidArgument(name + ": invalid " + key + " value " + *option(key) + " in the umi_options of " +
                                  path + ", " + problem);
    };
    auto number = [&](const char* key) {
        int32_t v = 0;
        checked(key, &v);
        return v;
    };
    auto tag = [&](const char* key) {
        checked(key, nullptr);
        return *option(key);
    };
    // Either a consensus model or a tag is enough to go on; a model without a tag leaves umi_tag
    // empty further down.
    consensus_ = hasConsensusModel(header);
    if (!option("umi_tag") && !consensus_) return;

    if (options.outputDupReadName || !options.dupReadName.empty())
        throw InvalidArgument(name + ": dup by read name and consensus mode are exclusive\n");
    if (consensus_) {
        std::fprintf(stderr, "Dedup is in consensus mode (reference required)\n");
        if (!context.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    } else {
        std::fprintf(stderr, "Dedup is in non-consensus mode with umi_tag\n");
    }
    umi_ = std::make_unique<UmiContext>(readCacheOf(context)->header());
    umi_->name = name;
    umi_->tempDir = context.tempDir;
    // Without a temp directory of the run, the output's own is used: out/x.bam gives out, and a
    // plain x.bam gives the current directory.
    if (umi_->tempDir.empty()) {
        const std::string& out = options.positional[0];
        const size_t slash = out.find_last_of("/\\");
        umi_->tempDir = slash == std::string::npos ? "." : out.substr(0, slash);
    }
    umi_->param.umi_tag = option("umi_tag") ? tag("umi_tag") : "";
    if (option("umi_ecc_dist")) umi_->eccDist = number("umi_ecc_dist");
    if (option("umi_group_size_tag")) umi_->param.group_size_tag = tag("umi_group_size_tag");
    if (option("umi_min_reads")) umi_->param.min_reads = number("umi_min_reads");
    if (option("umi_min_base_qual")) umi_->param.min_base_qual = number("umi_min_base_qual");
    if (option("umi_polish_sc")) umi_->polishMode = number("umi_polish_sc");
    umi_->rmdup = options.rmdup;
    umi_->debug = options.debug;
    umi_->loadModelsFromHeader(header);
    // Overrides a umi_polish_sc read just above. A non-zero mode makes processRegion load
    // reference bases, and the reference was only checked for consensus mode.
    if (!consensus_) umi_->polishMode = 0;
}

// Opens things in the order in which failure is cheapest: the metrics path is tried before the
// writer and the name list are set up, and all of it happens before reads are processed.
void Dedup::init()
{
    Algo::init();
    if (collector_) collector_->init();
    // Fail before the traversal when the metrics cannot be written; the
    // probe leaves nothing behind and an existing file untouched.
    if (!options.metricsPath.empty() && context.mode != kModeNonTraversal) {
        try {
            AtomicOutput probe(options.metricsPath);
            probe.abandon();
        } catch (const Exception&) {
            throw RuntimeError("Dedup: cannot open file " + options.metricsPath + ", " +
                               std::strerror(errno ? errno : EACCES));
        }
    }
    // A metrics merge has no reads, so there is nothing else to open.
    if (context.mode == kModeNonTraversal) return;
    if (writer_) writer_->init();

    if (options.outputDupReadName) {
        const std::string& path = options.positional[0];
        try {
            // The names are written to nameOutput_.path(), and finish commits the file only once
            // it is closed without error.
            nameOutput_ = AtomicOutput(path);
        } catch (const Exception&) {
            throw RuntimeError("Dedup: cannot open file " + path + ", " + std::strerror(errno ? errno : EACCES));
        }
        // The ending of the output name picks the form: .db gives a database, anything else plain
        // text with one name per line.
        if (endsWith(path, ".db")) {
            nameDb_ = std::make_unique<StringMdbSet>(nameOutput_.path().c_str(), "w", kNameDbMapSize);
        } else {
            nameFile_.reset(openIOHandle(nameOutput_.path().c_str(), "w"));
            if (!nameFile_) throw RuntimeError("Dedup: cannot open file " + path + ", " + std::strerror(errno));
        }
    }
    if (options.function == DedupOptions::kReadName) {
        const std::string params = options.readNameFilterParams();
        // Strips the parameter text back to the bare file names for the error message.
        std::string joined = params.substr(std::strlen("read_name_file="));
        joined = joined.substr(0, joined.size() - std::strlen(",exclude=true"));
        ReadFilterBuilder* builder = findReadFilterBuilder("ReadNameFilter");
        if (!builder) std::fprintf(stderr, "Unknown ReadFilter %s\n", "ReadNameFilter");
        std::unique_ptr<ReadFilter> filter;
        try {
            if (builder) filter = builder->create("ReadNameFilter", params.c_str());
        } catch (const Exception&) {
            // A failed create is treated like a missing builder: both leave the filter null and
            // end in the same message below.
            filter.reset();
        }
        ReadCache* cache = readCacheOf(context);
        if (!filter || !filter->init(cache->header(), context.reference, context.pool))
            throw InvalidArgument(name + ": Cannot open files " + joined);
        // This copy is a template; each engine clones it with its own reference handle.
        filters_.push_back(std::move(filter));
    }
}

Algo::Engine* Dedup::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this);
}

// Takes the engine back and frees it. Walkers call this at the end of their run, possibly at the
// same time, hence the lock around the shared UMI statistics. It must happen before finish, which
// drops umi_ and collector_.
void Dedup::release(Algo::Engine* engine)
{
    auto* e = static_cast<Engine*>(engine);
    if (umi_ && e->umi()) {
        std::lock_guard<std::mutex> lock(umiMutex_);
        umi_->stats.merge(e->umi()->stats);
    }
    if (collector_ && e->scoreEngine()) {
        try {
            // takeScoreEngine gives up ownership first, so the collector alone frees the inner
            // engine and the delete below does not touch it again.
            collector_->release(e->takeScoreEngine().release());
        } catch (...) {
            // The outer engine is freed on this path too, as the rethrow skips the delete at the
            // end.
            delete e;
            throw;
        }
    }
    delete e;
}

bool Dedup::ignoreNoCoor() const
{
    // The score pass leaves the choice to its collector. The other modes ask for the reads without
    // coordinates, which would otherwise be lost from the output.
    return collector_ ? collector_->ignoreNoCoor() : false;
}

// Called from merge, one shard at a time in collection order, so the text list does not depend on
// which walker finished first.
void Dedup::appendNamePart(const std::string& part)
{
    if (nameDb_) {
        if (!nameDb_->load(part.c_str()))
            throw RuntimeError(format_message("Failed to write to file %s, %s\n", options.positional[0].c_str(),
                                              std::strerror(errno)));
    } else {
        IOHandlePtr in(openIOHandle(part.c_str(), "r"));
        if (!in) throw RuntimeError(format_message("Failed to open file %s: %s\n", part.c_str(), std::strerror(errno)));
        std::vector<char> chunk(kCopyChunk);
        for (;;) {
            const int64_t n = in->read(chunk.data(), chunk.size());
            // A negative count is a read error and zero the end of the part; a short write is
            // treated as a failure too.
            if (n < 0)
                throw RuntimeError(format_message("Failed to read file %s: %s\n", part.c_str(), in->errorText()));
            if (n == 0) break;
            if (nameFile_->write(chunk.data(), size_t(n)) != n)
                throw RuntimeError(format_message("Failed to write to file %s, %s\n",
                                                  options.positional[0].c_str(), nameFile_->errorText()));
        }
        if (in->close() != 0) {
            // A part read to its end; a close failure loses nothing.
        }
    }
    // The part has been copied in full, so it is deleted and taken off the record of created
    // files.
    std::remove(part.c_str());
    forgetCreated(part);
}

void Dedup::merge(const Shard& shard, Algo::Result* result)
{
    // Owns the result from here on, so it is freed on every path, including a throw. A null result
    // comes from an engine that took no part in the shard.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    // When marking by name the owner starts with no counters while the engines hold one per
    // library, so the vector grows at the first result.
    if (counters.size() < r->counters.size()) counters.resize(r->counters.size());
    for (size_t i = 0; i < r->counters.size(); ++i) counters[i] += r->counters[i];
    if (histograms.size() < r->histograms.size()) histograms.resize(r->histograms.size());
    for (size_t i = 0; i < r->histograms.size(); ++i) histograms[i] += r->histograms[i];
    if (writer_ && r->writerPart) {
        // Cleared before the call because the writer takes the part over; otherwise ~Result would
        // free it a second time.
        Algo::Result* part = r->writerPart;
        r->writerPart = nullptr;
        writer_->merge(shard, part);
    }
    if ((nameFile_ || nameDb_) && !r->namePart.empty()) appendNamePart(r->namePart);
    if (collector_ && r->scorePart) {
        Algo::Result* part = r->scorePart;
        r->scorePart = nullptr;
        collector_->merge(shard, part);
    }
}

// Closes the outputs, prints the statistics and writes the metrics. It needs every shard merged,
// because it reports the sums and drops the nested algos and the score files.
void Dedup::finish()
{
    if (collector_) {
        collector_->finish();
        collector_.reset();
    }
    if (writer_) {
        writer_->finish();
        writer_.reset();
    }
    // Marking by name keeps no duplicate statistics, so there is nothing to report.
    if (options.function == DedupOptions::kReadName) return;
    for (size_t lib = 0; lib < counters.size(); ++lib) {
        std::fprintf(stderr, "library %s:\n", lib < libraries.names.size() ? libraries.names[lib].c_str() : "");
        for (int k = 0; k < DedupCounters::kCount; ++k)
            if (counters[lib].v[size_t(k)] != 0)
                std::fprintf(stderr, "%s %ld\n", DedupCounters::kNames[k], long(counters[lib].v[size_t(k)]));
        // After a metrics merge there are counters but no histograms, and this part is skipped.
        if (lib < histograms.size()) {
            const LocusStat& h = histograms[lib];
            long long clusters = 0;
            // Each bin counts clusters, so their sum is the number of clusters, while the number
            // of bins is printed as maxdup.
            for (int32_t b : h.bins) clusters += b;
            std::fprintf(stderr, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n", clusters,
                         long(h.bins.size()), long(counters[lib][DedupCounters::kOpticalDup]));
            if (options.opticalHistogram) {
                std::fprintf(stderr, "optical duplicates histogram:\n");
                // A bin is printed at its lower value: with min 2 and binsize 1, bin 3 shows as 5.
                for (size_t b = 0; b < h.bins.size(); ++b)
                    std::fprintf(stderr, "%f %d\n", h.min + double(b) * h.binsize, h.bins[b]);
            }
        }
    }
    if (!options.metricsPath.empty()) {
        const std::vector<DedupCounters> copy = counters;
        writeDedupMetrics(copy, libraries.names, options.metricsPath, context.mode == kModeSharded, commandLine);
    }
    scoreFiles_.clear();
    if (nameFile_) {
        std::unique_ptr<IOHandle> f = std::move(nameFile_);
        // Flush and close can still report a failed write, so both come before the commit; a throw
        // here leaves the output uncommitted.
        if (f->flush() != 0 || f->close() != 0)
            throw RuntimeError("Dedup: Failed to write to file " + options.positional[0] + ", " + f->errorText());
        f.reset();
        nameOutput_.commit();
    } else if (nameDb_) {
        // The database is closed by the reset, which has to come before its file is committed.
        nameDb_.reset();
        nameOutput_.commit();
    }
    // With a debug level the owner's context prints the run's consensus
    // statistics as it goes.
    umi_.reset();
}

// ---- Engine ----------------------------------------------------------------------

Dedup::Engine::Engine(const AlgoContext& ctx, Dedup* owner) : Algo::Engine(ctx, owner), owner(owner)
{
    if (owner->writer_)
        writer_.reset(static_cast<ReadWriterAlgo::Engine*>(owner->writer_->newEngine(ctx)));
    // In the score pass the engine is only a shell around the collector's engine; it needs no
    // clones, and its counters stay empty.
    if (owner->collector_) {
        scoreEngine_.reset(static_cast<LocusCollector::Engine*>(owner->collector_->newEngine(ctx)));
        return;
    }
    // Score files and filters are cloned per engine, because each walker moves through its own
    // contigs and positions.
    for (auto& f : owner->scoreFiles_) scoreFiles_.push_back(f->clone());
    counters_.assign(owner->libraries.names.size(), DedupCounters());
    histograms_.assign(owner->libraries.names.size(), LocusStat());
    for (auto& f : owner->filters_) filters_.emplace_back(f->clone(ctx.reference));
    if (owner->umi_) umi_ = owner->umi_->copyForEngine();
}

Dedup::Engine::~Engine()
{
    // The record buffer is reused for all reads and freed once here. umiOut_ holds records only if
    // a region failed before they were all written.
    std::free(record_.data);
    for (auto& entry : umiOut_) bam_destroy(entry.first);
    if (nameFile_) {
        // A shard that failed: its part is removed with the run's files.
        (void)nameFile_->close();
    }
}

const MateInfoBase& Dedup::Engine::mates() const
{
    // A mate table set on the owner is shared by all engines, and exec then loads no events.
    // Otherwise the engine uses the table it reloads for each step.
    return owner->mateInfo ? *owner->mateInfo : mateInfo_;
}

void Dedup::Engine::begin()
{
    Algo::Engine::begin();
    if (writer_) writer_->begin();
    if (scoreEngine_) {
        scoreEngine_->begin();
        start = scoreEngine_->start;
        end = scoreEngine_->end;
        return;
    }
    const DedupParams& p = owner->options.params;
    // start and end tell the walker which reads to load around the shard. Shard 10000-20000 with
    // look-ahead 600 and look-behind 1200 asks for 8800-20600. The sums are done in 64 bits so
    // that they stop at 0 and at the 32-bit limit instead of wrapping.
    start = uint32_t(std::max<int64_t>(0, int64_t(context->shard.start) - p.readbehind));
    end = uint32_t(std::min<int64_t>(UINT32_MAX, int64_t(context->shard.end) + p.readahead));
    // done copies the counters into each result, so values left from the last shard would be added
    // twice.
    for (auto& c : counters_) c = DedupCounters();
    for (auto& h : histograms_) h.reset();
    for (auto& f : scoreFiles_) f->setContig(context->shard.contig);
    namePart_.clear();
}

// Handles a region that lags the loaded step by the look-ahead, so that reads on both sides are at
// hand. With look-ahead 600 and look-behind 1200, step 12000-13000 of shard 10000-20000 fetches
// 10800-13000 and handles 11400-12400. The next step goes on at 12400, and the last one fetches to
// 20600 and catches up to 20000. The regions thus cover the shard without gap or overlap.
void Dedup::Engine::exec(uint32_t from, uint32_t to)
{
    const DedupParams& p = owner->options.params;
    auto below = [](uint32_t x, int32_t d) { return uint32_t(std::max<int64_t>(0, int64_t(x) - d)); };
    // Tells the walker how far back the next step reaches: reads before this position are no
    // longer needed.
    start = below(to, p.readbehind);
    if (scoreEngine_) {
        scoreEngine_->exec(from, to);
        start = scoreEngine_->start;
        return;
    }
    const bool last = to >= context->shard.end;
    const uint32_t fetchStart = below(from, p.readbehind);
    const uint32_t fetchEnd = last ? uint32_t(std::min<int64_t>(UINT32_MAX, int64_t(to) + p.readahead)) : to;
    reads_.clear();
    if (ReadCache* cache = readCacheOf(*context)) cache->fetch(fetchStart, fetchEnd, 0, reads_);
    // Without reads nothing would look up a mate, so the score files are left alone.
    if (!scoreFiles_.empty() && !reads_.empty() && !owner->mateInfo) {
        // Fetched reads can begin before fetchStart, so the events are loaded from the leftmost
        // read start; unmapped positions below 0 do not count.
        uint32_t lo = fetchStart;
        for (const Read* r : reads_)
            if (r->pos >= 0) lo = std::min(lo, uint32_t(r->pos));
        // Cleared once, then filled from all the score files, so the mate table sees them as a
        // single list.
        events_.clear();
        for (auto& f : scoreFiles_) {
            f->load(lo, fetchEnd);
            f->getEvents(lo, fetchEnd, events_);
        }
        mateInfo_.reload(events_, context->pool);
    }
    const uint32_t lo = std::max(below(from, p.readahead), context->shard.start);
    const uint32_t hi = last ? to : below(to, p.readahead);
    // Early short steps may end within the look-ahead of the shard's start. They handle nothing,
    // and a later step starts again from the shard's start.
    if (lo < hi) processRegion(lo, hi);
}

void Dedup::Engine::makeRecord(Read* read, bool duplicate, bool applyFix)
{
    // Fills the one shared record, which the next call overwrites; a caller that wants to keep it
    // must copy it, as writeUmiRegion does.
    read->toBam(&record_);
    if (duplicate) record_.flag = uint16_t(record_.flag | 0x400);
    if (applyFix && owner->options.fixmate) {
        auto it = fixes_.find(read);
        if (it != fixes_.end()) {
            // A read without a known read group counts for library 0.
            const int lib = read->source && size_t(read->source->index) < owner->libraries.ofReadGroup.size()
                                ? owner->libraries.ofReadGroup[size_t(read->source->index)]
                                : 0;
            DedupCounters& c = counters_[size_t(lib)];
            // The bits are compared before they are replaced, so only real changes are counted:
            // 0x8 is mate unmapped, 0x20 mate reversed. A record flag 0x441 with a wanted 0x20
            // counts one error in kRErrors and becomes 0x461, still marked as a duplicate.
            const uint16_t want = uint16_t(it->second.flag);
            if ((want ^ record_.flag) & 0x8) ++c[DedupCounters::kUErrors];
            if ((want ^ record_.flag) & 0x20) ++c[DedupCounters::kRErrors];
            // Only the mate bits are repaired; the duplicate mark stays.
            record_.flag = uint16_t((record_.flag & ~0x28u) | (want & 0x28u));
            if (owner->options.fixisize && it->second.isize != record_.isize) {
                record_.isize = it->second.isize;
                ++c[DedupCounters::kIsizeErrors];
            }
        }
    }
}

void Dedup::Engine::writeRecord(Read* read, bool duplicate, bool applyFix)
{
    makeRecord(read, duplicate, applyFix);
    writeBam(&record_);
}

void Dedup::Engine::writeBam(bam1_t* record)
{
    if (writer_->write(record) < 0)
        throw RuntimeError(format_message("%s: Failed to write to %s: %s\n", owner->name.c_str(),
                                          writer_->writerPath().c_str(), writer_->writerError()));
}

void Dedup::Engine::writeNames()
{
    if (names_.empty()) return;
    // Sorted, so that the output does not depend on hashing or threads.
    std::sort(names_.begin(), names_.end());
    // Drops repeats within this region only; a name found again in another region is written
    // again.
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    // The part is opened at the first names, so a shard without duplicates makes no file, and
    // merge sees an empty namePart. It then stays open across the shard's regions until done
    // closes it.
    if (!nameFile_) {
        namePart_ = tempfile(owner->options.positional[0], 0);
        nameFile_.reset(openIOHandle(namePart_.c_str(), "w"));
        if (!nameFile_)
            throw RuntimeError(format_message("%s: Cannot open file %s: %s\n", owner->name.c_str(), namePart_.c_str(),
                                              std::strerror(errno)));
    }
    std::string text;
    for (std::string_view n : names_) text.append(n).push_back('\n');
    if (nameFile_->write(text.data(), text.size()) != int64_t(text.size()))
        throw RuntimeError(format_message("%s: Cannot write file %s: %s\n", owner->name.c_str(), namePart_.c_str(),
                                          nameFile_->errorText()));
    names_.clear();
}

// Decides the fate of each read that belongs to the region and passes it to the writer or the name
// list. The other fetched reads serve only as context for finding duplicates.
void Dedup::Engine::processRegion(uint32_t regionStart, uint32_t regionEnd)
{
    const uint32_t outStart = firstNewPosition(context->shard, regionStart);
    // A read belongs here if it starts from outStart up to regionEnd and reaches past regionStart.
    // Without this test the reads of the look-behind would be written again by each step.
    auto handled = [&](const Read* r) {
        return r->pos >= 0 && uint32_t(r->pos) >= outStart && uint32_t(r->pos) < regionEnd && r->end > 0 &&
               uint32_t(r->end) > regionStart;
    };
    const DedupOptions& o = owner->options;
    if (o.function == DedupOptions::kReadName) {
        for (Read* r : reads_) {
            if (!handled(r)) continue;
            // The filter excludes the listed names, so a null answer means the read is on the
            // list.
            const bool listed = applyFilters(r) == nullptr;
            if (listed && o.rmdup) continue;
            writeRecord(r, listed, false);
        }
        return;
    }
    if (o.function == DedupOptions::kFixmate) {
        // The fixes are keyed by read pointer and those of the last region are stale, so they are
        // cleared before each use.
        fixes_.clear();
        fixMates(o.params, mates(), outStart, regionStart, regionEnd, reads_, o.mask, fixes_);
        for (Read* r : reads_)
            if (handled(r)) writeRecord(r, false, true);
        return;
    }
    dups_.clear();
    if (o.fixmate) fixes_.clear();
    // In UMI mode 0x904 leaves the mask, that is unmapped, secondary and supplementary: 0x20B04
    // becomes 0x20200.
    uint32_t mask = o.mask;
    if (umi_) {
        // Unmapped, secondary and supplementary reads join the families.
        mask &= ~0x904u;
        if (umi_->polishMode != 0) {
            // Finds the stretch that covers all reads with their soft clips: a read at 100 with 5
            // clipped bases in front reaches back to 95. Without reads the start values stay
            // crossed, and the test below loads nothing.
            int64_t lo = INT64_MAX, hi = INT64_MIN;
            for (const Read* r : reads_) {
                uint32_t lead = 0, trail = 0;
                r->getSoftClips(lead, trail);
                lo = std::min<int64_t>(lo, std::max<int64_t>(0, int64_t(r->pos) - lead));
                hi = std::max<int64_t>(hi, int64_t(r->end) + trail);
            }
            if (lo < hi) umi_->loadReferenceWindow(*context->reference, context->shard.contig, lo, hi);
        }
    }
    DuplicateMarker::Step step;
    step.params = &o.params;
    step.mates = &mates();
    step.start = outStart;
    step.from = regionStart;
    step.end = regionEnd;
    step.mask = mask;
    step.libraryOfReadGroup = &owner->libraries.ofReadGroup;
    step.opticalDistance = o.opticalDistance;
    // A null map means no mate repair; makeRecord tests the same option before it looks into
    // fixes_.
    step.fixMap = o.fixmate ? &fixes_ : nullptr;
    step.umi = umi_.get();
    step.consensusOut = umi_ ? &umiOut_ : nullptr;
    step.pool = context->pool;
    // Fills dups_ and adds to the counters and histograms. Duplicates are therefore counted even
    // when --rmdup later leaves them out.
    marker_.markLocusDuplicates(step, reads_, dups_, counters_, histograms_);
    // In UMI mode the marker has put its records into umiOut_, so the plain loop at the end must
    // not write the reads again.
    if (umi_) {
        writeUmiRegion(outStart, regionEnd);
        return;
    }
    if (o.outputDupReadName) {
        for (Read* r : reads_)
            if (handled(r) && dups_.count(r) && r->qname) names_.emplace_back(r->qname);
        writeNames();
        return;
    }
    for (Read* r : reads_) {
        if (!handled(r)) continue;
        const bool dup = dups_.count(r) != 0;
        if (dup && o.rmdup) continue;
        writeRecord(r, dup, true);
    }
}

// Joins the marker's records with the reads still in the duplicate set, sorts them and writes
// them. With --rmdup the duplicates are left out and only the marker's records remain.
void Dedup::Engine::writeUmiRegion(uint32_t outStart, uint32_t regionEnd)
{
    const DedupOptions& o = owner->options;
    // The family members left in the duplicate set, in list order so that
    // equal records keep one order.
    if (!o.rmdup)
        for (Read* r : reads_) {
            if (!dups_.count(r) || r->pos < 0 || uint32_t(r->pos) < outStart || uint32_t(r->pos) >= regionEnd)
                continue;
            makeRecord(r, true, true);
            // Copied because record_ is reused for the next read; umiOut_ owns the copy.
            bam1_t* b = bam_dup(&record_);
            if (!b) throw std::bad_alloc();
            umiOut_.emplace_back(b, r->source);
        }
    std::stable_sort(umiOut_.begin(), umiOut_.end(), [](const auto& a, const auto& b) {
        return bam_compare_full(a.first, b.first, 2, nullptr, nullptr, false, 0) < 0;
    });
    while (!umiOut_.empty()) {
        bam1_t* b = umiOut_.front().first;
        // Written before it is taken off the queue: if the write throws, the record is still in
        // umiOut_ and the destructor frees it.
        writeBam(b);
        umiOut_.pop_front();
        bam_destroy(b);
    }
}

Read* Dedup::Engine::applyFilters(Read* read)
{
    // A read has to pass every filter; the first that rejects it decides.
    for (auto& f : filters_)
        if (!f->filter(read)) return nullptr;
    return read;
}

// Called for each batch of reads without coordinates. They have no position to compare, so they
// are counted and written without looking for duplicates.
void Dedup::Engine::exec_no_coor()
{
    if (scoreEngine_) {
        scoreEngine_->exec_no_coor();
        return;
    }
    reads_.clear();
    if (ReadCache* cache = readCacheOf(*context)) cache->getAll(0, reads_);
    const bool readName = owner->options.function == DedupOptions::kReadName;
    for (Read* r : reads_) {
        if (readName && !applyFilters(r)) continue;
        if (!readName && !counters_.empty()) {
            const int lib = r->source && size_t(r->source->index) < owner->libraries.ofReadGroup.size()
                                ? owner->libraries.ofReadGroup[size_t(r->source->index)]
                                : 0;
            // Each read is counted once, and QC-fail (0x200) wins over unmapped.
            ++counters_[size_t(lib)][(r->flag & 0x200) ? DedupCounters::kQcfail : DedupCounters::kUnmapped];
        }
        // There is no writer when only names are listed, so the reads are just counted.
        if (writer_) writeRecord(r, false, false);
    }
    reads_.clear();
}

Algo::Result* Dedup::Engine::done()
{
    // Held by a smart pointer until the end, so a failing close of the name part also frees the
    // writer's part.
    auto r = std::make_unique<Result>();
    if (writer_) r->writerPart = writer_->done();
    if (nameFile_) {
        // Moving the handle out leaves nameFile_ null, which makes writeNames open a new part for
        // the next shard.
        std::unique_ptr<IOHandle> f = std::move(nameFile_);
        if (f->flush() != 0 || f->close() != 0)
            throw RuntimeError(format_message("%s: Cannot write file %s: %s\n", owner->name.c_str(),
                                              namePart_.c_str(), f->errorText()));
        r->namePart = namePart_;
    }
    if (scoreEngine_) r->scorePart = scoreEngine_->done();
    r->counters = counters_;
    r->histograms = histograms_;
    // Ownership passes to the caller, and from there through the Sharder to merge.
    return r.release();
}

PEL_REGISTER_ALGO(Dedup, "Dedup", "Dedup");
