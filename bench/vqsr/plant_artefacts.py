#!/usr/bin/env python3
"""Plants systematic false calls into simulated reads: sites away from every
planted variant where most forward-strand reads show an allele the genome
does not have, and those reads carry a low mapping quality. A caller emits
such sites with telling annotations (strand bias in FS and SOR, a low MQ and
a negative MQRankSum), as mismapped reads from a paralog would give.

    samtools view -h reads.bam |
      plant_artefacts.py REF.fa TRUTH.vcf.gz SITES.vcf --snps N --indels M [--seed S] |
      samtools calmd -b - REF.fa > artefacts.bam

SNP sites change one base; indel sites delete or duplicate the first base of
a homopolymer run of at least 3. Each forward-strand read that holds a site
well inside one aligned block is changed with probability --share (default
0.8) and its MAPQ lowered to --mapq (default 25) when higher. Sites lie at
least --margin bases (default 160; reads are 150) from every planted variant and twice that
from each other, so a changed read covers no true variant and no other site.
SITES.vcf lists the sites in normal form (left-aligned), sorted. calmd
rewrites MD and NM of the changed reads.
"""
import argparse
import bisect
import gzip
import random
import sys


def read_fasta(path):
    seqs, name, parts = {}, None, []
    for line in open(path):
        if line.startswith(">"):
            if name is not None:
                seqs[name] = "".join(parts)
            name, parts = line[1:].split()[0], []
        else:
            parts.append(line.strip().upper())
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs


def truth_positions(path):
    pos = {}
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t", 5)
            start = int(c[1])
            pos.setdefault(c[0], []).append((start, start + len(c[3]) - 1))
    for v in pos.values():
        v.sort()
    return pos


def far_from(spans, p, margin):
    """True when no span comes within margin bases of position p."""
    i = bisect.bisect_left(spans, (p - margin - 10000, 0))
    while i < len(spans) and spans[i][0] <= p + margin:
        if spans[i][1] >= p - margin:
            return False
        i += 1
    return True


def choose_sites(ref, truth, n_snps, n_indels, margin, rng):
    """Sites as dicts: contig, pos (1-based, the changed base), kind, alt."""
    contigs = sorted(ref)
    weights = [len(ref[c]) for c in contigs]
    taken = {c: [] for c in contigs}
    sites = []
    want = [("snp", n_snps), ("indel", n_indels)]
    for kind, count in want:
        made, tries = 0, 0
        while made < count and tries < count * 20000:
            tries += 1
            c = rng.choices(contigs, weights)[0]
            seq = ref[c]
            p = rng.randrange(margin + 10, len(seq) - margin - 10) + 1  # 1-based
            base = seq[p - 1]
            if base not in "ACGT":
                continue
            if kind == "indel":
                # The first base of a run of at least 3 after a different base.
                if seq[p - 2] == base or seq[p - 1:p + 2] != base * 3:
                    continue
            if not far_from(truth.get(c, []), p, margin):
                continue
            if not far_from(taken[c], p, 2 * margin):
                continue
            if kind == "snp":
                alt = rng.choice([b for b in "ACGT" if b != base])
            else:
                alt = rng.choice(["del", "ins"])
            bisect.insort(taken[c], (p, p))
            sites.append({"contig": c, "pos": p, "kind": kind, "alt": alt})
            made += 1
        if made < count:
            sys.exit("plant_artefacts: only %d of %d %s sites found" % (made, count, kind))
    return sites


def ref_span(pos, cigar):
    """End (1-based, inclusive) of an alignment and its operations."""
    ops, num = [], ""
    for ch in cigar:
        if ch.isdigit():
            num += ch
        else:
            ops.append((int(num), ch))
            num = ""
    end = pos - 1
    for n, op in ops:
        if op in "MDN=X":
            end += n
    return end, ops


