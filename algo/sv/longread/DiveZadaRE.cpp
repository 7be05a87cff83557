/*
 * Runs the long-read structural variant stages from a single object. The constructor parses the
 * options, checks that the chosen stage has its inputs, and declares every path before anything is
 * opened; init then opens the side files. Each engine hands its shard's reads and depth bins to
 * merge, which pools them in the queues and tables shared by the stages. Once every shard is in,
 * finish runs the selected stages in order, each taking up what the previous one left in memory
 * or, when stages run one by one, what was loaded from side files.
 */
#include "algo/sv/longread/DiveZadaRE.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <getopt.h>

#include "algo/core/OptionSet.h"
#include "algo/sv/longread/SideOutput.h"
#include "algo/sv/longread/SvTrainer.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/io/RunPaths.h"
#include "readdata/ref/FAHandle.h"

namespace {

const char* const kUsage = "Usage for %s:\n"
                           "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                           "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// A new option needs a row here and a branch of the same name in parseOptions. The branches have
// no final else, so a row without one would be accepted and its value dropped. Options are matched
// by name, so row order is free, but the all-null row has to stay last as the end mark.
const OptionSpec kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"min_sv_size", 1, 0, "Minimum sv size (default: 40)"},
    {"max_sv_size", 1, 0, nullptr},
    {"max_bnd_off_dist", 1, 0, nullptr},
    {"min_bridge", 1, 0, nullptr},
    {"min_sv_cluster", 1, 0, nullptr},
    {"stage", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"candidate", 1, 0, nullptr},
    {"signature", 1, 0, nullptr},
    {"min_dp", 1, 0, "Minimum depth (default: 2)"},
    {"min_af", 1, 0, "Minimum af (default 0.15)"},
    {"max_var_size_bndf", 1, 0, nullptr},
    {"max_depth", 1, 0, nullptr},
    {"indel_ignore_bnd", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"ignore_bnd", 1, 0, nullptr},
    {"group_shard_size", 1, 0, nullptr},
    {"truth_bed", 1, 0, nullptr},
    {"truth_vcf", 1, 0, nullptr},
    {"train_param", 1, 0, nullptr},
    {"model", 1, 0, "Model file name"},
    {"debug_group", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// These numbers are what --stage takes on the command line. The constructor's range test relies on
// -1 to 2 being contiguous, with the two model stages as separate exceptions above them.
enum Stage : int32_t {
    kStageAll = -1,
    kStageCollect = 0,
    kStageCluster = 1,
    kStageCall = 2,
    kStageTraining = 98,
    kStageTrainingTables = 99,
};

} // namespace

// The side files open from init to the end of collect.
struct DiveZadaRESideFiles {
    SideOutput sig, align, cov;
};

PEL_REGISTER_ALGO(DiveZadaRE, "DiveZadaRE", "DiveZadaRE");

