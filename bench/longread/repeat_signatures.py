#!/usr/bin/python3
"""A synthetic signature file of N signatures at one repeat locus: insertion
edges of three alleles (sizes 300, 1200 and 2500 bases, 10% noise), deletion
edges, long segments and breakends to another contig, each read with its
own name, positions jittered by up to 200 bases. Seeded: the same bytes on
every run. Lines are in signature order.

usage: repeat_signatures.py CONTIG OTHER_CONTIG N > SIG.txt
"""
import random
import sys

contig, other, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(17)
locus = 500000
rows = []
for i in range(n):
    name = "rep%06d" % i
    p = locus + rng.randint(-200, 200)
    kind = rng.random()
    if kind < 0.7:
        size = int(rng.choice((300, 1200, 2500)) * rng.uniform(0.9, 1.1))
        rows.append((0, p, "+", 0, p + rng.randint(0, 30), "-", size, "S", name))
    elif kind < 0.85:
        size = int(rng.choice((400, 900)) * rng.uniform(0.9, 1.1))
        rows.append((0, p, "+", 0, p + size, "-", rng.randint(0, 20), "S", name))
    elif kind < 0.95:
        size = rng.randint(1500, 4000)
        rows.append((0, p, "-", 0, p + size, "+", size, "R", name))
    else:
        rows.append((0, p, "+", 1, 100000 + rng.randint(-200, 200), "-", rng.randint(-50, 50), "S", name))
names = (contig, other)
rows.sort(key=lambda r: (r[0], r[1], r[2] != "+", r[3], r[4], r[5] != "+", r[6], r[7] == "S", r[8]))
out = sys.stdout
for r in rows:
    out.write("%s\t%d\t%s\t%s\t%d\t%s\t%d\t%s\t%s\n" % (names[r[0]], r[1], r[2], names[r[3]], r[4], r[5], r[6], r[7], r[8]))
