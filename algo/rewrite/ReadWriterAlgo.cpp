/*
 * Runs a sharded copy of reads into one sorted BAM or CRAM output. The option constructor sorts
 * arguments into writer settings and output filters and checks the output path; init then readies
 * the filters, builds the header, settles the format and opens the collecting writer. An engine
 * opens its own part in begin, writes the fetched reads that pass the filters and start at or
 * after the window's lower bound, and gives up the part in done. merge passes it to the collecting
 * writer, which finish closes. Engines borrow the header and settings from the algo, so init must
 * come before begin.
 */
#include "algo/rewrite/ReadWriterAlgo.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "algo/rewrite/OptionValue.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/reads/BamHeaderOut.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/io/ShardPart.h"
#include "readdata/ref/Locus.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/filters/ReadFilters.h"

namespace {

// The constructor matches these rows by name. A row that takeWriterOption does not accept falls
// through to the filter branch, so a new option needs its own handling there. The row of nulls
// ends the table.
const OptionSpec kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"output_flag_filter", 1, 0,
     "Output only reads whole flag bits in MASK match one\nlisted value: MASK:V1[,V2,V3 ...].\n"
     "Ref to \"driver --help read_flag_bits\" for read flag descr"},
    {"output_mapq_filter", 1, 0, "Filter output by mapq using min_map_qual/max_map_qual"},
    {nullptr, 0, 0, nullptr},
};

// Device and inode together identify a file, so hard links, symbolic links and different spellings
// of one path compare equal.
bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

// ---- ReadWriterAlgo ---------------------------------------------------------------

namespace {
// The base takes its name from argv[0]; derived algos set theirs after.
char kNoName[] = "";
char* kNoArgs[] = {kNoName, nullptr};
} // namespace

// Sets the name and nothing else here: the derived algo has to fill in the command line, output
// path and sharded mode itself.
ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& ctx, const char* name) : Algo(ctx, 1, kNoArgs)
{
    this->name = name;
}

ReadWriterAlgo::ReadWriterAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    commandLine = buildCommandLine(ctx.commandLine, argc, argv);
    OptionSet options(kOptions);
    // Once the usage is shown, the constructor stops early and outputPath stays empty.
    if (showUsage("Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
                  "         --algo %s [algo_options] output.bam\n\n",
                  options))
        return;
    int index = 0;
    // The parser works through getopt's globals: optarg holds the value, and optind ends up at the
    // first argument that is not an option.
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg;
        if (!takeWriterOption(opt, arg, writerOptions, outputFormat)) {
            const bool flags = opt == "output_flag_filter";
            const char* kind = flags ? "ReadFlagFilter" : "MapQualFilter";
            ReadFilterBuilder* builder = findReadFilterBuilder(kind);
            // A missing builder is reported here and leaves the filter null, so it ends in the
            // same exception as a bad value.
            if (!builder) std::fprintf(stderr, "Unknown ReadFilter %s\n", kind);
            std::unique_ptr<ReadFilter> filter = builder ? builder->create(opt.c_str(), arg) : nullptr;
            if (!filter) throw InvalidArgument(name + ": invalid " + opt + " " + arg);
            outputFilters.push_back(std::move(filter));
        }
    }
    // The level may also come through cram_write_options.
    checkBamCompression(name, writerOptions);
    // Exactly one argument may remain. With argc 5, an optind of 4 is right, 5 means no output was
    // given and 3 means one too many.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    if (!readCache()) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
    outputPath = argv[optind];
    planOutputPath();
    modes |= 1u << kModeSharded;
}

ReadWriterAlgo::~ReadWriterAlgo()
{
    // Still set only if finish did not run, since finish nulls the pointer after freeing it.
    if (outputHeader) {
        bam_header_destroy(outputHeader);
        std::free(outputHeader);
    }
}

ReadCache* ReadWriterAlgo::readCache() const
{
    return readCacheOf(context);
}