def change(fields, ops, site, ref):
    """Applies site to the read; False when the site is not well inside one
    aligned block of it."""
    rpos, qpos = int(fields[3]), 0
    p = site["pos"]
    for idx, (n, op) in enumerate(ops):
        if op in "M=X":
            if rpos + 5 <= p <= rpos + n - 6:
                off = qpos + (p - rpos)
                seq, qual = fields[9], fields[10]
                if site["kind"] == "snp":
                    fields[9] = seq[:off] + site["alt"] + seq[off + 1:]
                    return True
                a = p - rpos
                if site["alt"] == "del":
                    new = [(a, op), (1, "D"), (n - a - 1, op)]
                    fields[9] = seq[:off] + seq[off + 1:]
                    if qual != "*":
                        fields[10] = qual[:off] + qual[off + 1:]
                else:
                    new = [(a + 1, op), (1, "I"), (n - a - 1, op)]
                    fields[9] = seq[:off + 1] + seq[off] + seq[off + 1:]
                    if qual != "*":
                        fields[10] = qual[:off + 1] + qual[off] + qual[off + 1:]
                ops[idx:idx + 1] = new
                fields[5] = "".join("%d%s" % (k, o) for k, o in ops)
                return True
            rpos += n
            qpos += n
        elif op in "DN":
            if rpos <= p + 5 and p - 5 < rpos + n:
                return False
            rpos += n
        elif op in "IS":
            qpos += n
    return False


def site_record(site, ref):
    c, p = site["contig"], site["pos"]
    seq = ref[c]
    if site["kind"] == "snp":
        return (c, p, seq[p - 1], site["alt"])
    # Left-aligned: anchored on the base before the run.
    anchor = seq[p - 2]
    if site["alt"] == "del":
        return (c, p - 1, anchor + seq[p - 1], anchor)
    return (c, p - 1, anchor, anchor + seq[p - 1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ref")
    ap.add_argument("truth")
    ap.add_argument("sites_vcf")
    ap.add_argument("--snps", type=int, default=1000)
    ap.add_argument("--indels", type=int, default=300)
    ap.add_argument("--seed", type=int, default=6262)
    ap.add_argument("--share", type=float, default=0.8)
    ap.add_argument("--mapq", type=int, default=25)
    ap.add_argument("--margin", type=int, default=160)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    ref = read_fasta(a.ref)
    sites = choose_sites(ref, truth_positions(a.truth), a.snps, a.indels, a.margin, rng)
    by_contig = {}
    for s in sites:
        by_contig.setdefault(s["contig"], []).append(s)
    keys = {}
    for c, v in by_contig.items():
        v.sort(key=lambda s: s["pos"])
        keys[c] = [s["pos"] for s in v]

    with open(a.sites_vcf, "w") as out:
        out.write("##fileformat=VCFv4.2\n")
        for c in ref:
            out.write("##contig=<ID=%s,length=%d>\n" % (c, len(ref[c])))
        out.write("##INFO=<ID=ARTEFACT,Number=0,Type=Flag,Description=\"Planted false call\">\n")
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        order = {c: i for i, c in enumerate(ref)}
        for r in sorted((site_record(s, ref) for s in sites), key=lambda r: (order[r[0]], r[1])):
            out.write("%s\t%d\t.\t%s\t%s\t.\t.\tARTEFACT\n" % r)

    changed = 0
    read_rng = random.Random(a.seed + 1)
    for line in sys.stdin:
        if line.startswith("@"):
            sys.stdout.write(line)
            continue
        f = line.rstrip("\n").split("\t")
        flag = int(f[1])
        if flag & (4 | 16 | 256 | 2048) or f[5] == "*" or f[2] not in keys:
            sys.stdout.write(line)
            continue
        pos = int(f[3])
        end, ops = ref_span(pos, f[5])
        k = keys[f[2]]
        i = bisect.bisect_left(k, pos)
        hit = False
        while i < len(k) and k[i] <= end:
            site = by_contig[f[2]][i]
            if read_rng.random() < a.share and change(f, ops, site, ref):
                hit = True
            i += 1
        if hit:
            changed += 1
            if int(f[4]) > a.mapq:
                f[4] = str(a.mapq)
            line = "\t".join(f) + "\n"
        sys.stdout.write(line)
    print("plant_artefacts: %d SNP and %d indel sites, %d reads changed" % (
        sum(s["kind"] == "snp" for s in sites), sum(s["kind"] == "indel" for s in sites), changed), file=sys.stderr)


if __name__ == "__main__":
    main()
