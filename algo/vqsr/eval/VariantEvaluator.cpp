/*
 * Compares evaluation VCF tracks with comparison tracks, position by position, and writes the
 * tallies as a GATKReport text file. The constructor parses the options and opens the report;
 * init() then builds the stratifiers, the evaluators and the slot layout, which must exist before
 * an engine is made. Each engine reads through its own cache clones, pairs the records at a
 * position and lets the shared evaluators update its private slots. merge() folds those into
 * accumulated_, and finish() prints them and commits the report. A slot's index is its stratum
 * times the number of evaluators, plus the evaluator.
 */
#include "algo/vqsr/eval/VariantEvaluator.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "algo/core/OptionSet.h"
#include "algo/vqsr/eval/EvalEvaluators.h"
#include "algo/vqsr/eval/EvalStrata.h"
#include "base/Error.h"
#include "readdata/io/RunPaths.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// The order matters: comp, eval and name have no short letter, so the constructor tells them apart
// by their positions 2, 3 and 4 in this table.
const OptionSpec kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"known", 1, 'k', "Known variants file"},
    {"comp", 1, 0, "Comparison file"},
    {"eval", 1, 0, "Evaluation file (required)"},
    {"name", 1, 0, "Track name for the next comp or eval file"},
    {nullptr, 0, 0, nullptr},
};

constexpr size_t kReportBuffer = 1 << 16;

} // namespace

// ---- the engine ----

class VariantEvaluator::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, VariantEvaluator* owner) : Algo::Engine(ctx, owner), owner_(owner)
    {
        // Each engine loads windows into its own clones, so engines do not disturb each other's
        // position in a file.
        for (auto& c : owner->evalCaches_) evals_.push_back(c->clone());
        for (auto& c : owner->compCaches_) comps_.push_back(c->clone());
        bits_.resize(owner->stratifiers_.size());
    }

    void begin() override
    {
        Algo::Engine::begin();
        const uint32_t length = context->contig ? context->contig->length : 0;
        for (auto& c : evals_) c->setContig(context->shard.contig, length);
        for (auto& c : comps_) c->setContig(context->shard.contig, length);
        processedLoci_ = 0;
        // Clearing before the resize makes all slots null again, so nothing from an earlier shard
        // is counted twice.
        slots_.clear();
        slots_.resize(owner_->slotCount_);
    }

    void exec(uint32_t from, uint32_t to) override
    {
        this->start = to;
        contexts_.clear();
        // Records belong to the window that holds their POS, so a deletion
        // reaching in from the previous window is not seen twice.
        auto gather = [&](std::vector<std::unique_ptr<VCFCache>>& caches, bool isEval) {
            for (size_t t = 0; t < caches.size(); ++t) {
                caches[t]->load(from, to);
                events_.clear();
                caches[t]->getEvents(from, to, events_);
                for (const VCFCache::Event* e : events_) {
                    if (e->pos < from || e->pos >= to) continue;
                    Placed p;
                    p.pos = e->pos;
                    // std::sort is not stable, so the order of gathering is recorded here to break
                    // ties between records at one position.
                    p.seq = static_cast<uint32_t>(contexts_.size());
                    (isEval ? p.context.eval : p.context.comp) = buildTrackRecord(e, static_cast<int32_t>(t));
                    contexts_.push_back(p);
                }
            }
        };
        gather(evals_, true);
        gather(comps_, false);
        // By position; at one position eval contexts (in track order) before
        // comp contexts, as they were gathered.
        std::sort(contexts_.begin(), contexts_.end(),
                  [](const Placed& a, const Placed& b) { return a.pos != b.pos ? a.pos < b.pos : a.seq < b.seq; });
        for (size_t i = 0; i < contexts_.size();) {
            size_t j = i;
            while (j < contexts_.size() && contexts_[j].pos == contexts_[i].pos) ++j;
            pairPosition(i, j);
            i = j;
        }
        // Adds the width of the window whether or not it holds records: 100 to 350 adds 250.
        processedLoci_ += static_cast<uint32_t>(to - from);
    }

    // The caller takes over the result; merge() later deletes it. The counters move out, so
    // begin() must run before the next shard is counted.
    Algo::Result* done() override
    {
        auto* r = new Result;
        r->processedLoci = processedLoci_;
        r->slots = std::move(slots_);
        slots_.clear();
        processedLoci_ = 0;
        return r;
    }