// Runs while the options are parsed and again in init, shortly before the writer opens the path.
void ReadWriterAlgo::checkOutputPath() const
{
    ReadCache* cache = readCache();
    if (!cache || outputPath == "-") return;
    // The output is created only after this check; a file that exists now
    // and is an input (by any name) would be truncated while still read.
    struct stat out {};
    // If stat fails there is no file to compare with, and the check passes.
    if (stat(outputPath.c_str(), &out) != 0) return;
    for (const BAMHandle* input : cache->inputs()) {
        struct stat in {};
        if (input && stat(input->path().c_str(), &in) == 0 && sameFile(in, out))
            throw InvalidArgument(name + ": output file " + outputPath + " is the input file " + input->path() +
                                  "; choose another output name");
    }
}

void ReadWriterAlgo::planOutputPath() const
{
    checkOutputPath();
    planOutput(name + " output", outputPath);
}

void ReadWriterAlgo::setCommandLine(int argc, char** argv)
{
    commandLine = buildCommandLine(context.commandLine, argc, argv);
}

void ReadWriterAlgo::addProgramRecord(OutputHeaderSpec& spec)
{
    addProgram(spec, "pelorath-" + name, commandLine, "");
}

// The filters are joined by AND in the order they were given, and the first refusal ends the test.
// With no filters the read passes.
Read* ReadWriterAlgo::filterOutput(Read* read)
{
    for (const auto& filter : outputFilters)
        if (!filter->filter(read)) return nullptr;
    return read;
}

void ReadWriterAlgo::init()
{
    Algo::init();
    if (outputPath == "-") throw InvalidArgument(name + ": Don't support using \"-\" as output file name");
    ReadCache* cache = readCache();
    if (!cache) throw InvalidArgument(name + ": missing bam input");
    checkOutputPath();

    bool ok = true;
    // The call stands left of the && so that later filters are still initialised after one has
    // failed; the other way round, they would be skipped.
    for (const auto& filter : outputFilters) ok = filter->init(cache->header(), context.reference, context.pool) && ok;
    if (!ok) throw RuntimeError(name + ": failed to initialize read filters");

    {
        OutputHeaderSpec spec;
        spec.header = cache->header();
        // A virtual hook, called before the header is built so that a derived algo can change what
        // is recorded.
        addProgramRecord(spec);
        outputHeader = toBamHeader(spec);
    }

    if (!outputFormat.empty()) {
        // An explicit format wins over the file name and is accepted in either case, then lowered:
        // "BAM" becomes "bam". The writers, here and in newEngine, get the settled value.
        if (strcasecmp(outputFormat.c_str(), "bam") != 0 && strcasecmp(outputFormat.c_str(), "cram") != 0)
            throw InvalidArgument(name + ": Invalid output_format " + outputFormat);
        for (char& ch : outputFormat) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else {
        const std::string suffix = ".cram";
        const bool cram = outputPath.size() >= suffix.size() &&
                          outputPath.compare(outputPath.size() - suffix.size(), suffix.size(), suffix) == 0;
        outputFormat = cram ? "cram" : "bam";
    }

    parallelWriter = newParallelReadWriter(outputPath, context.reference, writerOptions, outputFormat);
    parallelWriter->tempDir = context.tempDir;
    parallelWriter->open(outputHeader);
}

// The engine owns this writer; nothing is opened until its begin.
Algo::Engine* ReadWriterAlgo::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this, newReadWriter(outputPath, ctx.reference, writerOptions, outputFormat));
}

// Takes ownership of the result. It is deleted here if it has the wrong type, otherwise handed on
// to the collecting writer.
void ReadWriterAlgo::merge(const Shard&, Algo::Result* result)
{
    if (!result) return; // a shard this algo took no part in
    auto* part = dynamic_cast<Result*>(result);
    if (!part) {
        delete result;
        throw RuntimeError(name + ": unexpected result type");
    }
    parallelWriter->merge(std::unique_ptr<ParallelReadWriter::Result>(part));
}

void ReadWriterAlgo::finish()
{
    // Engines read outputHeader in begin, so none may begin after this point.
    if (outputHeader) {
        bam_header_destroy(outputHeader);
        std::free(outputHeader);
        outputHeader = nullptr;
    }
    if (parallelWriter) {
        // Moved to a local first, so the member is already null if close throws, and a second
        // finish does nothing.
        std::unique_ptr<ParallelReadWriter> writer = std::move(parallelWriter);
        writer->close();
    }
}

