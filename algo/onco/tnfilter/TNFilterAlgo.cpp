/*
 * Learns filter models from the somatic calls of a VCF in several passes over the genome, then
 * judges the records again and writes an annotated VCF with a statistics file. The constructor
 * parses options and opens the input; init runs the learning passes and only then opens the
 * writer. In the output pass, engines gather windows into slices, have them judged in memory and
 * append the text in window order; merge joins the engines' parts and finish publishes the files.
 * Filters, clustering model, threshold and stored predictions are settled by init and shared by
 * the slices after it.
 */
#include "algo/onco/tnfilter/TNFilterAlgo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <iterator>
#include <utility>

#include "algo/core/OptionSet.h"
#include "algo/onco/tnfilter/TNFilterTables.h"
#include "algo/vmodel/VcfVariant.h"
#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/ShardPart.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/OutputStream.h"
#include "readdata/io/RunPaths.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/IntervalList.h"
#include "readdata/ref/Locus.h"
#include "readdata/vcf/VcfCoverage.h"

PEL_REGISTER_ALGO(TNFilterAlgo, "TNfilter", "");

namespace {

Logger logger("TNfilter");

// Columns are the name, whether a value follows, the short letter and the help text; a null name
// ends the table. The constructor looks a parsed option up by index in options.rows() and not in
// this array, which lacks the rows that the filters add.
const OptionSpec kOptions[] = {
    {"enable_filter", 1, 0, nullptr},
    {"disable_filter", 1, 0, nullptr},
    {"vcf", 1, 'v', "Input vcf file"},
    {"input_stats", 1, 0, nullptr},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name. \nIf not set, normal artifact filter is disabled for tumor-only mode"},
    {"threshold_strategy", 1, 0,
     "Method to determine filtering threshold. \nOptions: f_score, precision, constant (default: f_score)"},
    {"f_score_beta", 1, 0, "Relative weight of recall to precision. \nFor 'f_score' strategy only (default: 1)"},
    {"max_fp_rate", 1, 0, "Maximum expected false positive rate. \nFor 'precision' strategy only (default: 0.05)"},
    {"threshold", 1, 0, "Threshold for 'constant' strategy only (default: 0.1)"},
    {"output_stats", 1, 0, nullptr},
    {"debug_prob", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The filter options that name a table the filters read when made.
const std::string kTableOptions[] = {"contamination", "tumor_segments", "orientation_priors"};

// Output slices go to the pool when it has threads to spare for them.
bool slicesOnPool(const thread_coop* pool)
{
    // One condition serves three places that must agree: init makes the per-thread judges, begin
    // hands the writer the pool, and launchSlice sends slices out. With fewer than two threads the
    // engine judges its slices itself, using its own judge.
    return pool && pool->num_threads() >= 2;
}

// A probability option: the whole text, within [0, 1].
double unitOption(const std::string& algo, const char* option, const char* text)
{
    // Both bounds are allowed: "0", "0.05" and "1" pass, while "1.5" parses but fails the range
    // test. Text that is not wholly a number fails earlier, with the other message.
    double v = 0;
    if (!parseDoubleStrict(text, v))
        throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", algo.c_str(), option, text));
    if (v < 0 || v > 1)
        throw InvalidArgument(format_message("%s: %s value %s is %s.\n", algo.c_str(), option, text,
                                             "out of range [0.000000, 1.000000]"));
    return v;
}

} // namespace

// ---- construction ----

TNFilterAlgo::TNFilterAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    commandLine_ = algoCommandLine(ctx.commandLine, argc, argv);

    OptionSet options(kOptions);
    // Help stops here, with no input opened and no filters made. That is why init and finish also
    // leave early in help mode.
    if (showUsage("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s -v input.vcf[.gz] [algo_options] output.vcf[.gz]\n\n",
                  options)) {
        TNFilterSelection::usage(stderr);
        return;
    }
    TNFilterSelection selection(name);
    // The filters' own options join the same set, so one parse covers both. Names not handled in
    // the loop below are passed on to selection.route.
    selection.addOptions(options);

    std::string strategy = "f_score";
    std::vector<std::pair<std::string, std::string>> tables; // option, path
    int index = 0;
    bool vGiven = false;
    // The parser gives the short letter for -v, 0 for an option identified by its row index, and
    // -1 at the end. The input path is handled on both routes, and both set vGiven, which the
    // positional arguments are checked against later.
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c == 'v') {
            inputPath_ = optarg ? optarg : "";
            vGiven = true;
            continue;
        }
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string opt = options.rows()[static_cast<size_t>(index)].name;
        const std::string arg = optarg ? optarg : "";
        if (opt == "enable_filter") {
            selection.enable(arg);
        } else if (opt == "disable_filter") {
            selection.disable(arg);
        } else if (opt == "vcf") {
            inputPath_ = arg;
            vGiven = true;
        } else if (opt == "input_stats") {
            inputStats_ = arg;
        } else if (opt == "tumor_sample") {
            tumorSample_ = arg;
        } else if (opt == "normal_sample") {
            normalSample_ = arg;
        } else if (opt == "threshold_strategy") {
            strategy = arg;
            // The cast to unsigned char is needed because tolower is undefined for negative values
            // other than EOF. "Precision" and "PRECISION" select the same strategy.
            for (char& ch : strategy) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (strategy == "f_score")
                threshold_.strategy = ThresholdState::kFScore;
            else if (strategy == "precision")
                threshold_.strategy = ThresholdState::kPrecision;
            else if (strategy == "constant")
                threshold_.strategy = ThresholdState::kConstant;
            else
                throw InvalidArgument(name + ": unknown threshold strategy (f_score, precision, or constant).");
        } else if (opt == "f_score_beta") {
            double v = 0;
            if (!parseDoubleStrict(arg.c_str(), v))
                throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", name.c_str(), "f_score_beta",
                                                     arg.c_str()));
            if (v < 0) throw InvalidArgument(name + ": fscore_beta has to be non-negative.");
            threshold_.fScoreBeta = v;
        } else if (opt == "max_fp_rate") {
            threshold_.maxFpRate = unitOption(name, "max_fp_rate", arg.c_str());
        } else if (opt == "threshold") {
            threshold_.constant = unitOption(name, "threshold", arg.c_str());
        } else if (opt == "output_stats") {
            outputStats_ = arg;
        } else if (opt == "debug_prob") {
            int v = 0;
            if (!parseIntStrict(arg.c_str(), INT_MIN, INT_MAX, v))
                throw InvalidArgument(format_message("%s: Invalid %s value %s.\n", name.c_str(), "debug_prob",
                                                     arg.c_str()));
            // Only zero means off, so 2 or -1 turns the debug lines on just as 1 does.
            debug_ = v != 0;
        } else if (!selection.route(opt, optarg)) {
            throw InvalidArgument(name + ": unknown option");
        } else if (std::find(std::begin(kTableOptions), std::end(kTableOptions), opt) != std::end(kTableOptions)) {
            // The filter selection has already taken the value through route. The path is kept
            // here as well, so that it can be planned as an input once parsing is over.
            tables.emplace_back(opt, arg);
        }
    }
    // The constant stands in as the current value until the last learning pass calls
    // computeThreshold.
    threshold_.current = threshold_.constant;
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    outputPath_ = argv[optind];
    // A second positional argument is the input, but only if the vcf option was not given:
    // "out.vcf in.vcf" reads in.vcf, while "-v a.vcf out.vcf b.vcf" is refused. A third positional
    // argument is refused in either case.
    if (optind + 1 < argc) {
        if (vGiven || optind + 2 < argc) throw InvalidArgument(name + ": extra argument after output");
        inputPath_ = argv[optind + 1];
    }
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (tumorSample_.empty()) throw InvalidArgument(name + ": Missing tumor sample name");
    if (inputPath_.empty()) throw InvalidArgument(name + ": Missing input VCF");
    // The suffix is appended to the whole path: calls.vcf.gz gives calls.vcf.gz.stats. This has to
    // follow the positional arguments, which can still set inputPath_.
    if (inputStats_.empty()) inputStats_ = inputPath_ + ".stats";
    if (outputStats_.empty()) outputStats_ = outputPath_ + ".stats";
    // The paths are announced before the VCF is opened, the statistics are read or a filter loads
    // its table.
    planInput(name + " -v", inputPath_);
    planInput(name + " --input_stats", inputStats_);
    planOutput(name + " output", outputPath_);
    planOutput(name + " --output_stats", outputStats_);
    for (const auto& [opt, path] : tables) planInput(name + " --" + opt, path);

    input_ = std::make_unique<VCFCache>(inputPath_);
    if (!input_->readHeader(header_))
        throw InvalidArgument(name + ": cannot read the header of input vcf " + inputPath_);
    if (header_.getSamples().empty())
        throw InvalidArgument(noSampleMessage(name, inputPath_, "the calls of the tumor sample"));
    input_->requireSamples(true);
    // Telomere rows are written again as they are, never judged.
    input_->keepTelomeres(true);
    // contigs_ holds the reference's contigs, not those of the VCF header. Its order sets the
    // order of regions, chunks and folding, and its lengths clip the intervals.
    ctx.reference->getContigs(contigs_, contigIndex_);
    if (!input_->checkHeaderContigs(header_, contigs_, contigIndex_, true))
        throw InvalidArgument("contigs in input vcf " + inputPath_ + " are not compatible with the reference");
    const std::vector<std::string>& samples = header_.getSamples();
    if (std::find(samples.begin(), samples.end(), tumorSample_) == samples.end())
        throw InvalidArgument("Tumor sample " + tumorSample_ + " does not exist in the input vcf " + inputPath_);
    // An empty normal name is no error and means tumor-only mode; a name that was given has to be
    // among the header's samples.
    if (!normalSample_.empty() && std::find(samples.begin(), samples.end(), normalSample_) == samples.end())
        throw InvalidArgument("Normal sample " + normalSample_ + " does not exist in the input vcf " + inputPath_);
    addCommandLineEntry(header_, name, commandLine_);

    const std::map<std::string, std::string> stats = readCallerStats(inputStats_, name);
    auto callable = stats.find("callable");
    // The clustering model is built from this count, so a statistics file without it stops the run
    // instead of letting a default slip in.
    if (callable == stats.end())
        throw InvalidArgument(name + ": Callable statistic is not found in Mutect2 stats file " + inputStats_);
    if (!parseDoubleStrict(callable->second.c_str(), callable_))
        throw InvalidArgument(name + ": invalid callable value \"" + callable->second + "\" in " + inputStats_);

    // Made before the filters, because their context carries a raw pointer to it. The passes
    // therefore merge into this object and do not replace it.
    clustering_ = std::make_unique<SomaticClustering>(callable_);
    clustering_->setPool(ctx.pool);
    TNFilterContext fctx{tumorSample_, normalSample_, clustering_.get()};
    filters_ = selection.create(fctx);
}

