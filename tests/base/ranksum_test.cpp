#include "base/RankSum.h"

#include "base/Error.h"
#include "base/SpecialFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>

namespace {

using Groups = std::vector<std::pair<int, int>>;

// Pools two samples into (count1, count2) per distinct value, ascending.
Groups pool(const std::vector<double>& a, const std::vector<double>& b)
{
    std::map<double, std::pair<int, int>> m;
    for (double v : a)
        ++m[v].first;
    for (double v : b)
        ++m[v].second;
    Groups g;
    for (const auto& [v, c] : m)
        g.push_back(c);
    return g;
}

struct Case {
    std::vector<double> a, b;
    int direction;
    double want;
};

// References from a separate Python script: exact cases enumerate every
// choice of positions with Fraction average ranks and take the mid-p
// quantile sqrt(2) erfinv(p - 1) in mpmath at 30 digits; normal cases use the
// textbook (U - n1 n2 / 2 -+ 1/2) / sigma with the tie-corrected variance.
const Case kCases[] = {
    {{1, 2, 3}, {4, 5, 6}, 0, -1.9599639845400542355},
    {{1, 2, 2, 3, 5}, {2, 3, 4, 4, 6, 7}, 0, -1.5868169332342216887},
    {{9, 9, 9, 9, 9, 9, 9, 9, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 3.7119400896820544557},
    // n1 = 10, n2 = 3: normal branch; the direction picks the correction side.
    {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {2.5, 7, 11}, 0, -0.50779054704614331527},
    {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {2.5, 7, 11}, 1, -0.67705406272819108702},
    {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {2.5, 7, 11}, -1, -0.50779054704614331527},
    {{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8}, {9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8}, 0,
     -0.71409712329103897142},
    {{1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, {5, 5, 6, 6, 7, 7, 8, 8, 9, 9}, 1, -3.6913193325197626881},
};

TEST(RankSum, AgainstReference)
{
    for (const Case& c : kCases) {
        const double z = rankSumTest(&c.direction, static_cast<int>(c.a.size()),
                                     static_cast<int>(c.b.size()), pool(c.a, c.b));
        // Tail p-values near 2 lose a few digits in 2 - p.
        EXPECT_NEAR(z, c.want, 1e-12) << c.a.size() << " vs " << c.b.size() << " dir "
                                      << c.direction;
    }
}

TEST(RankSum, DegenerateInputs)
{
    const std::vector<double> tied(10, 4.0);
    EXPECT_EQ(rankSumTest(nullptr, 10, 10, pool(tied, tied)), 0.0);
    EXPECT_TRUE(std::isnan(rankSumTest(nullptr, 0, 3, {{0, 3}})));
    EXPECT_TRUE(std::isnan(rankSumTest(nullptr, 2, 0, {{2, 0}})));
    // Counts that disagree with the sizes are refused, not indexed with.
    EXPECT_THROW(rankSumTest(nullptr, 3, 3, {{1, 1}, {1, 1}}), InvalidArgument);
    EXPECT_THROW(rankSumTest(nullptr, 1, 1, {{2, -1}, {-1, 2}}), InvalidArgument);
}

// The exact branch counts rank sums without walking every labelling; the
// walk is kept here as the reference, and the z-scores must be the same
// doubles (the caller's annotations print them).
double enumeratedZ(const Groups& groups, int n1, int n2)
{
    std::vector<int64_t> ranks;
    int64_t e = 0, d = -int64_t(n1) * (n1 + 1);
    for (const auto& [c1, c2] : groups) {
        const int64_t g = int64_t(c1) + c2;
        ranks.insert(ranks.end(), size_t(g), g + 2 * e + 1);
        d += c1 * (g + 2 * e + 1);
        e += g;
    }
    std::vector<char> label(size_t(n1 + n2), 0);
    std::fill(label.begin(), label.begin() + n1, 1);
    int64_t below = 0, equal = 0, total = 0;
    do {
        int64_t dd = -int64_t(n1) * (n1 + 1);
        for (size_t i = 0; i < label.size(); ++i)
            if (label[i]) dd += ranks[i];
        below += dd < d;
        equal += dd == d;
        ++total;
    } while (std::prev_permutation(label.begin(), label.end()));
    return -1.4142135623730951 * erfcInverse(double(2 * below + equal) / double(total));
}

TEST(RankSum, ExactBranchMatchesEveryLabelling)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        const int n1 = 1 + int(rng() % 9), n2 = 1 + int(rng() % 9);
        const int values = 1 + int(rng() % 12); // few values: many ties
        std::vector<double> a, b;
        for (int i = 0; i < n1; ++i) a.push_back(double(rng() % values));
        for (int i = 0; i < n2; ++i) b.push_back(double(rng() % values));
        const Groups g = pool(a, b);
        EXPECT_EQ(rankSumTest(nullptr, n1, n2, g), enumeratedZ(g, n1, n2)) << n1 << " vs " << n2;
    }
}

}  // namespace
