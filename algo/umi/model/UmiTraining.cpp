/*
 * Fits the error rates of the UMI base and indel models by maximum likelihood. Families are stored
 * as datums, either with their reads and a prepared consensus layout or, for indel training on
 * families whose alignments agree, as bare counts. A fit evaluates the total log-likelihood of its
 * datums at a trial rate, in chunks that may run on a pool, and a one-dimensional search picks the
 * best rate. Training repeats this for each repeat category and then for the main model, with the
 * category and a repeat flag in the model object steering the accumulation. The datums must stay
 * in place until all of these fits are done.
 */
#include "algo/umi/model/UmiTraining.h"

#include <algorithm>
#include <boost/math/tools/minima.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "algo/umi/base/umi.h"
#include "base/FatalCheck.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {

constexpr double kRateLo = 1e-7;
constexpr double kRateHi = 0.1;
// The indel fit takes its first evaluation at this rate; the base fit overwrites it without
// reading it.
constexpr double kStartRate = 1e-4;

int32_t envInt(const char* name, int32_t fallback)
{
    const char* v = std::getenv(name);
    // A variable that is set but not numeric gives 0 through atoi, not the fallback; the search
    // later raises such a limit to 1.
    return v ? std::atoi(v) : fallback;
}

// error_model_iter (iteration limit of one fit) and skip_datum_dummy, read once.
struct TrainingEnv {
    int32_t iterations = 50;
    bool skipDummy = false;
    TrainingEnv() { load(); }
    void load()
    {
        iterations = envInt("error_model_iter", 50);
        skipDummy = std::getenv("skip_datum_dummy") != nullptr;
    }
};
TrainingEnv& trainingEnv()
{
    // Loaded on first use and kept for the process. A reload affects later fits and later added
    // families, not datums already stored.
    static TrainingEnv e;
    return e;
}
int32_t fitIterations() { return trainingEnv().iterations; }
bool skipDatumDummy() { return trainingEnv().skipDummy; }

void addHistogram(std::unique_ptr<LengthHistogram>& into, const std::unique_ptr<LengthHistogram>& from)
{
    // A null histogram on either side means that this evaluation does not collect lengths.
    if (!into || !from) return;
    for (const auto& [len, count] : *from) (*into)[len] += count;
}

int64_t histogramTotal(const LengthHistogram* h)
{
    int64_t total = 0;
    if (h)
        for (const auto& [len, count] : *h) total += count;
    return total;
}

// Scratch of one thread's accumulation: reused, never shrunk.
struct AccumScratch {
    std::vector<double> likelihoods;
    std::vector<int32_t> counts;
};
AccumScratch& scratch()
{
    // One buffer pair per thread lets pool tasks accumulate side by side without locking. Users
    // must reset the contents, since the values of the previous datum are still there.
    thread_local AccumScratch s;
    return s;
}

int32_t nonZero(const std::vector<uint8_t>& mask)
{
    return int32_t(std::count_if(mask.begin(), mask.end(), [](uint8_t c) { return c != 0; }));
}

} // namespace

void reloadTrainingEnvironment() { trainingEnv().load(); }

// Maps a repeat unit length to its half-open range of mask codes. The ranges adjoin without
// overlap, so code 5 belongs to unit length 2 and not to 1; lengths of 3 and more share the last
// range.
std::pair<int32_t, int32_t> repeatCategory(int32_t unitLength)
{
    switch (unitLength) {
    case 1: return {1, 5};
    case 2: return {5, 21};
    default: return {21, 85};
    }
}

// The result is also the first index of the model table in training, so it must stay within 0 to
// 2.
int32_t familyReadflag(const Read* first)
{
    if (first->flag & 0x40) return 1;
    if (first->flag & 0x80) return 2;
    return 0;
}

// ---- datums ----------------------------------------------------------------------------------

