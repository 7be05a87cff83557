/*
 * Turns partition options into bit masks, orders and names the keys they select, and adds up depth
 * histograms that are read back as quantiles and percentages. HistogramLayout::make comes first:
 * each started histogram keeps a pointer to its layout, which must outlive it and stay unchanged.
 * Adding works by position, bin to bin and key to key, so both sides need the same layout and the
 * same key order.
 */
#include "algo/metrics/coverage/CoverageStats.h"

#include <cmath>
#include <cstdio>

#include "base/Error.h"
#include "base/StringUtil.h"

const char* const kDimensionNames[kDimCount] = {"sample", "readgroup", "library", "platform", "center"};
const char* const kDimensionShort[kDimCount] = {"sm", "rg", "lb", "pl", "cn"};

std::string partitionName(int32_t mask)
{
    std::string name;
    for (int d = 0; d < kDimCount; ++d) {
        if (!(mask & (1 << d))) continue;
        if (!name.empty()) name += "_";
        name += kDimensionNames[d];
    }
    return name;
}

int32_t parsePartition(const std::string& algo, const std::string& value)
{
    std::vector<std::string> pieces;
    split(value.c_str(), ",", pieces);
    int32_t mask = 0;
    for (const std::string& piece : pieces) {
        int found = -1;
        for (int d = 0; d < kDimCount; ++d)
            if (piece == kDimensionNames[d]) found = d;
        if (found < 0) throw InvalidArgument(algo + ": unknown partition " + value);
        mask |= 1 << found;
    }
    // Tested on the finished mask, so "readgroup" listed twice still passes as mask 2, while
    // "readgroup,sample" gives 3 and is refused.
    if ((mask & (1 << kDimReadGroup)) && mask != (1 << kDimReadGroup))
        throw InvalidArgument(algo + ": unsupported partition " + value + ", readgroup cannot combine with the others");
    return mask;
}

// Uses this key's mask for both sides, so only keys of one partition may be compared. A missing
// value (-1) sorts first, and with mask 0 all keys are equal.
bool PartitionKey::operator<(const PartitionKey& other) const
{
    for (int d = 0; d < kDimCount; ++d) {
        if (!(partition & (1 << d))) continue;
        const int32_t a = ids->id[d], b = other.ids->id[d];
        if (a != b) return a < b;
    }
    return false;
}

std::string keyDisplayName(const PartitionKey& key, const std::vector<std::vector<std::string>>& valueNames)
{
    auto value = [&](int d) -> std::string {
        const int32_t id = key.ids->id[d];
        return id < 0 ? "null" : valueNames[static_cast<size_t>(d)][static_cast<size_t>(id)];
    };
    // The sample value leads even when the mask does not select it: mask 4 gives "S1_lb_L1".
    std::string name = value(kDimSample);
    for (int d = 1; d < kDimCount; ++d)
        if (key.partition & (1 << d)) name += std::string("_") + kDimensionShort[d] + "_" + value(d);
    return name;
}

// ---- HistogramLayout -----------------------------------------------------------

HistogramLayout HistogramLayout::make(const std::string& algo, int32_t low, int32_t high, int32_t binCount,
                                      bool logScale)
{
    HistogramLayout h;
    h.log = logScale ? 1 : 0;
    auto refuse = [&](const char* option, int32_t value) {
        throw InvalidArgument(algo + ": invalid " + option + " " + std::to_string(value));
    };
    // Refused rather than clamped: a degenerate layout would divide by zero,
    // take the logarithm of a non-positive number or let the bounds pass
    // high, and the depth lookup would no longer cover 0..high.
    if (binCount <= 0) refuse("histogram_bin_count", binCount);
    if (low < 0) refuse("histogram_low", low);
    // Low 0 would repeat the bound 0 pushed below and leave an empty bin. Raised before the check
    // of high, so high 1 is then refused.
    if (logScale && low == 0) low = 1;
    if (high <= low) refuse("histogram_high", high);
    h.low = low;
    h.high = high;
    h.bin_count = binCount;
    if (logScale) {
        // Every bound before high is at least one above the previous one, so
        // they stay below high only when there are no more bins than depths.
        if (binCount > high - low) refuse("histogram_bin_count", binCount);
        h.bounds.push_back(0);
        h.bounds.push_back(low);
        const double L = std::log10(static_cast<double>(high) - low);
        // Small powers floor to the same number, so the previous bound + 1 takes over. With 1, 500
        // and 499 bins, i = 3 gives v = 2 after bound 2, and 3 is stored.
        for (int32_t i = 2; i <= binCount; ++i) {
            const int64_t v = low + static_cast<int64_t>(std::floor(std::pow(10.0, (i - 2) * L / binCount)));
            h.bounds.push_back(static_cast<int32_t>(std::max<int64_t>(h.bounds.back() + 1, v)));
        }
        h.bounds.push_back(high);
    } else {
        // Low 1, high 11 and 4 bins give step 2.5 and bounds 0, 1, 3, 6, 9, 11. A step below 1
        // would round neighbours to the same bound, so it becomes one bin per depth.
        double step = (static_cast<double>(high) - low) / binCount;
        if (step < 1) {
            h.bin_count = high - low;
            step = 1;
        }
        if (low > 0) h.bounds.push_back(0);
        for (int32_t i = 0; i <= h.bin_count; ++i)
            h.bounds.push_back(low + static_cast<int32_t>(std::rint(i * step)));
    }
    // The bounds start at 0 and rise strictly, so pushing in order makes the index equal the
    // depth; the last push is for high itself.
    h.lookup.reserve(static_cast<size_t>(high) + 1);
    for (size_t j = 1; j < h.bounds.size(); ++j)
        for (int32_t d = h.bounds[j - 1]; d < h.bounds[j]; ++d) h.lookup.push_back(static_cast<int32_t>(j - 1));
    h.lookup.push_back(static_cast<int32_t>(h.bounds.size()) - 1);
    return h;
}

