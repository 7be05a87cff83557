#!/usr/bin/env python3
"""An independent count of what OrientationBias --f1r2_stats writes, from
its counting rules, with pysam and numpy (no palindrome clipping: compare
with --trim_itr_errors 0).

  orientation_oracle.py REF.fa BAM SAMPLE PREFIX [--min-base-qual 20]
        [--min-map-qual 20] [--min-median-map-qual 50] [--max-depth 200]
        [--max-indel-ratio 0.01]

Writes PREFIX.ref_histogram, PREFIX.alt_histogram and PREFIX.alt_table in
the algo's formats, and PREFIX.alt_sites: the alt table's rows with their
contig and 1-based position in front.

  orientation_oracle.py --candidates REF.fa BAM SAMPLE SITES.tsv OUT.tsv

Candidate records for the filter check: at every (contig, position, ref,
alt) row of SITES.tsv (a header line first), the tumour's AD, F1R2 and F2R1
counts of the ref and alt base (the same base rules) and a binomial TLOD.
"""
import argparse
import math
import sys

import numpy as np
import pysam

BASES = "ACGT"
CODE = np.full(256, 4, dtype=np.int8)
for i, b in enumerate(BASES):
    CODE[ord(b)] = i
    CODE[ord(b.lower())] = i
COMP = str.maketrans("ACGT", "TGCA")
# Reads excluded by flag: unmapped, secondary, QC failure, duplicate.
FLAG_MASK = 0x704
MQ_BINS = 64  # aligners here stay at or below 60


def contexts():
    return [a + b + c for a in BASES for b in BASES for c in BASES]


def alt_keys():
    keys = []
    for c in contexts():
        for b in BASES:
            if b != c[1]:
                keys += [f"{c}_{b}_F1R2", f"{c}_{b}_F2R1"]
    return keys


def is_f1r2(r):
    return (r.is_paired and r.is_read1) != r.is_reverse


def counting_window(r):
    ws, we = r.reference_start, r.reference_end
    L = r.template_length
    if L != 0 and L <= 100 and (r.flag & 0xD) == 0x1 and r.is_reverse != r.mate_is_reverse:
        if not r.is_reverse:
            if r.next_reference_start + L >= r.reference_start:
                we = min(we, r.reference_start + abs(L))
        elif r.reference_end > r.next_reference_start + 1:
            ws = max(ws, r.next_reference_start)
    return ws, we


class Pile:
    """Per-position counts of one contig."""

    def __init__(self, n):
        self.counts = np.zeros((n, 4), dtype=np.int32)
        self.f1r2 = np.zeros((n, 4), dtype=np.int32)
        self.indels = np.zeros(n, dtype=np.int32)
        self.mq = np.zeros((n, MQ_BINS), dtype=np.int32)


def pile_read(pile, r, min_q):
    ws, we = counting_window(r)
    if we <= ws:
        return
    quals = np.asarray(r.query_qualities, dtype=np.int16) if r.query_qualities is not None else None
    seq = np.frombuffer(r.query_sequence.encode(), dtype=np.uint8)
    codes = CODE[seq]
    f1r2 = is_f1r2(r)
    mq = r.mapping_quality
    if mq >= MQ_BINS:
        sys.exit(f"mapping quality {mq} above {MQ_BINS - 1}: widen MQ_BINS")
    cig = r.cigartuples
    ref = r.reference_start
    qry = 0
    n = len(seq)

    def q(off):
        return int(quals[off]) if quals is not None and 0 <= off < n else -1

    for k, (op, ln) in enumerate(cig):
        s, e, q0 = ref, ref, qry
        if op in (0, 7, 8, 2, 3):
            e = ref + ln
        if op in (0, 1, 4, 7, 8):
            qry += ln
        ref = e
        if op not in (0, 7, 8, 2):
            continue
        if e <= ws or s >= we or e == s:
            continue
        cut_start, cut_end = s < ws, e > we
        if cut_start:
            q0 += ws - s if op != 2 else 0
            s = ws
        if cut_end:
            e = we
        if op == 2:
            if min_q <= 15:
                pile.indels[s:e] += 1
                pile.mq[s:e, mq] += 1
            continue
        after = False
        nxt = cig[k + 1][0] if k + 1 < len(cig) else -1
        prv = cig[k - 1][0] if k > 0 else -1
        if not cut_end and nxt == 2 and q(q0 + (e - s) - 1) > min_q:
            after = True
            pile.indels[e - 1] += 1
        if not cut_start and prv == 1 and q(q0) > min_q and not (after and e - s == 1):
            pile.indels[s] += 1
        offs = np.arange(q0, q0 + (e - s))
        offs = offs[offs < n]
        pos = s + (offs - q0)
        keep = (quals[offs] > min_q) & (codes[offs] < 4) if quals is not None else np.zeros(len(offs), bool)
        pos, b = pos[keep], codes[offs[keep]]
        np.add.at(pile.counts, (pos, b), 1)
        np.add.at(pile.mq, (pos, np.full(len(pos), mq)), 1)
        if f1r2:
            np.add.at(pile.f1r2, (pos, b), 1)


