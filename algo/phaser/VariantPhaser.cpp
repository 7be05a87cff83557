// VariantPhaser's construction: options, input checks, output headers,
// initialisation and the shard hand-off. The engine is in
// VariantPhaserEngine.cpp.
#include "algo/phaser/VariantPhaser.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/core/OptionSet.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "base/StringUtil.h"
#include "base/coop/thread_coop.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/RunPaths.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

// Turns the command line into checked settings, opens the input VCF and the outputs, and hands
// both to the engines. The constructor parses the options, compares the VCF's contigs with the
// reference and completes header_; init then writes that header to the main output and derives the
// smaller out_ext header from it, so changes to header_ belong before init. Bad options or
// unsuitable inputs throw before any output is opened. newEngine gives each engine this object and
// the primary VCF cache, so the parameters must be final by then. A usage request leaves the
// constructor early, with no input opened.
PEL_REGISTER_ALGO(VariantPhaser, "VariantPhaser", "VariantPhaser");

namespace {

// Every option takes one argument; only vcf is shown in the usage.
const OptionSpec kOptions[] = {
    {"read_flag_mask", 1, 0, nullptr},
    {"var_type", 1, 0, nullptr},
    {"vcf", 1, 'v', "input vcf file"},
    {"ploidy", 1, 0, nullptr},
    {"call_conf", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"min_region_link", 1, 0, nullptr},
    {"trust_input_gt", 1, 0, nullptr},
    {"prune_factor", 1, 0, nullptr},
    {"prune_ratio", 1, 0, nullptr},
    {"min_phase_depth", 1, 0, nullptr},
    {"min_phase_depth_ratio", 1, 0, nullptr},
    {"min_phase_relative_ratio", 1, 0, nullptr},
    {"max_poor_depth_ratio", 1, 0, nullptr},
    {"ignore_del_len", 1, 0, nullptr},
    {"out_bed", 1, 0, nullptr},
    {"output_bed_tag", 1, 0, nullptr},
    {"out_ext", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

constexpr const char* kUsage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                               "         --algo %s [algo_options] output.vcf[.gz]\n\n";

} // namespace

// Built by a lambda during static initialisation, so engines index it by quality without locking.
// Weights stop growing at quality 40: 20 gives 100, while 40 and 60 both give 10,000. The loop
// ends at 254 because 255 marks a missing quality and must weigh nothing.
extern const std::array<double, 256> qualWeight = [] {
    std::array<double, 256> t{};
    for (int q = 0; q < 255; ++q) t[size_t(q)] = pow10(std::min(q, 40) / 10.0);
    t[255] = 0;
    return t;
}();
int phaserDebugLevel = 0;

// A value without "#" gives 1, "x#12b" gives 12 and "x#" gives 0, since the digit loop then never
// runs.
int parseDebugLevel(const char* dbgloc)
{
    const char* hash = std::strchr(dbgloc, '#');
    if (!hash) return 1;
    long long v = 0;
    // The test on v stops the loop as soon as the value passes INT_MAX, so the long long cannot
    // overflow however many digits follow; the return then clamps to INT_MAX.
    for (const char* p = hash + 1; *p >= '0' && *p <= '9' && v <= INT_MAX; ++p) v = v * 10 + (*p - '0');
    return static_cast<int>(std::min<long long>(v, INT_MAX));
}

// One function-local static serves the whole process, so hooks stay set from one VariantPhaser to
// the next until they are replaced.
VariantPhaser::TestHooks& VariantPhaser::testHooks()
{
    static TestHooks hooks;
    return hooks;
}

VariantPhaser::VariantPhaser(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    modes = 1u << kModeTraversal;
    // When usage is shown the constructor stops here, leaving vcfcache_ null and header_ without
    // samples; code that may run in that state must not rely on either.
    if (showUsage(kUsage, OptionSet(kOptions))) return;

    commandLine_ = algoCommandLine(ctx.commandLine, argc, argv);

    parseOptions(argc, argv);
    // Checked here because parseOptions accepts a command line without -v.
    if (vcfPath_.empty()) throw InvalidArgument(name + ": missing input file");
    // The case where both are absent is tested first, so that the message names both instead of
    // only the reference.
    if (!ctx.reference && !ctx.reads)
        throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));

