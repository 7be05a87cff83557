/*
 * Drives a whole contamination run and writes its table. The constructor checks options and paths,
 * init compares both VCFs with the reference and opens the outputs, and merge folds the Result of
 * a shard into total_. finish then drops outlier sites, adds up the remaining log-likelihood
 * curves and turns the peak of each sum into a percentage. Two conventions tie the steps together:
 * a position in categoryNames_ is the number categoryOf returns, and bins_ fixes the length of a
 * curve. Neither output is published until finish has closed both.
 */
#include "algo/onco/contamination/ContaminationAssessment.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "base/Error.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/OutputStream.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

Logger logger("ContaminationAssessment");

// parseOptions finds the option by its row index here and then compares names, so rows may be
// reordered freely. A name added here also needs a branch there, because the chain has no final
// else and the value would be dropped silently.
const OptionSpec kOptions[] = {
    {"type", 1, 0, "Estimate type SAMPLE,READGROUP or META (default: META)"},
    {"min_base_qual", 1, 0, "Min base qual (default: 20)"},
    {"min_map_qual", 1, 0, "Min mapping qual (default: 20)"},
    {"trim_frac", 1, 0, "Most fraction of sites should be trimmed (default: 0.01)"},
    {"beta_thresh", 1, 0, nullptr},
    {"trim_thresh", 1, 0, "Threshold for p(f>=0.5) to trim (default: 0.95)"},
    {"precision", 1, 0, "Estimation precision on percent (default: 0.1)"},
    {"min_basecount", 1, 0, "Minimal base count in a lane/sample (default: 500)"},
    {"population", 1, 0, "Select the population name (default: CEU)"},
    {"trim_interval", 1, 0, nullptr},
    {"min_depth", 1, 0, nullptr},
    {"min_genotype_depth", 1, 0, nullptr},
    {"min_genotype_ratio", 1, 0, nullptr},
    {"min_ug_likelihood", 1, 0, nullptr},
    {"pop_vcf", 1, 0, "Population vcf"},
    {"genotype_vcf", 1, 0, "Genotype vcf for input samples"},
    {"base_report", 1, 0, "Base report file name"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Unmapped reads have no place to pile up at.
constexpr uint32_t kFixedFlagBits = 0x320004;
// The bin count stays within what a curve per record can hold.
constexpr double kMaxBins = 100001;

// Being noreturn lets the callers go straight on to use the parsed value after the check, with no
// second error path.
[[noreturn]] void badValue(const std::string& algo, const char* option, const char* text, const char* range)
{
    throw InvalidArgument(format_message("%s: invalid %s value %s (%s)\n", algo.c_str(), option, text, range));
}

// Both ends of the range are accepted. Callers pass limits that fit the field the result goes
// into, so their narrowing casts to int32_t lose nothing.
int64_t intOption(const std::string& algo, const char* option, const char* text, long long low, long long high,
                  const char* range)
{
    long long v = 0;
    if (!parseIntStrict(text, low, high, v)) badValue(algo, option, text, range);
    return v;
}

double realOption(const std::string& algo, const char* option, const char* text, double low, double high,
                  const char* range)
{
    double v = 0;
    // The range test is written as a negated "inside" test so that NaN, for which both comparisons
    // are false, is rejected too.
    if (!parseDoubleStrict(text, v) || !(v >= low && v <= high)) badValue(algo, option, text, range);
    return v;
}

} // namespace

// Approximates the bytes held: a flat 1024 plus the vector contents, by length rather than
// capacity. Curves that records still hold dominate: at the default 1001 bins each such record
// adds 8008 bytes on top of its own struct.
int64_t ContaminationAssessment::Result::size() const
{
    int64_t n = 1024;
    for (const Category& c : categories) {
        n += static_cast<int64_t>(c.records.size() * sizeof(ContaminationData) + c.sum.size() * sizeof(double));
        for (const ContaminationData& d : c.records) n += static_cast<int64_t>(d.bins.size() * sizeof(double));
    }
    return n;
}

// Checks run from the command line inwards: options, the single positional argument, the reference
// and reads, then the required paths. When usage is shown the constructor returns early with the
// paths unset, which is why init does nothing in help mode.
ContaminationAssessment::ContaminationAssessment(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc, argv)
{
    modes = 1u << kModeTraversal;
    if (showUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] output.txt\n\n",
                  OptionSet(kOptions)))
        return;
    parseOptions(argc, argv);
    auto fail = [this](const std::string& text) { throw InvalidArgument(name + text); };
    // After parsing, optind points at the first argument that is not an option. Exactly one must
    // remain, the output table.
    if (optind >= argc) fail(": missing output file");
    if (optind + 1 < argc) fail(": extra argument after output");
    outputPath_ = argv[optind];

    if (!ctx.reference && ctx.reads) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reads || !readCacheOf(ctx)) throw InvalidArgument(format_message("%s: Missing bam input", name.c_str()));

    if (outputPath_.empty()) fail(": must provide valid output file name");
    if (param_.pop_vcf.empty()) fail(": must provide population vcf name");
    if (param_.genotype_vcf.empty()) fail(": must provide genotype vcf name");
    planInput(name + " --pop_vcf", param_.pop_vcf);
    planInput(name + " --genotype_vcf", param_.genotype_vcf);
    planOutput(name + " output", outputPath_);
    if (!param_.base_report.empty()) planOutput(name + " --base_report", param_.base_report);
    genotypeSample_ = 0;
}

