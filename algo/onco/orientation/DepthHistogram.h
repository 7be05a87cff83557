#pragma once

// Depth histograms of the orientation learner: linear depth bins where every
// depth from the end on shares the last bin, and one histogram per key
// (reference context, or context, alt base and orientation).

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// In a namespace of their own: the coverage metrics have a DepthHistogram too.
namespace orientation {

struct DepthBins {
    int32_t start = 1;
    int32_t end = 201;
    int32_t count = 200;
    bool logScale = false; // always linear here
    std::vector<int32_t> edges;
    // Bin of every depth below the last edge, and of the last edge itself.
    // 32-bit: depths far beyond 32767 keep their own bins.
    std::vector<int32_t> lookup;

    // Linear bins from start to end (exclusive) in count steps.
    void build(int32_t start, int32_t end, int32_t count);
    int32_t bin(int64_t depth) const
    {
        if (depth < start) return 0;
        if (depth < end) return lookup[static_cast<size_t>(depth)];
        return static_cast<int32_t>(edges.size()) - 1;
    }
};

struct DepthHistogram {
    std::vector<int32_t> counts; // one per bin
    int32_t total = 0;
    const DepthBins* bins = nullptr;

    // 32-bit sums, as the table's counts are.
    void add(int32_t bin, int32_t n)
    {
        counts[static_cast<size_t>(bin)] = wrapAdd(counts[static_cast<size_t>(bin)], n);
        total = wrapAdd(total, n);
    }
    // Adds another histogram bin by bin (this one grown to its length).
    void add(const DepthHistogram& other);
    static int32_t wrapAdd(int32_t a, int32_t b)
    {
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    }
};

class DepthHistogramSet {
public:
    void init(const std::vector<std::string>& keys, const DepthBins* bins);

    const std::vector<std::string>& keys() const { return keys_; }
    const DepthBins* bins() const { return bins_; }
    // Null when the key has no histogram.
    DepthHistogram* find(const std::string& key);
    const DepthHistogram* find(const std::string& key) const;

    // Moves the histogram of each partner into its key's and drops it; the
    // key list becomes `keys`. partners[i] pairs with keys[i].
    void fold(const std::vector<std::string>& keys, const std::vector<std::string>& partners);

    // The side-file table: header lines naming the sample, "depth" and the
    // keys, then one row per bin edge. False on a write error (errno set).
    bool write(std::FILE* out, const std::string& sample) const;

private:
    std::vector<std::string> keys_;
    const DepthBins* bins_ = nullptr;
    std::map<std::string, DepthHistogram, std::less<>> histograms_;
};

} // namespace orientation