    vcfcache_ = std::make_unique<VCFCache>(vcfPath_);
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx.reference->getContigs(contigs, byName);
    if (!vcfcache_->checkContigs(contigs, byName, false))
        throw InvalidArgument(name + ": contigs in vcf " + vcfPath_ + " are not compatible with the reference");
    // The lengths come from the reference, not from the VCF header, whose contig lines need not be
    // relied on for them.
    for (const Contig& c : contigs) contigLengths_[c.name] = c.length;
    if (!vcfcache_->readHeader(header_)) throw InvalidArgument(name + ": cannot read the header of " + vcfPath_);
    // No samples is told apart from too many: an empty list gets its own explanation, and two or
    // more fall through to the next test.
    if (header_.getSamples().empty())
        throw InvalidArgument(noSampleMessage(name, vcfPath_, "the genotypes of the one sample it phases"));
    if (header_.getSamples().size() != 1) throw InvalidArgument(name + ": only support single sample in vcf ");
    // The output writes every record again, telomere rows as they are; the
    // engines' clones leave them out of phasing.
    vcfcache_->keepTelomeres(true);
    addCommandLineHeader();
    // PS must be defined before init, which writes this header and also copies the PS definition
    // into the out_ext header.
    header_.addFormat("PS", "1", "Integer", "\"Phase set identifier\"");

    // An unset variable leaves the level as it was. A value such as "x#4" sets bit 2, while one
    // without "#" gives level 1.
    if (const char* dbg = std::getenv("dbgloc")) phaserDebugLevel = parseDebugLevel(dbg);
}

VariantPhaser::~VariantPhaser()
{
    if (bed_) std::fclose(bed_);
    // Engines and their cache clones are gone by now; the primary goes last.
    vcfcache_.reset();
}

// Walks the options in order, so a repeated plain option keeps its last value. The output path is
// the single argument left after the options, and paths are registered only once everything has
// been read.
void VariantPhaser::parseOptions(int argc, char** argv)
{
    auto bad = [&](const char* option, const char* value) {
        return InvalidArgument(name + ": invalid " + option + " " + value);
    };
    // Integers and numbers are read whole: "12x" or "" is refused, not 12 or 0.
    auto integer = [&](const char* option, const char* value, long long low) {
        // low is the smallest value accepted and INT_MAX the largest; the option's name and raw
        // text go into the error.
        int v = 0;
        if (!parseIntStrict(value, low, INT_MAX, v)) throw bad(option, value);
        return v;
    };
    auto number = [&](const char* option, const char* value) {
        double v = 0;
        if (!parseDoubleStrict(value, v)) throw bad(option, value);
        return v;
    };

    OptionSet options(kOptions);
    int row = 0;
    // The parser returns 'v' for the input VCF and 0 for options without a short letter; for
    // those, row tells which kOptions entry matched. Any other code is refused.
    for (int c; (c = options.parse(argc, argv, &row)) != -1;) {
        const char* value = optarg ? optarg : "";
        if (c == 'v') {
            vcfPath_ = value;
            continue;
        }
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string option = kOptions[row].name;
        if (option == "read_flag_mask") {
            // The current mask is passed in, so a repeated option starts from the earlier result.
            // Of the default's bits, 0x100 and 0x400 (secondary and duplicate) lie outside the
            // fixed ones and can be changed.
            params_.read_flag_mask =
                parseReadFlagMask(params_.read_flag_mask, value, PhaserParams::kFixedMaskBits);
        } else if (option == "var_type") {
            if (strcasecmp(value, "SNP") == 0)
                params_.var_type = 1;
            else if (strcasecmp(value, "INDEL") == 0)
                params_.var_type = 2;
            else if (strcasecmp(value, "BOTH") == 0 || strcasecmp(value, "ALL") == 0)
                params_.var_type = 3;
            else
                throw InvalidArgument(name + ": unknown variant type " + value);
        } else if (option == "ploidy") {
            // Region phasing is diploid: any other ploidy would stop the run
            // at its first region, after the outputs were opened.
            int v = 0;
            // The whole int range is allowed through the parser so that text such as "2x" and
            // numbers such as 3 end in the same error; only 2 passes.
            if (!parseIntStrict(value, INT_MIN, INT_MAX, v) || v != 2)
                throw InvalidArgument(name + ": invalid ploidy " + value);
            params_.ploidy = v;
        } else if (option == "call_conf") {
            params_.call_conf = number("call_conf", value);
        } else if (option == "max_region_size") {
            // Below 2 a region could hold no variant, and the region loop
            // would not move on.
            params_.max_region_size = integer("max_region_size", value, 2);
        } else if (option == "min_region_link") {
            params_.min_region_link = integer("min_region_link", value, 0);
        } else if (option == "trust_input_gt") {
            // Accepts the full int range and treats every nonzero value as true, so -1 switches it
            // on just as 1 does.
            params_.trust_input_gt = integer("trust_input_gt", value, INT_MIN) != 0;
        } else if (option == "prune_factor") {
            params_.prune_factor = integer("prune_factor", value, 0);
        } else if (option == "prune_ratio") {
            params_.prune_ratio = number("prune_ratio", value);
        } else if (option == "min_phase_depth") {
            params_.min_phase_depth = integer("min_phase_depth", value, 0);
        } else if (option == "min_phase_depth_ratio") {
            params_.min_phase_depth_ratio = number("min_phase_depth_ratio", value);
        } else if (option == "min_phase_relative_ratio") {
            params_.min_phase_relative_ratio = number("min_phase_relative_ratio", value);
        } else if (option == "max_poor_depth_ratio") {
            params_.max_poor_depth_ratio = number("max_poor_depth_ratio", value);
        } else if (option == "ignore_del_len") {
            params_.ignore_del_len = integer("ignore_del_len", value, 0);
        } else if (option == "out_bed") {
            outBed_ = value;
        } else if (option == "output_bed_tag") {
            outputBedTag_ = integer("output_bed_tag", value, INT_MIN) != 0;
        } else if (option == "out_ext") {
            outExt_ = value;
        } else {
            throw InvalidArgument(name + ": unknown option");
        }
    }
    // optind now points at the first argument that is not an option: exactly one must remain, and
    // it becomes the output path.
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 != argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath_ = argv[optind];
    planOutput(name + " output", outputPath_);
    if (!outExt_.empty()) planOutput(name + " --out_ext", outExt_);
    if (!outBed_.empty()) planOutput(name + " --out_bed", outBed_);
    // Guarded because a missing input path is reported only after this method returns, by the
    // constructor.
    if (!vcfPath_.empty()) planInput(name + " -v", vcfPath_);
}

