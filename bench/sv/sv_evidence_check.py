#!/usr/bin/env python3
"""Checks ZUda's evidence files on the SV set with pysam, independently of
the driver.

  sv_evidence_check.py SET_DIR EVIDENCE_PREFIX [--tumor TUMOR] [--normal NORMAL]

1. Mate file: recomputes every discordant-pair record from tumor.bam and
   normal.bam (reads not unmapped, QC-failed or duplicate; MAPQ at least 6
   and not 255; paired and mapped; class 2 mate unmapped, 1 same strand, 0
   opposite strands with the mate on another contig or at a distance not
   strictly between -500 and 1000), sorts them as the evidence sorter does
   (contig, position, line bytes) and compares record for record. Prints the
   counts per class and sample.
2. Data file: the "rd" of every record against the number of usable tumour
   reads over its breakpoint.
3. Data file against breakpoints.tsv: the share of somatic breakpoints with
   5 or more split tumour reads (a soft clip of 10 or more bases ending or
   starting within 10 bp of the junction, on the junction's side) that have
   a record of that side within 10 bp; the share of germline breakpoints
   that have one; and the records near no planted breakpoint (100 bp), by
   cause: a germline SNP or indel within 150 bp, a contig end within 1 kb,
   else by contig (a diverged copy or the original).

Exits 1 when the mate file or an rd differs.
"""
import argparse
import bisect
import collections
import gzip
import os
import sys

import pysam

EXCLUDE = 0x4 | 0x200 | 0x400
MIN_MAPQ = 6
MIN_ISIZE, MAX_ISIZE = -500, 1000
SPLIT_CLIP = 10
NEAR = 10


def usable(r):
    """Not excluded by ZUda's read mask: mapped, not QC-failed or duplicate,
    with a mapping quality (255 means none) and no skipped-reference (N)
    CIGAR operation."""
    if r.flag & EXCLUDE or r.is_unmapped or r.mapping_quality == 255:
        return False
    return not any(op == 3 for op, _ in (r.cigartuples or ()))


def pair_class(r):
    if r.mate_is_unmapped:
        return 2
    if r.is_reverse == r.mate_is_reverse:
        return 1
    if r.next_reference_id != r.reference_id:
        return 0
    d = r.reference_start - r.next_reference_start if r.is_reverse else r.next_reference_start - r.reference_start
    return -1 if MIN_ISIZE < d < MAX_ISIZE else 0


def samples_of(bam):
    return {rg["ID"]: rg.get("SM") for rg in bam.header.to_dict().get("RG", [])}


def expected_mate_lines(paths, tumor, normal, counts):
    lines = []
    for path in paths:
        with pysam.AlignmentFile(path) as bam:
            rg_sample = samples_of(bam)
            for r in bam.fetch(until_eof=True):
                if not usable(r) or not r.is_paired:
                    continue
                sample = rg_sample.get(r.get_tag("RG")) if r.has_tag("RG") else None
                if sample not in (tumor, normal):
                    continue
                if r.mapping_quality < MIN_MAPQ or r.mapping_quality == 255:
                    continue
                k = pair_class(r)
                if k < 0:
                    continue
                tn = 1 if sample == tumor else 0
                counts[(k, sample)] += 1
                mate = r.next_reference_name if r.next_reference_id >= 0 else "*"
                lines.append("%s\t%d\t%s\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;aprrname=%s;aprpos=%d;aprmapq=%d;aprend=%d\n" % (
                    mate, r.next_reference_start + 1, r.query_name, r.flag, k, tn, 0 if r.is_reverse else 1,
                    r.reference_name, r.reference_start, r.mapping_quality, r.reference_end))
    return lines


def sort_like_sorter(lines, order):
    keyed = [(order[l.split("\t", 1)[0]], int(l.split("\t", 2)[1]), l.encode()) for l in lines
             if l.split("\t", 1)[0] in order]
    keyed.sort()
    return [k[2].decode() for k in keyed]


def body(path):
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("#")]


def info(line):
    return dict(kv.split("=", 1) for kv in line.rstrip("\n").split("\t")[7].split(";"))


