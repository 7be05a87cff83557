#!/usr/bin/python3
"""Checks the TN lines of Ostrel's region listing (--trace_regions) at the
planted somatic SNVs against a pysam count of the reads carrying each base.

  ostrel_tn_check.py TRACE.txt SOMATIC.vcf.gz TUMOR.bam NORMAL.bam [--min-vaf 0.10]

At every planted SNV of VAF >= --min-vaf, pysam counts the tumour and normal
reads whose base there has quality >= 20 and whose mapping quality is >= 20
(duplicates, secondary and QC-failed reads left out). Against the TN line of
that position and ALT:
  - tumour AD ALT within 10% or 2 reads of pysam's ALT count (target 95%);
  - normal AD ALT 0 (target 99%);
  - AF within 0.05 of pysam's ALT / (REF + ALT) (share reported);
  - NLOD above 2.2 (target 99%);
  - TLOD above 6.3 at the sites of VAF >= 0.15 (target 95%).
A site without a TN line fails every test; the misses are listed by class
(no TN line, low TLOD, AF off) with the VAF and pysam's counts. Where the
listing has no AD values ("."), the AD tests report ALTHC instead and say so.
"""
import argparse
import collections
import sys

import pysam


def read_tn(path):
    # TN lines carry no contig: theirs is that of the REGION line before them.
    tn, loc = {}, set()
    contig = None
    for line in open(path):
        if line.startswith("REGION\t"):
            contig = line.split("\t", 2)[1]
            continue
        if line.startswith("LOC\t"):
            f = line.rstrip("\n").split("\t")
            for alt in f[3].split(","):
                r, x = f[2], alt
                while len(r) > 1 and len(x) > 1 and r[-1] == x[-1]:
                    r, x = r[:-1], x[:-1]
                loc.add((contig, int(f[1]), r, x))
            continue
        if not line.startswith("TN\t"):
            continue
        f = line.rstrip("\n").split("\t")
        tn[(contig, int(f[1]), f[2], f[3])] = {
            "tlod": float(f[4]), "nlod": float(f[5]), "nlodf": float(f[6]), "af": float(f[7]),
            "althc": int(f[8]), "dphc": int(f[9]), "tad": f[10], "nad": f[11],
        }
    return tn, loc


def planted(path, min_vaf):
    out = []
    with pysam.VariantFile(path) as vcf:
        for rec in vcf:
            if len(rec.ref) != 1 or len(rec.alts) != 1 or len(rec.alts[0]) != 1:
                continue
            vaf = float(rec.info.get("VAF", 0))
            if vaf + 1e-9 < min_vaf:
                continue
            out.append((rec.chrom, rec.pos, rec.ref, rec.alts[0], vaf))
    return out


def base_counts(bam, chrom, pos):
    counts = collections.Counter()
    for col in bam.pileup(chrom, pos - 1, pos, truncate=True, min_base_quality=20, min_mapping_quality=20,
                          ignore_orphans=False, stepper="all", max_depth=100000):
        for p in col.pileups:
            if p.is_del or p.is_refskip or p.query_position is None:
                continue
            r = p.alignment
            if r.is_duplicate or r.is_secondary or r.is_qcfail or r.is_supplementary:
                continue
            counts[r.query_sequence[p.query_position].upper()] += 1
    return counts


def alt_of(ad):
    if ad == ".":
        return None
    parts = ad.split(",")
    return int(parts[1]) if len(parts) > 1 else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("trace")
    ap.add_argument("somatic")
    ap.add_argument("tumor")
    ap.add_argument("normal")
    ap.add_argument("--min-vaf", type=float, default=0.10)
    a = ap.parse_args()

    tn, loc = read_tn(a.trace)
    sites = planted(a.somatic, a.min_vaf)
    tbam, nbam = pysam.AlignmentFile(a.tumor), pysam.AlignmentFile(a.normal)
    tests = collections.Counter()
    totals = collections.Counter()
    misses = collections.defaultdict(list)
    have_ad = any(v["tad"] != "." for v in tn.values())
    for chrom, pos, ref, alt, vaf in sites:
        tc, nc = base_counts(tbam, chrom, pos), base_counts(nbam, chrom, pos)
        t_alt, t_ref, n_alt = tc[alt], tc[ref], nc[alt]
        p_af = t_alt / (t_alt + t_ref) if t_alt + t_ref else 0.0
        line = tn.get((chrom, pos, ref, alt))
        desc = f"{chrom}:{pos} {ref}>{alt} VAF {vaf:g} pysam tumour {t_ref}/{t_alt} normal ALT {n_alt}"
        totals["sites"] += 1
        if vaf >= 0.15 - 1e-9:
            totals["vaf15"] += 1
        if line is None:
            if (chrom, pos, ref, alt) in loc:
                misses["no TN line: a LOC allele that failed the pass test"].append(desc)
            else:
                misses["no TN line: no LOC allele"].append(desc)
            continue
        totals["listed"] += 1
        got_t = alt_of(line["tad"]) if have_ad else line["althc"]
        got_n = alt_of(line["nad"]) if have_ad else None
        if got_t is not None and abs(got_t - t_alt) <= max(2, 0.10 * t_alt):
            tests["tumour ALT"] += 1
        else:
            misses["tumour ALT count"].append(f"{desc}: listed {got_t}")
        if got_n is None or got_n == 0:
            tests["normal ALT 0"] += 1
        else:
            misses["normal ALT"].append(f"{desc}: listed {got_n}")
        if abs(line["af"] - p_af) <= 0.05:
            tests["AF"] += 1
        else:
            misses["AF off"].append(f"{desc}: AF {line['af']:g} vs {p_af:.3f}")
        if line["nlod"] > 2.2:
            tests["NLOD"] += 1
        else:
            misses["NLOD <= 2.2"].append(f"{desc}: NLOD {line['nlod']:.2f}")
        if vaf >= 0.15 - 1e-9:
            if line["tlod"] > 6.3:
                tests["TLOD"] += 1
            else:
                misses["TLOD <= 6.3 (VAF >= 0.15)"].append(f"{desc}: TLOD {line['tlod']:.2f}")

    n, n15 = totals["sites"], totals["vaf15"]
    print(f"planted SNVs with VAF >= {a.min_vaf:g}: {n} (VAF >= 0.15: {n15}); with a TN line: {totals['listed']}")
    label = "AD ALT" if have_ad else "ALTHC (no AD in the listing)"
    rows = [
        (f"tumour {label} within 10% or 2 of pysam", tests["tumour ALT"], n, 0.95),
        ("normal AD ALT 0" if have_ad else "normal AD ALT 0 (no AD: not tested)", tests["normal ALT 0"], n, 0.99),
        ("AF within 0.05 of pysam", tests["AF"], n, None),
        ("NLOD > 2.2", tests["NLOD"], n, 0.99),
        ("TLOD > 6.3 at VAF >= 0.15", tests["TLOD"], n15, 0.95),
    ]
    for name, k, d, target in rows:
        share = k / d if d else 0.0
        verdict = "" if target is None else ("  met" if share >= target else f"  SHORT of {target:.0%}")
        print(f"  {name}: {k}/{d} = {share:.1%}{verdict} (of the listed sites: {k}/{totals['listed']})")
    for cls, items in misses.items():
        by_vaf = collections.Counter(d.split(" VAF ")[1].split()[0] for d in items)
        print(f"{cls}: {len(items)} (by VAF: {', '.join(f'{v} {n}' for v, n in sorted(by_vaf.items()))})")
        for d in items[:15]:
            print("   ", d)
    return 0


if __name__ == "__main__":
    sys.exit(main())
