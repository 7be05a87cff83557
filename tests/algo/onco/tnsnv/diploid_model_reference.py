#!/usr/bin/python3
"""An independent transcription of the variable-allele-fraction diploid model.

Reads lines "r o q x f" and prints, per line, the ten log10 terms that one
base adds to the genotypes AA, AC, CC, AG, CG, GG, AT, CT, GT, TT.
Usage: diploid_model_reference.py cases.txt > terms.txt
"""
import sys

import numpy as np

GENOTYPES = [(0, 0), (0, 1), (1, 1), (0, 2), (1, 2), (2, 2), (0, 3), (1, 3), (2, 3), (3, 3)]


def weights(r, x):
    w1 = np.full(10, np.log10(0.5))
    w2 = np.full(10, np.log10(0.5))
    with np.errstate(divide="ignore"):
        lx, l1x = np.log10(x), np.log10(1.0 - x)
    for g, (a1, a2) in enumerate(GENOTYPES):
        if a1 == a2 or (a1 != r and a2 != r):
            continue
        w1[g] = l1x if a1 == r else lx
        w2[g] = l1x if a2 == r else lx
    return w1, w2


def add_base(r, o, q, x, f):
    like = np.zeros(4)
    if q > 0:
        p = 10.0 ** (q / -10.0)
        obs = np.array([1.0 - p if m == o else p / 3.0 for m in range(4)])
        for a in range(4):
            s = np.array([1.0 - f if m == a else f / 3.0 for m in range(4)])
            like[a] = np.log10(np.sum(obs * s))
    w1, w2 = weights(r, x)
    out = np.empty(10)
    for g, (a1, a2) in enumerate(GENOTYPES):
        out[g] = np.log10(10.0 ** (like[a1] + w1[g]) + 10.0 ** (like[a2] + w2[g]))
    return out


def main():
    with open(sys.argv[1]) as cases:
        for line in cases:
            r, o, q, x, f = line.split()
            terms = add_base(int(r), int(o), int(q), float(x), float(f))
            print(" ".join("%.17g" % v for v in terms))


if __name__ == "__main__":
    main()
