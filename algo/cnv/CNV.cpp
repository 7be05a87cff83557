/*
 * Counts reads per target and sample, then writes the counts, builds a panel of normals from them,
 * or segments and calls one sample against an existing panel. The constructor parses and checks
 * options; init fixes the target rows, sample columns and an empty count matrix. Engines then fill
 * sparse per-shard counts, which done hands to merge for adding into that shared matrix. finish
 * must come after the last merge: it writes the raw table first and only then normalizes, creates
 * the panel or calls. Target rows and sample columns keep their numbering from init until counting
 * ends.
 */
#include "algo/cnv/CNV.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "algo/cnv/PanelFilters.h"
#include "algo/cnv/pon/CoverageTable.h"
#include "algo/cnv/pon/DebugLevel.h"
#include "algo/cnv/pon/PanelText.h"
#include "algo/cnv/pon/Svd.h"
#include "algo/cnv/pon/TangentNormalization.h"
#include "algo/cnv/pon/TextOutput.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/cnv/segment/StoppingBoundary.h"
#include "algo/core/OptionSet.h"
#include "algo/core/ReadCacheSource.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

// A printf format with three %s slots, so slots cannot be added or dropped here without a matching
// change where the text is filled in.
const char* const kUsage =
    "Usage for %s: Two algo modes: \n"
    "  1. Create Panel of Normal:\n"
    "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
    "         --algo %s [algo_options] --target target.bed \\\n"
    "         --create_pon output_PoN.h5\n"
    "  2. Call Copy Number Variant:\n"
    "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
    "         --algo %s [algo_options] --target target.bed \\\n"
    "         --pon input_pon.h5 output_vcall\n";

