#!/usr/bin/env python3
"""Checks Halvane's region listing (--trace_regions) against a truth VCF.

  halvane_regions_check.py LISTING REF.fa TRUTH.vcf[.gz] [--sample S] [--show N]
                           [--bam READS.bam [--min-mapq Q]]

Prints how many truth variants lie inside an active region (REGION columns
3-4, 1-based inclusive) and, for every indel, whether its true haplotype is
among the assembled haplotypes of a region holding it:

  exact    a HAP line's bases equal the reference over the haplotype's span
           with the indel and the truth variants of the same haplotype
           applied (a phased truth gives the haplotype; for an unphased
           heterozygous neighbour both choices are tried);
  event    no exact match, but a haplotype carries the same indel (same kind
           and length, its CIGAR position within 20 bases: CIGARs need not be
           left-aligned) -- the indel is there, a neighbour is not;
  missing  neither.

Misses are listed with the region, its read count and haplotypes; with --bam
also the reads over the variant and how many of them reach the caller's
min_map_qual (default 20), the usual reason for a variant outside every
region (activity counts no read below it). Exit status
0 when every variant lies in a region and every indel is exact or event.
"""
import argparse
import gzip
import itertools
import re
import subprocess
import sys


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs


def read_truth(path, sample):
    """Variants as (contig, pos 0-based, ref, alt, (a1, a2) alleles of ALT 1 or None, phased)."""
    out = []
    opener = gzip.open if path.endswith(".gz") else open
    column = 9
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("##"):
                continue
            fields = line.rstrip("\n").split("\t")
            if line.startswith("#"):
                if sample is not None:
                    column = fields.index(sample)
                continue
            gt = fields[column].split(":")[0] if len(fields) > column else "0/1"
            phased = "|" in gt
            calls = re.split(r"[|/]", gt)
            for i, alt in enumerate(fields[4].split(",")):
                has = tuple(c == str(i + 1) for c in calls)
                if not any(has):
                    continue
                out.append((fields[0], int(fields[1]) - 1, fields[3], alt, has, phased))
    return out


def read_listing(path):
    regions = []
    with open(path) as f:
        for line in f:
            f_ = line.rstrip("\n").split("\t")
            if f_[0] == "REGION":
                regions.append({"contig": f_[1], "start": int(f_[2]), "end": int(f_[3]),
                                "trimmed": (int(f_[4]), int(f_[5])), "depth": int(f_[6]),
                                "clips": int(f_[7]), "haps": []})
            elif f_[0] == "HAP" and regions:
                regions[-1]["haps"].append((int(f_[1]) - 1, f_[2] == "1", f_[3], f_[4]))
    return regions


def ref_span(start, cigar):
    n = 0
    for length, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar):
        if op in "MDN=X":
            n += int(length)
    return start, start + n


def indel_events(start, cigar):
    """(position before the indel, 0-based; 'I'/'D' + length) of a haplotype."""
    out, r = [], start
    for length, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar):
        n = int(length)
        if op in "ID":
            out.append((r - 1, op + str(n)))
        if op in "MDN=X":
            r += n
    return out


def apply(refseq, lo, hi, variants):
    """Reference [lo, hi) with variants applied (all inside [lo, hi), no overlaps); None if not."""
    out, at = [], lo
    for _, pos, ref, alt, _, _ in sorted(variants, key=lambda v: v[1]):
        if pos < at or pos + len(ref) > hi:
            return None
        out.append(refseq[at:pos])
        out.append(alt)
        at = pos + len(ref)
    out.append(refseq[at:hi])
    return "".join(out)