TNFilterAlgo::~TNFilterAlgo()
{
    // The order matters: the writer first, then the judges with their cloned readers, then the
    // filters, and last the reader that was cloned. clustering_ is not reset here, so it outlives
    // the filters that were given a pointer to it.
    writer_.reset();
    // Their readers are clones of input_.
    threadJudges_.clear();
    filters_.clear();
    input_.reset();
}

// ---- learning ----

std::vector<TNFilterAlgo::Chunk> TNFilterAlgo::makeRegions() const
{
    // Regions are listed in the order of contigs_, whatever order the intervals were given in.
    // Without intervals, each contig that has bases is one region. finish calls this again to tell
    // which records were covered, so both uses must see the same intervals.
    std::vector<Chunk> regions;
    if (context.intervals) {
        LocusMap map;
        context.intervals->toMap(map);
        // Overlapping intervals would learn from a record twice.
        mergeLocusMap(map);
        for (const Contig& c : contigs_) {
            auto it = map.find(c.name);
            if (it == map.end()) continue;
            for (const Locus& l : it->second) {
                const uint32_t s = l.start;
                const uint32_t e = std::min<uint32_t>(l.end, c.length);
                // The end is clipped to the contig and empty results are dropped. On a contig of
                // 1000 bases, 900-1200 becomes 900-1000, while 1100-1200 vanishes because its
                // start is past the clipped end.
                if (s < e) regions.push_back({&c, s, e});
            }
        }
    } else {
        for (const Contig& c : contigs_)
            if (c.length > 0) regions.push_back({&c, 0, c.length});
    }
    return regions;
}

