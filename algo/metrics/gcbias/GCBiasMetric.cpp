/*
 * Counts reference windows and read starts per GC percent and turns them into a detail table and a
 * summary. The engine slides a window over the reference in processReads(), picks one window for
 * each mapped read by position and strand, and feeds the metric through addWindow() and addRead().
 * Counts are combined by merge() before finalize() derives the figures the summary prints. The
 * level list from buildLevels() is shared by pointer, and its entry l describes entry l of a
 * metric's counters.
 */
#include "algo/metrics/gcbias/GCBiasMetric.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <unistd.h>

#include "algo/core/ReadCacheSource.h"
#include "base/Error.h"
#include "readdata/io/OutputStream.h"
#include "readdata/io/RunPaths.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"

namespace {

const char* levelDisplayName(const std::string& kind)
{
    if (kind == "ALL_READS") return "All Reads";
    if (kind == "LIBRARY") return "Library";
    if (kind == "SAMPLE") return "Sample";
    return "Read Group";
}

// The word returned for a null field is the one buildLevels() compares with to place reads that
// have no read group.
const char* orUnknown(const char* s)
{
    return s ? s : "unknown";
}

} // namespace

// ALL_READS is added whatever params.accumLevels holds, so the list is never empty and addRead()
// can use its front. With SAMPLE and the unique twins asked for and one sample S, the list is
// ALL_READS, its twin, SAMPLE S, its twin.
std::vector<AccumulationLevel> buildLevels(const GCBiasParams& params, const ReadFileHeader* header)
{
    static const std::vector<ReadGroup> kNone;
    const std::vector<ReadGroup>& groups = header ? header->readGroups : kNone;
    std::vector<AccumulationLevel> levels;
    auto add = [&](const std::string& kind, const std::string& value, const std::vector<bool>& takes) {
        levels.push_back({kind, false, value, takes});
        if (params.alsoIgnoreDuplicates) levels.push_back({kind, true, value, takes});
    };
    add("ALL_READS", "All Reads", std::vector<bool>(groups.size() + 1, true));
    static const char* const kKinds[] = {"SAMPLE", "LIBRARY", "READ_GROUP"};
    for (const char* kind : kKinds) {
        if (!params.accumLevels.count(kind)) continue;
        auto valueOf = [&](const ReadGroup& rg) -> std::string {
            // Comparing pointers is enough because kind is itself an element of kKinds.
            if (kind == kKinds[0]) return orUnknown(rg.sample);
            if (kind == kKinds[1]) return orUnknown(rg.library);
            // Read groups that share a platform unit fall into one level.
            return rg.platformUnit ? rg.platformUnit : orUnknown(rg.id);
        };
        std::vector<std::string> seen;
        for (const ReadGroup& rg : groups) {
            const std::string v = valueOf(rg);
            if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
            seen.push_back(v);
            // Reads without a read group count as "unknown".
            std::vector<bool> takes(groups.size() + 1, false);
            // Indexed by the group's own index, which addRead() looks up, and not by its place in
            // this loop; each index must lie below groups.size().
            for (const ReadGroup& other : groups) takes[static_cast<size_t>(other.index)] = valueOf(other) == v;
            takes.back() = v == "unknown";
            add(kind, v, takes);
        }
    }
    return levels;
}

