#!/usr/bin/env python3
"""Checks the haplotype debug BAM of an assembly caller (--bam_output).

  hapbam_check.py records HAP.bam
      Records sorted; every HAPLOTYPE record has ZH; every read record has ZH
      and ZR and a CIGAR that consumes exactly its bases; no record twice
      (same name, ZR or ZH, position and CIGAR). Exit 1 on any failure.

  hapbam_check.py make-given REF.fa SOMATIC.vcf.gz GERMLINE.vcf.gz OUT.vcf
                  [--planted 100] [--unread 50] [--seed 1]
      A given-allele VCF: PLANTED somatic events of the set (VAF >= 0.10),
      and UNREAD SNVs at random positions at least 500 bases from every
      planted event, which no read carries. Written sorted, unindexed.

  hapbam_check.py given HAP.bam REF.fa GIVEN.vcf.gz
      Every given allele that a HAPLOTYPE record's span covers must be an
      event of some HAPLOTYPE record of its region (ZH A<start>_<end>_H<n>),
      indels compared left-aligned. Prints the counts; exit 1 on any miss.
"""
import argparse
import collections
import random
import sys

import pysam


def read_fasta(path):
    f = pysam.FastaFile(path)
    return {c: f.fetch(c).upper() for c in f.references}


def left_align(seq, pos, ref, alt):
    """(pos, ref, alt) of a 0-based biallelic event, trimmed and shifted left."""
    while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    while len(ref) > 1 and len(alt) > 1 and ref[0] == alt[0]:
        ref, alt, pos = ref[1:], alt[1:], pos + 1
    if len(ref) == len(alt):
        return pos, ref, alt
    # An indel with one anchor base: shift while the last bases agree.
    while pos > 0 and ref[-1] == alt[-1]:
        pos -= 1
        ref = seq[pos] + ref[:-1]
        alt = seq[pos] + alt[:-1]
    return pos, ref, alt


def record_events(rec, seq):
    """Events of an aligned record against the reference, left-aligned."""
    out = set()
    r, q = rec.reference_start, 0
    bases = rec.query_sequence or ""
    for op, n in rec.cigartuples or []:
        if op in (0, 7, 8):
            for k in range(n):
                if r + k < len(seq) and bases[q + k] != seq[r + k]:
                    out.add((r + k, seq[r + k], bases[q + k]))
            r += n
            q += n
        elif op == 1:
            if r > 0:
                out.add(left_align(seq, r - 1, seq[r - 1], seq[r - 1] + bases[q:q + n]))
            q += n
        elif op == 2:
            if r > 0:
                out.add(left_align(seq, r - 1, seq[r - 1:r + n], seq[r - 1]))
            r += n
        elif op == 4:
            q += n
        elif op == 3:
            r += n
    return out


def region_of(rec):
    zh = rec.get_tag("ZH")
    start, end = zh[1:].split("_")[:2]
    return int(start), int(end)


def check_records(args):
    bam = pysam.AlignmentFile(args.bam)
    bad = collections.Counter()
    seen = set()
    last = (-1, -1)
    n = haps = reads = 0
    for rec in bam.fetch(until_eof=True):
        n += 1
        key = (rec.reference_id, rec.reference_start)
        if key < last:
            bad["unsorted"] += 1
        last = key
        zh = rec.get_tag("ZH") if rec.has_tag("ZH") else None
        if rec.query_name == "HAPLOTYPE":
            haps += 1
            if zh is None:
                bad["HAPLOTYPE without ZH"] += 1
            ident = (rec.query_name, zh, rec.reference_id, rec.reference_start, rec.cigarstring)
        else:
            reads += 1
            if zh is None or not rec.has_tag("ZR"):
                bad["read without ZH and ZR"] += 1
            if rec.cigartuples and rec.infer_query_length() != rec.query_length:
                bad["CIGAR not consuming the bases"] += 1
            ident = (rec.query_name, rec.flag, rec.get_tag("ZR") if rec.has_tag("ZR") else None,
                     rec.reference_id, rec.reference_start, rec.cigarstring)
        if ident in seen:
            bad["record twice"] += 1
        seen.add(ident)
    print(f"{n} records: {haps} haplotypes, {reads} reads")
    for what, k in sorted(bad.items()):
        print(f"FAIL {what}: {k}")
    return 1 if bad else 0