// Rows are matched by name in parseOptions, so a new option needs both a row here and a branch
// there; that chain has no final else, and a row without a branch would be accepted and ignored. A
// 1 in the second field means the option takes an argument, which the branch reads from optarg.
// The null row ends the table.
const OptionSpec kOptions[] = {
    {"target", 1, 0, "Target file (Required)"},
    {"target_padding", 1, 0, "Target padding. Default 250 bps"},
    {"target_min_split", 1, 0, "Target minimum split size. Default 500 bps. Set to -1 to disable merge and split."},
    {"create_pon", 0, 0, "Create Panel of Normals from input BAMs"},
    {"create_coverage", 0, 0, nullptr},
    {"coverage", 1, 0, "Path to target coverage file."},
    {"pon", 1, 0, "Panel of Normals file"},
    {"min_median_target_percentile", 1, 0, nullptr},
    {"max_zero_sample_percentile", 1, 0, nullptr},
    {"max_zero_target_percentile", 1, 0, nullptr},
    {"outlier_median_sample_percentile", 1, 0, nullptr},
    {"truncate_percentile", 1, 0, nullptr},
    {"num_eigen_samples", 1, 0, nullptr},
    {"no_qc", 0, 0, nullptr},
    {"alpha", 1, 0, nullptr},
    {"nperm", 1, 0, nullptr},
    {"min_target_per_segment", 1, 0, nullptr},
    {"kmax", 1, 0, nullptr},
    {"nmin", 1, 0, nullptr},
    {"trim", 1, 0, nullptr},
    {"undo_splits", 1, 0, nullptr},
    {"undo_prune", 1, 0, nullptr},
    {"undo_SD", 1, 0, nullptr},
    {"outlier_cutoff", 1, 0, nullptr},
    {"neutral_threshold", 1, 0, nullptr},
    {"dump_pon", 0, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Words the bound that was broken: a side at the int32 limit counts as unbounded and is left out.
// For example 0 to INT32_MAX gives "not an integer >= 0", while 2 to 5 gives "out of range [2,
// 5]".
std::string intRangeText(int64_t lo, int64_t hi)
{
    if (hi == INT32_MAX && lo != INT32_MIN) return "not an integer >= " + std::to_string(lo);
    if (lo == INT32_MIN && hi != INT32_MAX) return "not an integer <= " + std::to_string(hi);
    return "out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}

std::string doubleRangeText(double lo, double hi)
{
    // %f prints DBL_MAX with more than 300 digits, far beyond this buffer, so a side left at its
    // default limit is dropped from the text instead of being printed.
    char buf[128];
    if (hi == DBL_MAX && lo != -DBL_MAX)
        std::snprintf(buf, sizeof buf, "not a double >= %f", lo);
    else if (lo == -DBL_MAX && hi != DBL_MAX)
        std::snprintf(buf, sizeof buf, "not a double <= %f", hi);
    else
        std::snprintf(buf, sizeof buf, "out of range [%f, %f]", lo, hi);
    return buf;
}

// Integers with automatic base; text after the number is ignored ("25bp").
int32_t parseIntOption(const std::string& algo, const char* opt, const char* text, int64_t lo, int64_t hi)
{
    char* end = nullptr;
    // strtoll sets errno only on failure, so a stale ERANGE from an earlier call would otherwise
    // reject a good value.
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8, not 10. Parsing into 64 bits lets the range test
    // see values such as 3000000000 before they are narrowed.
    const long long v = std::strtoll(text, &end, 0);
    // An unmoved end pointer means that no digits were read at all, as with "abc" or an empty
    // argument.
    if (end == text) throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", algo.c_str(), opt, text));
    if (errno == ERANGE || v < lo || v > hi) {
        if (lo == INT32_MIN && hi == INT32_MAX)
            throw InvalidArgument(format_message("%s: %s value %s is out of range.\n", algo.c_str(), opt, text));
        throw InvalidArgument(
            format_message("%s: %s value %s is %s.\n", algo.c_str(), opt, text, intRangeText(lo, hi).c_str()));
    }
    // Lossless as long as callers pass lo and hi within the int32 range, as parseOptions does.
    return int32_t(v);
}

// Reals: the whole text, finite; lo and hi bound it (open bounds excluded).
double parseRealOption(const std::string& algo, const char* opt, const char* text, double lo = -DBL_MAX,
                       double hi = DBL_MAX, bool open = false)
{
    double v = 0;
    // EINVAL means the text is not a number, and any other nonzero code is handled as a range
    // failure. The strict second parse rejects text that is only partly a number.
    const int rc = parseDouble(text, &v);
    double whole = 0;
    if (rc == EINVAL || (rc == 0 && !parseDoubleStrict(text, whole)))
        throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", algo.c_str(), opt, text));
    if (rc != 0 && lo == -DBL_MAX && hi == DBL_MAX)
        throw InvalidArgument(format_message("%s: %s value %s is out of range.\n", algo.c_str(), opt, text));
    // With open set, the limits themselves fail too: for --trim the bounds are 0 and 0.5, so 0.5
    // is refused with "out of range (0.000000, 0.500000)" while 0.49 passes.
    if (rc != 0 || v < lo || v > hi || (open && (v == lo || v == hi))) {
        char range[128];
        if (open)
            std::snprintf(range, sizeof range, "out of range (%f, %f)", lo, hi);
        else
            std::snprintf(range, sizeof range, "%s", doubleRangeText(lo, hi).c_str());
        throw InvalidArgument(format_message("%s: %s value %s is %s.\n", algo.c_str(), opt, text, range));
    }
    return v;
}

// Both limits are inclusive in the wording of the error. The range test is done by
// parseDoubleInRange, whose EINVAL again separates text that is no number from a number outside
// the limits.
double parsePercentOption(const std::string& algo, const char* opt, const char* text, double lo, double hi)
{
    double v = 0;
    const int rc = parseDoubleInRange(text, &lo, &hi, &v);
    if (rc == EINVAL) throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", algo.c_str(), opt, text));
    if (rc != 0)
        throw InvalidArgument(
            format_message("%s: %s value %s is %s.\n", algo.c_str(), opt, text, doubleRangeText(lo, hi).c_str()));
    return v;
}

// Orders by start, then by stop, and does not look at the contig, so it may only be used on
// targets of a single contig.
bool targetLess(const TargetPtr& a, const TargetPtr& b)
{
    return a->start != b->start ? a->start < b->start : a->stop < b->stop;
}

} // namespace

PEL_REGISTER_ALGO(CNV, "CNV", "CNV");

// ---- options and run checks ----

CNV::CNV(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    OptionSet options(kOptions);
    // Once usage has been shown, the constructor ends with no option parsed and no check run, so
    // the fields set by runChecks, such as outputFile, stay unset.
    if (showUsage(kUsage, options)) return;
    parseOptions(options, argc, argv);
    runChecks(argc, argv);
}

CNV::~CNV() = default;

// Checks each value on its own as it is read; rules that join several options wait for runChecks,
// because options may come in any order. A repeated option overwrites the earlier value.
void CNV::parseOptions(OptionSet& options, int argc, char** argv)
{
    int index = 0;
    // parse gives -1 after the last option and 0 for a row of the table, with index set to that
    // row; any other code is an invalid option.
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option");
        const std::string opt = options.rows()[size_t(index)].name;
        const char* arg = optarg;
        const char* o = opt.c_str();
        Param& p = param;
        if (opt == "target") {
            target = arg; // read once the run's paths are checked
        } else if (opt == "target_padding") {
            p.target_padding = parseIntOption(name, o, arg, 0, INT32_MAX);
        } else if (opt == "target_min_split") {
            // Only -1 turns merging and splitting off. Values 0 to 9 get past this range but are
            // refused in runChecks, which wants at least 10.
            p.target_min_split = parseIntOption(name, o, arg, -1, INT32_MAX);
        } else if (opt == "create_pon") {
            create_pon = true;
        } else if (opt == "create_coverage") {
            create_coverage = true;
        } else if (opt == "coverage") {
            coverage = arg;
        } else if (opt == "pon") {
            pon = arg;
        } else if (opt == "min_median_target_percentile") {
            p.min_median_target_percentile = parsePercentOption(name, o, arg, 0, 100);
        } else if (opt == "max_zero_sample_percentile") {
            p.max_zero_sample_percentile = parsePercentOption(name, o, arg, 0, 100);
        } else if (opt == "max_zero_target_percentile") {
            p.max_zero_target_percentile = parsePercentOption(name, o, arg, 0, 100);
        } else if (opt == "outlier_median_sample_percentile") {
            p.outlier_median_sample_percentile = parsePercentOption(name, o, arg, 0, 50);
        } else if (opt == "truncate_percentile") {
            p.truncate_percentile = parsePercentOption(name, o, arg, 0, 49);
        } else if (opt == "num_eigen_samples") {
            p.num_eigen_samples = parseIntOption(name, o, arg, INT32_MIN, INT32_MAX);
        } else if (opt == "no_qc") {
            no_qc = true;
        } else if (opt == "alpha") {
            p.alpha = parseRealOption(name, o, arg, 0, 1);
        } else if (opt == "nperm") {
            p.nperm = parseIntOption(name, o, arg, 100, INT32_MAX);
        } else if (opt == "min_target_per_segment") {
            p.min_target_per_segment = parseIntOption(name, o, arg, 2, 5);
        } else if (opt == "kmax") {
            p.kmax = parseIntOption(name, o, arg, 1, INT32_MAX);
        } else if (opt == "nmin") {
            // 5 is the smallest value that can meet the later rule nmin > 4 * kmax, and it does so
            // only with kmax at 1.
            p.nmin = parseIntOption(name, o, arg, 5, INT32_MAX);
        } else if (opt == "trim") {
            // The trimmed SD needs a normal quantile of 1 - trim inside (0.5, 1).
            p.trim = parseRealOption(name, o, arg, 0, 0.5, true);
        } else if (opt == "undo_splits") {
            p.undo_splits = arg;
            if (p.undo_splits != "prune" && p.undo_splits != "sdundo")
                throw InvalidArgument(name + ": undoSplits option can only be 'prune' or 'sdundo'.");
        } else if (opt == "undo_prune") {
            p.undo_prune = parseRealOption(name, o, arg, 0);
        } else if (opt == "undo_SD") {
            p.undo_SD = parseIntOption(name, o, arg, 1, INT32_MAX);
        } else if (opt == "outlier_cutoff") {
            p.outlier_cutoff = parseRealOption(name, o, arg);
        } else if (opt == "neutral_threshold") {
            p.neutral_threshold = parseRealOption(name, o, arg);
        } else if (opt == "dump_pon") {
            dump_pon = true;
        } else if (opt == "debug") {
            debugLevel = parseIntOption(name, o, arg, INT32_MIN, INT32_MAX);
        } else if (opt == "read_flag_mask") {
            // The mask built so far goes in as the starting value, so the default mask, or the
            // result of an earlier read_flag_mask, is the base for this one.
            p.read_flag_mask = parseReadFlagMask(p.read_flag_mask, arg, Param::kFixedMask);
        }
    }
}

// Runs after parseOptions, since it compares options with each other and relies on optind standing
// at the first argument that is not an option. Conflicts are reported before any path is planned,
// and the target file is loaded only after the paths have been planned.
void CNV::runChecks(int argc, char** argv)
{
    auto fail = [this](const char* text) { throw InvalidArgument(name + text); };
    // Widened to 64 bits because 4 * kmax can exceed int32 for a large kmax. The rule is strict:
    // with kmax 25, nmin 100 fails and 101 passes.
    if (!(int64_t(param.nmin) > 4 * int64_t(param.kmax))) fail(": nmin should be larger than 4 * kmax.");
    checkSegmentationCost();
    if (param.target_min_split != -1 && param.target_min_split < 10)
        fail(": Split size is too small to be feasible for CNV.");
    if (!coverage.empty() && !target.empty())
        fail(": No need to specify --target when coverage file is specified.");
    // A panel brings its own raw targets, and a coverage file does too, so a target file is only
    // read when counting reads with neither of them.
    if (!pon.empty() && !target.empty())
        fail(": No need to specify --target when Panel of Normal (PoN) file is specified.");
    if (pon.empty() && coverage.empty() && target.empty()) fail(": missing target file.");
    // Exactly one argument must remain after the options, and it is the output path. This has to
    // be checked before argv[optind] is taken.
    if (optind >= argc) fail(": missing output file");
    if (optind + 1 < argc) fail(": extra argument after output");
    outputFile = argv[optind];
    if (!context.reference) fail(": missing reference");
    // From here on this flag selects where counts come from: with no read cache, exec does nothing
    // and the coverage file alone supplies the matrix.
    noReadInput = readCacheOf(context) == nullptr;
    if (create_pon && !pon.empty()) fail(": You should not define input Panel of Normals(PoN) file to create PoN.");
    if (!create_pon && !create_coverage && pon.empty())
        fail(": You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create "
             "Panel of Normals.");
    // With both create options the panel stays at the output and the table
    // goes beside it, so that neither replaces the other.
    targetWeightsFile = create_coverage && !create_pon ? outputFile : outputFile + ".targetWeights";
    planOutput(name + " output", outputFile);
    if (targetWeightsFile != outputFile) planOutput(name + " target weights", targetWeightsFile);
    if (!target.empty()) planInput(name + " --target", target);
    if (!coverage.empty()) planInput(name + " --coverage", coverage);
    if (!pon.empty()) planInput(name + " --pon", pon);
    // Every file that the panel dump writes is planned as an output under the same prefix that
    // loadPanel passes to dump, so the two must change together.
    if (!pon.empty() && dump_pon)
        for (const char* suffix : kPanelDumpSuffixes) planOutput(name + " --dump_pon", outputFile + ".pon" + suffix);
    if (noReadInput && coverage.empty())
        fail(": You need to specify either the input BAM file(s) or input target weight file (use --coverage algo "
             "option).");
    if (!target.empty()) {
        targetIntervals = std::make_unique<IntervalList>();
        // The interval code has printed why the file cannot be used.
        if (!targetIntervals->load(target.c_str()))
            throw InvalidArgument(name + ": Failed to load target file " + target);
    }
    if (debugLevel) printSettings();
}

// Two separate limits on run time: nperm bounds the draws of a single permutation test, while the
// rejection count bounds the building of the stopping boundaries. By the formula in the message,
// nperm 10000 with alpha 0.01 means about 100 rejections. Raising alpha can therefore break the
// second limit with nperm unchanged.
void CNV::checkSegmentationCost() const
{
    const int64_t rejections = boundaryRejections(param.nperm, param.alpha);
    if (param.nperm > kMaxPermutations)
        throw InvalidArgument(name + ": nperm " + std::to_string(param.nperm) +
                              " would take unreasonably long: a test may draw nperm permutations; at most " +
                              std::to_string(kMaxPermutations) + ".");
    if (rejections > kMaxBoundaryRejections) {
        char alpha[64];
        std::snprintf(alpha, sizeof alpha, "%g", param.alpha);
        throw InvalidArgument(name + ": nperm " + std::to_string(param.nperm) + " with alpha " + alpha +
                              " would take unreasonably long: the permutation tests' stopping boundaries are built "
                              "for nperm * alpha = " +
                              std::to_string(rejections) + " rejections; at most " +
                              std::to_string(kMaxBoundaryRejections) + ".");
    }
}

void CNV::printSettings() const
{
    std::fprintf(stderr, "cmdline = %s.\n", context.commandLine.c_str());
    std::fprintf(stderr, "target = %s.\n", target.c_str());
    std::fprintf(stderr, "padding = %d.\n", param.target_padding);
    std::fprintf(stderr, "split size = %d.\n", param.target_min_split);
    std::fprintf(stderr, "createPON = %s.\n", create_pon ? "True" : "False");
    std::fprintf(stderr, "pon = %s.\n", pon.c_str());
    std::fprintf(stderr, "minTargetMedianPercentile = %g.\n", param.min_median_target_percentile);
    std::fprintf(stderr, "max_zero_percentile_by_sample = %g.\n", param.max_zero_sample_percentile);
    std::fprintf(stderr, "max_Zero_percentile_by_target = %g.\n", param.max_zero_target_percentile);
    std::fprintf(stderr, "outlier_sample_median_percentile = %g.\n", param.outlier_median_sample_percentile);
    std::fprintf(stderr, "truncate_percentile = %g.\n", param.truncate_percentile);
    std::fprintf(stderr, "numEigenSamples = %d.\n", param.num_eigen_samples);
    std::fprintf(stderr, "output file = %s.\n", outputFile.c_str());
    std::fprintf(stderr, "targetWeights = %s.\n", targetWeightsFile.c_str());
}

// ---- set-up ----

void CNV::init()
{
    Algo::init();
    if (!coverage.empty()) {
        coverageFileMatrix = readCoverageTable(coverage, false, CoverageValues::kReadCounts);
        if (coverageFileMatrix->nRows == 0 || coverageFileMatrix->nCols == 0)
            throw InvalidArgument("Input target Covrerage cannot be empty.");
        targetList = coverageFileMatrix->targets;
    }
    if (!pon.empty()) loadPanel();

    // An empty list means that neither a coverage file nor a panel supplied targets, which leaves
    // the intervals loaded by runChecks as the source.
    if (targetList.empty())
        targetsFromIntervals();
    else
        targetsFromList();
    if (debugLevel) writeProcessedBed();

    // Counts distinct target names, not list entries, because the index keeps one entry per name.
    // Targets on contigs that the reference lacks are not in it either when they come from
    // intervals.
    targetCount = targetIndex.size();
    if (targetCount == 0) throw InvalidArgument("Target file does not contain any valid entries.");
    if (targetCount < 5) throw InvalidArgument("Need more target probes for CNV calling.");
    setUpSamples();
}

// Without a coverage file the panel's raw targets become the target list, so reads are counted on
// the same targets as the panel's normals. With one, the two lists have to match, otherwise the
// run stops.
void CNV::loadPanel()
{
    panel = std::make_unique<PanelOfNormals>(pon);
    if (dump_pon) dump(*panel, outputFile + ".pon");
    if (targetList.empty())
        targetList = panel->rawTargets;
    else if (!matchTargetList(*coverageFileMatrix, panel->rawTargets))
        throw InvalidArgument("ERROR: Target list in Coverage file does not match that in the Panel of Normals.");
}

// Turns the loaded intervals into targets in two passes: the first checks them and groups them by
// contig, the second gives out matrix rows in the reference's contig order. The map of groups is
// sorted by contig name, so its own order cannot be used for the rows.
void CNV::targetsFromIntervals()
{
    IntervalList& list = *targetIntervals;
    // Padding comes first because it can make neighbours overlap, and the separate or merge step
    // after it has to deal with those overlaps.
    list.pad(param.target_padding);
    if (param.target_min_split < 0) {
        list.separate();
    } else {
        list.merge();
        list.split(uint64_t(param.target_min_split));
    }
    std::map<std::string, std::vector<IntervalList::Entry>> entries;
    if (!list.getTargets(entries)) throw InvalidArgument("Invalid target file format");

    for (const auto& [contig, group] : entries) {
        const IntervalList::Entry* prev = nullptr;
        for (const IntervalList::Entry& e : group) {
            if (e.start >= e.end)
                throw InvalidArgument("Error: Invalid input bed file with invalid intervals at target " + e.name +
                                      " (start: " + std::to_string(e.start) + ", end: " + std::to_string(e.end) +
                                      "), after padding and removing overlaps.");
            // Intervals are half-open, so touching ones are fine: after 100-200, a start of 200
            // passes and 199 is refused. The test also refuses a group that is not in ascending
            // order, which the forward-only cursor in Engine depends on.
            if (prev && e.start < prev->end)
                throw InvalidArgument("Error: Invalid input bed file with overlapping intervals between target " +
                                      prev->name + " ending at " + std::to_string(prev->end) + " and " + e.name +
                                      " staring at " + std::to_string(e.start) + ".");
            prev = &e;
        }
        ContigTargets& ct = contigTargets[contig];
        for (const IntervalList::Entry& e : group) {
            auto t = std::make_shared<Target>();
            t->contig = contig;
            t->start = int32_t(e.start);
            t->stop = e.end;
            t->name = e.name;
            ct.targets.push_back(std::move(t));
            // -1 marks a target without a matrix row. It stays that way for contigs that are
            // missing from the reference, and count skips such targets.
            ct.rows.push_back(-1);
        }
    }

    std::vector<Contig> refContigs;
    std::map<std::string, int> byName;
    context.reference->getContigs(refContigs, byName);
    for (const Contig& c : refContigs) {
        const auto it = contigTargets.find(c.name);
        if (it == contigTargets.end()) continue;
        ContigTargets& ct = it->second;
        for (size_t k = 0; k < ct.targets.size(); ++k) {
            const TargetPtr& t = ct.targets[k];
            if (t->name.empty()) throw InvalidArgument("Target name cannot be empty in the input bed file. Exiting.");
            const int32_t row = int32_t(targetList.size());
            // Names have to be unique across all contigs, not just within one, because the index
            // from name to row is shared by the whole list.
            if (!targetIndex.emplace(t->name, row).second)
                throw InvalidArgument("Target name " + t->name + " is not unique.");
            ct.rows[k] = row;
            targetList.push_back(t);
        }
    }
}

// Rows keep the order of the given list, so they match the coverage file or panel they came from;
// only the per-contig groups are sorted.
void CNV::targetsFromList()
{
    // A contig's targets form one group wherever they stand in the list.
    std::map<std::string, std::vector<std::pair<TargetPtr, int32_t>>> groups;
    for (size_t i = 0; i < targetList.size(); ++i) {
        const TargetPtr& t = targetList[i];
        // emplace keeps the first entry for a name and returns it, so if list positions 3 and 7
        // share a name, both group entries carry row 3.
        const int32_t row = targetIndex.emplace(t->name, int32_t(i)).first->second;
        groups[t->contig].emplace_back(t, row);
    }
    for (auto& [contig, group] : groups) {
        // count stops at the first target that starts beyond the read, which is only right when
        // the group ascends by start. The stable sort keeps list order for targets with equal
        // start and stop.
        std::stable_sort(group.begin(), group.end(),
                         [](const auto& a, const auto& b) { return targetLess(a.first, b.first); });
        ContigTargets& ct = contigTargets[contig];
        for (auto& [t, row] : group) {
            ct.targets.push_back(t);
            ct.rows.push_back(row);
        }
    }
    if (debugLevel == 3)
        for (const auto& [contig, ct] : contigTargets)
            std::fprintf(stderr, "Contig %s: %zu targets.\n", contig.c_str(), ct.targets.size());
}

// Shows the targets as they are used, after padding, merging and splitting. The path is fixed and
// relative, so the file lands in the working directory and not beside the output.
void CNV::writeProcessedBed() const
{
    CnvTextOutput out("processed.bed");
    for (const TargetPtr& t : targetList)
        std::fprintf(out.stream(), "%s\t%u\t%u\t%s\n", t->contig.c_str(), uint32_t(t->start), t->stop, t->name.c_str());
    out.close();
}

// Fixes the sample columns and the matrix that merge adds to. With reads, the columns are the
// header's sample names in sorted order and the matrix has one row per target; without reads, the
// coverage file's matrix serves as it is.
void CNV::setUpSamples()
{
    if (noReadInput) {
        // The move leaves coverageFileMatrix null, so finish has nothing to append and the same
        // columns are not added twice.
        countMatrix = std::move(coverageFileMatrix);
        sampleNames = countMatrix->sampleNames;
        sampleCount = sampleNames.size();
    } else {
        const ReadFileHeader* header = readCacheOf(context)->header();
        std::vector<std::string> names(header->samples.begin(), header->samples.end());
        std::sort(names.begin(), names.end());
        for (size_t j = 0; j < names.size(); ++j) sampleIndex.emplace(names[j], int32_t(j));
        headerColumns.clear();
        // Maps a sample's position in the header to its column. With header order S2, S1 the
        // sorted columns are S1 = 0 and S2 = 1, so headerColumns becomes {1, 0}; exec uses it to
        // translate each read's sample index.
        for (const char* s : header->samples) headerColumns.push_back(sampleIndex.at(s));
        sampleNames = names;
        sampleCount = names.size();
        countMatrix = std::make_unique<TargetWeightMatrix>(int32_t(targetList.size()), int32_t(sampleCount));
        countMatrix->sampleNames = sampleNames;
        countMatrix->targets = targetList;
    }
    // Applies only when reads are the sole source, since a coverage file can still add columns in
    // finish. In that case checkPanelSize enforces the minimum of three after filtering.
    if (create_pon && coverage.empty() && sampleCount <= 2)
        throw InvalidArgument("ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 "
                              "samples.");
    // A calling run segments one sample: the coverage file's columns, which
    // finish appends to the counted ones, count too.
    const uint64_t calledSamples =
        sampleCount + (coverageFileMatrix && !noReadInput ? uint64_t(coverageFileMatrix->nCols) : 0);
    // One sample from reads plus one coverage column makes 2 and is refused; a coverage file alone
    // with one column makes 1 and passes. Runs that create a panel or a coverage table may have
    // several samples.
    if (!create_pon && !create_coverage && calledSamples > 1)
        throw InvalidArgument("ERROR: Only a single-sample BAM file is supported for CNV call.");
    if (!noReadInput) {
        std::fprintf(stderr, "Sample list (total %zu):\n", size_t(sampleCount));
        if (debugLevel)
            for (size_t j = 0; j < sampleNames.size(); ++j) std::fprintf(stderr, "%zu. %s\n", j + 1, sampleNames[j].c_str());
    }
    std::fprintf(stderr, "Target list (total %zu).\n", size_t(targetCount));
}

// Returns null for a contig without targets. Engines keep the pointer across shards, so
// contigTargets must not change once counting has begun.
const CNV::ContigTargets* CNV::targetsOfContig(const std::string& contig) const
{
    const auto it = contigTargets.find(contig);
    return it == contigTargets.end() ? nullptr : &it->second;
}

// ---- counting ----

void CNV::merge(const Shard&, Algo::Result* r)
{
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    if (!result) return;
    for (const auto& [row, counts] : result->shardCounts) {
        std::vector<double>& values = countMatrix->rows[row];
        for (size_t j = 0; j < sampleCount && j < counts.size(); ++j) values[j] += double(counts[j]);
    }
    // Cached medians no longer describe the rows that were just changed, so both kinds are marked
    // for recomputation.
    if (!result->shardCounts.empty()) countMatrix->rowMediansValid = countMatrix->colMediansValid = false;
}

void CNV::finish()
{
    // There is no matrix when init has not set one up, or when an earlier finish has already
    // released it.
    if (!countMatrix) return;
    if (coverageFileMatrix && !noReadInput) {
        countMatrix->appendColumns(*coverageFileMatrix);
        // The appended columns change the sample list, and callSamples walks sampleNames, so names
        // and count have to be taken again from the matrix.
        sampleNames = countMatrix->sampleNames;
        sampleCount = sampleNames.size();
    }
    // The raw counts stay on disk whatever happens after.
    writeCoverageTable(*countMatrix, targetWeightsFile);
    if (create_pon) {
        // Changes the counts in place, which is acceptable only because the raw table has already
        // been written above.
        if (sampleCount != 0) normalizeColumnTotals(*countMatrix);
        createPanel();
    } else if (!create_coverage) {
        // callSamples aligns its matrix to the panel, so it works on a copy and leaves the raw
        // counts as they are.
        std::unique_ptr<TargetWeightMatrix> m = countMatrix->clone();
        callSamples(*m);
    }
    normalizedMatrix.reset();
    panel.reset();
    countMatrix.reset();
    coverageFileMatrix.reset();
}

// ---- panel creation ----

namespace {

// Sets the floor for building a panel: 3 samples and 5 targets. init and setUpSamples test similar
// limits, but filtering can take the matrix below them afterwards, so this runs again after each
// filter step.
void checkPanelSize(const TargetWeightMatrix& m)
{
    if (m.nCols < 3) {
        std::fprintf(stderr, "Only %d samples left after filtering.\n", m.nCols);
        throw RuntimeError("Not enough samples left to create Panel of Normals. Exiting...\n");
    }
    if (m.nRows < 5) {
        std::fprintf(stderr, "Only %d target probes left after filtering.\n", m.nRows);
        throw RuntimeError("Not enough target probes left to create Panel of Normals. Exiting...\n");
    }
}

} // namespace

// Works in two passes. Unless no_qc is set, a trial panel is built from all samples to find
// suspicious ones, which are dropped; the final panel is then built from scratch with those that
// remain.
void CNV::createPanel()
{
    // Taken before any filtering and capped by both dimensions: 12 samples with 5000 targets give
    // 12, and 40 samples give 20.
    const int32_t eigenQC = std::min({20, countMatrix->nCols, countMatrix->nRows});
    const std::vector<double> targetFactors =
        filterLowMedianTargets(*countMatrix, param.min_median_target_percentile);
    checkPanelSize(*countMatrix);
    // Rebuilds normalizedMatrix from the current countMatrix, so calling it again after samples
    // were removed recomputes the filters without them.
    auto clean = [this] {
        normalizedMatrix = countMatrix->clone();
        // Nothing left after the quality pass: the size check below says so.
        if (normalizedMatrix->nCols > 0)
            filterAndLogNormalize(*normalizedMatrix, param.max_zero_sample_percentile,
                                  param.max_zero_target_percentile, param.outlier_median_sample_percentile,
                                  param.truncate_percentile);
        checkPanelSize(*normalizedMatrix);
    };
    // Applies the panel to the very samples it was built from. The copy must first be cut to the
    // targets that survived clean, because countMatrix still holds the ones that were filtered
    // out. Needs clean and svd to have run.
    auto normalizeNormals = [this] {
        std::unique_ptr<TargetWeightMatrix> m = countMatrix->clone();
        m->alignToTargets(normalizedMatrix->targets);
        return tangentNormalize(*m, *panel);
    };
    // The panel receives plain pointers to matrices that this object goes on owning, so both must
    // outlive any dump or save of the panel. Changes made to them later show through the panel as
    // well.
    auto attach = [this, &targetFactors] {
        panel->fntControlMatrix = countMatrix.get();
        panel->logNormals = normalizedMatrix.get();
        panel->targetFactors = targetFactors;
    };

    if (!no_qc) {
        clean();
        std::fprintf(stderr, "Starting QC with %d eigen-samples.\n", eigenQC);
        panel = svd(*normalizedMatrix, eigenQC);
        std::fputs("SVD is done. Starting to apply PoN to calculate tangent normals.\n", stderr);
        std::unique_ptr<TangentNormalization> tn = normalizeNormals();
        panel->targetVariances = rowDeviations(*tn->tangentNormalized, true);
        std::fputs("Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n",
                   stderr);
        attach();
        const std::vector<std::string> suspicious = findSuspiciousSamples(*tn);
        if (!suspicious.empty()) {
            std::fprintf(stderr, "%zu sample columns are removed.\n", suspicious.size());
            // Both matrices lose the column so that the debug files below agree with each other.
            // The removal from countMatrix is the one that lasts, as normalizedMatrix is dropped
            // and rebuilt.
            for (const std::string& s : suspicious) {
                countMatrix->removeSample(s);
                normalizedMatrix->removeSample(s);
            }
        }
        if (debugLevel) {
            std::fprintf(stderr, "Saving QC results into %s.\n", (outputFile + ".QC.*").c_str());
            writeMatrixText(*normalizedMatrix, outputFile + ".QC.logNorm.txt", "", {});
            writeMatrixText(*countMatrix, outputFile + ".QC.norm.txt", "", {});
            writeTangentNormalization(*tn, outputFile + ".QC");
            dump(*panel, outputFile + ".QC");
        }
        // Only prints. What ends the run is the clean call below, whose size check throws when 0
        // columns are left.
        if (countMatrix->nCols == 0)
            std::fputs("All samples are removed. No samples left to create Panel of Normals. Exiting...\n", stderr);
        panel.reset();
        normalizedMatrix.reset();
    }

    clean();
    // The option accepts any int32, so the number of eigen-samples in use is read back from the
    // panel for the message below.
    panel = svd(*normalizedMatrix, param.num_eigen_samples);
    std::fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
                 panel->numEigenSamples);
    std::unique_ptr<TangentNormalization> tn = normalizeNormals();
    std::fputs("Calculating target variances.\n", stderr);
    panel->targetVariances = rowDeviations(*tn->tangentNormalized, false);
    // Must come before dump and save, since a new panel from svd has not yet been given the
    // control counts, log normals and target factors.
    attach();
    std::fprintf(stderr, "Saving panel of normals to %s.\n", outputFile.c_str());
    if (debugLevel) {
        dump(*panel, outputFile);
        writeTangentNormalization(*tn, outputFile);
    }
    panel->save(outputFile);
}

