/*
 * Turns the filters' error probabilities for a record's ALT alleles into its FILTER and
 * AS_FilterStatus values, and chooses the threshold they are judged by. combineByKind folds the
 * predictions into one probability per allele, which the statistics use, while applyFilters asks
 * each filter for its own verdict. Probabilities collected per contig are merged between states
 * before computeThreshold sets the current threshold, which inForce hands out within bounds.
 * Expected errors are either summed at once or logged and replayed later, and writeFilterStats
 * prints the totals as a table.
 */
#include "algo/onco/tnfilter/FilterDecisions.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "algo/onco/tnfilter/TNFilter.h"
#include "readdata/vcf/VCFRecord.h"

// Takes the largest probability within a kind and treats the kinds as independent. With 0.3 and
// 0.5 in kind 0 and 0.2 in kind 1, the result is 1 - 0.5 * 0.8 * 1 = 0.6. Filters that react to
// the same trouble therefore do not add up.
void combineByKind(size_t altCount, const PredictionList& predictions, KindMaxima& out)
{
    out.combined.assign(altCount, 0.0);
    for (std::vector<double>& k : out.byKind) k.assign(altCount, 0.0);
    for (const FilterPrediction& p : predictions) {
        // kind() is used directly as an index, and the product below reads kinds 0 to 2, so a new
        // kind needs a change there too.
        std::vector<double>& k = out.byKind[p.filter->kind()];
        for (size_t i = 0; i < p.probs.size() && i < altCount; ++i)
            if (p.probs[i] > k[i]) k[i] = p.probs[i];
    }
    for (size_t i = 0; i < altCount; ++i)
        out.combined[i] = 1 - (1 - out.byKind[0][i]) * (1 - out.byKind[1][i]) * (1 - out.byKind[2][i]);
}

void applyFilters(VCFRecord& record, const PredictionList& predictions, double t)
{
    const size_t n = record.alts.size();
    std::vector<std::set<std::string>> statuses(n);
    std::map<std::string, double> site;
    for (const FilterPrediction& p : predictions) {
        if (p.probs.empty()) continue;
        const std::vector<std::string> texts = p.filter->alleleFilters(p.probs, t);
        for (size_t i = 0; i < texts.size() && i < n; ++i) statuses[i].insert(texts[i]);
        // emplace keeps the first weight when two filters give the same site name.
        for (auto& [name, weight] : p.filter->siteFilters(p.probs, t)) site.emplace(name, weight);
    }
    std::string text;
    bool anySite = false;
    for (size_t i = 0; i < n; ++i) {
        std::set<std::string>& s = statuses[i];
        // SITE only means something alone: beside a real filter name it is dropped, so an allele
        // with SITE and weak_evidence shows just weak_evidence.
        if (s.size() > 1) s.erase("SITE");
        if (i) text += '|';
        // An allele no allele-level filter objected to passes them all.
        if (isSymbolicAllele(record.alts[i]) || s.empty()) {
            // A symbolic allele gets SITE whatever the filters said about it.
            text += "SITE";
            anySite = true;
            continue;
        }
        bool first = true;
        for (const std::string& f : s) {
            if (!first) text += ',';
            text += f;
            first = false;
        }
        anySite = anySite || (s.size() == 1 && *s.begin() == "SITE");
    }
    record.info.erase("AS_FilterStatus");
    record.addInfo("AS_FilterStatus", "%s", text.c_str());

    // With every allele rejected by name and no site filter to report, the record would otherwise
    // end up as PASS.
    if (site.empty() && !anySite) site.emplace("FAIL", 1.0);
    record.filters.clear();
    if (!site.empty()) {
        double w = -1;
        for (const auto& [name, weight] : site) w = std::max(w, weight);
        const double c = std::min(0.1, w);
        for (const auto& [name, weight] : site)
            if (weight > c) record.filters.insert(name);
    }
    if (record.filters.empty()) record.filters.insert("PASS");
}

// computeThreshold can set exactly 0 or 1. The clamp keeps a probability of 1 above the threshold
// and one of 1e-10 or less from exceeding it.
double ThresholdState::inForce() const
{
    return std::clamp(current, 1e-10, 0.9999999999);
}

// Appends the collected values contig by contig; those of contigs outside the list are left
// behind.
void mergeThresholdState(ThresholdState& into, const std::vector<Contig>& contigs, const ThresholdState& from)
{
    for (const Contig& c : contigs) {
        auto it = from.collected.find(c.name);
        if (it == from.collected.end()) continue;
        std::vector<std::pair<int, double>>& mine = into.collected[c.name];
        mine.insert(mine.end(), it->second.begin(), it->second.end());
    }
}

