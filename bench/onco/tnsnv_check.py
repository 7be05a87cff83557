#!/usr/bin/env python3
"""Recomputes TNsnv's raw tracks and call_stats counts of one slice with pysam.

  tnsnv_check.py SET DRIVER [--region CHROM:START-END] [--out DIR] [--threads N]

SET is a folder of bench/onco/make_somatic_set.sh (ref.fa, tumor.bam,
normal.bam, samples TUMOR and NORMAL). The script runs DRIVER with TNsnv and
all five tracks on the region, then recomputes, independently:
  - per position, the tumour and normal depth (bases of quality >= 5) and Q20
    counts by the screening rules (MAPQ > 0, overlapping mates by their table,
    reads of short fragments trimmed); the depth tracks must agree exactly,
    and so must the Q20 track (1 where both Q20 counts reach 20);
  - for every call_stats row, the reference and ALT counts and quality sums
    of both samples by the final-mask rules (mate overlap resolved, noisy
    reads out of the tumour's counts);
  - the power column with scipy.stats.binom;
and compares `samtools depth -a -Q 1 -q 5` with the depth tracks, counting
the differences by class. Exit status 1 when any exact comparison fails.
"""
import argparse
import math
import os
import subprocess
import sys
from collections import Counter, defaultdict

import numpy as np
import pysam
from scipy.stats import binom

MIN_BQ = 5
FLAG_MASK = 0x704
F32 = np.float32
ERR = float(F32(0.001))


def code(b):
    return "ACGT".find(b) if b else -1


def trimmed(r, lo, hi):
    """The read's range inside [lo, hi), cut for short fragments."""
    lo = max(lo, r.reference_start)
    hi = min(hi, r.reference_end)
    isz = r.template_length
    opposite = r.is_reverse != r.mate_is_reverse
    if isz != 0 and isz <= 100 and r.is_paired and not r.is_unmapped and not r.mate_is_unmapped and opposite:
        if r.is_reverse:
            if r.next_reference_start + 1 < r.reference_end:
                lo = max(lo, r.next_reference_start)
        elif r.next_reference_start + isz >= r.reference_start:
            hi = min(hi, r.reference_start + abs(isz))
    return lo, hi


def walk(r):
    """(aligned {refpos: qpos}, deleted positions) of the read."""
    aligned, deleted = {}, []
    ref, q = r.reference_start, 0
    for op, n in r.cigartuples:
        if op in (0, 7, 8):
            for k in range(n):
                aligned[ref + k] = q + k
            ref += n
            q += n
        elif op == 2:
            deleted.extend(range(ref, ref + n))
            ref += n
        elif op == 3:
            ref += n
        elif op in (1, 4):
            q += n
    return aligned, deleted


class Sample:
    def __init__(self, bam, chrom, lo, hi, refseq, tumor):
        self.reads = [r for r in pysam.AlignmentFile(bam).fetch(chrom, lo, hi)
                      if not r.flag & FLAG_MASK and r.cigartuples]
        self.tumor = tumor
        self.ref = refseq
        self.info = [walk(r) for r in self.reads]
        # Overlapping mates: the later read of a name starts before the earlier ends.
        self.mate = {}
        waiting = {}
        for i, r in enumerate(self.reads):
            if not r.is_paired:
                continue
            j = waiting.get(r.query_name)
            if j is not None and r.reference_start < self.reads[j].reference_end:
                self.mate[i], self.mate[j] = j, i
                del waiting[r.query_name]
            else:
                waiting[r.query_name] = i

    def noisy(self, i):
        r = self.reads[i]
        if not r.query_sequence:
            return True
        if r.has_tag("XT") and r.get_tag("XT") == "M":
            return True
        total = sum(n for _, n in r.cigartuples)
        clip = sum(n for op, n in r.cigartuples if op == 4)
        if total and F32(clip) / F32(total) >= F32(0.3):
            return True
        seq, qual = r.query_sequence, r.query_qualities
        aligned, _ = self.info[i]
        s = sum(qual[q] for p, q in aligned.items() if 0 <= p < len(self.ref) and seq[q] != self.ref[p])
        return s > 100