void VariantPhaser::addCommandLineHeader()
{
    addCommandLineEntry(header_, name, commandLine_);
}

// Needs the constructor's finished header_ and paths. Help mode returns before anything is opened,
// so writer_ stays null there.
void VariantPhaser::init()
{
    Algo::init();
    if (context.mode == kModeHelp) return;

    writer_ = std::make_unique<VCFWriter>(name);
    writer_->open(outputPath_);
    // The contig lines of the first assembly in name order (those without
    // one form the group with the empty name).
    const auto groups = header_.getContigs();
    std::vector<Contig> contigs;
    std::string assembly;
    if (!groups.empty()) {
        assembly = groups.begin()->first;
        contigs = groups.begin()->second;
    }
    // The index learns the contigs before the header and any record are written; with no contig
    // lines it is left as it is.
    if (!contigs.empty()) writer_->getIndex()->setContigs(contigs);
    writer_->writeHeader(header_);

    // The out_ext header is built from nothing and takes over just the samples, the GT and PS
    // definitions and the contigs, so the input's other fields do not appear in it.
    if (!outExt_.empty()) {
        for (const std::string& s : header_.getSamples()) extHeader_.addSample(s);
        for (const char* id : {"GT", "PS"}) {
            const char *number = nullptr, *type = nullptr, *description = nullptr;
            // GT is copied only if the input header defines it. The fallbacks replace null parts
            // of a definition, so that addFormat never receives a null pointer.
            if (header_.getFormatDef(id, number, type, description))
                extHeader_.addFormat(id, number ? number : ".", type ? type : "String",
                                     description ? description : "\"\"");
        }
        if (!contigs.empty()) extHeader_.setContigs(contigs, assembly.empty() ? nullptr : assembly.c_str());
        extWriter_ = std::make_unique<VCFWriter>(name);
        extWriter_->open(outExt_);
        if (!contigs.empty()) extWriter_->getIndex()->setContigs(contigs);
        extWriter_->writeHeader(extHeader_);
    }

    if (!outBed_.empty()) {
        // Written under a hidden name and renamed into place when the run
        // succeeds, as the VCF outputs are.
        try {
            bedOutput_ = AtomicOutput(outBed_);
        } catch (const Exception&) {
            // Rethrown with the option's name and the path the user gave, matching the message
            // used when fopen fails below.
            throw RuntimeError(name + ": fail to open out_bed file " + outBed_);
        }
        // Opens the hidden path held by bedOutput_, not outBed_ itself, so an existing BED file is
        // not truncated here.
        bed_ = std::fopen(bedOutput_.path().c_str(), "w");
        if (!bed_) throw RuntimeError(name + ": fail to open out_bed file " + outBed_);
    }
    // Compression on the pool's workers; the walkers' clones of the input
    // read ahead on them too.
    if (context.pool && context.pool->num_threads() >= 2) {
        (void)writer_->setThreadPool(context.pool);
        if (extWriter_) (void)extWriter_->setThreadPool(context.pool);
    }
    vcfcache_->setReadAhead(context.pool);
    initLog10Cache(3);
    unphasedRegions_.clear();
}

// The engine receives a plain pointer to the primary cache; ownership stays with vcfcache_, which
// therefore has to outlive the engines.
Algo::Engine* VariantPhaser::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this, vcfcache_.get()); }

void VariantPhaser::summary(RunSummary& s)
{
    // Reports the main VCF only; the out_ext and BED files are not counted.
    s["output file size"].push_back(std::to_string(fileSize(outputPath_.c_str())));
}
