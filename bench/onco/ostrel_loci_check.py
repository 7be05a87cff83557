#!/usr/bin/env python3
"""Recounts Ostrel's active-locus statistics with pysam.

  ostrel_loci_check.py DATA CONTIG START END LOCI.tsv

LOCI.tsv is bench_ostrel_loci's output for the same window (bench/onco/
ostrel_loci_dump.cpp). The recount follows the detector's rules with its
preset: reads without flags 0x4, 0x100, 0x200, 0x400; tumour reads (read
group sample TUMOR) of mapping quality >= 20; bases above quality 15;
deletions as quality-30 alternatives; bases beside an insertion, deletion
or soft clip alternative-like; short opposite-strand fragments narrowed to
the fragment; a fixed error of 1e-3; candidates at a tumour fraction of at
least the single-precision 0.03; the tumour LOD above 4; the normal's
passes at the survivors (LOD at most 1, or 4 alternatives, is evidence),
the heterozygous term of a reference-like base taken as the detector's table
computes it (an approximate log-sum).
Counts must agree exactly, likelihoods within 1e-9. Prints the number of
positions and of mismatches (the first ten listed); exit status 1 on any.
"""
import math
import struct
import sys

import pysam

E = 1e-3
MIN_BQ = 15
MIN_MQ = 20
MIN_AF = struct.unpack("f", struct.pack("f", 0.03))[0]
MIN_LOD = 4.0
MASK = 0x4 | 0x100 | 0x200 | 0x400


def approx_log_sum(a, b):
    """log10(10^a + 10^b) as the detector's table has it: the larger value
    plus a correction tabulated every 1e-4."""
    hi, lo = max(a, b), min(a, b)
    if hi - lo >= 8.0:
        return hi
    i = int((hi - lo) * 10000.0 + 0.5)
    return hi + math.log10(1.0 + 10 ** (-i / 10000.0))


# The heterozygous normal term of one reference-like base, as tabulated.
LOG2 = 0.3010299956639812
HET_REF = approx_log_sum(math.log10(1 - E) - LOG2, math.log10(E / 3) - LOG2)
BESIDE = (1, 2, 4)  # I, D, S


def window(r):
    start, end = r.reference_start, r.reference_end
    paired = r.is_paired and not r.is_unmapped and not r.mate_is_unmapped
    if r.template_length == 0 or r.template_length > 100 or not paired or r.is_reverse == r.mate_is_reverse:
        return start, end
    if r.is_reverse:
        if r.next_reference_start + 1 < end:
            start = max(start, r.next_reference_start)
    elif r.template_length + r.next_reference_start >= r.reference_start:
        end = min(end, r.reference_start + abs(r.template_length))
    return start, end


def walk(r, lo, hi, ref, lo_ref):
    """Yields (pos, kind) with kind 'R', 'N' (alternative-like) or None (low quality)."""
    ws, we = window(r)
    ws, we = max(ws, lo), min(we, hi)
    if ws >= we:
        return
    seq, qual = r.query_sequence, r.query_qualities
    cig = r.cigartuples
    rpos, qpos = r.reference_start, 0
    for i, (op, n) in enumerate(cig):
        if op in (0, 7, 8):
            before = cig[i - 1][0] if i > 0 else -1
            after = cig[i + 1][0] if i + 1 < len(cig) else -1
            for k in range(n):
                x = rpos + k
                if ws <= x < we:
                    q = qual[qpos + k]
                    if q <= MIN_BQ:
                        yield x, None
                        continue
                    edge = (k == 0 and before in BESIDE) or (k == n - 1 and after in BESIDE)
                    b = seq[qpos + k].upper()
                    yield x, ("N" if edge or b != ref[x - lo_ref] else "R")
            rpos += n
            qpos += n
        elif op == 2:
            for k in range(n):
                if ws <= rpos + k < we:
                    yield rpos + k, "N" if MIN_BQ < 30 else None
            rpos += n
        elif op == 3:
            rpos += n
        elif op in (1, 4):
            qpos += n


def main():
    data, contig, lo, hi, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    fa = pysam.FastaFile(data + "/ref.fa")
    ref = fa.fetch(contig, lo, hi).upper()
    tumor, normal = [], []
    for name, out in (("tumor.bam", tumor), ("normal.bam", normal)):
        with pysam.AlignmentFile(f"{data}/{name}") as bam:
            for r in bam.fetch(contig, lo, hi):
                if r.flag & MASK:
                    continue
                out.append(r)
    n = hi - lo
    tref = [0] * n
    talt = [0] * n
    depth = [0] * n
    for r in tumor:
        if r.mapping_quality < MIN_MQ:
            continue
        for x, kind in walk(r, lo, hi, ref, lo):
            depth[x - lo] += 1
            if kind == "R":
                tref[x - lo] += 1
            elif kind == "N":
                talt[x - lo] += 1
    status = [0] * n
    frac = [0.0] * n
    for j in range(n):
        if ref[j] not in "ACGT":
            status[j] = 1
        elif tref[j] + talt[j] == 0:
            status[j] = 8
        else:
            frac[j] = talt[j] / (tref[j] + talt[j])
            if frac[j] < MIN_AF:
                status[j] = 2
    rlik = [0.0] * n
    alik = [0.0] * n
    lod = [0.0] * n
    for r in tumor:
        if r.mapping_quality < MIN_MQ:
            continue
        for x, kind in walk(r, lo, hi, ref, lo):
            j = x - lo
            if status[j] or kind is None:
                continue
            f = frac[j]
            if kind == "R":
                rlik[j] += math.log10(1 - E)
                alik[j] += math.log10((1 - f) * (1 - E) + f * E / 3)
            else:
                rlik[j] += math.log10(E / 3)
                alik[j] += math.log10(f * (1 - E) + (1 - f) * (1 - E) / 3)
    for j in range(n):
        if status[j] == 0:
            lod[j] = alik[j] - rlik[j]
            if not lod[j] > MIN_LOD:
                status[j] = 4
    nref = [0] * n
    nalt = [0] * n
    nrl = [0.0] * n
    nhl = [0.0] * n
    covered = [False] * n
    for r in normal:
        for x, kind in walk(r, lo, hi, ref, lo):
            j = x - lo
            if status[j]:
                continue
            depth[j] += 1
            covered[j] = True
            if kind == "R":
                nrl[j] += math.log10(1 - E)
                nhl[j] += HET_REF
                nref[j] += 1
            elif kind == "N":
                nrl[j] += math.log10(E / 3)
                nhl[j] += math.log10(2 * (1 - E) / 3)
                nalt[j] += 1
    nlod = [0.0] * n
    for j in range(n):
        if status[j] == 0:
            nlod[j] = nrl[j] - nhl[j]
            if (nlod[j] <= 1.0 or nalt[j] >= 4) and covered[j]:
                status[j] = 16
    bad = 0
    for line in open(path):
        w = line.split("\t")
        j = int(w[0]) - 1 - lo
        ints = [int(w[i]) for i in (1, 2, 10, 11, 12, 13)]
        reals = [float(w[i]) for i in (3, 4, 5, 6, 7, 8, 9)]
        want_i = [tref[j], talt[j], nref[j], nalt[j], depth[j], status[j]]
        want_r = [frac[j], rlik[j], alik[j], lod[j], nrl[j], nhl[j], nlod[j]]
        if ints != want_i or any(abs(a - b) > 1e-9 for a, b in zip(reals, want_r)):
            bad += 1
            if bad <= 10:
                print(f"{contig}:{j + lo + 1} engine {ints} {reals}\n    pysam  {want_i} {want_r}")
    print(f"positions {n}, mismatches {bad}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
