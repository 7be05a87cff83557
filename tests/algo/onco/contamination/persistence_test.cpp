// Persistence pairing: the worked example, the edge cases and random
// sequences full of ties against a slow pairing that relabels every
// vertex of a merged component.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "algo/onco/contamination/Persistence1D.h"

namespace {

using PairT = std::tuple<int32_t, int32_t, float>;

// Keeps the order of pairedExtrema, so comparing the result also checks how run sorted its pairs.
std::vector<PairT> pairsOf(const persistence1d& p)
{
    std::vector<PairT> out;
    for (const auto& q : p.pairedExtrema) out.emplace_back(q.minIndex, q.maxIndex, q.persistence);
    return out;
}

// The same sweep with a full label per vertex: O(N^2), no edge tricks.
std::vector<PairT> slowPairs(const std::vector<float>& v, int32_t& globalMin)
{
    const auto n = static_cast<int32_t>(v.size());
    std::vector<int32_t> order(v.size());
    for (int32_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    // Equal values are swept from left to right; without the index the order of ties would be
    // unspecified.
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return v[size_t(a)] != v[size_t(b)] ? v[size_t(a)] < v[size_t(b)] : a < b;
    });
    std::vector<int32_t> label(v.size(), -1);
    std::vector<int32_t> minOf; // component -> index of its minimum
    std::vector<PairT> pairs;
    for (int32_t a : order) {
        // -1 stands both for a neighbour past the edge and for one not swept yet, so two of them
        // mean a local minimum.
        const int32_t l = a > 0 ? label[size_t(a - 1)] : -1;
        const int32_t r = a + 1 < n ? label[size_t(a + 1)] : -1;
        if (l < 0 && r < 0) {
            label[size_t(a)] = static_cast<int32_t>(minOf.size());
            minOf.push_back(a);
        } else if (l < 0 || r < 0) {
            label[size_t(a)] = l < 0 ? r : l;
        } else {
            const float lv = v[size_t(minOf[size_t(l)])], rv = v[size_t(minOf[size_t(r)])];
            // The component with the higher minimum ends. On equal minima the larger label does,
            // which is the right one, since ties open components from left to right; the choice of
            // m below agrees. In {3, 0, 2, 0, 4} the minima at 1 and 3 meet at 2 and give the pair
            // (3, 2, 2).
            const int32_t ended = lv < rv ? r : lv > rv ? l : std::max(l, r);
            const int32_t survivor = ended == l ? r : l;
            const int32_t m = lv > rv ? minOf[size_t(l)] : minOf[size_t(r)];
            pairs.emplace_back(m, a, v[size_t(a)] - v[size_t(m)]);
            for (int32_t& x : label)
                if (x == ended) x = survivor;
            label[size_t(a)] = survivor;
        }
    }
    // A minimum ends at most once, so persistence and then minimum index leave no tie in the
    // order.
    std::sort(pairs.begin(), pairs.end(), [](const PairT& x, const PairT& y) {
        return std::get<2>(x) != std::get<2>(y) ? std::get<2>(x) < std::get<2>(y) : std::get<0>(x) < std::get<0>(y);
    });
    // Labels go out in sweep order, so component 0 opened at the leftmost lowest value. It never
    // ends, so no pair holds it.
    globalMin = minOf.empty() ? -1 : minOf[0];
    return pairs;
}

} // namespace

TEST(Persistence1D, WorkedExample)
{
    persistence1d p;
    // The minima 0 and 2 meet at the peak 5; the higher one ends with 5 - 2 = 3.
    ASSERT_TRUE(p.run({4, 0, 5, 2, 6}));
    EXPECT_EQ(pairsOf(p), (std::vector<PairT>{{3, 2, 3.0f}}));
    EXPECT_EQ(p.GetGlobalMinimumIndex(), 1);
}

TEST(Persistence1D, EdgeCases)
{
    // One object takes all the runs, so pairs left from an earlier run would fail the later
    // checks.
    persistence1d p;
    EXPECT_FALSE(p.run({}));
    EXPECT_EQ(p.GetGlobalMinimumIndex(), -1);

    ASSERT_TRUE(p.run({1, 2, 3, 4, 5}));
    EXPECT_TRUE(p.pairedExtrema.empty());
    EXPECT_EQ(p.Components.size(), 1u);
    EXPECT_EQ(p.GetGlobalMinimumIndex(), 0);

    ASSERT_TRUE(p.run({3, 0, 2, 0, 4}));
    EXPECT_EQ(p.GetGlobalMinimumIndex(), 1);
    ASSERT_EQ(p.pairedExtrema.size(), 1u);
    EXPECT_EQ(p.pairedExtrema[0].minIndex, 3);
    EXPECT_EQ(p.pairedExtrema[0].maxIndex, 2);

    ASSERT_TRUE(p.run({7}));
    EXPECT_EQ(p.GetGlobalMinimumIndex(), 0);
    EXPECT_TRUE(p.pairedExtrema.empty());
}

TEST(Persistence1D, TiesMatchSlowPairing)
{
    uint32_t seed = 12345;
    for (int trial = 0; trial < 300; ++trial) {
        const size_t n = 1 + trial % 40;
        std::vector<float> v(n);
        for (float& x : v) {
            // Unsigned wraparound is well defined, and the fixed seed makes a failing trial
            // repeatable.
            seed = seed * 1103515245u + 12345u;
            x = static_cast<float>((seed >> 16) % 5); // few values: many ties
        }
        persistence1d p;
        ASSERT_TRUE(p.run(v));
        int32_t globalMin = -1;
        EXPECT_EQ(pairsOf(p), slowPairs(v, globalMin)) << "trial " << trial;
        EXPECT_EQ(p.GetGlobalMinimumIndex(), globalMin) << "trial " << trial;
    }
}
