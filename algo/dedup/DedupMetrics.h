#pragma once

// What duplicate marking counts per library and how it reports it: the
// duplication metrics table with its library-size estimate, and the partial
// counters file that sharded runs write instead, added back together by
// the merge run.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The fifteen per-library counters, in file order.
struct DedupCounters {
    enum Index {
        kChimericPaired,
        kDuped,
        kDupedChimericPaired,
        kDupedPaired,
        kDupedUnpaired,
        kIsizeErrors,
        kOpticalDup,
        kPaired,
        kReads,
        kRErrors,
        kSecondarySupplementary,
        kUErrors,
        kUnmapped,
        kUnpaired,
        kQcfail,
        kCount
    };
    static const char* const kNames[kCount];
    // The index of a counter name, -1 for any other.
    static int find(const std::string& name);

    std::array<int64_t, kCount> v{};
    int64_t& operator[](Index i) { return v[i]; }
    int64_t operator[](Index i) const { return v[i]; }
    DedupCounters& operator+=(const DedupCounters& o);
};

// A histogram of values in bins of binsize from min; values above max go to
// the last bin.
class LocusStat {
public:
    LocusStat(double binsize = 1.0, double min = 1.0, double max = 2147483647.0)
        : binsize(binsize), min(min), max(max), largest(min)
    {
    }
    void add(double value);
    LocusStat& operator+=(const LocusStat& other);
    void reset();

    std::vector<int32_t> bins;
    double binsize;
    double min;
    double max;
    double largest; // the largest value seen
};

// The library size, as a count of pairs, that explains `unique` distinct
// pairs among `pairs`: 0 when there are no duplicates, -1 (with a line on
// standard error) when the root is not bracketed.
int64_t estimateLibrarySize(int64_t pairs, int64_t unique);

// The metrics table (or, in sharded runs, the partial counters file) of
// the libraries. The file appears whole or not at all; RuntimeError on failure.
void writeDedupMetrics(const std::vector<DedupCounters>& counters, const std::vector<std::string>& libraries,
                       const std::string& path, bool sharded, const std::string& commandLine);

// Adds the counters of partial counters files into counters; libraries
// takes the names of the first file when it is empty. InvalidArgument for a
// file that cannot be opened or read (counters of earlier lines stay added).
void mergePartialMetrics(const std::vector<std::string>& paths, std::vector<DedupCounters>& counters,
                         std::vector<std::string>& libraries);