UMIErrorModel::DatumWithReads::DatumWithReads(const UMIParam* s, std::vector<Read*> r)
    : settings(s), reads(std::move(r)), flag(reads.empty() ? 0 : familyReadflag(reads[0]))
{
}

void UMIErrorModel::DatumWithReads::prepare()
{
    // A positive column count marks a datum that is already laid out, so a second call does
    // nothing.
    if (columns > 0) return;
    clips.resize(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        reads[i]->getSoftClips(clips[i].first, clips[i].second);
        // Soft clips widen the window beyond the aligned part: a read from 100 to 150 with clips
        // of 5 and 3 needs 95 to 153. The window is the union over the family.
        winStart = std::min(winStart, int64_t(reads[i]->pos) - int64_t(clips[i].first));
        winEnd = std::max(winEnd, int64_t(reads[i]->end) + int64_t(clips[i].second));
    }
    // Without a window the column count is not set, and accumulation skips datums that have no
    // columns.
    if (winEnd <= winStart) return;
    std::vector<LayoutCount> coverage;
    InsertionCounts insertionCounts;
    countLayoutCoverage(reads, clips, winStart, winEnd, coverage, insertionCounts);
    buildRawCigar(reads, coverage, insertionCounts, winStart, winEnd, rawCigar, insertions);
    buildConsensusCigar(rawCigar, insertions, winStart, winEnd, cigar);
    // Counts the operations that consume read bases (M, I, S, = and X), which gives the consensus
    // length: 10M2D3I5S yields 10 + 3 + 5 = 18, as the deletion adds no column.
    int64_t n = 0;
    for (uint32_t c : cigar) {
        const uint32_t op = c & 0xf;
        if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) n += c >> 4;
    }
    columns = int32_t(n);
    if (settings->max_rep_unit_len > 0 && columns > 0)
        mark_reads_common_repeating(reads, clips, winStart, winEnd, columns, rawCigar, cigar, repeatMask,
                                    settings->rep_len_thresh, settings->max_rep_unit_len);
}

UMIErrorModel::DatumDummy::DatumDummy(const UMIParam& settings, const std::vector<Read*>& reads)
    : n(int32_t(reads.size())), flag(reads.empty() ? 0 : familyReadflag(reads[0]))
{
    if (reads.empty()) return;
    const Read* first = reads[0];
    if (!(first->flag & 0x4) && settings.max_rep_unit_len > 0) {
        // The mask has the first read's length; positions past it in longer reads are ignored
        // below.
        repeatMask.assign(size_t(std::max(first->l_qseq, 0)), 0);
        std::vector<uint8_t> codes;
        for (size_t i = 0; i < reads.size(); ++i) {
            Read* r = reads[i];
            totalLength += r->l_qseq;
            codes.assign(size_t(std::max(r->l_qseq, 0)), 0);
            markRepeatsAllUnits(r->getBases(), r->l_qseq, codes.data(), settings.rep_len_thresh,
                                settings.max_rep_unit_len);
            const size_t m = std::min(codes.size(), repeatMask.size());
            // Merges the codes by position: the smaller of two non-zero codes wins, and a zero
            // gives way to a non-zero one. Codes 7 and 3 give 3, and 0 and 7 give 7 in either
            // order.
            for (size_t k = 0; k < m; ++k) {
                if (i == 0)
                    repeatMask[k] = codes[k];
                else if (repeatMask[k] && codes[k])
                    repeatMask[k] = std::min(repeatMask[k], codes[k]);
                else if (codes[k])
                    repeatMask[k] = codes[k];
            }
        }
        // An empty mask stands for no repeats, and the category count over it is then zero.
        if (nonZero(repeatMask) == 0) repeatMask.clear();
    }
    // One read's share of the bases is left out, as with the factor of reads minus one for full
    // datums: 4 reads with 400 bases in total give 3 * 400 / 4 = 300.
    observations = n > 0 ? int64_t(n - 1) * totalLength / n : 0;
}

UMIErrorModel::~UMIErrorModel() = default;

