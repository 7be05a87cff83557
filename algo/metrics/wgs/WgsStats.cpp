// Derived statistics of WgsMetricsAlgo: coverage moments, histogram
// medians, exclusion and coverage fractions, and the theoretical het-SNP
// sensitivity, which follows the reference tool's draws exactly so that
// both give the same number.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/metrics/wgs/WgsMetrics.h"
#include "base/JavaRandom.h"

namespace {

// Depths beyond this never enter the sensitivity estimate.
constexpr size_t kMaxSensitivityDepth = 1001;
constexpr int kQualityAttempts = 600;
constexpr double kLog10Of2 = 0.3010299956639812;

// Grows the target first, since shards can bring base-quality histograms of different lengths. A
// longer target keeps its tail.
template <class V>
void addVector(std::vector<V>& into, const std::vector<V>& from)
{
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) into[i] += from[i];
}

std::vector<std::pair<double, int64_t>> asPairs(const std::vector<int64_t>& hist)
{
    std::vector<std::pair<double, int64_t>> out;
    out.reserve(hist.size());
    for (size_t i = 0; i < hist.size(); ++i) out.emplace_back(static_cast<double>(i), hist[i]);
    return out;
}

// The general conversion with five significant digits, as a stream prints
// a double at precision 5; NaN without the sign printf would give it.
void appendValue(std::string& s, double v)
{
    if (std::isnan(v)) {
        s += "nan";
        return;
    }
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%.5g", v);
    s.append(buf, static_cast<size_t>(n));
}

} // namespace

void WgsStatistics::clear()
{
    *this = WgsStatistics();
}

// Has to run before deriveWgsStatistics, which turns excluded and coverage from counts into
// fractions that can no longer be summed.
void WgsStatistics::add(const WgsStatistics& other)
{
    territory += other.territory;
    for (int i = 0; i < kExclusions; ++i) excluded[i] += other.excluded[i];
    for (int i = 0; i < kThresholds; ++i) coverage[i] += other.coverage[i];
    addVector(baseQual, other.baseQual);
    addVector(unfiltered, other.unfiltered);
    addVector(highQuality, other.highQuality);
}

uint64_t sensitivityTableBytes(int32_t coverageCap, int32_t sampleSize)
{
    if (sampleSize <= 0 || coverageCap < 0) return 0;
    const uint64_t depths = std::min<uint64_t>(static_cast<uint64_t>(coverageCap) + 1, kMaxSensitivityDepth);
    return depths * static_cast<uint64_t>(sampleSize) * sizeof(int32_t);
}

// Sums over each depth d and each number l of variant reads the chance of that depth, times the
// binomial chance of l out of d at one half, times the share of samples whose l qualities reach
// the threshold for d. qualityProb must hold a positive entry, because its maximum is a divisor
// and its length bounds the draw.
double theoreticalSensitivity(const std::vector<double>& qualityProb, const std::vector<double>& depthProb,
                              int32_t sampleSize, double logOdds)
{
    const size_t depths = std::min(depthProb.size(), kMaxSensitivityDepth);
    if (depths == 0) return 0;
    double max = 0;
    for (double q : qualityProb) max = std::max(max, q);
    std::vector<double> weight(qualityProb.size());
    for (size_t i = 0; i < qualityProb.size(); ++i) weight[i] = qualityProb[i] / max;

    JavaUtil::Random rng(51);
    const double entries = static_cast<double>(weight.size());
    // Rejection sampling: a bin is picked uniformly and kept with a probability equal to its
    // weight; when all tries fail the quality is 0. With 127 bins a first number of 0.25 picks bin
    // 31. Empty bins at the end still take part, so changing the histogram's length changes the
    // result.
    auto drawQuality = [&]() -> int32_t {
        for (int attempt = 0; attempt < kQualityAttempts; ++attempt) {
            const auto k = static_cast<size_t>(rng.nextDouble() * entries);
            if (weight[k] > rng.nextDouble()) return static_cast<int32_t>(k);
        }
        return 0;
    };

    const size_t samples = sampleSize > 0 ? static_cast<size_t>(sampleSize) : 0;
    // sums[j * samples + s]: sample s's sum of j drawn qualities.
    std::vector<int32_t> sums(depths * samples);
    for (size_t s = 0; s < samples; ++s) {
        int32_t r = 0;
        for (size_t j = 0; j < depths; ++j) {
            // Stored before the draw, so row 0 is zero. With three depths, draws of 30, 20 and 35
            // store 0, 30 and 50; the last draw isn't stored but still advances the generator, so
            // dropping it would change the later samples.
            sums[j * samples + s] = r;
            r += drawQuality();
        }
    }

    std::vector<double> threshold(depths);
    // Each further read raises the bar by about 3.01. With log-odds 3, depth 0 needs 30 and depth
    // 10 needs 60.103.
    for (size_t k = 0; k < depths; ++k) threshold[k] = 10 * (static_cast<double>(k) * kLog10Of2 + logOdds);

    // detect[j * depths + k]: fraction of samples whose j qualities reach
    // threshold k.
    std::vector<double> detect(depths * depths, 0.0);
    for (size_t j = 0; j < depths && samples; ++j) {
        int32_t* row = sums.data() + j * samples;
        std::sort(row, row + samples);
        // Thresholds rise with k and the row is sorted, so one forward pass is enough: a sample
        // below threshold k is below the later ones too. Sums 10, 35, 40, 70 against 30, 33.01,
        // 36.02 give 0.75, 0.75, 0.5. Thresholds that no sample reaches keep 0.
        size_t k = 0, m = 0;
        while (m < samples) {
            if (threshold[k] > row[m]) {
                ++m;
            } else {
                detect[j * depths + k] = static_cast<double>(samples - m) / static_cast<double>(samples);
                if (++k == depths) break;
            }
        }
    }

    double result = 0;
    std::vector<double> previous, row;
    for (size_t d = 0; d < depths; ++d) {
        row.assign(d + 1, 0.0);
        row[0] = std::pow(0.5, static_cast<double>(d));
        // Binomial recurrence from the row of depth d - 1. For d = 2, previous is 0.5, 0.5, so the
        // middle entry is (2 * 0.5 / 1) * 0.5 = 0.5 between ends of 0.25.
        for (size_t l = 1; l + 1 <= d; ++l)
            row[l] = (static_cast<double>(d) * 0.5 / static_cast<double>(l)) * previous[l - 1];
        if (d >= 1) row[d] = row[0];
        for (size_t l = 0; l <= d; ++l) result += row[l] * depthProb[d] * detect[l * depths + d];
        previous.swap(row);
    }
    return result;
}

