#!/usr/bin/python3
"""Small long-read fixture: two random contigs (c1 30 kb, c2 12 kb) and
reads.sam (unsorted) holding hand-made cases (a 500-base deletion, a
300-base insertion, a read split over two contigs, a reverse 20S100M, mapping
quality 19, hard clips, a read over many windows, insertions next to
deletions) and 300 seeded random reads with large gaps, clips and
supplementary pieces.

usage: make_longread_fixture.py OUT_DIR
"""
import os
import random
import sys

out = sys.argv[1]
rng = random.Random(7)
lengths = {"c1": 30000, "c2": 12000}
seqs = {c: "".join(rng.choice("ACGT") for _ in range(n)) for c, n in lengths.items()}

with open(os.path.join(out, "ref.fa"), "w") as f:
    for c, s in seqs.items():
        f.write(">%s\n" % c)
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")


def query_len(cigar):
    n, total = "", 0
    for ch in cigar:
        if ch.isdigit():
            n += ch
        else:
            if ch in "MIS=X":
                total += int(n)
            n = ""
    return total


def ref_len(cigar):
    n, total = "", 0
    for ch in cigar:
        if ch.isdigit():
            n += ch
        else:
            if ch in "MDN=X":
                total += int(n)
            n = ""
    return total


lines = []


def add(name, flag, contig, pos, mapq, cigar):
    ql = query_len(cigar)
    seq = "".join(rng.choice("ACGT") for _ in range(ql)) if ql else "*"
    qual = "I" * ql if ql else "*"
    lines.append("\t".join([name, str(flag), contig, str(pos + 1), str(mapq), cigar, "*", "0", "0", seq, qual]))


add("del500", 0, "c1", 1000, 60, "2000M500D2000M")
add("ins300", 0, "c1", 5000, 60, "100S1500M300I1500M100S")
add("split", 0, "c1", 10000, 60, "2000M3000S")
add("split", 2048, "c2", 2000, 60, "2000S3000M")
add("rev20S", 16, "c1", 15000, 60, "20S100M")
add("mapq19", 0, "c1", 16000, 19, "100S1000M100S")
add("hard", 16, "c1", 18000, 60, "300H1000M200H")
add("small", 0, "c1", 18500, 60, "10M30D10M")
add("across", 0, "c1", 19950, 60, "200S3000M200S")
add("onlyclip", 4, "c1", 22000, 0, "*")

for i in range(300):
    contig = rng.choice(["c1", "c1", "c2"])
    pos = rng.randrange(0, lengths[contig] - 6000)
    ops = []
    if rng.random() < 0.5:
        ops.append("%dS" % rng.randrange(1, 600))
    for _ in range(rng.randrange(1, 5)):
        ops.append("%dM" % rng.randrange(30, 1500))
        kind = rng.random()
        if kind < 0.25:
            ops.append("%dD" % rng.randrange(1, 400))
        elif kind < 0.5:
            ops.append("%dI" % rng.randrange(1, 400))
    ops.append("%dM" % rng.randrange(30, 1500))
    if rng.random() < 0.5:
        ops.append("%dS" % rng.randrange(1, 600))
    cigar = "".join(ops)
    flag = 16 if rng.random() < 0.5 else 0
    if rng.random() < 0.05:
        flag |= 1024
    mapq = rng.choice([60, 60, 60, 30, 10])
    add("r%03d" % i, flag, contig, pos, mapq, cigar)
    if rng.random() < 0.3:
        c2 = rng.choice(["c1", "c2"])
        p2 = rng.randrange(0, lengths[c2] - 3000)
        ql = query_len(cigar)
        cut = rng.randrange(1, ql)
        add("r%03d" % i, 2048 | (rng.random() < 0.5) * 16, c2, p2, 60, "%dH%dM" % (cut, max(30, ql - cut)))

# An insertion next to a deletion, as long-read aligners write substitution
# runs: legal SAM, read as it stands (after the random reads, whose draws
# stay as they were).
add("indel1", 0, "c1", 24000, 60, "1000M5I3D1000M")
add("indel2", 16, "c1", 26000, 60, "500M3D7I500M2D4I300M")
add("indelbig", 0, "c2", 6000, 60, "800M60I50D800M")
add("indelclip", 0, "c2", 9000, 60, "50S700M2I2D700M50S")

with open(os.path.join(out, "reads.sam"), "w") as f:
    f.write("@HD\tVN:1.6\tSO:unsorted\n")
    for c, n in lengths.items():
        f.write("@SQ\tSN:%s\tLN:%d\n" % (c, n))
    f.write("@RG\tID:rg\tSM:S\n")
    for line in lines:
        f.write(line + "\tRG:Z:rg\n")
