// The cleaning steps of panel creation on small hand-made count matrices:
// sample totals (also past 2^31 reads), the rounding and low-median filter,
// the zero filters, imputation, truncation and the log normalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/PanelFilters.h"
#include "algo/cnv/pon/DebugLevel.h"
#include "base/Error.h"

namespace {

std::unique_ptr<TargetWeightMatrix> matrixOf(const std::vector<std::vector<double>>& rows)
{
    const int32_t n = int32_t(rows.size()), m = int32_t(rows.front().size());
    auto mat = std::make_unique<TargetWeightMatrix>(n, m, rows);
    for (int32_t i = 0; i < n; ++i) {
        auto t = std::make_shared<Target>();
        t->contig = 'c';
        t->start = i * 100;
        t->stop = uint32_t(i * 100 + 50);
        t->name = 'T' + std::to_string(i);
        mat->targets.push_back(t);
    }
    for (int32_t j = 0; j < m; ++j) mat->sampleNames.push_back('S' + std::to_string(j));
    return mat;
}

// Rows x cols of a smooth positive pattern without zeros.
std::vector<std::vector<double>> pattern(int rows, int cols)
{
    std::vector<std::vector<double>> v(static_cast<size_t>(rows), std::vector<double>(static_cast<size_t>(cols)));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) v[size_t(i)][size_t(j)] = 100 + 7 * ((i * 13 + j * 5) % 11) + i;
    return v;
}

} // namespace

TEST(CnvPanelFilters, ColumnTotalsDivideEachSample)
{
    auto m = matrixOf({{1, 0}, {3, 0}, {4, 0}});
    testing::internal::CaptureStderr();
    normalizeColumnTotals(*m);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(m->get(0, 0), 0.125);
    EXPECT_DOUBLE_EQ(m->get(2, 0), 0.5);
    // A sample without reads keeps its zeros (never NaN) and is named.
    EXPECT_EQ(m->get(1, 1), 0.0);
    EXPECT_NE(err.find("sample S1 has no read on any target"), std::string::npos) << err;
}

TEST(CnvPanelFilters, ColumnTotalsPastTwoToTheThirtyOne)
{
    // 3 x 1e9 reads: a 32-bit total would overflow; the divisor is the total
    // in single precision.
    auto m = matrixOf({{1e9}, {1e9}, {1e9}});
    normalizeColumnTotals(*m);
    EXPECT_EQ(m->get(0, 0), 1e9 / double(float(3e9)));
    EXPECT_GT(m->get(0, 0), 0.33);
}

TEST(CnvPanelFilters, RoundingAndFactors)
{
    struct Case {
        double in, out;
    };
    const std::vector<Case> cases = {
        {0.000123456, 0.0001235}, {2.71828, 2.718}, {0.5, 0.5}, {12.34567, 12.346}, {0, 0}};
    for (const Case& c : cases) {
        // One target per case plus four equal ones; the 0th percentile keeps all.
        auto m = matrixOf({{c.in, c.in, c.in}, {1, 1, 1}});
        testing::internal::CaptureStderr();
        const std::vector<double> factors = filterLowMedianTargets(*m, 0);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(factors.size(), 2u) << c.in;
        EXPECT_DOUBLE_EQ(factors[0], c.out) << c.in;
        EXPECT_EQ(m->get(0, 1), c.out == 0 ? 0.0 : 1.0) << c.in;
    }
}

TEST(CnvPanelFilters, LowMedianThreshold)
{
    // Row medians 1 to 5; the percentile puts the threshold f above 3
    // (ranks (n + 1) p / 100, interpolated).
    struct Case {
        double f;
        bool kept;
    };
    const std::vector<Case> cases = {{0, true}, {1.5e-5, true}, {6e-5, false}};
    for (const Case& c : cases) {
        auto m = matrixOf({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}});
        testing::internal::CaptureStderr();
        filterLowMedianTargets(*m, (3 + c.f) / 6 * 100);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m->nRows, c.kept ? 3 : 2) << c.f << " " << err;
    }
    auto m = matrixOf({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}});
    testing::internal::CaptureStderr();
    const std::vector<double> factors = filterLowMedianTargets(*m, 50);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Removed 2 out of 5 targets with low medians below threshold 3.\n");
    EXPECT_EQ(factors, (std::vector<double>{3, 4, 5}));
    EXPECT_EQ(m->targets[0]->name, "T2");
}