std::vector<TNFilterAlgo::Chunk> TNFilterAlgo::makeChunks() const
{
    const std::vector<Chunk> regions = makeRegions();
    // Chunks of at most kChunkSize bases; when those are too few to keep
    // every worker busy (a genome of a few contigs), shorter ones. Every
    // step divides kChunkSize and is whole windows, so the windows stay
    // where they were, and the chunks fold in genome order: what is learned
    // does not change.
    const size_t workers = context.pool && context.pool->num_threads() > 0 ? context.pool->num_threads() : 1;
    // Cuts each region on its own, so a chunk never spans two regions. A region 2.5 steps long
    // gives two full chunks and one of half a step.
    auto cut = [&regions](uint32_t step) {
        std::vector<Chunk> chunks;
        for (const Chunk& r : regions)
            for (uint32_t s = r.start; s < r.end;) {
                // Comparing the remaining length with the step, instead of s + step with the end,
                // keeps the sum from wrapping near the top of the 32-bit range.
                const uint32_t e = r.end - s > step ? s + step : r.end;
                chunks.push_back({r.contig, s, e});
                s = e;
            }
        return chunks;
    };
    std::vector<Chunk> chunks;
    // The longest step is tried first, and the first one that yields enough chunks wins. With 4
    // workers the goal is 4 * kChunksPerWorker chunks. If no step reaches it, the list cut with
    // the shortest step is used.
    for (uint32_t step : {kChunkSize, kChunkSize / 2, kChunkSize / 4, kChunkSize / 8, kChunkSize / 10}) {
        static_assert(kChunkSize % 10 == 0 && (kChunkSize / 10) % kWindowSize == 0 && (kChunkSize / 8) % kWindowSize == 0);
        chunks = cut(step);
        if (chunks.size() >= kChunksPerWorker * workers) break;
    }
    return chunks;
}

// Columns follow the order of filters_. printDebug walks a chunk's clones, which are made in that
// same order, so values line up with names.
std::string TNFilterAlgo::debugHeader() const
{
    std::string line = "Contig,Position";
    for (const auto& f : filters_) {
        line += ',';
        line += f->name();
    }
    line += ",NonSomatic,Artifact\n";
    return line;
}

// Drives a learning engine over one chunk as if it were a shard: begin, one exec per window, done.
// A learning engine's done returns null, so the delete does nothing; what was learned stays in the
// ChunkState set on the engine beforehand.
void TNFilterAlgo::runChunk(Engine& engine, AlgoContext& ctx, const Chunk& chunk)
{
    ctx.contig = chunk.contig;
    ctx.shard = Shard{};
    ctx.shard.contig = chunk.contig->name;
    ctx.shard.start = chunk.start;
    ctx.shard.end = chunk.end;
    engine.begin();
    // The last step shrinks so that s lands exactly on the chunk's end; a full window added there
    // could pass it and wrap.
    for (uint32_t s = chunk.start; s < chunk.end; s += std::min(kWindowSize, chunk.end - s))
        engine.exec(s, std::min(chunk.end, s + kWindowSize));
    delete engine.done();
}

