#!/usr/bin/env python3
"""Scores somatic calls against the planted somatic truth of
bench/onco/make_somatic_set.sh.

  somatic_score.py TRUTH GERMLINE CALLS [--ref REF.fa] [--out PREFIX] [--name NAME] [--tsv FILE]
                   [--exclude SITES]

TRUTH is somatic.vcf.gz, GERMLINE germline.vcf.gz, CALLS any VCF. Records
with FILTER PASS or "." count; genotypes are ignored (a somatic VCF carries
0/0 in its normal column). Both sides are normalised with
`bcftools norm -f REF -m -any -a` (REF defaults to ref.fa beside TRUTH).
Prints SNV and indel TP, FP, FN, precision, recall and F1, recall by VAF
group and by planted class, and the false calls at germline sites apart;
with --out writes PREFIX.fp and PREFIX.fn; with --tsv appends one line of
the headline figures (name, SNV P R F1, indel P R F1). --exclude names a
list of events (CHROM POS REF ALT, one a line; pon_somatic.txt of the set:
planted somatic events that the panel of normals also lists) left out of
both the truth and the calls, so that a caller given that panel is not
charged for refusing them.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import truthset  # noqa: E402


def normalised(path, ref):
    """INFO by (chrom, pos, ref, alt) of the PASS or "." records of path,
    split and left-aligned; genotypes ignored."""
    text = subprocess.run(["bcftools", "norm", "--no-version", "-f", ref, "-m", "-any", "-a", path],
                          capture_output=True, text=True)
    if text.returncode != 0:
        sys.exit(f"bcftools norm {path}: {text.stderr.strip()}")
    records = {}
    for line in text.stdout.splitlines():
        if line.startswith("#"):
            continue
        col = line.split("\t")
        if col[6] not in ("PASS", "."):
            continue
        alt = col[4]
        if alt in (".", "*") or alt.startswith("<") or "[" in alt or "]" in alt:
            continue
        records[(col[0], int(col[1]), col[3].upper(), alt.upper())] = col[7]
    return records


def excluded(path, truth, ref):
    """The events listed in path, normalised as the truth is."""
    header = subprocess.run(["bcftools", "view", "-h", truth], capture_output=True, text=True, check=True).stdout
    with tempfile.NamedTemporaryFile("w", suffix=".vcf") as vcf, open(path) as sites:
        vcf.write(header)
        for line in sites:
            f = line.split()
            if len(f) >= 4:
                vcf.write("\t".join([f[0], f[1], ".", f[2], f[3], ".", "PASS", "."]) + "\n")
        vcf.flush()
        return set(normalised(vcf.name, ref))


def info_field(info, name):
    for f in info.split(";"):
        if f.startswith(name + "="):
            return f[len(name) + 1:]
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("truth")
    ap.add_argument("germline")
    ap.add_argument("calls")
    ap.add_argument("--ref")
    ap.add_argument("--out")
    ap.add_argument("--name", default="calls")
    ap.add_argument("--tsv")
    ap.add_argument("--exclude")
    args = ap.parse_args()
    ref = args.ref or os.path.join(os.path.dirname(os.path.abspath(args.truth)), "ref.fa")

    truth_info = normalised(args.truth, ref)
    germ = set(normalised(args.germline, ref))
    germ_pos = {(k[0], k[1]) for k in germ}
    calls = set(normalised(args.calls, ref))
    if args.exclude:
        drop = excluded(args.exclude, args.truth, ref)
        truth_info = {k: v for k, v in truth_info.items() if k not in drop}
        calls -= drop
    truth = set(truth_info)

    rows = []
    headline = [args.name]
    for label, want_snp in (("SNV", True), ("indel", False)):
        t = {k for k in truth if truthset.is_snp(k) == want_snp}
        c = {k for k in calls if truthset.is_snp(k) == want_snp}
        tp, fp, fn, p, r, f1 = truthset.metrics(t, c)
        at_germ = sum(1 for k in c - t if k in germ or (k[0], k[1]) in germ_pos)
        rows.append([label, str(tp), str(fp), str(at_germ), str(fn), truthset.fraction(p), truthset.fraction(r),
                     f"{f1:.4f}"])
        headline += [truthset.fraction(p), truthset.fraction(r), f"{f1:.4f}"]
    print(f"## {args.name}")
    truthset.print_table(["type", "TP", "FP", "FP at germline sites", "FN", "precision", "recall", "F1"], rows)

    # Recall by VAF group and by planted class.
    groups = sorted({info_field(i, "VAF") for i in truth_info.values()} - {None}, key=float)
    table = []
    for label, want_snp in (("SNV", True), ("indel", False)):
        row = [label]
        for g in groups:
            t = {k for k, i in truth_info.items() if truthset.is_snp(k) == want_snp and info_field(i, "VAF") == g}
            row.append(f"{truthset.fraction(len(t & calls) / len(t) if t else None)} ({len(t)})")
        table.append(row)
    if groups:
        print()
        truthset.print_table(["recall by VAF"] + groups, table)
    members = {name: set() for name in truthset.STRATA}
    for key, info in truth_info.items():
        for s in truthset.strata(key, info):
            members.setdefault(s, set()).add(key)
    table = [[name, str(len(keys)), truthset.fraction(len(keys & calls) / len(keys))]
             for name, keys in members.items() if keys]
    if table:
        print()
        truthset.print_table(["planted class", "events", "recall"], table)

    if args.out:
        for suffix, keys in (("fp", calls - truth), ("fn", truth - calls)):
            with open(f"{args.out}.{suffix}", "w") as f:
                for k in sorted(keys):
                    f.write("%s\t%d\t%s\t%s\n" % k)
    if args.tsv:
        with open(args.tsv, "a") as f:
            f.write("\t".join(headline) + "\n")


if __name__ == "__main__":
    main()
