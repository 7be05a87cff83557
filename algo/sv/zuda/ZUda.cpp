/*
 * Sets up a run from its options, checks the samples and owns the two evidence files. Unless only
 * usage is shown, a constructor fills the parameter block and ends in validateSamples, which fixes
 * the read flag mask and the sample indexes. Then init settles the paths and creates one sorter
 * per file, merge feeds the sorters the parts of each shard, and finish writes the files, taking
 * the first back if the second fails. With an empty output no sorters exist, and merge and finish
 * leave no files.
 */
#include "algo/sv/zuda/ZUda.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "readdata/io/ShardPart.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

Logger logger("ZUda");

// Every option takes one argument; bam_tmp_output is accepted and ignored.
const OptionSpec kOptions[] = {
    {"normal_sample", 1, 0, "Normal sample name (none: tumour only)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"max_locus_gap", 1, 0, "Clips this many bases apart share a breakpoint\ngroup (default: 0)"},
    {"min_read_support", 1, 0, "Clips a breakpoint needs in synthetic-data mode\n(default: 3)"},
    {"max_seq_padding", 1, 0, "Detector sequence padding (default: 150)"},
    {"min_mut_len", 1, 0, "Minimum clip length of a breakpoint record\n(default: 10)"},
    {"init_min_read_support", 1, 0, "A clip cluster needs more clips than this\n(default: 1)"},
    {"min_maq_sv", 1, 0, "Minimum mapping quality of pair evidence\n(default: 6)"},
    {"data_tmp_output", 1, 0, "Breakpoint evidence file (default: OUT.data.vcf.gz)"},
    {"bam_tmp_output", 1, 0, nullptr},
    {"mate_tmp_output", 1, 0, "Discordant-pair evidence file\n(default: OUT.mat.vcf.gz)"},
    {"read_flag_mask", 1, 0, "Edits of the read flag mask (drop=/pass=)"},
    {"SVIntrusionThres", 1, 0, "Reads that make a clipped sequence intruded\n(default: unset, 1)"},
    {nullptr, 0, 0, nullptr},
};

const char* const kUsage =
    "Usage for %s:\n  driver -i tumor.bam [-i normal.bam] -r reference.fasta [driver_options] \\\n"
    "         --algo %s --tumor_sample TUMOR [algo_options] output\n\n";

// The default mask holds one bit, 0x400, that the fixed mask lacks, so that is the only default
// bit read_flag_mask can take out.
constexpr uint32_t kDefaultExclude = 0x360604;
constexpr uint32_t kFixedExclude = 0x360204;
constexpr long long kIntMax = 2147483647;

// The argv of the base class for the forms that have no command line.
char* nameArgv(const std::string& name)
{
    // The base class receives a pointer into this string, so it has to outlive the call. A later
    // call on the same thread overwrites it; other threads have their own.
    static thread_local std::string held;
    held = name;
    return held.data();
}

// The final files of a run that failed after the first was written.
void removeOutput(const std::string& path)
{
    // Tries every index suffix, since the caller does not say which index was written; a name that
    // does not exist is passed over.
    for (const char* ext : {"", ".tbi", ".idx", ".csi"}) ::unlink((path + ext).c_str());
}

} // namespace

void ZUda::setDefaults(OncoSVAlgoParam& p)
{
    p.max_locus_gap = 0;
    p.min_read_support = 3;
    p.max_seq_padding = 150;
    p.min_mut_len = 10;
    p.init_min_read_support = 1;
    p.gaptolinit = 20;
    p.SVIntrusionThres = 10;
    p.MinSVSize = 150;
    p.MaxSVSize = 1000000;
    p.MinMutLen = 40;
    p.MinReadSupport = 8;
    p.InitMinMutLen = 70;
    p.InitMinReadSupport = 5;
    p.minMatchLen = 40;
    p.minReadPairSupport = 10;
    p.isize_margin = 500;
    p.min_maq_sv = 6;
    p.syn_mode = 0;
    p.min_isize = -500;
    p.max_isize = 1000;
    p.pairend_mode = 1;
    // Lies below -999, the least value that counts as an override, so the default means none was
    // given.
    p.min_read_support_override = -1000;
    p.mapq_given = 0;
    p.max_sv_size_given = 0;
    p.min_sv_size_given = 0;
    // While this is zero the 10 set above for SVIntrusionThres is not in force; applyOptions
    // raises the flag when the option is given.
    p.intrusion_thres_given = 0;
    p.read_flag_exclude = kDefaultExclude;
    p.read_flag_fixed = kFixedExclude;
    p.read_flag_mask.clear();
    p.sv_type.clear();
}