void UMIErrorModel::DatumDeleter::operator()(Datum* d) const { delete d; }

// The datum stores the read pointers and not the reads, and true tells the caller to keep the
// reads alive until the training data is cleared.
bool UMIErrorModel::addData(const std::vector<Read*>& family)
{
    auto* d = new DatumWithReads(&settings_, family);
    data_.emplace_back(d);
    d->prepare();
    return true;
}

// Chooses between a full datum and a cheap summary. False means that no read pointer was kept, so
// the caller may release the reads; an empty family adds nothing at all.
bool UMIIndelErrorModel::addData(const std::vector<Read*>& family)
{
    if (family.empty()) return false;
    // A single read has nothing to disagree with and becomes a summary even when skip_datum_dummy
    // is set; for larger families that setting forces full datums.
    bool agree = family.size() == 1;
    if (!agree && !skipDatumDummy()) {
        const Read* first = family[0];
        const int64_t five = fivePrimePos(first, true);
        agree = true;
        for (const Read* r : family) {
            if (fivePrimePos(r, true) != five || r->n_cigar != first->n_cigar ||
                // Record CIGARs need not be aligned: compared as bytes.
                std::memcmp(r->cigar, first->cigar, sizeof(uint32_t) * size_t(r->n_cigar)) != 0) {
                agree = false;
                break;
            }
        }
    }
    // Equal 5' positions and identical CIGARs mean that the alignments show no indel difference
    // between the reads, so the no-indel probability alone can score the family.
    if (agree) {
        data_.emplace_back(new DatumDummy(settings_, family));
        return false;
    }
    return UMIErrorModel::addData(family);
}

// ---- accumulation items ----------------------------------------------------------------------

void BaseAccumItem::merge(const AccumItem& other)
{
    // The cast is unchecked: both items must come from the same model's newAccumItem.
    const auto& o = static_cast<const BaseAccumItem&>(other);
    logLikelihood += o.logLikelihood;
    observations += o.observations;
    substitutions += o.substitutions;
}

// Sums always merge, while histograms merge where both sides collect them. Both items must
// therefore be made with the same counter and repeat flag, or lengths would be dropped silently.
void IndelAccumItem::merge(const AccumItem& other)
{
    const auto& o = static_cast<const IndelAccumItem&>(other);
    logLikelihood += o.logLikelihood;
    observations += o.observations;
    addHistogram(insertions, o.insertions);
    addHistogram(deletions, o.deletions);
    addHistogram(repeatInsertions, o.repeatInsertions);
    addHistogram(repeatDeletions, o.repeatDeletions);
}

std::unique_ptr<UMIErrorModel::AccumItem> UMIBaseErrorModel::newAccumItem(int32_t) const
{
    return std::make_unique<BaseAccumItem>();
}

// A negative k marks the first evaluation of a fit, which alone needs indel lengths. Later
// evaluations leave the histograms null and save that work.
std::unique_ptr<UMIErrorModel::AccumItem> UMIIndelErrorModel::newAccumItem(int32_t k) const
{
    auto item = std::make_unique<IndelAccumItem>();
    if (k < 0) {
        item->insertions = std::make_unique<LengthHistogram>();
        item->deletions = std::make_unique<LengthHistogram>();
        if (repeatTraining_) {
            item->repeatInsertions = std::make_unique<LengthHistogram>();
            item->repeatDeletions = std::make_unique<LengthHistogram>();
        }
    }
    return item;
}

// Points the context at the trial model, either as the general model or under the current repeat
// category. The context borrows the model and the mask, so both must outlive it. The result counts
// the masked columns and is 0 outside repeat training, where callers use the full column count
// instead.
int32_t UMIErrorModel::fitContext(ModelContext& ctx, const ErrorModel& model, const DatumWithReads& d) const
{
    if (!repeatTraining_) {
        ctx.model = &model;
        return 0;
    }
    ctx.rep_em[{categoryLo_, categoryHi_}] = &model;
    ctx.rep_mask = &d.repeatMask;
    ctx.categoryLo = categoryLo_;
    ctx.categoryHi = categoryHi_;
    return nonZero(d.repeatMask);
}