// Walks the CIGAR segments from the read's start to the end of the read or of ref, whichever comes
// first. A 3-base deletion, a 2-base insertion and one differing base give 3 + 2 + 1 = 6. refStart
// must not lie past the read's position, or the offset into ref would fall before its first byte.
int countMismatchesWithInsDel(Read* read, std::string_view ref, uint32_t refStart)
{
    // The walk below trusts the CIGAR to stay inside the read's bases.
    int64_t queryLength = 0;
    for (int32_t k = 0; k < read->n_cigar; ++k) {
        const uint32_t c = read->cigar[k];
        const uint32_t op = c & 0xf;
        // BAM keeps the operation in the low four bits and the length above them; M, I, S, = and X
        // consume read bases. 10S85M5D5I gives 10 + 85 + 5 = 100, the deletion adding none.
        if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) queryLength += c >> 4;
    }
    if (queryLength > read->l_qseq)
        throw RuntimeError(std::string("read ") + (read->qname ? read->qname : "?") + " at position " +
                           std::to_string(static_cast<int64_t>(read->pos) + 1) + ": its CIGAR " + read->cigarString() +
                           " consumes " + std::to_string(queryLength) + " bases but the read holds " +
                           std::to_string(read->l_qseq));
    const uint32_t limit =
        std::min(static_cast<uint32_t>(read->end), refStart + static_cast<uint32_t>(ref.size()));
    const char* bases = read->getBases();
    int errors = 0;
    CigarIter it;
    read->initCigarIter(it, static_cast<uint32_t>(read->pos), limit,
                        CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
    while (read->nextCigarSeg(it)) {
        if (it.kind == CIGAR_KIND_DEL) {
            errors += static_cast<int>(it.refPos - it.segRefStart);
        } else if (it.kind == CIGAR_KIND_INS) {
            errors += it.queryPos - it.segQueryStart;
        } else {
            const char* r = ref.data() + (it.segRefStart - refStart);
            const char* q = bases + it.segQueryStart;
            const uint32_t n = it.refPos - it.segRefStart;
            for (uint32_t i = 0; i < n; ++i) {
                if (q[i] == r[i]) continue;
                const char a = q[i] > 'Z' ? static_cast<char>(q[i] - 32) : q[i];
                const char b = r[i] > 'Z' ? static_cast<char>(r[i] - 32) : r[i];
                errors += a != b;
            }
        }
    }
    return errors;
}

// Between full counts, a must rise by one per call with the width fixed, since only the two end
// bases are tallied. From [10, 110) to [11, 111) the base at 110 comes in and the one at 10 goes
// out.
int windowGcPercent(const char* text, uint32_t base, uint32_t a, uint32_t b, GcWindowState& state)
{
    auto tally = [&](char c, int d) {
        if (c == 'C' || c == 'G')
            state.gcCount += d;
        else if (c == 'N')
            state.nCount += d;
    };
    if (state.needsFullCount) {
        state.needsFullCount = false;
        state.gcCount = state.nCount = 0;
        for (uint32_t i = a; i < b; ++i) tally(text[i - base], 1);
    } else {
        tally(text[b - 1 - base], 1);
        // The outgoing base is kept in state because it may lie before base once the caller has
        // fetched a new stretch of text.
        tally(state.firstBase, -1);
    }
    state.firstBase = text[a - base];
    // Returning only after the counts are updated keeps the slide intact for the next window.
    if (state.nCount > 4) return -1;
    // N stays in the denominator: 41 G or C and 4 N in 100 bases give 41.
    return static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(state.gcCount) * 100u / (b - a), 100u));
}

// ---- the metric --------------------------------------------------------------------

ReadMetrics* GCBiasMetricMetricBuilder::create() const
{
    // The metric keeps a reference to this builder's params, so the builder must outlive the
    // metrics it creates.
    return new GCBiasMetric(params);
}

GCBiasMetric::GCBiasMetric(const GCBiasParams& params)
    : params_(params), levels_(params.levels ? params.levels->size() : 0)
{
}

// This interface passes no GC percent, which the metric needs, so reads must come in through
// addRead().
void GCBiasMetric::handleRead(Read*, std::string_view, uint32_t)
{
    throw RuntimeError("Not support handleRead in GCBiasMetric");
}