ZUda::ZUda(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    setDefaults(param);
    // After showing usage the object has no output and no sample indexes; init returns early on
    // the empty output.
    if (showUsage(kUsage, OptionSet(kOptions))) return;
    std::map<std::string, std::string> options;
    OptionSet set(kOptions);
    int index = 0;
    for (int c; (c = set.parse(argc, argv, &index)) != -1;) {
        if (c != 0) {
            char what[32];
            std::snprintf(what, sizeof what, "option %c", c);
            std::perror(what);
            throw InvalidArgument(name + ": unknown option ");
        }
        // Options are gathered before they are applied, so a repeated option keeps its last value.
        options[kOptions[index].name] = optarg ? optarg : "";
    }
    // The order matters here: optind is final only after the loop, and takeOutput must set output
    // before the default evidence names are built from it. Those defaults have to match the ones
    // init uses.
    applyOptions(options, true);
    takeOutput(argc - optind, argv + optind);
    // The evidence files are what this form writes; the output names them.
    planOutput(name + (data_path.empty() ? " output" : " --data_tmp_output"),
               data_path.empty() ? output + ".data.vcf.gz" : data_path);
    planOutput(name + (mate_path.empty() ? " output" : " --mate_tmp_output"),
               mate_path.empty() ? output + ".mat.vcf.gz" : mate_path);
    validateSamples();
}

// The base class gets an argv holding the name alone, because the options come in the map. The
// argv passed here has no leading program name: its one entry is the output path.
ZUda::ZUda(const AlgoContext& ctx, const std::string& algoName, const std::map<std::string, std::string>& options,
           int argc, char** argv, bool strict)
    : Algo(ctx, 1, [&] {
          static thread_local char* one[2];
          one[0] = nameArgv(algoName);
          one[1] = nullptr;
          return one;
      }())
{
    setDefaults(param);
    applyOptions(options, strict);
    takeOutput(argc, argv);
    validateSamples();
}

ZUda::ZUda(const AlgoContext& ctx, const std::string& algoName, const OncoSVAlgoParam& p,
           const std::string& normalSample, const std::string& tumorSample, const std::string& out,
           const std::string& dataPath, const std::string& matePath)
    : Algo(ctx, 1, [&] {
          static thread_local char* one[2];
          one[0] = nameArgv(algoName);
          one[1] = nullptr;
          return one;
      }())
{
    setDefaults(param);
    param = p;
    // Set after the copy, so whatever masks the owner's block carried are dropped. The owner
    // changes the mask through the read_flag_mask text, which validateSamples applies to these
    // values.
    param.read_flag_exclude = kDefaultExclude;
    param.read_flag_fixed = kFixedExclude;
    normal_sample = normalSample;
    tumor_sample = tumorSample;
    output = out;
    data_path = dataPath;
    mate_path = matePath;
    // Makes init give empty evidence paths temporary names instead of names beside the output.
    ownerForm_ = true;
    validateSamples();
}

ZUda::~ZUda()
{
    // Sorters still here belong to a run that did not finish: it publishes
    // nothing.
    if (dataSorter_) dataSorter_->abandon();
    if (mateSorter_) mateSorter_->abandon();
}