// The order matters here: options first, then the stage, since the required files depend on it,
// then the reference, whose contigs size the depth table, and only then the loading of coverage or
// model. Any failed check throws, so later lines can rely on the earlier ones.
DiveZadaRE::DiveZadaRE(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    modes = 1u << kModeTraversal;
    addCommandLineHeader(argc, argv);
    OptionSet options(kOptions);
    if (showUsage(kUsage, options)) {
        std::fputs("\nHow the call stage groups read clips into haplotypes is the model's group_mode\n"
                   "option. A model without one takes it from the reads: 2 (by length, then polished)\n"
                   "for noisy reads such as CLR, 0 (by alignment) for accurate reads such as HiFi.\n",
                   stderr);
        // In help mode no option is parsed and the contigs stay empty, which is why init also
        // returns early in that mode.
        return;
    }

    auto fail = [this](const std::string& text) { throw InvalidArgument(name + text); };
    parseOptions(argc, argv);
    if (optind >= argc) fail(": missing output file");
    output = argv[optind];

    // A reference, not a copy: the assignment below changes param.stage itself, which planPaths,
    // init and finish read later.
    int32_t& stage = param.stage;
    // Naming a training file is enough to select training: with --train_param and no --stage, -1
    // becomes 98. With --stage 1 as well, the two contradict each other and the run stops.
    if (!train_param.empty()) {
        if (stage != kStageAll && stage != kStageTraining) fail(": invaid stage with --train_param");
        // Without --train_param only -1, 0, 1, 2, 98 and 99 pass; 3 and 97, for example, fall in
        // the gap and are refused.
        stage = kStageTraining;
    } else if (stage < kStageAll || (stage > kStageCall && stage != kStageTraining && stage != kStageTrainingTables)) {
        fail(": invaid stage");
    }
    if ((stage == kStageCollect || stage == kStageCluster) && signature.empty()) fail(": missing signature file");
    if ((stage == kStageCluster || stage == kStageCall || stage == kStageTrainingTables) && candidate.empty())
        fail(": missing candidate file");
    if ((stage == kStageCall || stage == kStageAll) && model.empty()) fail(": missing model file");
    if (stage == kStageTrainingTables && truth_bed.empty()) fail(": missing truth_bed file");
    if (stage == kStageTrainingTables && truth_vcf.empty()) fail(": missing truth_vcf file");
    // Reached with an empty name only when --stage 98 was given explicitly, because the branch
    // above sets 98 from a name that is present.
    if (stage == kStageTraining && train_param.empty()) fail(": missing train config file");

    // Clustering and the two model stages work from files and need no reads. Collect, call and the
    // full run also need the BAM.
    const bool referenceOnly = stage == kStageTraining || stage == kStageTrainingTables || stage == kStageCluster;
    if (referenceOnly) {
        if (!ctx.reference) fail(": Missing reference");
    } else {
        // Both missing is tested first so that one message names both inputs; the single tests
        // after it would report only the reference.
        if (!ctx.reference && !ctx.reads) fail(": Missing reference and bam input");
        if (!ctx.reference) fail(": Missing reference");
        if (!ctx.reads) fail(": Missing bam input");
    }

    ctx.reference->getContigs(contigs, contigByName);
    // One zeroed table per contig, in reference order, so that merge can index by contig number
    // and add. It has to exist before loadCoverage or the first merge.
    coverage.bins.resize(contigs.size());
    for (size_t c = 0; c < contigs.size(); ++c)
        coverage.bins[c].assign(coverageBinCount(contigs[c].length, param.cov_bin_size), 0);

    // Checked before any output is opened or any work is done.
    std::vector<std::string> trainTables;
    if (stage == kStageTraining) trainTables = checkTrainParam(train_param);
    planPaths(trainTables);
    // A cluster-only run has no collect step to count depth, so the bins and the average read
    // length come from the file an earlier collect run saved beside the signatures.
    if (stage == kStageCluster) loadCoverage(signature + ".cov");
    if (!model.empty() && (stage == kStageAll || stage == kStageCall)) loadCallModel();
}

// Options found in the model replace the defaults in param; those it lacks leave them as they are.
// It runs in the constructor, before any engine is created, so the engines see the final values.
void DiveZadaRE::loadCallModel()
{
    loadModel(candidateModel, model);
    const SvCallOptions options = readCallOptions(candidateModel.other_options, "The model file " + model);
    if (options.groupMode) {
        param.group_mode = *options.groupMode;
        groupModeFromModel_ = true;
    }
    if (options.callMode) param.call_mode = *options.callMode;
    // Both limits start at 10000 and drop together to 2000. The long-deletion route therefore
    // still begins at the span where the first filter limit ends; changing just one would open a
    // gap or an overlap between them.
    if (param.call_mode == 1) param.max_del_span = param.min_long_del = 2000;
    // Without a group mode in the model the value is not final yet, as the call stage may still
    // take it from the reads' noise, so a warning here would be premature.
    if (groupModeFromModel_) warnEmptyHapBam("the model file " + model + " sets it");
    // hasBooster is asked first because booster() is dereferenced. A model without trees is
    // reported but does not stop the run.
    if (candidateModel.hasBooster() && candidateModel.booster()->trees.empty())
        std::fprintf(stderr, "%s: the model has no trees and keeps no candidate\n", name.c_str());
}

// Silent when no BAM was asked for or the mode is 0. modeSource is the text put in parentheses,
// telling the user where the mode came from.
void DiveZadaRE::warnEmptyHapBam(const std::string& modeSource) const
{
    if (bam_output.empty() || param.group_mode == 0) return;
    std::fprintf(stderr,
                 "%s: --bam_output %s will hold no records: the haplotype BAM is written in group_mode 0 only, and "
                 "this run calls in group_mode %d (%s)\n",
                 name.c_str(), bam_output.c_str(), int(param.group_mode), modeSource.c_str());
}