void deriveWgsStatistics(WgsStatistics& s, const WgsOptions& options)
{
    if (s.territory == 0) return;
    const std::vector<int64_t>& h = s.highQuality;
    int64_t n = 0;
    double weighted = 0;
    for (size_t d = 0; d < h.size(); ++d) {
        n += h[d];
        weighted += static_cast<double>(static_cast<int64_t>(d) * h[d]);
    }
    s.mean = n ? weighted / static_cast<double>(n) : 0;
    if (n > 1) {
        double sq = 0;
        for (size_t d = 0; d < h.size(); ++d) {
            const double dev = static_cast<double>(d) - s.mean;
            sq += static_cast<double>(h[d]) * dev * dev;
        }
        s.sd = std::sqrt(sq / static_cast<double>(n - 1));
    }
    s.median = histogramMedian(asPairs(h));
    std::vector<std::pair<double, int64_t>> deviations;
    // With a median of 3, depths 1 and 5 both deviate by 2, so their counts are joined before the
    // median is taken.
    for (size_t d = 0; d < h.size(); ++d) deviations.emplace_back(std::fabs(static_cast<double>(d) - s.median), h[d]);
    std::sort(deviations.begin(), deviations.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Equal deviations share one key.
    std::vector<std::pair<double, int64_t>> merged;
    for (const auto& e : deviations) {
        if (!merged.empty() && merged.back().first == e.first) merged.back().second += e.second;
        else merged.push_back(e);
    }
    s.mad = histogramMedian(merged);

    // Summed before the counts are overwritten by their shares. weighted is the number of bases
    // left after capping, so 900 kept and 100 excluded bases give a total share of 0.1. When both
    // are zero the shares are 0/0 and print as nan.
    double excluded = 0;
    for (double e : s.excluded) excluded += e;
    const auto bases = static_cast<uint64_t>(weighted);
    const double total = static_cast<double>(bases) + excluded;
    for (double& e : s.excluded) e /= total;
    s.excludedTotal = excluded / total;
    for (double& c : s.coverage) c /= static_cast<double>(s.territory);

    int64_t sumQ = 0, sumU = 0;
    for (int64_t c : s.baseQual) sumQ += c;
    for (int64_t c : s.unfiltered) sumU += c;
    // Without counted bases there is no quality distribution to draw from, and both sensitivity
    // fields stay 0.
    if (sumQ > 0 && sumU > 0) {
        std::vector<double> q(s.baseQual.size()), p(s.unfiltered.size());
        for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<double>(s.baseQual[i]) / static_cast<double>(sumQ);
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<double>(s.unfiltered[i]) / static_cast<double>(sumU);
        s.hetSnpSensitivity = theoreticalSensitivity(q, p, options.sampleSize, 3.0);
        // Phred scale: a sensitivity of 0.99 gives 20, and exactly 1 gives infinity.
        s.hetSnpQ = std::round(-10 * std::log10(1 - s.hetSnpSensitivity));
    }
}

std::string formatWgsMetrics(const WgsStatistics& s, const WgsOptions& options)
{
    std::string out =
        "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
        "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\tPCT_1X\tPCT_5X\tPCT_10X\t"
        "PCT_15X\tPCT_20X\tPCT_25X\tPCT_30X\tPCT_40X\tPCT_50X\tPCT_60X\tPCT_70X\tPCT_80X\tPCT_90X\tPCT_100X\t"
        "HET_SNP_SENSITIVITY\tHET_SNP_Q\t\n";
    out += std::to_string(s.territory);
    out += '\t';
    auto cell = [&](double v) {
        appendValue(out, v);
        out += '\t';
    };
    cell(s.mean);
    cell(s.sd);
    cell(s.median);
    cell(s.mad);
    // Follows the order of the Exclusion enum, which the PCT_EXC columns of the heading must
    // match.
    for (double e : s.excluded) cell(e);
    cell(s.excludedTotal);
    for (double c : s.coverage) cell(c);
    cell(s.hetSnpSensitivity);
    cell(s.hetSnpQ);
    out += "\n\n";
    out += options.baseQualHistogram ? "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t\n"
                                     : "coverage\thigh_quality_coverage_count\t\n";
    // The row number is the depth for the second column and the base quality for the third. The
    // depth histogram sets the number of rows, so rows past the end of baseQual print 0.
    for (size_t i = 0; i < s.highQuality.size(); ++i) {
        out += std::to_string(i);
        out += '\t';
        out += std::to_string(s.highQuality[i]);
        if (options.baseQualHistogram) {
            out += '\t';
            out += std::to_string(i < s.baseQual.size() ? s.baseQual[i] : 0);
        }
        out += '\n';
    }
    return out;
}