// ---- calling ----

void CNV::callSamples(TargetWeightMatrix& m)
{
    alignToPanel(m, *panel);
    const std::unique_ptr<TangentNormalization> tn = tangentNormalize(m, *panel);
    if (debugLevel) writeCoverageTable(m, outputFile + "fnt.txt");
    writeTangentNormalization(*tn, outputFile);
    // In column-major order each sample's values lie side by side, so sample s starts at s * rows:
    // with 1000 targets, sample 0 uses values 0 to 999 and a second one would begin at 1000.
    const std::vector<double> values = tn->tangentNormalized->toColumnMajorArray();

    std::vector<Contig> refContigs;
    std::map<std::string, int> byName;
    context.reference->getContigs(refContigs, byName);
    std::vector<std::string> contigOrder;
    // Calls are written in the reference's contig order, so that order is passed along explicitly.
    for (const Contig& c : refContigs) contigOrder.push_back(c.name);

    const std::vector<TargetPtr>& targets = tn->inputCounts->targets;
    // These pointers borrow from the targets held by tn, which therefore has to stay alive until
    // the last sample is written.
    std::vector<const Target*> probes;
    probes.reserve(targets.size());
    for (const TargetPtr& t : targets) probes.push_back(t.get());
    const size_t rows = targets.size();
    for (size_t s = 0; s < sampleNames.size() && s < size_t(tn->tangentNormalized->nCols); ++s) {
        Segments segments(probes, values.data() + s * rows);
        segments.setParams(param.min_target_per_segment, param.alpha, param.nperm, param.kmax, param.nmin, param.eta,
                           param.trim, param.undo_splits, param.undo_prune, double(param.undo_SD));
        segments.prepare(true, false);
        segments.segment();
        // The option named outlier_cutoff is the neutral threshold of the
        // calling and neutral_threshold its outlier cutoff.
        const Segments::CallThreshold t = segments.callSegments(param.outlier_cutoff, param.neutral_threshold);
        // The comparison fails only for NaN, which is how callSegments reports that it could not
        // derive a threshold. The calls are still written after the warning.
        if (!(t.theta == t.theta))
            std::fprintf(stderr,
                         "Warning: CNV: sample %s has %lld neutral values (%lld within the outlier cutoff), too few "
                         "for a call threshold: every segment is called 0.\n",
                         sampleNames[s].c_str(), (long long)t.collected, (long long)t.kept);
        segments.writeCalls(outputFile, sampleNames[s], contigOrder);
    }
}

