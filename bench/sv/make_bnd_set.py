#!/usr/bin/python3
"""A seeded VCF of single breakends for SVSolver's speed figures.

  make_bnd_set.py OUT_DIR COUNT [--seed S] [--pairs 0.05]

Writes OUT_DIR/ref.fa (+ .fai; four contigs of N, as long as the positions
need) and OUT_DIR/bnd.vcf.gz (+ .tbi): COUNT single breakends with random
assembled haplotypes (BNDHAP, 100 aligned bases and up to 60 inserted
ones), of which the share --pairs are the two sides of planted junctions
whose haplotypes overlap by their inserted bases.
"""
import argparse
import os
import random
import subprocess

COMP = str.maketrans("ACGT", "TGCA")


def rc(s):
    return s.translate(COMP)[::-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("count", type=int)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--pairs", type=float, default=0.05)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    os.makedirs(a.out, exist_ok=True)
    contigs = ["chr1", "chr2", "chr3", "chr4"]
    length = max(1000000, a.count * 500)

    def bases(n):
        return "".join(rng.choice("ACGT") for _ in range(n))

    used = set()

    def place():
        while True:
            c, p = rng.choice(contigs), rng.randrange(200, length - 200)
            if (c, p) not in used:
                used.add((c, p))
                return c, p

    records = []

    def side1(c, p, ref_left, ins):
        # ref_left: the 100 aligned bases ending at the breakend's base.
        alt = ref_left[-1] + ins + "."
        return (c, p, ref_left[-1], alt, ref_left + "|100M%dS" % len(ins))

    def side0(c, p, ref_right, ins):
        alt = "." + ins + ref_right[0]
        return (c, p, ref_right[0], alt, ref_right + "|%dS100M" % len(ins))

    planted = int(a.count * a.pairs) // 2
    for _ in range(planted):
        left, right = bases(160), bases(160)
        i1, i2 = rng.randrange(10, 60), rng.randrange(10, 60)
        c1, p1 = place()
        c2, p2 = place()
        records.append(side1(c1, p1, left[:100], right[:i1]))
        records.append(side0(c2, p2, right[:100], left[100 - i2:100]))
    while len(records) < a.count:
        c, p = place()
        ins = bases(rng.randrange(0, 60))
        hap = bases(100)
        records.append(side1(c, p, hap, ins) if rng.random() < 0.5 else side0(c, p, hap, ins))
    records.sort(key=lambda r: (contigs.index(r[0]), r[1]))

    with open(os.path.join(a.out, "ref.fa"), "w") as f:
        for c in contigs:
            f.write(">%s\n" % c)
            line = "N" * 60 + "\n"
            f.write(line * (length // 60))
            if length % 60:
                f.write("N" * (length % 60) + "\n")
    subprocess.run(["samtools", "faidx", os.path.join(a.out, "ref.fa")], check=True)
    path = os.path.join(a.out, "bnd.vcf")
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in contigs:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, length))
        f.write('##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n')
        f.write('##INFO=<ID=MQ,Number=1,Type=Float,Description="Mapping quality">\n')
        f.write('##INFO=<ID=BNDHAP,Number=A,Type=String,Description="Aligned part of the breakend haplotype">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
        for c, p, ref, alt, hap in records:
            f.write("%s\t%d\t.\t%s\t%s\t50\t.\tDP=15;MQ=60.00;BNDHAP=%s\tGT:AD\t0/1:10,5\n" % (c, p + 1, ref, alt, hap))
    subprocess.run(["bgzip", "-f", path], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)
    print("%d breakends, %d planted pairs: %s.gz" % (len(records), planted, path))


if __name__ == "__main__":
    main()
