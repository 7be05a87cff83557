// The summary tables of CoverageMetrics: interval rows as each interval
// closes, and the sample, cumulative, interval-statistics and gene tables at
// the end of the run.
#include <algorithm>
#include <functional>

#include "algo/metrics/coverage/CoverageMetrics.h"
#include "base/Error.h"
#include "readdata/ref/RefSeq.h"

// Names the cells writeKeyCells prints, five per key and then one per threshold in option order;
// change both together or the columns shift.
void CoverageMetrics::writeKeyColumns(TableFile& out, const PartitionKeys& table) const
{
    for (const std::string& n : table.keyNames) {
        const char* k = n.c_str();
        out.printf("\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3", k, k, k, k, k);
        for (int32_t t : covThresholds) out.printf("\t%s_%%_above_%d", k, t);
    }
}

// The caller picks loci as the divisor of the mean, while quantiles and percentages rest on the
// histogram's own count. The added 1e-12 tips exact ties upward when printing: 1 locus of 16 is
// 6.25% and prints as 6.3, not 6.2.
void CoverageMetrics::writeKeyCells(TableFile& out, const KeyStats& key, int64_t loci) const
{
    const DepthHistogram& h = key.histogram;
    out.printf("\t%ld\t%.2f\t%s\t%s\t%s", static_cast<long>(key.total), coverageMean(key.total, loci),
               h.quantileLabel(0.25).c_str(), h.quantileLabel(0.5).c_str(), h.quantileLabel(0.75).c_str());
    for (int32_t t : covThresholds) out.printf("\t%.1f", h.percentAbove(t) + 1e-12);
}

// Takes the totals of one closed interval and feeds three places: the median ranks for
// writeIntervalStatistics, a row of the interval table, and the genes for writeGeneSummary. The
// last step adds the whole accumulator, so it stands outside the loop over partitions; inside it,
// the same loci would be added once per partition.
void CoverageMetrics::flushInterval(const Locus& interval, const CoverageAccumulator& acc)
{
    const size_t n = layout.bins();
    for (const auto& [mask, keys] : acc.keyStats) {
        std::vector<DepthHistogram>& medians = intervalMedians_[mask];
        if (medians.empty()) {
            medians.resize(keys.size());
            // Each histogram keeps the address of the member layout, so layout must not be
            // replaced once intervals are being flushed.
            for (DepthHistogram& h : medians) h.start(&layout);
        }
        std::vector<int32_t> bins;
        for (const KeyStats& key : keys) bins.push_back(key.histogram.medianBin());
        // Sorting from high to low turns keys into ranks: median bins 4, 7, 2 become 7, 4, 2, so
        // rank 0 counts bin 7, rank 1 bin 4 and rank 2 bin 2. Which key held which rank is lost,
        // as the table needs only how many keys reach a depth.
        std::sort(bins.begin(), bins.end(), std::greater<>());
        for (size_t k = 0; k < bins.size() && k < medians.size(); ++k) {
            medians[k].bins[std::min(static_cast<size_t>(bins[k]), n - 1)] += 1;
            medians[k].count += 1;
        }
        if (omitIntervalStat) continue;
        std::unique_ptr<TableFile>& out = intervalSummaries_[mask];
        const PartitionKeys& table = keysOf(mask);
        // The first interval of a partition opens its table and writes the header. The table then
        // stays in intervalSummaries_, so later intervals append rows in the order they close.
        if (!out) {
            out = std::make_unique<TableFile>(name, tableFileName(mask, "interval_summary"));
            out->printf("Target\ttotal_coverage\taverage_coverage");
            writeKeyColumns(*out, table);
            out->printf("\n");
        }
        // Only the start is shifted, from 0-based to 1-based: start 99 and end 200 print as
        // 100-200.
        out->printf("%s:%u-%u\t%ld\t%.2f", interval.contig, interval.start + 1, interval.end,
                    static_cast<long>(acc.totalDepth),
                    static_cast<double>(acc.totalDepth) / static_cast<double>(acc.loci) + 1e-12);
        for (const KeyStats& key : keys) writeKeyCells(*out, key, acc.loci);
        out->printf("\n");
    }
    if (!geneList_) return;
    std::vector<GeneList::Gene*> found;
    geneList_->findTranscripts(interval.contig, static_cast<int>(interval.start), static_cast<int>(interval.end),
                               found, overlappingTranscriptCountMultiple);
    if (found.empty()) {
        // Slot 0 collects the intervals that match no transcript, which is why a gene's own slot
        // is its index + 1.
        genes_[0].accumulator.add(acc);
        return;
    }
    // An interval that matches several genes is added in full to each, so the gene rows can add up
    // to more than the run's total.
    for (const GeneList::Gene* gene : found) genes_[static_cast<size_t>(gene->index) + 1].accumulator.add(acc);
}