// Adds one family's log-likelihood under the trial model to the item, together with substitution
// counts that serve the debug output and do not steer the search.
void UMIBaseErrorModel::accumDatum(const ErrorModel& model, const Datum& datum, AccumItem& out) const
{
    const auto* d = dynamic_cast<const DatumWithReads*>(&datum);
    if (!d || d->columns <= 0) return;
    auto& item = static_cast<BaseAccumItem&>(out);
    const int32_t n = d->columns;
    const int64_t r = int64_t(d->reads.size());
    ModelContext ctx;
    ctx.columnEnd = n;
    const int32_t m = fitContext(ctx, model, *d);
    // A family without repeat columns has nothing to say about a repeat category.
    if (repeatTraining_ && m == 0) return;
    AccumScratch& s = scratch();
    // Four slots per column, one for each base. Likelihoods start at 1, the neutral value of a
    // product, and counts at 0.
    s.likelihoods.assign(size_t(n) * 4, 1.0);
    s.counts.assign(size_t(n) * 4, 0);
    calcBaseConsensus(&ctx, settings_.err_model_train_min_base_qual, d->reads, nullptr, d->clips, d->winStart,
                      d->winEnd, n, d->rawCigar, d->cigar, s.likelihoods.data(), s.counts.data(), nullptr, true);
    double ll = 0;
    int64_t subs = 0;
    for (int32_t j = 0; j < n; ++j) {
        const int32_t* c = &s.counts[size_t(j) * 4];
        const double* v = &s.likelihoods[size_t(j) * 4];
        const int32_t f = c[0] + c[1] + c[2] + c[3];
        // A column with fewer than two counted bases cannot show a disagreement, so it adds
        // nothing to the likelihood.
        if (f < 2) continue;
        ll += std::log10(v[0] + v[1] + v[2] + v[3]);
        int32_t best = 0;
        for (int32_t t = 1; t < 4; ++t)
            if (v[t] > v[best]) best = t;
        // Bases other than the most likely one count as substitutions: counts of 5, 1, 0, 0 with
        // the first base best add 6 - 5 = 1. On equal likelihoods the lower index wins.
        subs += f - c[best];
    }
    item.logLikelihood += ll;
    // One read per column serves as the reference, so 100 columns and 4 reads give 300
    // observations.
    item.observations += int64_t(repeatTraining_ ? m : n) * (r - 1);
    item.substitutions += subs;
}

