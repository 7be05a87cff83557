/*
 * Runs a contamination estimate from the command line to the published tables. The constructor
 * parses the options, checks the inputs and sample names and opens the requested tables, all
 * before any read is processed. Engines then collect pileup records per shard, and merge appends
 * them to the tumour and normal vectors that finish consumes. There the raw pileups are written
 * first, then the records are filtered by depth, the model is fitted and the remaining tables are
 * written. No table is committed until all of them have closed without error.
 */
#include "algo/onco/contamination/ContaminationModel.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/OutputStream.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// parseOptions turns a row's index back into its name and compares that name with its own list, so
// a new row also needs a branch there. Without one the option would be accepted and have no
// effect.
const OptionSpec kOptions[] = {
    {"min_base_qual", 1, 0, nullptr},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 50)"},
    {"vcf", 1, 'v', "Common population variant VCF file"},
    {"min_af", 1, 0, "Minimum population allele frequency (default: 0.01)"},
    {"max_af", 1, 0, "Maximum population allele frequency (default: 0.2)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name. If not set, tumor-only mode is used"},
    {"min_depth", 1, 0, nullptr},
    {"tumor_pileup", 1, 0, nullptr},
    {"normal_pileup", 1, 0, nullptr},
    {"tumor_segments", 1, 0, "Output minor allele frequency segmentation file"},
    {"read_flag_mask", 2, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Unmapped and QC-failed reads and the validity bits stay excluded.
constexpr uint32_t kFixedFlagBits = 0x7F0204;

// A whole integer in [low, high], read with base-0 conversion.
int32_t intOption(const std::string& algo, const char* option, const char* text, long low, long high,
                  const char* rangeText)
{
    // Clearing errno matters because strtol sets it on overflow but does not reset it on success;
    // a stale ERANGE would reject a good value. Base 0 means that 0x14 reads as 20 and 010 as 8.
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    // The first test catches text without digits, the second anything left after the number, such
    // as 50x.
    if (end == text || *end != '\0')
        throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
    // Where long has 32 bits, an overflow returns LONG_MAX, which a high of INT32_MAX would let
    // through, so errno is tested as well. Callers keep low and high within int32_t, which makes
    // the cast below lossless.
    if (errno == ERANGE || v < low || v > high)
        throw InvalidArgument(format_message("%s: %s value %s is %s.\n", algo.c_str(), option, text, rangeText));
    return static_cast<int32_t>(v);
}

// A whole, finite real in [0, 1].
double fractionOption(const std::string& algo, const char* option, const char* text)
{
    const double low = 0, high = 1;
    double v = 0;
    const int rc = parseDoubleInRange(text, &low, &high, &v);
    if (rc == ERANGE)
        throw InvalidArgument(format_message("%s: %s value %s is %s.\n", algo.c_str(), option, text,
                                             "out of range [0.000000, 1.000000]"));
    // The range failure was handled above with its own message, so what arrives here is any other
    // parse error or text that the strict parser refuses.
    if (rc != 0 || !parseDoubleStrict(text, v))
        throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
    return v;
}

} // namespace

