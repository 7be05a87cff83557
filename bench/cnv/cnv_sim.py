#!/usr/bin/python3
"""Seeded capture-sequencing simulator for the copy-number bench.

  cnv_sim.py design REF OUT_DIR [options]   targets, events, germline sites, truth
  cnv_sim.py reads OUT_DIR KIND INDEX DEPTH  interleaved 2x150 FASTQ on stdout
  cnv_sim.py tables OUT_DIR                  counts and tumour het pileups without reads

design writes to OUT_DIR:
  targets.bed          named capture targets (120-400 bases), sorted
  events.bed           contig, start, end, copies of haplotype A, copies of haplotype B
  truth_targets.tsv    name, contig, start (0-based), end, expected copy ratio, gain/loss/neutral
  hets.vcf             the tumour individual's heterozygous sites, phased (shared by MATCHED)
  design.npz           what `reads` needs (capture efficiency, copies, sites per individual)

KIND is "normal" (its own germline sites, INDEX 1..N), "tumour" or "matched"
(the tumour individual's sites; the tumour carries the events at the purity).
Each target gets fragments around it in proportion to DEPTH, its capture
efficiency (log-normal, sigma 0.4, shared by all samples), a smooth trend of
the sample and, in the tumour, its copy ratio; reads carry 0.1% substitution
errors. The same seed gives the same bytes.
"""
import argparse
import math
import os
import sys

import numpy as np

READ_LEN = 150
COMP = np.zeros(256, dtype=np.uint8)
for a, b in zip(b"ACGTN", b"TGCAN"):
    COMP[a] = b


def read_fasta(path):
    names, seqs, cur = [], [], []
    with open(path, "rb") as f:
        for line in f:
            if line.startswith(b">"):
                if names:
                    seqs.append(b"".join(cur))
                names.append(line[1:].split()[0].decode())
                cur = []
            else:
                cur.append(line.strip().upper())
    if names:
        seqs.append(b"".join(cur))
    return names, seqs


def place_targets(rng, lengths, n):
    """n non-overlapping targets spread over the contigs by length, at least
    60 bases apart (close ones merge once padded, as real panels do)."""
    total = sum(lengths)
    per = [int(round(n * l / total)) for l in lengths]
    per[-1] += n - sum(per)
    out = []
    for c, (length, k) in enumerate(zip(lengths, per)):
        sizes = rng.integers(120, 401, size=k)
        room = length - 2000 - int(sizes.sum()) - 60 * k
        if room < 0:
            sys.exit("contig %d too short for %d targets" % (c, k))
        # Gaps: a random composition of the free room.
        cuts = np.sort(rng.integers(0, room + 1, size=k))
        gaps = np.diff(np.concatenate(([0], cuts))) + 60
        pos = 1000
        for size, gap in zip(sizes, gaps):
            pos += int(gap)
            out.append((c, pos, pos + int(size)))
            pos += int(size)
    return out