// After a successful finish both file pointers are already null, because closeOutput clears them.
// Only a run that stopped early still has files to close here.
ContaminationAssessment::~ContaminationAssessment()
{
    // An unfinished run publishes nothing; the hidden files go with their owners.
    for (FILE* f : {outputFile_, reportFile_})
        if (f) std::fclose(f);
    geno_.reset();
    pop_.reset();
}

// Walks the options once, checking each value as it is read. When an option is repeated, the later
// plain value replaces the earlier one.
void ContaminationAssessment::parseOptions(int argc, char** argv)
{
    OptionSet options(kOptions);
    int index = 0;
    const std::string& n = name;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        // Long options with no flag pointer come back as 0, so another code means the argument
        // matched no row.
        if (c != 0) throw InvalidArgument(name + ": unknown option ");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const char* arg = optarg ? optarg : "";
        if (opt == "type") {
            if (std::strcmp(arg, "SAMPLE") == 0)
                param_.type = kSample;
            else if (std::strcmp(arg, "READGROUP") == 0)
                param_.type = kReadGroup;
            else if (std::strcmp(arg, "META") == 0)
                param_.type = kMeta;
            else
                throw InvalidArgument(name + ": invalid type (must be SAMPLE, READGROUP or META) " + arg);
        } else if (opt == "min_base_qual") {
            param_.min_base_qual = static_cast<int32_t>(intOption(n, "min_base_qual", arg, 0, 255, "0 to 255"));
        } else if (opt == "min_map_qual") {
            param_.min_map_qual = static_cast<int32_t>(intOption(n, "min_map_qual", arg, 0, 255, "0 to 255"));
        } else if (opt == "trim_frac") {
            param_.trim_frac = realOption(n, "trim_frac", arg, 0, 1, "0 to 1");
        } else if (opt == "trim_thresh" || opt == "beta_thresh") {
            // Both spellings set the same field, so whichever comes last on the command line wins.
            // The message uses the spelling that was typed.
            param_.trim_thresh = realOption(n, opt.c_str(), arg, 0, 1, "0 to 1");
        } else if (opt == "precision") {
            double v = 0;
            // The test for v > 0 comes first and short-circuits, so the division never sees zero.
            // A precision of 0.001 gives 100000 + 1 bins, exactly the limit; anything noticeably
            // finer is refused.
            if (!parseDoubleStrict(arg, v) || !(v > 0 && v <= 100) || std::ceil(100 / v) + 1 > kMaxBins)
                badValue(n, "precision", arg, "above 0 and at most 100, at least 0.001");
            param_.precision = v;
        } else if (opt == "min_basecount") {
            param_.min_basecount = intOption(n, "min_basecount", arg, 0, INT32_MAX, "0 or more");
        } else if (opt == "population") {
            param_.population = arg;
        } else if (opt == "min_depth") {
            param_.min_depth = intOption(n, "min_depth", arg, 0, INT32_MAX, "0 or more");
        } else if (opt == "trim_interval" || opt == "min_genotype_depth") {
            (void)intOption(n, opt.c_str(), arg, INT32_MIN, INT32_MAX, "an integer");
        } else if (opt == "min_genotype_ratio" || opt == "min_ug_likelihood") {
            (void)realOption(n, opt.c_str(), arg, -HUGE_VAL, HUGE_VAL, "a number");
        } else if (opt == "pop_vcf") {
            param_.pop_vcf = arg;
        } else if (opt == "genotype_vcf") {
            param_.genotype_vcf = arg;
        } else if (opt == "base_report") {
            param_.base_report = arg;
        } else if (opt == "read_flag_mask") {
            param_.read_flag_mask = parseReadFlagMask(param_.read_flag_mask, arg, kFixedFlagBits);
        }
    }
}