void ReadWriterAlgo::summary(RunSummary& summary)
{
    // Reads the size from disk, so the output has to be closed by finish first.
    summary["output file size"].push_back(std::to_string(fileSize(outputPath.c_str())));
}

// ---- Engine ---------------------------------------------------------------------

ReadWriterAlgo::Engine::Engine(const AlgoContext& ctx, ReadWriterAlgo* algo, std::unique_ptr<ReadWriter> writer)
    : Algo::Engine(ctx, algo), owner(algo), writer(std::move(writer))
{
}

ReadWriterAlgo::Engine::~Engine()
{
    std::free(record.data);
}

void ReadWriterAlgo::Engine::begin()
{
    Algo::Engine::begin();
    writer->openPart(newPart(owner->outputPath, 0), owner->outputHeader, 1);
    if (context->pool) writer->setAsync(context->pool);
}

// writeReads sends its records through this virtual call, which lets a derived engine change or
// count them.
int ReadWriterAlgo::Engine::write(bam1_t* b)
{
    return writer->write(b);
}

void ReadWriterAlgo::Engine::writeReads(const std::vector<Read*>& reads, uint32_t lowerBound)
{
    // A derived engine's write may change the record it is given, so only
    // the plain engine writes reads from views of their own records.
    const bool views = typeid(*this) == typeid(ReadWriterAlgo::Engine);
    bam1_t view;
    for (Read* read : reads) {
        // The cast turns a pos of -1 into 4294967295, so a read without a position passes any
        // lower bound.
        if (!owner->filterOutput(read) || static_cast<uint32_t>(read->pos) < lowerBound) continue;
        bam1_t* out = &view;
        // Falls back to a copy in the reused record when views are not allowed or the read cannot
        // offer one.
        if (!views || !read->viewBam(&view)) {
            read->toBam(&record);
            out = &record;
        }
        if (write(out) < 0)
            throw RuntimeError(format_message("%s: Failed to write to %s: %s\n", owner->name.c_str(),
                                              writer->openedPath.c_str(), writer->errorText()));
    }
}

uint32_t ReadWriterAlgo::Engine::lowerBoundFor(uint32_t from) const
{
    return firstNewPosition(context->shard, from);
}

void ReadWriterAlgo::Engine::exec(uint32_t from, uint32_t to)
{
    Algo::Engine::start = to; // reads ending before the next window are done with
    // The fetch returns reads that overlap the window. With a bound of 1000, a read covering 950
    // to 1050 is fetched but skipped, as it belongs to the window before.
    const uint32_t lowerBound = lowerBoundFor(from);
    fetched.clear();
    readCacheOf(*context)->fetch(from, to, owner->fetchExcludeMask, fetched);
    writeReads(fetched, lowerBound);
    fetched.clear();
}

bool ReadWriterAlgo::Engine::splitsFreely() const
{
    // The exact type is compared, so a derived engine gets false unless it overrides this.
    return typeid(*this) == typeid(ReadWriterAlgo::Engine);
}

void ReadWriterAlgo::Engine::exec_no_coor()
{
    fetched.clear();
    readCacheOf(*context)->getAll(owner->fetchExcludeMask, fetched);
    // A bound of 0 lets through whatever the filters keep.
    writeReads(fetched, 0);
    fetched.clear();
}

Algo::Result* ReadWriterAlgo::Engine::done()
{
    // The writer has to be finished before its part is taken; the caller owns the new result.
    if (writer->done() < 0)
        throw RuntimeError(format_message("%s: Failed to write to %s: %s\n", owner->name.c_str(),
                                          writer->openedPath.c_str(), writer->errorText()));
    return new Result(writer->takePart(), writer->takeData());
}

int64_t ReadWriterAlgo::Result::size() const { return Algo::Result::size() + partBytes(); }

PEL_REGISTER_ALGO(ReadWriterAlgo, "ReadWriter", "ReadWriter");
