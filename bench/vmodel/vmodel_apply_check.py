#!/usr/bin/env python3
"""Checks what DNAModelApply wrote against an independent computation.

  vmodel_apply_check.py FEATURES.csv LISTS.txt SNP.txt INDEL.txt INPUT.vcf[.gz] OUTPUT.vcf[.gz]

FEATURES.csv: "bench_vmodel features --mirror" of the input (one row per
modelled record and orientation). LISTS.txt: "bench_vmodel lists" (the SNP
and indel feature names a model without lists uses). SNP.txt, INDEL.txt: the
model's tree texts. The rows are predicted by bench/common/gbdt_oracle.py, the two
orientations of a record folded into six genotype probabilities, and every
modelled record of the output must carry, as text, ML_PROB "%.2f" of the 0/0
probability (VCF; the last value when a record carries several) or the ML
values "%.3g" after rounding to three decimals (GVCF). Prints one verdict
line; exit status 1 on any difference. Needs python3-numpy.
"""
import gzip
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import gbdt_oracle  # noqa: E402


def probabilities(model_path, x):
    k, _, trees = gbdt_oracle.read_model(model_path)
    raw = gbdt_oracle.predict_raw(k, trees, x)
    out = []
    for s in raw.tolist():
        wmax = s[0]
        for v in s[1:]:
            wmax = max(v, wmax)
        p = [math.exp(v - wmax) for v in s]
        total = 0.0
        for v in p:
            total += v
        out.append([v / total for v in p])
    return out


def best_of(v):
    b = 0
    for i in range(1, 6):
        if v[i] > v[b]:
            b = i
    return b


def fold(slot, p):
    if slot["count"] == 0:
        slot["prob"] = [p[0], p[1], p[2], 0.0, p[3], 0.0]
        slot["best"] = best_of(slot["prob"])
    else:
        c = [p[0], 0.0, 0.0, p[1], p[3], p[2]]
        m = best_of(c)
        if m == 0 and slot["best"] == 0:
            slot["prob"] = [1.0, 0.0, 0.0, 0.0, 0.0, 0.0]
        elif slot["best"] == 0 or (m != 0 and p[0] < slot["prob"][0]):
            slot["prob"], slot["best"] = c, m
    slot["count"] += 1


def round3(v):
    # C's round: halves away from zero (Python's round goes to even).
    x = v * 1000
    f = math.floor(x)
    r = f + 1 if x - f >= 0.5 else f
    return "%.3g" % (r * 0.001)


def genotype(gt, alts):
    """Ploidy, u and t of a record as the feature code finds them."""
    n_alt = len(alts)
    has_non_ref = n_alt > 0 and alts[-1] == "<NON_REF>"
    counts = [0] * (n_alt + 1)
    ploidy = 0
    for a in gt.replace("|", "/").split("/"):
        ploidy += 1
        if a.isdigit() and int(a) <= n_alt:
            counts[int(a)] += 1
    real = n_alt - (1 if has_non_ref else 0)
    if real == 0 or (has_non_ref and counts[0] == ploidy):
        return ploidy, None, None
    u = t = n_alt + 1
    called = 0
    for i in range(1, real + 1):
        if has_non_ref and counts[i] == 0:
            continue
        if called == 2:
            break
        if called == 0:
            u = i
        else:
            t = i
        called += 1
    return ploidy, u, t


def main():
    feat_path, lists_path, snp_path, indel_path, in_path, out_path = sys.argv[1:7]
    lists = {}
    for line in open(lists_path):
        parts = line.rstrip("\n").split(",")
        lists[parts[0]] = parts[1:]
    with open(feat_path) as f:
        names = f.readline().rstrip("\n").lstrip("#").split(",")[4:]
    data = np.loadtxt(feat_path, delimiter=",", comments="#", ndmin=2, usecols=range(2, 4 + len(names)))
    keys = [l.split(",", 2)[:2] for l in open(feat_path) if not l.startswith("#")]
    types, orients, values = data[:, 0].astype(int), data[:, 1].astype(int), data[:, 2:]
    col = {n: i for i, n in enumerate(names)}
    probs = [None] * len(types)
    for t, path, lst in ((0, snp_path, lists["SNP"]), (1, indel_path, lists["INDEL"])):
        rows = np.nonzero(types == t)[0]
        if rows.size:
            x = values[rows][:, [col[n] for n in lst]]
            for r, p in zip(rows.tolist(), probabilities(path, x)):
                probs[r] = p
    slots = []
    for i in range(len(types)):
        if orients[i] == 0:
            slots.append({"key": tuple(keys[i]), "count": 0})
        fold(slots[-1], probs[i])

    def records(path):
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rt") as f:
            for line in f:
                if not line.startswith("#"):
                    yield line.rstrip("\n").split("\t")

    gvcf = False
    with (gzip.open if out_path.endswith(".gz") else open)(out_path, "rt") as f:
        for line in f:
            if not line.startswith("##"):
                break
            gvcf = gvcf or line.startswith("##FORMAT=<ID=ML,")
    checked = bad = 0
    at = 0
    # The input says which records are modelled and what u and t are; the
    # output, record for record, what was written.
    for ci, c in zip(records(in_path), records(out_path)):
        if (ci[0], ci[1]) != (c[0], c[1]):
            print("vmodel check: FAILED: output record %s:%s stands where the input has %s:%s" % (c[0], c[1], ci[0], ci[1]))
            return 1
        alts = ci[4].split(",") if ci[4] != "." else []
        fmt_in = ci[8].split(":") if len(ci) > 9 else []
        ploidy, u, t = genotype(dict(zip(fmt_in, ci[9].split(":"))).get("GT", "") if fmt_in else "", alts)
        if u is None:
            continue
        sample = dict(zip(c[8].split(":"), c[9].split(":")))
        if at >= len(slots) or slots[at]["key"] != (c[0], c[1]):
            print("vmodel check: FAILED: record %s:%s is not the next modelled input record" % (c[0], c[1]))
            return 1
        s = slots[at]
        at += 1
        if gvcf:
            nall = len(alts) + 1
            size = nall if ploidy == 1 else nall * (nall + 1) // 2
            ml = [0.0] * size

            def put(i, v):
                if 0 <= i < size:
                    ml[i] = v
            put(0, s["prob"][0])
            if ploidy == 1:
                put(u, s["prob"][1])
                put(t, s["prob"][2])
            else:
                uu, tt = u * (u + 1) // 2, t * (t + 1) // 2
                for i, pos in enumerate((uu, uu + u, tt, tt + u, tt + t)):
                    put(pos, s["prob"][i + 1])
            want = ",".join(round3(v) for v in ml)
            got = sample.get("ML", "")
        else:
            want = "%.2f" % s["prob"][0]
            info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in c[7].split(";"))
            got = info.get("ML_PROB", "").split(",")[-1]
        checked += 1
        if got != want:
            bad += 1
            if bad <= 5:
                print("vmodel check: %s:%s has %s, expected %s" % (c[0], c[1], got, want))
    if at != len(slots):
        print("vmodel check: FAILED: %d modelled input records, %d in the output" % (len(slots), at))
        return 1
    kind = "ML" if gvcf else "ML_PROB"
    if bad:
        print("vmodel check: FAILED: %d of %d %s values differ" % (bad, checked, kind))
        return 1
    print("vmodel check: OK: %d records, every %s value as computed independently (%d mirrored)"
          % (checked, kind, sum(1 for s in slots if s["count"] == 2)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
