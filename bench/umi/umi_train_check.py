#!/usr/bin/python3
"""Compares the rates trained by bench/umi_train with the simulator's truth.

  umi_train_check.py check --errors PREFIX.errors.tsv --fits FITS.log [--big-data BIG.log]
                           [--train-qual Q] [--json OUT.json]
  umi_train_check.py double --base A.json --doubled B.json

PREFIX.errors.tsv comes from bench/umi/umi_sim.py simulate --errors; FITS.log is
the standard error of umi_train (fits per family size), BIG.log that of
umi_train --big-data.

Truth per family size n (read pairs; each pair family is two lists of n
reads, its first and its second reads):
  substitution rate  read bases that differ from the source fragment (PCR
                     and sequencing) per read base, at the training quality
  expected fit       what the per-read error step of the family model should
                     be once the quality's own error e is explained:
                     (rate - e) / (1 - 4e/3)
  minority rate      the same for the bases that differ from their family's
                     majority (a PCR error in k of n reads counts min(k, n - k)
                     times): what a model of independent read errors sees
  deletion, insertion rates per read base
The big-data factors mu[g-1] are compared with the simulator's PCR errors
carried by exactly g reads of a family column: y_n(g) = such errors per
column of families of n reads, and, as the estimator's line through the
origin in x = n + 1 - g, u_g = sum(x y) / sum(x x) over n = max(2, g)..8,
and over the two sizes the estimator fits (the 2nd and 3rd from max(2, g));
the tolerance applies to the latter.
Tolerances: base 25%, indel 30%, mu 30%.
"""
import argparse
import collections
import json
import math
import re
import sys

READ_LEN = 100
TOL_BASE, TOL_INDEL, TOL_MU = 0.25, 0.30, 0.30


def load_truth(path):
    families = collections.Counter()   # n -> families
    subs = collections.Counter()        # n -> read bases showing a substitution
    minority = collections.Counter()    # n -> read bases away from their family's majority
    pcr = collections.Counter()
    seq_by_q = {}
    dels = collections.Counter()
    ins = collections.Counter()
    carried = collections.Counter()     # (n, g) -> PCR errors carried by g reads of one list
    size_of = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            p = line.rstrip("\n").split("\t")
            if p[0] == "F":
                n = int(p[2])
                size_of[p[1]] = n
                families[n] += 1
            elif p[0] == "E":
                n = size_of[p[1]]
                reads, kind, span = int(p[5]), p[6], p[7]
                lists = len(span)
                if kind == "P":
                    subs[n] += reads * lists
                    minority[n] += min(reads, n - reads) * lists
                    pcr[n] += reads * lists
                    carried[(n, reads)] += lists
                elif kind == "S":
                    subs[n] += reads * lists
                    minority[n] += reads * lists
                elif kind == "D":
                    dels[n] += reads * lists
                elif kind == "I":
                    ins[n] += reads * lists
            elif p[0] == "B":
                seq_by_q[int(p[1])] = (int(p[2]), int(p[3]))
    return families, subs, minority, pcr, seq_by_q, dels, ins, carried


def parse_fits(path):
    base, indel, ins_rate = {}, {}, {}
    evals = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"(UMI\w+ErrorModel)\tread(\d)\tsize (\d+)\trate (\S+)", line)
            if m:
                target = base if m.group(1) == "UMIBaseErrorModel" else indel
                target[(int(m.group(2)), int(m.group(3)))] = float(m.group(4))
                continue
            m = re.match(r"UMIIndelErrorModel\tread(\d)\tsize (\d+)\tinsertion rate (\S+)", line)
            if m:
                ins_rate[(int(m.group(1)), int(m.group(2)))] = float(m.group(3))
                continue
            m = re.match(r"(UMI\w+ErrorModel)\tevaluations (\d+)", line)
            if m:
                evals[m.group(1)] = int(m.group(2))
    return base, indel, ins_rate, evals


def parse_mu(path):
    out = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"(UMI\w+ByBigData)\tmu (.*)", line)
            if m:
                out[m.group(1)] = [float(x) for x in m.group(2).split()]
    return out


def verdict(ratio, tol):
    return "ok" if abs(ratio - 1) <= tol else "MISS"


