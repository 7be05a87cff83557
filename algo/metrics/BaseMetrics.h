#pragma once

// Base composition and yield: the share of A, C, G, T and other bases at
// every cycle of each read end (BaseDistributionByCycle), and the read and
// base counts with the bases at quality 20 and 30 or more and the
// quality-weighted yields (QualityYield).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "algo/metrics/ReadMetricsAlgo.h"

class BaseDistributionByCycleMetricsBuilder : public ReadMetricsFactory {
public:
    BaseDistributionByCycleMetricsBuilder(bool alignedOnly, bool pfOnly) : alignedOnly(alignedOnly), pfOnly(pfOnly) {}
    ReadMetrics* create() const override;

    bool alignedOnly; // aligned_reads_only
    bool pfOnly;      // pf_reads_only
};

class BaseDistributionByCycleMetrics : public ReadMetrics {
public:
    static constexpr int kClasses = 5; // A, C, G, T, other

    explicit BaseDistributionByCycleMetrics(const BaseDistributionByCycleMetricsBuilder& flags) : flags_(flags) {}

    void handleRead(Read* read, std::string_view ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return readCount_; }

private:
    void grow(size_t cycles);

    const BaseDistributionByCycleMetricsBuilder& flags_;
    // [end][class][cycle]; doubles as the percentages are made from them.
    std::array<std::array<std::vector<double>, kClasses>, 2> counts_;
    std::array<std::vector<int64_t>, 2> totals_; // [end][cycle]
    int64_t readCount_ = 0;
};

class QualityYieldMetricsBuilder : public ReadMetricsFactory {
public:
    QualityYieldMetricsBuilder(bool includeSecondary, bool includeSupplementary)
        : includeSecondary(includeSecondary), includeSupplementary(includeSupplementary)
    {
    }
    ReadMetrics* create() const override;

    bool includeSecondary;
    bool includeSupplementary;
};

class QualityYieldMetrics : public ReadMetrics {
public:
    explicit QualityYieldMetrics(const QualityYieldMetricsBuilder& flags) : flags_(flags) {}

    void handleRead(Read* read, std::string_view ref, uint32_t refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    void getTitles(std::vector<std::string>& titles) const override;
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
    int64_t getReadCount() const override { return totalReads; }

    int64_t totalReads = 0;
    int64_t pfReads = 0;
    int64_t readLength = 0; // set by finalize
    int64_t totalBases = 0;
    int64_t pfBases = 0;
    int64_t q20Bases = 0;
    int64_t pfQ20Bases = 0;
    int64_t q30Bases = 0;
    int64_t pfQ30Bases = 0;
    int64_t q20EquivalentYield = 0;   // summed qualities until finalize divides by 20
    int64_t pfQ20EquivalentYield = 0;

private:
    const QualityYieldMetricsBuilder& flags_;
};

// --algo BaseDistributionByCycle [--aligned_reads_only true|false] [--pf_reads_only true|false] bd_metrics.txt
class BaseDistributionByCycle : public ReadMetricsAlgo {
public:
    BaseDistributionByCycle(const AlgoContext& ctx, int argc, char** argv);
};

// --algo QualityYield [--include_secondary true|false] [--include_supplementary true|false] qy_metrics.txt
class QualityYield : public ReadMetricsAlgo {
public:
    QualityYield(const AlgoContext& ctx, int argc, char** argv);
};
