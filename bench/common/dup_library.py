#!/usr/bin/env python3
"""Helpers of make_dup_library.sh: plans the duplicates of a simulated library
and writes the final read files.

  plan REF.fa ART_PREFIX PAIRS OUT_PREFIX --seed S
      reads ART's unique pairs (ART_PREFIX1.fq, ART_PREFIX.sam), keeps the
      first PAIRS minus the duplicates, and writes OUT_PREFIX.amp.fa (one
      fragment per duplicate copy, oriented so that read 1 starts it) and
      OUT_PREFIX.meta (name and read group of every pair).
  emit REF.fa ART_PREFIX DUP_PREFIX OUT_PREFIX --seed S
      writes OUT_PREFIX_1.fq / OUT_PREFIX_2.fq with the final names and a
      "RG:Z:..." comment: unique pairs (a share made chimeric or given an
      unmappable mate), then the re-sequenced duplicate copies.
"""
import argparse
import random
import sys

DUP_SHARE = 0.15        # duplicate copies among all pairs
OPTICAL_SHARE = 0.25    # of the copies: same tile, within 100 pixels
CHIMERIC_SHARE = 0.01   # unique pairs whose read 2 comes from another contig
UNMAPPED_SHARE = 0.01   # unique pairs whose read 2 maps nowhere
OPTICAL_PIXELS = 100
# read group -> (library, lane)
READ_GROUPS = [("rg1", "libA", 1), ("rg2", "libA", 2), ("rg3", "libB", 3)]
LIB_GROUPS = {"libA": [0, 1], "libB": [2]}
TILES = [s * 1000 + 100 + t for s in (1, 2) for t in range(1, 17)]
COMP = str.maketrans("ACGTNacgtn", "TGCANtgcan")


def load_ref(path):
    seqs, order, name, parts = {}, [], None, []
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                if name:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
                order.append(name)
            else:
                parts.append(line.strip())
    if name:
        seqs[name] = "".join(parts)
    return seqs, order


def fq_records(path):
    with open(path) as f:
        while True:
            h = f.readline()
            if not h:
                return
            s = f.readline().rstrip("\n")
            f.readline()
            q = f.readline().rstrip("\n")
            yield h[1:].split()[0], s, q


def pair_name(read_name):
    return read_name[:-2] if read_name.endswith(("/1", "/2")) else read_name


class Namer:
    """Unique Illumina-style names SIM:1:FC:<lane>:<tile>:<x>:<y>."""

    def __init__(self, rng):
        self.rng, self.used = rng, set()

    def take(self, lane, tile, x, y):
        key = (lane, tile, x, y)
        if key in self.used:
            return None
        self.used.add(key)
        return key

    def fresh(self, lane):
        while True:
            k = self.take(lane, self.rng.choice(TILES), self.rng.randint(1000, 30000),
                          self.rng.randint(1000, 30000))
            if k:
                return k

    def near(self, lane, tile, x, y):
        while True:
            k = self.take(lane, tile, x + self.rng.randint(-OPTICAL_PIXELS, OPTICAL_PIXELS),
                          y + self.rng.randint(-OPTICAL_PIXELS, OPTICAL_PIXELS))
            if k:
                return k


def fmt(key):
    return "SIM:1:FC:%d:%d:%d:%d" % key


