/*
 * Two file-local templates do the queue work for both classes: one drops the front up to a new
 * start, the other makes the queue end at a given position and copies values in. reset comes
 * first, as it sets the start and width that later calls measure from. Then set writes, advance
 * discards what lies behind, and the readers cope with positions that are not stored.
 */
#include "algo/vcall/base/PositionWindows.h"

#include <algorithm>

namespace {

template <class T>
void advanceQueue(std::deque<T>& q, uint32_t& start, uint32_t pos)
{
    if (pos <= start) return;
    // Summed in 64 bits so the end cannot wrap: start 100 with 10 values and pos 110 empties the
    // queue.
    if (uint64_t(start) + q.size() <= pos)
        q.clear();
    else
        q.erase(q.begin(), q.begin() + (pos - start));
    start = pos;
}

template <class T>
void setQueue(std::deque<T>& q, uint32_t start, uint32_t from, uint32_t to, const T* v)
{
    if (to <= start) {
        q.clear();
        return;
    }
    // This also cuts off values stored at or past to, and fills a gap between the old end and from
    // with zeros.
    q.resize(to - start, T{});
    for (uint32_t p = std::max(from, start); p < to; ++p) q[p - start] = v[p - from];
}

} // namespace

void CountWindow::reset(uint32_t pos, int32_t w)
{
    width = w;
    const uint32_t h = static_cast<uint32_t>(w / 2);
    start = pos < h ? 0 : pos - h;
    counts.clear();
}

void CountWindow::advance(uint32_t pos)
{
    const uint32_t h = static_cast<uint32_t>(width / 2);
    advanceQueue(counts, start, pos < h ? 0 : pos - h);
}

void CountWindow::set(uint32_t from, uint32_t to, const int32_t* v) { setQueue(counts, start, from, to, v); }

uint32_t CountWindow::minWindowAverage(uint32_t from, uint32_t to) const
{
    const int64_t w = width, h = width / 2, n = static_cast<int64_t>(counts.size());
    if (w <= 0 || w >= n) return 0;
    int64_t last = to;
    // The window centred at c covers [c - h, c - h + w) and must lie within the stored counts.
    // With start 100, 10 counts and w 4, centres run from 102 to 108, the last window covering
    // 106..109.
    if (last - h + w > int64_t(start) + n) last = int64_t(start) + n + h - w;
    const int64_t first = std::max<int64_t>(from, int64_t(start) + h);
    if (first >= last) return 0;
    auto at = [&](int64_t pos) { return int64_t(counts[static_cast<size_t>(pos - int64_t(start))]); };
    int64_t sum = 0;
    for (int64_t p = first - h; p < first - h + w; ++p) sum += at(p);
    int64_t best = sum;
    for (int64_t c = first + 1; c <= last; ++c) {
        sum += at(c - h + w - 1) - at(c - h - 1);
        best = std::min(best, sum);
    }
    // Rounds up: a smallest sum of 9 over 4 positions gives 3.
    return static_cast<uint32_t>((best + w - 1) / w);
}

void ValueWindow::reset(uint32_t pos)
{
    start = pos;
    values.clear();
}

void ValueWindow::advance(uint32_t pos) { advanceQueue(values, start, pos); }

void ValueWindow::set(uint32_t from, uint32_t to, const double* v) { setQueue(values, start, from, to, v); }

void ValueWindow::get(uint32_t from, uint32_t to, std::vector<double>& out) const
{
    out.assign(from < to ? to - from : 0, 0.0);
    const uint64_t stored = uint64_t(start) + values.size();
    for (uint64_t p = std::max(from, start); p < to && p < stored; ++p) out[p - from] = values[p - start];
}
