/*
 * Collects activity values per position, smooths them and cuts the result into active regions.
 * After reset, values are added in ascending stretches; each stretch moves readyEnd forward to the
 * point that later additions can no longer reach. nextRegion consumes the map only below that
 * point and is called until it returns false. trim ends the input and releases everything that is
 * left.
 */
#include "algo/vcall/base/ActivityTrack.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace {

void gaussian(std::vector<double>& out, int radius, double sigma)
{
    constexpr double kSqrt2Pi = 2.5066282746310002;
    out.resize(static_cast<size_t>(radius) + 1);
    double sum = 0;
    for (int i = 0; i <= radius; ++i) {
        out[i] = std::exp(-double(i) * i / (2 * sigma * sigma)) / (sigma * kSqrt2Pi);
        // Only offsets 0 and up are stored, so each other offset counts twice; after the division
        // the full symmetric kernel sums to 1.
        sum += i == 0 ? out[i] : 2 * out[i];
    }
    for (double& v : out) v /= sum;
}

} // namespace

ActivityTrack::ActivityTrack(int radius, double sigma, double minValue)
{
    // An empty kernel means no smoothing: addAt then adds the value to its own position only.
    if (radius <= 0) return;
    gaussian(kernel, radius, sigma);
    int r = radius;
    // Finds the furthest offset still reaching minValue; if none does, the full radius stays. The
    // kernel is then rebuilt at that radius, as cutting the tail alone would leave a sum below 1.
    for (int i = radius; i >= 0; --i)
        if (kernel[i] >= minValue) {
            r = i;
            break;
        }
    gaussian(kernel, r, sigma);
}

void ActivityTrack::reset(uint32_t bound)
{
    probs.clear();
    lowerBound = bound;
    addedEnd = 0;
    readyEnd = 0;
}

int ActivityTrack::span() const
{
    // With a kernel of radius 20 this is 50 + 20 = 70.
    return kernel.empty() ? baseSpan : baseSpan + static_cast<int>(kernel.size()) - 1;
}

void ActivityTrack::addAt(uint32_t pos, double value)
{
    if (kernel.empty()) {
        if (pos >= lowerBound) probs[pos] += value;
        return;
    }
    const int64_t r = static_cast<int64_t>(kernel.size()) - 1;
    // Signed: a position before the lower bound must not wrap around.
    const int64_t first = std::max(-r, int64_t(lowerBound) - int64_t(pos));
    // Positions ascend, so the slot after the last one touched is the right hint and spares a tree
    // search per offset.
    auto hint = probs.end();
    for (int64_t i = first; i <= r; ++i) {
        const uint32_t q = static_cast<uint32_t>(int64_t(pos) + i);
        hint = probs.try_emplace(hint, q, 0.0);
        hint->second += kernel[static_cast<size_t>(i < 0 ? -i : i)] * value;
        ++hint;
    }
}

void ActivityTrack::add(uint32_t from, uint32_t to, const double* values)
{
    addSpread(from, to, values, nullptr);
}

void ActivityTrack::addSpread(uint32_t from, uint32_t to, const double* values, const int32_t* extents)
{
    const int32_t sp = span();
    for (uint32_t p = from; p < to; ++p) {
        const double v = values[p - from];
        // Written as a negation so that NaN is skipped as well.
        if (!(v > 0)) continue;
        const int32_t x = extents ? extents[p - from] : 0;
        if (x < 1) {
            addAt(p, v);
        } else if (stackExtent) {
            const int64_t xs = std::min(x, sp);
            // An extent of 10 at position 100 adds the value 21 times at that position; at
            // position 3 only 3 + 10 + 1 = 14 times, as nothing lies before 0.
            const int64_t times = std::min<int64_t>(xs, p) + xs + 1;
            for (int64_t k = 0; k < times; ++k) addAt(p, v);
        } else {
            const uint32_t xs = static_cast<uint32_t>(std::min(x, baseSpan));
            for (uint32_t q = p - std::min(xs, p); q <= p + xs; ++q) addAt(q, v);
        }
    }
    addedEnd = to;
    // With a span of 70 and values added up to 1000, positions below 930 are final. This relies on
    // the next stretch not starting before to.
    readyEnd = to > static_cast<uint32_t>(sp) ? to - static_cast<uint32_t>(sp) : 0;
}

void ActivityTrack::trim(uint32_t bound)
{
    addedEnd = std::min(addedEnd, bound);
    probs.erase(probs.lower_bound(bound), probs.end());
    readyEnd = UINT32_MAX;
}

bool ActivityTrack::nextRegion(uint32_t& start, uint32_t& end, uint32_t minSize, uint32_t maxSize)
{
    // Both outputs 0 tell the caller that too little is ready to judge a region of maxSize.
    if (readyEnd <= maxSize) {
        start = end = 0;
        return false;
    }
    start = end = readyEnd;
    auto it = probs.begin();
    while (it != probs.end() && it->first < readyEnd && !(it->second > activeThreshold)) ++it;
    probs.erase(probs.begin(), it);
    if (it == probs.end() || it->first >= readyEnd) return false;

    const uint32_t s = it->first;
    start = s;
    // A region may still grow while fewer than maxSize positions after its start are ready. With a
    // start of 700, maxSize 300 and readyEnd 930 it stays in the map for a later call.
    if (uint64_t(readyEnd) < uint64_t(s) + maxSize) {
        end = s;
        return false;
    }
    const uint64_t limit = uint64_t(s) + maxSize;
    double prev = it->second, prevprev = 0, cutValue = DBL_MAX;
    uint32_t cut = s;
    bool found = false;
    uint64_t e = uint64_t(s) + 1;
    for (++it; it != probs.end(); ++it) {
        const uint64_t q = e;
        if (q >= limit || it->first != q || !(it->second > activeThreshold)) break;
        // prev belongs to position q - 1. It is a local minimum if it lies below its left
        // neighbour and not above its right one; the lowest wins, the later on a tie. Cutting at q
        // keeps the minimum as the region's last position and the size at minSize or more.
        if (prev < prevprev && prev <= it->second && prev <= cutValue && q >= uint64_t(s) + minSize) {
            cut = static_cast<uint32_t>(q);
            cutValue = prev;
            found = true;
        }
        prevprev = prev;
        prev = it->second;
        e = q + 1;
    }
    // Only a region stopped by maxSize is cut at a minimum; one that ended at a gap or an inactive
    // position keeps its natural end.
    if (found && e == limit) {
        // The last position may itself be the better minimum.
        auto next = probs.find(static_cast<uint32_t>(e));
        const bool lastIsMin = next != probs.end() && next->second >= prev && prev < prevprev && prev <= cutValue;
        if (!lastIsMin) e = cut;
    }
    end = static_cast<uint32_t>(e);
    // Positions from end onwards stay, so the rest of a cut region opens the next one.
    probs.erase(probs.begin(), probs.lower_bound(end));
    return true;
}