// Does everything that can fail early, before reads are processed: contig checks, the genotype
// header, the category list and the opening of the outputs.
void ContaminationAssessment::init()
{
    if (context.mode == kModeHelp) return;
    Algo::init();
    // The value is a bit set read from the environment; reportCategory tests bit value 2 for its
    // trace on stderr. Text that is not a number counts as 0.
    if (const char* level = std::getenv("dbglevel")) dbglevel_ = std::atoi(level);

    pop_ = std::make_unique<VCFCache>(param_.pop_vcf);
    geno_ = std::make_unique<VCFCache>(param_.genotype_vcf);
    // Every population site counts, so none may lie on a contig the
    // reference lacks (another genome build); genotypes are only looked up.
    for (const auto& [path, strict] : {std::pair{&param_.pop_vcf, true}, std::pair{&param_.genotype_vcf, false}})
        if (!checkVcfContigs(context.reference, *path, strict))
            throw InvalidArgument(name + ": contigs in vcf " + *path + " are not compatible with the reference");
    VCFHeader genotypes;
    (void)geno_->readHeader(genotypes);
    // A VCF without sample columns can't supply a 1/1 genotype, so the run would end with no
    // usable site. Stopping here saves the whole pass.
    if (genotypes.sitesOnly())
        throw InvalidArgument(noSampleMessage(name, param_.genotype_vcf, "the genotypes of its hom variant sites"));

    // The order of names must follow the numbering used by categoryOf: sampleIndex for SAMPLE, the
    // read group's index for READGROUP, and 0 for META. A different order would put estimates
    // under the wrong labels.
    const ReadFileHeader* header = readCacheOf(context)->header();
    categoryNames_.clear();
    if (param_.type == kSample)
        for (const char* s : header->samples) categoryNames_.emplace_back(s);
    else if (param_.type == kReadGroup)
        for (const ReadGroup& rg : header->readGroups) categoryNames_.emplace_back(rg.id);
    else
        categoryNames_.emplace_back("META");
    // The extra bin makes the grid include both ends. The default precision 0.1 gives 1000 + 1 =
    // 1001 bins; 0.3 gives ceil(333.3) + 1 = 335.
    bins_ = static_cast<int>(std::ceil(100 / param_.precision)) + 1;
    total_ = Result();
    // merge adds only into categories that exist here, so the vector must have its full size
    // before the first shard arrives.
    total_.categories.resize(categoryNames_.size());

    // Both tables are made now, so an unwritable one fails before the pass.
    int err = 0;
    outputFile_ = openOutputStream(output_, outputPath_, "w", err);
    if (!outputFile_)
        throw RuntimeError(format_message("%s: Failed to open file %s: %s\n", name.c_str(), outputPath_.c_str(),
                                          std::strerror(err)));
    if (!param_.base_report.empty()) {
        reportFile_ = openOutputStream(report_, param_.base_report, "w", err);
        if (!reportFile_)
            throw RuntimeError(format_message("%s: Failed to open file %s: %s\n", name.c_str(),
                                              param_.base_report.c_str(), std::strerror(err)));
        // These 15 columns must stay in step with the format string in formatReportLine.
        std::fputs("lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
                   "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n",
                   reportFile_);
    }
}