def split_counts(tumor_bam, breakpoints, tumor):
    """Split tumour reads per (contig, junction, side)."""
    counts = collections.Counter()
    by = collections.defaultdict(list)
    for c, j, side in breakpoints:
        by[(c, side)].append(j)
    for v in by.values():
        v.sort()
    with pysam.AlignmentFile(tumor_bam) as bam:
        rg_sample = samples_of(bam)
        for r in bam.fetch(until_eof=True):
            if not usable(r) or not r.cigartuples:
                continue
            if rg_sample.get(r.get_tag("RG")) != tumor:
                continue
            cig = [t for t in r.cigartuples if t[0] != 5]
            for side, op, at in (("L", cig[0], r.reference_start), ("R", cig[-1], r.reference_end)):
                if op[0] != 4 or op[1] < SPLIT_CLIP:
                    continue
                js = by.get((r.reference_name, side), [])
                i = bisect.bisect_left(js, at - NEAR)
                while i < len(js) and js[i] <= at + NEAR:
                    counts[(r.reference_name, js[i], side)] += 1
                    i += 1
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("set_dir")
    ap.add_argument("prefix")
    ap.add_argument("--tumor", default="TUMOR")
    ap.add_argument("--normal", default="NORMAL")
    args = ap.parse_args()
    d = args.set_dir
    tumor_bam, normal_bam = os.path.join(d, "tumor.bam"), os.path.join(d, "normal.bam")
    with pysam.AlignmentFile(tumor_bam) as bam:
        order = {name: i for i, name in enumerate(bam.references)}
        lengths = dict(zip(bam.references, bam.lengths))
    failed = False

    # 1. mate file
    counts = collections.Counter()
    want = sort_like_sorter(expected_mate_lines([tumor_bam, normal_bam], args.tumor, args.normal, counts), order)
    got = body(args.prefix + ".mat.vcf.gz")
    if want == got:
        print("mate file: %d records, equal record for record" % len(got))
    else:
        failed = True
        diff = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
        print("mate file DIFFERS: %d expected, %d written; first difference at record %d:\n  want %s  got  %s" % (
            len(want), len(got), diff + 1, want[diff] if diff < len(want) else "-\n",
            got[diff] if diff < len(got) else "-\n"))
    names = {0: "distance", 1: "same strand", 2: "mate unmapped"}
    for k in (0, 1, 2):
        print("  class %d (%s): %s %d, %s %d" % (k, names[k], args.tumor, counts[(k, args.tumor)], args.normal,
                                                counts[(k, args.normal)]))
    translocations = sum(1 for l in got if l.split("\t", 1)[0] != info(l)["aprrname"])
    print("  pairs with the mate on another contig: %d" % translocations)

    # 2. rd
    data = body(args.prefix + ".data.vcf.gz")
    bad_rd = 0
    with pysam.AlignmentFile(tumor_bam) as bam:
        rg_sample = samples_of(bam)
        for l in data:
            c, p = l.split("\t", 2)[:2]
            bp = int(p) - 1
            n = 0
            for r in bam.fetch(c, bp, bp + 1):
                if not usable(r) or rg_sample.get(r.get_tag("RG")) != args.tumor:
                    continue
                if r.reference_start <= bp < r.reference_end:
                    n += 1
            if n != int(info(l)["rd"]):
                bad_rd += 1
                if bad_rd <= 5:
                    print("  rd differs: %s (depth %d)" % (l.strip(), n))
    print("data file: %d records, rd %s" % (len(data), "equal to the depth of usable tumour reads everywhere"
                                            if bad_rd == 0 else "DIFFERS in %d records" % bad_rd))
    failed = failed or bad_rd > 0

    # 3. against the planted breakpoints
    bps = []
    with open(os.path.join(d, "breakpoints.tsv")) as f:
        for line in f:
            c, j, side, eid, etype, kind = line.split()
            bps.append((c, int(j), side, eid, etype, kind))
    recs = collections.defaultdict(list)
    for l in data:
        f = l.split("\t")
        recs[(f[0], info(l)["type"])].append(int(f[1]) - 1)
    for v in recs.values():
        v.sort()

    def has_record(c, j, side, slop):
        v = recs.get((c, side), [])
        i = bisect.bisect_left(v, j - slop)
        return i < len(v) and v[i] <= j + slop

    splits = split_counts(tumor_bam, [(c, j, s) for c, j, s, _, _, _ in bps], args.tumor)
    by_type = collections.defaultdict(lambda: [0, 0])
    missed = []
    for c, j, side, eid, etype, kind in bps:
        if kind != "somatic" or splits[(c, j, side)] < 5:
            continue
        hit = has_record(c, j, side, NEAR)
        by_type[etype][0] += 1
        by_type[etype][1] += hit
        if not hit:
            missed.append("%s %s %s:%d %s (%d split reads)" % (eid, etype, c, j, side, splits[(c, j, side)]))
    total = sum(v[0] for v in by_type.values())
    found = sum(v[1] for v in by_type.values())
    print("somatic breakpoints with 5+ split tumour reads: %d; with a record of their side within %d bp: %d (%.1f%%)" % (
        total, NEAR, found, 100.0 * found / max(total, 1)))
    for t in sorted(by_type):
        print("  %s: %d of %d" % (t, by_type[t][1], by_type[t][0]))
    for m in missed[:20]:
        print("  missed: " + m)
    germ = [(c, j, side) for c, j, side, _, _, kind in bps if kind == "germline"]
    germ_hits = sum(1 for c, j, side in germ if has_record(c, j, side, NEAR))
    print("germline breakpoints with a record of their side within %d bp: %d of %d (%.1f%%)" % (
        NEAR, germ_hits, len(germ), 100.0 * germ_hits / max(len(germ), 1)))

    # Records near no planted breakpoint, by cause.
    planted = collections.defaultdict(list)
    for c, j, _, _, _, _ in bps:
        planted[c].append(j)
    small = collections.defaultdict(list)
    with gzip.open(os.path.join(d, "germline_small.vcf.gz"), "rt") as f:
        for line in f:
            if not line.startswith("#"):
                c, p = line.split("\t", 2)[:2]
                small[c].append(int(p) - 1)
    for v in list(planted.values()) + list(small.values()):
        v.sort()

    def near_any(v, x, slop):
        i = bisect.bisect_left(v, x - slop)
        return i < len(v) and v[i] <= x + slop

    causes = collections.Counter()
    for l in data:
        c, p = l.split("\t", 2)[:2]
        x = int(p) - 1
        if near_any(planted[c], x, 100):
            continue
        if near_any(small[c], x, 150):
            causes["germline SNP or indel within 150 bp"] += 1
        elif x < 1000 or x > lengths[c] - 1000:
            causes["contig end within 1 kb"] += 1
        elif c.startswith("COPY_"):
            causes["elsewhere on a diverged copy"] += 1
        else:
            causes["elsewhere on the original contig"] += 1
    print("records near no planted breakpoint (100 bp): %d" % sum(causes.values()))
    for cause, n in causes.most_common():
        print("  %s: %d" % (cause, n))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