def plan_events(rng, n_targets, n_events):
    """Event sizes (5-300 targets) that fit in 60% of the targets, placed in
    target order with neutral targets between them."""
    budget = int(n_targets * 0.6)
    n_events = min(n_events, max(budget // 6, 1))
    sizes = np.exp(rng.uniform(math.log(5), math.log(300), size=n_events))
    if sizes.sum() > budget:
        sizes = 5 + (sizes - 5) * (budget - 5 * n_events) / max((sizes - 5).sum(), 1)
    sizes = np.clip(np.round(sizes).astype(int), 5, 300)
    free = n_targets - int(sizes.sum()) - n_events
    cuts = np.sort(rng.integers(0, max(free, 0) + 1, size=n_events))
    gaps = np.diff(np.concatenate(([0], cuts))) + 1
    kinds = rng.choice(["loss", "homdel", "gain", "cnloh"], size=n_events, p=[0.36, 0.04, 0.40, 0.20])
    events, at = [], 0
    for size, gap, kind in zip(sizes, gaps, kinds):
        at += int(gap)
        if kind == "loss":
            cn = (1, 0) if rng.random() < 0.5 else (0, 1)
        elif kind == "homdel":
            cn = (0, 0)
        elif kind == "gain":
            g = int(rng.integers(1, 4))
            cn = (1 + g, 1) if rng.random() < 0.5 else (1, 1 + g)
        else:
            cn = (2, 0) if rng.random() < 0.5 else (0, 2)
        events.append((at, min(at + int(size), n_targets), cn))
        at += int(size)
    return events


def germline_sites(rng, genome, rate=1.0 / 800):
    n = int(len(genome) * rate)
    pos = np.unique(rng.integers(0, len(genome), size=n))
    ref = genome[pos]
    keep = np.isin(ref, np.frombuffer(b"ACGT", dtype=np.uint8))
    pos, ref = pos[keep], ref[keep]
    shift = rng.integers(1, 4, size=len(pos))
    code = np.zeros(256, dtype=np.int64)
    for i, b in enumerate(b"ACGT"):
        code[b] = i
    alt = np.frombuffer(b"ACGT", dtype=np.uint8)[(code[ref] + shift) % 4]
    hap = rng.integers(0, 2, size=len(pos)).astype(np.uint8)
    return pos, alt, hap


def cmd_design(a):
    rng = np.random.default_rng(a.seed)
    names, seqs = read_fasta(a.ref)
    lengths = [len(s) for s in seqs]
    offsets = np.concatenate(([0], np.cumsum(lengths)[:-1])).astype(np.int64)
    genome = np.frombuffer(b"".join(seqs), dtype=np.uint8)
    targets = place_targets(rng, lengths, a.targets)
    n = len(targets)
    efficiency = np.exp(rng.normal(0.0, 0.4, size=n))
    events = plan_events(rng, n, a.events)
    copies = np.ones((n, 2), dtype=np.int64)
    for first, last, cn in events:
        copies[first:last] = cn
    os.makedirs(a.out, exist_ok=True)
    width = len(str(n))
    tnames = ["T%0*d" % (width, i + 1) for i in range(n)]
    with open(os.path.join(a.out, "targets.bed"), "w") as f:
        for (c, s, e), name in zip(targets, tnames):
            f.write("%s\t%d\t%d\t%s\n" % (names[c], s, e, name))
    with open(os.path.join(a.out, "events.bed"), "w") as f:
        for first, last, cn in events:
            # An event cut by a contig end is written once per contig.
            i = first
            while i < last:
                j = i
                while j + 1 < last and targets[j + 1][0] == targets[i][0]:
                    j += 1
                f.write("%s\t%d\t%d\t%d\t%d\n" % (names[targets[i][0]], targets[i][1], targets[j][2], cn[0], cn[1]))
                i = j + 1
    p = a.purity
    with open(os.path.join(a.out, "truth_targets.tsv"), "w") as f:
        for (c, s, e), name, cn in zip(targets, tnames, copies):
            total = int(cn[0] + cn[1])
            ratio = (p * total + 2 * (1 - p)) / 2
            kind = "gain" if total > 2 else "loss" if total < 2 else "neutral"
            f.write("%s\t%s\t%d\t%d\t%.6g\t%s\n" % (name, names[c], s, e, ratio, kind))
    # Germline sites: one set per normal, one shared by the tumour and its normal.
    arrays = {}
    for who in ["tumour"] + ["normal%d" % (i + 1) for i in range(a.normals)]:
        pos, alt, hap = germline_sites(rng, genome)
        arrays[who + "_pos"], arrays[who + "_alt"], arrays[who + "_hap"] = pos, alt, hap
    with open(os.path.join(a.out, "hets.vcf"), "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, length in zip(names, lengths):
            f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOUR\n")
        pos, alt, hap = arrays["tumour_pos"], arrays["tumour_alt"], arrays["tumour_hap"]
        contig_of = np.searchsorted(offsets, pos, side="right") - 1
        for g, c, al, h in zip(pos, contig_of, alt, hap):
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (names[c], g - offsets[c] + 1, chr(genome[g]), chr(al),
                                                                  "1|0" if h == 0 else "0|1"))
    starts = np.array([offsets[c] + s for c, s, _ in targets], dtype=np.int64)
    ends = np.array([offsets[c] + e for c, _, e in targets], dtype=np.int64)
    cstart = np.array([offsets[c] for c, _, _ in targets], dtype=np.int64)
    cend = np.array([offsets[c] + lengths[c] for c, _, _ in targets], dtype=np.int64)
    np.savez(os.path.join(a.out, "design.npz"), starts=starts, ends=ends, cstart=cstart, cend=cend,
             efficiency=efficiency, copies=copies, purity=np.array([p]), seed=np.array([a.seed]), **arrays)
    with open(os.path.join(a.out, "genome.bin"), "wb") as f:
        f.write(genome.tobytes())


def cmd_reads(a):
    d = np.load(os.path.join(a.dir, "design.npz"))
    genome = np.fromfile(os.path.join(a.dir, "genome.bin"), dtype=np.uint8)
    seed = int(d["seed"][0])
    kind, index = a.kind, a.index
    tag = {"normal": 1, "tumour": 2, "matched": 3}[kind]
    rng = np.random.default_rng([seed, tag, index])
    who = "normal%d" % index if kind == "normal" else "tumour"
    pos, alt, hap = d[who + "_pos"], d[who + "_alt"], d[who + "_hap"]
    haps = [genome.copy(), genome.copy()]
    haps[0][pos[hap == 0]] = alt[hap == 0]
    haps[1][pos[hap == 1]] = alt[hap == 1]
    starts, ends = d["starts"], d["ends"]
    n = len(starts)
    # A smooth trend per sample along the genome (the panel's job to remove).
    x = (starts - starts.min()) / max(float(ends.max() - starts.min()), 1.0)
    amp, freq, phase, slope = rng.uniform(0.05, 0.2), rng.uniform(1, 4), rng.uniform(0, 2 * math.pi), rng.normal(0, 0.1)
    trend = np.exp(amp * np.sin(2 * math.pi * freq * x + phase) + slope * (x - 0.5))
    share_a = np.full(n, 0.5)
    ratio = np.ones(n)
    if kind == "tumour":
        p = float(d["purity"][0])
        cn = d["copies"].astype(float)
        total = p * (cn[:, 0] + cn[:, 1]) + 2 * (1 - p)
        ratio = total / 2
        share_a = (p * cn[:, 0] + (1 - p)) / total
    lam = a.depth * (ends - starts + 2 * READ_LEN) / (2 * READ_LEN) * d["efficiency"] * trend * ratio
    frags = rng.poisson(lam)
    tid = np.repeat(np.arange(n), frags)
    m = len(tid)
    flen = np.clip(np.round(rng.normal(300, 50, size=m)), 200, 500).astype(np.int64)
    lo = starts[tid] - flen + 30
    hi = ends[tid] - 30
    fstart = lo + np.floor(rng.random(m) * (hi - lo + 1)).astype(np.int64)
    fstart = np.clip(fstart, d["cstart"][tid], d["cend"][tid] - flen)
    from_a = rng.random(m) < share_a[tid]
    swap = rng.random(m) < 0.5
    order = np.argsort(rng.random(m))  # reads in random order, as sequencers give them
    name_w = 12
    prefix = ("%s%d" % (kind[0].upper(), index)).encode()
    out = sys.stdout.buffer
    qual = np.full(READ_LEN, ord("I"), dtype=np.uint8)
    offs = np.arange(READ_LEN, dtype=np.int64)
    alphabet = np.frombuffer(b"ACGT", dtype=np.uint8)
    batch = 100000
    for b0 in range(0, m, batch):
        idx = order[b0:b0 + batch]
        k = len(idx)
        s, e = fstart[idx], fstart[idx] + flen[idx]
        ga = haps[0][s[:, None] + offs]
        gb = haps[1][s[:, None] + offs]
        left = np.where(from_a[idx][:, None], ga, gb)
        ga = haps[0][(e - READ_LEN)[:, None] + offs]
        gb = haps[1][(e - READ_LEN)[:, None] + offs]
        right = COMP[np.where(from_a[idx][:, None], ga, gb)[:, ::-1]]
        r1 = np.where(swap[idx][:, None], right, left)
        r2 = np.where(swap[idx][:, None], left, right)
        for r in (r1, r2):
            err = rng.random(r.shape) < 0.001
            r[err] = alphabet[rng.integers(0, 4, size=int(err.sum()))]
        names = np.frombuffer(b"".join(b"@%s%0*d" % (prefix, name_w - len(prefix), b0 + i) for i in range(k)),
                              dtype=np.uint8).reshape(k, name_w + 1)
        nl = np.full((k, 1), ord("\n"), dtype=np.uint8)
        plus = np.frombuffer(b"\n+\n", dtype=np.uint8)[None, :].repeat(k, axis=0)
        q = qual[None, :].repeat(k, axis=0)
        rec1 = np.hstack([names, nl, r1, plus, q, nl])
        rec2 = np.hstack([names, nl, r2, plus, q, nl])
        out.write(np.stack([rec1, rec2], axis=1).tobytes())
    out.flush()


def sample_trend(rng, x):
    amp, freq, phase, slope = rng.uniform(0.05, 0.2), rng.uniform(1, 4), rng.uniform(0, 2 * math.pi), rng.normal(0, 0.1)
    return np.exp(amp * np.sin(2 * math.pi * freq * x + phase) + slope * (x - 0.5))


def cmd_tables(a):
    """Counts and het pileups drawn straight from the design, without reads:
    normals.tsv and tumour.tsv (coverage tables of reads per target, as CNV
    writes them) and tumor.het (the tumour individual's sites inside the
    targets, with the tumour's reference and alternate counts)."""
    d = np.load(os.path.join(a.dir, "design.npz"))
    seed = int(d["seed"][0])
    starts, ends = d["starts"], d["ends"]
    n = len(starts)
    x = (starts - starts.min()) / max(float(ends.max() - starts.min()), 1.0)
    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(a.dir, "targets.bed"))]
    normals = sorted(k[:-4] for k in d.files if k.startswith("normal") and k.endswith("_pos"))

    def reads(rng, depth, ratio):
        # Two reads per fragment, fragments as the read simulator draws them.
        lam = depth * (ends - starts + 2 * READ_LEN) / (2 * READ_LEN) * d["efficiency"] * sample_trend(rng, x) * ratio
        return 2 * rng.poisson(lam)

    def table(path, names, columns):
        with open(path, "w") as f:
            f.write("contig\tstart\tstop\tname\t" + "\t".join(names) + "\n")
            for i, r in enumerate(rows):
                f.write("\t".join(r[:4] + [str(int(c[i])) for c in columns]) + "\n")

    cols = [reads(np.random.default_rng([seed, 1, k + 1]), a.depth, 1.0) for k in range(len(normals))]
    table(os.path.join(a.dir, "normals.tsv"), ["NORMAL%d" % (k + 1) for k in range(len(normals))], cols)
    p = float(d["purity"][0])
    cn = d["copies"].astype(float)
    total = p * (cn[:, 0] + cn[:, 1]) + 2 * (1 - p)
    rng = np.random.default_rng([seed, 2, 1])
    table(os.path.join(a.dir, "tumour.tsv"), ["TUMOUR"], [reads(rng, a.tumour_depth, total / 2)])
    share_a = (p * cn[:, 0] + (1 - p)) / total
    # Sites inside targets: depth from the target's coverage, alternate reads
    # from the haplotype that carries the alternate base.
    pos, hap = d["tumour_pos"], d["tumour_hap"]
    k = np.searchsorted(starts, pos, side="right") - 1
    inside = (k >= 0) & (pos < ends[np.clip(k, 0, n - 1)])
    pos, hap, k = pos[inside], hap[inside], k[inside]
    trend = sample_trend(rng, x)
    depth = rng.poisson(a.tumour_depth * d["efficiency"][k] * trend[k] * total[k] / 2)
    alt_share = np.where(hap == 0, share_a[k], 1 - share_a[k])
    alt = rng.binomial(depth, alt_share)
    names = {}
    for r, (c0, s0) in zip(rows, zip(d["cstart"], starts)):
        names[int(c0)] = r[0]
    with open(os.path.join(a.dir, "tumor.het"), "w") as f:
        for g, ki, dp, al in zip(pos, k, depth, alt):
            if dp >= 15:
                c0 = int(d["cstart"][ki])
                f.write("%s\t%d\t%d\t%d\n" % (names[c0], g - c0 + 1, dp - al, al))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(required=True)
    d = sub.add_parser("design")
    d.add_argument("ref")
    d.add_argument("out")
    d.add_argument("--seed", type=int, default=5150)
    d.add_argument("--targets", type=int, default=6000)
    d.add_argument("--events", type=int, default=300)
    d.add_argument("--normals", type=int, default=12)
    d.add_argument("--purity", type=float, default=0.8)
    d.set_defaults(func=cmd_design)
    r = sub.add_parser("reads")
    r.add_argument("dir")
    r.add_argument("kind", choices=["normal", "tumour", "matched"])
    r.add_argument("index", type=int)
    r.add_argument("depth", type=float)
    r.set_defaults(func=cmd_reads)
    t = sub.add_parser("tables")
    t.add_argument("dir")
    t.add_argument("--depth", type=float, default=100)
    t.add_argument("--tumour-depth", type=float, default=200)
    t.set_defaults(func=cmd_tables)
    a = ap.parse_args()
    a.func(a)


if __name__ == "__main__":
    main()
