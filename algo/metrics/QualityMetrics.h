#pragma once

// Base-quality metrics: the mean quality at every sequencing cycle
// (MeanQualityByCycle) and how many bases carry each quality value
// (QualDistribution). Each algo also has an original-quality variant that
// collects nothing, so that each file ends with an empty section.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "algo/metrics/ReadMetricsAlgo.h"

class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
public:
    MeanQualityByCycleMetricBuilder(bool alignedOnly, bool pfOnly, bool originalQuals)
        : alignedOnly(alignedOnly), pfOnly(pfOnly), originalQuals(originalQuals)
    {
    }
    ReadMetrics* create() const override;

    bool alignedOnly;   // leave out unmapped reads
    bool pfOnly;        // leave out QC-fail reads
    bool originalQuals; // the variant that collects nothing
};

class MeanQualityByCycleMetric : public ReadMetrics {
public:
    explicit MeanQualityByCycleMetric(const MeanQualityByCycleMetricBuilder& flags) : flags_(flags) {}

    void handleRead(Read* read, std::string_view ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return readCount_; }

private:
    void grow(size_t cycles);

    const MeanQualityByCycleMetricBuilder& flags_;
    // Per cycle (element c - 1 for cycle c): sums and base counts of the
    // reads other than second reads of pairs, and of second reads.
    std::vector<double> firstSums_, secondSums_;
    std::vector<int64_t> firstCounts_, secondCounts_;
    int64_t readCount_ = 0;
};

class QualityDistributionMetricBuilder : public ReadMetricsFactory {
public:
    QualityDistributionMetricBuilder(bool alignedOnly, bool pfOnly, bool includeNoCalls, bool originalQuals)
        : alignedOnly(alignedOnly), pfOnly(pfOnly), includeNoCalls(includeNoCalls), originalQuals(originalQuals)
    {
    }
    ReadMetrics* create() const override;

    bool alignedOnly;
    bool pfOnly;
    bool includeNoCalls; // count N bases too
    bool originalQuals;  // the variant that collects nothing
};

class QualityDistributionMetric : public ReadMetrics {
public:
    static constexpr int kQualities = 128;

    explicit QualityDistributionMetric(const QualityDistributionMetricBuilder& flags) : flags_(flags) {}

    void handleRead(Read* read, std::string_view ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return readCount_; }

    // Bases at quality q (qualities of 128 and above and the reads without
    // qualities are not counted).
    int64_t count(int q) const;

private:
    // Four tables for consecutive bases, summed when read: a run of equal
    // qualities then does not wait on one counter's previous increment.
    static constexpr int kLanes = 4;
    const QualityDistributionMetricBuilder& flags_;
    std::array<std::array<int64_t, kQualities>, kLanes> counts_{};
    int64_t readCount_ = 0;
};

// --algo MeanQualityByCycle mq_metrics.txt
class MeanQualityByCycle : public ReadMetricsAlgo {
public:
    MeanQualityByCycle(const AlgoContext& ctx, int argc, char** argv);
};

// --algo QualDistribution qd_metrics.txt
class QualDistribution : public ReadMetricsAlgo {
public:
    QualDistribution(const AlgoContext& ctx, int argc, char** argv);
};