// In META mode a read without a source still counts. In the other modes it has no category and
// gets -1, which must not be used as an index.
int32_t ContaminationAssessment::categoryOf(const Read* read) const
{
    if (param_.type == kMeta) return 0;
    if (!read->source) return -1;
    return param_.type == kSample ? read->source->sampleIndex : read->source->index;
}

// Turns the 0-based position into a 1-based one and leaves the rs_id column empty. The genotype
// column is the minor allele twice, because the sites used are homozygous for it.
void ContaminationAssessment::formatReportLine(std::string& out, const char* category, const char* contig,
                                               uint32_t position, const PopulationSite& s, uint64_t major,
                                               uint64_t minor, const uint64_t counts[4]) const
{
    appendf(out, "%s\t%s\t%u\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\n", category, contig,
            position + 1, s.ref, s.major, s.minor, s.minor, s.minor, s.maf, static_cast<unsigned long long>(major),
            static_cast<unsigned long long>(minor), static_cast<unsigned long long>(counts[0]),
            static_cast<unsigned long long>(counts[1]), static_cast<unsigned long long>(counts[2]),
            static_cast<unsigned long long>(counts[3]));
}

Algo::Engine* ContaminationAssessment::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this);
}

// Takes ownership of the result and frees it on every path, including the throwing ones. Report
// text and records are appended in call order, so the site order of the totals, which trimOrder
// uses to break ties, depends on the order of the calls.
void ContaminationAssessment::merge(const Shard&, Algo::Result* result)
{
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    if (!r->name.empty()) {
        if (reportFile_) {
            FILE* in = std::fopen(r->name.c_str(), "r");
            if (!in) {
                std::perror(r->name.c_str());
                throw RuntimeError(name + ": failed to open temp file");
            }
            char block[16384];
            size_t got;
            while ((got = std::fread(block, 1, sizeof block, in)) > 0) {
                if (std::fwrite(block, 1, got, reportFile_) != got) {
                    // errno is saved first because the fclose that follows may overwrite it.
                    const int err = errno;
                    std::fclose(in);
                    throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", name.c_str(),
                                                      r->name.c_str(), std::strerror(err)));
                }
            }
            // fread returns 0 both at the end of the file and on an error. Only ferror tells them
            // apart, and it has to be asked before the stream is closed.
            const bool readFailed = std::ferror(in) != 0;
            std::fclose(in);
            if (readFailed)
                throw RuntimeError(format_message("%s: Failed to read file %s: %s\n", name.c_str(), r->name.c_str(),
                                                  std::strerror(EIO)));
        }
        // The temporary file is no longer needed once its text is in the report, so it is deleted
        // and then dropped from the record of created files.
        std::remove(r->name.c_str());
        forgetCreated(r->name);
    }
    total_.bases += r->bases;
    total_.populationSites += r->populationSites;
    total_.homozygousSites += r->homozygousSites;
    total_.genotypeRecords += r->genotypeRecords;
    total_.phasedSites += r->phasedSites;
    total_.coveredSites += r->coveredSites;
    total_.siteResults += r->siteResults;
    for (size_t c = 0; c < total_.categories.size() && c < r->categories.size(); ++c) {
        Category& to = total_.categories[c];
        Category& from = r->categories[c];
        // Moving the records hands over their bin vectors instead of copying thousands of doubles
        // per site.
        to.records.insert(to.records.end(), std::make_move_iterator(from.records.begin()),
                          std::make_move_iterator(from.records.end()));
        // An empty sum means that the shard had no curve to add for this category. The first one
        // that is not empty is taken over whole; later ones are added bin by bin, which multiplies
        // the likelihoods, and must have the same length.
        if (from.sum.empty()) continue;
        if (to.sum.empty()) {
            to.sum = std::move(from.sum);
        } else {
            for (size_t j = 0; j < to.sum.size(); ++j) to.sum[j] += from.sum[j];
        }
    }
}

