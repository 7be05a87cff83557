#!/usr/bin/env python3
"""Allele fractions of the pair made by bench/onco/make_somatic_set.sh, as
`bcftools mpileup -a AD -q 20 -Q 20` sees them: the mean tumour VAF of the
planted somatic SNVs per VAF group (each within 0.01 of its design) and the
mean fraction at heterozygous germline SNVs in both samples (0.50 +- 0.02).

  somatic_set_check.py DATA

Exit status 1 when a mean is out of its bound.
"""
import gzip
import os
import subprocess
import sys
import tempfile


def snv_sites(path, keep):
    """(chrom, pos, ref, alt, info, gt) of the SNV records that keep() accepts."""
    out = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            col = line.rstrip("\n").split("\t")
            if len(col[3]) != 1 or len(col[4]) != 1:
                continue
            gt = col[9].split(":")[0] if len(col) > 9 else ""
            if keep(col[7], gt):
                out.append((col[0], int(col[1]), col[3], col[4], col[7], gt))
    return out


def fractions(data, bam, sites):
    """Alt fraction (by AD) at each site, None where the site has no depth."""
    with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as t:
        for c, p, *_ in sites:
            t.write(f"{c}\t{p}\n")
        targets = t.name
    try:
        text = subprocess.run(
            ["bcftools", "mpileup", "--no-version", "-a", "AD", "-q", "20", "-Q", "20", "-d", "100000",
             "-f", os.path.join(data, "ref.fa"), "-T", targets, os.path.join(data, bam)],
            capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(targets)
    seen = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        col = line.split("\t")
        alts = col[4].split(",")
        fmt = col[8].split(":")
        ad = [int(x) for x in col[9].split(":")[fmt.index("AD")].split(",")]
        seen[(col[0], int(col[1]))] = (alts, ad)
    out = []
    for c, p, ref, alt, *_ in sites:
        alts, ad = seen.get((c, p), ([], [0]))
        depth = sum(ad)
        if depth == 0:
            out.append(None)
            continue
        out.append(ad[1 + alts.index(alt)] / depth if alt in alts else 0.0)
    return out


def mean(v):
    v = [x for x in v if x is not None]
    return sum(v) / len(v) if v else float("nan"), len(v)


def main():
    data = sys.argv[1]
    ok = True
    somatic = snv_sites(os.path.join(data, "somatic.vcf.gz"), lambda info, gt: True)
    vaf = {s: next(f[4:] for f in s[4].split(";") if f.startswith("VAF=")) for s in somatic}
    got = fractions(data, "tumor.bam", somatic)
    print("| VAF group | SNVs | mean tumour VAF |")
    print("|---|---|---|")
    for g in sorted(set(vaf.values()), key=float):
        m, n = mean([x for s, x in zip(somatic, got) if vaf[s] == g])
        print(f"| {g} | {n} | {m:.4f} |")
        ok &= abs(m - float(g)) <= 0.01
    germ = snv_sites(os.path.join(data, "germline.vcf.gz"), lambda info, gt: gt in ("0|1", "1|0"))
    for bam in ("tumor.bam", "normal.bam"):
        m, n = mean(fractions(data, bam, germ))
        print(f"germline heterozygous SNVs in {bam}: {n} sites, mean fraction {m:.4f}")
        ok &= abs(m - 0.5) <= 0.02
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
