#!/usr/bin/python3
"""Writes a small tumour-normal pair with structural variants for the ZUda
run tests: ref.fa (contigs c1 and c2 of 20 kb, c3 of 5 kb), tumor.sam
(SM TUMOR) and normal.sam (SM NORMAL), unsorted.

The tumour carries, on one haplotype each, a 2 kb deletion (c1:8000-10000),
a 1 kb inversion (c2:6000-7000) and a fusion of c3:0-2500 to c1:15000; reads
are placed by a small exact aligner: the longest piece of a read on one
haplotype segment is its alignment, the rest soft clips. A few pairs have an
unmapped mate, MAPQ 255, a low MAPQ or the duplicate flag.

Usage: make_sv_fixture.py OUTDIR [SEED]
"""
import os
import random
import sys

LENGTHS = {"c1": 20000, "c2": 20000, "c3": 5000}
READ = 100


def revcomp(s):
    return s[::-1].translate(str.maketrans("ACGTN", "TGCAN"))


def main():
    out = sys.argv[1]
    rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 7)
    ref = {c: "".join(rnd.choice("ACGT") for _ in range(n)) for c, n in LENGTHS.items()}
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for c, s in ref.items():
            f.write(">%s\n" % c)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    plain = [[(c, 0, n, "+")] for c, n in LENGTHS.items()]
    events = [
        [("c1", 0, 8000, "+"), ("c1", 10000, 20000, "+")],
        [("c2", 0, 6000, "+"), ("c2", 6000, 7000, "-"), ("c2", 7000, 20000, "+")],
        [("c3", 0, 2500, "+"), ("c1", 15000, 20000, "+")],
    ]
    tids = {c: i for i, c in enumerate(LENGTHS)}

    def hap_seq(h):
        return "".join(ref[c][s:e] if st == "+" else revcomp(ref[c][s:e]) for c, s, e, st in h)

    def align(h, a, forward):
        """The alignment of hap bases [a, a + READ): (contig, pos, reverse, cigar, seq)."""
        pieces, hs = [], 0
        for c, s, e, st in h:
            he = hs + e - s
            lo, hi = max(a, hs), min(a + READ, he)
            if lo < hi:
                pieces.append((hi - lo, lo, hi, c, s, e, st, hs))
            hs = he
        n, lo, hi, c, s, e, st, hs = max(pieces, key=lambda p: (p[0], -p[1]))
        bases = hseq[a:a + READ]
        lead, trail = lo - a, a + READ - hi
        if st == "+":
            pos, seq = s + (lo - hs), bases
        else:
            pos, seq = e - (hi - hs), revcomp(bases)
            lead, trail = trail, lead
        cigar = ("%dS" % lead if lead else "") + "%dM" % n + ("%dS" % trail if trail else "")
        reverse = (not forward) != (st == "-")
        if reverse != (st == "-"):
            pass
        return c, pos, reverse, cigar, seq

    def sam(name, flag, c, pos, mapq, cigar, mc, mpos, isize, seq, rg):
        return "%s\t%d\t%s\t%d\t%d\t%s\t%s\t%d\t%d\t%s\t%s\tRG:Z:%s\n" % (
            name, flag, c, pos + 1, mapq, cigar, "=" if mc == c else mc, mpos + 1, isize, seq, "I" * len(seq), rg)

    for sample, rg, haps, pairs in (("TUMOR", "T", plain + events, 3600), ("NORMAL", "N", plain, 1800)):
        lines = ["@HD\tVN:1.6\tSO:unsorted\n"]
        lines += ["@SQ\tSN:%s\tLN:%d\n" % (c, n) for c, n in LENGTHS.items()]
        lines.append("@RG\tID:%s\tSM:%s\tPL:ILLUMINA\n" % (rg, sample))
        weights = [sum(e - s for _, s, e, _ in h) for h in haps]
        for i in range(pairs):
            h = rnd.choices(haps, weights)[0]
            global hseq
            hseq = hap_seq(h)
            frag = max(2 * READ, int(rnd.gauss(300, 30)))
            if frag > len(hseq):
                continue
            f = rnd.randrange(0, len(hseq) - frag + 1)
            c1, p1, r1, cg1, s1 = align(h, f, True)
            c2, p2, r2, cg2, s2 = align(h, f + frag - READ, False)
            name = "%s%05d" % (rg, i)
            mapq1 = mapq2 = 60
            kind = i % 97
            if kind == 5:
                mapq1 = 255
            elif kind == 6:
                mapq1 = 3
            e1 = p1 + sum(int(x[:-1]) for x in cg1.replace("M", "M ").replace("S", "S ").split() if x.endswith("M"))
            e2 = p2 + sum(int(x[:-1]) for x in cg2.replace("M", "M ").replace("S", "S ").split() if x.endswith("M"))
            if kind == 7:
                # Mate unmapped: placed at the read's own position.
                f1 = 0x1 | 0x8 | 0x40 | (0x10 if r1 else 0)
                f2 = 0x1 | 0x4 | 0x80 | (0x20 if r1 else 0)
                lines.append(sam(name, f1, c1, p1, mapq1, cg1, c1, p1, 0, s1, rg))
                lines.append(sam(name, f2, c1, p1, 0, "*", c1, p1, 0, s2, rg))
                continue
            if c1 == c2:
                left, right = min(p1, p2), max(e1, e2)
                isize = right - left
                t1, t2 = (isize, -isize) if p1 <= p2 else (-isize, isize)
            else:
                t1 = t2 = 0
            dup = 0x400 if kind == 8 else 0
            f1 = 0x1 | 0x40 | (0x10 if r1 else 0) | (0x20 if r2 else 0) | dup
            f2 = 0x1 | 0x80 | (0x10 if r2 else 0) | (0x20 if r1 else 0) | dup
            lines.append(sam(name, f1, c1, p1, mapq1, cg1, c2, p2, t1, s1, rg))
            lines.append(sam(name, f2, c2, p2, mapq2, cg2, c1, p1, t2, s2, rg))
        with open(os.path.join(out, sample.lower() + ".sam"), "w") as f:
            f.writelines(lines)


hseq = ""
if __name__ == "__main__":
    main()
