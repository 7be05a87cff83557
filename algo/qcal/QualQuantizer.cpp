/*
 * Builds and rewrites the table that maps each quality to one of a few output qualities.
 * quantizeAdaptive starts with one interval per quality and repeatedly joins the cheapest adjacent
 * pair until the wanted number remains, then writes the value of each interval into the map.
 * applyStaticQuantization works on a map that is already filled, so it has to run after
 * quantizeAdaptive or resetIdentity.
 */
#include "algo/qcal/QualQuantizer.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/Error.h"
#include "base/LogSpace.h"

namespace {

struct Interval {
    int start, end;       // qualities [start, end)
    int64_t observations;
    int64_t errors;
    double rate;          // log10 error rate
    bool merged;
};

double mergedRate(int64_t obs, int64_t errs)
{
    // Adding one to both counts keeps the logarithm finite with no errors: 9 errors in 999
    // observations give log10(10/1000) = -2.
    return obs == 0 ? 0.0 : std::log10(double(errs + 1) / double(obs + 1));
}

} // namespace

void quantizeAdaptive(const std::vector<int64_t>& h, int levels, int N, int minInteresting, QuantizationMap& map)
{
    if (levels < 1 || levels > N + 1)
        throw InvalidArgument(format_message("quantizing_levels %d is outside 1..%d", levels, N + 1));
    std::vector<Interval> iv;
    iv.reserve(size_t(N) + 1);
    for (int q = 0; q <= N; ++q) {
        const int64_t obs = q < int(h.size()) ? h[size_t(q)] : 0;
        // Products past the 32-bit range saturate instead of wrapping.
        const double prod = double(obs) * pow10(-q / 10.0);
        // The expected error count is truncated, so 1000 observations at quality 20 count as 10
        // errors.
        const int64_t errs = prod >= double(INT32_MAX) ? INT32_MAX : int64_t(prod);
        iv.push_back(Interval{q, q + 1, obs, errs, -q / 10.0, false});
    }
    // Merging overwrites iv, but penalties and final counts need the original histogram, so this
    // copy stays indexed by quality.
    const std::vector<Interval> leaves = iv;
    while (int(iv.size()) > levels) {
        size_t bestPair = 0;
        double bestPenalty = 0;
        bool have = false;
        for (size_t i = 0; i + 1 < iv.size(); ++i) {
            const Interval& l = iv[i];
            const Interval& r = iv[i + 1];
            const int64_t O = l.observations + r.observations;
            const int64_t E = l.errors + r.errors;
            double penalty = 0;
            if (O != 0) {
                const double rate = mergedRate(O, E);
                // The cost is the distance of each original quality from the joint rate, weighted
                // by its observations. It is computed from the leaves, so it does not depend on
                // earlier merges.
                for (int q = std::max(l.start, minInteresting + 1); q < r.end; ++q)
                    penalty += double(leaves[size_t(q)].observations) * std::fabs(-q / 10.0 - rate);
            }
            // The strict comparison keeps the lowest pair on a tie, so pairs costing nothing merge
            // from the low end up.
            if (!have || penalty < bestPenalty) {
                have = true;
                bestPenalty = penalty;
                bestPair = i;
            }
        }
        Interval& l = iv[bestPair];
        const Interval& r = iv[bestPair + 1];
        l.end = r.end;
        l.observations += r.observations;
        l.errors += r.errors;
        l.rate = mergedRate(l.observations, l.errors);
        l.merged = true;
        iv.erase(iv.begin() + ptrdiff_t(bestPair) + 1);
    }
    map.resize(N + 1);
    for (const Interval& x : iv) {
        int value;
        // An interval that was never merged keeps its own quality, even 0; a merged one is at
        // least 1.
        if (!x.merged)
            value = x.start;
        else if (x.observations == 0)
            value = N;
        else
            value = std::clamp(int(std::round(-10.0 * x.rate)), 1, N);
        for (int q = x.start; q < x.end; ++q) {
            map.quantized[size_t(q)] = uint8_t(value);
            map.counts[size_t(q)] = leaves[size_t(q)].observations;
        }
    }
}

void applyStaticQuantization(QuantizationMap& map, std::vector<int>& levels, bool roundingDown)
{
    if (levels.empty()) return;
    if (levels.size() == 1) {
        for (auto& v : map.quantized)
            if (v >= 6) v = uint8_t(levels[0]);
        return;
    }
    // The loop below needs ascending levels; the caller's vector itself is reordered.
    std::sort(levels.begin(), levels.end());
    constexpr int kLookup = 254;
    int lookup[kLookup];
    for (int q = 0; q < kLookup; ++q) lookup[q] = q;
    auto correct = [](int x) { return 1.0 - std::pow(10.0, -x / 10.0); };
    int c = 6;
    double ac = correct(c);
    for (int L : levels) {
        const double aL = correct(L);
        for (int x = c; x < L && x < kLookup; ++x) {
            if (x < 0) continue;
            if (roundingDown)
                lookup[x] = c;
            else
                lookup[x] = correct(x) - ac > aL - correct(x) ? L : c;
        }
        c = L;
        ac = aL;
    }
    for (int x = std::max(levels.back(), 0); x < kLookup; ++x) lookup[x] = levels.back();
    for (auto& v : map.quantized)
        if (v < kLookup) v = uint8_t(lookup[v]);
}
