#pragma once

// What CoverageMetrics counts and adds up: the partitions that group read
// groups into keys, the depth-histogram layout, the per-key histograms and
// the accumulator that engines fill, results carry and merging adds. Also
// the value rules every summary table shares.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Dimensions of a partition, in their fixed order; bit d of a partition
// mask selects dimension d.
enum CoverageDimension : int32_t {
    kDimSample = 0,
    kDimReadGroup = 1,
    kDimLibrary = 2,
    kDimPlatform = 3,
    kDimCenter = 4,
    kDimCount = 5,
};

extern const char* const kDimensionNames[kDimCount]; // "sample", "readgroup", ...
extern const char* const kDimensionShort[kDimCount]; // "sm", "rg", ...

// The dimension names of the set bits joined by "_"; "" for mask 0.
std::string partitionName(int32_t mask);

// One partition option value ("sample", "library,sample", "readgroup", "")
// as a mask. Throws InvalidArgument prefixed by algo for an unknown piece
// or readgroup combined with another dimension.
int32_t parsePartition(const std::string& algo, const std::string& value);

// Value ids of one read group's attributes; -1 where it has none.
struct ReadGroupValueIds {
    int32_t id[kDimCount] = {-1, -1, -1, -1, -1};
};

// The key a read group falls in under one partition: keys compare the ids
// of the selected dimensions only, in dimension order.
struct PartitionKey {
    const ReadGroupValueIds* ids = nullptr;
    int32_t partition = 0;

    bool operator<(const PartitionKey& other) const;
};

// Sample value name, then "_<short>_<value>" per further selected dimension;
// "null" stands for a missing value.
std::string keyDisplayName(const PartitionKey& key, const std::vector<std::vector<std::string>>& valueNames);

// Bins of depth: bounds[j] is the lowest depth of bin j; the last bin holds
// high and above. Built once per run and shared read-only.
struct HistogramLayout {
    int32_t low = 1;
    int32_t high = 500;
    int32_t bin_count = 499;
    int32_t log = 1;
    std::vector<int32_t> bounds;
    // Bin of every depth from 0 to high. Wider than the bin count needs so
    // that any accepted layout fits.
    std::vector<int32_t> lookup;

    // The layout of the options; throws InvalidArgument (prefixed by algo)
    // for parameters that cannot give bounds rising strictly from 0 to high.
    static HistogramLayout make(const std::string& algo, int32_t low, int32_t high, int32_t binCount, bool logScale);

    size_t bins() const { return bounds.size(); }
    int32_t binOf(int64_t depth) const
    {
        if (depth < 0) return 0;
        if (depth >= high) return static_cast<int32_t>(bounds.size()) - 1;
        return lookup[static_cast<size_t>(depth)];
    }
};

struct DepthHistogram {
    std::vector<int64_t> bins; // empty until first use
    int64_t count = 0;
    const HistogramLayout* layout = nullptr;

    void start(const HistogramLayout* l)
    {
        layout = l;
        bins.assign(l->bins(), 0);
    }
    void add(int64_t depth)
    {
        bins[static_cast<size_t>(layout->binOf(depth))] += 1;
        count += 1;
    }
    // Adds other's bins and count (takes them over when this one is unused).
    void add(const DepthHistogram& other);

    // The exclusive upper bound of the bin holding quantile q ("%d"), ">high"
    // in the last bin, "1" without a layout.
    std::string quantileLabel(double q) const;
    // The bin holding the median itself (0 when empty).
    int32_t medianBin() const;
    // Percentage of the values at or above the lower bound of t's bin; 0
    // when empty.
    double percentAbove(int32_t t) const;
};

struct KeyStats {
    DepthHistogram histogram;
    int64_t total = 0;

    void add(int64_t depth)
    {
        histogram.add(depth);
        total += depth;
    }
    void add(const KeyStats& other)
    {
        histogram.add(other.histogram);
        total += other.total;
    }
};

// Statistics over counted loci. The keys of a partition are held in key
// order, the order of CoverageMetrics' key table for that partition.
struct CoverageAccumulator {
    int64_t loci = 0;
    int64_t totalDepth = 0;
    std::map<int32_t, std::vector<KeyStats>> keyStats;
    // Element k-1: histogram of the k-th largest key depth at each locus.
    std::map<int32_t, std::vector<DepthHistogram>> rankHistograms;

    void add(const CoverageAccumulator& other);
    void clear()
    {
        loci = 0;
        totalDepth = 0;
        keyStats.clear();
        rankHistograms.clear();
    }
};

struct GeneCoverage {
    CoverageAccumulator accumulator;
    std::string name;
};

// total / count + 1e-12, or 0 when total is 0 (the means of every table).
inline double coverageMean(int64_t total, int64_t count)
{
    if (total == 0) return 0.0;
    return static_cast<double>(total) / static_cast<double>(count) + 1e-12;
}