def check(args):
    families, subs, minority, pcr, seq_by_q, dels, ins, carried = load_truth(args.errors)
    quals = sorted(seq_by_q, key=lambda q: -seq_by_q[q][0])
    q = args.train_qual if args.train_qual is not None else (quals[0] if quals else 30)
    e = 10 ** (-q / 10)
    summary = {"train_qual": q, "sizes": {}, "mu_truth": {}, "mu_fit": {}}
    for qq in sorted(seq_by_q):
        b, s = seq_by_q[qq]
        print("quality %d: read bases %d, sequencing substitutions %d, rate %.4g (the quality states %.4g)" %
              (qq, b, s, s / b if b else 0, 10 ** (-qq / 10)))
    base, indel, ins_rate, evals = parse_fits(args.fits)
    print("\nBase substitutions per family size (rates per read base at Q%d; fit tolerance %d%%)" % (q, TOL_BASE * 100))
    print("size\tfamilies\tread bases\tPCR rate\ttotal rate\texpected fit\tminority rate\tfit read1\tfit read2\t"
          "fit/total\tfit/expected\tfit/minority")
    all_bases = 0
    all_del = all_ins = 0
    misses = 0
    for n in sorted(families):
        bases = families[n] * 2 * n * READ_LEN
        all_bases += bases
        all_del += dels[n]
        all_ins += ins[n]
        rate = subs[n] / bases
        expected = (rate - e) / (1 - 4 * e / 3)
        fits = [base.get((f, n)) for f in (1, 2)]
        got = [x for x in fits if x is not None]
        mean = sum(got) / len(got) if got else float("nan")
        r_total = mean / rate if rate else float("nan")
        r_exp = mean / expected if expected > 0 else float("nan")
        flag = verdict(r_total, TOL_BASE) if got else "-"
        misses += flag == "MISS"
        # What a model of independent read errors can see: a shared error
        # carried by k of n reads differs from the family's majority in
        # min(k, n - k) reads.
        seen = (minority[n] / bases - e) / (1 - 4 * e / 3)
        summary["sizes"][n] = {"rate": rate, "expected": expected, "fit": mean, "pcr": pcr[n] / bases,
                               "minority": seen}
        print("%d\t%d\t%d\t%.4g\t%.4g\t%.4g\t%.4g\t%s\t%s\t%.3f %s\t%.3f\t%.3f" %
              (n, families[n], bases, pcr[n] / bases, rate, expected, seen,
               "%.4g" % fits[0] if fits[0] is not None else "-", "%.4g" % fits[1] if fits[1] is not None else "-",
               r_total, flag, r_exp, mean / seen if seen > 0 else float("nan")))
    if all_bases:
        d_rate, i_rate = all_del / all_bases, all_ins / all_bases
        summary["deletion"], summary["insertion"] = d_rate, i_rate
        print("\nIndels per read base: deletions %.4g, insertions %.4g, together %.4g" % (d_rate, i_rate, d_rate + i_rate))
        for key, x in sorted(indel.items()):
            xi = ins_rate.get(key, float("nan"))
            summary["indel_fit"], summary["insertion_fit"] = x, xi
            rd, ri = x / d_rate if d_rate else float("nan"), xi / i_rate if i_rate else float("nan")
            rt = (x + xi) / (d_rate + i_rate) if d_rate + i_rate else float("nan")
            print("indel fit: deletion rate %.4g (%.3f %s), insertion rate %.4g (%.3f), together %.4g (%.3f %s)" %
                  (x, rd, verdict(rd, TOL_INDEL), xi, ri, x + xi, rt, verdict(rt, TOL_INDEL)))
            misses += verdict(rd, TOL_INDEL) == "MISS"
    for name, n in evals.items():
        print("%s: %d objective evaluations" % (name, n))

    if args.big_data:
        mu = parse_mu(args.big_data)
        print("\nPCR errors carried by exactly g reads of a family column (big-data factors; tolerance %d%%)" %
              (TOL_MU * 100))
        print("g\t" + "\t".join("y_%d" % n for n in range(2, 9)) +
              "\ttruth u_g (sizes 2-8)\ttruth at the estimator's sizes\tfit mu[g-1]\tratio to either")
        fit = mu.get("UMIBaseErrorModelByBigData", [])
        summary["mu_fit"] = fit

        def line(g, sizes):
            sxy = sxx = 0.0
            for n in sizes:
                cols = families[n] * 2 * READ_LEN
                if cols:
                    x = n + 1 - g
                    sxy += x * carried[(n, g)] / cols
                    sxx += x * x
            return sxy / sxx if sxx else float("nan")

        for g in range(1, 8):
            ys = ["%.3g" % (carried[(n, g)] / (families[n] * 2 * READ_LEN)) if n >= g and families[n] else "-"
                  for n in range(2, 9)]
            u = line(g, range(max(2, g), 9))
            # The estimator takes the first three sizes from max(2, g) on and
            # fits all but the first of them.
            est = line(g, [n for n in range(max(2, g) + 1, max(2, g) + 3) if n <= 8])
            summary["mu_truth"][g] = u
            summary.setdefault("mu_truth_est", {})[g] = est
            got = fit[g - 1] if g - 1 < len(fit) else float("nan")
            r1, r2 = got / u if u else float("nan"), got / est if est else float("nan")
            flag = ("%s / %s" % (verdict(r1, TOL_MU), verdict(r2, TOL_MU))) if g <= 3 else ""
            if g <= 3:
                misses += verdict(r2, TOL_MU) == "MISS"
            print("%d\t%s\t%.4g\t%.4g\t%.4g\t%.3f / %.3f %s" % (g, "\t".join(ys), u, est, got, r1, r2, flag))
        if "UMIIndelErrorModelByBigData" in mu:
            print("indel mu: %s" % " ".join("%.4g" % v for v in mu["UMIIndelErrorModelByBigData"][:4]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=1)
    print("\n%s (%d beyond tolerance)" % ("PASS" if not misses else "FAIL", misses))
    return 0 if not misses else 1


def double(args):
    a, b = json.load(open(args.base)), json.load(open(args.doubled))
    misses = 0
    print("Doubled rates: truth ratio and fit ratio per family size (tolerance %d%%)" % (TOL_BASE * 100))
    print("size\ttruth total\tfit\tfit ratio / truth ratio")
    for n in sorted(a["sizes"], key=int):
        if n not in b["sizes"]:
            continue
        ta = b["sizes"][n]["rate"] / a["sizes"][n]["rate"]
        fa = b["sizes"][n]["fit"] / a["sizes"][n]["fit"]
        rel = fa / 2
        misses += verdict(rel, TOL_BASE) == "MISS"
        print("%s\t%.3f\t%.3f\t%.3f %s (against truth %.3f)" % (n, ta, fa, rel, verdict(rel, TOL_BASE), fa / ta))
    if "indel_fit" in a and "indel_fit" in b:
        ta = b["deletion"] / a["deletion"]
        fa = b["indel_fit"] / a["indel_fit"]
        misses += verdict(fa / 2, TOL_INDEL) == "MISS"
        print("indel: truth %.3f, fit %.3f, %.3f %s" % (ta, fa, fa / 2, verdict(fa / 2, TOL_INDEL)))
    if a.get("mu_fit") and b.get("mu_fit"):
        for g in range(1, 4):
            if g - 1 < len(a["mu_fit"]) and g - 1 < len(b["mu_fit"]):
                ta = b["mu_truth"][str(g)] / a["mu_truth"][str(g)]
                fa = b["mu_fit"][g - 1] / a["mu_fit"][g - 1]
                print("mu[%d]: truth %.3f, fit %.3f" % (g - 1, ta, fa))
    print("PASS" if not misses else "FAIL")
    return 0 if not misses else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("check")
    c.add_argument("--errors", required=True)
    c.add_argument("--fits", required=True)
    c.add_argument("--big-data")
    c.add_argument("--train-qual", type=int)
    c.add_argument("--json")
    d = sub.add_parser("double")
    d.add_argument("--base", required=True)
    d.add_argument("--doubled", required=True)
    args = ap.parse_args()
    sys.exit(check(args) if args.cmd == "check" else double(args))


if __name__ == "__main__":
    main()
