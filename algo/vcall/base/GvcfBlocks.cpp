// GVCF reference-confidence blocks of the caller engine: GQ bands, the
// open block that consecutive positions of one band extend, and the
// shard's first block, which the writer may join with the previous shard's
// last one.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "algo/vcall/base/VariantCallAlgo.h"

namespace {

// A whole decimal number of int range from p, leaving p behind it.
bool readNumber(const char*& p, int64_t& out)
{
    const char* q = p;
    if (*q == '-' || *q == '+') return false;
    int64_t v = 0;
    while (*q >= '0' && *q <= '9') {
        v = v * 10 + (*q++ - '0');
        if (v > INT32_MAX) return false;
    }
    if (q == p) return false;
    out = v;
    p = q;
    return true;
}

// A list that would not fit in memory is a typo, not a wish: GQs stop at 99.
constexpr size_t kMaxBands = 100000;

} // namespace

bool parseGQBands(std::vector<int>& bands, const std::string& text)
{
    bands.clear();
    int64_t previous = 0;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const char* p = item.c_str();
        int64_t lo = 0, hi = 0, step = 1;
        bool ok = readNumber(p, lo);
        hi = lo + 1;
        if (ok && *p == '-') {
            ++p;
            ok = readNumber(p, hi);
            if (ok && *p == '/') {
                ++p;
                ok = readNumber(p, step);
            }
        }
        if (!ok || *p != '\0' || previous >= lo || lo >= hi || step < 1) {
            bands.clear();
            return false;
        }
        for (int64_t v = lo; v < hi; v += step) {
            if (bands.size() >= kMaxBands) {
                bands.clear();
                return false;
            }
            bands.push_back(static_cast<int>(v));
            previous = v;
        }
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (bands.back() != INT32_MAX) bands.push_back(INT32_MAX);
    return true;
}

void VariantCallAlgo::Engine::addRefSites(int32_t s, int32_t e, const char* bases, const int32_t* depths,
                                          const double* likelihoods, int k)
{
    GQBlock& t = tailBlock;
    const size_t width = static_cast<size_t>(k) + 1;
    // A shard reports its own positions only, blocks as well as records:
    // regions that reach over its edges are also worked by the neighbour,
    // and a block here would cover the neighbour's calls when parts join.
    const int32_t shardStart = static_cast<int32_t>(context->shard.start);
    const int32_t shardEnd = static_cast<int32_t>(context->shard.end);
    if (s < shardStart) {
        const int32_t skip = std::min(shardStart, e) - s;
        bases += skip;
        depths += skip;
        likelihoods += static_cast<size_t>(skip) * width;
        s += skip;
    }
    e = std::min(e, shardEnd);
    if (s >= e) return;
    if (t.end < t.start) {
        // Behind a record: its span is not reference.
        if (t.start >= e) return;
        t.end = t.start;
        t.refBases.clear();
    }
    if (t.end >= e) return;
    if (t.end < s) {
        if (t.start < t.end) flushBlock();
        t.start = s;
    } else if (s < t.end) {
        const int32_t skip = t.end - s;
        bases += skip;
        depths += skip;
        likelihoods += static_cast<size_t>(skip) * width;
        s = t.end;
    }
    for (int32_t i = s; i < e; ++i, ++bases, ++depths, likelihoods += width) {
        double best = -INFINITY, second = -INFINITY;
        for (size_t j = 0; j < width; ++j) {
            const double v = likelihoods[j];
            if (v > best) {
                second = best;
                best = v;
            } else if (v > second) {
                second = v;
            }
        }
        const double gap = -10.0 * (second - best);
        const int gq = gap >= 100.0 ? 99 : static_cast<int>(gap);
        if (gq < t.gqLow || gq >= t.gqHigh) {
            t.end = i;
            if (t.start < i) flushBlock();
            const auto band = std::upper_bound(gq_bands.begin(), gq_bands.end(), gq);
            t.gqHigh = band == gq_bands.end() ? INT32_MAX : *band;
            t.gqLow = band == gq_bands.begin() ? 0 : *(band - 1);
            t.start = i;
        }
        t.GQs.push_back(gq);
        t.DPs.push_back(*depths);
        t.refBases.push_back(*bases);
        if (t.minPL.empty()) t.minPL.assign(width, INT32_MAX);
        for (size_t j = 0; j < width; ++j) {
            const double pl = std::round(-10.0 * (likelihoods[j] - best));
            const int32_t v = pl >= double(INT32_MAX) ? INT32_MAX
                              : pl <= double(INT32_MIN) ? INT32_MIN
                                                        : static_cast<int32_t>(pl);
            t.minPL[j] = std::min(t.minPL[j], v);
        }
    }
    t.end = e;
}

void VariantCallAlgo::Engine::flushBlock()
{
    GQBlock& t = tailBlock;
    const int32_t oldEnd = t.end;
    if (headBlock.start == -1) {
        headBlock = std::move(t);
    } else {
        VCFRecord block(t, context->shard.contig, samples.at(0));
        // Through the virtual slot: engines that hold records back hold
        // blocks back too.
        writeRecord(block);
    }
    t.clearAt(oldEnd);
}
