/*
 * Counts sites by depth in shared bins, one histogram per key, and writes them as a text table.
 * DepthBins turns a depth range into bin edges and a depth-to-bin lookup. A DepthHistogramSet must
 * be given its keys and bins by init before it is written; fold can then merge partner keys and
 * narrow the columns.
 */
#include "algo/onco/orientation/DepthHistogram.h"

#include <algorithm>
#include <cmath>

namespace orientation {

// For 1 to 10 in 3 bins the step is 3, the edges are 1, 4, 7, and the lookup for depths 0 to 7 is
// -1, 0, 0, 0, 1, 1, 1, 2. The end must not lie below the start.
void DepthBins::build(int32_t s, int32_t e, int32_t n)
{
    start = s;
    end = e;
    count = n;
    double step = (static_cast<double>(end) - start) / count;
    // A range with fewer depths than bins gets one bin per depth, since a smaller step would
    // repeat edges.
    if (step < 1) {
        count = end - start;
        step = 1;
    }
    edges.assign(static_cast<size_t>(count), 0);
    for (int32_t i = 0; i < count; ++i)
        edges[static_cast<size_t>(i)] = start + static_cast<int32_t>(std::rint(i * step));
    lookup.clear();
    if (edges.empty()) return;
    lookup.reserve(static_cast<size_t>(edges.back()) + 1);
    lookup.assign(static_cast<size_t>(std::max(edges[0], 0)), -1);
    for (int32_t i = 1; i < count; ++i)
        for (int32_t d = edges[static_cast<size_t>(i - 1)]; d < edges[static_cast<size_t>(i)]; ++d) lookup.push_back(i - 1);
    // The table ends at the last edge, so a deeper depth has no entry.
    lookup.push_back(count - 1);
}

// Adds bin by bin by index, so both sides must use the same bins.
void DepthHistogram::add(const DepthHistogram& other)
{
    if (counts.empty()) {
        counts = other.counts;
        total = other.total;
        return;
    }
    if (counts.size() < other.counts.size()) counts.resize(other.counts.size(), 0);
    for (size_t i = 0; i < other.counts.size(); ++i) counts[i] = wrapAdd(counts[i], other.counts[i]);
    total = wrapAdd(total, other.total);
}

void DepthHistogramSet::init(const std::vector<std::string>& keys, const DepthBins* bins)
{
    keys_ = keys;
    bins_ = bins;
    histograms_.clear();
    for (const std::string& k : keys) {
        DepthHistogram& h = histograms_[k];
        h.counts.assign(bins->edges.size(), 0);
        h.total = 0;
        // Only the pointer is kept: the bins must outlive the set.
        h.bins = bins;
    }
}

DepthHistogram* DepthHistogramSet::find(const std::string& key)
{
    auto it = histograms_.find(key);
    return it == histograms_.end() ? nullptr : &it->second;
}

const DepthHistogram* DepthHistogramSet::find(const std::string& key) const
{
    auto it = histograms_.find(key);
    return it == histograms_.end() ? nullptr : &it->second;
}

// Partners run parallel to keys. Each partner's counts move into its key and the partner is
// erased, so a second mention finds nothing to add.
void DepthHistogramSet::fold(const std::vector<std::string>& keys, const std::vector<std::string>& partners)
{
    for (size_t i = 0; i < keys.size(); ++i) {
        auto p = histograms_.find(partners[i]);
        // A key that is its own partner must stay, or it would be doubled and then erased.
        if (p == histograms_.end() || partners[i] == keys[i]) continue;
        DepthHistogram& h = histograms_[keys[i]];
        // The lookup above creates a missing key, which has no bins yet.
        if (!h.bins) h.bins = bins_;
        h.add(p->second);
        histograms_.erase(p);
    }
    keys_ = keys;
}

bool DepthHistogramSet::write(std::FILE* out, const std::string& sample) const
{
    bool ok = std::fprintf(out, "## htsjdk.samtools.metrics.StringHeader\n# %s\n\n", sample.c_str()) >= 0;
    ok = ok && std::fputs("## HISTOGRAM    java.lang.Integer\n", out) >= 0;
    ok = ok && std::fputs("depth", out) >= 0;
    std::vector<const DepthHistogram*> columns;
    for (const std::string& k : keys_) {
        ok = ok && std::fprintf(out, "\t%s", k.c_str()) >= 0;
        // A key without a histogram gives a null column, printed as zeros.
        columns.push_back(find(k));
    }
    ok = ok && std::fputc('\n', out) != EOF;
    for (size_t b = 0; ok && b < bins_->edges.size(); ++b) {
        ok = std::fprintf(out, "%d", bins_->edges[b]) >= 0;
        for (const DepthHistogram* h : columns) {
            const long long n = h && b < h->counts.size() ? h->counts[b] : 0;
            ok = ok && std::fprintf(out, "\t%lld", n) >= 0;
        }
        ok = ok && std::fputc('\n', out) != EOF;
    }
    return ok;
}

} // namespace orientation