ContaminationModel::ContaminationModel(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    modes = 1u << kModeTraversal;
    // After printing the usage the object stays without tables and VCF. The destructor copes with
    // that because every Table starts with a null file.
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output_contamination.tsv\n\n",
                  OptionSet(kOptions)))
        return;
    parseOptions(argc, argv);
    auto fail = [this](const std::string& text) { throw InvalidArgument(name + text); };

    // optind is the global that option parsing leaves at the first argument that is no option, so
    // parseOptions has to run before this. Exactly one such argument, the output path, is
    // accepted.
    if (optind >= argc) fail(": missing output file");
    if (optind + 1 < argc) fail(": extra argument after output");
    const std::string outputPath = argv[optind];

    if (!ctx.reference && ctx.reads) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    ReadCache* cache = readCacheOf(ctx);
    if (!ctx.reads || !cache) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));

    if (param_.tumor_sample.empty()) fail(": Missing tumor sample name");
    if (param_.vcf.empty()) fail(": Germline population vcf (--vcf or -v) is required.");
    // Equal limits are refused too: both ends are exclusive, so 0.1 and 0.1 would admit no site.
    // The check waits until here because the two options may come in either order.
    if (param_.min_af >= param_.max_af)
        throw InvalidArgument(format_message("%s: max_af %g has to be larger than min_af %g\n", name.c_str(),
                                             param_.max_af, param_.min_af));

    // Several read groups may carry the same sample, and the first match settles the index. Groups
    // without a sample name are skipped, since comparing a string with a null pointer is
    // undefined.
    for (const ReadGroup& rg : cache->header()->readGroups) {
        if (!rg.sample) continue;
        if (tumorIndex_ < 0 && param_.tumor_sample == rg.sample) tumorIndex_ = rg.sampleIndex;
        if (normalIndex_ < 0 && !param_.normal_sample.empty() && param_.normal_sample == rg.sample)
            normalIndex_ = rg.sampleIndex;
    }
    if (tumorIndex_ < 0) fail(": Tumor sample name not found: " + param_.tumor_sample + ".");
    if (!param_.normal_sample.empty() && normalIndex_ < 0)
        fail(": Normal sample name not found: " + param_.normal_sample + ".");

    // All paths are planned before openTable touches the first one. A normal pileup path given
    // without a normal sample is ignored, both here and at the opening below.
    planInput(name + " --vcf", param_.vcf);
    planOutput(name + " output", outputPath);
    if (!param_.tumor_pileup.empty()) planOutput(name + " --tumor_pileup", param_.tumor_pileup);
    if (!param_.normal_pileup.empty() && !param_.normal_sample.empty())
        planOutput(name + " --normal_pileup", param_.normal_pileup);
    if (!param_.tumor_segments.empty()) planOutput(name + " --tumor_segments", param_.tumor_segments);
    if (!param_.tumor_pileup.empty()) openTable(tumorPileup_, param_.tumor_pileup);
    if (!param_.normal_pileup.empty() && !param_.normal_sample.empty()) openTable(normalPileup_, param_.normal_pileup);
    if (!param_.tumor_segments.empty()) openTable(segmentsOut_, param_.tumor_segments);
    openTable(output_, outputPath);

    vcf_ = std::make_unique<VCFCache>(param_.vcf);
    header_ = std::make_unique<VCFHeader>();
    // A sites-only VCF (no FORMAT column, as population files are) reads
    // as an incomplete header; its entries are there all the same.
    (void)vcf_->readHeader(*header_);
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx.reference->getContigs(contigs, byName);
    // Strict: a population file naming contigs the reference lacks is of
    // another genome build.
    if (!vcf_->checkHeaderContigs(*header_, contigs, byName, true))
        fail(": contigs in vcf " + param_.vcf + " are not compatible with the reference");
    // populationFrequency takes each site's frequency from the AF key, so a file that does not
    // declare it is refused before traversal.
    size_t cursor = 0;
    if (!header_->getEntry("INFO", "AF", cursor))
        fail(": Population VCF file  " + param_.vcf + " does not contain AF INFO field.");
}

// After a complete finish the file pointers are already null. Otherwise this body closes the
// streams before the members, and with them each AtomicOutput, are destroyed.
ContaminationModel::~ContaminationModel()
{
    // A run that did not finish leaves no table; the hidden files go.
    for (Table* t : {&tumorPileup_, &normalPileup_, &segmentsOut_, &output_}) {
        if (t->file) std::fclose(t->file);
        t->file = nullptr;
    }
}

