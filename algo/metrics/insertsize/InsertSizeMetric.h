#pragma once

// Insert sizes of read pairs, counted once per pair through the read that is
// not first of pair, in one histogram per pair orientation (FR, TANDEM, RF).
// Orientations with enough pairs get a row of statistics (median, median
// absolute deviation, range, mean, deviation, the widths around the median
// that hold 10 % to 99 % of the pairs) and a column of the histogram, whose
// long tail is cut off first.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/HistogramMedian.h"
#include "algo/metrics/ReadMetrics.h"
#include "algo/metrics/ReadMetricsAlgo.h"

enum PairOrientation { FR = 0, TANDEM = 1, RF = 2 };

// Pair counts by insert size: a vector for the sizes most pairs have and an
// ordered map for the long tail, walked together in ascending order.
class InsertSizeHistogram {
public:
    static constexpr int64_t kDense = 4096;

    void add(int64_t size, int64_t count);
    void merge(const InsertSizeHistogram& other);
    int64_t count(int64_t size) const;
    bool empty() const { return total_ == 0; }
    int64_t total() const { return total_; }
    // Removes every size above cut.
    void trimAbove(int64_t cut);
    // f(size, count) for every size present, ascending.
    template <class F>
    void forEach(F&& f) const
    {
        for (size_t s = 0; s < dense_.size(); ++s)
            if (dense_[s]) f(static_cast<int64_t>(s), dense_[s]);
        for (const auto& [size, n] : tail_) f(size, n);
    }
    void clear();

private:
    std::vector<int64_t> dense_;
    std::map<int64_t, int64_t> tail_;
    int64_t total_ = 0;
};

struct InsertSizeStats {
    int64_t readPairs = 0;
    int32_t maxInsertSize = 0;
    int32_t minInsertSize = 0;
    double median = 0;
    double medianAbsoluteDeviation = 0;
    double mean = 0;
    double standardDeviation = 0;
    std::array<int64_t, 10> widths{}; // 10 % .. 90 %, then 99 %
};

class InsertSizeMetricBuilder : public ReadMetricsFactory {
public:
    InsertSizeMetricBuilder(double deviation, double minReadRatio, int32_t histWidth)
        : deviation(deviation), minReadRatio(minReadRatio), histWidth(histWidth)
    {
    }
    ReadMetrics* create() const override;

    double deviation;
    double minReadRatio;
    int32_t histWidth;
};

class InsertSizeMetric : public ReadMetrics {
public:
    explicit InsertSizeMetric(const InsertSizeMetricBuilder& params) : params_(params) {}

    void handleRead(Read* read, std::string_view ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int32_t getNumTypes() const override { return 2; }
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return total_; }

    const InsertSizeStats& stats(PairOrientation o) const { return stats_[o]; }

private:
    bool included(int o) const { return counts_[static_cast<size_t>(o)] > threshold_; }
    void computeStats(int o);

    const InsertSizeMetricBuilder& params_;
    std::array<InsertSizeHistogram, 3> hists_;
    std::array<int64_t, 3> counts_{};
    int64_t total_ = 0;
    int64_t threshold_ = 0;
    std::array<InsertSizeStats, 3> stats_{};
};

// "not a double >= 0.000000", "out of range [0.000000, 0.500000]", ...
std::string rangeDescription(double low, double high);

// --algo InsertSizeMetricAlgo [--deviation D] [--hist_width W] [--min_read_ratio R] is_metrics.txt
class InsertSizeMetricAlgo : public ReadMetricsAlgo {
public:
    InsertSizeMetricAlgo(const AlgoContext& ctx, int argc, char** argv);
};
