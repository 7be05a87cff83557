#!/usr/bin/env python3
"""Checks the mated breakend lines of an SV VCF against planted translocations.

  sv_tra_eval.py SOMATIC_TRUTH.vcf.gz TUMOR.bam CALLS.vcf.gz [--min-split 5] [--slop 10]
                 [--evidence EV.data.vcf.gz]

Each planted translocation A:a|B:b (truth POS a on A, CHR2 B, END b; 0-based
junctions) makes two junctions: A's bases before a joined to B's from b
("N[B:b+1[" at A:a, "]A:a]N" at B:b+1), and B's bases before b joined to
A's from a ("N[A:a+1[" at B:b, "]B:b]N" at A:a+1). A junction counts when
the tumour BAM holds at least MIN_SPLIT reads soft-clipped at each of its
two sides (within 2 bases). It is found when a call line lies within SLOP
bases of one side with the planted bracket form pointing within SLOP bases
of the other side, and its MATEID line is there with the mirrored form.

Also checks that every breakend line names a mate that exists and names it
back. Prints the counts; exits 1 when a mate link is broken. With
--evidence, each missed junction says whether the data evidence file holds
a record of the right side within SLOP bases of each of its two sides.
"""
import argparse
import gzip
import re
import sys

import pysam

ALT = re.compile(r"^(?:([A-Za-z]*)([\[\]])([^\[\]:]+):(\d+)([\[\]])|([\[\]])([^\[\]:]+):(\d+)([\[\]])([A-Za-z]*))$")


def read_truth(path):
    out = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(x.split("=", 1) for x in c[7].split(";") if "=" in x)
            if info.get("SVTYPE") == "TRA":
                out.append((c[2], c[0], int(c[1]), info["CHR2"], int(info["END"])))
    return out


def read_calls(path):
    calls = {}
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(x.split("=", 1) if "=" in x else (x, "") for x in c[7].split(";"))
            if info.get("SVTYPE") != "BND":
                continue
            m = ALT.match(c[4])
            if not m:
                sys.exit("sv_tra_eval.py: cannot read ALT %s" % c[4])
            if m.group(2):  # t[p[ or t]p]: the joined piece follows
                form, contig, pos = "after" + m.group(2), m.group(3), int(m.group(4))
            else:  # [p[t or ]p]t: the joined piece comes first
                form, contig, pos = "before" + m.group(6), m.group(7), int(m.group(8))
            calls[c[2]] = dict(chrom=c[0], pos=int(c[1]), form=form, mate_chrom=contig, mate_pos=pos,
                               mate=info.get("MATEID"), filter=c[6])
    return calls


def read_evidence(path):
    """(contig, side) -> sorted 0-based junctions of the data records."""
    out = {}
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t", 8)
            info = dict(x.split("=", 1) for x in c[7].split(";") if "=" in x)
            # Record POS names the junction's first anchored base (L) or the
            # first clipped base (R), 1-based.
            out.setdefault((c[0], info["type"][0]), []).append(int(c[1]) - 1)
    return out


def has_record(evidence, contig, junction, side, slop):
    return any(abs(p - junction) <= slop for p in evidence.get((contig, side), []))


def split_reads(bam, contig, junction, side):
    """Reads clipped at a 0-based junction: side R = clipped after the junction."""
    n = 0
    for r in bam.fetch(contig, max(0, junction - 200), junction + 200):
        if r.is_unmapped or r.is_secondary or r.is_supplementary or not r.cigartuples:
            continue
        if side == "R" and r.cigartuples[-1][0] == 4 and abs(r.reference_end - junction) <= 2:
            n += 1
        elif side == "L" and r.cigartuples[0][0] == 4 and abs(r.reference_start - junction) <= 2:
            n += 1
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("truth")
    ap.add_argument("bam")
    ap.add_argument("calls")
    ap.add_argument("--min-split", type=int, default=5)
    ap.add_argument("--slop", type=int, default=10)
    ap.add_argument("--evidence")
    a = ap.parse_args()
    evidence = read_evidence(a.evidence) if a.evidence else None
    classes = {}
    calls = read_calls(a.calls)
    broken = [i for i, c in calls.items() if c["mate"] not in calls or calls[c["mate"]]["mate"] != i]
    bam = pysam.AlignmentFile(a.bam)
    eligible = found = 0
    misses = []
    for ident, ca, pa, cb, pb in read_truth(a.truth):
        # (left contig, junction, right contig, junction): left's bases
        # before its junction joined to right's from its junction.
        for lc, lj, rc, rj in ((ca, pa, cb, pb), (cb, pb, ca, pa)):
            if split_reads(bam, lc, lj, "R") < a.min_split or split_reads(bam, rc, rj, "L") < a.min_split:
                continue
            eligible += 1
            ok = False
            for i, c in calls.items():
                if c["chrom"] == lc and abs(c["pos"] - lj) <= a.slop and c["form"] == "after[" and \
                        c["mate_chrom"] == rc and abs(c["mate_pos"] - (rj + 1)) <= a.slop:
                    m = calls.get(c["mate"])
                    if m and m["chrom"] == rc and abs(m["pos"] - (rj + 1)) <= a.slop and m["form"] == "before]" \
                            and m["mate_chrom"] == lc and abs(m["mate_pos"] - lj) <= a.slop:
                        ok = True
                        break
            found += ok
            if not ok:
                why = ""
                if evidence is not None:
                    r = has_record(evidence, lc, lj, "R", a.slop)
                    l = has_record(evidence, rc, rj, "L", a.slop)
                    why = "both data records present" if r and l else \
                        "no data record for %s" % " or ".join(x for x, y in (("the R side", r), ("the L side", l)) if not y)
                    classes[why] = classes.get(why, 0) + 1
                misses.append("%s %s:%d|%s:%d %s" % (ident, lc, lj, rc, rj, why))
    print("breakend lines\t%d" % len(calls))
    print("broken mate links\t%d" % len(broken))
    print("junctions with >= %d split reads each side\t%d" % (a.min_split, eligible))
    print("found as mated pairs within %d bp, planted brackets\t%d (%.1f%%)" %
          (a.slop, found, 100.0 * found / eligible if eligible else 0.0))
    for why, n in sorted(classes.items()):
        print("missed, %s\t%d" % (why, n))
    for m in misses:
        print("  miss " + m)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