// Each level filters the read in stages. An unmapped read can add to totalClusters only, a mapped
// one without a GC percent also to alignedReads, and the rest to the bin of their GC percent as
// well.
void GCBiasMetric::addRead(Read* read, int gc, std::string_view ref, uint32_t refStart)
{
    const std::vector<AccumulationLevel>& levels = *params_.levels;
    const size_t group =
        read->source ? static_cast<size_t>(read->source->index) : levels.front().takes.size() - 1;
    int errors = -1; // computed once, for the first level that needs it
    for (size_t l = 0; l < levels.size(); ++l) {
        const AccumulationLevel& level = levels[l];
        if (group >= level.takes.size() || !level.takes[group]) continue;
        if (level.uniqueOnly && (read->flag & 0x400)) continue;
        if (read->l_qseq <= 0) continue;
        LevelCounts& c = levels_[l];
        // A pair counts as one cluster: 0x1 is paired and 0x40 is first in pair, so the second
        // mate is skipped while an unpaired read counts.
        if (!((read->flag & 0x1) && !(read->flag & 0x40))) ++c.totalClusters;
        if (read->flag & 0x4) continue;
        ++c.alignedReads;
        // Both -1 (too many N) and the engine's -2 (never computed) stop here.
        if (gc < 0) continue;
        ++c.readStarts[static_cast<size_t>(gc)];
        c.bases[static_cast<size_t>(gc)] += read->l_qseq;
        if (errors < 0) errors = countMismatchesWithInsDel(read, ref, refStart);
        c.errors[static_cast<size_t>(gc)] += errors;
    }
}

// Must run before finalize(), because the derived figures are not recomputed while finalized_ is
// set. Both metrics need the same level list, as counters are paired by position. The cast throws
// std::bad_cast for another metric type.
void GCBiasMetric::merge(const ReadMetrics& other)
{
    const auto& o = dynamic_cast<const GCBiasMetric&>(other);
    for (int g = 0; g < kBins; ++g) windows_[static_cast<size_t>(g)] += o.windows_[static_cast<size_t>(g)];
    for (size_t l = 0; l < levels_.size() && l < o.levels_.size(); ++l) {
        LevelCounts& c = levels_[l];
        const LevelCounts& d = o.levels_[l];
        c.totalClusters += d.totalClusters;
        c.alignedReads += d.alignedReads;
        for (size_t g = 0; g < kBins; ++g) {
            c.readStarts[g] += d.readStarts[g];
            c.bases[g] += d.bases[g];
            c.errors[g] += d.errors[g];
        }
    }
}

void GCBiasMetric::reset()
{
    windows_.fill(0);
    for (LevelCounts& c : levels_) c = LevelCounts();
    finalized_ = false;
}

// computeLevel() adds to the dropouts, so a second pass over the same counts would double them;
// reset() clears the flag together with the counts.
void GCBiasMetric::finalize()
{
    if (finalized_) return; // once from GCBias::finish, once from the frame
    finalized_ = true;
    for (LevelCounts& c : levels_) computeLevel(c);
}

void GCBiasMetric::computeLevel(LevelCounts& c)
{
    double L = 0, M = 0;
    for (size_t g = 0; g < kBins; ++g) {
        L += static_cast<double>(windows_[g]);
        M += static_cast<double>(c.readStarts[g]);
    }
    // A level without read starts stays invalid and gets no row in either table.
    if (M == 0) return;
    c.valid = true;
    for (size_t g = 0; g < kBins; ++g) {
        // Percentage points by which the bin's read starts fall short of its windows. With 10% of
        // the windows but 4% of the starts, bin 30 adds 6 to atDropout. A bin with surplus starts
        // adds nothing, and bin 50 counts towards both sides.
        const double d = (static_cast<double>(windows_[g]) / L - static_cast<double>(c.readStarts[g]) / M) * 100;
        if (d > 0) {
            if (g <= 50) c.atDropout += d;
            if (g >= 50) c.gcDropout += d;
        }
    }
    const double mean = M / L;
    // Bands are half-open: the first is 0 to 19, and 101 closes the last so that 100 is included.
    static constexpr size_t kBandStarts[6] = {0, 20, 40, 60, 80, 101};
    for (size_t b = 0; b < 5; ++b) {
        double starts = 0, windows = 0;
        for (size_t g = kBandStarts[b]; g < kBandStarts[b + 1]; ++g) {
            if (windows_[g] != 0) starts += static_cast<double>(c.readStarts[g]);
            windows += static_cast<double>(windows_[g]);
        }
        // Starts per window relative to the level's mean. With a mean of 0.1, 30 starts over 200
        // windows give 30 / 20 = 1.5; a band without windows gives 0.
        c.bands[b] = windows > 0 ? starts / (windows * mean) : 0;
    }
}

