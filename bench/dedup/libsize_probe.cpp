// Prints the duplication metrics' library-size estimate for every "N U" line
// of standard input as "N U size" (bench/dedup/libsize_check.py compares it with
// scipy's bisection).
#include <cinttypes>
#include <cstdio>

#include "algo/dedup/DedupMetrics.h"

int main()
{
    long long n = 0, u = 0;
    while (std::scanf("%lld %lld", &n, &u) == 2)
        std::printf("%lld %lld %" PRId64 "\n", n, u, estimateLibrarySize(n, u));
    return 0;
}
