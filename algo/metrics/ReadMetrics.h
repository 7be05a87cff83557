#pragma once

// The contract of one metric object of the read metrics, and of the factory
// that holds a metric's parameters and makes its objects.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/StringUtil.h"

class Read;

// Accounts reads one at a time, merges with another object of its class and
// prints itself as titled sections of tab-separated rows (lines carry no
// terminator). One thread uses an object at a time.
class ReadMetrics {
public:
    virtual ~ReadMetrics() = default;
    ReadMetrics() = default;
    ReadMetrics(const ReadMetrics&) = delete;
    ReadMetrics& operator=(const ReadMetrics&) = delete;

    // ref[0] is the reference base at refStart of the read's contig; the
    // bytes run to the largest end of the reads of the batch (0 past the
    // contig's end, or for reads without coordinates).
    virtual void handleRead(Read* read, std::string_view ref, uint32_t refStart) = 0;
    // What the frame calls for every read; mate is the read's overlapping
    // mate of the same batch, or null. Metrics that ignore the mate keep this.
    virtual void addReadInTarget(Read* read, Read* mate, std::string_view ref, uint32_t refStart)
    {
        (void)mate;
        handleRead(read, ref, refStart);
    }
    // Adds another object's counters; it must be of the same class
    // (std::bad_cast otherwise).
    virtual void merge(const ReadMetrics& other) = 0;
    // Back to the state at creation.
    virtual void reset() = 0;
    // Computes the values the rows print; called once, after all merges.
    virtual void finalize() {}
    virtual int32_t getNumTypes() const { return 1; }
    // One title line per section (replaces the list).
    virtual void getTitles(std::vector<std::string>& titles) const = 0;
    // One list of rows per section (replaces the list).
    virtual void getTextOutputs(std::vector<std::vector<std::string>>& lines) const = 0;
    virtual int64_t getReadCount() const = 0;
    // True when addReadInTarget looks at the mate: the frame then pairs the
    // overlapping mates of every batch.
    virtual bool usesMate() const { return false; }
};

// Holds a metric's parameters, which the objects it makes refer to: a
// factory outlives its objects. Read by every walker without locks and never
// changed after construction.
class ReadMetricsFactory {
public:
    virtual ~ReadMetricsFactory() = default;
    ReadMetricsFactory() = default;
    ReadMetricsFactory(const ReadMetricsFactory&) = delete;
    ReadMetricsFactory& operator=(const ReadMetricsFactory&) = delete;

    virtual ReadMetrics* create() const = 0;
};

// ---- row formatting ----------------------------------------------------------

// A ratio as "%lf" does it (six decimals), but a not-a-number value as
// "nan" whatever its sign: 0 / 0 has the sign bit set on this platform.
void appendRatio(std::string& out, double value);