// ---- DepthHistogram ----------------------------------------------------------

void DepthHistogram::add(const DepthHistogram& other)
{
    if (bins.empty()) {
        bins = other.bins;
        count = other.count;
        layout = other.layout;
        return;
    }
    if (bins.size() < other.bins.size()) bins.resize(other.bins.size(), 0);
    for (size_t j = 0; j < other.bins.size(); ++j) bins[j] += other.bins[j];
    count += other.count;
}

// k is one past the bin where the running sum reaches x, so bounds[k] is that bin's upper end.
// With bounds 0, 1, 3, 6, 9, 11 and bins 2, 3, 5, 0, 0, 0, the median has x = 5, stops at bin 1
// and prints "3". A count of 0 keeps k = 1.
std::string DepthHistogram::quantileLabel(double q) const
{
    if (!layout) return "1";
    const double x = static_cast<double>(count) * std::min(q, 1.0);
    size_t k = 1;
    if (x > 0) {
        int64_t sum = 0;
        size_t j = 0;
        for (; j < bins.size(); ++j) {
            sum += bins[j];
            if (static_cast<double>(sum) >= x) break;
        }
        k = j + 1;
    }
    const size_t n = layout->bins();
    char text[32];
    if (k >= n)
        std::snprintf(text, sizeof text, ">%d", layout->high);
    else
        std::snprintf(text, sizeof text, "%d", k < layout->bounds.size() ? layout->bounds[k] : layout->high);
    return text;
}

// Same search as quantileLabel, but returns the bin's own index, which flushInterval ranks and
// counts.
int32_t DepthHistogram::medianBin() const
{
    const double x = static_cast<double>(count) * 0.5;
    if (x <= 0) return 0;
    int64_t sum = 0;
    for (size_t j = 0; j < bins.size(); ++j) {
        sum += bins[j];
        if (static_cast<double>(sum) >= x) return static_cast<int32_t>(j);
    }
    return static_cast<int32_t>(bins.size()) - 1;
}

// Resolution is one bin: with bounds 0, 1, 3, 6, t = 4 also counts depth 3. A t above high reads
// the last bin.
double DepthHistogram::percentAbove(int32_t t) const
{
    if (count == 0 || !layout) return 0.0;
    int64_t sum = 0;
    for (size_t j = static_cast<size_t>(layout->binOf(t)); j < bins.size(); ++j) sum += bins[j];
    return 100.0 * static_cast<double>(sum) / static_cast<double>(count);
}

// ---- CoverageAccumulator ----------------------------------------------------

void CoverageAccumulator::add(const CoverageAccumulator& other)
{
    loci += other.loci;
    totalDepth += other.totalDepth;
    for (const auto& [partition, keys] : other.keyStats) {
        std::vector<KeyStats>& mine = keyStats[partition];
        // New slots have empty bins, which DepthHistogram::add fills by taking over the other
        // side's bins and layout, so adding to a cleared accumulator copies.
        if (mine.size() < keys.size()) mine.resize(keys.size());
        for (size_t k = 0; k < keys.size(); ++k) mine[k].add(keys[k]);
    }
    for (const auto& [partition, ranks] : other.rankHistograms) {
        std::vector<DepthHistogram>& mine = rankHistograms[partition];
        if (mine.size() < ranks.size()) mine.resize(ranks.size());
        for (size_t k = 0; k < ranks.size(); ++k) mine[k].add(ranks[k]);
    }
}