def raw_counts(s, lo, hi):
    """depth, q20, touched over [lo, hi) by the screening rules."""
    n = hi - lo
    depth = np.zeros(n, dtype=np.int64)
    q20 = np.zeros(n, dtype=np.int64)
    touched = np.zeros(n, dtype=bool)
    overlap = np.zeros(n, dtype=bool)
    done = set()
    for i, r in enumerate(s.reads):
        if i in done:
            continue
        if i not in s.mate:
            a, b = trimmed(r, lo, hi)
            aligned, deleted = s.info[i]
            for p in deleted:
                if a <= p < b:
                    touched[p - lo] = True
            for p, q in aligned.items():
                if not a <= p < b:
                    continue
                touched[p - lo] = True
                if r.mapping_quality == 0 or not r.query_sequence:
                    continue
                if code(r.query_sequence[q]) >= 0:
                    bq = r.query_qualities[q]
                    depth[p - lo] += bq >= MIN_BQ
                    q20[p - lo] += bq >= 20
            continue
        j = s.mate[i]
        done.add(j)
        first, second = (i, j) if i < j else (j, i)
        marks = {}
        for k, idx in enumerate((first, second)):
            rr = s.reads[idx]
            a, b = trimmed(rr, lo, hi)
            aligned, deleted = s.info[idx]
            for p in deleted:
                if a <= p < b:
                    touched[p - lo] = True
                    marks.setdefault(p, [None, None])[k] = "del"
            for p, q in aligned.items():
                if not a <= p < b:
                    continue
                touched[p - lo] = True
                if rr.query_sequence and code(rr.query_sequence[q]) >= 0:
                    marks.setdefault(p, [None, None])[k] = (code(rr.query_sequence[q]), rr.query_qualities[q])
        switch = not s.tumor  # detect_pon off
        for p, (m1, m2) in marks.items():
            ref = code(s.ref[p])
            if m1 is not None and m2 is not None:
                overlap[p - lo] = True
            pick = None
            if isinstance(m1, tuple) and isinstance(m2, tuple):
                if m1[0] == m2[0]:
                    pick = 1 if m2[1] > m1[1] else 0
                elif switch:
                    pick = 0 if m2[0] == ref else 1
            elif m1 == "del" and isinstance(m2, tuple):
                pick = 1 if switch and m2[0] != ref else None
            elif isinstance(m1, tuple) and m2 is None:
                pick = 0
            elif m1 is None and isinstance(m2, tuple):
                pick = 1
            if pick is None:
                continue
            rr = s.reads[(first, second)[pick]]
            if rr.mapping_quality == 0:
                continue
            bq = (m1, m2)[pick][1]
            depth[p - lo] += bq >= MIN_BQ
            q20[p - lo] += bq >= 20
    return depth, q20, touched, overlap


def pileup(s, pos):
    """Elements at pos: [read index, base (255 deletion), quality, flags-ish dict]."""
    out = []
    for i, r in enumerate(s.reads):
        a, b = trimmed(r, pos, pos + 1)
        if a >= b:
            continue
        aligned, deleted = s.info[i]
        if pos in aligned:
            if not r.query_sequence:
                continue
            c = code(r.query_sequence[aligned[pos]])
            if c < 0:
                continue
            out.append([i, c, r.query_qualities[aligned[pos]], True])
        elif pos in deleted:
            out.append([i, 255, 60, True])
    return out


def resolve(s, elems, ref, switch):
    remembered = {}
    for k, e in enumerate(elems):
        name = s.reads[e[0]].query_name
        if name not in remembered:
            remembered[name] = k
            continue
        j = remembered[name]
        prev = elems[j]
        if e[1] == prev[1]:
            if e[2] > prev[2]:
                prev[3] = False
                remembered[name] = k
            else:
                e[3] = False
        elif not switch:
            e[3] = prev[3] = False
            del remembered[name]
        elif e[1] == ref:
            e[3] = False
        else:
            prev[3] = False
            remembered[name] = k