def medians(mq):
    n = mq.sum(axis=1)
    cum = np.cumsum(mq, axis=1)
    hi_idx = n // 2
    lo_idx = np.where(n % 2 == 1, hi_idx, hi_idx - 1)
    lo = (cum > lo_idx[:, None]).argmax(axis=1)
    hi = (cum > hi_idx[:, None]).argmax(axis=1)
    return np.where(n > 0, (lo + hi) // 2, 0)


def pileup_contig(bam, contig, length, sample_groups, args):
    pile = Pile(length)
    for r in bam.fetch(contig):
        if r.flag & FLAG_MASK or r.mapping_quality < args.min_map_qual or r.query_length < 30:
            continue
        if not r.has_tag("RG") or r.get_tag("RG") not in sample_groups or r.reference_end <= r.reference_start:
            continue
        pile_read(pile, r, args.min_base_qual)
    return pile


def sample_groups(bam, sample):
    return {rg["ID"] for rg in bam.header.to_dict().get("RG", []) if rg.get("SM") == sample}


def cmd_count(args):
    ref = pysam.FastaFile(args.ref)
    bam = pysam.AlignmentFile(args.bam)
    groups = sample_groups(bam, args.sample)
    ctx_list = contexts()
    ctx_index = {c: i for i, c in enumerate(ctx_list)}
    keys = alt_keys()
    key_index = {k: i for i, k in enumerate(keys)}
    bins = args.max_depth
    ref_h = np.zeros((len(ctx_list), bins), dtype=np.int64)
    alt_h = np.zeros((len(keys), bins), dtype=np.int64)
    rows = []
    ratio = np.float32(args.max_indel_ratio)
    for contig in bam.references:
        if contig not in ref.references:
            continue
        seq = ref.fetch(contig).upper()
        L = len(seq)
        pile = pileup_contig(bam, contig, L, groups, args)
        depth = pile.counts.sum(axis=1)
        med = medians(pile.mq)
        ok = (depth >= 1) & (depth.astype(np.float32) * ratio >= pile.indels.astype(np.float32)) & \
            (med >= args.min_median_map_qual)
        for p in np.nonzero(ok)[0]:
            if p == 0 or p == L - 1:
                continue
            ctx = seq[p - 1:p + 2]
            if "N" in ctx or ctx[1] not in BASES:
                continue
            c = pile.counts[p]
            r = BASES.index(ctx[1])
            alt, best = -1, 0
            for b in range(4):
                if b != r and c[b] > best:
                    alt, best = b, c[b]
            d = int(depth[p])
            b_ = min(d, bins) - 1
            if best == 0:
                if ctx in ctx_index:
                    ref_h[ctx_index[ctx], b_] += 1
            elif best == 1:
                key = f"{ctx}_{BASES[alt]}_{'F1R2' if pile.f1r2[p][alt] > 0 else 'F2R1'}"
                if key in key_index:
                    alt_h[key_index[key], b_] += 1
            else:
                rows.append((contig, p + 1, ctx, int(c[r]), int(best), int(pile.f1r2[p][r]), int(pile.f1r2[p][alt]),
                             BASES[alt]))
        print(f"{contig}: done", file=sys.stderr)

    def histogram(path, names, h):
        with open(path, "w") as f:
            f.write(f"## htsjdk.samtools.metrics.StringHeader\n# {args.sample}\n\n")
            f.write("## HISTOGRAM    java.lang.Integer\n")
            f.write("depth\t" + "\t".join(names) + "\n")
            for d in range(bins):
                f.write(str(d + 1) + "".join(f"\t{int(h[i, d])}" for i in range(len(names))) + "\n")

    histogram(args.prefix + ".ref_histogram", ctx_list, ref_h)
    histogram(args.prefix + ".alt_histogram", keys, alt_h)
    with open(args.prefix + ".alt_table", "w") as t, open(args.prefix + ".alt_sites", "w") as s:
        t.write(f"#<METADATA>SAMPLE={args.sample}\ncontext\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n")
        s.write("contig\tposition\tcontext\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n")
        for contig, pos, ctx, rc, ac, rf, af, alt in rows:
            t.write(f"{ctx}\t{rc}\t{ac}\t{rf}\t{af}\t{rc + ac}\t{alt}\n")
            s.write(f"{contig}\t{pos}\t{ctx}\t{rc}\t{ac}\t{rf}\t{af}\t{rc + ac}\t{alt}\n")


def cmd_candidates(args):
    """AD, F1R2, F2R1 and a binomial TLOD of listed sites (same base rules)."""
    bam = pysam.AlignmentFile(args.bam)
    groups = sample_groups(bam, args.sample)
    ref = pysam.FastaFile(args.ref)
    with open(args.sites) as f, open(args.out, "w") as out:
        next(f)
        out.write("contig\tposition\tref\talt\tref_count\talt_count\tref_f1r2\talt_f1r2\tref_f2r1\talt_f2r1\ttlod\n")
        for line in f:
            cols = line.rstrip("\n").split("\t")
            contig, pos, rb, ab = cols[-4], int(cols[-3]), cols[-2], cols[-1]
            if len(rb) != 1 or len(ab) != 1:
                continue
            p = pos - 1
            pile = Pile(1)
            for r in bam.fetch(contig, p, p + 1):
                if r.flag & FLAG_MASK or r.mapping_quality < args.min_map_qual:
                    continue
                if not r.has_tag("RG") or r.get_tag("RG") not in groups:
                    continue
                for qp, rp in r.get_aligned_pairs(matches_only=True):
                    if rp == p:
                        if r.query_qualities[qp] > args.min_base_qual:
                            b = CODE[ord(r.query_sequence[qp])]
                            if b < 4:
                                pile.counts[0, b] += 1
                                if is_f1r2(r):
                                    pile.f1r2[0, b] += 1
                        break
            ri, ai = BASES.index(rb), BASES.index(ab)
            rc, ac = int(pile.counts[0, ri]), int(pile.counts[0, ai])
            rf, af = int(pile.f1r2[0, ri]), int(pile.f1r2[0, ai])
            n = rc + ac
            f = ac / n if n else 0.0
            e = 1e-3
            tlod = 0.0
            if n and ac:
                # log10 likelihood of allele fraction f against none (error rate e).
                tlod = (ac * math.log10(f * (1 - e) + (1 - f) * e / 3) + rc * math.log10(f * e / 3 + (1 - f) * (1 - e))
                        - ac * math.log10(e / 3) - rc * math.log10(1 - e))
            out.write(f"{contig}\t{pos}\t{rb}\t{ab}\t{rc}\t{ac}\t{rf}\t{af}\t{rc - rf}\t{ac - af}\t{tlod:.3f}\n")
    _ = ref


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--candidates", action="store_true")
    ap.add_argument("ref")
    ap.add_argument("bam")
    ap.add_argument("sample")
    ap.add_argument("prefix", help="output prefix (with --candidates: the sites table)")
    ap.add_argument("out", nargs="?", help="with --candidates: the output table")
    ap.add_argument("--min-base-qual", type=int, default=20)
    ap.add_argument("--min-map-qual", type=int, default=20)
    ap.add_argument("--min-median-map-qual", type=int, default=50)
    ap.add_argument("--max-depth", type=int, default=200)
    ap.add_argument("--max-indel-ratio", type=float, default=0.01)
    args = ap.parse_args()
    if args.candidates:
        args.sites = args.prefix
        if not args.out:
            ap.error("--candidates needs SITES.tsv and OUT.tsv")
        cmd_candidates(args)
    else:
        cmd_count(args)


if __name__ == "__main__":
    main()
