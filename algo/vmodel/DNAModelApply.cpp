/*
 * Runs a sealed model over a VCF in one of two ways, picked by context.mode. The constructor
 * checks the options and keeps the paths. init() then either lets the streamer do the whole job,
 * or reads the header, loads the model and opens the output. In the second case shard engines work
 * on clones of the cache and the writer, taking begin(), exec() and done() in that order, and
 * merge() appends their parts to the writer that finish() closes. Engines keep references to
 * header_ and model_, so init() must have filled both before newEngine() is called.
 */
#include "algo/vmodel/DNAModelApply.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "algo/core/OptionSet.h"
#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/ShardPart.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/ref/FAHandle.h"

PEL_REGISTER_ALGO(DNAModelApply, "DNAModelApply", "");

namespace {

const OptionSpec kOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {nullptr, 0, 0, nullptr},
};

// Windows and markers in flight per pool thread.
constexpr int kSlotsPerThread = 4;

// A pool of one thread is treated like no pool: the writers then get none.
bool poolIsParallel(thread_coop* pool) { return pool && pool->num_threads() >= 2; }

} // namespace

DNAModelApply::DNAModelApply(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    modes = 1u << kModeTraversal;
    OptionSet options(kOptions);
    // Once the usage text is shown the constructor leaves, so the paths stay empty and none of the
    // checks below run.
    if (showUsage("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s -m model -v input.vcf [algo_options] output.vcf\n\n",
                  options))
        return;
    commandLine_ = algoCommandLine(ctx.commandLine, argc, argv);

    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        const char* arg = optarg;
        if (c == 'm') {
            if (access(arg, F_OK) != 0) throw InvalidArgument(name + ": Cannot access the model file");
            modelPath_ = arg;
            planInput(name + " -m", modelPath_);
        } else if (c == 'v') {
            planInput(name + " -v", arg);
            if (!checkVcfContigs(ctx.reference, arg, true))
                throw InvalidArgument(name + ": Contigs in vcf " + arg + " are not compatible with reference");
            vcfPath_ = arg;
        } else {
            throw InvalidArgument(name + ": unkown option");
        }
    }
    // One positional argument must remain: with argc 6, optind has to be 5 here.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 != argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath_ = argv[optind];
    planOutput(name + " output", outputPath_);
    // Outside the traversal an empty path is allowed, because the streamer reads standard input
    // for it.
    if (ctx.mode != kModeNonTraversal && vcfPath_.empty()) throw InvalidArgument(name + ": no vcf file for analysis");
    if (modelPath_.empty()) throw InvalidArgument(name + ": no model file is provided");
    if (ctx.mode != kModeNonTraversal && !ctx.reference)
        throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
}

DNAModelApply::~DNAModelApply() = default;

int32_t DNAModelApply::filePloidy(const VCFCache::Event* first) const
{
    if (!first) return 0;
    if (!withoutGenotype(*first)) return recordPloidy(*first, header_, model_, name);
    // Records without a genotype lead: the first one with a genotype sets it.
    IOHandlePtr in(openIOHandleByContent(vcfPath_.c_str()));
    char* line = nullptr;
    size_t capacity = 0;
    int32_t ploidy = 0;
    // Stops at the first record that gives a ploidy, at the end of the input or on a read error.
    // The scan has its own handle and starts at the top of the file, so header lines pass by again
    // and are skipped.
    for (int n; ploidy == 0 && in && (n = IOHandle::getline(in.get(), &line, &capacity, '\n')) > 0;) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        VCFCache::Event e;
        if (line[0] == '#' || e.parse(line) < 0 || withoutGenotype(e)) continue;
        ploidy = recordPloidy(e, header_, model_, name);
    }
    std::free(line);
    return ploidy;
}

