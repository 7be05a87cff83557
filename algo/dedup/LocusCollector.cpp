/*
 * Turns the reads of each shard into score lines, kept as sorted run files and merged into one
 * output at the end. An engine fetches an overlapping window of reads, writes lines for a range
 * that lags behind the fetch and, in consensus mode, also gathers UMI training counts from the
 * read families there. Engines fill their own buffers and tables; release() brings their runs and
 * counts into the collector under a mutex, and merge() sums their counters. finish() has to follow
 * the last release(), since it merges the runs collected by then and deletes them.
 */
#include "algo/dedup/LocusCollector.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <list>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/dedup/ReadFamilies.h"
#include "algo/dedup/UmiOptions.h"
#include "algo/umi/base/umi.h"
#include "algo/umi/group/BarcodeECC.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadPairing.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// The parser reports a row by its index, and the constructor then picks a branch by the row's
// name. A new row without its own branch falls into the last one, which stores it as a umi_ option
// and so makes --umi_tag compulsory.
const OptionSpec kOptions[] = {
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"fun", 1, 0, "Function (default: score_info)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"fixmate", 0, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {"consensus", 0, 0, "consensus-dedup mode"},
    {"umi_tag", 1, 0, "umi tag name (default: \"\")"},
    {"umi_ecc_dist", 1, 0, "umi error correction edit distance (default: 1)"},
    {"umi_min_reads", 1, 0, nullptr},
    {"umi_group_size_tag", 1, 0, nullptr},
    {"umi_min_base_qual", 1, 0, nullptr},
    {"umi_polish_sc", 1, 0, nullptr},
    {"umi_err_model_mode", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Accepts the whole int range, negatives included; callers replace out-of-range values later where
// they need to. A null text fails like a malformed one and shows as nothing in the message.
int32_t intOption(const std::string& algo, const std::string& option, const char* text)
{
    int32_t value = 0;
    if (!text || !parseIntStrict(text, INT_MIN, INT_MAX, value))
        throw InvalidArgument(algo + ": invalid " + option + " value " + (text ? text : "") + ", an integer expected");
    return value;
}

// A read without a source, or with an index beyond the table, counts as library 0. Without a
// header the table is empty, so all reads share that library.
int32_t libraryOf(const LibraryMap& map, const Read& r)
{
    if (!r.source || size_t(r.source->index) >= map.ofReadGroup.size()) return 0;
    return map.ofReadGroup[size_t(r.source->index)];
}

// Training tables start empty; windows add their sites as they come.
void giveEmptyCounts(UmiContext& umi)
{
    umi.depthCount = std::make_unique<UMI_MODEL::LocusDepthCount>(std::vector<UMI_MODEL::TidInterval>{}, 3);
    umi.alleleCount = std::make_unique<UMI_MODEL::LocusAlleleCount>(std::vector<UMI_MODEL::TidInterval>{});
}

// The duplex counters are added by a call of their own, next to the table's +=.
void addCounts(UMI_MODEL::LocusAlleleCount& into, const UMI_MODEL::LocusAlleleCount& from)
{
    UMI_MODEL::accumulateCounts(into.duplexCounters, from.duplexCounters);
    into += from;
}

} // namespace

// ---- Engine ------------------------------------------------------------------------

LocusCollector::Engine::Engine(const AlgoContext& ctx, LocusCollector* algo)
    : Algo::Engine(ctx, algo), owner(algo),
      buffer(algo->name, algo->outputPath, algo->tempDir, LocusCollector::kSortBufferBytes)
{
    // The engine counts into its own copy with its own empty tables, so no lock is needed until
    // release() adds them to the collector's.
    if (algo->umi) {
        umi = algo->umi->copyForEngine();
        giveEmptyCounts(*umi);
    }
}

// Run files belong to the engine until handOver(). If that never happened they are deleted here,
// and an error from finish() is swallowed because a destructor must not throw.
LocusCollector::Engine::~Engine()
{
    if (handedOver) return;
    try {
        buffer.finish();
    } catch (const std::exception&) {
        // The run files are removed below all the same.
    }
    removeRunFiles(buffer.runs());
}

// Passes ownership of the run files to the caller. The returned table lives inside the engine's
// buffer, so it must be copied before the engine is deleted.
const VcfRunTable& LocusCollector::Engine::handOver()
{
    handedOver = true;
    buffer.finish();
    return buffer.runs();
}

void LocusCollector::Engine::begin()
{
    Algo::Engine::begin();
    const DedupParams& p = owner->params;
    // Computed in 64 bits and clamped, since unsigned arithmetic would wrap near position 0. With
    // readbehind 1200, a shard starting at 500 gives 0, not a huge number.
    start = uint32_t(std::max<int64_t>(0, int64_t(context->shard.start) - p.readbehind));
    end = uint32_t(std::min<int64_t>(UINT32_MAX, int64_t(context->shard.end) + p.readahead));
    counters.clear();
}

void LocusCollector::Engine::exec(uint32_t from, uint32_t to)
{
    const DedupParams& p = owner->params;
    const uint32_t shardStart = context->shard.start;
    const bool last = to >= context->shard.end;
    auto below = [](uint32_t x, int32_t d) { return uint32_t(std::max<int64_t>(0, int64_t(x) - d)); };
    // The next step, if it begins at to, fetches from this same position.
    start = below(to, p.readbehind);
    reads.clear();
    if (ReadCache* cache = readCacheOf(*context)) {
        // Only the last step reads past its own end, as no later step will bring in the reads
        // there.
        const uint32_t fetchEnd = last ? uint32_t(std::min<int64_t>(UINT32_MAX, int64_t(to) + p.readahead)) : to;
        cache->fetch(below(from, p.readbehind), fetchEnd, 0, reads);
    }
    // The processed range trails the fetch by readahead, so reads beyond it are already loaded.
    // With readahead 600, readbehind 1200 and shard [10000, 20000), step 10000-12000 fetches
    // [8800, 12000) and processes [10000, 11400); the last step, 12000-20000, fetches [10800,
    // 20600) and processes [11400, 20000). The ranges join without gap or overlap.
    const uint32_t lo = std::max(below(from, p.readahead), shardStart);
    const uint32_t hi = last ? to : below(to, p.readahead);
    // A step ending less than readahead into the shard has nothing to process yet; its positions
    // fall to the next step.
    if (lo < hi) process(lo, hi);
}

void LocusCollector::Engine::process(uint32_t from, uint32_t to)
{
    if (reads.empty()) return;
    writeScoreLines(context->reads->contigs(), from, to, reads, owner->readMask, owner->params, buffer,
                    owner->fixmate != 0, scratch);
    if (umi) collectTraining(from, to);
}

// Counts the window's training sites, groups its reads into families and lets those families add
// to the same window table, which finally joins the engine's. Reads are filtered here because
// counting and pairing take the list as it is.
void LocusCollector::Engine::collectTraining(uint32_t from, uint32_t to)
{
    masked.clear();
    for (Read* r : reads)
        if (!r->excludedBy(owner->readMask)) masked.push_back(r);
    if (masked.empty()) return;
    thread_coop* pool = context->pool;
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> window = umi->collectLocusCounts(from, to, masked, pool);
    if (!window) return;
    if (umi->barcodeModel) umi->barcodeModel->init(masked.front(), "LocusCollector");

    // Pairing moves mates into paired as neighbours, which is why the loop below advances by two;
    // what stays in single found no mate here.
    std::list<Read*> single(masked.begin(), masked.end()), paired;
    pairReads(single, paired, 0x900); // secondary and supplementary reads stay alone
    const LibraryMap& libraries = owner->libraries;
    pairSigs.clear();
    readSigs.clear();
    for (auto it = paired.begin(); it != paired.end(); std::advance(it, 2)) {
        Read* a = *it;
        Read* b = *std::next(it);
        const int32_t fa = readFivePrime(*a, true), fb = readFivePrime(*b, true);
        // The left end is the one with the smaller 5' position; a stays left on a tie unless it is
        // unmapped. With fa 500 and fb 300, b is left, left5 is 300 and right5 is 500.
        const bool laterLeft = fb < fa || (a->flag & 0x4);
        Read* left = laterLeft ? b : a;
        Read* right = laterLeft ? a : b;
        PairSignature s;
        s.library = libraryOf(libraries, *a);
        s.left5 = laterLeft ? fb : fa;
        s.right5 = laterLeft ? fa : fb;
        // Left forward with right reverse gives 0 | 2 = 2, the one value that passes the test
        // below. For range [1000, 2000), a pair with left5 1990 and right5 2150 is kept, and the
        // range starting at 2000 keeps it too.
        s.orientation = uint8_t(((left->flag & 0x10) ? 1 : 0) | ((right->flag & 0x10) ? 2 : 0));
        // Forward-reverse pairs reaching into the range; right5 is the last
        // base, so a pair ending on the range's first base reaches it.
        if (s.orientation != 2 || !(s.left5 < int64_t(to)) || !(s.right5 >= int64_t(from))) continue;
        s.left = left;
        s.right = right;
        s.mapped = uint8_t(((left->flag & 0x4) ? 0 : 1) | ((right->flag & 0x4) ? 0 : 2));
        s.strand = umiStrandByte(*umi, (left->flag & 0x40) != 0, *left);
        pairSigs.push_back(s);
    }
    // Every unpaired read of the list: a family is kept below when one of
    // its reads reaches into the range, whichever window holds its 5' end.
    for (Read* r : single) {
        // A paired read whose mate is not in the window is left out rather than treated as a
        // single-end read.
        if (r->flag & 0x1) continue;
        const int32_t five = readFivePrime(*r, true);
        ReadSignature s;
        s.library = libraryOf(libraries, *r);
        s.fivePrime = five;
        s.score = readScore(*r);
        s.reverse = (r->flag & 0x10) ? 1 : 0;
        s.mapped = (r->flag & 0x4) ? 0 : 1;
        s.strand = uint8_t(r->flag & 0x40);
        s.read = r;
        readSigs.push_back(s);
    }
    // Sorting puts equal signatures side by side for the family building. Scores are ignored, and
    // pairs were given none above; ties keep their order of arrival.
    std::stable_sort(pairSigs.begin(), pairSigs.end(),
                     [](const PairSignature& x, const PairSignature& y) { return pairSignatureLess(x, y, true, true); });
    std::stable_sort(readSigs.begin(), readSigs.end(),
                     [](const ReadSignature& x, const ReadSignature& y) { return readSignatureLess(x, y, true, true); });
    std::vector<PairedReadCluster> pairFamilies;
    std::vector<SingleReadCluster> singleFamilies;
    buildReadFamilies(pairSigs, readSigs, pairFamilies, singleFamilies);
    // The range holds training sites only of its own, so a family reaching
    // into several ranges adds to each site once.
    std::erase_if(singleFamilies, [&](const SingleReadCluster& f) {
        // Half-open overlap: for range [1000, 2000) a read with end 1001 reaches in, one with end
        // 1000 does not. Pairs had their range test when their signatures were made.
        return std::none_of(f.reads.begin(), f.reads.end(),
                            [&](const Read* r) { return r->pos < int64_t(to) && r->end > int64_t(from); });
    });

    // The families add into the window's table, which then joins the engine's.
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> run = std::move(umi->alleleCount);
    umi->alleleCount = std::move(window);
    try {
        umi->accumLocus(pairFamilies, singleFamilies, pool);
    } catch (...) {
        // Puts the engine's table back before the error travels on, so the counts of earlier
        // windows survive and the partly filled window is dropped.
        umi->alleleCount = std::move(run);
        throw;
    }
    window = std::move(umi->alleleCount);
    umi->alleleCount = std::move(run);
    addCounts(*umi->alleleCount, *window);
}

// The result holds a copy of the counters and is deleted by merge().
Algo::Result* LocusCollector::Engine::done()
{
    auto* r = new Result;
    r->counters = counters;
    return r;
}

// ---- LocusCollector ----------------------------------------------------------------

LocusCollector::LocusCollector(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    OptionSet options(kOptions);
    if (showUsage("Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                  "         --algo %s --fun score_info [algo_options] score.txt[.gz]\n\n",
                  options))
        return;
    if (ctx.intervals) throw InvalidArgument(name + ": interval not supported.");
    bool readbehindGiven = false;
    bool consensus = false;
    bool errModelModeGiven = false;
    int32_t errModelMode = 0;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option " + (optind > 0 ? argv[optind - 1] : ""));
        const std::string opt = options.rows()[size_t(index)].name;
        if (opt == "readahead") {
            params.readahead = intOption(name, opt, optarg);
        } else if (opt == "readbehind") {
            params.readbehind = intOption(name, opt, optarg);
            readbehindGiven = true;
        } else if (opt == "fun") {
            const std::string f = optarg;
            if (f == "score_info") function = 0;
            else if (f == "fixmate") function = 1;
            else throw InvalidArgument(name + ": unknown function " + f);
        } else if (opt == "pair_start_dist_thr") {
            params.pair_start_dist_thr = intOption(name, opt, optarg);
        } else if (opt == "score_info_reduce") {
            params.score_info_reduce = intOption(name, opt, optarg);
        } else if (opt == "fixmate") {
            fixmate = 1;
        } else if (opt == "block_size") {
            // Accepted for older command lines; the sort buffer sets its own size.
        } else if (opt == "debug") {
            debug = intOption(name, opt, optarg);
        } else if (opt == "consensus") {
            consensus = true;
        } else if (opt == "umi_err_model_mode") {
            errModelMode = intOption(name, opt, optarg);
            errModelModeGiven = true;
        } else {
            umiOptions[opt] = optarg ? optarg : ""; // the umi_ options, kept as text
        }
    }
    // The switch sets 1 and the function adds 2, so both together give 3; the code here tests only
    // for nonzero.
    if (function == 1) fixmate += 2;
    // The masks differ by 0x204, the SAM bits for unmapped reads and failed quality checks, so
    // mate fixing keeps those reads.
    readMask = fixmate ? 0x20900 : 0x20B04;
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    if (!ctx.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
    outputPath = argv[optind];
    planOutput(name + " output", outputPath);
    tempDir = ctx.tempDir;
    if (tempDir.empty()) {
        // Without a temp directory the runs go beside the output: "out/score.txt" gives "out", and
        // a bare "score.txt" gives ".".
        const size_t slash = outputPath.find_last_of("/\\");
        tempDir = slash == std::string::npos ? "." : outputPath.substr(0, slash);
    }
    ReadCache* cache = readCacheOf(ctx);
    const ReadFileHeader* header = cache ? cache->header() : nullptr;
    if (header) buildLibraryMap(*header, libraries);
    const auto tag = umiOptions.find("umi_tag");
    if (!umiOptions.empty() && tag == umiOptions.end())
        throw InvalidArgument(name + ": any --umi_xxx option needs to be accompanied by --umi_tag");
    // Checked now, as the marking pass checks them in the score file.
    for (const auto& [key, value] : umiOptions)
        if (const char* problem = umiOptionProblem(key, value))
            throw InvalidArgument(name + ": invalid " + key + " value " + value + ", " + problem);
    if (consensus) {
        if (ctx.mode == kModeSharded)
            throw InvalidArgument(name + ": consensus mode is not supported in sharded mode yet");
        umi = std::make_unique<UmiContext>(header);
        umi->name = name;
        umi->tempDir = tempDir;
        umi->param.umi_tag = tag == umiOptions.end() ? "" : tag->second;
        umi->eccDist = 0; // umi_ecc_dist is for the marking pass
        if (errModelModeGiven) umi->param.err_model_mode = errModelMode;
        umi->debug = debug;
        umi->param.debug = debug;
        // These tables are the totals to which release() adds each engine's counts.
        giveEmptyCounts(*umi);
        umi->init();
    }
    if (params.score_info_reduce < 0) params.score_info_reduce = umi ? 0 : 1;
    if (params.readahead < 1) params.readahead = 600;
    // Must follow the readahead default, from which it is derived: readahead 1000 with no
    // readbehind gives 2000.
    if (!readbehindGiven || params.readbehind < 1) params.readbehind = 2 * params.readahead;
    params.clip = 1;
    params.nameOrder = 0;
    modes |= 1u << kModeSharded;
}

// Cleans up when finish() never ran; after finish() the table is empty and nothing is left to
// remove.
LocusCollector::~LocusCollector()
{
    removeRunFiles(runs_);
}

void LocusCollector::init()
{
    Algo::init();
    // Fail before the traversal when the output cannot be made; the probe
    // leaves nothing behind and an existing file untouched.
    try {
        AtomicOutput probe(outputPath);
        probe.abandon();
    } catch (const Exception&) {
        throw RuntimeError(format_message("%s: Failed to open output file %s\n", name.c_str(), outputPath.c_str()));
    }
}

Algo::Engine* LocusCollector::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this);
}

