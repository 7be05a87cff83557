#!/usr/bin/env python3
"""An orientation prior table for a synthetic call set of tnfilter_synth.py.

    tnfilter_priors.py REF.fa labels.tsv OUT.tsv [--sample TUMOR]

Priors per canonical context as a learner of the tumour's reads would find
them: for each state, the labelled records that show it over the reference
sites of the context and of its reverse complement; hom_ref takes the rest.
The orientation class plants G>T with F1R2-only alt reads (state f1r2_t of
a G context) and C>A with F1R2-only alt reads (f1r2_a of a C context); seen
from the other strand these are f2r1_a of the C context and f2r1_t of the G
context, so both states of each rise. somatic_het counts somatic SNVs,
germline_het and hom_var the germline classes; every other state not of
the reference base gets a floor of 1e-6. The 64 rows are written as the
model's writer writes them: a non-canonical context shows its canonical
context's priors rearranged to the other strand, and both carry the
canonical context's counts (num_examples: sites, num_alt_examples:
labelled SNVs).
"""
import argparse
import collections
import os

BASES = "ACGT"
COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}
STATES = ["f1r2_a", "f1r2_c", "f1r2_g", "f1r2_t", "f2r1_a", "f2r1_c", "f2r1_g", "f2r1_t",
          "hom_ref", "germline_het", "somatic_het", "hom_var"]
FLOOR = 1e-6


def revcomp(s):
    return "".join(COMP[c] for c in reversed(s))


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts).upper()
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
    if name is not None:
        seqs[name] = "".join(parts).upper()
    return seqs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("fasta")
    ap.add_argument("labels")
    ap.add_argument("out")
    ap.add_argument("--sample", default="TUMOR")
    a = ap.parse_args()
    seqs = read_fasta(a.fasta)
    contexts = [x + y + z for x in BASES for y in BASES for z in BASES]
    canonical = {c: min(c, revcomp(c)) for c in contexts}
    sites = collections.Counter()
    for s in seqs.values():
        for i in range(1, len(s) - 1):
            k = canonical.get(s[i - 1:i + 2])
            if k:
                sites[k] += 1
    # (canonical context, state) -> records, each seen from the canonical strand.
    hits = collections.Counter()
    alts = collections.Counter()
    with open(a.labels) as f:
        next(f)
        for line in f:
            chrom, pos, ref, alt, cls = line.rstrip("\n").split("\t")
            if len(ref) != 1 or len(alt) != 1:
                continue
            p = int(pos) - 1
            ctx = seqs[chrom][p - 1:p + 2]
            if ctx not in canonical:
                continue
            k = canonical[ctx]
            forward = ctx == k
            alts[k] += 1
            if cls == "orientation":
                # F1R2-only alt reads: f1r2 of the alt on this strand, f2r1
                # of its complement on the other.
                state = BASES.index(alt) if forward else 4 + BASES.index(COMP[alt])
            elif cls == "somatic":
                state = 10
            elif cls == "germline_het":
                state = 9
            elif cls == "germline_hom":
                state = 11
            else:
                continue
            hits[k, state] += 1
    priors = {}
    for k in sorted(set(canonical.values())):
        r = BASES.index(k[1])
        n = max(1, sites[k])
        p = [0.0] * 12
        for s in range(12):
            if s in (r, r + 4, 8):
                continue
            p[s] = max(FLOOR, hits[k, s] / n)
        p[8] = 1 - sum(p)
        priors[k] = p
    tmp = a.out + ".tmp"
    with open(tmp, "w") as out:
        out.write("#<METADATA>SAMPLE=%s\n" % a.sample)
        out.write("context\trev_comp\t" + "\t".join(STATES) + "\tnum_examples\tnum_alt_examples\n")
        for c in contexts:
            k = canonical[c]
            p = priors[k]
            if c != k:
                q = list(p)
                for b in range(4):
                    q[b] = p[4 + 3 - b]
                    q[4 + b] = p[3 - b]
                p = q
            out.write("%s\t%s\t%s\t%d\t%d\n" % (c, revcomp(c), "\t".join("%g" % v for v in p), sites[k], alts[k]))
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
