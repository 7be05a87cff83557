#!/usr/bin/python3
"""Independent values for the segment similarity scores of REvuv, for the
vectors of tests/algo/cnv/revuv/segment_similarity_test.cpp.

    similarity_check.py OUT.tsv

Inputs come from the JDK's 48-bit generator (the test draws the same
numbers):
  ks     seed 7, 1000 pairs: n, m in 1..300, a shift in [0, 0.5), then n
         uniform values and m uniform values plus the shift; the statistic
         of scipy.stats.ks_2samp (no pair holds a tie).
  shift  seed 11, 1000 triples: a coin for values on a grid of 0.01, three
         sizes in 1..2000, three offsets in [0, 2), then the values of each
         sample (uniform, or its grid value, plus the sample's offset); g and
         h are numpy medians of all pairwise differences, and the score
         pair follows from them.
Writes "ks\\tI\\tD" and "shift\\tI\\tG\\tH\\tLEFT\\tRIGHT" rows, numbers in
Python's shortest round-trip form. Needs numpy and scipy (Debian's
python3-numpy, python3-scipy).
"""
import sys

import numpy as np
from scipy.stats import ks_2samp


class Rand48:
    M, A, MASK = 0x5DEECE66D, 0xB, (1 << 48) - 1

    def __init__(self, seed):
        self.s = (seed ^ self.M) & self.MASK

    def _next(self, bits):
        self.s = (self.s * self.M + self.A) & self.MASK
        return self.s >> (48 - bits)

    def next_double(self):
        return ((self._next(26) << 27) + self._next(27)) * 2.0 ** -53


def ks_pairs(count=1000, seed=7):
    g = Rand48(seed)
    for _ in range(count):
        n = 1 + int(g.next_double() * 300)
        m = 1 + int(g.next_double() * 300)
        shift = g.next_double() * 0.5
        a = [g.next_double() for _ in range(n)]
        b = [g.next_double() + shift for _ in range(m)]
        yield a, b


def shift_triples(count=1000, seed=11):
    g = Rand48(seed)
    for _ in range(count):
        grid = g.next_double() < 0.5
        sizes = [1 + int(g.next_double() * 2000) for _ in range(3)]
        offsets = [g.next_double() * 2 for _ in range(3)]
        samples = []
        for size, offset in zip(sizes, offsets):
            values = []
            for _ in range(size):
                u = g.next_double()
                values.append((int(u * 100) / 100.0 if grid else u) + offset)
            samples.append(np.array(values))
        yield samples


def scores(g, h):
    if g == 0 and h == 0:
        return 0.5, 0.5
    if g * h < 0:
        return (1.0, 0.0) if abs(h) > abs(g) else (0.0, 1.0)
    return abs(h / (g + h)), abs(g / (g + h))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], "w") as out:
        out.write("# kind\tindex\tvalues (bench/cnv/similarity_check.py)\n")
        for i, (a, b) in enumerate(ks_pairs()):
            both = a + b
            assert len(set(both)) == len(both), "tie in ks pair %d" % i
            out.write("ks\t%d\t%r\n" % (i, float(ks_2samp(a, b).statistic)))
        for i, (s1, s2, s3) in enumerate(shift_triples()):
            g = float(np.median(np.subtract.outer(s1, s2)))
            h = float(np.median(np.subtract.outer(s2, s3)))
            left, right = scores(g, h)
            out.write("shift\t%d\t%r\t%r\t%r\t%r\n" % (i, g, h, left, right))
    return 0


if __name__ == "__main__":
    sys.exit(main())
