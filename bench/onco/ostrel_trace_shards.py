#!/usr/bin/env python3
"""Compares the REGION lines of Ostrel region listings made at other shard sizes.

  ostrel_trace_shards.py DEFAULT.txt SIZE:OTHER.txt ...

A REGION line counts when its region lies more than 1 kb from every shard
edge of both runs (shards of SIZE bases from each contig start; the default
run's shards are 1,000,000 bases). For each other listing prints how many
such lines the default has, how many are missing or extra, and how many
lines near an edge differ (counted, not failed). Exit status 1 when a line
away from the edges differs.
"""
import sys

DEFAULT_SIZE = 1000000


def regions(path):
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith("REGION\t"):
                w = line.split("\t")
                out.append((w[1], int(w[2]) - 1, int(w[3]), line))
    return out


def far(start, end, size):
    lo = start - start % size
    return start - lo > 1000 and lo + size - end > 1000


def main():
    base = regions(sys.argv[1])
    bad = 0
    for arg in sys.argv[2:]:
        size, path = arg.split(":", 1)
        size = int(size)
        other = regions(path)
        keep = lambda rs: {r[3] for r in rs if far(r[1], r[2], size) and far(r[1], r[2], DEFAULT_SIZE)}
        a, b = keep(base), keep(other)
        near_a = {r[3] for r in base} - a
        near_b = {r[3] for r in other} - b
        print(f"{path}: {len(a)} lines away from edges, missing {len(a - b)}, extra {len(b - a)}; "
              f"near edges {len(near_a ^ near_b)} differ")
        bad += len(a ^ b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