void CoverageMetrics::writeIntervalStatistics()
{
    if (omitIntervalStat) return;
    for (const auto& [mask, medians] : intervalMedians_) {
        auto out = std::make_unique<TableFile>(name, tableFileName(mask, "interval_statistics"));
        for (int32_t b : layout.bounds) out->printf("\tdepth>=%d", b);
        out->printf("\n");
        for (size_t k = 0; k < medians.size(); ++k) {
            out->printf("At_least_%lu_samples", static_cast<unsigned long>(k + 1));
            const std::vector<int64_t>& bins = medians[k].bins;
            std::vector<int64_t> tail(bins.size() + 1, 0);
            // Summing from the last bin down gives the number of intervals at or above each bound:
            // bins 1, 0, 2 become 3, 2, 2. The extra zero at the end spares the last bin a special
            // case. As the ranks are sorted, row k + 1 counts the intervals where at least k + 1
            // keys have their median there.
            for (size_t j = bins.size(); j-- > 0;) tail[j] = tail[j + 1] + bins[j];
            for (size_t j = 0; j < bins.size(); ++j) out->printf("\t%ld", static_cast<long>(tail[j]));
            out->printf("\n");
        }
        keep(std::move(out));
    }
}

// The outer loop runs over genes, so the tables of all partitions are open side by side and are
// kept only after the last gene. A gene without key statistics gets no row.
void CoverageMetrics::writeGeneSummary()
{
    if (!geneList_) return;
    std::map<int32_t, std::unique_ptr<TableFile>> files;
    for (const GeneCoverage& gene : genes_) {
        const CoverageAccumulator& acc = gene.accumulator;
        for (const auto& [mask, keys] : acc.keyStats) {
            std::unique_ptr<TableFile>& out = files[mask];
            if (!out) {
                out = std::make_unique<TableFile>(name, tableFileName(mask, "gene_summary"));
                out->printf("Gene\ttotal_coverage\taverage_coverage");
                writeKeyColumns(*out, keysOf(mask));
                out->printf("\n");
            }
            out->printf("%s\t%ld\t%.2f", gene.name.c_str(), static_cast<long>(acc.totalDepth),
                        coverageMean(acc.totalDepth, acc.loci));
            // The divisor here is the key's own number of counted depths, while the gene's average
            // above uses the accumulator's loci.
            for (const KeyStats& key : keys) writeKeyCells(*out, key, key.histogram.count);
            out->printf("\n");
        }
    }
    for (auto& [mask, out] : files) keep(std::move(out));
}