// Turns log-likelihoods into weights that sum to 1 and grows an interval outwards from the peak
// until it holds 95% of them. For {-1000, -1001, -1005} the raw weights are 1, 0.368 and 0.007,
// normalised to 0.728, 0.268 and 0.005; bins 0 and 1 reach 0.995, so lo is 0 and hi is 1. An empty
// curve returns a default Estimate.
ContaminationAssessment::Estimate ContaminationAssessment::estimate(const std::vector<double>& curve)
{
    Estimate e;
    const size_t b = curve.size();
    if (b == 0) return e;
    // The strict comparison keeps the lowest index when several bins share the maximum.
    size_t m = 0;
    for (size_t j = 1; j < b; ++j)
        if (curve[j] > curve[m]) m = j;
    e.maxIndex = m;
    // Natural logs, so e raised to their differences.
    e.weights.resize(b);
    for (size_t j = 0; j < b; ++j) {
        // Subtracting the maximum first makes the peak weight exactly 1. Without it, exp of a sum
        // such as -1000 would underflow to 0 and the total could be zero.
        e.weights[j] = std::exp(curve[j] - curve[m]);
        e.total += e.weights[j];
    }
    for (double& w : e.weights) w /= e.total;
    const std::vector<double>& w = e.weights;
    size_t lo = m, hi = m;
    double mass = w[m];
    // The second condition ends the loop once the whole grid is covered, even if rounding leaves
    // the mass short. At an end of the grid the interval can grow only on the other side.
    while (mass < 0.95 && !(lo == 0 && hi == b - 1)) {
        if (lo == 0) {
            mass += w[++hi];
        } else if (hi == b - 1) {
            mass += w[--lo];
        } else if (w[lo] >= w[hi]) {
            // The weights compared are those of the edge bins already inside the interval, not of
            // the bins about to join. At the start both edges are the peak, so the first step goes
            // to the lower index.
            mass += w[--lo];
        } else {
            mass += w[++hi];
        }
    }
    // A peak that holds 95% by itself is widened by one bin, so the reported width is not zero.
    // The lower index is preferred; bin 0 widens upwards.
    if (lo == hi) {
        if (lo > 0)
            --lo;
        else if (hi + 1 < b)
            ++hi;
    }
    e.lo = lo;
    e.hi = hi;
    return e;
}

// The order holds pointers into records, so that vector must not grow or move while the order is
// in use.
size_t ContaminationAssessment::trimOrder(const std::vector<ContaminationData>& records, double frac, double thresh,
                                         std::vector<const ContaminationData*>& order)
{
    order.clear();
    order.reserve(records.size());
    for (const ContaminationData& d : records) order.push_back(&d);
    // A stable sort keeps ties in site order, which makes the choice of trimmed sites repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [](const ContaminationData* a, const ContaminationData* b) { return a->p > b->p; });
    // Rounding down means that small sets lose nothing: 99 records at 0.01 allow 0, and 250 allow
    // 2. Within that allowance only records at or above the threshold go, and since p falls along
    // the order, the count can stop at the first one below it.
    const auto k = static_cast<size_t>(std::floor(static_cast<double>(order.size()) * frac));
    size_t trimmed = 0;
    while (trimmed < k && order[trimmed]->p >= thresh) ++trimmed;
    return trimmed;
}