// Takes the engine over and deletes it on success and on failure alike. handOver() runs before the
// lock, so engines can finish their buffers without waiting for each other; the mutex covers the
// shared run table and the training totals.
void LocusCollector::release(Algo::Engine* engine)
{
    auto* e = static_cast<Engine*>(engine);
    try {
        const VcfRunTable& runs = e->handOver();
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [path, list] : runs) runs_[path] = list;
        if (umi && e->trainingCounts()) addCounts(*umi->alleleCount, *e->trainingCounts());
    } catch (...) {
        delete e;
        throw;
    }
    delete e;
}

void LocusCollector::merge(const Shard&, Algo::Result* result)
{
    auto* r = static_cast<Result*>(result);
    for (const auto& [key, count] : r->counters) counters_[key] += count;
    delete r;
}

// Writes the UMI options and the model into the header, then merges the runs. Run files are
// removed and the table cleared on both paths, so the destructor does not try them again.
void LocusCollector::finish()
{
    for (const auto& [key, count] : counters_) std::fprintf(stderr, "%s %lu\n", key.c_str(), (unsigned long)count);
    VCFHeader header;
    if (!umiOptions.empty()) header.addLine("umi_options", umiOptionsText(umiOptions));
    if (umi) umi->writeModelHeader(header);
    const int threads = context.pool ? int(context.pool->num_threads()) + 1 : 1;
    try {
        mergeSortedRuns(name, context.reads->contigs(), runs_, outputPath, &header, threads, context.pool);
    } catch (...) {
        removeRunFiles(runs_);
        runs_.clear();
        throw;
    }
    removeRunFiles(runs_);
    runs_.clear();
}

// The map fixes the order by key, whatever the command line had: umi_tag=RX and umi_min_reads=2
// become "umi_min_reads=2,umi_tag=RX". No options give an empty text.
std::string LocusCollector::umiOptionsText(const std::map<std::string, std::string>& options)
{
    // Built whole, however long the values are.
    std::string text;
    for (const auto& [key, value] : options) text += key + "=" + value + ",";
    if (!text.empty()) text.pop_back();
    return text;
}

PEL_REGISTER_ALGO(LocusCollector, "LocusCollector", "Dedup");
