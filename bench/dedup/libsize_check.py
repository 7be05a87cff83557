#!/usr/bin/env python3
"""Checks the duplication metrics' library-size estimate against scipy.

For a grid of (N, U), read pairs less optical duplicates and unique pairs,
solves c / x - 1 + exp(-1 / x) = 0 (c = U / N) for x in [c, -1 / ln c] with
scipy's bisection and compares round(x * N) with what the driver's
estimateLibrarySize prints (bench tool libsize_probe, one "N U size" line per
pair on standard input).

  python3 bench/dedup/libsize_check.py BUILD_DIR/libsize_probe
"""
import math
import subprocess
import sys

from scipy.optimize import bisect


def expected(n, u):
    if n <= 0 or n <= u:
        return 0
    c = u / n
    hi = -1.0 / math.log(c) if c > 0 else float("inf")
    f = lambda x: c / x - 1 + math.exp(-1 / x)
    if c <= 0 or not (f(c) > 0) or not (f(hi) < 0):
        return -1
    x = bisect(f, c, hi, xtol=1e-12, rtol=4 * sys.float_info.epsilon, maxiter=10000)
    return round(x * n)


def main():
    probe = sys.argv[1]
    grid = []
    for n in [1, 2, 3, 10, 57, 100, 1000, 4321, 10**5, 123457, 10**6, 7 * 10**6, 10**8, 2 * 10**9]:
        for frac in [0.0, 0.001, 0.01, 0.1, 0.3, 0.5, 0.75, 0.9, 0.99, 0.999, 0.99999, 1.0]:
            grid.append((n, int(n * frac)))
        grid.append((n, n - 1))
    grid += [(0, 0), (-5, 3), (10, 20)]
    text = "".join("%d %d\n" % p for p in grid)
    out = subprocess.run([probe], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
    worst, bad = 0, 0
    for (n, u), line in zip(grid, out):
        got = int(line.split()[2])
        want = expected(n, u)
        diff = abs(got - want)
        worst = max(worst, diff)
        if diff > 1:
            bad += 1
            print("N=%d U=%d: driver %d, scipy %d" % (n, u, got, want))
    print("%d pairs checked, largest difference %d, %d beyond 1" % (len(grid), worst, bad))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
