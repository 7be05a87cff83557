#!/usr/bin/env python3
"""PASS precision and recall of the somatic class, TNfilter against a TLOD
threshold, for SNVs and indels of a synthetic call set.

    tnfilter_pr.py labels.tsv filtered.vcf.gz [calls.vcf.gz]

A record is an SNV when REF and its first ALT have one length, else an
indel. TNfilter's positives are its PASS records. The baseline keeps a
record when bcftools filter -i 'INFO/TLOD>=T' keeps it (any TLOD value at
least T), for T from 3 to 30 in steps of 0.5; its TLOD values are read once
with bcftools query and the thresholds applied here, and one T per type is
run through bcftools filter itself as a check. Printed per type: TNfilter's
precision, recall and F1; the baseline at the largest T (any value) whose
recall is at least TNfilter's (same recall), and the baseline's best F1 over T. Exit
status 1 when TNfilter's precision is below the same-recall baseline's or
its F1 is not above the best baseline F1.
"""
import bisect
import os
import subprocess
import sys


def query(vcf, fmt):
    return subprocess.run(["bcftools", "query", "-f", fmt, vcf], check=True, capture_output=True,
                          text=True).stdout.splitlines()


def scores(tp, fp, fn):
    p = tp / (tp + fp) if tp + fp else 1.0
    r = tp / (tp + fn) if tp + fn else 0.0
    f = 2 * p * r / (p + r) if p + r else 0.0
    return p, r, f


def query_filtered(vcf, t):
    f = subprocess.run(["bcftools", "filter", "-i", "INFO/TLOD>=%g" % t, vcf], check=True, capture_output=True)
    q = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\n", "-"], input=f.stdout, check=True,
                       capture_output=True)
    return q.stdout.decode().splitlines()


def main():
    labels, filtered = sys.argv[1:3]
    calls = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(labels), "calls.vcf.gz")
    with open(labels) as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:]
    out = query(filtered, "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\t%INFO/TLOD\n")
    if len(out) != len(rows):
        sys.exit("tnfilter_pr.py: %d labels, %d records" % (len(rows), len(out)))
    recs = []
    for lab, line in zip(rows, out):
        chrom, pos, ref, alt, filt, tlod = line.split("\t")
        if (chrom, pos, ref, alt) != tuple(lab[:4]):
            sys.exit("tnfilter_pr.py: labels and records differ at %s:%s" % (chrom, pos))
        kind = "snv" if len(ref) == len(alt.split(",")[0]) else "indel"
        tl = [float(v) for v in tlod.split(",") if v != "."]
        recs.append((kind, lab[4] == "somatic", filt == "PASS", max(tl) if tl else float("-inf"), chrom, pos))
    ok = True
    print("%-6s %-22s %9s %9s %9s %7s" % ("type", "run", "precision", "recall", "F1", "T"))
    for kind in ("snv", "indel"):
        sub = [r for r in recs if r[0] == kind]
        tp = sum(1 for r in sub if r[1] and r[2])
        fp = sum(1 for r in sub if not r[1] and r[2])
        fn = sum(1 for r in sub if r[1] and not r[2])
        p, r, f = scores(tp, fp, fn)
        print("%-6s %-22s %9.4f %9.4f %9.4f %7s" % (kind, "TNfilter PASS", p, r, f, "-"))
        pos = sorted(x[3] for x in sub if x[1])
        neg = sorted(x[3] for x in sub if not x[1])

        def baseline(t):
            btp = len(pos) - bisect.bisect_left(pos, t)
            bfp = len(neg) - bisect.bisect_left(neg, t)
            return scores(btp, bfp, len(pos) - btp) + (t,)

        best = max((baseline(3.0 + 0.5 * i) for i in range(55)), key=lambda b: b[2])
        # The same recall: the largest T, on the grid or any TLOD value
        # below it, whose recall is at least TNfilter's.
        same = None
        for t in sorted(set(pos), reverse=True):
            b = baseline(t)
            if b[1] >= r:
                same = b
                break
        if same:
            print("%-6s %-22s %9.4f %9.4f %9.4f %7.2f" % (kind, "TLOD>=T same recall", *same))
        else:
            print("%-6s %-22s %9s %9s %9s %7s" % (kind, "TLOD>=T same recall", "-", "-", "-", "none"))
        print("%-6s %-22s %9.4f %9.4f %9.4f %7.1f" % (kind, "TLOD>=T best F1", *best))
        # bcftools itself at the same-recall T keeps what the reading here keeps.
        if same:
            want = {(x[4], x[5]) for x in recs if x[3] >= same[3]}
            got = set(tuple(l.split("\t")) for l in query_filtered(calls, same[3]))
            if want != got:
                print("%-6s bcftools filter at T=%g keeps %d records, here %d: DIFFER" % (kind, same[3], len(got),
                                                                                       len(want)))
                ok = False
        good = (same is None or p >= same[0]) and f > best[2]
        ok = ok and good
        print("%-6s %s" % (kind, "ok" if good else "SHORT"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
