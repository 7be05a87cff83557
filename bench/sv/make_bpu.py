#!/usr/bin/python3
"""Coverage pileup files for the SV detector from a tumour and a normal BAM.

    /usr/bin/python3 bench/sv/make_bpu.py TUMOR.bam NORMAL.bam OUT_DIR [--windows N] [--seed S]

Runs `samtools depth -aa -J` on both BAMs (every position of every contig,
deletions counted) and writes OUT_DIR/sv_tumor_pileup_<contig>.bpu and
OUT_DIR/sv_normal_pileup_<contig>.bpu: one little-endian unsigned 32-bit depth
per position, position p at byte (p - 1) * 4.

Also writes OUT_DIR/windows.tsv (pileup name, contig, lo, hi, mean) for
`bench_svpack coverage OUT_DIR/windows.tsv`: N random standard windows
(p - 50 .. p + 50, the low end 0 when p <= 50) and every standard window of a
position within 60 bases of a contig's start or end, with the mean computed
here from the depth table: positions max(lo, 1) .. hi - 1, those past the
contig's end counting as 0, divided by hi - max(lo, 1).
"""
import argparse
import os
import random
import subprocess
import sys

import numpy as np

NAMES = ("sv_tumor_pileup", "sv_normal_pileup")


def depth_table(tumor, normal):
    """contig -> (tumour depths, normal depths), index p - 1."""
    proc = subprocess.run(["samtools", "depth", "-aa", "-J", tumor, normal], check=True,
                          stdout=subprocess.PIPE, text=True)
    rows = {}
    for line in proc.stdout.splitlines():
        contig, pos, t, n = line.split("\t")
        rows.setdefault(contig, []).append((int(pos), int(t), int(n)))
    table = {}
    for contig, r in rows.items():
        length = max(p for p, _, _ in r)
        arrays = (np.zeros(length, dtype="<u4"), np.zeros(length, dtype="<u4"))
        for p, t, n in r:
            arrays[0][p - 1] = t
            arrays[1][p - 1] = n
        table[contig] = arrays
    return table


def window_mean(depths, lo, hi):
    lo = max(lo, 1)
    if lo >= hi:
        return 0.0
    top = min(hi - 1, len(depths))
    total = int(depths[lo - 1:top].sum(dtype=np.uint64)) if top >= lo else 0
    return total / (hi - lo)


def standard_window(p):
    return (0 if p <= 50 else p - 50, p + 50)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tumor")
    ap.add_argument("normal")
    ap.add_argument("out")
    ap.add_argument("--windows", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=20262)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    table = depth_table(a.tumor, a.normal)
    if not table:
        sys.exit("samtools depth gave no positions")
    for contig, arrays in table.items():
        for name, depths in zip(NAMES, arrays):
            depths.tofile(os.path.join(a.out, f"{name}_{contig}.bpu"))

    rng = random.Random(a.seed)
    contigs = sorted(table)
    positions = []
    for contig in contigs:
        length = len(table[contig][0])
        edges = set(range(1, min(60, length) + 1)) | set(range(max(1, length - 59), length + 1))
        positions += [(contig, p) for p in sorted(edges)]
    for _ in range(a.windows):
        contig = rng.choice(contigs)
        positions.append((contig, rng.randint(1, len(table[contig][0]))))
    with open(os.path.join(a.out, "windows.tsv"), "w") as out:
        for contig, p in positions:
            lo, hi = standard_window(p)
            for name, depths in zip(NAMES, table[contig]):
                out.write(f"{name}\t{contig}\t{lo}\t{hi}\t{window_mean(depths, lo, hi):.9g}\n")
    print(f"{len(table)} contigs, {len(positions)} windows written to {a.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