// Copies the sample count, so an engine must be created after init has set up the samples. The
// copy sizes every count row, and the columns that finish appends later play no part in it.
CNV::Engine::Engine(const AlgoContext& ctx, CNV* algo)
    : Algo::Engine(ctx, algo), cnv(algo), sampleCount(int32_t(algo->sampleCount))
{
}

// Clearing the group pointers makes the next exec look up its contig again and restart the cursor,
// so nothing carries over from the previous result.
void CNV::Engine::begin()
{
    Algo::Engine::begin();
    shardCounts.clear();
    cursor = 0;
    cursorGroup = nullptr;
    groupContig = nullptr;
    group = nullptr;
}

void CNV::Engine::exec(uint32_t from, uint32_t to)
{
    // Set ahead of the early returns, so a range with nothing to count still leaves start at its
    // end.
    start = to;
    if (cnv->noReadInput || !context->contig) return;
    // Shards name their contig by one pointer per contig.
    if (context->shard.contig != groupContig) {
        groupContig = context->shard.contig;
        group = cnv->targetsOfContig(groupContig);
    }
    if (!group || group->targets.empty()) return;
    // The shard is clipped at the contig's end.
    const uint32_t effEnd = std::min(to, context->contig->length);
    if (effEnd <= from) return;
    // Reads that start in a gap before the shard's interval count here.
    const uint32_t first = firstNewPosition(context->shard, from);

    // The cursor only moves forward, so it must go back to 0 for a new contig; within one contig
    // this relies on ranges arriving in ascending order.
    if (group != cursorGroup) {
        cursorGroup = group;
        cursor = 0;
    }
    // The advance stops at the last target at the latest, which keeps targets[cursor] valid below.
    // A target ending exactly at first is passed, because stop is exclusive.
    const std::vector<TargetPtr>& targets = group->targets;
    while (cursor + 1 < targets.size() && targets[cursor]->stop <= first) ++cursor;
    // No target starts within 1000 bases after the shard: nothing to count.
    if (int64_t(targets[cursor]->start) - int64_t(effEnd) > 1000) return;

    ReadCache* cache = readCacheOf(*context);
    if (!cache) return;
    reads.clear();
    cache->fetch(from, effEnd, cnv->param.read_flag_mask, reads);
    const std::vector<int32_t>& columns = cnv->headerColumns;
    for (const Read* r : reads) {
        // Reads without stored bases, or covering no reference position, are not counted.
        if (r->l_qseq == 0 || r->end == r->pos) continue;
        // A read reaching in from before first does not count here, which keeps one that spans two
        // ranges from counting twice. With first at 1000, a read over 990-1010 is skipped.
        if (uint32_t(r->pos) < first) continue;
        const int sample = r->source ? r->source->sampleIndex : -1;
        // Reads of no sample have no column.
        if (sample < 0 || size_t(sample) >= columns.size()) continue;
        count(*r, *group, columns[size_t(sample)]);
    }
    reads.clear();
}