void UMIIndelErrorModel::accumDatum(const ErrorModel& model, const Datum& datum, AccumItem& out) const
{
    auto& item = static_cast<IndelAccumItem&>(out);
    const auto& indel = static_cast<const IndelErrorModel&>(model);
    if (const auto* dummy = dynamic_cast<const DatumDummy*>(&datum)) {
        // A summary datum needs no consensus: its reads agree, so its likelihood is the log
        // probability of the no-indel state times the number of positions.
        const double noIndel = indel.logStateProb(0, 0);
        if (!repeatTraining_) {
            item.logLikelihood += noIndel * double(dummy->totalLength);
            item.observations += dummy->observations;
        } else {
            const int64_t b = std::count_if(dummy->repeatMask.begin(), dummy->repeatMask.end(), [this](uint8_t c) {
                return c >= categoryLo_ && c < categoryHi_;
            });
            // With 10 positions in the category and 3 reads, the likelihood gets 30 no-indel terms
            // and the observations grow by 20.
            item.logLikelihood += noIndel * double(b) * dummy->n;
            item.observations += b * (dummy->n - 1);
        }
        return;
    }
    const auto* d = dynamic_cast<const DatumWithReads*>(&datum);
    if (!d || d->columns <= 0) return;
    const int32_t n = d->columns;
    const int32_t dim = model.dim;
    ModelContext ctx;
    ctx.columnEnd = n;
    ctx.states = dim;
    const int32_t m = fitContext(ctx, model, *d);
    if (repeatTraining_ && m == 0) return;
    AccumScratch& s = scratch();
    // There is one slot more than there are columns, because the loop below runs from 0 to n
    // inclusive; each slot holds one value per model state.
    s.likelihoods.assign(size_t(n + 1) * size_t(dim), 1.0);
    s.counts.assign(size_t(n + 1) * size_t(dim), 0);
    calcIndelConsensus(&ctx, d->reads, nullptr, d->clips, d->winStart, d->winEnd, n, d->rawCigar, d->cigar,
                       s.likelihoods.data(), s.counts.data(), nullptr, item.insertions.get(), item.deletions.get(),
                       item.repeatInsertions.get(), item.repeatDeletions.get(), true);
    double ll = 0;
    for (int32_t k = 0; k <= n; ++k) {
        int64_t f = 0;
        double sum = 0;
        for (int32_t t = 0; t < dim; ++t) {
            f += s.counts[size_t(k) * size_t(dim) + size_t(t)];
            sum += s.likelihoods[size_t(k) * size_t(dim) + size_t(t)];
        }
        // The count is summed over all states, and slots reached by fewer than two reads are left
        // out as in the base model.
        if (f >= 2) ll += std::log10(sum);
    }
    item.logLikelihood += ll;
    item.observations += int64_t(repeatTraining_ ? m : n) * int64_t(d->reads.size() - 1);
}

// ---- the objective ---------------------------------------------------------------------------

class UMIErrorModel::ErrorOptimizeFunc {
public:
    // The datum list is held by reference and must outlive the objective.
    ErrorOptimizeFunc(UMIErrorModel& owner, const std::vector<const Datum*>& datums, thread_coop* pool)
        : owner_(owner), datums_(datums), pool_(pool)
    {
    }

    // One evaluation: the datums in chunks of about 1000 reads, on the pool
    // when there is one, merged in chunk order.
    std::unique_ptr<AccumItem> cost(const double* params, int n)
    {
        ++owner_.evaluations_;
        auto item = owner_.newAccumItem(counter);
        // Without datums the result is an item of zeros, and no model is built.
        if (datums_.empty()) return item;
        const std::unique_ptr<ErrorModel> model = owner_.newErrorModel(params, n);
        // The size of the first datum stands for all of them. Families of 5 reads give 999 / 5 + 1
        // = 200 datums per chunk, families of 1000 or more give 1, and a size of 0 is treated as 1
        // to avoid dividing by zero.
        const size_t chunk = size_t(999 / std::max(datums_[0]->size(), 1) + 1);
        // Rounds up so that the last, shorter chunk is included: 450 datums in chunks of 200 make
        // 3.
        const size_t chunks = (datums_.size() + chunk - 1) / chunk;
        // Sized before any task starts, so the slots do not move while tasks write to them. Each
        // task writes to its own slot, which needs no lock.
        std::vector<std::unique_ptr<AccumItem>> parts(chunks);
        std::vector<std::future<void>> pending;
        for (size_t c = 0; c < chunks; ++c) {
            parts[c] = owner_.newAccumItem(counter);
            const size_t first = c * chunk, end = std::min(datums_.size(), first + chunk);
            // The chunk bounds are copied because they change with the loop, while the model and
            // the parts are shared by reference and must outlive the task.
            auto task = [this, &model, &parts, c, first, end] {
                for (size_t i = first; i < end; ++i) owner_.accumDatum(*model, *datums_[i], *parts[c]);
            };
            if (pool_)
                pending.push_back(pool_->async(task));
            else
                task();
        }
        for (auto& f : pending) {
            pool_->run(0);
            f.wait();
        }
        // Rethrows a task's exception. This comes after all waits, since unwinding earlier would
        // destroy the model and the parts while other tasks still use them.
        for (auto& f : pending) f.get();
        // A fixed order gives the same floating-point sum whichever task finishes first, so the
        // search does not depend on scheduling.
        for (auto& part : parts) item->merge(*part);
        return item;
    }