// Runs one learning pass. Tasks judge the chunks, each into its own ChunkState, and the calling
// thread folds the states together afterwards. After an earlier pass the filters and the
// clustering learn from the fold; after the last one only the threshold is computed.
void TNFilterAlgo::runPass(int pass, const std::vector<Chunk>& chunks, std::vector<AlgoContext>& contexts)
{
    TimerScope passTimer(getTimer("TNfilter learning passes"));
    std::vector<std::unique_ptr<Engine>> engines;
    for (AlgoContext& ctx : contexts) engines.push_back(std::make_unique<Engine>(ctx, this, true));
    std::vector<ChunkState> states(chunks.size());
    // The first pass keeps the fixed filters' lists for the later ones; the
    // last keeps every list for the output pass, as nothing is learned
    // after it.
    const bool last = pass == kLearningPasses - 1;
    if (pass == 0) passMemos_.assign(chunks.size(), PredictionMemo(filters_.size()));
    // Filled in the last pass only, which reads the fixed filters' predictions from passMemos_
    // while it writes the complete lists here. The two must be separate, as a chunk reads one
    // while appending to the other.
    std::vector<PredictionMemo> kept(last ? chunks.size() : 0, PredictionMemo(filters_.size()));
    for (size_t i = 0; i < chunks.size(); ++i) {
        ChunkState& st = states[i];
        if (pass == 0)
            st.keep = &passMemos_[i];
        else
            st.replay = &passMemos_[i];
        if (last) {
            st.keep = &kept[i];
            st.keepAll = true;
        }
    }
    auto task = [&](size_t i, size_t worker) {
        ChunkState& st = states[i];
        // Each chunk accumulates into copies of the state the pass began with. No task sees what
        // another has gathered, and the shared filters need no lock. The model's copy is detached
        // from the pool because it is used inside a pool task.
        for (const auto& f : filters_) st.filters.push_back(f->clone());
        st.model = std::make_unique<SomaticClustering>(*clustering_);
        st.model->setPool(nullptr);
        // The memos live until the output pass: no spare room is kept.
        if (last) kept[i].reserve(passMemos_[i].size());
        engines[worker]->setChunk(&st);
        runChunk(*engines[worker], contexts[worker], chunks[i]);
        engines[worker]->setChunk(nullptr);
        if (pass == 0) passMemos_[i].shrinkToFit();
        // The last pass is the first one's last reader.
        if (last) {
            passMemos_[i] = PredictionMemo();
            kept[i].shrinkToFit();
        }
    };
    thread_coop* pool = context.pool;
    if (!pool || pool->num_threads() == 0) {
        for (size_t i = 0; i < chunks.size(); ++i) task(i, 0);
    } else {
        std::vector<std::future<void>> futures;
        futures.reserve(chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i)
            futures.push_back(pool->async([&task, i] {
                // Engines and contexts are chosen by worker, not by chunk, so tasks on different
                // workers use different ones while an engine is reused for many chunks.
                const int w = thread_coop::worker_index();
                task(i, static_cast<size_t>(w < 0 ? 0 : w));
            }));
        // Every task ends before the first failure is raised: they use the
        // engines and states of this frame.
        for (auto& f : futures) f.wait();
        for (auto& f : futures) f.get();
    }
    engines.clear();

    // Folded in chunk order, never in the order the workers finished.
    for (ChunkState& st : states) {
        for (size_t k = 0; k < filters_.size(); ++k) filters_[k]->merge(*st.filters[k]);
        clustering_->merge(*st.model);
        if (!chunks.empty() && !st.probabilities.empty()) {
            // The state's distance from the start of the vector is its chunk index, which gives
            // the contig. Several chunks of one contig append to the same list, in chunk order.
            auto& list = threshold_.collected[chunks[static_cast<size_t>(&st - states.data())].contig->name];
            list.insert(list.end(), st.probabilities.begin(), st.probabilities.end());
        }
    }
    states.clear();
    if (last) {
        passMemos_.clear();
        passMemos_.shrink_to_fit();
        for (size_t i = 0; i < chunks.size(); ++i) {
            // Chunks of a contig arrive in ascending order, so starts and ends stay sorted, as the
            // binary search in ContigMemos::at requires.
            ContigMemos& m = outputMemos_[chunks[i].contig->name];
            m.starts.push_back(chunks[i].start);
            m.ends.push_back(chunks[i].end);
            m.memos.push_back(std::move(kept[i]));
        }
    }
    passTimer.stop();
    if (pass < kLearningPasses - 1) {
        TimerScope learnTimer(getTimer("TNfilter learning"));
        for (auto& f : filters_) f->learn();
        std::vector<std::string> names;
        for (const Contig& c : contigs_) names.push_back(c.name);
        clustering_->learn(names);
        const SomaticClustering::Times& t = clustering_->times();
        logger.info("clustering learn %d: search %.3f s, E-steps %.3f s, refits %.3f s (so far)", pass + 1, t.search,
                    t.estep, t.gradient);
        // These probabilities came from the state before the learning step just done, so the next
        // pass has to collect them anew.
        threshold_.collected.clear();
    } else {
        // No learn call follows the last pass. The kept predictions and this threshold therefore
        // match the filters that the output pass uses.
        computeThreshold(threshold_, contigs_);
    }
}

void TNFilterAlgo::init()
{
    Algo::init();
    if (context.mode == kModeHelp) return;

    const std::vector<Chunk> chunks = makeChunks();
    const size_t workers = context.pool && context.pool->num_threads() > 0 ? context.pool->num_threads() : 1;
    std::vector<std::unique_ptr<FAHandle>> refs;
    std::vector<AlgoContext> contexts(workers, context);
    // Each worker gets its own context and its own clone of the reference handle. refs owns the
    // clones, so it is cleared only after the contexts that point to them.
    for (AlgoContext& ctx : contexts) {
        refs.push_back(context.reference->clone());
        ctx.reference = refs.back().get();
    }
    for (int pass = 0; pass < kLearningPasses; ++pass) runPass(pass, chunks, contexts);
    contexts.clear();
    refs.clear();
    // Judges are kept by worker index, so a slice can run on any pool thread without a lock or a
    // reader of its own.
    if (slicesOnPool(context.pool))
        for (size_t w = 0; w < context.pool->num_threads(); ++w)
            threadJudges_.push_back(std::make_unique<Judge>(this, *context.reference));

    // Entries have to be in the header before writeHeader below. They come after learning, and the
    // filters add theirs after the general ones.
    header_.addEntry("FILTER", "PASS", {"Description", "\"Site contains at least one allele that passes filters\""});
    header_.addEntry("FILTER", "FAIL",
                     {"Description", "\"Fail the site if all alleles fail but for different reasons.\""});
    header_.addInfo("AS_FilterStatus", "1", "String",
                    "\"Filter status for each allele, as assessed by ApplyRecalibration. Note that the VCF filter "
                    "field will reflect the most lenient/sensitive status across all alleles.\"");
    for (const auto& f : filters_) f->addHeader(header_);

    // Opened only after the learning passes, so a failure in them leaves no output VCF begun.
    writer_ = std::make_unique<VCFWriter>(name);
    writer_->open(outputPath_);
    writer_->getIndex()->setContigs(contigs_);
    writer_->writeHeader(header_);
}