// Works on the merged totals of one category. A category with no records, or with too few bases,
// gets a warning instead of a line, and the other categories are still reported.
bool ContaminationAssessment::reportCategory(FILE* out, size_t c)
{
    const std::string& label = categoryNames_[c];
    Category& cat = total_.categories[c];
    if (cat.records.empty()) {
        logger.warn("no valid sites for category %s", label.c_str());
        return false;
    }
    uint64_t bases = 0;
    // Only bases showing one of the two population alleles count towards the minimum, and sites
    // that are trimmed later are still included.
    for (const ContaminationData& d : cat.records) bases += d.basesMatching + d.basesMismatching;
    // The option's range starts at 0, so the cast to unsigned can't turn a negative limit into a
    // huge one.
    if (bases < static_cast<uint64_t>(param_.min_basecount)) {
        logger.warn("cnt of total valid bases (%llu) is smaller than %lld for category %s",
                    static_cast<unsigned long long>(bases), static_cast<long long>(param_.min_basecount),
                    label.c_str());
        return false;
    }
    const bool debug = (dbglevel_ & 2) != 0;
    if (debug) {
        std::fprintf(stderr, "site_results:\n");
        for (const ContaminationData& d : cat.records)
            std::fprintf(stderr, "{site=%s:%u, basesMatching=%llu, basesMismatching=%llu, p=%1.13f}\n", d.contig,
                         d.position + 1, static_cast<unsigned long long>(d.basesMatching),
                         static_cast<unsigned long long>(d.basesMismatching), d.p);
    }
    std::vector<const ContaminationData*> order;
    const size_t trimmed = trimOrder(cat.records, param_.trim_frac, param_.trim_thresh, order);
    if (debug) {
        for (size_t i = 0; i < trimmed; ++i) {
            const ContaminationData& d = *order[i];
            const double all = static_cast<double>(d.basesMatching + d.basesMismatching);
            std::fprintf(stderr,
                         "Trimming ContaminationData{site=%s:%u, basesMatching=%llu, basesMismatching=%llu, "
                         "mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
                         d.contig, d.position + 1, static_cast<unsigned long long>(d.basesMatching),
                         static_cast<unsigned long long>(d.basesMismatching),
                         static_cast<double>(d.basesMismatching) / all, d.p, param_.trim_thresh, d.p);
        }
    }
    // Starts from the records whose curves were added up early; resize turns an empty sum into
    // zeros. A curve can't be taken out of the sum again, so a record that might be trimmed, one
    // with p at or above trim_thresh, must still carry its own bins.
    std::vector<double> curve = cat.sum;
    curve.resize(static_cast<size_t>(bins_), 0.0);
    for (size_t i = trimmed; i < order.size(); ++i) {
        const ContaminationData& d = *order[i];
        if (debug)
            std::fprintf(stderr, "accumulate {site=%s:%u, basesMatching=%llu, basesMismatching=%llu, p=%1.13f}\n",
                         d.contig, d.position + 1, static_cast<unsigned long long>(d.basesMatching),
                         static_cast<unsigned long long>(d.basesMismatching), d.p);
        // Records already counted in the sum have empty bins and add nothing here, so no site is
        // counted twice.
        for (size_t j = 0; j < d.bins.size(); ++j) curve[j] += d.bins[j];
    }
    const size_t sites = order.size() - trimmed;
    const Estimate e = estimate(curve);
    if (debug) {
        std::fprintf(stderr, "total=%3.6f maxIndex=%zu normalized bins:\n", e.total, e.maxIndex);
        for (double w : e.weights) std::fprintf(stderr, "%3.6f\t", w);
        std::fprintf(stderr, "\n");
    }
    // Bins run from high contamination to low, so the upper index e.hi gives the lower bound and
    // e.lo the upper one. With 1001 bins, a peak at index 981 gives 20 * 100 / 1001 = 1.998
    // percent.
    const double b = bins_;
    const double contamination = (b - static_cast<double>(e.maxIndex)) * 100 / b;
    const double low = (b - static_cast<double>(e.hi)) * 100 / b;
    const double high = (b - static_cast<double>(e.lo)) * 100 / b;
    // One format serves both the table and the debug copy. It has eight columns, matching the
    // header line written by finish.
    const char* fmt = "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%zu\n";
    std::fprintf(out, fmt, label.c_str(), param_.population.c_str(), "n/a", contamination, high - low, low, high,
                 sites);
    if (debug)
        std::fprintf(stderr, fmt, label.c_str(), param_.population.c_str(), "n/a", contamination, high - low, low,
                     high, sites);
    return true;
}