    // Numbers the evaluations for the debug output; -1 asks for the evaluation that also collects
    // indel lengths.
    int32_t counter = 0;
    double extension = 0.25;
    double ratio = 1;

private:
    UMIErrorModel& owner_;
    const std::vector<const Datum*>& datums_;
    thread_coop* pool_;
};

namespace {

// Brent's method on [lo, hi] at double precision (Boost caps the bits at
// half the mantissa), at most `iterations` steps.
template <typename F>
double minimise(F f, int32_t iterations)
{
    // Boost takes the limit by reference and writes back the steps used, so it has to be a
    // variable. At least one step is allowed.
    boost::uintmax_t limit = boost::uintmax_t(std::max(iterations, 1));
    return boost::math::tools::brent_find_minima(f, kRateLo, kRateHi, 32, limit).first;
}

} // namespace

// Searches for the single substitution rate with the highest likelihood and returns a model built
// from it. The rate is written even when the result is null.
std::unique_ptr<ErrorModel> UMIBaseErrorModel::fit(const std::vector<const Datum*>& datums, thread_coop* pool,
                                                    double* rate)
{
    ErrorOptimizeFunc objective(*this, datums, pool);
    const bool debug = settings_.err_model_debug != 0;
    auto value = [&](double x) {
        const auto item = objective.cost(&x, 1);
        const auto& b = static_cast<const BaseAccumItem&>(*item);
        if (debug)
            std::fprintf(stderr, "%d: %g %.10g obs %ld sub %ld sub rate %.10g\n", objective.counter, x, b.logLikelihood,
                         long(b.observations), long(b.substitutions),
                         b.observations ? double(b.substitutions) / double(b.observations) : 0.0);
        ++objective.counter;
        // The search looks for a minimum, so the sign is turned.
        return -b.logLikelihood;
    };
    *rate = minimise(value, fitIterations());
    // The search starts at the upper bound: staying there means the
    // likelihood still rises at 0.1.
    if (*rate == kRateHi) return nullptr;
    auto m = std::make_unique<SimpleBaseErrorModelWithLookupTable>();
    m->init(0, true, *rate);
    return m;
}

// Estimates how much rarer an indel becomes with each further base, by a least-squares line
// through the logarithm of the counts over the length. Counts of 100 at length 1 and 25 at length
// 2 give a slope of ln 0.25 and thus 0.25. When no usable estimate comes out, the caller's value
// stays.
void estimateExtension(const LengthHistogram& histogram, double& out)
{
    const size_t k = std::min<size_t>(histogram.size(), 3);
    if (k <= 1) return;
    std::vector<std::pair<double, double>> points;
    for (const auto& [len, count] : histogram) {
        if (points.size() == k) break;
        if (count > 0) points.emplace_back(double(len), std::log(double(count)));
    }
    // Lengths with a zero count have no logarithm and were skipped, so fewer than the two points a
    // line needs may remain.
    if (points.size() < 2) return;
    double mx = 0, my = 0;
    for (const auto& [x, y] : points) {
        mx += x;
        my += y;
    }
    mx /= double(points.size());
    my /= double(points.size());
    double sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        sxx += (x - mx) * (x - mx);
        sxy += (x - mx) * (y - my);
    }
    const double slope = sxx > 0 ? sxy / sxx : 0.0;
    const double e = std::exp(slope);
    // A ratio of 1 or more has no geometric length model behind it.
    if (std::isfinite(e) && e > 0 && e < 1) out = e;
}