// Fills at most one of the last three columns. Each result holds exactly two separating tabs, so
// rows stay aligned with the titles.
std::string GCBiasMetric::names(const AccumulationLevel& level) const
{
    const char* v = level.value.c_str();
    if (level.kind == "SAMPLE") return std::string(v) + "\t\t";
    if (level.kind == "LIBRARY") return "\t" + level.value + "\t";
    if (level.kind == "READ_GROUP") return "\t\t" + level.value;
    return "\t\t";
}

void GCBiasMetric::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\t"
                     "NORMALIZED_COVERAGE\tERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP");
}

void GCBiasMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const
{
    lines.assign(1, {});
    const std::vector<AccumulationLevel>& levels = *params_.levels;
    for (size_t l = 0; l < levels_.size(); ++l) {
        const LevelCounts& c = levels_[l];
        if (!c.valid) continue;
        double L = 0, M = 0;
        for (size_t g = 0; g < kBins; ++g) {
            L += static_cast<double>(windows_[g]);
            M += static_cast<double>(c.readStarts[g]);
        }
        const double mean = M / L;
        const std::string tail = names(levels[l]);
        for (size_t g = 0; g < kBins; ++g) {
            int quality = 0;
            // Phred scale: 1 error in 1000 bases gives 30. A bin without errors keeps 0.
            if (c.errors[g] >= 1)
                quality = static_cast<int>(std::round(
                    -10 * std::log10(std::max(static_cast<double>(c.errors[g]) / static_cast<double>(c.bases[g]), 1e-20))));
            double normalized = 0, errorBar = 0;
            if (windows_[g] >= 1) {
                // With a mean of 0.25, 25 starts over 50 windows give 0.5 / 0.25 = 2. The error
                // bar takes the square root of the starts: 5 / 50 / 0.25 = 0.4.
                normalized = static_cast<double>(c.readStarts[g]) / static_cast<double>(windows_[g]) / mean;
                errorBar = std::sqrt(static_cast<double>(c.readStarts[g])) / static_cast<double>(windows_[g]) / mean;
            }
            std::string row;
            appendf(row, "%s\t%s\t%d\t%ld\t%ld\t%d\t%lf\t%lf\t%s", levelDisplayName(levels[l].kind),
                    levels[l].uniqueOnly ? "UNIQUE" : "ALL", static_cast<int>(g), static_cast<long>(windows_[g]),
                    static_cast<long>(c.readStarts[g]), quality, normalized, errorBar, tail.c_str());
            lines[0].push_back(std::move(row));
        }
    }
}

void GCBiasMetric::getSummaryTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\t"
                     "GC_DROPOUT\tGC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\t"
                     "READ_GROUP");
}

// Needs finalize() first: until then no level is valid and no rows come out.
void GCBiasMetric::getSummaryOutputs(std::vector<std::vector<std::string>>& lines) const
{
    lines.assign(1, {});
    const std::vector<AccumulationLevel>& levels = *params_.levels;
    for (size_t l = 0; l < levels_.size(); ++l) {
        const LevelCounts& c = levels_[l];
        if (!c.valid) continue;
        std::string row;
        appendf(row, "%s\t%s\t%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%s", levelDisplayName(levels[l].kind),
                levels[l].uniqueOnly ? "UNIQUE" : "ALL", params_.windowSize, static_cast<long>(c.totalClusters),
                static_cast<long>(c.alignedReads), c.atDropout, c.gcDropout, c.bands[0], c.bands[1], c.bands[2],
                c.bands[3], c.bands[4], names(levels[l]).c_str());
        lines[0].push_back(std::move(row));
    }
}

// ---- the engine ----------------------------------------------------------------------

void GCBias::Engine::begin()
{
    ReadMetricsAlgo::Engine::begin();
    gcOfWindow_.clear();
    arrayStart_ = 0;
    nextWindow_ = 0;
    state_ = GcWindowState();
    firstBatch_ = true;
}

