#!/usr/bin/env python3
"""Recounts FORMAT AD and ALT_F1R2/ALT_F2R1 of Ostrel's PASS SNVs from the
reads, independently of the caller.

  ostrel_counts_check.py CALLS.vcf.gz REF.fa TUMOR.bam NORMAL.bam
                         [--tumor TUMOR] [--normal NORMAL] [--max-median 1]

AD is compared with `bcftools mpileup -a AD -q 1 -Q 20` per sample (its own
read filters: duplicates, secondary and QC-failed reads out, overlapping
mates counted once at the higher quality); the pair-orientation counts with
a pysam pileup at the same thresholds, a read counting as F1R2 when it is
read 1 on the forward strand or read 2 on the reverse strand. Prints the
median and the largest absolute differences per field and the worst sites;
exits 1 when a median is above --max-median.
"""
import argparse
import statistics
import subprocess
import sys
import tempfile

import pysam


def pass_snvs(path, tumor, normal):
    sites = []
    with pysam.VariantFile(path) as vcf:
        for r in vcf:
            if "PASS" not in r.filter.keys() or len(r.ref) != 1 or len(r.alts[0]) != 1:
                continue
            s = {"key": (r.chrom, r.pos, r.ref, r.alts[0])}
            for name in (tumor, normal):
                f = r.samples[name]
                s[name] = {"AD": tuple(f["AD"]) if "AD" in f and f["AD"][0] is not None else None}
            f = r.samples[tumor]
            s["f1r2"] = f.get("ALT_F1R2")
            s["f2r1"] = f.get("ALT_F2R1")
            sites.append(s)
    return sites


def mpileup_ad(ref, bam, sites):
    with tempfile.NamedTemporaryFile("w", suffix=".tsv") as regions:
        for s in sites:
            regions.write("%s\t%d\n" % (s["key"][0], s["key"][1]))
        regions.flush()
        out = subprocess.run(["bcftools", "mpileup", "--no-version", "-a", "AD", "-q", "1", "-Q", "20", "-f", ref,
                              "-T", regions.name, "-Ou", bam], check=True, capture_output=True).stdout
        text = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t[%AD]\n"], input=out,
                              check=True, capture_output=True).stdout.decode()
    ad = {}
    for line in text.splitlines():
        chrom, pos, r, alts, counts = line.split("\t")
        alts = alts.split(",")
        counts = [int(x) for x in counts.split(",")]
        ad[(chrom, int(pos))] = (r, alts, counts)
    return ad


def orientation_counts(bam, key):
    chrom, pos, ref, alt = key
    f1r2 = f2r1 = 0
    with pysam.AlignmentFile(bam) as f:
        for col in f.pileup(chrom, pos - 1, pos, truncate=True, min_base_quality=20, min_mapping_quality=1,
                            ignore_overlaps=False, stepper="all"):
            for p in col.pileups:
                a = p.alignment
                if p.is_del or p.is_refskip or a.is_duplicate or a.is_secondary or a.is_qcfail or a.is_supplementary:
                    continue
                if a.query_sequence[p.query_position] != alt:
                    continue
                if a.is_read1 != a.is_reverse:
                    f1r2 += 1
                else:
                    f2r1 += 1
    return f1r2, f2r1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("calls")
    ap.add_argument("ref")
    ap.add_argument("tumor_bam")
    ap.add_argument("normal_bam")
    ap.add_argument("--tumor", default="TUMOR")
    ap.add_argument("--normal", default="NORMAL")
    ap.add_argument("--max-median", type=float, default=1.0)
    a = ap.parse_args()
    sites = pass_snvs(a.calls, a.tumor, a.normal)
    if not sites:
        print("no PASS SNV")
        return 1
    diffs = {}
    worst = []
    for name, bam in ((a.tumor, a.tumor_bam), (a.normal, a.normal_bam)):
        ad = mpileup_ad(a.ref, bam, sites)
        for s in sites:
            chrom, pos, r, alt = s["key"]
            ours = s[name]["AD"]
            got = ad.get((chrom, pos))
            if ours is None or got is None:
                continue
            theirs_ref = got[2][0]
            theirs_alt = got[2][got[1].index(alt) + 1] if alt in got[1] else 0
            for field, x, y in (("AD ref", ours[0], theirs_ref), ("AD alt", ours[1], theirs_alt)):
                d = abs(x - y)
                diffs.setdefault((name, field), []).append(d)
                worst.append((d, name, field, chrom, pos, x, y))
    for s in sites:
        if s["f1r2"] is None:
            continue
        f1r2, f2r1 = orientation_counts(a.tumor_bam, s["key"])
        for field, x, y in (("ALT_F1R2", s["f1r2"], f1r2), ("ALT_F2R1", s["f2r1"], f2r1)):
            d = abs(x - y)
            diffs.setdefault((a.tumor, field), []).append(d)
            worst.append((d, a.tumor, field, s["key"][0], s["key"][1], x, y))
    status = 0
    print("%d PASS SNVs" % len(sites))
    print("| sample | field | sites | median |diff| | mean |diff| | max |diff| | exact |")
    print("|---|---|---|---|---|---|---|")
    for (name, field), d in sorted(diffs.items()):
        med = statistics.median(d)
        print("| %s | %s | %d | %g | %.3f | %d | %.3f |" % (name, field, len(d), med, sum(d) / len(d), max(d),
                                                          sum(1 for x in d if x == 0) / len(d)))
        if med > a.max_median:
            status = 1
    worst.sort(reverse=True)
    print("largest differences (ours, recount):")
    for d, name, field, chrom, pos, x, y in worst[:10]:
        print("  %s:%d %s %s %d vs %d" % (chrom, pos, name, field, x, y))
    return status


if __name__ == "__main__":
    sys.exit(main())
