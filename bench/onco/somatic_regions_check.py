#!/usr/bin/env python3
"""Checks VUdizivodava2's assembled haplotypes against the planted somatic indels.

  somatic_regions_check.py HAP.bam REF.fa SOMATIC.vcf.gz GERMLINE.vcf.gz
                           [--min-vaf 0.10] [--tumor TUMOR.bam] [--show N]

HAP.bam is the caller's --bam_output on the bench pair (bench/onco/
make_somatic_set.sh). For every planted somatic indel of VAF >= --min-vaf the
HAPLOTYPE records over it are compared with its true haplotype: the
reference over the haplotype's span with the indel and the germline events
of its side (INFO SIDE k takes allele k of the phased germline GT) applied.

  exact    a haplotype equals the true one (also accepted: the true one with
           the planted somatic events of the same side within the span);
  event    no exact match, but a haplotype carries an indel of the same kind
           and length within 20 bases (CIGARs need not be left-aligned);
  missing  neither; classed as: no region (no haplotype over it), too few
           reads (fewer than 3 tumour reads with MAPQ >= 20 carry an indel
           there, with --tumor), mapping (reads over it mostly below MAPQ
           20, with --tumor), repeat (planted in a homopolymer or tandem
           repeat), cluster (planted in a cluster), other.

Prints the counts and the share exact or event; exit status 0 when that
share is at least 0.97.
"""
import argparse
import collections
import re
import sys

import pysam


def read_fasta(path):
    f = pysam.FastaFile(path)
    return {c: f.fetch(c).upper() for c in f.references}


def load_vcf(path, somatic):
    out = []
    for r in pysam.VariantFile(path):
        info = dict(r.info)
        if somatic:
            side = int(info.get("SIDE", 1))
            out.append((r.contig, r.pos - 1, r.ref.upper(), r.alts[0].upper(), side, info))
        else:
            gt = next(iter(r.samples.values()))["GT"]
            out.append((r.contig, r.pos - 1, r.ref.upper(), r.alts[0].upper(), gt, info))
    return out


def haplotypes(path):
    """HAPLOTYPE records by contig: (start, end, bases, cigar tuples)."""
    out = collections.defaultdict(list)
    with pysam.AlignmentFile(path) as bam:
        for rec in bam:
            if rec.query_name != "HAPLOTYPE":
                continue
            out[rec.reference_name].append((rec.reference_start, rec.reference_end, rec.query_sequence.upper(),
                                            rec.cigartuples))
    for c in out:
        out[c].sort()
    return out


def apply(ref, start, end, events):
    """ref[start:end] with the events (pos, REF, ALT) inside it applied."""
    seq, at = [], start
    for pos, r, a in sorted(events):
        if pos < at or pos + len(r) > end:
            continue
        seq.append(ref[at:pos])
        seq.append(a)
        at = pos + len(r)
    seq.append(ref[at:end])
    return "".join(seq)


def indels_of(start, cigar):
    out, pos = [], start
    for op, n in cigar:
        if op == 1:
            out.append(("I", n, pos))
        elif op == 2:
            out.append(("D", n, pos))
        if op in (0, 2, 3, 7, 8):
            pos += n
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("hap_bam")
    ap.add_argument("ref")
    ap.add_argument("somatic")
    ap.add_argument("germline")
    ap.add_argument("--min-vaf", type=float, default=0.10)
    ap.add_argument("--tumor")
    ap.add_argument("--show", type=int, default=10)
    a = ap.parse_args()

    ref = read_fasta(a.ref)
    somatic = load_vcf(a.somatic, True)
    germline = load_vcf(a.germline, False)
    haps = haplotypes(a.hap_bam)
    tumor = pysam.AlignmentFile(a.tumor) if a.tumor else None

    germ_by = collections.defaultdict(list)
    for c, p, r, alt, gt, _ in germline:
        germ_by[c].append((p, r, alt, gt))
    som_by = collections.defaultdict(list)
    for c, p, r, alt, side, _ in somatic:
        som_by[c].append((p, r, alt, side))

    counts = collections.Counter()
    misses = []
    for c, p, r, alt, side, info in somatic:
        if len(r) == len(alt) or float(info.get("VAF", 1.0)) < a.min_vaf:
            continue
        kind, length = ("I", len(alt) - len(r)) if len(alt) > len(r) else ("D", len(r) - len(alt))
        over = [h for h in haps.get(c, []) if h[0] <= p and p + len(r) <= h[1]]
        verdict = None
        for s, e, bases, cigar in over:
            germ = [(gp, gr, ga) for gp, gr, ga, gt in germ_by[c]
                    if s <= gp < e and gt and len(gt) >= side and gt[side - 1] == 1]
            same_side = [(sp, sr, sa) for sp, sr, sa, ss in som_by[c] if ss == side and s <= sp < e and sp != p]
            if bases in (apply(ref[c], s, e, germ + [(p, r, alt)]),
                         apply(ref[c], s, e, germ + same_side + [(p, r, alt)])):
                verdict = "exact"
                break
        if verdict is None:
            for s, e, bases, cigar in over:
                if any(k == kind and n == length and abs(q - (p + 1)) <= 20 for k, n, q in indels_of(s, cigar)):
                    verdict = "event"
                    break
        if verdict is None:
            verdict = "missing"
            why = "other"
            if not over:
                why = "no region"
            src = str(info.get("SRC", ""))
            if tumor is not None:
                carrying = low = total = 0
                for read in tumor.fetch(c, max(p - 1, 0), p + len(r) + 1):
                    if read.is_unmapped or read.is_secondary or read.is_duplicate:
                        continue
                    total += 1
                    if read.mapping_quality < 20:
                        low += 1
                        continue
                    if any(k == kind and n == length and abs(q - (p + 1)) <= 20
                           for k, n, q in indels_of(read.reference_start, read.cigartuples or [])):
                        carrying += 1
                if why == "other" or why == "no region":
                    if total and low * 2 > total:
                        why = "mapping"
                    elif carrying < 3:
                        why = "too few reads"
            if why == "other":
                if src in ("HOMOPOLYMER", "TANDEM"):
                    why = "repeat"
                elif src.startswith("CLUSTER"):
                    why = "cluster"
            counts["missing: " + why] += 1
            misses.append((c, p + 1, r, alt, info.get("VAF"), src, why, len(over)))
        counts[verdict] += 1

    total = counts["exact"] + counts["event"] + counts["missing"]
    share = (counts["exact"] + counts["event"]) / total if total else 1.0
    print(f"planted somatic indels with VAF >= {a.min_vaf}: {total}")
    for k in ("exact", "event", "missing"):
        print(f"  {k}: {counts[k]}")
    for k in sorted(x for x in counts if x.startswith("missing: ")):
        print(f"    {k[9:]}: {counts[k]}")
    print(f"true haplotype (exact or event) for {share:.4f}")
    for m in misses[: a.show]:
        print("  miss %s:%d %s>%s VAF=%s %s (%s, %d haplotypes over it)" % m)
    return 0 if share >= 0.97 else 1


if __name__ == "__main__":
    sys.exit(main())
