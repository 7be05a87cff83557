/*
 * Prepares the partitions and keys for depth counting, then merges shard results into interval and
 * run totals and writes the tables. The constructor parses the options, numbers the keys from the
 * read groups and writes the per-locus header; the engines read these tables while counting and
 * must find them complete. merge appends each shard's rows to the main output and adds its
 * statistics to the pending interval, which is flushed when a different interval arrives. Results
 * therefore have to come in output order, with shards of one interval next to each other. finish
 * flushes the last interval, and only then are files committed.
 */
#include "algo/metrics/coverage/CoverageMetrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/io/ShardPart.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/RefSeq.h"

// Maps a read's base letter to its column in BaseCounts. It is all zero until buildBaseCodes has
// run in the constructor, so no engine may count before that.
uint8_t gCoverageBaseCode[256];

namespace {

const OptionSpec kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: -1)"},
    {"max_map_qual", 1, 0, "Maximum mapping quality (default: 2147483647)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: -1)"},
    {"max_base_qual", 1, 0, "Maximum base quality (default: 127)"},
    {"count_type", 1, 0, "Count type for overlapping reads (default: 0)"},
    {"gene_list", 1, 0, "Gene list file"},
    {"overlapping_transcript_count_multiple", 0, 0, nullptr},
    {"print_base_counts", 0, 0, "Print base counts to per-locus output"},
    {"omit_base_output", 0, 0, "Skip output at each base"},
    {"omit_locus_stat", 0, 0, "Skip statistics per locus"},
    {"omit_interval_stat", 0, 0, "Skip statistics per interval"},
    {"omit_sample_stat", 0, 0, "Skip statistics per sample"},
    {"include_ref_N", 0, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", 0, 0, "Ignore sites in deletions"},
    {"include_del", 0, 0, "Include deletions. Also add deletion counts"},
    {"partition", 1, 0, "Partition: readgroup or comma separated combination of\nsample, platform, library, center (default: sample)"},
    {"cov_thresh", 1, 0, "Percent coverage threshold in statistics"},
    {"histogram_low", 1, 0, "Histogram lowest depth (default: 1)"},
    {"histogram_high", 1, 0, "Histogram highest depth (default: 500)"},
    {"histogram_bin_count", 1, 0, "Histogram bin count for depth (default: 499)"},
    {"histogram_scale", 1, 0, "Histogram bin value scale: log or linear (default: log)"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// UNMAP, QCFAIL and the malformed-record flags: never counted, whatever
// read_flag_mask says.
constexpr uint32_t kFixedFlagBits = 0x320204;

void buildBaseCodes()
{
    // Everything starts as N, so that a letter not listed below still has a valid column.
    for (int b = 0; b < 256; ++b) gCoverageBaseCode[b] = kColN;
    const char* letters = "ACGTND";
    const BaseColumn cols[] = {kColA, kColC, kColG, kColT, kColN, kColD};
    for (int i = 0; i < 6; ++i) {
        gCoverageBaseCode[static_cast<unsigned char>(letters[i])] = static_cast<uint8_t>(cols[i]);
        // In ASCII a lower-case letter is its upper-case form plus 32, so 'a' (97) shares the
        // column of 'A' (65).
        gCoverageBaseCode[static_cast<unsigned char>(letters[i] + 32)] = static_cast<uint8_t>(cols[i]);
    }
}

} // namespace

CoverageMetrics::CoverageMetrics(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    buildBaseCodes();
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] depth\n\n",
                  OptionSet(kOptions)))
        return;
    parseOptions(argc, argv);
    if (!ctx.reference && !ctx.reads)
        throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!ctx.reads || !readCacheOf(ctx)) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
    // The defaults are filled in after parsing, so values given by the user replace them instead
    // of being added to them.
    if (covThresholds.empty()) covThresholds.push_back(15);
    if (partitions.empty()) partitions.insert(1 << kDimSample);
    // Needs the final set of partitions and the read header; the gene table and the locus header
    // below use the keys it builds.
    buildKeys();

    if (geneList_) {
        // Entry 0 is kept for "UNKNOWN", so the gene with index g is stored at g + 1.
        genes_.resize(geneList_->genesByIndex.size() + 1);
        genes_[0].name = "UNKNOWN";
        for (size_t g = 0; g < geneList_->genesByIndex.size(); ++g) genes_[g + 1].name = geneList_->genesByIndex[g]->name;
        for (GeneCoverage& gene : genes_)
            for (const PartitionKeys& table : keyTables) gene.accumulator.keyStats[table.mask].resize(table.keys.size());
    }

    // Opened after the options and inputs have been checked, so that a rejected command line does
    // not get as far as creating the table.
    output_ = std::make_unique<TableFile>(name, outputPath);
    if (!omitBaseOutput) writeLocusHeader();
}

CoverageMetrics::~CoverageMetrics() = default;

