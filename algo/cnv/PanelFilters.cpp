/*
 * Turns a targets-by-samples matrix of read counts into centred log2 ratios, dropping rows and
 * columns with too little signal on the way. Dividing by column totals makes samples comparable,
 * dividing by row medians makes targets comparable, and the last stage filters, fills zeros, clips
 * and takes logarithms. All stages edit the one matrix in place, so row and column indexes are
 * valid only until the next removal. The matrix also carries stored medians with two validity
 * flags, and code that changes values must clear both or a later step may work from stale medians.
 */
#include "algo/cnv/PanelFilters.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "algo/cnv/pon/DebugLevel.h"
#include "base/Error.h"

namespace {

// Anything smaller in magnitude counts as a zero count.
constexpr double kZero = 1e-10;

bool isZero(double x) { return std::fabs(x) < kZero; }

// Three decimals; below 1, four significant digits.
double roundForMedian(double x)
{
    // Values below 1 are scaled up to the range 1 to 10 before rounding, since three plain
    // decimals would wipe out small fractions of a sample's total. 0.0123456 becomes 1.23456 with
    // scale 100, rounds to 1.235 and returns as 0.01235. The kZero test also keeps zero out of the
    // loop, where multiplying by ten would never reach 1.
    double scale = 1;
    if (x > kZero && x < 1)
        while (x < 1) {
            x *= 10;
            scale *= 10;
        }
    return std::round(x * 1000) / 1000 / scale;
}

const char* const kNoTargets = "All target probes are removed. Cannot perform CNV PoN creation. Exiting.";
const char* const kNoSamples = "All samples are removed. Cannot perform CNV PoN creation. Exiting.";

// Works from the highest index down, because removing a column shifts the ones after it. With {1,
// 3}, taking out 3 first leaves 1 where it was; the other way round, column 3 would already have
// moved to 2. The list must therefore be ascending.
void removeColumns(TargetWeightMatrix& m, const std::vector<int32_t>& ascending)
{
    for (auto it = ascending.rbegin(); it != ascending.rend(); ++it) m.removeColumn(*it);
}

} // namespace

void normalizeColumnTotals(TargetWeightMatrix& m)
{
    for (int32_t j = 0; j < m.nCols; ++j) {
        // Whole counts, as the totals were always taken, but in 64 bits so
        // that a sample with more than 2^31 reads on target cannot overflow.
        int64_t total = 0;
        // The sum is cut to an integer after each addition, so entries have to be whole counts:
        // 2.5 and 2.5 would total 4. Fractions from an earlier division would mostly add up to
        // nothing, so this step belongs before any other scaling.
        for (int32_t i = 0; i < m.nRows; ++i) total = int64_t(double(total) + m.rows[size_t(i)][size_t(j)]);
        // Float precision can round a total above 2^24 (16777217 divides as 16777216). The whole
        // column shares that divisor, so the proportions within a sample are not affected.
        const float divisor = float(total);
        if (divisor == 0) {
            std::fprintf(stderr, "Warning: sample %s has no read on any target; its counts stay zero.\n",
                         size_t(j) < m.sampleNames.size() ? m.sampleNames[size_t(j)].c_str() : "?");
            continue;
        }
        for (int32_t i = 0; i < m.nRows; ++i) m.rows[size_t(i)][size_t(j)] /= double(divisor);
    }
    m.rowMediansValid = m.colMediansValid = false;
}