// Pools the collected probabilities, sorts them and picks the value up to which alleles are kept.
// Without any values the current threshold stays, and a strategy other than the two handled here
// gives the constant.
void computeThreshold(ThresholdState& state, const std::vector<Contig>& contigs)
{
    std::vector<double> p;
    std::set<std::string> seen;
    for (const Contig& c : contigs) {
        if (!seen.insert(c.name).second) continue;
        auto it = state.collected.find(c.name);
        if (it == state.collected.end()) continue;
        for (const auto& [pos, v] : it->second) p.push_back(v);
    }
    if (p.empty()) return;
    std::sort(p.begin(), p.end());
    const size_t n = p.size();
    double threshold = state.constant;
    if (state.strategy == ThresholdState::kFScore) {
        const double b2 = state.fScoreBeta * state.fScoreBeta;
        double fn = 0;
        // Nothing is kept at first, so all the expected true variants count as missed. Each step
        // of the loop then moves one allele from filtered to kept.
        for (double v : p) fn += 1 - v;
        double tp = 0, fp = 0, best = 0;
        size_t kept = 0; // 1-based; 0: none
        for (size_t k = 1; k <= n; ++k) {
            const double v = p[k - 1];
            tp += 1 - v;
            fp += v;
            fn -= 1 - v;
            // For probabilities 0.1, 0.4 and 0.9 with beta 1, the scores are 0.692, 0.833 and
            // 0.696, so two alleles are kept and the threshold is 0.4. On a tie the larger k wins.
            const double f = (1 + b2) * tp / ((1 + b2) * tp + b2 * fn + fp);
            if (f >= best) { // a NaN compares false and never wins
                best = f;
                kept = k;
            }
        }
        threshold = kept == 0 ? 0 : kept == n ? 1 : p[kept - 1];
    } else if (state.strategy == ThresholdState::kPrecision) {
        // The mean of the first k probabilities is the expected false share among the kept
        // alleles, and it cannot fall as k grows because they are sorted. For 0.1, 0.2 and 0.6
        // with a limit of 0.2, the means are 0.1, 0.15 and 0.3, so the threshold is 0.2.
        threshold = 1;
        double sum = 0;
        for (size_t k = 1; k <= n; ++k) {
            sum += p[k - 1];
            if (sum / static_cast<double>(k) > state.maxFpRate) {
                threshold = k == 1 ? 0 : p[k - 2];
                break;
            }
        }
    }
    state.current = threshold;
}

namespace {

// The one rule of what a record adds to the statistics, for both the sums
// and the log. Sink: allele(a, fired) per combined value, then per filter
// with values touch(k) and term(k, isFn, value).
template <class Sink>
void foldFilterStats(Sink& sink, const PredictionList& predictions, const std::vector<double>& combined, double t)
{
    for (double a : combined) sink.allele(a, a > t);
    for (size_t k = 0; k < predictions.size(); ++k) {
        const FilterPrediction& p = predictions[k];
        if (p.probs.empty()) continue;
        // touch comes before the filter's terms, because the sinks prepare there the entry that
        // term writes to.
        sink.touch(k, p.filter);
        for (size_t i = 0; i < p.probs.size() && i < combined.size(); ++i) {
            // A fired filter is charged with the chance that the allele was real; one that stayed
            // silent on a passing allele is charged with its own probability as a false positive.
            // At threshold 0.5 and combined 0.6, a filter with 0.55 adds 0.4 to FN and one with
            // 0.1 adds nothing.
            const double v = p.probs[i];
            // Up to 1e-10 below the threshold counts as fired.
            if (v > 1e-10 && v > t - 1e-10)
                sink.term(k, true, 1 - combined[i]);
            else if (combined[i] <= t)
                sink.term(k, false, v);
        }
    }
}

struct StatsSink {
    FilterStats& stats;
    // Null until the first touch, then the FP and FN sums of the filter being folded.
    std::pair<double, double>* entry = nullptr;
    void allele(double a, bool fired)
    {
        if (fired) {
            stats.expectedFalseNegatives += 1 - a;
        } else {
            ++stats.passingAlleles;
            stats.expectedFalsePositives += a;
            stats.expectedTruePositives += 1 - a;
        }
    }
    void touch(size_t, const TNFilter* f) { entry = &stats.perFilter[f->name()]; }
    void term(size_t, bool fn, double v) { (fn ? entry->second : entry->first) += v; }
};

} // namespace