// Closes one stream and reports a write failure from any earlier point, since stdio may only
// notice a full disk on flushing. A null file, such as a base report that was not asked for, is
// skipped.
void ContaminationAssessment::closeOutput(AtomicOutput& output, FILE*& file, const std::string& path)
{
    if (!file) return;
    FILE* f = file;
    // Cleared before fclose so that the destructor does not close the same stream again if this
    // method throws.
    file = nullptr;
    const bool failed = std::ferror(f) != 0;
    // An error flagged earlier may have left errno stale, so EIO stands in for it. Otherwise the
    // errno from fclose is used.
    int err = failed ? EIO : 0;
    if (std::fclose(f) != 0 && !failed) err = errno ? errno : EIO;
    if (err) {
        output.abandon();
        throw RuntimeError(
            format_message("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(), std::strerror(err)));
    }
}

// The checks go from the widest cause to the narrowest: no population site, no homozygous site, no
// coverage, no category with a line. They end with exit status 1, 2, 3 and 4, and each throws
// before the commits, so nothing is published.
void ContaminationAssessment::finish()
{
    std::fputs("name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
               "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n",
               outputFile_);
    if (total_.populationSites == 0) {
        logger.warn("no valid site having variant for population %s", param_.population.c_str());
        throw ExitStatusError(1, "");
    }
    if (total_.homozygousSites == 0) {
        const std::string& g = param_.genotype_vcf;
        std::string why;
        // Picks the most specific explanation: no record on a population site at all, then phased
        // genotypes, for which a ready-made conversion command is offered, and last records that
        // simply have another genotype.
        if (total_.genotypeRecords == 0) {
            why = "none of its SNP records lies on a site of " + param_.pop_vcf + " for population " +
                  param_.population + " that reads cover";
        } else if (total_.phasedSites > 0) {
            const std::string copy = vcfCopyName(g, ".unphased.vcf.gz");
            why = std::to_string(total_.phasedSites) + " of its " + std::to_string(total_.genotypeRecords) +
                  " records on population sites are phased (1|1), and only unphased 1/1 genotypes are used; "
                  "unphase them: bcftools view " + shellWord(g) + " | sed '/^#/!s/|/\\//g' | bgzip -c > " +
                  shellWord(copy) + " && " + tabixCommand(copy) + ", then give " + shellWord(copy);
        } else {
            why = "none of its " + std::to_string(total_.genotypeRecords) +
                  " SNP records on population sites has the genotype 1/1";
        }
        logger.warn("no valid hom variant site from genotype vcf %s: %s", g.c_str(), why.c_str());
        throw ExitStatusError(2, "");
    }
    if (total_.coveredSites == 0) {
        logger.warn("no valid site with enough read coverage");
        throw ExitStatusError(3, "");
    }
    size_t lines = 0;
    for (size_t c = 0; c < total_.categories.size(); ++c)
        if (reportCategory(outputFile_, c)) ++lines;
    // The totals and both VCF caches are no longer needed once the lines are written, so their
    // memory is released before the files are closed.
    total_ = Result();
    geno_.reset();
    pop_.reset();
    // One category with a line is enough for success; the others have only been warned about.
    if (lines == 0) throw ExitStatusError(4, "");
    // Both are closed before either is published: they appear together.
    closeOutput(output_, outputFile_, outputPath_);
    // If this close fails it throws before either commit, so the main table stays unpublished as
    // well.
    closeOutput(report_, reportFile_, param_.base_report);
    if (output_.active()) output_.commit();
    if (report_.active()) report_.commit();
}

PEL_REGISTER_ALGO(ContaminationAssessment, "ContaminationAssessment", "");
