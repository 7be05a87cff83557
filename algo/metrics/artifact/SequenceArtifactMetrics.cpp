/*
 * Sums sequencing-artifact counts per library and writes them as a set of tables, one file for
 * each suffix in kArtifactSuffix. The constructor parses the options, opens the files and gives
 * each read group a library index; the same index selects the library's entry in tables_, to which
 * merge adds the rows that a shard's result carries. finish then derives each library's table from
 * the sums, formats its lines and puts the files in place. All merging has to be complete before
 * finish runs, because the derivation reads the summed counts.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/metrics/artifact/ArtifactMetrics.h"
#include "algo/metrics/coverage/TableFile.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/ReadFileHeader.h"

namespace {

const OptionSpec kOptions[] = {
    {"dbsnp", 1, 0, "Exclude regions around known polymorphisms"},
    {"min_base_qual", 1, 0, "Minimum base quality score for a base to be included\n(default: 20)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to include a read\n(default: 30)"},
    {"min_insert_size", 1, 0, "Minimum insert size to include a read (default: 60)"},
    {"max_insert_size", 1, 0, "Maximum insert size to include a read (default: 600)"},
    {"include_unpaired", 1, 0, "Include unpaired reads (default: false)"},
    {"include_duplicates", 1, 0, "Include duplicate reads (default: false)"},
    {"include_non_pf_reads", 1, 0, "Include non-PF reads (default: false)"},
    {"tandem_reads", 1, 0, "If mate pairs are being sequenced from the same strand\n(default: false)"},
    {"context_size", 1, 0, "Number of context bases to include on each side\n(default: 1)"},
    {nullptr, 0, 0, nullptr},
};

constexpr int32_t kMaxContextSize = 5;

} // namespace

const std::array<uint8_t, 256>& SequenceArtifactMetricsAlgo::baseCodes()
{
    static const std::array<uint8_t, 256> codes = [] {
        std::array<uint8_t, 256> c;
        // Codes 0 to 3 stand for upper-case A, C, G and T. Each other byte, lower case and N
        // included, keeps 255, which lies outside the range of base codes and so marks "not a
        // base".
        c.fill(255);
        c['A'] = 0, c['C'] = 1, c['G'] = 2, c['T'] = 3;
        return c;
    }();
    return codes;
}

SequenceArtifactMetricsAlgo::SequenceArtifactMetricsAlgo(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc, argv)
{
    // When usage is shown the constructor stops here, leaving an object without files, libraries
    // or tables.
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s  artifact_metrics\n\n",
                  OptionSet(kOptions)))
        return;
    const std::string commandLine = commandLineComment(algoCommandLine(ctx.commandLine, argc, argv));
    parseOptions(argc, argv);
    if (!ctx.reference && !ctx.reads)
        throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    // A null cache covers two cases, no reads at all and reads that do not come from a read cache;
    // both end in the same error below.
    ReadCache* cache = ctx.reads ? readCacheOf(ctx) : nullptr;
    if (!cache) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
    if (options_.contextSize < 0) throw InvalidArgument(name + ": context_size should be a positive number");
    if (options_.contextSize > kMaxContextSize) throw InvalidArgument(name + ": context_size above 5 is not supported");

    // Hidden until finish renames them, so that a failed run leaves no
    // table and any earlier one as it was.
    for (const char* suffix : kArtifactSuffix) files_.push_back(std::make_unique<TableFile>(name, outputBase_ + suffix));
    // The command line has to be written now to become the first line of each table; finish adds
    // the column header and the rows after it.
    for (auto& file : files_) file->printf("%s\n", commandLine.c_str());

    // Libraries and the sample alias in read-group order; read groups
    // without LB share "UnknownLibrary".
    const std::vector<ReadGroup>& groups = cache->header()->readGroups;
    // Indexed by ReadGroup::index rather than by position in the loop. Read groups with libraries
    // x, y, x give libraries_ {x, y} and libraryOfGroup_ {0, 1, 0}.
    libraryOfGroup_.assign(groups.size(), 0);
    std::vector<std::string> samples;
    for (const ReadGroup& rg : groups) {
        const std::string library = rg.library ? rg.library : "UnknownLibrary";
        auto at = std::find(libraries_.begin(), libraries_.end(), library);
        // insert may reallocate the vector, so the iterator it returns replaces the old one before
        // the index is computed from it.
        if (at == libraries_.end()) at = libraries_.insert(libraries_.end(), library);
        libraryOfGroup_[static_cast<size_t>(rg.index)] = static_cast<int32_t>(at - libraries_.begin());
        const std::string sample = rg.sample ? rg.sample : "UnknownSample";
        if (std::find(samples.begin(), samples.end(), sample) == samples.end()) {
            // The comma goes in front of each new name but the first, and repeated names are
            // dropped: samples S1, S2, S1 give "S1,S2".
            if (!samples.empty()) sampleAlias_ += ",";
            sampleAlias_ += sample;
            samples.push_back(sample);
        }
    }
    tables_.reserve(libraries_.size());
    // Tables are created in the order of libraries_, so one index serves both vectors in merge and
    // finish.
    for (size_t i = 0; i < libraries_.size(); ++i) tables_.emplace_back(options_.contextSize);
}

SequenceArtifactMetricsAlgo::~SequenceArtifactMetricsAlgo() = default;

void SequenceArtifactMetricsAlgo::parseOptions(int argc, char** argv)
{
    OptionSet options(kOptions);
    // Accepts the full int32_t range and rejects text that does not parse; the limits on
    // context_size are checked later, in the constructor.
    auto number = [&](const std::string& opt, const char* text) {
        int32_t v = 0;
        if (!parseIntStrict(text, INT32_MIN, INT32_MAX, v)) throw InvalidArgument(name + ": invalid " + opt + " " + text);
        return v;
    };
    auto boolean = [&](const std::string& opt, const char* text) {
        if (std::strcmp(text, "true") == 0) return true;
        if (std::strcmp(text, "false") == 0) return false;
        throw InvalidArgument(name + ": set true or false for argument " + opt);
    };
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        // parse yields 0 for a recognised option, with index set to its row in kOptions, and -1 at
        // the end. Other values are errors.
        if (c != 0) throw InvalidArgument(name + ": invalid option " + static_cast<char>(c));
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        if (opt == "dbsnp") {
            options_.dbsnp = arg;
            if (!checkVcfContigs(context.reference, options_.dbsnp, false))
                throw InvalidArgument(name + ": Contigs in vcf " + options_.dbsnp + " are not compatible with reference");
            dbsnp_ = std::make_unique<VCFCache>(options_.dbsnp);
        }
        else if (opt == "min_base_qual") options_.minBaseQual = number(opt, arg);
        else if (opt == "min_map_qual") options_.minMapQual = number(opt, arg);
        else if (opt == "min_insert_size") options_.minInsertSize = number(opt, arg);
        else if (opt == "max_insert_size") options_.maxInsertSize = number(opt, arg);
        else if (opt == "include_unpaired") options_.includeUnpaired = boolean(opt, arg);
        else if (opt == "include_duplicates") options_.includeDuplicates = boolean(opt, arg);
        else if (opt == "include_non_pf_reads") options_.includeNonPfReads = boolean(opt, arg);
        else if (opt == "tandem_reads") options_.tandemReads = boolean(opt, arg);
        else if (opt == "context_size") options_.contextSize = number(opt, arg);
    }
    // Exactly one positional argument must be left after the options. It is a base name to which
    // the suffixes are appended, not a file of its own.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputBase_ = argv[optind];
    for (const char* suffix : kArtifactSuffix) planOutput(name + " output", outputBase_ + suffix);
    if (!options_.dbsnp.empty()) planInput(name + " --dbsnp", options_.dbsnp);
}

Algo::Engine* SequenceArtifactMetricsAlgo::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this);
}

int64_t SequenceArtifactMetricsAlgo::Result::size() const
{
    int64_t bytes = 1024;
    // Uses capacity, not size, so that memory the vectors have reserved but not filled is counted
    // too.
    for (const auto& rows : libraries) bytes += static_cast<int64_t>(rows.capacity() * sizeof(Row));
    return bytes;
}

// Takes ownership of result and deletes it after adding its rows; a null result is ignored. A row
// carries its own index into the library's counts, so rows may come in any order and a shard can
// leave out contexts it never saw.
void SequenceArtifactMetricsAlgo::merge(const Shard&, Algo::Result* result)
{
    auto* r = static_cast<Result*>(result);
    if (!r) return;
    for (size_t lib = 0; lib < r->libraries.size() && lib < tables_.size(); ++lib) {
        CountRows& counts = tables_[lib].counts;
        for (const Result::Row& row : r->libraries[lib]) counts[row.index].add(row.counts);
    }
    delete r;
}

void SequenceArtifactMetricsAlgo::finish()
{
    // The derivation needs the totals of all shards, and the formatting below needs the derived
    // values, so it sits between the two.
    for (LibraryArtifactTable& table : tables_) deriveLibraryTable(table);
    // Written in pieces: a detail table at k = 5 holds twelve million lines
    // per library.
    std::string lines;
    for (int kind = 0; kind < kTables; ++kind) {
        // The table kind doubles as the index into files_, so kArtifactSuffix, kArtifactHeader and
        // ArtifactTable have to keep the same order.
        TableFile& file = *files_[static_cast<size_t>(kind)];
        file.printf("%s\n", kArtifactHeader[kind]);
        for (size_t lib = 0; lib < tables_.size(); ++lib) {
            auto drain = [&](std::string& piece) {
                file.write(piece.data(), piece.size());
                piece.clear();
            };
            formatArtifactLines(static_cast<ArtifactTable>(kind), tables_[lib], sampleAlias_, libraries_[lib], lines,
                                drain);
            // Writes what formatArtifactLines left in the buffer and empties it, so the next
            // library starts with no lines from this one.
            drain(lines);
        }
    }
    // Closing and committing are separate loops so that an error raised while closing any of the
    // files comes before the first rename, and the set is not replaced in part.
    for (auto& file : files_) file->close();
    for (auto& file : files_) file->commit();
}

PEL_REGISTER_ALGO(SequenceArtifactMetricsAlgo, "SequenceArtifactMetricsAlgo", "Metrics");
