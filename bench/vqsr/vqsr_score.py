#!/usr/bin/env python3
"""Precision and recall of a recalibrated call set against the planted truth.

    vqsr_score.py TRUTH.norm.vcf.gz RESOURCE.vcf.gz BEFORE.norm.vcf.gz AFTER.norm.vcf.gz [ARTEFACTS.norm.vcf.gz]

BEFORE holds the caller's PASS/"." calls; AFTER the same calls after
ApplyVarCal (every record, its FILTER set). Calls and truth are matched on
CHROM, POS, REF and ALT (both normalised the same way, one ALT per line).
For SNPs and indels, over all variants and over the held-out ones (truth
not in the resource; calls at resource sites left out of precision), prints
precision and recall before and after, and the QUAL threshold q at which
`QUAL >= q` alone gives the same recall as after, with its precision.
With ARTEFACTS (planted false sites), a second table counts how many of them
were called, and how many each filter keeps.
"""
import gzip
import sys


def records(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            yield c


def kind(ref, alt):
    return "SNP" if len(ref) == 1 and len(alt) == 1 else "INDEL"


def key(c):
    return (c[0], int(c[1]), c[3], c[4])


def main():
    truth_path, res_path, before_path, after_path = sys.argv[1:5]
    artefacts = {key(c) for c in records(sys.argv[5])} if len(sys.argv) > 5 else None
    kept = []
    truth = {key(c) for c in records(truth_path)}
    resource = {key(c) for c in records(res_path)}
    # Resource sites by position, for calls whose alleles differ slightly.
    res_pos = {(k[0], k[1]) for k in resource}
    before = {}
    for c in records(before_path):
        if c[6] in ("PASS", "."):
            q = float(c[5]) if c[5] != "." else 0.0
            before[key(c)] = max(q, before.get(key(c), 0.0))
    after = set()
    for c in records(after_path):
        if c[6] == "PASS":
            after.add(key(c))
    print("| type | scope | truth | recall before | precision before | recall after | precision after "
          "| QUAL q | precision at q |")
    print("|---|---|---|---|---|---|---|---|---|")
    for t in ("SNP", "INDEL"):
        for scope in ("all", "held-out"):
            def inscope_truth(k):
                return kind(k[2], k[3]) == t and (scope == "all" or k not in resource)

            def inscope_call(k):
                return kind(k[2], k[3]) == t and (scope == "all" or (k[0], k[1]) not in res_pos)

            T = {k for k in truth if inscope_truth(k)}
            B = {k for k in before if inscope_call(k)}
            A = {k for k in after if inscope_call(k)}

            def pr(calls):
                tp_calls = len([k for k in calls if k in truth])
                tp_truth = len([k for k in T if k in calls])
                rec = tp_truth / len(T) if T else float("nan")
                prec = tp_calls / len(calls) if calls else float("nan")
                return rec, prec

            rb, pb = pr(B)
            ra, pa = pr(A)
            # The QUAL threshold whose recall is closest to, and not below, the
            # recall after recalibration.
            hits = sorted((before[k] for k in B if k in T), reverse=True)
            need = int(round(ra * len(T)))
            q = 0.0
            if 0 < need <= len(hits):
                q = hits[need - 1]
            Q = {k for k in B if before[k] >= q}
            rq, pq = pr(Q)
            print("| %s | %s | %d | %.4f | %.4f | %.4f | %.4f | %.2f (recall %.4f) | %.4f |" % (
                t, scope, len(T), rb, pb, ra, pa, q, rq, pq))
            if artefacts is not None and scope == "all":
                planted = {k for k in artefacts if kind(k[2], k[3]) == t}
                kept.append((t, len(planted), len(B & planted), len(B - truth), len(A & planted),
                             len(A - truth), q, len(Q & planted), len(Q - truth)))
    if kept:
        print()
        print("| type | planted artefacts | called | false calls before | artefacts kept after "
              "| false calls after | QUAL q | artefacts kept at q | false calls at q |")
        print("|---|---|---|---|---|---|---|---|---|")
        for row in kept:
            print("| %s | %d | %d | %d | %d | %d | %.2f | %d | %d |" % row)


if __name__ == "__main__":
    main()