// Works in two stages. One evaluation at the starting rate collects indel lengths, from which the
// extension and the ratio of the two rates are fixed; then one rate is searched while the other
// follows it. This reduces four parameters to a one-dimensional search.
std::unique_ptr<ErrorModel> UMIIndelErrorModel::fit(const std::vector<const Datum*>& datums, thread_coop* pool,
                                                     double* rate)
{
    ErrorOptimizeFunc objective(*this, datums, pool);
    const bool debug = settings_.err_model_debug != 0;
    auto costFull = [&](const double* params, int n) {
        auto item = objective.cost(params, n);
        const auto& d = static_cast<const IndelAccumItem&>(*item);
        if (debug && objective.counter < 0) {
            std::fprintf(stderr, "obs %ld\n", long(d.observations));
            const std::pair<const char*, const LengthHistogram*> hs[] = {{"INS", d.insertions.get()},
                                                                         {"DEL", d.deletions.get()},
                                                                         {"rep_INS", d.repeatInsertions.get()},
                                                                         {"rep_DEL", d.repeatDeletions.get()}};
            for (const auto& [label, h] : hs)
                if (h)
                    for (const auto& [len, count] : *h) std::fprintf(stderr, "%s %d : %ld\n", label, len, long(count));
        }
        if (debug) std::fprintf(stderr, "%d: %f %.20f\n", objective.counter, params[0], d.logLikelihood);
        return item;
    };

    objective.counter = -1;
    const double start[4] = {*rate, 0.25, *rate, 0.25};
    auto first = costFull(start, 4);
    const auto& d = static_cast<const IndelAccumItem&>(*first);
    const double e0 = settings_.indel_err_ext > 0 ? settings_.indel_err_ext : 0.25;
    if (debug)
        std::fprintf(stderr, "training data size %ld obs %ld ins %ld del %ld rep_ins %ld rep_del %ld\n",
                     long(datums.size()), long(d.observations), long(histogramTotal(d.insertions.get())),
                     long(histogramTotal(d.deletions.get())), long(histogramTotal(d.repeatInsertions.get())),
                     long(histogramTotal(d.repeatDeletions.get())));
    const int64_t nI = histogramTotal(d.insertions.get());
    const int64_t nD = histogramTotal(d.deletions.get());
    // Without deletions the ratio falls back to 1, which avoids dividing by zero.
    const double ratio = nD > 0 ? double(nI) / double(nD) : 1.0;
    double muI = e0, muD = e0;
    if (d.insertions) estimateExtension(*d.insertions, muI);
    if (d.deletions) estimateExtension(*d.deletions, muD);
    // A configured extension takes precedence. Otherwise both directions share the geometric mean
    // of their estimates: 0.2 and 0.45 give the root of 0.09, which is 0.3.
    const double ext = settings_.indel_err_ext > 0 ? settings_.indel_err_ext : std::sqrt(muI * muD);
    std::fprintf(stderr, "mu_c ins = %f mu_c dl %f mu_c mean %f\n", muI, muD, ext);
    if (nI == 0 || d.observations == 0) return nullptr;
    // This frees the histograms and leaves d dangling; what is needed later has been copied into
    // nI, nD, ratio and ext.
    first.reset();

    // A counter that is no longer negative switches off length collection for the search.
    objective.counter = 0;
    objective.extension = ext;
    objective.ratio = ratio;
    auto value = [&](double x) {
        // The second rate is tied to the first: with 30 insertions and 60 deletions the ratio is
        // 0.5, so a trial rate of 1e-4 is paired with 5e-5.
        const double params[4] = {x, ext, x * ratio, ext};
        const auto item = costFull(params, 4);
        ++objective.counter;
        return -item->logLikelihood;
    };
    const double x = minimise(value, fitIterations());
    *rate = x;
    auto m = std::make_unique<IndelErrorModel>();
    // The final model must get the same rates and extension as the trial at the minimum, or it
    // would not match the likelihood just found.
    const double p1[2] = {x, ext}, p2[2] = {x * ratio, ext};
    m->init(p1, p2, settings_.indel_err_cutoff, weights);
    return m;
}

// ---- training --------------------------------------------------------------------------------

