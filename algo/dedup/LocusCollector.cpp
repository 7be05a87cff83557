#include "algo/dedup/LocusCollector.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/OutputFile.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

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

int32_t intOption(const std::string& algo, const std::string& option, const char* text)
{
    int32_t value = 0;
    if (!text || !parseIntStrict(text, INT_MIN, INT_MAX, value))
        throw InvalidArgument(algo + ": invalid " + option + " value " + (text ? text : "") + ", an integer expected");
    return value;
}

} // namespace

// ---- Engine ------------------------------------------------------------------------

LocusCollector::Engine::Engine(const AlgoContext& ctx, LocusCollector* algo)
    : Algo::Engine(ctx, algo), owner(algo),
      buffer(algo->name, algo->outputPath, algo->tempDir, LocusCollector::kSortBufferBytes)
{
}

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
    start = below(to, p.readbehind);
    reads.clear();
    if (ReadCache* cache = readCacheOf(*context)) {
        const uint32_t fetchEnd = last ? uint32_t(std::min<int64_t>(UINT32_MAX, int64_t(to) + p.readahead)) : to;
        cache->fetch(below(from, p.readbehind), fetchEnd, 0, reads);
    }
    const uint32_t lo = std::max(below(from, p.readahead), shardStart);
    const uint32_t hi = last ? to : below(to, p.readahead);
    if (lo < hi) process(lo, hi);
}

void LocusCollector::Engine::process(uint32_t from, uint32_t to)
{
    if (reads.empty()) return;
    writeScoreLines(context->reads->contigs(), from, to, reads, owner->readMask, owner->params, buffer,
                    owner->fixmate != 0, scratch);
}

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
    bool umi = false;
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
            (void)intOption(name, opt, optarg);
        } else {
            umi = true; // consensus and the umi_ options
        }
    }
    if (function == 1) fixmate += 2;
    readMask = fixmate ? 0x20900 : 0x20B04;
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    if (!ctx.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
    if (umi) throw InvalidArgument(name + ": UMI options are not supported yet");
    outputPath = argv[optind];
    tempDir = ctx.tempDir;
    if (tempDir.empty()) {
        const size_t slash = outputPath.find_last_of("/\\");
        tempDir = slash == std::string::npos ? "." : outputPath.substr(0, slash);
    }
    if (params.score_info_reduce < 0) params.score_info_reduce = 1;
    if (params.readahead < 1) params.readahead = 600;
    if (!readbehindGiven || params.readbehind < 1) params.readbehind = 2 * params.readahead;
    params.clip = 1;
    params.nameOrder = 0;
    modes |= 1u << kModeSharded;
}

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

void LocusCollector::release(Algo::Engine* engine)
{
    auto* e = static_cast<Engine*>(engine);
    try {
        const VcfRunTable& runs = e->handOver();
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [path, list] : runs) runs_[path] = list;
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

void LocusCollector::finish()
{
    for (const auto& [key, count] : counters_) std::fprintf(stderr, "%s %lu\n", key.c_str(), (unsigned long)count);
    VCFHeader header;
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

PEL_REGISTER_ALGO(LocusCollector, "LocusCollector", "Dedup");