// Adds one to every target the read overlaps, however small the overlap. Read and target are both
// half-open: with targets 100-200 and 200-300, a read over 150-250 counts in both, and one over
// 200-250 only in the second.
void CNV::Engine::count(const Read& read, const ContigTargets& group, int32_t column)
{
    const std::vector<TargetPtr>& targets = group.targets;
    const int64_t rs = read.pos, re = read.end;
    // Reads come in start order, so targets ending at or before this read's
    // start are behind every later read too (even where targets overlap).
    while (cursor + 1 < targets.size() && int64_t(targets[cursor]->stop) <= rs) ++cursor;
    for (size_t k = cursor; k < targets.size(); ++k) {
        const Target& t = *targets[k];
        // Targets ascend by start, so no later one can overlap the read either.
        if (int64_t(t.start) >= re) break;
        // Stops need not ascend when targets overlap, so this is a skip and not a break. With
        // targets 0-500, 100-150 and 200-300 and a read at 250, the cursor stays on the first, the
        // second is skipped and the third still counts.
        if (int64_t(t.stop) <= rs) continue;
        const int32_t row = group.rows[k];
        if (row < 0) continue;
        // A row is created at its first hit, so a shard's result holds only the targets that reads
        // touched; the new row starts with a zero for every sample.
        auto [it, added] = shardCounts.try_emplace(uint32_t(row));
        if (added) it->second.assign(size_t(sampleCount), 0);
        ++it->second[size_t(column)];
    }
}

// The swap moves the counts out without copying and leaves the engine's map empty. Ownership of
// the result passes to the caller and ends in merge.
Algo::Result* CNV::Engine::done()
{
    auto result = std::make_unique<Result>();
    result->shardCounts.swap(shardCounts);
    return result.release();
}
