/*
 * Turns the quality strings of primary records into two reports: summed qualities per cycle,
 * printed as means, and a count per quality value. One filter decides which reads enter either
 * metric. handleRead and merge only add to counters, and the means are formed when the rows are
 * printed, so merged shards weigh by their base counts. Each algo adds a collecting factory first
 * and an original-quality one second, which sets the order of the sections.
 */
#include "algo/metrics/QualityMetrics.h"

#include <algorithm>
#include <memory>
#include <typeinfo>

#include "readdata/reads/Read.h"

namespace {

// Secondary and supplementary records repeat bases of a primary one.
bool selected(const Read* read, bool alignedOnly, bool pfOnly)
{
    // The flag bits are those of SAM: 0x200 fails quality checks, 0x100 is secondary, 0x800
    // supplementary and 0x4 unmapped. An unmapped read passes when alignedOnly is false.
    if (pfOnly && (read->flag & 0x200)) return false;
    if (read->flag & (0x100 | 0x800)) return false;
    if (alignedOnly && (read->flag & 0x4)) return false;
    return true;
}

// A null name closes an option table, so this one holds no options at all.
const OptionSpec kNoOptions[] = {{nullptr, 0, 0, nullptr}};

} // namespace

// ---- mean quality by cycle --------------------------------------------------------

ReadMetrics* MeanQualityByCycleMetricBuilder::create() const
{
    return new MeanQualityByCycleMetric(*this);
}

void MeanQualityByCycleMetric::grow(size_t cycles)
{
    if (firstSums_.size() >= cycles) return;
    // All four vectors grow together, so they share one length; merge and getTextOutputs rely on
    // it when they index all of them by the size of firstSums_.
    firstSums_.resize(cycles, 0);
    secondSums_.resize(cycles, 0);
    firstCounts_.resize(cycles, 0);
    secondCounts_.resize(cycles, 0);
}

void MeanQualityByCycleMetric::handleRead(Read* read, std::string_view, uint32_t)
{
    if (!selected(read, flags_.alignedOnly, flags_.pfOnly)) return;
    // Counted before the two returns below, so reads without qualities and reads seen by the
    // original-quality variant still raise the read count.
    ++readCount_;
    if (flags_.originalQuals) return;
    if (!read->hasQualities()) return;
    const int32_t length = read->l_qseq;
    // Must come before the data() pointers are taken, since a resize can move the storage.
    grow(static_cast<size_t>(length));
    const auto* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
    // Both bits are needed: paired (0x1) and second of pair (0x80). Unpaired reads share the first
    // tables with first reads.
    const bool second = (read->flag & 0x81) == 0x81;
    double* sums = second ? secondSums_.data() : firstSums_.data();
    int64_t* counts = second ? secondCounts_.data() : firstCounts_.data();
    // Reverse-strand records store their qualities in reference order, the opposite of sequencing
    // order. With length 100, element 0 comes from the last cycle and goes to index 99.
    if (read->flag & 0x10) {
        for (int32_t i = 0; i < length; ++i) {
            sums[length - 1 - i] += quals[i];
            ++counts[length - 1 - i];
        }
    } else {
        for (int32_t i = 0; i < length; ++i) {
            sums[i] += quals[i];
            ++counts[i];
        }
    }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other)
{
    const auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
    readCount_ += o.readCount_;
    // Shards may have seen different read lengths: this makes room for a longer other, while a
    // shorter one adds to the leading cycles only.
    grow(o.firstSums_.size());
    for (size_t c = 0; c < o.firstSums_.size(); ++c) {
        firstSums_[c] += o.firstSums_[c];
        secondSums_[c] += o.secondSums_[c];
        firstCounts_[c] += o.firstCounts_[c];
        secondCounts_[c] += o.secondCounts_[c];
    }
}

void MeanQualityByCycleMetric::reset()
{
    firstSums_.clear();
    secondSums_.clear();
    firstCounts_.clear();
    secondCounts_.clear();
    readCount_ = 0;
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, flags_.originalQuals ? "" : "CYCLE\tMEAN_QUALITY");
}

void MeanQualityByCycleMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const
{
    lines.assign(1, {});
    std::vector<std::string>& rows = lines[0];
    const size_t n = firstSums_.size();
    auto block = [&](const std::vector<double>& sums, const std::vector<int64_t>& counts, size_t offset) {
        for (size_t c = 0; c < n; ++c) {
            std::string row;
            appendf(row, "%d\t", static_cast<int>(offset + c + 1));
            // A cycle that no read of the block reached is 0 / 0: "nan".
            appendRatio(row, sums[c] / static_cast<double>(counts[c]));
            rows.push_back(std::move(row));
        }
    };
    block(firstSums_, firstCounts_, 0);
    // The second block is left out when no second read was counted. Its numbering continues after
    // n, the longest read of either end: with n = 100, cycle 1 of the second reads prints as 101.
    if (std::any_of(secondCounts_.begin(), secondCounts_.end(), [](int64_t v) { return v > 0; }))
        block(secondSums_, secondCounts_, n);
}

// ---- quality distribution ---------------------------------------------------------

ReadMetrics* QualityDistributionMetricBuilder::create() const
{
    return new QualityDistributionMetric(*this);
}

void QualityDistributionMetric::handleRead(Read* read, std::string_view, uint32_t)
{
    if (!selected(read, flags_.alignedOnly, flags_.pfOnly)) return;
    // Returns before the count, so the original-quality variant reports a read count of 0.
    if (flags_.originalQuals) return;
    ++readCount_;
    if (!read->hasQualities()) return;
    const int32_t length = read->l_qseq;
    const auto* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
    // A null pointer here switches off the no-call test in the loop.
    const char* bases = flags_.includeNoCalls ? nullptr : read->getBases();
    for (int32_t i = 0; i < length; ++i) {
        if (bases && (bases[i] == '.' || bases[i] == 'N' || bases[i] == 'n')) continue;
        // Base i goes to lane i % 4, so bases 0 and 4 share a lane. A quality of 128 or more has
        // no slot, and the test keeps the index inside the table.
        if (quals[i] < kQualities) ++counts_[static_cast<size_t>(i % kLanes)][quals[i]];
    }
}

// q is used as an index without a check and must lie in 0 to 127.
int64_t QualityDistributionMetric::count(int q) const
{
    int64_t n = 0;
    for (const auto& lane : counts_) n += lane[static_cast<size_t>(q)];
    return n;
}

void QualityDistributionMetric::merge(const ReadMetrics& other)
{
    const auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
    readCount_ += o.readCount_;
    for (size_t l = 0; l < counts_.size(); ++l)
        for (size_t q = 0; q < kQualities; ++q) counts_[l][q] += o.counts_[l][q];
}

void QualityDistributionMetric::reset()
{
    for (auto& lane : counts_) lane.fill(0);
    readCount_ = 0;
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, flags_.originalQuals ? "" : "QUALITY\tCOUNT_OF_Q");
}

void QualityDistributionMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const
{
    lines.assign(1, {});
    if (flags_.originalQuals) return;
    for (int q = 0; q < kQualities; ++q) {
        const int64_t n = count(q);
        // Only qualities that occur get a row, so the QUALITY column can have gaps.
        if (n == 0) continue;
        std::string row;
        appendf(row, "%lu\t%ld", static_cast<unsigned long>(q), static_cast<long>(n));
        lines[0].push_back(std::move(row));
    }
}

// ---- the algos --------------------------------------------------------------------

MeanQualityByCycle::MeanQualityByCycle(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv)
{
    Setup setup;
    setup.options = kNoOptions;
    setup.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s mq_metrics.txt\n\n";
    // In help mode setUp returns false and no factory is added. The handler is empty because the
    // table has no option to report.
    if (!setUp(argc, argv, setup, [](const std::string&, const char*) {})) return;
    // Both factories keep unmapped reads and leave out QC-fail ones. The second yields an empty
    // title and no rows.
    addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(false, true, false));
    addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(false, true, true));
}

QualDistribution::QualDistribution(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv)
{
    Setup setup;
    setup.options = kNoOptions;
    setup.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s qd_metrics.txt\n\n";
    if (!setUp(argc, argv, setup, [](const std::string&, const char*) {})) return;
    // The third argument, includeNoCalls, is false, so the distribution leaves out no-call bases.
    addFactory(std::make_unique<QualityDistributionMetricBuilder>(false, true, false, false));
    addFactory(std::make_unique<QualityDistributionMetricBuilder>(false, true, false, true));
}

PEL_REGISTER_ALGO(MeanQualityByCycle, "MeanQualityByCycle", "Metrics");
PEL_REGISTER_ALGO(QualDistribution, "QualDistribution", "Metrics");