// Defined here rather than in the header because the unique_ptr members point to types that the
// header only declares, and deleting them needs the full definitions.
DiveZadaRE::~DiveZadaRE() = default;

void DiveZadaRE::addCommandLineHeader(int argc, char** argv)
{
    commandLine_ = algoCommandLine(context.commandLine, argc, argv);
    addCommandLineEntry(header, name, commandLine_);
}

// Each recognised long option comes back as 0 with its row number in index, and the row's name
// picks the branch. When the loop ends, optind stands at the first positional argument, which the
// constructor then takes as the output. Number checks throw with the accepted range in the
// message.
void DiveZadaRE::parseOptions(int argc, char** argv)
{
    OptionSet options(kOptions);
    Param& p = param;
    auto invalid = [this](const std::string& opt, const char* text, const std::string& range) {
        throw InvalidArgument(name + ": invalid " + opt + " " + text + " (expected " + range + ")");
    };
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string opt = options.rows()[size_t(index)].name;
        const char* arg = optarg;
        // The wording follows the bounds: 1 to INT32_MAX reads "an integer of at least 1", while 0
        // to 255 reads "an integer from 0 to 255". invalid throws, so v is returned only after a
        // successful parse.
        auto integer = [&](long long lo, long long hi) {
            int32_t v = 0;
            if (!parseIntStrict(arg, lo, hi, v))
                invalid(opt, arg, hi == INT32_MAX && lo != INT32_MIN ? "an integer of at least " + std::to_string(lo)
                                                  : "an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
            return v;
        };
        // Counts, sizes and distances: a negative one means nothing.
        auto count = [&] { return integer(0, INT32_MAX); };
        if (opt == "min_map_qual") {
            p.min_map_qual = integer(0, 255);
        } else if (opt == "read_flag_mask") {
            // The current mask goes in along with the text, so a repeated option starts from the
            // previous result. The fixed bits are passed separately because the user may not
            // change them.
            p.read_flag_mask = parseReadFlagMask(p.read_flag_mask, arg, Param::kFixedFlagBits);
        } else if (opt == "min_sv_size") {
            // 0 would cut reads at every indel and leave no candidate to call.
            p.min_sv_size = integer(1, INT32_MAX);
        } else if (opt == "max_sv_size") {
            p.max_sv_size = count();
        } else if (opt == "max_bnd_off_dist") {
            p.max_bnd_off_dist = count();
        } else if (opt == "min_bridge") {
            p.min_bridge = count();
        } else if (opt == "min_sv_cluster") {
            // Clusters of no signature are not clusters.
            p.min_sv_cluster = integer(1, INT32_MAX);
        } else if (opt == "stage") {
            p.stage = integer(INT32_MIN, INT32_MAX); // the stage table checks it
        } else if (opt == "debug") {
            p.debug = integer(0, 255);
        } else if (opt == "candidate") {
            candidate = arg;
        } else if (opt == "signature") {
            signature = arg;
        } else if (opt == "min_dp") {
            p.min_dp = count();
        } else if (opt == "min_af") {
            double v = 0;
            if (!parseDoubleStrict(arg, v) || v < 0 || v > 1) invalid(opt, arg, "a number from 0 to 1");
            p.min_af = v;
        } else if (opt == "max_var_size_bndf") {
            p.max_var_size_bndf = count();
        } else if (opt == "max_depth") {
            // 0 would mark every candidate as too deep and call from no read.
            p.max_depth = integer(1, INT32_MAX);
        } else if (opt == "indel_ignore_bnd") {
            // Any non-zero integer, negative ones included, turns the switch on.
            p.indel_ignore_bnd = integer(INT32_MIN, INT32_MAX) != 0;
        } else if (opt == "bam_output") {
            bam_output = arg;
        } else if (opt == "ignore_bnd") {
            p.ignore_bnd = integer(INT32_MIN, INT32_MAX) != 0;
        } else if (opt == "group_shard_size") {
            p.group_shard_size = count();
        } else if (opt == "truth_bed") {
            truth_bed = arg;
        } else if (opt == "truth_vcf") {
            truth_vcf = arg;
        } else if (opt == "train_param") {
            train_param = arg;
        } else if (opt == "model") {
            model = arg;
        } else if (opt == "debug_group") {
            // -1: every group; the upper end is checked once the groups are known.
            p.debug_group = integer(-1, INT32_MAX);
        }
    }
}