void CoverageMetrics::parseOptions(int argc, char** argv)
{
    OptionSet options(kOptions);
    std::string scale = "log";
    int32_t low = 1, high = 500, bins = 499;
    auto number = [&](const std::string& opt, const char* text) {
        int32_t v = 0;
        if (!parseIntStrict(text, INT32_MIN, INT32_MAX, v))
            throw InvalidArgument(name + ": invalid " + opt + " " + text + ", an integer expected");
        return v;
    };
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        // Repeating a plain option keeps its last value, whereas partition and cov_thresh collect
        // the values of all their occurrences.
        if (opt == "min_map_qual") minMapQual = number(opt, arg);
        else if (opt == "max_map_qual") maxMapQual = number(opt, arg);
        else if (opt == "min_base_qual") minBaseQual = number(opt, arg);
        else if (opt == "max_base_qual") maxBaseQual = number(opt, arg);
        else if (opt == "count_type") countType = number(opt, arg);
        else if (opt == "gene_list") {
            planInput(name + " --gene_list", arg);
            geneList_ = std::make_unique<GeneList>();
            if (!geneList_->load(arg)) throw InvalidArgument(name + ": failed to load " + arg);
        } else if (opt == "overlapping_transcript_count_multiple") overlappingTranscriptCountMultiple = true;
        else if (opt == "print_base_counts") printBaseCounts = true;
        else if (opt == "omit_base_output") omitBaseOutput = true;
        else if (opt == "omit_locus_stat") omitLocusStat = true;
        else if (opt == "omit_interval_stat") omitIntervalStat = true;
        else if (opt == "omit_sample_stat") omitSampleStat = true;
        else if (opt == "include_ref_N") includeRefN = true;
        else if (opt == "ignore_del_sites") ignoreDelSites = true;
        else if (opt == "include_del") includeDel = true;
        else if (opt == "partition") partitions.insert(parsePartition(name, arg));
        else if (opt == "cov_thresh") covThresholds.push_back(number(opt, arg));
        else if (opt == "histogram_low") low = number(opt, arg);
        else if (opt == "histogram_high") high = number(opt, arg);
        else if (opt == "histogram_bin_count") bins = number(opt, arg);
        else if (opt == "histogram_scale") {
            scale = arg;
            if (scale != "log" && scale != "linear") throw InvalidArgument(name + ": unknown histogram_scale " + scale);
        } else if (opt == "read_flag_mask") readFlagMask = parseReadFlagMask(readFlagMask, arg, kFixedFlagBits);
    }
    // The layout depends on four options that may come in any order, so it is built after the loop
    // has seen them all.
    layout = HistogramLayout::make(name, low, high, bins, scale == "log");
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    planOutput(name + " output", outputPath);
}

// Numbers the distinct read-group values per dimension, then forms for each partition its list of
// keys and the map from read group to key. Engines use that map at each locus, so it is laid out
// as a plain vector indexed by read group.
void CoverageMetrics::buildKeys()
{
    const ReadFileHeader* header = readCacheOf(context)->header();
    valueNames.assign(kDimCount, {});
    readGroupIds.assign(header->readGroups.size(), {});
    for (const ReadGroup& rg : header->readGroups) {
        // The order has to follow the dimension constants, since d indexes this array as well as
        // valueIds and valueNames.
        const char* values[kDimCount] = {rg.sample, rg.id, rg.library, rg.platform, rg.center};
        ReadGroupValueIds& ids = readGroupIds[static_cast<size_t>(rg.index)];
        for (int d = 0; d < kDimCount; ++d) {
            // An absent tag gets no number and leaves the id at its initial value.
            if (!values[d]) continue;
            // emplace leaves an existing entry alone, so a value keeps the number of its first
            // appearance: samples A, B, A get ids 0, 1, 0.
            auto [it, added] = valueIds[d].emplace(values[d], static_cast<int32_t>(valueNames[d].size()));
            if (added) valueNames[d].push_back(values[d]);
            ids.id[d] = it->second;
        }
    }
    totalKeys = 0;
    for (int32_t mask : partitions) {
        PartitionKeys table;
        table.mask = mask;
        table.name = partitionName(mask);
        // Each key keeps the ids of the first read group (header order) in it.
        std::map<PartitionKey, int32_t> seen;
        // Read groups that compare equal under the mask fall into one key. The key holds a pointer
        // into readGroupIds, so that vector must not be resized once the tables exist.
        for (const ReadGroupValueIds& ids : readGroupIds) seen.emplace(PartitionKey{&ids, mask}, 0);
        for (auto& [key, index] : seen) {
            // Keys are numbered in the sorted order of the map, not in header order; this number
            // is also the order of the key's columns in the output.
            index = static_cast<int32_t>(table.keys.size());
            table.keys.push_back(key);
            table.keyNames.push_back(keyDisplayName(key, valueNames));
        }
        // Each read group was entered into seen above, so at finds its key.
        for (const ReadGroupValueIds& ids : readGroupIds)
            table.keyOfReadGroup.push_back(seen.at(PartitionKey{&ids, mask}));
        totalKeys += table.keys.size();
        keyTables.push_back(std::move(table));
    }
}