// Extends the GC array over this batch and counts the new windows before it handles the reads,
// because the reads look up their GC percent in that array.
void GCBias::Engine::processReads(const std::vector<Read*>& reads, uint32_t refStart, uint32_t execEnd,
                                  uint32_t refEnd)
{
    if (metrics.empty()) return;
    auto* metric = static_cast<GCBiasMetric*>(metrics.front().get());
    const uint32_t w = static_cast<uint32_t>(static_cast<const GCBiasMetricMetricBuilder&>(*owner->factories().front()).params.windowSize);
    const uint32_t top = std::max(execEnd, refEnd);
    // A reverse read's window can begin ahead of refStart. With refStart 1000 and w 100, base is
    // 900, and a read ending at 1050 finds its window at 950.
    const uint32_t base = refStart > w ? refStart - w : 0;

    // The window starting at top - 1 needs w bases from there, hence the text past top.
    text_.assign(static_cast<size_t>(top) + w - base, '\0');
    const char* contig = context->shard.contig;
    if (context->reference && contig && std::strcmp(contig, kNoCoor) != 0) {
        const int n = context->reference->read(contig, base, top + w, text_.data());
        if (n < 0) throw RuntimeError(std::string("cannot fetch ref in contig ") + contig);
        if (static_cast<size_t>(n) < text_.size()) text_.resize(static_cast<size_t>(n));
    }

    // The window array from base on; entries already computed are kept.
    const uint32_t oldStart = arrayStart_;
    const uint32_t oldEnd = oldStart + static_cast<uint32_t>(gcOfWindow_.size());
    if (firstBatch_) {
        firstBatch_ = false;
        gcOfWindow_.assign(top - base, kUncomputed);
        nextWindow_ = base;
        state_.needsFullCount = true;
    } else {
        // Moves the kept entries to the new origin: with oldStart 900 and base 1400, window 1500
        // goes from index 600 to 100. The size also covers oldEnd, so entries past top survive.
        scratch_.assign(std::max(top, oldEnd) - base, kUncomputed);
        for (uint32_t p = std::max(base, oldStart); p < oldEnd; ++p) scratch_[p - base] = gcOfWindow_[p - oldStart];
        gcOfWindow_.swap(scratch_);
        if (nextWindow_ < base) { // not contiguous: the sliding count starts over
            nextWindow_ = base;
            state_.needsFullCount = true;
        }
    }
    arrayStart_ = base;

    // Keeps each window inside the fetched text. The arithmetic is signed, so a text shorter than
    // w puts the limit below base and the loop does not run.
    const int64_t limit = std::min<int64_t>(static_cast<int64_t>(base) + static_cast<int64_t>(text_.size()) - w, top);
    const Shard& shard = context->shard;
    for (int64_t i = nextWindow_; i < limit; ++i) {
        const uint32_t a = static_cast<uint32_t>(i);
        const int g = windowGcPercent(text_.data(), base, a, a + w, state_);
        gcOfWindow_[a - base] = static_cast<int8_t>(g);
        // Windows outside the shard are computed for reads that need them but not counted. Start 0
        // is left out here, just as ws > 0 leaves it out for reads.
        if (g >= 0 && a >= shard.start && a < shard.end && a != 0) metric->addWindow(g);
        // Carried over to the next batch, so an overlapping stretch is not counted twice and the
        // slide goes on by single steps.
        nextWindow_ = a + 1;
    }

    const std::string_view ref(text_.data(), text_.size());
    for (Read* read : reads) {
        int gc = -1;
        if (!(read->flag & 0x4)) {
            // The window depends on the strand, 0x10 being reverse. With w 100, a forward read at
            // pos 999 and a reverse read with end 1100 both take the window starting at 1000.
            const int64_t ws = (read->flag & 0x10) ? static_cast<int64_t>(read->end) - w : static_cast<int64_t>(read->pos) + 1;
            const int64_t index = ws - arrayStart_;
            // Windows never computed (the contig's last stretch, or past the
            // array) give the read no GC row.
            if (ws > 0 && index >= 0 && index < static_cast<int64_t>(gcOfWindow_.size()))
                gc = gcOfWindow_[static_cast<size_t>(index)];
        }
        metric->addRead(read, gc, ref, base);
    }
    start = execEnd;
}

// ---- the algo --------------------------------------------------------------------