// The conditions here mirror those under which init and the stages open files, so a change to one
// has to be made in the other. The same name can switch sides: --candidate is an input for stages
// 2 and 99 but an output for stage 1.
void DiveZadaRE::planPaths(const std::vector<std::string>& trainTables)
{
    const int32_t stage = param.stage;
    const bool calls = stage == kStageAll || stage == kStageCall;
    const bool debugAll = stage == kStageAll && param.debug != 0;
    // Optional files that were not named are skipped, so callers need not test for an empty path.
    auto in = [this](const char* option, const std::string& path) {
        if (!path.empty()) planInput(name + " --" + option, path);
    };
    auto out = [this](const char* option, const std::string& path) {
        if (!path.empty()) planOutput(name + " --" + option, path);
    };
    if (stage == kStageCluster) {
        in("signature", signature);
        in("signature", signature + ".cov");
    }
    if (stage == kStageCall || stage == kStageTrainingTables) in("candidate", candidate);
    if (calls) in("model", model);
    if (stage == kStageTrainingTables) {
        in("truth_bed", truth_bed);
        in("truth_vcf", truth_vcf);
    }
    if (stage == kStageTraining) {
        in("train_param", train_param);
        for (const std::string& t : trainTables) in("train_param", t);
    }
    // These three names are the ones init opens; the cluster stage reads the first and the third
    // back.
    if ((stage == kStageCollect || debugAll) && !signature.empty()) {
        out("signature", signature);
        out("signature", signature + ".align");
        out("signature", signature + ".cov");
    }
    if ((stage == kStageCluster || debugAll) && !candidate.empty()) out("candidate", candidate);
    if (calls || stage == kStageTraining) planOutput(name + " output", output);
    // With --candidate x, a plain full run plans only x.apply, and one with debug plans x, x.apply
    // and x.call. Stage 2 reads x and plans x.apply and x.call.
    if (calls && !candidate.empty()) {
        out("candidate", candidate + ".apply");
        if (stage == kStageCall || param.debug != 0) out("candidate", candidate + ".call");
    }
    if (calls) out("bam_output", bam_output);
    if (stage == kStageTrainingTables)
        for (const char* suffix : {"_all.csv", "_train.csv", "_valid.csv", "_test.csv"}) out("candidate", candidate + suffix);
}

// Throws instead of returning a marker, so a caller can use the result directly as an index into
// contigs or the depth tables.
int32_t DiveZadaRE::contigIndex(const char* contigName) const
{
    auto it = contigByName.find(contigName);
    if (it == contigByName.end())
        throw RuntimeError(name + ": contig " + contigName + " of the reads is not in the reference");
    return it->second;
}

void DiveZadaRE::init()
{
    Algo::init();
    if (context.mode == kModeHelp) return;
    const bool clusterSaves = param.stage == kStageCluster || (param.stage == kStageAll && param.debug != 0);
    if (clusterSaves && !candidate.empty()) {
        // Opened now, so that an unwritable path stops the run before clustering.
        candidateOut_ = std::make_unique<SideOutput>();
        candidateOut_->open(candidate, name + ": Failed to create candidate file " + candidate, false);
    }
    const bool collects = param.stage == kStageCollect || (param.stage == kStageAll && param.debug != 0);
    if (!collects) return;
    // Only a full run with debug can get here, since the constructor refuses stage 0 without a
    // signature name. The run goes on, because its later stages work from memory.
    if (signature.empty()) {
        std::fprintf(stderr, "%s: no signature file name; the signature side files are not written\n",
                     name.c_str());
        return;
    }
    // Opened before the traversal, so that an unwritable path stops the run
    // before any work is done.
    sideFiles_ = std::make_unique<DiveZadaRESideFiles>();
    sideFiles_->sig.open(signature, name + ": can't open signature file ");
    sideFiles_->align.open(signature + ".align", name + ": can't open signature align file ");
    sideFiles_->cov.open(signature + ".cov", name + ": can't open coverage file " + signature + ".cov");
}

Algo::Engine* DiveZadaRE::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this);
}