void accumulateFilterStats(FilterStats& stats, const PredictionList& predictions, const std::vector<double>& combined,
                           double t)
{
    StatsSink sink{stats};
    foldFilterStats(sink, predictions, combined, t);
}

// Keeps the single terms instead of sums, because floating-point addition depends on order.
// Replaying the logs in record order repeats the additions of a direct run. Filters are told apart
// by their position in the list, so each call needs the same filter order.
void FilterStatsLog::add(const PredictionList& predictions, const std::vector<double>& combined, double t)
{
    struct LogSink {
        FilterStatsLog& log;
        void allele(double a, bool fired)
        {
            if (fired) {
                log.fn_.push_back(1 - a);
            } else {
                ++log.passingAlleles_;
                log.fp_.push_back(a);
                log.tp_.push_back(1 - a);
            }
        }
        void touch(size_t k, const TNFilter* f)
        {
            // Filters that gave no answer so far may leave gaps, which stay untouched.
            if (k >= log.perFilter_.size()) log.perFilter_.resize(k + 1);
            log.perFilter_[k].filter = f;
            log.perFilter_[k].touched = true;
        }
        void term(size_t k, bool fn, double v) { (fn ? log.perFilter_[k].fn : log.perFilter_[k].fp).push_back(v); }
    } sink{*this};
    foldFilterStats(sink, predictions, combined, t);
}

void FilterStatsLog::replay(FilterStats& stats)
{
    stats.passingAlleles += passingAlleles_;
    for (double v : fn_) stats.expectedFalseNegatives += v;
    for (double v : fp_) stats.expectedFalsePositives += v;
    for (double v : tp_) stats.expectedTruePositives += v;
    for (PerFilter& f : perFilter_) {
        // An untouched slot has had no filter set by touch, so its name must not be asked for.
        if (!f.touched) continue;
        auto& entry = stats.perFilter[f.filter->name()];
        for (double v : f.fp) entry.first += v;
        for (double v : f.fn) entry.second += v;
    }
    // The log is emptied, so a second replay adds nothing and the object can be filled again.
    passingAlleles_ = 0;
    tp_.clear();
    fp_.clear();
    fn_.clear();
    perFilter_.clear();
}

// Adds finished sums, so the last digits may differ from those of a term-by-term replay.
void mergeFilterStats(FilterStats& into, const FilterStats& from)
{
    into.passingAlleles += from.passingAlleles;
    into.expectedTruePositives += from.expectedTruePositives;
    into.expectedFalsePositives += from.expectedFalsePositives;
    into.expectedFalseNegatives += from.expectedFalseNegatives;
    for (const auto& [name, fpfn] : from.perFilter) {
        auto& e = into.perFilter[name];
        e.first += fpfn.first;
        e.second += fpfn.second;
    }
}

// With 10 passing alleles, 1 expected false positive, 9 true positives and 1 false negative, fdr
// is 0.1 and sensitivity 0.9. A zero denominator prints 0.
bool writeFilterStats(const FilterStats& s, FILE* out)
{
    const double passing = static_cast<double>(s.passingAlleles);
    const double positives = s.expectedTruePositives + s.expectedFalseNegatives;
    bool ok = std::fprintf(out, "#<METADATA>fdr=%.3f\n", passing > 0 ? s.expectedFalsePositives / passing : 0.0) >= 0;
    // The print stands before ok in the condition, so later lines are still written after a
    // failure and the result remembers it.
    ok = std::fprintf(out, "#<METADATA>sensitivity=%.3f\n", positives != 0 ? s.expectedTruePositives / positives : 0.0) >=
             0 &&
         ok;
    ok = std::fputs("filter\tFP\tFDR\tFN\tFNR\n", out) >= 0 && ok;
    for (const auto& [name, fpfn] : s.perFilter) {
        const auto [fp, fn] = fpfn;
        if (fp + fn < 1e-10) continue;
        ok = std::fprintf(out, "%s\t%.2f\t%.2f\t%.2f\t%.2f\n", name.c_str(), fp, passing > 0 ? fp / passing : 0.0, fn,
                          positives != 0 ? fn / positives : 0.0) >= 0 &&
             ok;
    }
    return ok;
}