std::vector<double> filterLowMedianTargets(TargetWeightMatrix& m, double percentile)
{
    for (auto& row : m.rows)
        for (double& x : row) x = roundForMedian(x);
    m.rowMediansValid = m.colMediansValid = false;
    m.computeMedians(TargetWeightMatrix::Medians::kAll);
    // The medians come from the rounded values, so the threshold and the medians compared with it
    // have the same precision.
    const double threshold = vectorPercentile(m.rowMedians, size_t(m.nRows), percentile);
    if (debugLevel) {
        std::fputs("Column medians: ", stderr);
        for (double c : m.colMedians) std::fprintf(stderr, "%g, ", c);
        std::fputc('\n', stderr);
        std::fprintf(stderr, "Removing targets with low medians (threshold = %g).\n", threshold);
    }
    std::vector<int32_t> low;
    for (int32_t i = 0; i < m.nRows; ++i) {
        const double med = m.rowMedians[size_t(i)];
        // The comparison is relative, so a median that differs from the threshold only by rounding
        // stays. With a threshold of 0.002, 0.00199999 is off by 5e-6 and is kept, while 0.0019 is
        // off by 0.05 and goes. A threshold of zero yields NaN or infinity here, and no target is
        // removed.
        if ((med - threshold) / threshold < -1e-5) {
            if (debugLevel >= 2) std::fprintf(stderr, "Remove target #%d with median = %g.\n", i, med);
            low.push_back(i);
        }
    }
    const unsigned long before = (unsigned long)m.nRows;
    if (!low.empty()) m.removeRows(low);
    std::fprintf(stderr, "Removed %lu out of %lu targets with low medians below threshold %g.\n",
                 (unsigned long)low.size(), before, threshold);
    if (m.nRows == 0) throw RuntimeError(kNoTargets);
    // Taken after the removal without recomputing, so factor i belongs to row i only if removeRows
    // moves the medians along with the rows. The copy has to precede the division below, which
    // changes what the medians would be.
    std::vector<double> factors(m.rowMedians.begin(), m.rowMedians.begin() + m.nRows);
    // A row whose median is zero is set to zero throughout, even where it had counts, rather than
    // divided into infinities or NaN. filterAndLogNormalize then sees it as a row of zeros.
    for (size_t i = 0; i < factors.size(); ++i)
        for (double& x : m.rows[i]) x = factors[i] == 0 ? 0.0 : x / factors[i];
    m.rowMediansValid = m.colMediansValid = false;
    return factors;
}

