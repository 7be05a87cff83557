#!/usr/bin/env python3
"""Synthetic call set for recalibration: N SNP (or indel) records spread
over the contigs of a .fai, annotations QD, FS, SOR, MQ, MQRankSum and
ReadPosRankSum drawn from a cluster of true calls and one of false calls,
and a resource VCF holding a seeded share of the true calls.

    vqsr_synth.py REF.fa.fai N SEED calls.vcf resource.vcf [--indel]

Both VCFs are plain text, sorted; bgzip and tabix them afterwards.
Records whose ID column is T are true, F false (the truth for scoring).
"""
import random
import sys


def main():
    fai, n, seed, calls_path, res_path = sys.argv[1:6]
    indel = "--indel" in sys.argv[6:]
    n = int(n)
    rng = random.Random(int(seed))
    contigs = []
    for line in open(fai):
        f = line.split("\t")
        contigs.append((f[0], int(f[1])))
    total = sum(length for _, length in contigs)
    bases = "ACGT"
    with open(calls_path, "w") as calls, open(res_path, "w") as res:
        head = "##fileformat=VCFv4.2\n"
        for name, length in contigs:
            head += "##contig=<ID=%s,length=%d>\n" % (name, length)
        cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        info = "".join('##INFO=<ID=%s,Number=1,Type=Float,Description="%s">\n' % (k, k)
                       for k in ("QD", "FS", "SOR", "MQ", "MQRankSum", "ReadPosRankSum"))
        calls.write(head + info + cols)
        res.write(head + cols)
        for name, length in contigs:
            count = max(1, round(n * length / total))
            # Distinct sorted positions, leaving room for a REF of two bases.
            step = max(1, (length - 2) // count)
            for i in range(count):
                pos = 1 + i * step + rng.randrange(step) if step > 1 else 1 + i
                if pos >= length:
                    break
                ref = rng.choice(bases)
                alt = rng.choice([b for b in bases if b != ref])
                if indel:
                    alt = ref + alt
                true = rng.random() < 0.8
                if true:
                    qd = rng.gauss(22, 5)
                    fs = abs(rng.gauss(0, 3))
                    sor = abs(rng.gauss(0.7, 0.3))
                    mq = min(60.0, rng.gauss(59.5, 1.0))
                    mqrs = rng.gauss(0, 0.7)
                    rprs = rng.gauss(0, 0.8)
                    qual = abs(rng.gauss(400, 150)) + 30
                else:
                    qd = abs(rng.gauss(6, 4))
                    fs = abs(rng.gauss(15, 12))
                    sor = abs(rng.gauss(2.0, 1.0))
                    mq = min(60.0, rng.gauss(45, 9))
                    mqrs = rng.gauss(-3, 2)
                    rprs = rng.gauss(-1.5, 1.5)
                    qual = abs(rng.gauss(120, 90)) + 30
                info = "QD=%.2f;FS=%.3f;SOR=%.3f;MQ=%.2f;MQRankSum=%.3f;ReadPosRankSum=%.3f" % (
                    qd, fs, sor, mq, mqrs, rprs)
                calls.write("%s\t%d\t%s\t%s\t%s\t%.2f\tPASS\t%s\n" % (
                    name, pos, "T" if true else "F", ref, alt, qual, info))
                if true and rng.random() < 0.6:
                    res.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (name, pos, ref, alt))


if __name__ == "__main__":
    main()
