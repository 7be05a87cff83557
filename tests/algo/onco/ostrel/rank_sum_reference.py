#!/usr/bin/python3
"""Recomputes the per-sample rank sums of the small-variant detector's
annotator with scipy: for each site, the ALT and REF reads' base quality,
clipped bases, mapping quality and distance from the read end, as the
Mann-Whitney z of ALT against REF with tie correction and the continuity
term on the side that raises z (U - mean + 1/2). The file holds, per site, the ALT and REF
lists and the four z values of the detector (17 digits).
Usage: rank_sum_reference.py FILE"""
import math
import sys

from scipy.stats import mannwhitneyu, rankdata, tiecorrect


def z_of(alt, ref):
    n1, n2 = len(alt), len(ref)
    u = mannwhitneyu(alt, ref, use_continuity=False, method="asymptotic").statistic
    tc = tiecorrect(rankdata(alt + ref))
    if tc == 0:
        return 0.0
    sigma = math.sqrt(n1 * n2 * (n1 + n2 + 1) / 12.0 * tc)
    return (u - n1 * n2 / 2.0 + 0.5) / sigma


def main(path):
    lines = open(path).read().split("\n")
    sites = bad = 0
    for i in range(0, len(lines) - 2, 3):
        alt = [list(map(int, t.split(","))) for t in lines[i].split()[1:]]
        ref = [list(map(int, t.split(","))) for t in lines[i + 1].split()[1:]]
        got = lines[i + 2].split()[1:]
        sites += 1
        for k in range(4):
            want = z_of([r[k] for r in alt], [r[k] for r in ref])
            if abs(float(got[k]) - want) > 1e-9:
                bad += 1
                print("site %d column %d: %s against %.12f" % (sites, k, got[k], want))
    print("%d sites, %d differences" % (sites, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