namespace {

const OptionSpec kGCBiasOptions[] = {
    {"summary", 1, 0, "GCBias summary metrics file"},
    {"accum_level", 1, 0, "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}"},
    {"also_ignore_duplicates", 0, 0, "output metrics when only unique reads are used"},
    {nullptr, 0, 0, nullptr},
};

// The set drops repeats, so SAMPLE,LIBRARY,SAMPLE gives two names. A null or empty argument gives
// one empty name, which matches no kind and leaves just ALL_READS.
std::set<std::string> splitAccumLevels(const char* arg)
{
    std::set<std::string> out;
    std::string s = arg ? arg : "";
    size_t from = 0;
    for (;;) {
        const size_t comma = s.find(',', from);
        out.insert(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

} // namespace

// setUp() fills params and summaryPath_ through onOption, so the level list and the factory can
// only be made after it. levels_ is a member because the builder's copy of params points to it; it
// must stay unchanged while metrics exist.
GCBias::GCBias(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv)
{
    GCBiasParams params;
    Setup setup;
    setup.options = kGCBiasOptions;
    setup.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s --summary gc_summary.txt gc_metrics.txt\n\n";
    setup.reportOptionLetter = true;
    setup.beforeOpen = [&] {
        if (summaryPath_.empty()) throw InvalidArgument(name + ": missing option --summary");
        planOutput(name + " --summary", summaryPath_);
    };
    const auto onOption = [&](const std::string& option, const char* arg) {
        if (option == "summary")
            summaryPath_ = arg;
        else if (option == "accum_level")
            params.accumLevels = splitAccumLevels(arg);
        else
            params.alsoIgnoreDuplicates = true;
    };
    // Leaves summaryFile_ null, which makes finish() return at once.
    if (!setUp(argc, argv, setup, onOption)) return;

    int err = 0;
    summaryFile_ = openOutputStream(summaryOutput_, summaryPath_, "w", err);
    if (!summaryFile_) {
        throw InvalidArgument("cannot open file " + summaryPath_ + ", " + std::strerror(err));
    }
    std::fprintf(summaryFile_, "%s\n", composeFirstLine(context.commandLine, argc, argv, false).c_str());

    const ReadCache* cache = readCacheOf(context);
    levels_ = buildLevels(params, cache ? cache->header() : nullptr);
    // Must be set before the builder copies params, since metrics size their counters from this
    // list.
    params.levels = &levels_;
    addFactory(std::make_unique<GCBiasMetricMetricBuilder>(params));
}

GCBias::~GCBias()
{
    if (summaryFile_) std::fclose(summaryFile_); // a failed run: the AtomicOutput removes it
}

void GCBias::finish()
{
    if (!summaryFile_) return; // help mode
    auto* metric = static_cast<GCBiasMetric*>(accumulator(0));
    // The summary is written ahead of the base class's finish(), so the derived figures are needed
    // now.
    metric->finalize();
    std::vector<std::string> titles;
    std::vector<std::vector<std::string>> lines;
    metric->getSummaryTitles(titles);
    metric->getSummaryOutputs(lines);
    std::fprintf(summaryFile_, "%s\n", titles[0].c_str());
    for (const std::string& row : lines[0]) std::fprintf(summaryFile_, "%s\n", row.c_str());
    std::fputc('\n', summaryFile_);
    // Read before fclose(), after which the stream can no longer be queried.
    const bool writeFailed = std::ferror(summaryFile_) != 0;
    errno = 0;
    const int closed = std::fclose(summaryFile_);
    // An earlier write may have failed although the close succeeds; errno is then likely still 0
    // and EIO is reported.
    const int err = errno ? errno : EIO;
    summaryFile_ = nullptr;
    if (closed != 0 || writeFailed) {
        summaryOutput_.abandon();
        throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", name.c_str(), summaryPath_.c_str(),
                                          std::strerror(err)));
    }
    // The detail file goes into place first; the summary follows only then,
    // so that a failing run leaves neither.
    ReadMetricsAlgo::finish();
    summaryOutput_.commit();
}

PEL_REGISTER_ALGO(GCBias, "GCBias", "Metrics");