void filterAndLogNormalize(TargetWeightMatrix& m, double pZeroSample, double pZeroTarget, double pOutlier,
                           double pTruncate)
{
    // 1. Samples with too many zeros.
    int maxZeros = int(std::ceil(pZeroSample * m.nRows / 100));
    if (debugLevel) std::fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
    std::vector<int32_t> drop;
    for (int32_t j = 0; j < m.nCols; ++j) {
        int zeros = 0;
        for (const auto& row : m.rows) zeros += isZero(row[size_t(j)]);
        // The limit is rounded up and may itself be reached: 2 percent of 120 targets is 2.4, so
        // three zeros are allowed and a fourth removes the sample.
        if (zeros > maxZeros) {
            if (debugLevel >= 2) std::fprintf(stderr, "Remove sample #%d with # of zeros = %d.\n", j, zeros);
            drop.push_back(j);
        }
    }
    int entry = m.nCols;
    removeColumns(m, drop);
    std::fprintf(stderr, "Removed %d out of %d samples with too many zeros (>%d).\n", int(drop.size()), entry, maxZeros);
    if (m.nCols == 0) throw RuntimeError(kNoSamples);

    // 2. Targets with too many zeros.
    maxZeros = int(std::ceil(pZeroTarget * m.nCols / 100));
    // This limit is based on the samples that survived step 1, not on the original number. With 30
    // left and 5 percent, 1.5 rounds up to 2 zeros per target.
    if (debugLevel) std::fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
    drop.clear();
    for (int32_t i = 0; i < m.nRows; ++i) {
        int zeros = 0;
        for (double x : m.rows[size_t(i)]) zeros += isZero(x);
        if (zeros > maxZeros) {
            if (debugLevel >= 2) std::fprintf(stderr, "Remove target #%d with # of zeros = %d.\n", i, zeros);
            drop.push_back(i);
        }
    }
    entry = m.nRows;
    if (!drop.empty()) m.removeRows(drop);
    std::fprintf(stderr, "Removed %d out of %d targets with too many zeros (>%d).\n", int(drop.size()), entry, maxZeros);
    if (m.nRows == 0) throw RuntimeError(kNoTargets);

    // 3. Samples with extreme medians.
    std::vector<double> colMedians = m.getColumnMedians();
    // Both tails are cut: 2.5 gives the 2.5th and 97.5th percentiles of the sample medians. A
    // median equal to either bound is kept.
    const double lo = vectorPercentile(colMedians, size_t(m.nCols), pOutlier);
    const double hi = vectorPercentile(colMedians, size_t(m.nCols), 100 - pOutlier);
    if (debugLevel) std::fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", lo, hi);
    drop.clear();
    for (int32_t j = 0; j < m.nCols; ++j) {
        const double med = colMedians[size_t(j)];
        if (med < lo || med > hi) {
            if (debugLevel >= 2)
                std::fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", j, m.sampleNames[size_t(j)].c_str(),
                             med);
            drop.push_back(j);
        }
    }
    entry = m.nCols;
    removeColumns(m, drop);
    std::fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n", int(drop.size()), entry,
                 hi, lo);
    if (m.nCols == 0) throw RuntimeError(kNoSamples);

    // 4. Imputation. A row of zeros has no median to impute and would reach
    // log2 as zeros; it only survives with a zero-target limit of 100.
    if (debugLevel) std::fputs("Impute the elements of zero values with non-zero sample median.\n", stderr);
    int imputed = 0;
    std::vector<double> nonZero;
    drop.clear();
    for (int32_t i = 0; i < m.nRows; ++i) {
        std::vector<double>& row = m.rows[size_t(i)];
        nonZero.clear();
        for (double x : row)
            if (!isZero(x)) nonZero.push_back(x);
        if (nonZero.size() == row.size()) continue;
        if (nonZero.empty()) {
            drop.push_back(i);
            continue;
        }
        // Only the row's nonzero values count, so the gaps do not pull down their own replacement:
        // in 0, 0.8, 1.0, 1.2 the zero becomes 1.0.
        const double med = median(nonZero.data(), nonZero.size(), true);
        for (int32_t j = 0; j < m.nCols; ++j) {
            double& x = row[size_t(j)];
            if (!isZero(x)) continue;
            if (debugLevel >= 2) std::fprintf(stderr, "Set element (%d, %d) %g -> %g.\n", i, j, x, med);
            x = med;
            ++imputed;
        }
    }
    if (!drop.empty()) {
        // Removal waits until the loop is over, because i indexes the matrix while it runs.
        m.removeRows(drop);
        std::fprintf(stderr, "Removed %d targets whose values are all zero.\n", int(drop.size()));
    }
    std::fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);
    if (m.nRows == 0) throw RuntimeError(kNoTargets);

    // 5. Truncation.
    std::vector<double> all = m.toRowMajorArray();
    // Both bounds are computed over the whole matrix, not per target or sample, and before any
    // element is changed, so clipping the high end cannot shift the low bound.
    const double low = percentile(all.data(), all.size(), true, pTruncate);
    const double high = percentile(all.data(), all.size(), true, 100 - pTruncate);
    if (debugLevel) std::fprintf(stderr, "Truncate outlier elements (%g - %g).\n", low, high);
    int truncated = 0;
    for (int32_t i = 0; i < m.nRows; ++i)
        for (int32_t j = 0; j < m.nCols; ++j) {
            double& x = m.rows[size_t(i)][size_t(j)];
            const double to = x > high ? high : x < low ? low : x;
            if (to == x) continue;
            if (debugLevel >= 2) std::fprintf(stderr, "Truncate element (%d, %d) %g -> %g\n", i, j, x, to);
            x = to;
            ++truncated;
        }
    std::fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, high, low);
    m.rowMediansValid = m.colMediansValid = false;

    // 6. log2 over the column medians.
    if (debugLevel) std::fputs("Normalize by column median and apply log_2.\n", stderr);
    colMedians = m.getColumnMedians();
    // Imputation and truncation must come first, as a zero left here would turn into minus
    // infinity. A value at half its sample's median gives -1, one at twice the median gives 1.
    for (auto& row : m.rows)
        for (int32_t j = 0; j < m.nCols; ++j) row[size_t(j)] = std::log2(row[size_t(j)] / colMedians[size_t(j)]);
    m.rowMediansValid = m.colMediansValid = false;

    // 7. Centring.
    colMedians = m.getColumnMedians();
    // One constant is subtracted from the entire matrix, so differences between elements stay as
    // they are. Column medians of -0.01, 0.02 and 0.05 give a centre of 0.02.
    const double centre = vectorMedian(colMedians, colMedians.size());
    if (debugLevel) std::fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", centre);
    for (auto& row : m.rows)
        for (double& x : row) x -= centre;
    m.rowMediansValid = m.colMediansValid = false;
}
