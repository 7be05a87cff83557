#!/usr/bin/python3
"""Writes a small tumour-normal pair with planted small variants for the
Ostrel calling tests: ref.fa (contigs c1 and c2), tumor.sam (SM TUMOR),
normal.sam (SM NORMAL), unsorted, and truth.vcf (INFO KIND somatic or
germline, VAF the tumour fraction; indels as planted, not left-aligned).

Somatic SNVs and indels are on haplotype 1 of the tumour only, carried by
the given fraction of its fragments; germline SNVs are heterozygous in both
samples. Reads are 2x100, error free, placed exactly (the CIGAR follows the
planted events); qualities are 30.

With EDGES (comma-separated 0-based positions), a pair of somatic events
20 to 40 bases apart also straddles each of those positions on every
contig, every second pair led by two more events 50 to 65 and 100 to 120
bases before it (so that its active region starts well before the edge);
the regular events near them are left out. The shard-edge tests put shard edges there.

Usage: make_small_fixture.py OUTDIR [SEED [EDGES]]
"""
import os
import random
import sys

LENGTHS = {"c1": 12000, "c2": 8000}
READ = 100
FRAG = 300
TUMOR_COV, NORMAL_COV = 80, 40


def main():
    out = sys.argv[1]
    rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 11)
    ref = {c: "".join(rnd.choice("ACGT") for _ in range(n)) for c, n in LENGTHS.items()}
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for c, s in ref.items():
            f.write(">%s\n" % c)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")

    # (contig, 0-based pos, ref, alt, fraction or None for germline)
    events = []
    other = {"A": "CGT", "C": "AGT", "G": "ACT", "T": "ACG"}
    for c, n in LENGTHS.items():
        pos = 400
        k = 0
        while pos < n - 400:
            kind = k % 5
            base = ref[c][pos]
            if kind == 4:
                events.append((c, pos, base, rnd.choice(other[base]), None))
            elif kind == 2:
                events.append((c, pos, ref[c][pos:pos + 4], base, 0.3))  # 3-base deletion
            elif kind == 3:
                events.append((c, pos, base, base + "".join(rnd.choice("ACGT") for _ in range(2)), 0.3))
            else:
                events.append((c, pos, base, rnd.choice(other[base]), 0.2 if k % 2 else 0.35))
            pos += rnd.randint(350, 600)
            k += 1
    if len(sys.argv) > 3:
        edges = [int(x) for x in sys.argv[3].split(",")]
        events = [e for e in events if all(abs(e[1] - x) > 250 for x in edges)]
        for c, n in LENGTHS.items():
            for i, x in enumerate(e for e in edges if 100 < e < n - 400):
                first = x - rnd.randint(3, 17)
                second = first + rnd.randint(20, 40)
                lead = [first - rnd.randint(100, 120), first - rnd.randint(50, 65)] if i % 2 else []
                for j, p in enumerate(lead + [first, second]):
                    base = ref[c][p]
                    kind = (i + j) % 3
                    if kind == 1:
                        events.append((c, p, ref[c][p:p + 3], base, 0.3))  # 2-base deletion
                    elif kind == 2:
                        events.append((c, p, base, base + rnd.choice("ACGT"), 0.3))
                    else:
                        events.append((c, p, base, rnd.choice(other[base]), 0.3))
        events.sort(key=lambda e: (list(LENGTHS).index(e[0]), e[1]))

    # The bases of [r0, r1) with the chosen events that start after r0 and,
    # per base, its reference position and whether it is inserted.
    def local(c, r0, r1, chosen):
        seq, where = [], []
        s = ref[c]
        i = r0
        for (ec, p, r, a, _) in sorted(e for e in chosen if e[0] == c and r0 < e[1] < r1):
            while i < p:
                seq.append(s[i])
                where.append((i, False))
                i += 1
            seq.append(a[0])
            where.append((p, False))
            for extra in a[1:]:
                seq.append(extra)
                where.append((p, True))
            i = p + len(r)
        while i < r1:
            seq.append(s[i])
            where.append((i, False))
            i += 1
        return "".join(seq), where

    def cigar_of(where, lo, hi):
        ops = []

        def push(op, n=1):
            if ops and ops[-1][0] == op:
                ops[-1][1] += n
            else:
                ops.append([op, n])

        prev = None
        for j in range(lo, hi):
            p, ins = where[j]
            if ins:
                push("I")
                continue
            if prev is not None and p > prev + 1:
                push("D", p - prev - 1)
            push("M")
            prev = p
        # An indel at a read end becomes a soft clip.
        if ops[0][0] in "ID":
            ops[0][0] = "S"
        if ops[-1][0] in "ID":
            ops[-1][0] = "S"
        ops = [o for o in ops if not (o[0] == "S" and o[1] == 0)]
        return "".join("%d%s" % (n, op) for op, n in ops)

    def revcomp(s):
        return s[::-1].translate(str.maketrans("ACGT", "TGCA"))

    germline = [e for e in events if e[4] is None]
    somatic = [e for e in events if e[4] is not None]
    lines = {"tumor": [], "normal": []}
    qual = "?" * READ
    for sample, cov in (("tumor", TUMOR_COV), ("normal", NORMAL_COV)):
        for c, n in LENGTHS.items():
            for f in range(cov * n // (2 * READ)):
                r0 = rnd.randrange(0, n - FRAG - 40)
                r1 = r0 + FRAG + 30
                chosen = []
                if rnd.random() < 0.5:
                    chosen = list(germline)
                    if sample == "tumor":
                        # The somatic copy: each event at its fraction of the cells.
                        chosen += [e for e in somatic if e[0] == c and r0 < e[1] < r1 and rnd.random() < 2 * e[4]]
                seq, where = local(c, r0, r1, chosen)
                name = "%s_%s_%d" % (sample[0], c, f)
                reads = []
                for lo in (0, FRAG - READ):
                    j = lo
                    while where[j][1]:
                        j += 1
                    reads.append((where[j][0], cigar_of(where, lo, lo + READ), seq[lo:lo + READ]))
                (p1, c1, s1), (p2, c2, s2) = reads
                tlen = where[FRAG - 1][0] + 1 - p1
                flip = rnd.random() < 0.5
                # Forward on the left, reverse on the right; which is read 1 varies.
                left_flag = 0x1 | 0x2 | 0x20 | (0x80 if flip else 0x40)
                right_flag = 0x1 | 0x2 | 0x10 | (0x40 if flip else 0x80)
                for flag, p, cg, sq, mp, tl in ((left_flag, p1, c1, s1, p2, tlen), (right_flag, p2, c2, s2, p1, -tlen)):
                    lines[sample].append("\t".join(map(str, (name, flag, c, p + 1, 60, cg, "=", mp + 1, tl, sq, qual,
                                                             "RG:Z:" + sample))))

    for sample in ("tumor", "normal"):
        with open(os.path.join(out, sample + ".sam"), "w") as f:
            f.write("@HD\tVN:1.6\tSO:unsorted\n")
            for c, n in LENGTHS.items():
                f.write("@SQ\tSN:%s\tLN:%d\n" % (c, n))
            f.write("@RG\tID:%s\tSM:%s\n" % (sample, sample.upper()))
            for line in lines[sample]:
                f.write(line + "\n")
    with open(os.path.join(out, "truth.vcf"), "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c, n in LENGTHS.items():
            f.write("##contig=<ID=%s,length=%d>\n" % (c, n))
        f.write('##INFO=<ID=KIND,Number=1,Type=String,Description="somatic or germline">\n')
        f.write('##INFO=<ID=VAF,Number=1,Type=Float,Description="tumour fraction">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for (c, p, r, a, frac) in events:
            info = "KIND=germline" if frac is None else "KIND=somatic;VAF=%s" % frac
            f.write("%s\t%d\t.\t%s\t%s\t.\t.\t%s\n" % (c, p + 1, r, a, info))


if __name__ == "__main__":
    main()
