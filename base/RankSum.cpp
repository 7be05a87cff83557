/*
 * Computes a z-score for how sample 1 ranks against sample 2. rankSumTest checks the counts,
 * derives d, twice the U statistic, from doubled ranks, and then takes one of two ways: for small
 * samples exactTest counts the labellings by rank sum and turns the doubled mid-p value into a
 * normal quantile; for others d is centred, corrected and divided by its standard deviation. Low
 * ranks in sample 1 pull the score below zero.
 */
#include "base/RankSum.h"

#include "base/Error.h"
#include "base/SpecialFunctions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr int kExactMax = 9;

// -sqrt(2) * erfcInverse(p): the standard normal quantile of p / 2.
double normalQuantileOfHalf(double p)
{
    return -1.4142135623730951 * erfcInverse(p);
}

double exactTest(int n1, int n2, int64_t d, const std::vector<int64_t>& doubledRanks)
{
    // ways[k * width + s]: subsets of k of the positions seen so far whose
    // doubled ranks add up to s. Over all positions, row n1 counts every
    // labelling with n1 sample-1 labels by its rank sum, as enumerating the
    // labellings would, in O(n * n1 * sum) instead of O(C(n, n1) * n).
    const int n = n1 + n2;
    int64_t maxSum = 0;
    for (const int64_t r : doubledRanks) maxSum += r;
    const size_t width = static_cast<size_t>(maxSum) + 1;
    std::vector<int64_t> ways((static_cast<size_t>(n1) + 1) * width, 0);
    ways[0] = 1;
    for (int i = 0; i < n; ++i) {
        const size_t r = static_cast<size_t>(doubledRanks[static_cast<size_t>(i)]);
        // k runs downwards so that row k - 1 does not yet include position i; upwards, one
        // position could be picked twice.
        for (int k = std::min(i + 1, n1); k >= 1; --k) {
            int64_t* to = ways.data() + static_cast<size_t>(k) * width;
            const int64_t* from = ways.data() + static_cast<size_t>(k - 1) * width;
            for (size_t s = width; s-- > r;) to[s] += from[s - r];
        }
    }
    // Histogram index = rank sum + base.
    const int64_t base = -static_cast<int64_t>(n1) * (n1 + 1);
    const int64_t* row = ways.data() + static_cast<size_t>(n1) * width;
    int64_t below = 0, equal = 0, total = 0;
    for (size_t s = 0; s < width; ++s) {
        const int64_t v = static_cast<int64_t>(s) + base;
        total += row[s];
        if (v < d)
            below += row[s];
        else if (v == d)
            equal += row[s];
    }
    // p is twice the mid-p value, halved again by the quantile. The observed labelling itself
    // makes equal at least 1, so 0 < p < 2. One value each with sample 1 lower: below 0, equal 1,
    // total 2, p = 0.5, score about -0.674.
    const double p = static_cast<double>(2 * below + equal) / static_cast<double>(total);
    return normalQuantileOfHalf(p);
}

}  // namespace

double rankSumTest(const int* direction, int n1, int n2,
                   const std::vector<std::pair<int, int>>& groups)
{
    if (n1 == 0 || n2 == 0)
        return std::numeric_limits<double>::quiet_NaN();

    int64_t sum1 = 0, sum2 = 0;
    for (const auto& [c1, c2] : groups) {
        // Checked per group, since a negative count could cancel out in the sums.
        if (c1 < 0 || c2 < 0)
            throw InvalidArgument(format_message("rank-sum test: negative count %d/%d", c1, c2));
        sum1 += c1;
        sum2 += c2;
    }
    if (n1 < 0 || n2 < 0 || sum1 != n1 || sum2 != n2)
        throw InvalidArgument(format_message(
            "rank-sum test: sample sizes %d and %d do not match the counts %lld and %lld", n1, n2,
            static_cast<long long>(sum1), static_cast<long long>(sum2)));

    // Ranks are doubled so that average ranks of ties stay integral.
    const int64_t nTotal = static_cast<int64_t>(n1) + n2;
    int64_t d = -static_cast<int64_t>(n1) * (n1 + 1);
    int64_t ranked = 0;
    for (const auto& [c1, c2] : groups) {
        const int64_t g = static_cast<int64_t>(c1) + c2;
        // g + 2 * ranked + 1 is twice the average rank of the group. Groups (1,1), (1,0) give d =
        // -6 + 3 + 6 = 3, hence U = 1.5.
        d += c1 * (g + 2 * ranked + 1);
        ranked += g;
    }
    const int64_t n1n2 = static_cast<int64_t>(n1) * n2;

    if (n1 <= kExactMax && n2 <= kExactMax) {
        std::vector<int64_t> doubledRanks;
        doubledRanks.reserve(static_cast<size_t>(nTotal));
        int64_t e = 0;
        for (const auto& [c1, c2] : groups) {
            const int64_t g = static_cast<int64_t>(c1) + c2;
            doubledRanks.insert(doubledRanks.end(), static_cast<size_t>(g), g + 2 * e + 1);
            e += g;
        }
        return exactTest(n1, n2, d, doubledRanks);
    }

    double ties = 0;
    for (const auto& [c1, c2] : groups) {
        const double g = static_cast<double>(c1) + c2;
        ties += g * (g * g - 1);
    }
    const double nd = static_cast<double>(nTotal);
    const double full = nd * (nd * nd - 1);
    // All values tied: the variance would be 0 and the quotient undefined.
    if (ties == full)
        return 0.0;

    const int64_t centred = d - n1n2;
    const int64_t side = (direction && *direction != 0) ? *direction : centred;
    double numerator = static_cast<double>(centred);
    // One step on the doubled scale is the usual correction of 0.5 on U.
    if (side > 0)
        numerator -= 1;
    else if (side < 0)
        numerator += 1;
    // Four times the variance of U, because d is 2U.
    const double variance =
        static_cast<double>(n1n2) * (nd + 1) * (1 - ties / full) / 3;
    return numerator / std::sqrt(variance);
}
