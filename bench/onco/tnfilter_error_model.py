#!/usr/bin/env python3
"""What TNfilter's learned model makes of weak calls: from the statistics
file of a run, the clusters, the SNV prior and the threshold, and per alt
count k at one depth the weak_evidence probability of an SNV with the TLOD
tnfilter_synth.py gives it; then the same without each binomial cluster
and with the SNV prior at its default, to show which learned value lets
weak calls pass.

    tnfilter_error_model.py OUT.vcf.gz.stats [--depth 60] [--alts 1,2,3,4,6]

Values come from the file's rounded lines (weights to 4 decimals, shapes
to 2, means to 3), so they are close to, not equal to, the run's.
"""
import argparse
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tnfilter_synth import tlod  # noqa: E402

LOG10E = 0.4342944819032518
SD_RATIO = 0.01
DEFAULT_SNV_PRIOR = math.log(1e-6)


def lnbeta(a, b):
    return math.lgamma(a) + math.lgamma(b) - math.lgamma(a + b)


def read_stats(path):
    clusters, prior, threshold = [], None, None
    with open(path) as f:
        for line in f:
            m = re.match(r"#<METADATA>(Background|High-AF) beta-binomial cluster=weight = ([\d.e+-]+), "
                         r"alpha = ([\d.e+-]+), beta = ([\d.e+-]+)", line)
            if m:
                clusters.append((m.group(1), float(m.group(2)), float(m.group(3)), float(m.group(4))))
                continue
            m = re.match(r"#<METADATA>Binomial cluster=weight = ([\d.e+-]+), mean = ([\d.e+-]+)", line)
            if m:
                mean = min(float(m.group(2)), 0.99)
                v = (1 - mean) / (mean * SD_RATIO * SD_RATIO) - 1
                clusters.append(("binomial %.3f" % mean, float(m.group(1)), mean * v, v - mean * v))
                continue
            m = re.match(r"#<METADATA>Ln prior of SNV=([-\d.e+]+)", line)
            if m:
                prior = float(m.group(1))
            m = re.match(r"#<METADATA>threshold=([\d.]+)", line)
            if m:
                threshold = float(m.group(1))
    return clusters, prior, threshold


def error_probability(k, n, clusters, snv_prior):
    t = tlod(k, n) / LOG10E
    flat = -lnbeta(k + 1, n - k + 1)
    terms = [math.log(w) + lnbeta(a + k, b + n - k) - lnbeta(a, b) + flat + t for _, w, a, b in clusters if w > 0]
    top = max(terms)
    r = top + math.log(sum(math.exp(x - top) for x in terms))
    p = snv_prior - math.log(3)
    real = r + p
    none = math.log1p(-math.exp(p))
    top = max(real, none)
    return math.exp(none - top) / (math.exp(real - top) + math.exp(none - top))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("stats")
    ap.add_argument("--depth", type=int, default=60)
    ap.add_argument("--alts", default="1,2,3,4,6")
    a = ap.parse_args()
    clusters, prior, threshold = read_stats(a.stats)
    if not clusters or prior is None or threshold is None:
        sys.exit("tnfilter_error_model.py: no clusters, SNV prior or threshold in %s" % a.stats)
    alts = [int(x) for x in a.alts.split(",")]
    print("threshold %.3f; ln prior of SNV %.4f (prior %.3g, default %.3g)" % (threshold, prior, math.exp(prior),
                                                                            math.exp(DEFAULT_SNV_PRIOR)))
    for name, w, al, be in clusters:
        print("cluster %-16s weight %.4f alpha %.2f beta %.2f" % (name, w, al, be))
    models = [("learned", clusters, prior)]
    for i, c in enumerate(clusters):
        if c[0].startswith("binomial"):
            rest = clusters[:i] + clusters[i + 1:]
            total = sum(x[1] for x in rest)
            models.append(("without " + c[0], [(n, w / total, x, y) for n, w, x, y in rest], prior))
    models.append(("SNV prior at default", clusters, DEFAULT_SNV_PRIOR))
    print("%-28s %s" % ("weak_evidence at depth %d" % a.depth, " ".join("k=%-7d" % k for k in alts)))
    for name, cl, p in models:
        vals = [error_probability(k, a.depth, cl, p) for k in alts]
        print("%-28s %s" % (name, " ".join("%.3g%s" % (v, "*" if v > threshold else " ") + " " * max(
            0, 8 - len("%.3g" % v)) for v in vals)))
    print("(* above the threshold: the call fails weak_evidence)")


if __name__ == "__main__":
    main()