def make_given(args):
    ref = read_fasta(args.ref)
    rng = random.Random(args.seed)
    planted = []
    for rec in pysam.VariantFile(args.somatic):
        if float(rec.info.get("VAF", 0)) >= 0.10 and len(rec.alts or ()) == 1:
            planted.append((rec.chrom, rec.pos, rec.ref, rec.alts[0]))
    germ = {(r.chrom, r.pos) for r in pysam.VariantFile(args.germline)}
    picked = rng.sample(planted, min(args.planted, len(planted)))
    near = collections.defaultdict(list)
    for c, p, _, _ in planted:
        near[c].append(p)
    unread = []
    contigs = sorted(ref)
    while len(unread) < args.unread:
        c = rng.choice(contigs)
        p = rng.randrange(1000, len(ref[c]) - 1000)
        if any(abs(p - x) < 500 for x in near[c]) or (c, p) in germ:
            continue
        b = ref[c][p - 1]
        if b not in "ACGT":
            continue
        unread.append((c, p, b, rng.choice([x for x in "ACGT" if x != b])))
        near[c].append(p)
    with open(args.out, "w") as out:
        out.write("##fileformat=VCFv4.2\n")
        for c in contigs:
            out.write(f"##contig=<ID={c},length={len(ref[c])}>\n")
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        order = {c: i for i, c in enumerate(contigs)}
        rows = [(c, p, r, a, "planted") for c, p, r, a in picked] + [(c, p, r, a, "unread") for c, p, r, a in unread]
        for c, p, r, a, kind in sorted(rows, key=lambda x: (order[x[0]], x[1])):
            out.write(f"{c}\t{p}\t{kind}\t{r}\t{a}\t.\tPASS\t.\n")
    print(f"{len(picked)} planted and {len(unread)} unread alleles to {args.out}")
    return 0


def check_given(args):
    ref = read_fasta(args.ref)
    bam = pysam.AlignmentFile(args.bam)
    # HAPLOTYPE records per contig and region.
    regions = collections.defaultdict(lambda: collections.defaultdict(list))
    for rec in bam.fetch(until_eof=True):
        if rec.query_name == "HAPLOTYPE" and rec.has_tag("ZH"):
            regions[rec.reference_name][region_of(rec)].append(rec)
    counts = collections.Counter()
    misses = []
    for v in pysam.VariantFile(args.given):
        kind = v.id or "given"
        seq = ref[v.chrom]
        want = left_align(seq, v.pos - 1, v.ref.upper(), v.alts[0].upper())
        covering = [(reg, recs) for reg, recs in regions[v.chrom].items()
                    if any(r.reference_start <= v.pos - 1 < r.reference_end for r in recs)]
        if not covering:
            counts[f"{kind} not covered"] += 1
            continue
        found = any(want in record_events(r, seq) for _, recs in covering for r in recs)
        counts[f"{kind} covered, found" if found else f"{kind} covered, MISSING"] += 1
        if not found:
            misses.append(f"{v.chrom}:{v.pos} {v.ref}>{v.alts[0]} ({kind})")
    for what, k in sorted(counts.items()):
        print(f"{what}: {k}")
    for m in misses[:20]:
        print("missing:", m)
    return 1 if misses else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="mode", required=True)
    a = sub.add_parser("records")
    a.add_argument("bam")
    a = sub.add_parser("make-given")
    a.add_argument("ref")
    a.add_argument("somatic")
    a.add_argument("germline")
    a.add_argument("out")
    a.add_argument("--planted", type=int, default=100)
    a.add_argument("--unread", type=int, default=50)
    a.add_argument("--seed", type=int, default=1)
    a = sub.add_parser("given")
    a.add_argument("bam")
    a.add_argument("ref")
    a.add_argument("given")
    args = ap.parse_args()
    return {"records": check_records, "make-given": make_given, "given": check_given}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
