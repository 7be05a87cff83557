#!/usr/bin/env python3
"""Seeded evidence files for timing the SV detector's second stage.

  sv_fusion_stress.py OUT_DIR N [--seed 7] [--contigs 4] [--length 5000000]

Writes OUT_DIR/ref.fa (+ .fai; contigs of N bases, for their names and
lengths), OUT_DIR/data.vcf.gz and an empty OUT_DIR/mat.vcf.gz (bgzipped and
tabix-indexed, as ZUda writes them). The data file holds N fusion
candidates: clipped-read breakpoints with random clip (20-60 bases) and
anchor (40-100 bases) texts, random sides and positions, 8-20 reads of
mean mapping quality 60 (so every one exceeds the automatic support), of
which 1% are the two sides of planted cross-contig junctions: a right clip
on one contig whose clipped bases are anchored by a left clip on another.

Time the stage with build/bench/sv_second_stage -t T -r OUT_DIR/ref.fa
OUT_DIR/data.vcf.gz (or the whole detector with sv_detect --pairend_mode 0).
"""
import argparse
import os
import random
import subprocess
import sys

HEADER = "##fileformat=VCFv4.2\n"


def rand_bases(rng, n):
    return "".join(rng.choices("ACGT", k=n))


def record(contig, pos, side, anchor, clip, rct):
    return "%s\t%d\t*\t*\t*\t*\t*\tend=%d;rct=%d;type=%s;ref=%s;alt=%s;tmapq=%d;rd=40\n" % (
        contig, pos, pos + 1, rct, side, anchor, clip, rct * 60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("n", type=int)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--contigs", type=int, default=4)
    ap.add_argument("--length", type=int, default=5000000)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    os.makedirs(a.out_dir, exist_ok=True)
    names = ["s%d" % (i + 1) for i in range(a.contigs)]

    with open(os.path.join(a.out_dir, "ref.fa"), "w") as f:
        for name in names:
            f.write(">%s\n" % name)
            line = "N" * 100 + "\n"
            f.write(line * (a.length // 100))
    subprocess.run(["samtools", "faidx", os.path.join(a.out_dir, "ref.fa")], check=True)

    records = []
    planted = a.n // 200  # pairs: 1% of the records
    for _ in range(planted):
        i, j = rng.sample(range(a.contigs), 2)
        g1, g2 = rand_bases(rng, 100), rand_bases(rng, 100)
        rct = rng.randint(8, 20)
        records.append((i, rng.randint(1, a.length - 1000), "R", g1[:60], g2[:50], rct))
        records.append((j, rng.randint(1, a.length - 1000), "L", g2[:70], g1[20:60], rct))
    for _ in range(a.n - 2 * planted):
        clip, anchor = rng.randint(20, 60), rng.randint(40, 100)
        records.append((rng.randrange(a.contigs), rng.randint(1, a.length - 1000), rng.choice("LR"),
                        rand_bases(rng, anchor), rand_bases(rng, clip), rng.randint(8, 20)))
    records.sort(key=lambda r: (r[0], r[1]))

    header = HEADER + "".join("##contig=<ID=%s,length=%d>\n" % (n, a.length) for n in names)
    header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
    for name, body in (("data.vcf", (record(names[r[0]], *r[1:]) for r in records)), ("mat.vcf", ())):
        path = os.path.join(a.out_dir, name)
        with open(path, "w") as f:
            f.write(header)
            f.writelines(body)
        subprocess.run(["bgzip", "-f", path], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)
    print("%s: %d candidates, %d planted junctions" % (a.out_dir, len(records), planted))
    return 0


if __name__ == "__main__":
    sys.exit(main())