// Takes ownership of the result; a null one adds nothing. Reads are only queued here, as
// alignments of one read can lie in different shards and are grouped by name in collect once all
// are in.
void DiveZadaRE::merge(const Shard& shard, Algo::Result* result)
{
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r) return;
    for (ReadAlignment& a : r->reads) readQueue.push_back(std::move(a));
    std::vector<uint64_t>& table = coverage.bins[size_t(r->contig)];
    size_t n = r->bins.size();
    // Bins past the contig's end are reported and dropped instead of written out of bounds. With
    // 100 bins in the table, a base of 98 and 5 incoming bins, only 2 are added; with a base of
    // 120, none. The comparison before the subtraction keeps the unsigned difference from wrapping
    // around.
    if (table.size() < r->binBase + n) {
        std::fprintf(stderr,
                     "Assertion failed : shard %s:%d-%d coverage.size()%d >= shard_s_idx %d + r->coverage.size() %d",
                     shard.contig, int(shard.start), int(shard.end), int(table.size()), int(r->binBase), int(n));
        n = table.size() > r->binBase ? table.size() - r->binBase : 0;
    }
    // Added, not written: a bin cut by a shard edge holds reads of both shards.
    for (size_t i = 0; i < n; ++i) table[r->binBase + i] += r->bins[i];
    // Lengths and counts are summed across shards and divided once in collect, which avoids
    // rounding each shard's average.
    readLengthSum += r->lengthSum;
    coverage.parsedReads += r->readCount;
}

void DiveZadaRE::collect()
{
    // The scan below only compares neighbours, so the sort has to bring alignments of the same
    // read together; otherwise one read would be split into several runs and lose the signatures
    // between its parts.
    std::stable_sort(readQueue.begin(), readQueue.end(), readAlignmentLess);
    const CollectParam cp{param.min_sv_size, param.max_bnd_off_dist};
    std::vector<const ReadAlignment*> run;
    for (size_t i = 0; i < readQueue.size();) {
        size_t j = i + 1;
        while (j < readQueue.size() && readQueue[j].name == readQueue[i].name) ++j;
        // The signatures refer to this stored name, which outlives the read queue. A deque keeps
        // references to its elements valid when more are appended; a vector could move them.
        readNames.push_back(readQueue[i].name);
        run.clear();
        // Pointers into the queue, valid because it is not changed until the loop is over.
        for (size_t k = i; k < j; ++k) run.push_back(&readQueue[k]);
        readSignatures(run.data(), run.size(), readNames.back(), cp, signatureQueue);
        i = j;
    }
    std::stable_sort(signatureQueue.begin(), signatureQueue.end(), signatureLess);
    // No parsed reads gives an average of 0 rather than a division by zero. The division is
    // integral: 10000 bases over 3 reads give 3333.
    coverage.avgReadLen = coverage.parsedReads ? readLengthSum / coverage.parsedReads : 0;
    // Has to come after the sort and the average, which end up in the files, and before the queue
    // is cleared, as the alignment file is written from it.
    if (sideFiles_) saveSideFiles();
    readQueue.clear();
}

void DiveZadaRE::saveSideFiles()
{
    // Moved into a local so that the files are released when this function ends, also when a write
    // throws.
    std::unique_ptr<DiveZadaRESideFiles> files = std::move(sideFiles_);
    writeSignatureLines(files->sig.stream(), signatureQueue, contigs);
    writeAlignmentLines(files->align.stream(), readQueue);
    writeCoverageBytes(files->cov.stream(), coverage);
    // All three are closed before the first is committed, so a failure on closing the last one
    // leaves none of them published.
    for (SideOutput* out : {&files->sig, &files->align, &files->cov}) out->close(name);
    for (SideOutput* out : {&files->sig, &files->align, &files->cov}) out->commit();
}

void DiveZadaRE::loadCoverage(const std::string& path)
{
    readCoverageFile(name, path, contigs, param.cov_bin_size, coverage);
}

// In a full run collect, cluster and call follow one another, each using the queues the previous
// one filled, so their order is fixed. The two model stages stand alone and match none of the
// earlier conditions.
void DiveZadaRE::finish()
{
    const int32_t stage = param.stage;
    if (stage == kStageAll || stage == kStageCollect) {
        collect();
        std::fprintf(stderr, "Parsed reads %d, avg_read_len %d\n", int(coverage.parsedReads),
                     int(coverage.avgReadLen));
    }
    if (stage == kStageAll || stage == kStageCluster) runCluster();
    if (stage == kStageAll || stage == kStageCall) runCall();
    if (stage == kStageTrainingTables) writeTrainingData();
    if (stage == kStageTraining) runTrain();
}