def find_boundary(n, e, f0, t):
    if n == 0:
        return None
    def lod(k):
        g = k / n
        m = min(f0, g)
        pr = lambda x: (1 - e) * (1 - x) + e * x
        pa = lambda x: (1 - x) * e + x * (1 - e)
        def part(x):
            v = 0.0
            if k:
                v += k * math.log10(pa(x))
            if n - k:
                v += (n - k) * math.log10(pr(x))
            return v
        return part(g) - part(m)
    prev = 0.0
    for k in range(n + 1):
        l = lod(k)
        if l >= t:
            lp = lod(k - 1) if k > 0 else 0.0
            return k, 1 - (t - lp) / (l - lp)
        prev = l
    return None


def power_at(n, p, boundary):
    if boundary is None:
        return 0.0
    k, w = boundary
    v = float(binom.sf(k - 1, n, p)) if k > 0 else 1.0
    if k > 0:
        v += w * float(binom.pmf(k - 1, n, p))
    return v


def tumor_power(n):
    f0 = float(F32(0.02))
    fp = float(F32(0.3))
    p = ERR * (1 - fp) + (1 - ERR) * fp
    return power_at(n, p, find_boundary(n, ERR, f0, float(F32(6.3))))


def normal_power(n, t):
    if n == 0:
        return 0.0
    L = [i * math.log10(1 - ERR) + (n - i) * math.log10(ERR) - n * math.log10(0.5) for i in range(n + 1)]
    m = next((i for i in range(n + 1) if L[i] >= t), None)
    if m is None:
        return 0.0
    v = float(binom.cdf(n - m, n, ERR))
    if m > 0:
        v += float(binom.pmf(n - m + 1, n, ERR)) * (1 - (t - L[m - 1]) / (L[m] - L[m - 1]))
    return v


