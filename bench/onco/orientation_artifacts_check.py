#!/usr/bin/env python3
"""The planted orientation artifacts of a make_somatic_set.sh ARTIFACTS=1 set
against a learned prior table and a filtered call set.

  orientation_artifacts_check.py SET PRIORS.tsv FILTERED.vcf.gz

1. In the prior table, the planted state (f1r2_t of AGA, CGT and TGG: G>T on
   F1R2 reads) of each planted context against the median of the same state
   over the unplanted contexts with a G in the middle (target: 10x or more).
2. Of the called planted orientation sites, the share TNfilter fails (target:
   90% or more), and of the called planted somatic SNVs with the same base
   change (G>T, C>A), the share the orientation filter fails (target: 2% or
   less).
"""
import gzip
import statistics
import sys

PLANTED = ("AGA", "CGT", "TGG")


def main():
    data, priors, filtered = sys.argv[1:4]
    rows = {}
    with open(priors) as f:
        for line in f:
            if line.startswith("#") or line.startswith("context"):
                continue
            c = line.rstrip("\n").split("\t")
            rows[c[0]] = [float(x) for x in c[2:14]]
    f1r2_t = 3
    others = [rows[c][f1r2_t] for c in rows if c[1] == "G" and c not in PLANTED]
    med = statistics.median(others)
    ok = True
    for c in PLANTED:
        ratio = rows[c][f1r2_t] / med if med > 0 else float("inf")
        ok &= ratio >= 10
        print(f"prior f1r2_t of {c}: {rows[c][f1r2_t]:.3g}, {ratio:.1f}x the median {med:.3g} of unplanted G contexts")

    calls = {}
    with gzip.open(filtered, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t", 8)
            for alt in c[4].split(","):
                calls[c[0], int(c[1]), c[3], alt] = c[6]
    planted = []
    with open(f"{data}/artifacts.tsv") as f:
        next(f)
        for line in f:
            cls, contig, pos, ref, alt = line.rstrip("\n").split("\t")
            if cls == "orientation":
                planted.append((contig, int(pos), ref, alt))
    called = [calls[k] for k in planted if k in calls]
    failed = sum(1 for flt in called if flt != "PASS")
    share = failed / len(called) if called else 0.0
    ok &= share >= 0.9
    print(f"planted orientation sites: {len(planted)}, called {len(called)}, failed {failed} ({100 * share:.1f}%)")
    somatic = []
    with gzip.open(f"{data}/somatic.vcf.gz", "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t")
            if (c[3], c[4]) in (("G", "T"), ("C", "A")):
                somatic.append((c[0], int(c[1]), c[3], c[4]))
    called = [calls[k] for k in somatic if k in calls]
    orient = sum(1 for flt in called if "orientation" in flt.split(";"))
    share = orient / len(called) if called else 0.0
    ok &= share <= 0.02
    print(f"planted somatic G>T/C>A SNVs: {len(somatic)}, called {len(called)}, failed by orientation {orient} "
          f"({100 * share:.1f}%)")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