// ---- output ----

Algo::Engine* TNFilterAlgo::newEngine(const AlgoContext& ctx)
{
    // An output engine clones writer_, so init must have run before this is called.
    return new Engine(ctx, this, false);
}

// Takes ownership of the result made by Engine::done. The part joins the main writer, and its
// counts are added to the run's totals that finish writes out.
void TNFilterAlgo::merge(const Shard&, Algo::Result* r)
{
    if (!r) return;
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    writer_->mergePart(result.get());
    mergeFilterStats(stats_, result->stats);
}

void TNFilterAlgo::finish()
{
    if (context.mode == kModeHelp || !writer_) return;
    // Records outside every region are neither learned from nor written:
    // they are counted rather than dropped without a word.
    VcfCoveredRanges covered;
    // The end is extended with the same throughTelomere call that Judge::window uses, so telomere
    // rows written by the last window are not counted as outside.
    for (const Chunk& r : makeRegions())
        covered[r.contig->name].emplace_back(r.start, throughTelomere(r.end, r.contig->length));
    outside_ = countEventsOutside(*input_, covered);
    // The VCF, its index and the statistics appear together or not at all.
    writer_->finishData();
    AtomicOutput statsOut;
    int err = 0;
    FILE* f = openOutputStream(statsOut, outputStats_, "w", err);
    if (!f) throw InvalidArgument(name + ": cannot open file " + outputStats_ + ", " + std::strerror(err));
    bool ok = clustering_->write_priors(f);
    // The write stands to the left of "&& ok" so that it still runs after an earlier failure; the
    // next two steps follow the same pattern. Three decimals are kept: a threshold of 0.0456 is
    // written as 0.046.
    ok = std::fprintf(f, "#<METADATA>threshold=%.3f\n", threshold_.current) >= 0 && ok;
    ok = writeFilterStats(stats_, f) && ok;
    ok = std::fflush(f) == 0 && std::ferror(f) == 0 && ok;
    // errno is saved before fclose can change it, with EIO standing in when none was set. A
    // failing fclose replaces the reason only if the writes succeeded, so the first error is the
    // one reported.
    err = ok ? 0 : (errno ? errno : EIO);
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno ? errno : EIO;
    }
    if (!ok) throw RuntimeError(format_message("Failed to close file %s: %s\n", outputStats_.c_str(), std::strerror(err)));
    // Reached only when the statistics were written and closed without error; an exception above
    // is raised before either output is published.
    writer_->publish();
    writer_.reset();
    statsOut.commit();
    if (outside_ > 0)
        std::fprintf(stderr,
                     "Warning: %s: %llu input records were not written: they lie outside the processed intervals "
                     "or the reference's contigs\n",
                     name.c_str(), static_cast<unsigned long long>(outside_));
}

// Sizes are taken from the files at the time of the call, so the output has to be published by
// then.
void TNFilterAlgo::summary(RunSummary& s)
{
    s["input file size"].push_back(std::to_string(fileSize(inputPath_.c_str())));
    s["output file size"].push_back(std::to_string(fileSize(outputPath_.c_str())));
}

// ---- judging records ----

TNFilterAlgo::Judge::Judge(TNFilterAlgo* o, FAHandle& reference)
    : owner(o), input(o->input_->clone()), ref(reference.clone()), line(&o->header_.getSamples())
{
}

TNFilterAlgo::Judge::~Judge() = default;

// Has to be called before window, which uses the contig length and expects the cloned reader to be
// on the right contig.
void TNFilterAlgo::Judge::setContig(const char* name, uint32_t length)
{
    contig = name;
    contigLength = length;
    input->setContig(name, length);
}

// Loads the window's bases with 5 extra before and 100 after, for filters that look around a
// record. For 1000-2000 it asks for 995-2100, and the base of position 1000 is then at index 5,
// since basesStart is 995. A window starting at 3 begins at 0 instead of going below it. Near the
// contig's end fewer bases may come back, and the buffer is cut to what was read.
void TNFilterAlgo::Judge::readReference(uint32_t from, uint32_t to)
{
    const uint32_t s = from > 5 ? from - 5 : 0;
    const uint32_t e = to + 100;
    bases.resize(e - s);
    int n = 0;
    try {
        n = ref->read(contig, s, e, bases.data());
    } catch (const Exception& ex) {
        throw RuntimeError(owner->name + ": cannot read the reference at " + contig + ":" + std::to_string(s + 1) +
                           "-" + std::to_string(e) + ": " + ex.what());
    }
    // Regions lie inside their contigs, so a window with records always has
    // bases; none means the reference cannot serve it, and no record may
    // be dropped for that.
    if (n <= 0)
        throw RuntimeError(owner->name + ": cannot read the reference at " + contig + ":" + std::to_string(s + 1) +
                           "-" + std::to_string(e));
    bases.resize(static_cast<size_t>(n));
    basesStart = s;
}

