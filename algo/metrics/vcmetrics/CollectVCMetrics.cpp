/*
 * Compares the genotyped calls of a VCF file with dbSNP and writes a summary and a detail table.
 * The constructor checks the options, opens both inputs and creates the tables; init makes the
 * counter for the whole run. Each engine counts its shard through its own clones of the inputs,
 * done hands over a copy of the counts, and merge adds it to the total. finish derives the ratios
 * only from the complete sums, since ratios of shards cannot be added, and then writes and commits
 * both tables.
 */
#include <cstdio>

#include "algo/core/OptionSet.h"
#include "algo/metrics/coverage/TableFile.h"
#include "algo/metrics/vcmetrics/VCMetrics.h"
#include "base/Error.h"
#include "readdata/io/RunPaths.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

const OptionSpec kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input VCF file for analysis"},
    {nullptr, 0, 0, nullptr},
};

} // namespace

CollectVCMetrics::CollectVCMetrics(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    // A count of what was traversed is meaningful in every mode.
    modes = 1u << kModeTraversal | 1u << kModeSharded | 1u << kModeNonTraversal;
    // After showing the usage the constructor leaves paths, inputs and tables unset.
    if (showUsage("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] --vcf/-v input.vcf \\\n"
                  "         --dbsnp/-d dbsnp.vcf outputPrefix\n\n",
                  OptionSet(kOptions)))
        return;
    commandLine_ = commandLineComment(algoCommandLine(ctx.commandLine, argc, argv));

    OptionSet options(kOptions);
    int index = 0;
    // A result of 0 means that the option is identified by its row in index; otherwise the letter
    // names it. Both ways lead to the path that receives the argument, and a repeated option
    // overwrites the earlier path.
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        std::string* path = c == 'd' ? &dbsnpPath_ : c == 'v' ? &vcfPath_ : nullptr;
        if (c == 0) {
            const std::string opt = options.rows()[static_cast<size_t>(index)].name;
            path = opt == "dbsnp" ? &dbsnpPath_ : opt == "vcf" ? &vcfPath_ : nullptr;
        }
        if (!path) throw InvalidArgument(name + ": unknown option");
        *path = optarg;
        if (!checkVcfContigs(ctx.reference, *path, path == &vcfPath_))
            throw InvalidArgument(name + ": Contigs in vcf " + *path + " are not compatible with reference");
    }
    // Exactly one argument must remain after the options: the prefix that both table names share.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    prefix_ = argv[optind];
    planOutput(name + " output", prefix_ + ".variant_calling_summary_metrics");
    planOutput(name + " output", prefix_ + ".variant_calling_detail_metrics");
    if (!vcfPath_.empty()) planInput(name + " --vcf", vcfPath_);
    if (!dbsnpPath_.empty()) planInput(name + " --dbsnp", dbsnpPath_);
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (dbsnpPath_.empty()) throw InvalidArgument(name + ": no reference dbSNP file");
    if (vcfPath_.empty()) throw InvalidArgument(name + ": no vcf file for analysis");

    // These two serve as patterns: each engine clones them and loads its windows through the
    // clones.
    input_ = std::make_unique<VCFCache>(vcfPath_);
    dbsnp_ = std::make_unique<VCFCache>(dbsnpPath_);
    VCFHeader header;
    if (!input_->readHeader(header)) throw InvalidArgument(name + ": cannot read the header of " + vcfPath_);
    // The number of names sizes every counter, and their order is the order of the detail rows.
    sampleNames_ = header.getSamples();
    // Every count is of sample genotypes: a sites-only file would give a table of zeros.
    if (sampleNames_.empty())
        throw InvalidArgument(noSampleMessage(name, vcfPath_, "the samples' genotypes it counts"));

    // Created last, under hidden names, so that a failed set-up or run
    // leaves no table and any earlier one untouched.
    summary_ = std::make_unique<TableFile>(name, prefix_ + ".variant_calling_summary_metrics");
    detail_ = std::make_unique<TableFile>(name, prefix_ + ".variant_calling_detail_metrics");
    summary_->printf("%s\n", commandLine_.c_str());
    detail_->printf("%s\n", commandLine_.c_str());
}

CollectVCMetrics::~CollectVCMetrics() = default;

void CollectVCMetrics::init()
{
    Algo::init();
    // Help mode has no counter, as the constructor may have returned before reading any sample
    // names.
    if (context.mode != kModeHelp) counts_ = std::make_unique<VCMetricsCounter>(sampleNames_.size());
}

Algo::Engine* CollectVCMetrics::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this);
}

void CollectVCMetrics::merge(const Shard&, Algo::Result* result)
{
    auto* r = static_cast<Result*>(result);
    // A null result adds nothing. Any other is owned here and deleted once its counts are added.
    if (!r) return;
    counts_->add(r->counts);
    delete r;
}

void CollectVCMetrics::finish()
{
    counts_->summary.derive();
    for (VCSampleMetrics& s : counts_->samples) s.derive();
    const std::string summary = formatVCSummary(counts_->summary);
    const std::string detail = formatVCDetail(sampleNames_, counts_->samples);
    summary_->write(summary.data(), summary.size());
    detail_->write(detail.data(), detail.size());
    // Both tables are closed before either is committed, so an exception up to that point
    // publishes neither.
    summary_->close();
    detail_->close();
    summary_->commit();
    detail_->commit();
}

// ---- the engine ----

CollectVCMetrics::Engine::Engine(const AlgoContext& ctx, CollectVCMetrics* algo)
    : Algo::Engine(ctx, algo), input(algo->input_->clone()), dbsnp(algo->dbsnp_->clone()),
      counts(algo->sampleNames_.size())
{
}

CollectVCMetrics::Engine::~Engine() = default;

void CollectVCMetrics::Engine::begin()
{
    Algo::Engine::begin();
    // Without a contig the length passed on is 0.
    const uint32_t length = context->contig ? context->contig->length : 0;
    input->setContig(context->shard.contig, length);
    dbsnp->setContig(context->shard.contig, length);
    // Counts start from zero for each shard; otherwise a reused engine would hand over the
    // previous shard's counts again.
    counts.reset();
}

void CollectVCMetrics::Engine::exec(uint32_t from, uint32_t to)
{
    // Moved on even for an empty window, which then returns without loading anything.
    start = to;
    if (from >= to) return;
    // Records before this position are loaded but not counted, so that one met again in a later
    // window is not counted twice.
    const uint32_t owned = firstNewPosition(context->shard, from);
    input->load(from, to);
    records.clear();
    input->getEvents(from, to, records);
    // Records of the gap before an interval count here; their dbSNP
    // neighbours may lie before the window.
    uint32_t dbFrom = from;
    for (const VCFCache::Event* e : records)
        if (e->pos >= owned && e->pos < dbFrom) dbFrom = e->pos;
    // With a window from 1000, an owned start of 900 and a record at 950, dbSNP is loaded from 950
    // on.
    dbsnp->load(dbFrom, to);
    known.clear();
    dbsnp->getEvents(dbFrom, to, known);
    // Carried from record to record, so that dbSNP is scanned once per window; this needs the
    // records in rising position.
    size_t first = 0;
    for (const VCFCache::Event* e : records) {
        if (e->pos < owned || e->pos == UINT32_MAX) continue;
        counts.count(*e, VCMetricsCounter::known(known, first, e->pos));
    }
}

Algo::Result* CollectVCMetrics::Engine::done()
{
    // A copy, which leaves the engine's own counter free for the next begin; merge deletes it.
    return new Result(counts);
}

PEL_REGISTER_ALGO(CollectVCMetrics, "CollectVCMetrics", "Metrics");