private:
    struct Placed {
        uint32_t pos;
        uint32_t seq;
        RecordContext context;
    };

    // Pairs the records of one position [b, e) and counts every pairing:
    // each eval record once per comp track with its best record there (or
    // none), each comp record no eval record took once per eval track.
    void pairPosition(size_t b, size_t e)
    {
        // The sort put the eval contexts first, so one scan finds where the comp contexts start.
        // pairPosition relies on this split in all its loops.
        size_t firstComp = b;
        while (firstComp < e && !contexts_[firstComp].context.comp.record) ++firstComp;
        const auto evalTracks = static_cast<int32_t>(evals_.size());
        const auto compTracks = static_cast<int32_t>(comps_.size());
        for (int32_t et = 0; et < evalTracks; ++et) {
            for (int32_t ct = 0; ct < compTracks; ++ct) {
                // Forgets matches made for the previous pair of tracks. An empty K.eval marks a
                // comp record as not taken, so a stale one would hide it from the last loop.
                for (size_t k = firstComp; k < e; ++k) {
                    RecordContext& K = contexts_[k].context;
                    if (K.comp.track == ct) K.eval = noneOf(et);
                }
                for (size_t j = b; j < firstComp; ++j) {
                    RecordContext& J = contexts_[j].context;
                    if (J.eval.track != et) continue;
                    J.comp = noneOf(ct);
                    int best = 0;
                    for (size_t k = firstComp; k < e; ++k) {
                        RecordContext& K = contexts_[k].context;
                        if (K.comp.track != ct) continue;
                        const int s = matchScore(J.eval, K.comp);
                        if (s == 0) continue;
                        // A score of 2 replaces a weaker match once, and among equals the first
                        // stays: with scores 1, 2, 2 the second comp record is kept.
                        if ((s == 2 && best < 2) || !J.comp.record) J.comp = K.comp;
                        best = std::max(best, s);
                        // Set even when J keeps another comp record, so that a comp record
                        // matching some eval record is not also counted as unmatched.
                        K.eval = J.eval;
                    }
                }
                for (size_t j = b; j < firstComp; ++j)
                    if (contexts_[j].context.eval.track == et) count(contexts_[j].context);
                for (size_t k = firstComp; k < e; ++k) {
                    const RecordContext& K = contexts_[k].context;
                    if (K.comp.track == ct && !K.eval.record) count(K);
                }
            }
        }
    }

    static TrackRecord noneOf(int32_t track)
    {
        TrackRecord t;
        t.track = track;
        return t;
    }

    // Adds one pairing to each stratum it belongs to. The stratifiers mark the matching states of
    // their axes in bits_, and the iterator then walks the combinations of marked states. With 4
    // evaluators, stratum 2 and evaluator 1 meet in slot 2 * 4 + 1 = 9.
    void count(const RecordContext& c)
    {
        const auto& stratifiers = owner_->stratifiers_;
        for (size_t i = 0; i < stratifiers.size(); ++i) stratifiers[i]->stratify(c, bits_[i]);
        const auto& evaluators = owner_->evaluators_;
        const size_t n = evaluators.size();
        strata_.restart();
        while (strata_.next()) {
            const size_t base = strata_.stratum() * n;
            for (size_t v = 0; v < n; ++v) evaluators[v]->update(slots_[base + v], c);
        }
    }

    VariantEvaluator* owner_;
    std::vector<std::unique_ptr<VCFCache>> evals_, comps_;
    std::vector<Slot> slots_;
    uint64_t processedLoci_ = 0;
    // Scratch kept across windows.
    std::vector<const VCFCache::Event*> events_;
    std::vector<Placed> contexts_;
    std::vector<std::vector<uint8_t>> bits_;
    // Built from bits_, so it must stay declared after it: members are initialized in order of
    // declaration.
    StrataIterator strata_{bits_};
};

// ---- the algo ----