void ZUda::applyOptions(const std::map<std::string, std::string>& options, bool strict)
{
    struct IntOption {
        const char* key;
        int32_t OncoSVAlgoParam::*field;
        long long high;
        long long low = 0;
        uint8_t OncoSVAlgoParam::*given = nullptr; // set when the option is given
    };
    // Each row gives the accepted range, both ends included; the lower end is 0 unless stated.
    // Thus min_maq_sv takes 0 to 255, which fits the low byte that writeEvidence reads.
    static const IntOption ints[] = {
        {"max_locus_gap", &OncoSVAlgoParam::max_locus_gap, kIntMax},
        {"min_read_support", &OncoSVAlgoParam::min_read_support, kIntMax},
        {"max_seq_padding", &OncoSVAlgoParam::max_seq_padding, kIntMax},
        {"min_mut_len", &OncoSVAlgoParam::min_mut_len, kIntMax},
        {"init_min_read_support", &OncoSVAlgoParam::init_min_read_support, kIntMax},
        {"min_maq_sv", &OncoSVAlgoParam::min_maq_sv, 255},
        {"min_isize", &OncoSVAlgoParam::min_isize, kIntMax, -kIntMax - 1}, // its default is negative 
        {"max_isize", &OncoSVAlgoParam::max_isize, kIntMax},
        {"SVIntrusionThres", &OncoSVAlgoParam::SVIntrusionThres, kIntMax, 0, &OncoSVAlgoParam::intrusion_thres_given},
    };
    for (const auto& [key, value] : options) {
        bool known = false;
        for (const IntOption& o : ints) {
            if (key != o.key) continue;
            known = true;
            long long v = 0;
            if (!parseIntStrict(value.c_str(), o.low, o.high, v))
                throw InvalidArgument(name + ": invalid value \"" + value + "\" for option " + key +
                                      " (a whole number from " + std::to_string(o.low) + " to " + std::to_string(o.high) + ")");
            // The row's limits lie within int32_t, so the cast loses nothing.
            param.*o.field = static_cast<int32_t>(v);
            if (o.given) param.*o.given = 1;
        }
        if (known) continue;
        // Text options are taken as they are. The mere presence of syn_mode switches it on,
        // whatever its value, and an unknown key passes silently unless strict is set.
        if (key == "normal_sample")
            normal_sample = value;
        else if (key == "tumor_sample")
            tumor_sample = value;
        else if (key == "data_tmp_output")
            data_path = value;
        else if (key == "mate_tmp_output")
            mate_path = value;
        else if (key == "read_flag_mask")
            param.read_flag_mask = value;
        else if (key == "syn_mode")
            param.syn_mode = 1;
        else if (key == "bam_tmp_output")
            ; // accepted and ignored
        else if (strict)
            throw InvalidArgument(name + ": unknown option");
    }
}

void ZUda::takeOutput(int argc, char** argv)
{
    if (argc < 1) throw InvalidArgument(name + ": missing output file");
    if (argc > 1) throw InvalidArgument(name + ": extra argument after output");
    output = argv[0];
    modes |= 1u << kModeSharded;
}

// Both indexes must be -1 on entry, since that value marks a sample not found yet. Each read group
// has to belong to one of the two samples; a third name stops the run. Equal tumour and normal
// names also fail, because the tumour test comes first and the normal is never found.
void matchSvSamples(const std::string& name, const std::vector<std::pair<std::string, int>>& groups,
                    const std::string& tumorSample, const std::string& normalSample, int32_t& tumorIndex,
                    int32_t& normalIndex)
{
    for (const auto& [sample, index] : groups) {
        // Several read groups may share one sample: with (T,0), (T,0), (N,1) the second entry is
        // skipped here. The entries (T,0), (T,2) instead reach the error for multiple tumour ids.
        if (index == tumorIndex || index == normalIndex) continue;
        if (sample == tumorSample) {
            if (tumorIndex != -1) throw InvalidArgument(name + ": multiple tumor sample id");
            tumorIndex = index;
        } else if (!normalSample.empty() && sample == normalSample) {
            if (normalIndex != -1) throw InvalidArgument(name + ": multiple normal sample id");
            normalIndex = index;
        } else {
            throw InvalidArgument(name + ": unmatched sample name");
        }
    }
    // An empty group list ends here too.
    if (tumorIndex == -1) throw InvalidArgument(name + ": tumor sample id not initialized");
    if (!normalSample.empty() && normalIndex == -1) throw InvalidArgument(name + ": normal sample id not initialized");
}

void ZUda::validateSamples()
{
    // Must run before the engines read the mask. The fixed bits are passed along so that the
    // user's text cannot alter them.
    param.read_flag_exclude =
        parseReadFlagMask(param.read_flag_exclude, param.read_flag_mask.c_str(), param.read_flag_fixed);
    if (!context.reference) {
        if (!context.reads) throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
        throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    }
    if (!context.reads) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));
    std::vector<std::pair<std::string, int>> groups;
    // Without a cache or header the list stays empty, and matchSvSamples reports the missing
    // tumour sample. A group without a sample name enters as an empty string, which matches no
    // normal sample.
    if (ReadCache* cache = readCacheOf(context); cache && cache->header())
        for (const ReadGroup& rg : cache->header()->readGroups)
            groups.emplace_back(rg.sample ? rg.sample : "", rg.sampleIndex);
    tumor_index = normal_index = -1;
    matchSvSamples(name, groups, tumor_sample, normal_sample, tumor_index, normal_index);
    // Repeated from takeOutput because the owner form does not go through it.
    modes |= 1u << kModeSharded;
}

