#!/usr/bin/env python3
"""The downsampling's pseudo-random selection, written out independently of
the C++ code: signed 32-bit arithmetic that wraps on overflow and remainders
truncated toward zero, as the callers have always drawn.

Usage: downsample_generator.py BEST_FILE Q0 [Q1 ...]
BEST_FILE holds one line per eligible read: the column it is assigned to, or
-1. Q0.. are the columns' removal quotas. Prints the indexes (line numbers
from 0) of the dropped reads, one per line.
"""
import sys


def wrap32(x):
    return (x + 2**31) % 2**32 - 2**31


def trunc_mod(a, b):
    r = abs(a) % abs(b)
    return -r if a < 0 else r


def main():
    best = [int(line) for line in open(sys.argv[1])]
    quota = [int(q) for q in sys.argv[2:]]
    counts = [0] * len(quota)
    for b in best:
        if b >= 0:
            counts[b] += 1
    state = [wrap32(c * 32719 + q) for c, q in zip(counts, quota)]
    left = list(counts)
    out = []
    for i, b in enumerate(best):
        if b < 0:
            continue
        if quota[b] <= 0:
            left[b] -= 1
            continue
        n = trunc_mod(wrap32(state[b] * 32719 + 32722), 32749)
        u = trunc_mod(n, left[b])
        state[b] = u
        left[b] -= 1
        if u < quota[b]:
            out.append(i)
            quota[b] -= 1
    sys.stdout.write("".join(f"{i}\n" for i in out))


if __name__ == "__main__":
    main()