VariantEvaluator::VariantEvaluator(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    OptionSet options(kOptions);
    if (showUsage("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s [algo_options] --eval eval.vcf report.txt\n\n",
                  options))
        return;

    // Maps keep the tracks sorted by name, so track numbers follow the names and not the command
    // line. A second file under the same name replaces the first.
    std::map<std::string, std::string> evals, comps;
    std::vector<std::string> knownFiles;
    std::string trackName;
    bool named = false;
    auto checked = [&](const char* path, bool strict) {
        if (!checkVcfContigs(ctx.reference, path, strict))
            throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
        return std::string(path);
    };
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c == 'd')
            comps["dbsnp"] = checked(optarg, false);
        else if (c == 'k')
            knownFiles.push_back(checked(optarg, false));
        else if (c != 0)
            throw InvalidArgument(name + ": unknown option");
        else if (index == 2)
            comps[named ? trackName : "comp"] = checked(optarg, true);
        else if (index == 3)
            evals[named ? trackName : "eval"] = checked(optarg, true);
        else if (index == 4)
            trackName = optarg, named = true;
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    output_ = argv[optind];
    planOutput(name + " output", output_);
    for (const auto& [track, path] : evals) planInput(name + " --eval", path);
    for (const auto& [track, path] : comps) planInput(name + (track == "dbsnp" ? " --dbsnp" : " --comp"), path);
    for (const std::string& path : knownFiles) planInput(name + " -k", path);
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (evals.empty()) throw InvalidArgument(name + ": no evaluation track");

    for (const auto& [track, path] : evals) {
        evalNames_.push_back(track);
        evalPaths_.push_back(path);
    }
    // A -k file is not a track of its own: it only marks comp tracks whose path is spelled the
    // same. The size before the push is the number the track is about to get.
    for (const auto& [track, path] : comps) {
        if (std::find(knownFiles.begin(), knownFiles.end(), path) != knownFiles.end())
            knownComps_.insert(static_cast<int32_t>(compNames_.size()));
        compNames_.push_back(track);
        compPaths_.push_back(path);
    }
    for (const std::string& p : evalPaths_) evalCaches_.push_back(std::make_unique<VCFCache>(p));
    for (const std::string& p : compPaths_) compCaches_.push_back(std::make_unique<VCFCache>(p));

    // The report exists (under its hidden name) from here on: a path that
    // cannot be written ends the run before any record is read.
    int fd = -1;
    int err = 0;
    try {
        if (output_ == "-") {
            // Our own descriptor: closing the report leaves standard output open.
            fd = ::dup(STDOUT_FILENO);
        } else {
            report_ = AtomicOutput(output_);
            fd = report_.openForWrite();
        }
        // Read at once, before another call can change errno.
        if (fd < 0) err = errno;
    } catch (const RuntimeError&) {
        // No hidden file could be made beside the report. A refused path
        // (an input, a remote URL) keeps its own message.
        err = errno;
    }
    // On success the stream owns the descriptor. On failure it is still ours to close, and errno
    // is saved first because close may overwrite it.
    if (fd >= 0 && !(reportFile_ = ::fdopen(fd, "w"))) {
        err = errno;
        ::close(fd);
    }
    if (!reportFile_) {
        // perror prints the text for errno, so the saved cause is put back, with EACCES when none
        // was recorded.
        errno = err ? err : EACCES;
        std::perror(output_.c_str());
        report_.abandon();
        throw InvalidArgument(name + ": failed to open output file");
    }
    // Must come before the first write to the stream.
    std::setvbuf(reportFile_, nullptr, _IOFBF, kReportBuffer);
}

VariantEvaluator::~VariantEvaluator()
{
    // A run that did not finish leaves no report: the hidden file goes
    // with report_.
    if (reportFile_) std::fclose(reportFile_);
    accumulated_.slots.clear();
    compCaches_.clear();
    evalCaches_.clear();
}

void VariantEvaluator::init()
{
    if (context.mode == kModeHelp) return;
    stratifiers_ = makeStratifiers(compNames_, evalNames_, knownComps_);
    // The evaluators that print the number of loci keep a reference to this counter, so merge()
    // can go on adding to it and they still print the final value.
    evaluators_ = makeEvaluators(accumulated_.processedLoci);
    states_.clear();
    size_t strata = 1;
    for (const auto& s : stratifiers_) {
        states_.push_back(s->getStates());
        strata *= states_.back().size();
    }
    // One slot for each evaluator in each combination of states: axes of 2 and 3 states with 4
    // evaluators give 24.
    slotCount_ = evaluators_.size() * strata;
    accumulated_.processedLoci = 0;
    accumulated_.slots.clear();
    accumulated_.slots.resize(slotCount_);
    if (compNames_.empty())
        std::fprintf(stderr,
                     "Warning: %s: no comparison track (--comp or --dbsnp): every table of the report is empty\n",
                     name.c_str());
}