void UMIErrorModel::train(thread_coop* pool, ModelSet& target)
{
    const bool debug = settings_.err_model_debug != 0;
    // Cleared first, so that too little data or a failed fit leaves an empty set and not models of
    // an earlier training.
    target.clear();
    // In modes below 2 there is a separate model for each read flag and family size from 2 to 9,
    // and families of other sizes take no part.
    if (trainMode() < 2) {
        setGroupSizeRange(2, 10);
        // Three read flags by eight sizes. A null entry means too little data or a failed fit for
        // that combination.
        target.modelTable.assign(3, std::vector<ErrorModel*>(8, nullptr));
        for (int32_t g = 2; g <= 9; ++g) {
            for (int32_t f = 0; f <= 2; ++f) {
                std::vector<const Datum*> group;
                for (const auto& d : data_)
                    if (d->size() == g && d->readflag() == f) group.push_back(d.get());
                if (int64_t(group.size()) < minTrainDataSize()) continue;
                double rate = kStartRate;
                auto m = fit(group, pool, &rate);
                if (debug)
                    std::fprintf(stderr, "%s: read%d group size %d training data size %ld err_rate %g%s\n",
                                 name_.c_str(), f, g, long(group.size()), rate, m ? "" : ", failed");
                if (!m) continue;
                // The table borrows the pointer while the models list owns it; moving the owner
                // does not change the address. Flag 2 and size 5 land in row 2, column 3.
                target.modelTable[size_t(f)][size_t(g - 2)] = m.get();
                target.models.push_back(std::move(m));
            }
        }
        // Drops a table that holds nothing but null entries.
        if (target.models.empty()) target.modelTable.clear();
        return;
    }
    // From mode 2 on, one model is fitted to all families together, whatever their size or read
    // flag, and the table has a single entry.
    setGroupSizeRange(0, 1);
    if (int64_t(data_.size()) < minTrainDataSize()) return;
    std::vector<const Datum*> all;
    all.reserve(data_.size());
    for (const auto& d : data_) all.push_back(d.get());
    double rate = kStartRate;
    auto m = fit(all, pool, &rate);
    if (debug)
        std::fprintf(stderr, "%s: training data size %ld err_rate %g%s\n", name_.c_str(), long(all.size()), rate,
                     m ? "" : ", failed");
    if (!m) return;
    target.modelTable.assign(1, std::vector<ErrorModel*>{m.get()});
    target.models.push_back(std::move(m));
}

// Trains one model set per repeat category and then the main set, all from the same stored datums.
// The category and the repeat flag are object state that the accumulation reads, so they must be
// set before each training and must not change during it.
void UMIErrorModel::trainRepeatModels(thread_coop* pool)
{
    if (settings_.max_rep_unit_len > 0) {
        const int32_t savedLo = categoryLo_, savedHi = categoryHi_;
        repeatTraining_ = 1;
        for (int32_t unit = 1; unit <= std::min(settings_.max_rep_unit_len, kMaxRepeatUnit); ++unit) {
            const auto [lo, hi] = repeatCategory(unit);
            categoryLo_ = lo;
            categoryHi_ = hi;
            std::fprintf(stderr, "training rep model category [%d-%d)\n", lo, hi);
            // Trained apart from the stored sets: when nothing could be fitted, an existing entry
            // for the category stays as it was.
            auto set = std::make_unique<ModelSet>();
            set->name = name_;
            train(pool, *set);
            if (set->models.empty()) {
                std::fprintf(stderr, "Not enough data for rep model category [%d-%d)\n", lo, hi);
                continue;
            }
            repeatSets_[{lo, hi}] = std::move(set);
        }
        categoryLo_ = savedLo;
        categoryHi_ = savedHi;
    }
    // The flag must be off before the main training, or it would again look at repeat columns
    // alone.
    repeatTraining_ = 0;
    train(pool, main_);
}

} // namespace UMI_MODEL