void CoverageMetrics::writeSampleSummary()
{
    if (omitSampleStat) return;
    // One divisor for every key: the loci of the whole run, including those where a key has depth
    // 0.
    const int64_t L = runAcc_.loci;
    for (const auto& [mask, keys] : runAcc_.keyStats) {
        const PartitionKeys& table = keysOf(mask);
        auto out = std::make_unique<TableFile>(name, tableFileName(mask, "summary"));
        out->printf("sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3");
        for (int32_t t : covThresholds) out->printf("\t%%_bases_above_%d", t);
        out->printf("\n");
        for (size_t k = 0; k < keys.size(); ++k) {
            out->printf("%s", table.keyNames[k].c_str());
            writeKeyCells(*out, keys[k], L);
            out->printf("\n");
        }
        out->printf("%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", static_cast<long>(runAcc_.totalDepth),
                    static_cast<double>(runAcc_.totalDepth) / static_cast<double>(L) + 1e-12);
        keep(std::move(out));
    }
}

void CoverageMetrics::writeSampleStatistics()
{
    if (omitSampleStat) return;
    const std::vector<int32_t>& b = layout.bounds;
    for (const auto& [mask, keys] : runAcc_.keyStats) {
        const PartitionKeys& table = keysOf(mask);
        auto out = std::make_unique<TableFile>(name, tableFileName(mask, "statistics"));
        out->printf("Source_of_reads");
        // Bounds 0, 1, 3 give "from_0_to_1)", "from_1_to_3)" and "from_3_to_inf": one column per
        // bin, with the upper end excluded, matching the raw bin counts below.
        for (size_t j = 1; j < b.size(); ++j) out->printf("\tfrom_%d_to_%d)", b[j - 1], b[j]);
        out->printf("\tfrom_%d_to_inf\n", b.back());
        for (size_t k = 0; k < keys.size(); ++k) {
            out->printf("sample_%s", table.keyNames[k].c_str());
            for (int64_t v : keys[k].histogram.bins) out->printf("\t%ld", static_cast<long>(v));
            out->printf("\n");
        }
        keep(std::move(out));
    }
}

namespace {
// tail[j] = sum of bins j..n-1.
void tailSums(const std::vector<int64_t>& bins, std::vector<int64_t>& tail)
{
    tail.assign(bins.size() + 1, 0);
    for (size_t j = bins.size(); j-- > 0;) tail[j] = tail[j + 1] + bins[j];
}
} // namespace

// Writes two views of the same idea. The counts table goes by rank: the k-th largest depth reaches
// a bound exactly when at least k keys do, so its tail sum is the number of such loci. The
// proportions table goes by key and drops the ranks.
void CoverageMetrics::writeCumulativeCoverage()
{
    if (omitLocusStat) return;
    std::vector<int64_t> tail;
    for (const auto& [mask, ranks] : runAcc_.rankHistograms) {
        auto out = std::make_unique<TableFile>(name, tableFileName(mask, "cumulative_coverage_counts"));
        for (int32_t b : layout.bounds) out->printf("\tgte_%d", b);
        out->printf("\n");
        for (size_t k = 0; k < ranks.size(); ++k) {
            out->printf("NSamples_%lu", static_cast<unsigned long>(k + 1));
            tailSums(ranks[k].bins, tail);
            for (size_t j = 0; j < ranks[k].bins.size(); ++j) out->printf("\t%ld", static_cast<long>(tail[j]));
            out->printf("\n");
        }
        keep(std::move(out));
    }
    for (const auto& [mask, keys] : runAcc_.keyStats) {
        const PartitionKeys& table = keysOf(mask);
        auto out = std::make_unique<TableFile>(name, tableFileName(mask, "cumulative_coverage_proportions"));
        for (int32_t b : layout.bounds) out->printf("\tgte_%d", b);
        out->printf("\n");
        for (size_t k = 0; k < keys.size(); ++k) {
            out->printf("%s", table.keyNames[k].c_str());
            tailSums(keys[k].histogram.bins, tail);
            for (size_t j = 0; j < keys[k].histogram.bins.size(); ++j)
                out->printf("\t%.2f", tail[0] ? static_cast<double>(tail[j]) / static_cast<double>(tail[0]) : 0.0);
            out->printf("\n");
        }
        keep(std::move(out));
    }
}