// Calls f for the records that begin in the window, in the order the reader gives them. A record
// at 990 that reaches into 1000-2000 is skipped here, so neighbouring windows never handle it
// twice. The reference is read only if at least one record qualifies, which spares the read in
// empty windows.
template <class F>
void TNFilterAlgo::Judge::window(uint32_t from, uint32_t to, F&& f)
{
    if (from >= to) return;
    const uint32_t stop = throughTelomere(to, contigLength);
    events.clear();
    input->load(from, stop);
    input->getEvents(from, stop, events);
    bool any = false;
    for (const VCFCache::Event* e : events) any = any || (e->pos >= from && e->pos < stop);
    if (!any) return;
    readReference(from, to);
    for (const VCFCache::Event* e : events) {
        // A record that began before the window belongs to an earlier one.
        if (e->pos < from || e->pos >= stop) continue;
        f(*e);
    }
}

// Judges the records of one slice and leaves their text, line ends and statistics in it; nothing
// reaches the output file here. It can run on a pool thread, so it changes only the judge and the
// slice, while filters, header, threshold and memos are shared with other slices.
void TNFilterAlgo::judgeSlice(Judge& judge, Slice& slice) const
{
    slice.text = std::make_unique<MallocIOHandle>();
    judge.setContig(slice.contig, slice.contigLength);
    const double t = threshold_.inForce();
    const std::vector<std::string>& samples = header_.getSamples();
    const auto memos = outputMemos_.find(std::string_view(slice.contig));
    // Records at one position all lie in one window, in file order: their
    // ordinal finds them in the memo.
    uint32_t lastPos = 0;
    size_t ordinal = 0;
    bool first = true;
    for (const auto& [from, to] : slice.windows)
        judge.window(from, to, [&](const VCFCache::Event& e) {
            // Such a row returns before the ordinal is touched. Learning skipped it too, so the
            // ordinals of the other records still agree with the memo.
            if (judge.input->isTelomere(e)) {
                // Learning left it out; it has no base to judge.
                std::string line;
                appendEventLine(line, e);
                if (slice.text->write(line.data(), line.size()) != static_cast<int64_t>(line.size()))
                    throw RuntimeError(format_message("%s: Failed to write a record in memory, %s\n", name.c_str(),
                                                      slice.text->errorText()));
                slice.lines.push_back({e.pos, e.end, slice.text->length()});
                return;
            }
            VCFRecord& record = judge.record;
            parseVcfVariant(e, header_, record);
            const std::string_view ref(judge.bases);
            // Records at 100, 100 and 105 get the ordinals 0, 1 and 0. The first flag is needed
            // because lastPos starts at 0, which could also be the position of a real record.
            ordinal = first || e.pos != lastPos ? 0 : ordinal + 1;
            first = false;
            lastPos = e.pos;
            const PredictionMemo* memo = memos == outputMemos_.end() ? nullptr : memos->second.at(e.pos);
            size_t r = memo ? memo->find(e.pos, ordinal) : PredictionMemo::kNone;
            // A stored entry whose allele count differs does not belong to this record as parsed,
            // so it is ignored and the filters predict afresh.
            if (r != PredictionMemo::kNone && memo->altCount(r) != record.alts.size()) r = PredictionMemo::kNone;
            judge.predictions.resize(filters_.size());
            bool all = true;
            // Predictions keep one slot per filter, in the order of filters_, even when a list is
            // empty. If one filter's list is missing, only that filter is run again below.
            for (size_t k = 0; k < filters_.size(); ++k) {
                judge.predictions[k].filter = filters_[k].get();
                if (r != PredictionMemo::kNone && memo->has(r, k))
                    memo->get(r, k, judge.predictions[k].probs);
                else
                    all = false;
            }
            if (!all) {
                // Closed before the annotations change the record.
                const RecordValueScope scope(judge.values, record);
                // as_const picks the const predict, which fits filters shared by slices that are
                // judged at the same time.
                for (size_t k = 0; k < filters_.size(); ++k)
                    if (r == PredictionMemo::kNone || !memo->has(r, k))
                        judge.predictions[k].probs =
                            std::as_const(*filters_[k]).predict(record, ref, judge.basesStart);
            }
            // The maxima are built from the predictions before annotate and applyFilters change
            // the record; the statistics below use the combined values.
            combineByKind(record.alts.size(), judge.predictions, judge.maxima);
            for (const FilterPrediction& p : judge.predictions) p.filter->annotate(record, p.probs, t);
            applyFilters(record, judge.predictions, t);
            record.write(slice.text.get(), samples);
            if (slice.text->error())
                throw RuntimeError(format_message("%s: Failed to write a record in memory, %s\n", name.c_str(),
                                                  slice.text->errorText()));
            // The offset marks where this record's text ends in the slice's buffer. Records of 80
            // and 120 bytes get 80 and 200, which lets writeSlices cut the buffer into lines
            // again.
            slice.lines.push_back({e.pos, e.end, slice.text->length()});
            slice.stats.add(judge.predictions, judge.maxima.combined, t);
        });
}

// Finds the chunk holding a position, or null when it falls in a gap. Ends are exclusive, so the
// first end greater than pos is the candidate. With chunks 0-100 and 200-300, position 99 finds
// the first; 100 leads to the second, whose start 200 lies beyond it, so the answer is null, as it
// is for 300.
const PredictionMemo* TNFilterAlgo::ContigMemos::at(uint32_t pos) const
{
    const auto it = std::upper_bound(ends.begin(), ends.end(), pos);
    if (it == ends.end()) return nullptr;
    const size_t i = static_cast<size_t>(it - ends.begin());
    return pos >= starts[i] ? &memos[i] : nullptr;
}

