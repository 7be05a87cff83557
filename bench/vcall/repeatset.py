#!/usr/bin/env python3
"""Plants repeat-length variants into a reference: homopolymers and
dinucleotide repeats of the reference gain or lose 1 to 3 units, het or hom,
at sites far apart, over every sequence of the reference. Writes the two
haplotypes and the phased truth VCF in normal form (left-aligned at the base
before the repeat).

  repeatset.py REF.fa OUT_PREFIX --sites N --seed S
"""
import argparse
import random
import re


def read_fasta(path):
    """(name, sequence) of every sequence, in file order."""
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                out.append((line[1:].split()[0], []))
            elif out:
                out[-1][1].append(line.strip().upper())
    return [(name, "".join(parts)) for name, parts in out]


def write_fasta(path, records):
    with open(path, "w") as f:
        for name, seq in records:
            f.write(f">{name}\n")
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")


def repeats(seq):
    """(start, unit, copies) of homopolymers of 6-20 bases and dinucleotide
    repeats of 4-15 copies whose base before them does not continue them."""
    found = []
    for m in re.finditer(r"A{6,}|C{6,}|G{6,}|T{6,}", seq):
        s, e = m.span()
        if e - s <= 20 and s > 0 and seq[s - 1] != seq[s] and e < len(seq):
            found.append((s, seq[s], e - s))
    for m in re.finditer(r"(([ACGT])(?!\2)[ACGT])\1{3,}", seq):
        s, e = m.span()
        unit = m.group(1)
        n = (e - s) // 2
        if n <= 15 and s > 0 and seq[s - 1] != unit[1] and seq[e:e + 1] != unit[0:1]:
            found.append((s, unit, n))
    return found


def haplotype(seq, chosen, h):
    out, at = [], 0
    for s, unit, copies, d, gt in chosen:
        if not gt[h]:
            continue
        out.append(seq[at:s])
        if d > 0:
            out.append(unit * d)
            at = s
        else:
            at = s + len(unit) * (-d)
    out.append(seq[at:])
    return "".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ref")
    ap.add_argument("prefix")
    ap.add_argument("--sites", type=int, default=300)
    ap.add_argument("--seed", type=int, default=60)
    ap.add_argument("--spacing", type=int, default=3000)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    contigs = read_fasta(a.ref)
    # Candidates of all sequences in one draw: the sites fall on each
    # sequence in proportion to its repeats.
    cands = [(i, s, unit, copies) for i, (_, seq) in enumerate(contigs) for s, unit, copies in repeats(seq)]
    rng.shuffle(cands)
    homo = [c for c in cands if len(c[2]) == 1]
    di = [c for c in cands if len(c[2]) == 2]
    chosen = [[] for _ in contigs]
    taken = [[] for _ in contigs]
    for pool in (di, homo):
        n = 0
        for i, s, unit, copies in pool:
            if n >= a.sites // 2:
                break
            if s < 20000 or s > len(contigs[i][1]) - 20000:
                continue
            if any(abs(s - t) < a.spacing for t in taken[i]):
                continue
            deltas = [d for d in (-3, -2, -1, 1, 2, 3) if copies + d >= 2]
            d = rng.choice(deltas)
            r = rng.random()
            gt = (1, 1) if r < 1 / 3 else (0, 1) if r < 2 / 3 else (1, 0)
            chosen[i].append((s, unit, copies, d, gt))
            taken[i].append(s)
            n += 1
    for c in chosen:
        c.sort()
    for h in (0, 1):
        write_fasta(f"{a.prefix}.hap{h + 1}.fa",
                    [(name, haplotype(seq, chosen[i], h)) for i, (name, seq) in enumerate(contigs)])
    with open(a.prefix + ".vcf", "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, seq in contigs:
            f.write(f"##contig=<ID={name},length={len(seq)}>\n")
        f.write('##INFO=<ID=SRC,Number=1,Type=String,Description="Kind of repeat">\n')
        f.write('##INFO=<ID=RU,Number=1,Type=String,Description="Repeat unit">\n')
        f.write('##INFO=<ID=RC,Number=1,Type=Integer,Description="Reference copies">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1\n")
        for i, (name, seq) in enumerate(contigs):
            for s, unit, copies, d, gt in chosen[i]:
                anchor = seq[s - 1]
                ref, alt = (anchor, anchor + unit * d) if d > 0 else (anchor + unit * (-d), anchor)
                src = "HOMOPOLYMER" if len(unit) == 1 else "TANDEM"
                f.write(f"{name}\t{s}\t.\t{ref}\t{alt}\t.\tPASS\tSRC={src};RU={unit};RC={copies}\tGT\t{gt[0]}|{gt[1]}\n")


if __name__ == "__main__":
    main()