def true_haplotypes(refseq, lo, hi, indel, truth_near):
    """Sequences over [lo, hi) that a haplotype carrying indel can have."""
    seqs = set()
    copies = [k for k, h in enumerate(indel[4]) if h] or [0]
    for k in copies:
        sure, maybe = [indel], []
        for v in truth_near:
            if v is indel or v[1] + len(v[2]) <= lo or v[1] >= hi:
                continue
            on = v[4][k] if k < len(v[4]) else False
            if indel[5] and v[5]:
                if on:
                    sure.append(v)
            elif all(v[4]):
                sure.append(v)
            else:
                maybe.append(v)
        maybe = maybe[:8]
        for n in range(len(maybe) + 1):
            for subset in itertools.combinations(maybe, n):
                s = apply(refseq, lo, hi, sure + list(subset))
                if s is not None:
                    seqs.add(s)
    return seqs


def read_counts(bam, contig, pos, min_mapq):
    """'reads over pos (1-based): all / mapq >= min_mapq', or '' without a BAM."""
    if not bam:
        return ""
    region = f"{contig}:{pos}-{pos}"
    count = []
    for q in (0, min_mapq):
        out = subprocess.run(["samtools", "view", "-c", "-F", "0x904", "-q", str(q), bam, region],
                             capture_output=True, text=True, check=True)
        count.append(out.stdout.strip())
    return f" [reads {count[0]}, mapq >= {min_mapq}: {count[1]}]"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("listing")
    p.add_argument("ref")
    p.add_argument("truth")
    p.add_argument("--sample")
    p.add_argument("--show", type=int, default=20)
    p.add_argument("--bam")
    p.add_argument("--min-mapq", type=int, default=20)
    a = p.parse_args()
    ref = read_fasta(a.ref)
    truth = read_truth(a.truth, a.sample)
    regions = read_listing(a.listing)
    by_contig = {}
    for r in regions:
        by_contig.setdefault(r["contig"], []).append(r)

    outside = []
    for v in truth:
        pos1 = v[1] + 1
        if not any(r["start"] <= pos1 <= r["end"] for r in by_contig.get(v[0], [])):
            outside.append(v)

    counts = {"exact": 0, "event": 0, "missing": 0}
    misses = []
    indels = [v for v in truth if len(v[2]) != len(v[3])]
    for v in indels:
        contig, pos = v[0], v[1]
        want = ("I" if len(v[3]) > len(v[2]) else "D") + str(abs(len(v[3]) - len(v[2])))
        near = [t for t in truth if t[0] == contig and abs(t[1] - pos) < 2000]
        holding = [r for r in by_contig.get(contig, []) if r["start"] <= pos + 2 and pos < r["end"] + 1]
        verdict = "missing"
        for r in holding:
            for start, is_ref, bases, cigar in r["haps"]:
                lo, hi = ref_span(start, cigar)
                if bases in true_haplotypes(ref[contig], lo, hi, v, near):
                    verdict = "exact"
                    break
            if verdict == "exact":
                break
            for start, is_ref, bases, cigar in r["haps"]:
                if any(what == want and abs(at - pos) <= 20 for at, what in indel_events(start, cigar)):
                    verdict = "event"
        counts[verdict] += 1
        if verdict != "exact":
            misses.append((verdict, v, holding))

    print(f"variants: {len(truth)}; inside an active region: {len(truth) - len(outside)}; "
          f"regions: {len(regions)}")
    for v in outside[: a.show]:
        print(f"  outside: {v[0]}:{v[1] + 1} {v[2]}>{v[3]}{read_counts(a.bam, v[0], v[1] + 1, a.min_mapq)}")
    print(f"indels: {len(indels)}; true haplotype assembled: {counts['exact']}; "
          f"indel assembled, a neighbour not: {counts['event']}; not assembled: {counts['missing']}")
    for verdict, v, holding in misses[: a.show]:
        where = ", ".join(f"{r['start']}-{r['end']} (trimmed {r['trimmed'][0]}-{r['trimmed'][1]}, "
                          f"{r['clips']} clips, {len(r['haps'])} haplotypes)" for r in holding) or "no region"
        print(f"  {verdict}: {v[0]}:{v[1] + 1} {v[2]}>{v[3]} in {where}"
              f"{read_counts(a.bam, v[0], v[1] + 1, a.min_mapq)}")
    return 0 if not outside and counts["missing"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