// Gives the calling pool thread its own judge. The check stops a call from a thread outside the
// pool, which has no judge here.
TNFilterAlgo::Judge& TNFilterAlgo::threadJudge()
{
    const int w = thread_coop::worker_index();
    PEL_CHECK(w >= 0 && static_cast<size_t>(w) < threadJudges_.size(), "slices run on pool threads");
    return *threadJudges_[static_cast<size_t>(w)];
}

// ---- engine ----

TNFilterAlgo::Engine::Engine(const AlgoContext& ctx, TNFilterAlgo* algo, bool learning)
    : Algo::Engine(ctx, algo), owner_(algo), learning_(learning)
{
    // A learning engine gets a judge and no writer. An output engine gets a writer clone, and a
    // judge only if launchSlice has to work without the pool.
    if (learning_)
        judge_ = std::make_unique<Judge>(algo, *ctx.reference);
    else
        writer_ = algo->writer_->clone();
    if (owner_->debug_) {
        const std::string line = owner_->debugHeader();
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

// Failures of the remaining tasks are swallowed, since a destructor must not throw.
TNFilterAlgo::Engine::~Engine()
{
    // Tasks still out use this engine's slices.
    (void)settleSlices();
    writer_.reset();
    judge_.reset();
}

void TNFilterAlgo::Engine::begin()
{
    Algo::Engine::begin();
    const char* contig = context->shard.contig;
    const uint32_t length = context->contig ? context->contig->length : 0;
    if (learning_) {
        judge_->setContig(contig, length);
        return;
    }
    const std::string base = owner_->writer_->partBaseName();
    // The part's path is kept for the error message in writeSlices.
    writer_->openPart(newPart(base, 0));
    partPath_ = writer_->outputPath();
    // The part's blocks are deflated on the pool while slices are judged.
    if (slicesOnPool(context->pool)) (void)writer_->setThreadPool(context->pool);
    writer_->startContig(contig);
    slices_.clear();
    sliceOpen_ = false;
}

// A learning engine handles the window at once. An output engine only adds it to the open slice,
// and the work starts when launchSlice is called.
void TNFilterAlgo::Engine::exec(uint32_t from, uint32_t to)
{
    if (from >= to) return;
    if (learning_) {
        judge_->window(from, to, [this](const VCFCache::Event& e) {
            if (!judge_->input->isTelomere(e)) learnRecord(e);
        });
        return;
    }
    if (!sliceOpen_) {
        Slice& s = slices_.emplace_back();
        s.contig = context->shard.contig;
        s.contigLength = context->contig ? context->contig->length : 0;
        sliceOpen_ = true;
    }
    Slice& s = slices_.back();
    s.windows.emplace_back(from, to);
    // The span runs from the slice's first window to the end of this one, gaps included. A slice
    // can therefore exceed kSliceBases by part of a window; a shorter rest is launched by done.
    if (to - s.windows.front().first >= kSliceBases) launchSlice();
}

void TNFilterAlgo::Engine::launchSlice()
{
    Slice& s = slices_.back();
    // Closed before writeSlices runs, so that the slice counts as launched and may be written and
    // removed there. The reference s must not be used after that call.
    sliceOpen_ = false;
    thread_coop* pool = context->pool;
    if (slicesOnPool(pool)) {
        TNFilterAlgo* algo = owner_;
        Slice* slice = &s; // a deque keeps its elements in place
        s.done = pool->async([algo, slice] { algo->judgeSlice(algo->threadJudge(), *slice); });
    } else {
        // Without the pool the slice is judged right here and its future stays invalid, so
        // writeSlices writes it without waiting.
        if (!judge_) judge_ = std::make_unique<Judge>(owner_, *context->reference);
        owner_->judgeSlice(*judge_, s);
    }
    // Judged slices wait in memory for the engine's writes: a bounded number.
    writeSlices(pool ? pool->num_threads() : 0);
}

// Waits for the tasks still out and collects their outcome without raising it; false means at
// least one failed. Slices judged in place, or whose result was already taken, have no valid
// future and are passed over.
bool TNFilterAlgo::Engine::settleSlices()
{
    bool ok = true;
    for (Slice& s : slices_) {
        if (!s.done.valid()) continue;
        s.done.wait();
        try {
            s.done.get();
        } catch (...) {
            ok = false;
        }
    }
    return ok;
}

// Writes finished slices from the front, so the part keeps window order even when later slices are
// ready first. Up to keepOut launched slices may stay unfinished. With keepOut 4, a front slice
// still being judged is left alone while 4 are out but is waited for when there are 5. With 0
// everything launched is written. A slice still open for windows is not touched.
void TNFilterAlgo::Engine::writeSlices(size_t keepOut)
{
    thread_coop* pool = context->pool;
    try {
        while (!slices_.empty() && !(sliceOpen_ && slices_.size() == 1)) {
            Slice& s = slices_.front();
            if (s.done.valid()) {
                using namespace std::chrono_literals;
                const size_t out = slices_.size() - (sliceOpen_ ? 1 : 0);
                if (out <= keepOut && s.done.wait_for(0s) != std::future_status::ready) return;
                // Helps with queued slices (its own or other walkers') while its
                // next one is being judged.
                while (s.done.wait_for(0s) != std::future_status::ready)
                    if (!pool->run_one()) s.done.wait();
                // Raises here whatever the slice's task threw, which leads to the cleanup below.
                s.done.get();
            }
            IOHandle* out = writer_->output();
            const char* text = s.text ? s.text->data() : nullptr;
            // Lines go out one at a time, so each record is indexed right after its own bytes. at
            // is the end of the previous line: with ends 80 and 200, the second write takes 120
            // bytes from offset 80.
            size_t at = 0;
            for (const Slice::Line& l : s.lines) {
                if (out->write(text + at, l.textEnd - at) != static_cast<int64_t>(l.textEnd - at) || out->error())
                    throw RuntimeError(format_message("%s: Failed to write to file %s, %s\n", owner_->name.c_str(),
                                                      partPath_.c_str(), out->errorText()));
                writer_->indexRecord(l.start, l.end);
                at = l.textEnd;
            }
            // Counts enter the engine's statistics slice by slice in written order, not in the
            // order the tasks ended.
            s.stats.replay(stats_);
            slices_.pop_front();
        }
    } catch (...) {
        (void)settleSlices();
        // The slices can be dropped only after settleSlices has waited, because running tasks
        // still write into them.
        slices_.clear();
        sliceOpen_ = false;
        throw;
    }
}

// Learns from one record: takes or computes each filter's prediction, combines them by kind, then
// feeds the result to the chunk's filters and model. Only the chunk's own state changes, so chunks
// can be learned at the same time.
void TNFilterAlgo::Engine::learnRecord(const VCFCache::Event& e)
{
    Judge& j = *judge_;
    // Learning reads a few values of each record: straight from its line.
    parseVcfSite(e, j.record);
    j.line.reset(e);
    ChunkState& st = *chunk_;
    const VCFRecord& record = j.record;
    const std::string_view ref(j.bases);
    const RecordValueScope scope(j.values, record, &j.line);
    j.predictions.clear();
    const size_t nalt = record.alts.size();
    const PredictionMemo* replay = st.replay;
    size_t r = PredictionMemo::kNone;
    if (replay) {
        // Replay goes by visiting order, so the counter advances once for each learned record. The
        // check catches a pass that visits different records before it can use another record's
        // predictions.
        r = st.replayAt++;
        PEL_CHECK(r < replay->size() && replay->pos(r) == e.pos, "a chunk visits the same records in every pass");
    }
    // The entry is added before the filters run, because set below fills in the record added last.
    // Passes between the first and the last keep nothing.
    if (st.keep) st.keep->addRecord(e.pos, nalt);
    for (size_t k = 0; k < st.filters.size(); ++k) {
        const TNFilter& f = *st.filters[k];
        std::vector<double> probs;
        if (r != PredictionMemo::kNone && replay->has(r, k))
            replay->get(r, k, probs);
        else
            probs = f.predict(record, ref, j.basesStart);
        // In the first pass only predictions that learning will not change are stored, so later
        // passes can replay them; the last pass stores them all for the output.
        if (st.keep && (st.keepAll || f.fixedPrediction())) st.keep->set(k, probs);
        // An empty list means the filter says nothing about this record, so it is left out.
        // judgeSlice differs here and keeps a slot for each filter. The list is moved away, so it
        // had to be stored in the memo first.
        if (!probs.empty()) j.predictions.push_back({&f, std::move(probs)});
    }
    combineByKind(nalt, j.predictions, j.maxima);
    if (owner_->debug_) printDebug();
    // One entry per alternate allele: a record with two alternates adds two at the same position.
    // The last pass's entries are what the threshold is computed from.
    for (size_t i = 0; i < nalt; ++i) st.probabilities.emplace_back(static_cast<int>(e.pos), j.maxima.combined[i]);
    for (const auto& f : st.filters)
        f->accumulate(record, j.maxima.combined, j.maxima.byKind[TNFilter::kArtifact],
                      j.maxima.byKind[TNFilter::kNonSomatic], j.maxima.byKind[TNFilter::kEvidence], j.predictions);
    st.model->accumulate(record, owner_->tumorSample_, j.maxima.byKind[TNFilter::kArtifact],
                         j.maxima.byKind[TNFilter::kNonSomatic]);
}

// Prints one line per alternate allele, with the chunk's filters in the order of the header's
// columns.
void TNFilterAlgo::Engine::printDebug()
{
    const Judge& j = *judge_;
    char num[64];
    for (size_t i = 0; i < j.record.alts.size(); ++i) {
        debugLine_ = j.record.chrom;
        std::snprintf(num, sizeof num, ",%u", static_cast<unsigned>(j.record.pos));
        debugLine_ += num;
        for (const auto& f : chunk_->filters) {
            // A filter that gave no prediction for this record or allele prints as 0, so the
            // number of columns stays the same.
            double v = 0;
            for (const FilterPrediction& p : j.predictions)
                if (p.filter == f.get() && i < p.probs.size()) v = p.probs[i];
            std::snprintf(num, sizeof num, ",%.10f", v);
            debugLine_ += num;
        }
        std::snprintf(num, sizeof num, ",%.10f,%.10f\n", j.maxima.byKind[TNFilter::kNonSomatic][i],
                      j.maxima.byKind[TNFilter::kArtifact][i]);
        debugLine_ += num;
        // One write a line: lines of several workers never interleave.
        std::fwrite(debugLine_.data(), 1, debugLine_.size(), stdout);
    }
}

Algo::Result* TNFilterAlgo::Engine::done()
{
    if (learning_) return nullptr;
    // The last slice is usually shorter than kSliceBases, so exec has not launched it. Without
    // this its records would be missing from the part.
    if (sliceOpen_) launchSlice();
    // Zero lets no slice stay out: the part has to be complete before it is flushed and closed.
    writeSlices(0);
    auto result = std::make_unique<Result>();
    result->stats = std::move(stats_);
    // The counts now belong to the result. They start again from empty so that a next shard on
    // this engine does not count them twice.
    stats_ = FilterStats{};
    writer_->flush(*result);
    writer_->close();
    // The caller owns the result from here on; TNFilterAlgo::merge takes it back into a
    // unique_ptr.
    return result.release();
}
