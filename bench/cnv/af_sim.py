#!/usr/bin/python3
"""Simulated tumour het files with planted allele-fraction segments, and the
score of bench_cnv snpseg's answer against them.

    af_sim.py make SEED OUT_PREFIX      writes OUT_PREFIX.het and OUT_PREFIX.truth
    af_sim.py score OUT_PREFIX SNPSEG_OUTPUT
    af_sim.py double SEED IN.het OUT.het   IN's sites, then each contig again
                                           as CONTIG_copy with counts redrawn

make: two contigs of 8 segments each, 40-120 sites per segment, minor
fractions from 0.5, 0.4, 1/3, 0.2 and 0.05 (neighbours differ), depth 30-200,
a per-site allelic bias from a gamma distribution of mean 1.05 and variance
0.02 (reference reads favoured by it), the minor allele chosen by a coin, and
1% outlier sites whose alternate fraction is uniform. The truth file holds
one line per segment: contig, first and last site index within the file,
minor fraction.

score: prints one line "boundaries FOUND/PLANTED bias FITTED frac_err MAX"
where a planted boundary is found when a segment of the answer ends within
three sites of it, and frac_err is the largest difference between a planted
segment's fraction and the fraction of the answer's segment holding most of
its sites.
"""
import sys

import numpy as np

FRACTIONS = [0.5, 0.4, 1 / 3, 0.2, 0.05]
MEAN_BIAS, BIAS_VAR = 1.05, 0.02


def make(seed, prefix):
    rng = np.random.default_rng(seed)
    shape = MEAN_BIAS ** 2 / BIAS_VAR
    scale = BIAS_VAR / MEAN_BIAS
    het, truth = [], []
    index = 0
    for contig in ("chrA", "chrB"):
        pos = 10000
        last = None
        for _ in range(8):
            f = last
            while f == last:
                f = FRACTIONS[rng.integers(len(FRACTIONS))]
            last = f
            count = int(rng.integers(40, 121))
            truth.append((contig, index, index + count - 1, f))
            for _ in range(count):
                depth = int(rng.integers(30, 201))
                if rng.random() < 0.01:
                    phi = rng.random()
                    alt = int(rng.binomial(depth, phi))
                else:
                    bias = rng.gamma(shape, scale)
                    phi = f if rng.random() < 0.5 else 1 - f  # alternate fraction
                    p_alt = phi / (phi + bias * (1 - phi))
                    alt = int(rng.binomial(depth, p_alt))
                het.append((contig, pos, depth - alt, alt))
                pos += int(rng.integers(50, 5000))
                index += 1
    with open(prefix + ".het", "w") as fh:
        for c, p, r, a in het:
            fh.write(f"{c}\t{p + 1}\t{r}\t{a}\n")
    with open(prefix + ".truth", "w") as fh:
        for c, first, last_, f in truth:
            fh.write(f"{c}\t{first}\t{last_}\t{f!r}\n")


def score(prefix, answer):
    sites = [line.split("\t")[:2] for line in open(prefix + ".het")]
    index = {(c, int(p) - 1): i for i, (c, p) in enumerate(sites)}
    truth = [(c, int(a), int(b), float(f)) for c, a, b, f in (line.split() for line in open(prefix + ".truth"))]
    lines = open(answer).read().split("\n")
    bias = float(lines[0].split("\t")[0])
    segs = []
    for line in lines[1:]:
        if line:
            c, first, last, n, f = line.split("\t")
            segs.append((index[(c, int(first))], index[(c, int(last))], float(f)))
    planted = [(t[2], t[3], truth[k + 1][3]) for k, t in enumerate(truth[:-1]) if truth[k + 1][0] == t[0]]
    ends = [s[1] for s in segs]
    missed = [f"{a:.3g}|{b:.3g}" for e, a, b in planted if not any(abs(x - e) <= 3 for x in ends)]
    err, worst = 0.0, ""
    errors = {}
    for c, a, b, f in truth:
        best = max(segs, key=lambda s: min(b, s[1]) - max(a, s[0]))
        d = abs(best[2] - f)
        errors.setdefault(f"{f:.3g}", []).append(d)
        if d > err:
            err, worst = d, f"{f:.3g}"
    by = " ".join(f"{k}:{max(v):.4f}" for k, v in sorted(errors.items()))
    print(f"boundaries {len(planted) - len(missed)}/{len(planted)} bias {bias:.4f} frac_err {err:.4f} "
          f"missed [{' '.join(missed)}] worst {worst} by_fraction {by}")


def double(seed, src, dst):
    """Twice the sites of a het file: the second copy of each contig redraws
    every site's alternate count from its own fraction and depth."""
    rng = np.random.default_rng(seed)
    rows = [line.rstrip("\n").split("\t") for line in open(src) if line.strip() and not line.startswith(("#", "CONTIG"))]
    with open(dst, "w") as fh:
        for c, p, r, a in (row[:4] for row in rows):
            fh.write(f"{c}\t{p}\t{r}\t{a}\n")
        for c, p, r, a in (row[:4] for row in rows):
            n = int(r) + int(a)
            alt = int(rng.binomial(n, int(a) / n))
            fh.write(f"{c}_copy\t{p}\t{n - alt}\t{alt}\n")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "double":
        double(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        score(sys.argv[2], sys.argv[3])