TEST(CnvPanelFilters, ZeroLimits)
{
    // 100 targets, 2 percent: a sample with 3 zeros goes, one with 2 stays.
    auto rows = pattern(100, 4);
    for (int i : {10, 20}) rows[size_t(i)][1] = 0;
    for (int i : {30, 40, 50}) rows[size_t(i)][2] = 0;
    auto m = matrixOf(rows);
    testing::internal::CaptureStderr();
    filterAndLogNormalize(*m, 2, 100, 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Removed 1 out of 4 samples with too many zeros (>2).\n"), std::string::npos) << err;
    EXPECT_EQ(m->sampleNames, (std::vector<std::string>{"S0", "S1", "S3"}));

    // Per target: 40 samples allow 2 zeros at 5 percent, 3 samples allow 1.
    struct Case {
        int samples, zeros;
        bool kept;
        const char* line;
    };
    const std::vector<Case> cases = {{40, 2, true, "(>2)"}, {40, 3, false, "(>2)"}, {3, 1, true, "(>1)"},
                                     {3, 2, false, "(>1)"}};
    for (const Case& c : cases) {
        auto r = pattern(6, c.samples);
        for (int j = 0; j < c.zeros; ++j) r[0][size_t(j)] = 0;
        auto t = matrixOf(r);
        testing::internal::CaptureStderr();
        filterAndLogNormalize(*t, 100, 5, 0, 0);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(t->nRows == 6, c.kept) << c.samples << " " << c.zeros;
        EXPECT_NE(err.find(std::string("targets with too many zeros ") + c.line), std::string::npos) << err;
    }
}

TEST(CnvPanelFilters, ImputationAndLogNormalisation)
{
    // Row 0 holds 4 and 6 around its zeros: they become 5.
    auto rows = pattern(6, 4);
    rows[0] = {4, 0, 6, 0};
    auto m = matrixOf(rows);
    debugLevel = 2;
    testing::internal::CaptureStderr();
    filterAndLogNormalize(*m, 100, 100, 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    debugLevel = 0;
    EXPECT_NE(err.find("Set element (0, 1) 0 -> 5.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Imputed 2 elements with row medians.\n"), std::string::npos) << err;
    // After centring the median of the column medians is 0.
    std::vector<double> medians = m->getColumnMedians();
    EXPECT_NEAR(vectorMedian(medians, medians.size()), 0.0, 1e-15);
    // Column 1's value 5 over that column's median, less the centre.
    auto copy = matrixOf(rows);
    copy->set(0, 1, 5);
    copy->set(0, 3, 5);
    const std::vector<double> raw = copy->getColumnMedians();
    const double centre = m->get(1, 0) - (std::log2(rows[1][0] / raw[0]));
    EXPECT_NEAR(m->get(0, 1), std::log2(5 / raw[1]) + centre, 1e-12);
}

TEST(CnvPanelFilters, TruncationAndExtremeSamples)
{
    auto rows = pattern(50, 20);
    rows[7][2] = 1e6;
    for (auto& r : rows) r[5] *= 10;  // a sample of ten times the coverage
    auto m = matrixOf(rows);
    testing::internal::CaptureStderr();
    filterAndLogNormalize(*m, 2, 5, 10, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("samples with extreme medians"), std::string::npos) << err;
    EXPECT_EQ(std::find(m->sampleNames.begin(), m->sampleNames.end(), "S5"), m->sampleNames.end());
    EXPECT_NE(err.find("Truncated "), std::string::npos);
    // The outlier is cut to the upper bound: no longer far above the others.
    for (int j = 0; j < m->nCols; ++j) EXPECT_LT(m->get(7, j), 1.0) << j;
}

TEST(CnvPanelFilters, AllZeroRowsAndEmptyResults)
{
    // Only with a zero-target limit of 100 does a row of zeros reach the
    // imputation: it is removed there and counted.
    auto rows = pattern(6, 3);
    rows[2] = {0, 0, 0};
    auto m = matrixOf(rows);
    testing::internal::CaptureStderr();
    filterAndLogNormalize(*m, 100, 100, 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Removed 1 targets whose values are all zero.\n"), std::string::npos) << err;
    EXPECT_EQ(m->nRows, 5);
    for (const auto& r : m->rows)
        for (double x : r) EXPECT_TRUE(std::isfinite(x));

    struct Case {
        std::vector<std::vector<double>> rows;
        double zeroSample, zeroTarget;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{0, 1}, {0, 1}, {1, 0}}, 0, 100, "All samples are removed. Cannot perform CNV PoN creation. Exiting."},
        {{{0, 1}, {1, 0}}, 100, 0, "All target probes are removed. Cannot perform CNV PoN creation. Exiting."},
    };
    for (const Case& c : cases) {
        auto bad = matrixOf(c.rows);
        testing::internal::CaptureStderr();
        try {
            filterAndLogNormalize(*bad, c.zeroSample, c.zeroTarget, 0, 0);
            ADD_FAILURE() << c.message;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        testing::internal::GetCapturedStderr();
    }
}
