#!/usr/bin/python3
"""Plants structural variants into two haplotypes of every contig of a FASTA.

  lrsvset.py REF.fa OUT_PREFIX [--seed N] [--per-mb 120]

Six classes, about PER_MB events per Mb, sizes 50 bases to 5 kb plus a few
10-50 kb deletions; a third homozygous, the rest on one haplotype:
  DEL    deletions
  INS    insertions of random sequence
  DUP    tandem duplications (the copy follows the original)
  COPY   interspersed copies of 1.5-5 kb of another contig
  DELINS a deletion and an insertion 150-800 bases apart
  CHET   compound heterozygous insertions of two lengths at one place
Writes OUT_PREFIX.hap1.fa, OUT_PREFIX.hap2.fa, OUT_PREFIX.vcf (unsorted;
alleles spelled out, phased GT, INFO SVTYPE, SVLEN, END and CLASS) and
OUT_PREFIX.bed (the whole of every contig).

With --decoys N, also OUT_PREFIX.decoy.fa: the reference with N deletions
and insertions of 50-500 bases per Mb, midway between planted events (at
least 1.4 kb from each), and OUT_PREFIX.decoy.bed listing them. Reads of
it at a low depth give candidates that match no truth SV: the negative
examples a candidate model learns from (a low-fraction artefact is what a
real sample's false candidates look like).
"""
import argparse
import math
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from truthset import read_fasta_all, write_fasta_record  # noqa: E402


def size(rng):
    # Log-uniform from 50 to 5000.
    return int(math.exp(rng.uniform(math.log(50), math.log(5000))))


def random_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def genotype(rng):
    r = rng.random()
    return (1, 1) if r < 1 / 3 else ((1, 0) if r < 2 / 3 else (0, 1))


def plant(contigs, seed, per_mb):
    """Events per contig: (pos, ref_len, alt_seq, haps, svtype, cls); pos is
    the 0-based first replaced base, alt_seq replaces ref_len bases there."""
    rng = random.Random(seed)
    classes = ["DEL", "INS", "DUP", "COPY", "DELINS", "CHET"]
    events = {}
    for ci, (name, seq) in enumerate(contigs):
        n_events = int(len(seq) / 1e6 * per_mb)
        spacing = len(seq) // max(n_events, 1)
        evs = []
        pos = 10000
        k = 0
        while k < n_events and pos < len(seq) - 60000:
            cls = classes[k % len(classes)]
            gt = genotype(rng)
            if cls == "DEL":
                n = rng.randrange(10000, 50001) if k % 60 == 0 else size(rng)
                evs.append((pos, n, "", gt, "DEL", cls))
                end = pos + n
            elif cls == "INS":
                evs.append((pos, 0, random_seq(rng, size(rng)), gt, "INS", cls))
                end = pos
            elif cls == "DUP":
                n = size(rng)
                evs.append((pos + n, 0, seq[pos:pos + n], gt, "INS", cls))
                end = pos + n
            elif cls == "COPY":
                other = contigs[(ci + 1) % len(contigs)][1]
                n = rng.randrange(1500, 5001)
                src = rng.randrange(0, len(other) - n)
                evs.append((pos, 0, other[src:src + n], gt, "INS", cls))
                end = pos
            elif cls == "DELINS":
                n = size(rng)
                evs.append((pos, n, "", gt, "DEL", cls))
                pos2 = pos + n + rng.randrange(150, 801)
                evs.append((pos2, 0, random_seq(rng, size(rng)), gt, "INS", cls))
                end = pos2
            else:
                a = size(rng)
                b = a + max(50, a // 2) if rng.random() < 0.5 else max(50, a // 2)
                evs.append((pos, 0, random_seq(rng, a), (1, 0), "INS", cls))
                evs.append((pos, 0, random_seq(rng, b), (0, 1), "INS", cls))
                end = pos
            k += 1
            pos = end + max(3000, int(spacing * rng.uniform(0.5, 1.5)) - (end - pos))
        events[name] = evs
    return events


def haplotype(seq, evs, h):
    parts, at = [], 0
    for pos, n, alt, gt, _, _ in sorted(evs, key=lambda e: e[0]):
        if not gt[h]:
            continue
        parts.append(seq[at:pos])
        parts.append(alt)
        at = pos + n
    parts.append(seq[at:])
    return "".join(parts)


def plant_decoys(contigs, events, seed, per_mb):
    """Decoy events (pos, ref_len, alt_seq) per contig, midway between the
    planted events, none within 1400 bases of one."""
    rng = random.Random(seed * 7919 + 17)
    decoys = {}
    for name, seq in contigs:
        spans = sorted((pos, pos + n + len(alt)) for pos, n, alt, _, _, _ in events[name])
        gaps = [(a[1], b[0]) for a, b in zip(spans, spans[1:]) if b[0] - a[1] >= 3400]
        want = int(len(seq) / 1e6 * per_mb)
        rng.shuffle(gaps)
        out = []
        for lo, hi in sorted(gaps[:want]):
            mid = (lo + hi) // 2
            n = rng.randrange(50, 501)
            if rng.random() < 0.5:
                out.append((mid, n, ""))
            else:
                out.append((mid, 0, random_seq(rng, n)))
        decoys[name] = out
    return decoys


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("ref")
    p.add_argument("prefix")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--per-mb", type=float, default=120)
    p.add_argument("--decoys", type=float, default=0, help="decoy events per Mb (0: no decoy haplotype)")
    a = p.parse_args()
    contigs = read_fasta_all(a.ref)
    events = plant(contigs, a.seed, a.per_mb)
    for h in (0, 1):
        with open("%s.hap%d.fa" % (a.prefix, h + 1), "w") as f:
            for name, seq in contigs:
                write_fasta_record(f, name, haplotype(seq, events[name], h))
    with open(a.prefix + ".vcf", "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, seq in contigs:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, len(seq)))
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n')
        f.write('##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length, negative for deletions">\n')
        f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="Last reference base">\n')
        f.write('##INFO=<ID=CLASS,Number=1,Type=String,Description="Planted class">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE\n")
        for name, seq in contigs:
            for i, (pos, n, alt, gt, svtype, cls) in enumerate(events[name]):
                anchor = seq[pos - 1]
                svlen = -n if svtype == "DEL" else len(alt)
                f.write("%s\t%d\t%s_%d\t%s\t%s\t.\tPASS\tSVTYPE=%s;SVLEN=%d;END=%d;CLASS=%s\tGT\t%d|%d\n" %
                        (name, pos, name, i, anchor + seq[pos:pos + n], anchor + alt, svtype, svlen, pos + n, cls,
                         gt[0], gt[1]))
    with open(a.prefix + ".bed", "w") as f:
        for name, seq in contigs:
            f.write("%s\t0\t%d\n" % (name, len(seq)))
    if a.decoys > 0:
        decoys = plant_decoys(contigs, events, a.seed, a.decoys)
        with open(a.prefix + ".decoy.fa", "w") as f:
            for name, seq in contigs:
                evs = [(pos, n, alt, (1, 1), "", "") for pos, n, alt in decoys[name]]
                write_fasta_record(f, name, haplotype(seq, evs, 0))
        with open(a.prefix + ".decoy.bed", "w") as f:
            for name, _ in contigs:
                for pos, n, alt in decoys[name]:
                    f.write("%s\t%d\t%d\t%s%d\n" % (name, pos, pos + max(n, 1), "DEL" if n else "INS", n or len(alt)))


if __name__ == "__main__":
    main()