// Both -v and --vcf are mapped to one name, so a single chain of comparisons serves short and long
// options. A repeated option replaces the earlier value, except read_flag_mask, which is parsed on
// top of the mask reached so far.
void ContaminationModel::parseOptions(int argc, char** argv)
{
    OptionSet options(kOptions);
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        std::string opt;
        if (c == 'v')
            opt = "vcf";
        else if (c == 0)
            opt = options.rows()[static_cast<size_t>(index)].name;
        else
            throw InvalidArgument(name + ": unknown option");
        // Only the read_flag_mask branch allows for a null argument; the others use arg as it is.
        const char* arg = optarg;
        if (opt == "min_base_qual")
            param_.min_base_qual = intOption(name, "min_base_qual", arg, 0, 255, "out of range [0, 255]");
        else if (opt == "min_map_qual")
            param_.min_map_qual = intOption(name, "min_map_qual", arg, 0, 255, "out of range [0, 255]");
        else if (opt == "vcf")
            param_.vcf = arg;
        else if (opt == "min_af")
            param_.min_af = fractionOption(name, "min_af", arg);
        else if (opt == "max_af")
            param_.max_af = fractionOption(name, "max_af", arg);
        else if (opt == "tumor_sample")
            param_.tumor_sample = arg;
        else if (opt == "normal_sample")
            param_.normal_sample = arg;
        else if (opt == "min_depth")
            param_.min_depth = intOption(name, "min_depth", arg, 0, INT32_MAX, "not an integer >= 0");
        else if (opt == "tumor_pileup")
            param_.tumor_pileup = arg;
        else if (opt == "normal_pileup")
            param_.normal_pileup = arg;
        else if (opt == "tumor_segments")
            param_.tumor_segments = arg;
        else if (opt == "read_flag_mask")
            param_.read_flag_mask = parseReadFlagMask(param_.read_flag_mask, arg ? arg : "", kFixedFlagBits);
    }
}

void ContaminationModel::openTable(Table& t, const std::string& path)
{
    int err = 0;
    t.path = path;
    t.file = openOutputStream(t.output, path, "w", err);
    if (!t.file) throw InvalidArgument(name + ": cannot open file " + path + ", " + std::strerror(err));
}

void ContaminationModel::closeTable(Table& t)
{
    // Tables that were not requested have no file, which lets finish pass all four without asking.
    if (!t.file) return;
    // The member is cleared before anything can throw, so the destructor cannot close the same
    // stream twice.
    FILE* f = t.file;
    t.file = nullptr;
    // The flag has to be read before fclose, which destroys the stream. It also covers the write
    // results that finish discards.
    const bool failed = std::ferror(f) != 0;
    int err = failed ? (errno ? errno : EIO) : 0;
    // fclose flushes the buffer, so a full disk may show up only here. An earlier write error
    // keeps its own code, and EIO stands in when errno is 0.
    if (std::fclose(f) != 0 && !failed) err = errno ? errno : EIO;
    if (failed || err) {
        t.output.abandon();
        throw RuntimeError(format_message("Failed to close file %s: %s\n", t.path.c_str(), std::strerror(err)));
    }
}

Algo::Engine* ContaminationModel::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this);
}

// Takes ownership of the result and deletes it. Records are appended in call order and not sorted
// here, while segmentRecords expects genomic order, so shards have to be merged in that order.
void ContaminationModel::merge(const Shard&, Algo::Result* result)
{
    auto* r = static_cast<Result*>(result);
    if (!r) return;
    tumor_.insert(tumor_.end(), r->tumor.begin(), r->tumor.end());
    normal_.insert(normal_.end(), r->normal.begin(), r->normal.end());
    counts_.add(r->counts);
    delete r;
}

void ContaminationModel::warnWithoutSites(const std::string& sample) const
{
    const SiteCounts& c = counts_;
    std::string why;
    // Zero counts are left out and the comma goes only between reasons: 2 shared and 3 notSnv give
    // two phrases, with nothing about frequency.
    auto reason = [&why](uint64_t n, const std::string& text) {
        if (n > 0) why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + text;
    };
    reason(c.shared, "share their position with another record (a split multi-allelic site is no site; repeated "
                     "records are removed by: " +
                         bcftoolsCopyCommand("norm -d exact", param_.vcf, ".dedup.vcf.gz") + ")");
    reason(c.notSnv, "are no SNV of one REF and one ALT base");
    std::string range;
    appendf(range, "have no AF between --min_af %g and --max_af %g", param_.min_af, param_.max_af);
    reason(c.frequency, range);
    // finish calls this only when the sample has no record left, so every site counted here was
    // dropped by the depth filter or had no record.
    reason(c.sites, "had too few or too many reads of " + sample + " (the depth filter)");
    why = c.records == 0 ? "the file has no record in the processed intervals"
                         : "of its " + std::to_string(c.records) + " records in the processed intervals, " + why;
    std::fprintf(stderr,
                 "Warning: %s: 0 sites of %s used for %s, so the table gives no estimate (contamination 0, error 1); "
                 "%s\n",
                 name.c_str(), param_.vcf.c_str(), sample.c_str(), why.c_str());
}

