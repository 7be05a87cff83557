// The breakend-pair and insertion scores on hand-computed cases.
#include <gtest/gtest.h>

#include "algo/sv/detect/CandidateScore.h"

namespace {

using namespace sv;

// The largest signed 32-bit value stands for no call nearby. At this distance neither score
// function adds any distance points.
constexpr uint64_t kFar = 2147483647;

// The score is a sum of clamped terms. In the mixed row f1 gives (23 - 6) * 11 / 34 = 5.5, f4
// costs 15 and f5 gives 4 * 3.2 = 12.8.
TEST(CandidateScore, PairScoreTable)
{
    const ScoreParams p;
    struct Case {
        const char* what;
        // Weighting raises the cost of f9. With f9 at 10 the plain mixed row loses 1.5 and the
        // weighted one 15, which is the step from 21.2 to 7.7.
        bool weighted;
        double f[9];
        double expected;
    };
    // Low ends: f1 6, f2 20, f3 10, f4 0, f5 0, f8 5, f9 0.
    const Case cases[] = {
        {"distances 0 earn 10 each", false, {6, 20, 10, 0, 0, 0, 0, 5, 0}, 20.0},
        {"distances 600 and 1000 earn nothing", false, {6, 20, 10, 0, 0, 600, 1000, 5, 0}, 0.0},
        {"distance 1000 or more earns nothing", false, {6, 20, 10, 0, 0, 600, 5000, 5, 0}, 0.0},
        {"a negative sum is 0", false, {6, 20, 10, 2, 0, 600, 1000, 5, 0}, 0.0},
        {"f9 alone", false, {6, 20, 10, 0, 0, 600, 1000, 5, 20}, 0.0},
        {"f9 alone, weighted", true, {6, 20, 10, 0, 0, 600, 1000, 5, 20}, 0.0},
        {"far from any call, on two contigs", false, {6, 20, 10, 0, 10, double(kFar), double(kFar), 5, 0}, 32.0},
        // 17*11/34 + 1 + 7 - 15 + 12.8 + 300/60 + 300*0.02 + 0.4 - 15/10
        {"mixed", false, {23, 30, 15, 1, 4, 300, 700, 7, 10}, 21.2},
        {"mixed, weighted", true, {23, 30, 15, 1, 4, 300, 700, 7, 10}, 7.7},
        // 11 + 2 + 14 + 0 + 32 + 0 + 0 + 1 - 30/10 (clamped at every high end)
        {"every term at its high end", false, {80, 90, 50, 0, 40, 2000, 3000, 12, 25}, 57.0},
    };
    for (const Case& c : cases) {
        const double s = pairScore(p, c.weighted, c.f[0], c.f[1], c.f[2], c.f[3], c.f[4], c.f[5], c.f[6], c.f[7],
                                   c.f[8]);
        EXPECT_NEAR(s, c.expected, 1e-9) << c.what;
    }
}

// Each side counts as the larger of its tumour term and its distance term, and the smaller side
// enters the sum. In the row near a call side 1 has (600 - 60) / 60 = 9 and side 2 has 32, so 9
// counts.
TEST(CandidateScore, InsertionScoreTable)
{
    const ScoreParams p;
    struct Case {
        const char* what;
        // Tumour counts are divided by 10 as integers, then multiplied by 3.2: 45 gives 4 and so
        // 12.8, 9 gives 0, and both 100 and 200 give 32.
        uint64_t normal1, normal2, tumour1, tumour2, dist1, dist2;
        double a, b, c, e, h;
        double expected;
    };
    const Case cases[] = {
        // 11 + 2 + 10 + 32 + 1
        {"no call nearby: tumour terms alone", 0, 0, 100, 100, kFar, kFar, 40, 40, 50, 10, 0, 56.0},
        {"tumour 9 divides to 0", 0, 0, 9, 100, kFar, kFar, 40, 40, 50, 10, 0, 24.0},
        {"both normal counts 1 cost 30", 1, 1, 100, 100, kFar, kFar, 40, 40, 50, 10, 0, 26.0},
        {"a negative sum is 0", 2, 2, 0, 0, kFar, kFar, 6, 20, 20, 5, 20, 0.0},
        {"the weaker side counts", 0, 0, 30, 50, kFar, kFar, 6, 20, 20, 5, 0, 9.6},
        // 11 + 0.5 + 5 - 15 + min(12.8, max(32, 8)) + 0.6 - 18/10
        {"mixed", 0, 1, 45, 200, kFar, 120, 60, 25, 35, 8, 12, 13.1},
        // side 1: max(0, 540/60) = 9 beats its tumour term
        {"near a call", 0, 0, 5, 100, 60, kFar, 6, 20, 20, 5, 0, 9.0},
        // 7*11/34 + 0 + 10/3 + 0 + 6.4 + 0.2 - 0.15
        {"mixed, small counts", 0, 0, 20, 29, kFar, kFar, 13, 10, 30, 6, 1, 77.0 / 34.0 + 10.0 / 3.0 + 6.4 + 0.05},
    };
    for (const Case& c : cases) {
        const double s = insertionScore(p, c.normal1, c.normal2, c.tumour1, c.tumour2, c.dist1, c.dist2, c.a, c.b,
                                        c.c, c.e, c.h);
        EXPECT_NEAR(s, c.expected, 1e-9) << c.what;
    }
}

} // namespace