Algo::Engine* VariantEvaluator::newEngine(const AlgoContext& ctx) { return new Engine(ctx, this); }

// Takes ownership of the result. The first filled slot for an index is moved over whole, so an
// evaluator's merge gets two filled slots and needs no null check.
void VariantEvaluator::merge(const Shard&, Algo::Result* result)
{
    if (!result) return;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    accumulated_.processedLoci += r->processedLoci;
    const size_t n = evaluators_.size();
    for (size_t i = 0; i < r->slots.size() && i < accumulated_.slots.size(); ++i) {
        Slot& from = r->slots[i];
        if (!from) continue;
        Slot& into = accumulated_.slots[i];
        if (!into)
            into = std::move(from);
        else
            evaluators_[i % n]->merge(into, from);
        from.reset();
    }
}

void VariantEvaluator::writeReport(FILE* out) const
{
    std::fprintf(out, "#:GATKReport.v1.1:%zu\n", evaluators_.size());
    const size_t n = evaluators_.size();
    const size_t strata = n ? slotCount_ / n : 0;
    // Every state of every axis, so the iterator visits each stratum in order.
    std::vector<std::vector<uint8_t>> all;
    for (const auto& s : states_) all.emplace_back(s.size(), 1);
    for (size_t v = 0; v < n; ++v) {
        const Evaluator& ev = *evaluators_[v];
        const std::span<const Column> columns = ev.getColumns();
        size_t rows = 0;
        // The table header states the number of rows before they are printed, so this count must
        // skip the same empty slots as the loop below.
        for (size_t s = 0; s < strata; ++s)
            if (accumulated_.slots[s * n + v]) rows += static_cast<size_t>(ev.getNumRows());
        std::fprintf(out, "#:GATKTable:%d:%d:", static_cast<int>(1 + stratifiers_.size() + columns.size()),
                     static_cast<int>(rows));
        // Runs once more than there are stratifiers, for the leading column that holds the
        // evaluator's name.
        for (size_t i = 0; i <= stratifiers_.size(); ++i) std::fputs("%s:", out);
        for (const Column& c : columns) std::fprintf(out, "%s:", c.format);
        std::fputs(";\n", out);
        std::fprintf(out, "#:GATKTable:%s:%s\n", ev.getName(), ev.getDescription());
        std::fputs(ev.getName(), out);
        for (const auto& s : stratifiers_) std::fprintf(out, "\t%s", s->getName());
        for (const Column& c : columns) std::fprintf(out, "\t%s", c.name);
        std::fputc('\n', out);
        StrataIterator it(all);
        while (it.next()) {
            const Slot& slot = accumulated_.slots[it.stratum() * n + v];
            if (!slot) continue;
            for (int r = 0; r < ev.getNumRows(); ++r) {
                std::fputs(ev.getName(), out);
                for (size_t a = 0; a < states_.size(); ++a) std::fprintf(out, "\t%s", states_[a][it.state(a)].c_str());
                ev.printRow(out, *slot, r);
                std::fputc('\n', out);
            }
        }
        std::fputc('\n', out);
    }
}

void VariantEvaluator::finish()
{
    if (context.mode == kModeHelp || !reportFile_) return;
    writeReport(reportFile_);
    // The stream's error flag is sticky: one check covers every write.
    const bool writeFailed = std::fflush(reportFile_) != 0 || std::ferror(reportFile_);
    // Saved before fclose, which may change errno; clearing it then lets closeErr show only what
    // the close itself reported.
    const int writeErr = errno;
    errno = 0;
    const int closed = std::fclose(reportFile_);
    const int closeErr = errno;
    // The stream is gone even if fclose failed, so the pointer is cleared to keep the destructor
    // from closing it again.
    reportFile_ = nullptr;
    if (writeFailed || closed != 0) {
        report_.abandon();
        const int err = writeFailed ? (writeErr ? writeErr : EIO) : (closeErr ? closeErr : EIO);
        throw RuntimeError(
            format_message("%s: Failed to close file %s: %s\n", name.c_str(), output_.c_str(), std::strerror(err)));
    }
    // Reached only after a clean flush and close, so a partly written report is not put in place
    // under its final name.
    report_.commit();
    compCaches_.clear();
    evalCaches_.clear();
}

PEL_REGISTER_ALGO(VariantEvaluator, "VariantEvaluator", "__INTERNAL__");