// With min_depth 10 and depths 8, 20, 30, 40 and 400, the 8 is kept out of the statistics. The
// other four have mean 122.5 and median 35, so the bounds are 17.5 and 367.5 and the records of
// depth 20, 30 and 40 stay.
void ContaminationModel::depthFilter(std::vector<PileupRecord>& records, const Param& param)
{
    std::vector<int32_t> depths;
    for (PileupRecord& r : records) {
        r.depth = r.ref_count + r.alt_count + r.other_alt_count;
        if (r.depth > param.min_depth) depths.push_back(r.depth);
    }
    // Returning here keeps the mean from dividing by zero and the median from indexing an empty
    // vector.
    if (depths.empty()) {
        records.clear();
        return;
    }
    int64_t sum = 0;
    for (int32_t d : depths) sum += d;
    const double mean = static_cast<double>(sum) / static_cast<double>(depths.size());
    std::sort(depths.begin(), depths.end());
    const size_t half = depths.size() / 2;
    // An even count averages the two middle depths; the cast makes the addition happen in double,
    // where it cannot overflow an int32_t.
    const double median = depths.size() % 2 ? depths[half] : (depths[half - 1] + static_cast<double>(depths[half])) / 2;
    // Since lower is at least min_depth and the comparison is strict, the shallow records skipped
    // in the first loop are removed as well.
    const double lower = std::max(param.minDepthFactor * median, static_cast<double>(param.min_depth));
    const double upper = param.maxDepthFactor * mean;
    std::erase_if(records, [&](const PileupRecord& r) { return !(lower < r.depth && r.depth < upper); });
}

void ContaminationModel::finish()
{
    // Write errors stay in the stream's error flag; closeTable reports them.
    if (tumorPileup_.file) (void)writePileupTable(tumorPileup_.file, param_.tumor_sample, tumor_);
    if (normalPileup_.file) (void)writePileupTable(normalPileup_.file, param_.normal_sample, normal_);
    // Filtering erases from the same vectors the pileup tables are written from, so it has to come
    // after them.
    depthFilter(tumor_, param_);
    depthFilter(normal_, param_);
    // One word on the first sample without sites: the reasons are mostly the file's.
    if (tumor_.empty())
        warnWithoutSites(param_.tumor_sample);
    else if (!param_.normal_sample.empty() && normal_.empty())
        warnWithoutSites(param_.normal_sample);

    Contamination t(tumor_);
    t.fit();
    double contamination = t.contamination, error = t.error;
    // With a matched normal, the normal's fit supplies the genotypes and the tumour's reads are
    // measured against them. Without one, the tumour object plays both parts. Either way t must be
    // fitted first.
    if (!param_.normal_sample.empty()) {
        Contamination n(normal_);
        n.fit();
        n.estimate(t);
        contamination = n.contamination;
        error = n.error;
    } else {
        t.estimate(t);
        contamination = t.contamination;
        error = t.error;
    }
    (void)writeContaminationTable(output_.file, param_.tumor_sample, contamination, error);
    if (segmentsOut_.file)
        (void)writeSegmentationTable(segmentsOut_.file, param_.tumor_sample, t.segmentation.segments,
                               t.minorAlleleFractions);

    // Close everything before publishing anything, so that the tables
    // appear together or not at all.
    for (Table* table : {&tumorPileup_, &normalPileup_, &segmentsOut_, &output_}) closeTable(*table);
    // Reached only if no closeTable threw. After a throw nothing has been committed, and the
    // destructor closes the streams still open.
    for (Table* table : {&tumorPileup_, &normalPileup_, &segmentsOut_, &output_})
        if (table->output.active()) table->output.commit();
}

PEL_REGISTER_ALGO(ContaminationModel, "ContaminationModel", "");
