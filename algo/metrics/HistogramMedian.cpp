/*
 * Finds both middle ranks in one pass over running counts and averages them.
 */
#include "algo/metrics/HistogramMedian.h"

double histogramMedian(const std::vector<std::pair<double, int64_t>>& hist)
{
    int64_t n = 0;
    for (const auto& [value, count] : hist) n += count;
    if (n == 0) return 0;
    // A total of 5 gives half 2 and mid 3, so both tests stop at rank 3; a total of 4 picks ranks
    // 2 and 3.
    const int64_t half = n / 2, mid = half + n % 2;
    double a = 0, b = 0;
    bool haveA = false;
    int64_t running = 0;
    for (const auto& [value, count] : hist) {
        running += count;
        if (!haveA && running >= mid) {
            a = value;
            haveA = true;
        }
        if (running > half) {
            b = value;
            break;
        }
    }
    return (a + b) * 0.5;
}