void DNAModelApply::init()
{
    modes |= 1u << kModeNonTraversal;
    Algo::init();
    if (context.mode == kModeHelp) return;
    if (context.mode == kModeNonTraversal) {
        streamer_ = std::make_unique<Streamer>(vcfPath_, outputPath_, modelPath_, name, commandLine_,
                                               poolIsParallel(context.pool) ? context.pool : nullptr);
        // Counts a missing pool as one thread, so run() gets at least 4 slots; 8 threads give 32.
        const size_t threads = context.pool ? std::max<size_t>(context.pool->num_threads(), 1) : 1;
        streamer_->run(context.pool, kSlotsPerThread * static_cast<int>(threads));
        streamer_->close();
        return;
    }

    cache_ = std::make_unique<VCFCache>(vcfPath_);
    cache_->keepTelomeres(true); // written again untouched
    cache_->setReadAhead(context.pool);
    std::vector<char> buffer;
    const VCFCache::Event* first = cache_->readHeaderAndFirstEvent(header_, buffer);
    if (header_.sitesOnly()) throw InvalidArgument(noSampleMessage(name, vcfPath_, "a sample's genotype (GT)"));
    model_.load(modelPath_, header_, name);
    // recordPloidy() is handed the header and the model, so both must be loaded by now.
    model_.ploidy = filePloidy(first);
    addModelHeader(header_, model_, name, commandLine_);

    GenomeIndex::Param param = VCFWriter::defaultParam();
    // The writer takes its index parameters at construction, so the model has to be loaded before
    // it is built.
    param.coarse = model_.isGVCF;
    writer_ = std::make_unique<VCFWriter>(name, param);
    writer_->open(outputPath_);
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    context.reference->getContigs(contigs, byName);
    if (!contigs.empty()) writer_->getIndex()->setContigs(contigs);
    if (poolIsParallel(context.pool)) (void)writer_->setThreadPool(context.pool);
    // Must follow addModelHeader(), or the output would lack the declarations of what the
    // rewritten records carry.
    writer_->writeHeader(header_);
}

void DNAModelApply::finish()
{
    streamer_.reset();
    if (writer_) {
        writer_->close();
        writer_.reset();
    }
}

// Takes ownership of the result and frees it on return, even if mergePart() throws. The cast
// relies on the result coming from Engine::done().
void DNAModelApply::merge(const Shard&, Algo::Result* r)
{
    if (!r) return;
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    writer_->mergePart(result.get());
}

Algo::Engine* DNAModelApply::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// ---- the shard engine ----

DNAModelApply::Engine::Engine(const AlgoContext& ctx, DNAModelApply* algo)
    : Algo::Engine(ctx, algo), Predictor(algo->name, algo->header_, algo->model_), owner_(algo),
      cache_(algo->cache_->clone()), writer_(algo->writer_->clone())
{
    if (poolIsParallel(ctx.pool)) (void)writer_->setThreadPool(ctx.pool);
}

void DNAModelApply::Engine::begin()
{
    Algo::Engine::begin();
    const uint32_t length = context->contig ? context->contig->length : 0;
    cache_->setContig(context->shard.contig, length);
    const std::string base = owner_->writer_->partBaseName();
    // The length passed on covers the name from its last ".vcf": "x.vcf.gz" has 8 characters and a
    // match at 1, so 7 is passed. Without a match it is 0.
    const size_t ext = base.rfind(".vcf");
    writer_->openPart(newPart(base, ext == std::string::npos ? 0 : static_cast<int>(base.size() - ext)));
    writer_->startContig(context->shard.contig);
}

void DNAModelApply::Engine::exec(uint32_t from, uint32_t to)
{
    // Both bounds saturate instead of wrapping: a window from 500 reads from 0, and one ending
    // near UINT32_MAX reads up to UINT32_MAX. The extra records serve as neighbours and get no
    // slot.
    const uint32_t lo = from > kContext ? from - kContext : 0;
    const uint32_t hi = to > UINT32_MAX - kContext ? UINT32_MAX : to + kContext;
    cache_->load(lo, hi);
    events_.clear();
    cache_->getEvents(lo, hi, events_);
    const uint32_t length = context->contig ? context->contig->length : 0;
    // The contig's last window writes its telomere row at length + 1 too.
    predict(context->shard.contig, length, from, throughTelomere(to, length), events_, slots_);
    writeRecords(*writer_, events_, slots_, scratch_);
}

Algo::Result* DNAModelApply::Engine::done()
{
    auto result = std::make_unique<Result>();
    // The result receives the part's data before the writer closes. Ownership then passes to the
    // caller.
    writer_->flush(*result);
    writer_->close();
    return result.release();
}