def track(path):
    values, pos = {}, None
    with open(path) as f:
        for line in f:
            if line.startswith("track"):
                continue
            if line.startswith("fixedStep"):
                pos = int(line.split("start=")[1].split()[0]) - 1
                continue
            values[pos] = line.strip()
            pos += 1
    return values


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("set")
    ap.add_argument("driver")
    ap.add_argument("--region", default="CHROMOSOME_I:1-300000")
    ap.add_argument("--out", default=None)
    ap.add_argument("--threads", default="2")
    a = ap.parse_args()
    out = a.out or os.path.join(a.set, "bench", "tnsnv_check")
    os.makedirs(out, exist_ok=True)
    chrom, span = a.region.split(":")
    lo, hi = (int(x.replace(",", "")) for x in span.split("-"))
    lo -= 1
    ref = pysam.FastaFile(os.path.join(a.set, "ref.fa")).fetch(chrom).upper()
    paths = {k: os.path.join(out, k) for k in ("cs.txt", "td.wig", "nd.wig", "q20.wig", "power.wig", "out.vcf.gz")}
    subprocess.run([a.driver, "-t", a.threads, "-r", os.path.join(a.set, "ref.fa"), "-i",
                    os.path.join(a.set, "tumor.bam"), "-i", os.path.join(a.set, "normal.bam"),
                    "--interval", a.region, "--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                    "--call_stats_out", paths["cs.txt"], "--tumor_depth_out", paths["td.wig"],
                    "--normal_depth_out", paths["nd.wig"], "--q20cov_out", paths["q20.wig"],
                    "--power_out", paths["power.wig"], paths["out.vcf.gz"]],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Reads reaching into the slice from outside count too.
    t = Sample(os.path.join(a.set, "tumor.bam"), chrom, lo, hi, ref, True)
    n = Sample(os.path.join(a.set, "normal.bam"), chrom, lo, hi, ref, False)
    td, tq, tt, tov = raw_counts(t, lo, hi)
    nd, nq, nt, nov = raw_counts(n, lo, hi)
    ours_td, ours_nd, ours_q20 = track(paths["td.wig"]), track(paths["nd.wig"]), track(paths["q20.wig"])
    failed = False
    expected = {p for p in range(lo, hi) if (tt[p - lo] or nt[p - lo]) and ref[p] in "ACGT"}
    bad = Counter()
    if set(ours_td) != expected:
        bad["positions"] = len(set(ours_td) ^ expected)
    for p in expected:
        k = p - lo
        if ours_td.get(p) != str(td[k]):
            bad["tumour depth"] += 1
        if ours_nd.get(p) != str(nd[k]):
            bad["normal depth"] += 1
        if ours_q20.get(p) != ("1" if tq[k] >= 20 and nq[k] >= 20 else "0"):
            bad["q20"] += 1
    print(f"tracks: {len(expected)} positions compared; differences: {dict(bad) or 'none'}")
    failed = failed or bool(bad)

    rows = [l.rstrip("\n").split("\t") for l in open(paths["cs.txt"])][2:]
    bad = Counter()
    for row in rows:
        pos = int(row[1]) - 1
        r, x = code(row[3]), code(row[4])
        te, ne = pileup(t, pos), pileup(n, pos)
        resolve(t, te, r, False)
        resolve(n, ne, r, True)
        tc, ts, nc, ns = Counter(), Counter(), Counter(), Counter()
        tdm = ndm = 0
        for i, b, q, kept in te:
            if not kept or b == 255 or q < MIN_BQ or t.reads[i].mapping_quality == 0:
                continue
            tdm += 1
            if t.noisy(i):
                continue
            tc[b] += 1
            ts[b] += q
        for i, b, q, kept in ne:
            if not kept or b == 255 or q < MIN_BQ:
                continue
            nc[b] += 1
            ns[b] += q
            ndm += n.reads[i].mapping_quality > 0
        want = [tc[r], tc[x], ts[r], ts[x]]
        got = [int(v) for v in row[25:29]]
        if want != got:
            bad["tumour counts"] += 1
        want = [nc[r], nc[x], ns[r], ns[x]]
        got = [int(v) for v in row[37:41]]
        if want != got:
            bad["normal counts"] += 1
        power = tumor_power(tdm) * normal_power(ndm, float(F32(2.2)))
        if f"{power:.6f}" != row[10]:
            bad["power"] += 1
    print(f"call_stats: {len(rows)} rows compared; differences: {dict(bad) or 'none'}")
    failed = failed or bool(bad)

    depth = subprocess.run(["samtools", "depth", "-a", "-Q", "1", "-q", str(MIN_BQ), "-r", a.region,
                            os.path.join(a.set, "tumor.bam")], capture_output=True, text=True, check=True).stdout
    classes = Counter()
    shortcov = np.zeros(hi - lo, dtype=bool)
    for r in t.reads:
        a0, b0 = trimmed(r, lo, hi)
        full_lo, full_hi = max(lo, r.reference_start), min(hi, r.reference_end)
        if (a0, b0) != (full_lo, full_hi):
            shortcov[full_lo - lo:a0 - lo] = True
            shortcov[max(b0, full_lo) - lo:full_hi - lo] = True
    for line in depth.splitlines():
        _, p, v = line.split("\t")
        p = int(p) - 1
        ours = int(ours_td.get(p, "0"))
        if ours == int(v):
            classes["equal"] += 1
        elif tov[p - lo]:
            classes["overlapping mates"] += 1
        elif shortcov[p - lo]:
            classes["short fragments"] += 1
        elif ref[p] not in "ACGT":
            classes["reference not ACGT"] += 1
        else:
            classes["other"] += 1
    print(f"samtools depth -a -Q 1 -q {MIN_BQ} against the tumour depth track: {dict(classes)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
