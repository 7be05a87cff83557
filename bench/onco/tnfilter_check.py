#!/usr/bin/env python3
"""Recomputes TNfilter's learned thresholds from its debug lines.

    tnfilter_check.py DEBUG_OUT STATS [--strategy f_score|precision]
                      [--beta B] [--max_fp_rate R]

DEBUG_OUT is the standard output of a run with --debug_prob 1: per learning
pass a header line per engine, then one line per record and ALT allele
(filters' probabilities, then the non-somatic and the artifact maximum).
The third pass's lines give the combined error probabilities
1 - (1 - artifact)(1 - non-somatic)(1 - evidence), evidence being the
weak_evidence column; the threshold is recomputed from them as the
strategy defines it and compared with the statistics file's threshold line.
Exit status 0 when they agree to the file's three decimals.
"""
import argparse
import sys


def passes(path):
    blocks, header, current, in_header = [], None, None, False
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("Contig,Position"):
                header = line.split(",")
                if not in_header:
                    current = []
                    blocks.append(current)
                in_header = True
            else:
                in_header = False
                current.append(line.split(","))
    return header, [b for b in blocks if b]


def f_score(p, beta):
    b2 = beta * beta
    fn = sum(1 - v for v in p)
    tp = fp = best = 0.0
    kept = 0
    for k, v in enumerate(p, 1):
        tp += 1 - v
        fp += v
        fn -= 1 - v
        d = (1 + b2) * tp + b2 * fn + fp
        f = (1 + b2) * tp / d if d else float("nan")
        if f >= best:
            best, kept = f, k
    return 0.0 if kept == 0 else 1.0 if kept == len(p) else p[kept - 1]


def precision(p, r):
    s = 0.0
    for k, v in enumerate(p, 1):
        s += v
        if s / k > r:
            return 0.0 if k == 1 else p[k - 2]
    return 1.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("debug")
    ap.add_argument("stats")
    ap.add_argument("--strategy", default="f_score")
    ap.add_argument("--beta", type=float, default=1.0)
    ap.add_argument("--max_fp_rate", type=float, default=0.05)
    a = ap.parse_args()
    header, blocks = passes(a.debug)
    if len(blocks) != 3:
        sys.exit("expected 3 learning passes of record lines, found %d" % len(blocks))
    ev = [i for i, name in enumerate(header) if name == "weak_evidence"]
    probs = []
    for row in blocks[2]:
        non_somatic, artifact = float(row[-2]), float(row[-1])
        evidence = max([float(row[i]) for i in ev] + [0.0])
        probs.append(1 - (1 - artifact) * (1 - non_somatic) * (1 - evidence))
    probs.sort()
    t = f_score(probs, a.beta) if a.strategy == "f_score" else precision(probs, a.max_fp_rate)
    with open(a.stats) as f:
        line = next(l for l in f if l.startswith("#<METADATA>threshold="))
    ours = line.strip().split("=", 1)[1]
    mine = "%.3f" % t
    print("%s threshold: recomputed %s (%.10f) from %d alleles, statistics file %s" %
          (a.strategy, mine, t, len(probs), ours))
    sys.exit(0 if mine == ours else 1)


if __name__ == "__main__":
    main()
