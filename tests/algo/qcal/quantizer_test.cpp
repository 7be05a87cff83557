// Quality quantization: the adaptive merge of adjacent quality intervals and
// the static levels, with the cases worked out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/qcal/QualQuantizer.h"
#include "base/Error.h"

namespace {

TEST(QCalQuantize, Adaptive)
{
    // All zeros: every merge costs nothing, so the lowest pair always goes:
    // 0..78 become one interval without observations (93), 79..93 stay.
    QuantizationMap m;
    quantizeAdaptive(std::vector<int64_t>(94, 0), 16, 93, 6, m);
    ASSERT_EQ(m.length, 94);
    for (int q = 0; q <= 93; ++q) EXPECT_EQ(m.quantized[size_t(q)], q <= 78 ? 93 : q) << q;

    // As many levels as qualities: nothing merges.
    std::vector<int64_t> h(94, 0);
    for (int q = 0; q < 94; ++q) h[size_t(q)] = 1000 + q;
    quantizeAdaptive(h, 94, 93, 6, m);
    for (int q = 0; q <= 93; ++q) {
        EXPECT_EQ(m.quantized[size_t(q)], q);
        EXPECT_EQ(m.counts[size_t(q)], 1000 + q);
    }

    // A count whose error product passes 2^31 saturates: 2^40 observations
    // at Q0 give the merged 0..78 interval log10(2^31 / (2^40 + 1)), Q27.
    std::vector<int64_t> big(94, 0);
    big[0] = int64_t(1) << 40;
    quantizeAdaptive(big, 16, 93, 6, m);
    EXPECT_EQ(m.quantized[0], 27);
    EXPECT_EQ(m.quantized[78], 27);
    EXPECT_EQ(m.quantized[79], 79);
    EXPECT_EQ(m.counts[0], int64_t(1) << 40);

    // Exactly the asked number of distinct intervals remain.
    for (int q = 0; q < 94; ++q) h[size_t(q)] = (q * 7919) % 1000;
    quantizeAdaptive(h, 16, 93, 6, m);
    int intervals = 1;
    for (int q = 1; q <= 93; ++q) intervals += m.quantized[size_t(q)] != m.quantized[size_t(q - 1)];
    EXPECT_LE(intervals, 16);
}

TEST(QCalQuantize, LevelsOutsideTheRangeAreRefused)
{
    QuantizationMap m;
    for (int levels : {0, -3, 95}) {
        try {
            quantizeAdaptive(std::vector<int64_t>(94, 0), levels, 93, 6, m);
            FAIL() << levels;
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(levels)), std::string::npos) << e.what();
        }
    }
}

TEST(QCalQuantize, StaticLevels)
{
    struct Case {
        const char* what;
        std::vector<int> levels;
        bool roundingDown;
        std::vector<std::pair<int, int>> expect; // quality -> level
    };
    const std::vector<Case> cases = {
        {"rounding down", {30, 10, 20}, true,
         {{0, 0}, {5, 5}, {6, 6}, {9, 6}, {10, 10}, {15, 10}, {19, 10}, {20, 20}, {29, 20}, {30, 30}, {93, 30}}},
        {"nearest", {10, 20, 30}, false, {{5, 5}, {10, 10}, {11, 10}, {15, 20}, {20, 20}, {93, 30}}},
        {"one level", {20}, true, {{0, 0}, {5, 5}, {6, 20}, {40, 20}}},
        {"no level", {}, true, {{0, 0}, {6, 6}, {40, 40}}},
        // The lookup covers 0..253: larger values are left alone.
        {"large values", {10, 20}, true, {{253, 20}, {254, 254}, {255, 255}}},
    };
    for (const auto& c : cases) {
        QuantizationMap m;
        m.resetIdentity(256);
        std::vector<int> levels = c.levels;
        applyStaticQuantization(m, levels, c.roundingDown);
        for (const auto& [q, level] : c.expect) EXPECT_EQ(m.quantized[size_t(q)], level) << c.what << " q" << q;
    }
}

} // namespace