// The columns are locus, total, one average per partition, then the keys of each partition.
// CoverageMetrics::Engine::writeRow writes its fields in the same order, so the two have to change
// together.
void CoverageMetrics::writeLocusHeader()
{
    output_->printf("Locus\tTotal_Depth");
    for (const PartitionKeys& table : keyTables) output_->printf("\t%s_Average_Depth", table.name.c_str());
    for (const PartitionKeys& table : keyTables)
        for (const std::string& key : table.keyNames) {
            output_->printf("\t%s_Depth", key.c_str());
            if (printBaseCounts) output_->printf("\t%s_base_counts", key.c_str());
        }
    output_->printf("\n");
}

// Joins the output path, the partition's name and the table's name: "depth", "sample" and "x" give
// "depth.sample_x".
std::string CoverageMetrics::tableFileName(int32_t partition, const char* table) const
{
    return outputPath + "." + partitionName(partition) + "_" + table;
}

const CoverageMetrics::PartitionKeys& CoverageMetrics::keysOf(int32_t mask) const
{
    for (const PartitionKeys& table : keyTables)
        if (table.mask == mask) return table;
    throw RuntimeError(name + ": no key table for partition " + std::to_string(mask));
}

Algo::Engine* CoverageMetrics::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this);
}

// ---- merging -------------------------------------------------------------------

void CoverageMetrics::appendPart(ShardPart& part)
{
    if (!part.appendTo([this](const char* data, size_t n) { output_->write(data, n); }, name))
        throw InvalidArgument(name + ": cannot open file " + part.name() + ", " + std::strerror(errno));
}

// Adds the memory held by the part, if there is one, to the base estimate, since buffered rows can
// make up much of a result.
int64_t CoverageMetrics::Result::size() const { return Algo::Result::size() + (part ? part->memoryBytes() : 0); }

void CoverageMetrics::merge(const Shard& shard, Algo::Result* result)
{
    // Owns the result from the first line on, so it is deleted on each way out, including the
    // throws below.
    std::unique_ptr<Algo::Result> owned(result);
    if (!result) return;
    auto* r = dynamic_cast<Result*>(result);
    if (!r) throw RuntimeError(name + ": unexpected result type");
    // Rows go to the output in the order of the merge calls; nothing sorts them afterwards.
    if (r->part) appendPart(*r->part);

    Locus interval{shard.contig, shard.start, shard.end};
    // An interval may be cut into several shards. Where the shard names the interval it came from,
    // that one is used for grouping, otherwise the shard's own range.
    if (const auto* source = static_cast<const Locus*>(shard.source)) interval = *source;
    const std::string contig = interval.contig ? interval.contig : "";
    if (!pending_) {
        pending_ = true;
        pendingContig_ = contig;
        // The contig name is kept as a string in pendingContig_ and the pointer is left null, so
        // that nothing depends on the shard's memory after this call. The pointer is set just
        // before flushing.
        pendingInterval_ = Locus{nullptr, interval.start, interval.end};
    }
    // The first result also takes this branch, since the pending interval has just been set from
    // it. Two shards of interval X followed by one of Y are added, added, and then X is flushed
    // and Y becomes pending.
    if (contig == pendingContig_ && interval.start == pendingInterval_.start && interval.end == pendingInterval_.end) {
        intervalAcc_.add(r->accumulator);
        return;
    }
    // The finished interval must be added to the run totals and flushed before the move below
    // overwrites its accumulator.
    runAcc_.add(intervalAcc_);
    pendingInterval_.contig = pendingContig_.c_str();
    flushInterval(pendingInterval_, intervalAcc_);
    intervalAcc_ = std::move(r->accumulator);
    pendingContig_ = contig;
    pendingInterval_ = Locus{nullptr, interval.start, interval.end};
}

// Closes the table now but leaves the commit to finish, so a later failure does not leave just
// some of the tables replaced.
void CoverageMetrics::keep(std::unique_ptr<TableFile> table)
{
    table->close();
    finished_.push_back(std::move(table));
}

void CoverageMetrics::finish()
{
    // merge flushes an interval when the next one arrives; the last one has no successor and is
    // flushed here. Without any merged result this step is skipped.
    if (pending_) {
        runAcc_.add(intervalAcc_);
        pendingInterval_.contig = pendingContig_.c_str();
        flushInterval(pendingInterval_, intervalAcc_);
        pending_ = false;
        intervalAcc_.clear();
    }
    writeSampleSummary();
    writeSampleStatistics();
    writeCumulativeCoverage();
    // The summaries stay open across intervals, as each flush may add lines, and can be closed
    // only after the final one above.
    for (auto& [mask, table] : intervalSummaries_) keep(std::move(table));
    intervalSummaries_.clear();
    writeIntervalStatistics();
    writeGeneSummary();
    output_->close();
    // Every table is complete: only now do they replace earlier ones.
    for (auto& table : finished_) table->commit();
    finished_.clear();
    // The main output is committed last, after the tables that accompany it.
    output_->commit();
}

PEL_REGISTER_ALGO(CoverageMetrics, "CoverageMetrics", "Metrics");