def plan(a):
    rng = random.Random(a.seed)
    seqs, _ = load_ref(a.ref)
    dups = int(round(a.pairs * DUP_SHARE))
    uniq = a.pairs - dups
    names = []
    for n, _, _ in fq_records(a.art + "1.fq"):
        names.append(pair_name(n))
        if len(names) == uniq:
            break
    if len(names) < uniq:
        sys.exit("ART gave %d pairs, %d needed" % (len(names), uniq))
    namer = Namer(rng)
    meta = []  # (name key, read group index)
    for _ in range(uniq):
        lib = "libA" if rng.random() < 0.7 else "libB"
        g = rng.choice(LIB_GROUPS[lib])
        meta.append((namer.fresh(READ_GROUPS[g][2]), g))
    originals = sorted(rng.randrange(uniq) for _ in range(dups))
    wanted = {}
    for k, i in enumerate(originals):
        wanted.setdefault(names[i], []).append(k)
    dup_meta = [None] * dups
    for k, i in enumerate(originals):
        key, g = meta[i]
        if rng.random() < OPTICAL_SHARE:
            dup_meta[k] = (namer.near(key[0], key[1], key[2], key[3]), g)
        else:
            g2 = rng.choice(LIB_GROUPS[READ_GROUPS[g][1]])
            dup_meta[k] = (namer.fresh(READ_GROUPS[g2][2]), g2)
    # Fragment of every wanted pair from ART's own alignments.
    frags = {}
    with open(a.art + ".sam") as f:
        for line in f:
            if line.startswith("@"):
                continue
            c = line.split("\t", 9)
            if c[0] not in wanted or not int(c[1]) & 0x40:
                continue
            pos, mpos, tlen = int(c[3]) - 1, int(c[7]) - 1, abs(int(c[8]))
            start = min(pos, mpos)
            frags[c[0]] = (c[2], start, start + tlen, bool(int(c[1]) & 0x10))
    with open(a.out + ".amp.fa", "w") as out:
        for name, ks in wanted.items():
            contig, s, e, rev = frags[name]
            seq = seqs[contig][s:e]
            if rev:
                seq = seq.translate(COMP)[::-1]
            for k in ks:
                out.write(">d%d\n%s\n" % (k, seq))
    with open(a.out + ".meta", "w") as out:
        for key, g in meta:
            out.write("%s\t%d\n" % (fmt(key), g))
        for (key, g), i in zip(dup_meta, originals):
            out.write("%s\t%d\t%d\n" % (fmt(key), g, i))
    print("planned %d unique pairs and %d duplicate copies" % (uniq, dups), file=sys.stderr)


def emit(a):
    rng = random.Random(a.seed + 1)
    seqs, order = load_ref(a.ref)
    meta = [line.rstrip("\n").split("\t") for line in open(a.out + ".meta")]
    dups = sum(1 for line in open(a.dup + "1.fq")) // 4
    uniq = len(meta) - dups
    o1, o2 = open(a.out + "_1.fq", "w"), open(a.out + "_2.fq", "w")

    def write(i, r1, r2):
        name, g = meta[i][0], meta[i][1]
        tag = " RG:Z:%s\n" % READ_GROUPS[int(g)][0]
        o1.write("@%s%s%s\n+\n%s\n" % (name, tag, r1[0], r1[1]))
        o2.write("@%s%s%s\n+\n%s\n" % (name, tag, r2[0], r2[1]))

    # Copies of a chimeric or unmapped-mate pair carry the same read 2,
    # with an error of their own.
    copied = {int(m[2]) for m in meta[uniq:]}
    replaced = {}
    i = 0
    for (n1, s1, q1), (n2, s2, q2) in zip(fq_records(a.art + "1.fq"), fq_records(a.art + "2.fq")):
        if i == uniq:
            break
        contig = pair_name(n1).rsplit("-", 1)[0]
        u = rng.random()
        if u < CHIMERIC_SHARE and len(order) > 1:
            other = rng.choice([c for c in order if c != contig])
            p = rng.randrange(len(seqs[other]) - len(s2))
            s2 = seqs[other][p:p + len(s2)]
            if rng.random() < 0.5:
                s2 = s2.translate(COMP)[::-1]
        elif u < CHIMERIC_SHARE + UNMAPPED_SHARE:
            s2 = "".join(rng.choice("ACGT") for _ in s2)
        if u < CHIMERIC_SHARE + UNMAPPED_SHARE and i in copied:
            replaced[i] = s2
        write(i, (s1, q1), (s2, q2))
        i += 1
    for (n1, s1, q1), (n2, s2, q2) in zip(fq_records(a.dup + "1.fq"), fq_records(a.dup + "2.fq")):
        k = int(pair_name(n1).rsplit("-", 1)[0][1:])
        orig = int(meta[uniq + k][2])
        if orig in replaced:
            s2 = replaced[orig]
            if len(s2) != len(q2):
                s2 = (s2 * 2)[:len(q2)]
            p = rng.randrange(len(s2))
            s2 = s2[:p] + rng.choice([b for b in "ACGT" if b != s2[p]]) + s2[p + 1:]
        write(uniq + k, (s1, q1), (s2, q2))
    o1.close()
    o2.close()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("plan")
    a.add_argument("ref")
    a.add_argument("art")
    a.add_argument("pairs", type=int)
    a.add_argument("out")
    a.add_argument("--seed", type=int, default=1)
    b = sub.add_parser("emit")
    b.add_argument("ref")
    b.add_argument("art")
    b.add_argument("dup")
    b.add_argument("out")
    b.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    plan(args) if args.cmd == "plan" else emit(args)


if __name__ == "__main__":
    main()