void ZUda::init()
{
    Algo::init();
    // An owner that wants no files leaves output empty; no sorters are made, which merge and
    // finish test for.
    if (output.empty()) return;
    const bool own = !ownerForm_;
    if (data_path.empty())
        data_path = own ? output + ".data.vcf.gz" : Algo::tempfile(context.tempDir, output + ".data.vcf.gz", 7);
    if (mate_path.empty())
        mate_path = own ? output + ".mat.vcf.gz" : Algo::tempfile(context.tempDir, output + ".mat.vcf.gz", 7);
    if (!own) {
        registerIndexesOf(data_path);
        registerIndexesOf(mate_path);
    }
    // An unwritable folder fails now, not after the whole traversal.
    for (const std::string* path : {&data_path, &mate_path}) {
        std::string dir = std::filesystem::path(*path).parent_path().string();
        // A bare file name has an empty parent path, and access would fail on an empty string, so
        // the current folder is checked instead.
        if (dir.empty()) dir = '.';
        if (::access(dir.c_str(), W_OK) != 0)
            throw InvalidArgument(name + ": cannot write to folder " + dir + " for " + *path + ", " +
                                  std::strerror(errno));
    }
    const std::vector<Contig>& contigs = context.reads->contigs();
    VCFHeader header;
    header.setContigs(contigs, nullptr);
    // The pairs hold the addresses of the members, so one loop body can fill both sorters. Both
    // take the same header, which is given just the contigs.
    for (auto [sorter, path] : {std::pair{&dataSorter_, &data_path}, std::pair{&mateSorter_, &mate_path}}) {
        *sorter = std::make_unique<VcfSorter>(name, contigs, *path, 1000000, 256);
        (*sorter)->setHeader(header);
        (*sorter)->pool = context.pool;
        (*sorter)->tempDir = context.tempDir;
    }
    logger.info("%s: data evidence file %s, mate evidence file %s", name.c_str(), data_path.c_str(),
                mate_path.c_str());
}

void ZUda::mergeFile(VcfSorter& sorter, ShardPart& part)
{
    // The part's stream is handed to the sorter inside the callback; a false result is reported as
    // a part that could not be opened.
    if (!part.consume([&](IOHandle& in) { sorter.addHandle(&in, part.name()); }))
        throw InvalidArgument(name + ": cannot open file " + part.name() + ", " + std::strerror(errno));
}

void ZUda::merge(const Shard&, Algo::Result* r)
{
    // Takes ownership at once, so the result is freed on every way out, including a throw from
    // mergeFile. Its destructor then removes the parts that were not merged.
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    if (!result) return;
    // Without an output (an owner that wants no files) the parts are dropped.
    if (!dataSorter_ || !mateSorter_) return;
    if (result->dataPart) mergeFile(*dataSorter_, *result->dataPart);
    if (result->matePart) mergeFile(*mateSorter_, *result->matePart);
}

void ZUda::finish()
{
    if (!dataSorter_ || !mateSorter_) return;
    // If this throws, both sorters are still held and the destructor abandons them. Once it
    // succeeds the sorter is dropped right away, so that the destructor cannot abandon a file
    // already written.
    dataSorter_->finish();
    dataSorter_.reset();
    try {
        mateSorter_->finish();
    } catch (...) {
        // The two files are one piece of evidence: neither stays alone.
        removeOutput(data_path);
        mateSorter_.reset();
        throw;
    }
    mateSorter_.reset();
    if (const int64_t n = unassignedReads.load(); n > 0)
        logger.info("%s: %lld reads without a sample of the run were no evidence", name.c_str(),
                    static_cast<long long>(n));
    logger.info("%s: wrote %s and %s", name.c_str(), data_path.c_str(), mate_path.c_str());
}

Algo::Engine* ZUda::newEngine(const AlgoContext& ctx)
{
    // The engine keeps a pointer to this object, which therefore has to outlive it.
    return new Engine(ctx, this);
}

ZUda::Result::~Result()
{
    // Merged parts are gone already; these are the parts of a failed run.
    if (dataPart) dataPart->remove();
    if (matePart) matePart->remove();
}

int64_t ZUda::Result::size() const
{
    // Adds what the parts hold in memory to the base size; a missing part counts as zero.
    return Algo::Result::size() + (dataPart ? dataPart->memoryBytes() : 0) + (matePart ? matePart->memoryBytes() : 0);
}

PEL_REGISTER_ALGO(ZUda, "ZUda", "__INTERNAL__");
