#!/usr/bin/python3
"""Independent checks of VariantPhaser's locus pass, selection and regions,
with pysam (python3-pysam) and numpy.

  phase_loci_check.py loci REF BAM LOCI_DUMP CONTIG:START-END...
      Recounts per position (0-based, half-open ranges): coverage, good depth
      (base quality >= 10), good bases by A C G T other, good mismatches,
      deletions, under the default read mask; and the pileup candidates with
      their alts. Every position of the ranges must be in the dump (the
      PHASE_DUMP_LOCI file of bench_phase_dump), and every dump line there
      must equal the recount.
  phase_loci_check.py regions BAM SELECTED_VCF REGIONS_DUMP
      For the records bcftools keeps (view -f PASS,. -g het -v snps -M3),
      shard by shard as the dump lists the shards: span_s, span_e and link
      from the reads, then the region cut (min_region_link 1, default
      sizes); the regions must equal the dump's.
  phase_loci_check.py select SELECTED_VCF DEBUG_LOG
      The "Add variant" lines of a dbgloc='#2' run list exactly the records
      bcftools keeps (as 0-based positions, each once).

Exit status 0 when everything agrees, 1 with the first differences printed.
"""
import re
import subprocess
import sys
from collections import Counter

import numpy as np
import pysam

ADD_LINE = re.compile(r"Add variant (\d+)/\d+-\d+/\d+\n")
FLAG_MASK = 0x704  # unmapped, secondary, QC-fail, duplicate
BASES = "ACGT"
CODE = np.full(256, 4, dtype=np.int64)
for k, b in enumerate(BASES):
    CODE[ord(b)] = k


def usable(read):
    """The default read mask: flags, and the records the reader marks
    malformed, MAPQ 255, bad CIGAR or with N in the CIGAR."""
    if read.flag & FLAG_MASK or read.mapping_quality == 255:
        return False
    cig = read.cigartuples
    if not cig or read.query_length == 0 or read.query_sequence is None:
        return False
    if any(op == 3 for op, _ in cig) or any(n == 0 for _, n in cig):
        return False
    qlen = sum(n for op, n in cig if op in (0, 1, 4, 7, 8))
    return qlen == len(read.query_sequence)


def recount(bam, ref, contig, start, end):
    n = end - start
    cov = np.zeros(n, np.int64)
    base = np.zeros((5, n), np.int64)
    mism = np.zeros(n, np.int64)
    dels = np.zeros(n, np.int64)
    refseq = np.frombuffer(ref.fetch(contig, start, end).upper().encode(), np.uint8)
    for read in bam.fetch(contig, start, end):
        if not usable(read):
            continue
        rs, re_ = read.reference_start, read.reference_end
        cov[max(rs, start) - start:max(min(re_, end) - start, 0)] += 1
        seq = np.frombuffer(read.query_sequence.encode(), np.uint8)
        qual = np.asarray(read.query_qualities, np.int64)
        r, q = rs, 0
        for op, ln in read.cigartuples:
            if op in (0, 7, 8):
                lo, hi = max(r, start), min(r + ln, end)
                if lo < hi:
                    qs = np.arange(q + lo - r, q + hi - r)
                    ps = np.arange(lo - start, hi - start)
                    good = qual[qs] >= 10
                    qs, ps = qs[good], ps[good]
                    base[CODE[seq[qs]], ps] += 1
                    mism[ps[seq[qs] != refseq[ps]]] += 1
                r += ln
                q += ln
            elif op == 2:
                lo, hi = max(r, start), min(r + ln, end)
                if lo < hi:
                    dels[lo - start:hi - start] += 1
                r += ln
            elif op in (1, 4):
                q += ln
            elif op == 3:
                r += ln
    return cov, base, mism, dels, refseq


def candidate(g, counts, m, d, refbase):
    if g < 10 or d > 0.15 * g or m < 0.15 * g or any(counts[k] >= 0.85 * g for k in range(4)):
        return "."
    if chr(refbase) not in BASES:
        return "."
    ref = chr(refbase)
    alts = "".join(b for k, b in enumerate(BASES) if b != ref and counts[k] >= 0.15 * g)
    return ref + alts if alts else "."


def parse_range(text):
    contig, span = text.rsplit(":", 1)
    a, b = span.split("-")
    return contig, int(a), int(b)


def check_loci(ref_path, bam_path, dump_path, ranges):
    ref = pysam.FastaFile(ref_path)
    bam = pysam.AlignmentFile(bam_path)
    wanted = {}
    for text in ranges:
        contig, a, b = parse_range(text)
        wanted[contig] = (a, b)
    seen = {c: np.zeros(b - a, bool) for c, (a, b) in wanted.items()}
    expected = {}
    for contig, (a, b) in wanted.items():
        cov, base, mism, dels, refseq = recount(bam, ref, contig, a, b)
        expected[contig] = (a, cov, base, mism, dels, refseq)
    bad = 0
    lines = 0
    candidates = 0
    with open(dump_path) as f:
        for line in f:
            w = line.rstrip("\n").split("\t")
            contig, p = w[0], int(w[1])
            if contig not in wanted or not wanted[contig][0] <= p < wanted[contig][1]:
                continue
            a, cov, base, mism, dels, refseq = expected[contig]
            i = p - a
            counts = [int(base[k, i]) for k in range(5)]
            g = sum(counts)
            want = [int(cov[i]), g] + counts + [int(mism[i]), int(dels[i])]
            cand = candidate(g, counts, int(mism[i]), int(dels[i]), int(refseq[i]))
            got = [int(x) for x in w[2:11]]
            lines += 1
            candidates += cand != "."
            seen[contig][i] = True
            if got != want or w[11] != cand:
                bad += 1
                if bad <= 10:
                    print(f"{contig}:{p} engine {got} {w[11]} recount {want} {cand}")
    missing = sum(int((~s).sum()) for s in seen.values())
    if missing:
        print(f"{missing} positions of the ranges are not in the dump")
    print(f"loci: {lines} dump lines over {sum(b - a for a, b in wanted.values())} positions, "
          f"{candidates} candidate lines, {bad} differ")
    return bad == 0 and missing == 0


def bcftools_selected(vcf_path):
    """(contig, 0-based pos) of the records bcftools keeps, in file order."""
    out = subprocess.run(["bcftools", "view", "-H", "-f", "PASS,.", "-g", "het", "-v", "snps", "-M3", vcf_path],
                         check=True, capture_output=True, text=True).stdout
    return [(w[0], int(w[1]) - 1) for w in (line.split("\t") for line in out.splitlines())]


def check_select(vcf_path, log_path):
    want = Counter(p for _, p in bcftools_selected(vcf_path))
    got = Counter()
    # Walker threads write their lines unsynchronised: one line may hold
    # pieces of several.
    with open(log_path) as f:
        for m in ADD_LINE.finditer(f.read()):
            got[int(m.group(1))] += 1
    ok = got == want
    if not ok:
        print("only in the debug lines:", sorted((got - want).elements())[:10])
        print("only in bcftools:", sorted((want - got).elements())[:10])
    print(f"select: {sum(got.values())} Add variant lines, bcftools keeps {sum(want.values())}: "
          f"{'equal' if ok else 'differ'}")
    return ok


def cut_regions(pending, size=100000000, min_link=1):
    """The region cut with the final flag: pending is [(pos, span_s, span_e, link)]."""
    regions = []
    while pending:
        n = len(pending)
        f = pending[0][0]
        if n < 2:
            take = 1
        else:
            cut, weakest, i = 0, None, 1
            while True:
                if pending[i][3] < min_link:
                    take = i
                    break
                if weakest is None or pending[i][3] < weakest:
                    weakest, cut = pending[i][3], i
                within = pending[i][0] + 1 < f + size
                if i + 1 >= n or not within:
                    take = n if (i + 1 >= n and within) else cut
                    break
                i += 1
        regions.append((pending[0][1], pending[take - 1][2], tuple(p[0] for p in pending[:take])))
        pending = pending[take:]
    return regions


def check_regions(bam_path, vcf_path, dump_path):
    bam = pysam.AlignmentFile(bam_path)
    selected = bcftools_selected(vcf_path)
    shards, dumped = [], Counter()
    with open(dump_path) as f:
        for line in f:
            w = line.rstrip("\n").split("\t")
            if w[0] == "#shard":
                shards.append((w[1], int(w[2]), int(w[3])))
            else:
                dumped[(w[0], int(w[1]), int(w[2]), int(w[3]), int(w[4]), w[5])] += 1
    want = Counter()
    for contig, start, end in shards:
        pending = []
        for c, pos in selected:
            if c != contig or not start <= pos < end:
                continue
            covering = [r for r in bam.fetch(contig, max(pos - 1, 0), pos + 1)
                        if usable(r) and r.reference_start <= pos <= r.reference_end]
            span_s = min([pos] + [r.reference_start for r in covering])
            span_e = max([pos + 1] + [r.reference_end for r in covering])
            link = sum(r.reference_start <= pending[-1][0] for r in covering) if pending else 0
            pending.append((pos, span_s, span_e, link))
        for s, e, ps in cut_regions(pending):
            want[(contig, start, end, s, e, ",".join(map(str, ps)))] += 1
    ok = want == dumped
    if not ok:
        print("only in the dump:", sorted((dumped - want).elements())[:5])
        print("only in the recount:", sorted((want - dumped).elements())[:5])
    print(f"regions: {sum(dumped.values())} recorded over {len(shards)} shards, "
          f"{sum(want.values())} recounted: {'equal' if ok else 'differ'}")
    return ok


def main(argv):
    if len(argv) >= 5 and argv[1] == "loci":
        return check_loci(argv[2], argv[3], argv[4], argv[5:])
    if len(argv) == 5 and argv[1] == "regions":
        return check_regions(argv[2], argv[3], argv[4])
    if len(argv) == 4 and argv[1] == "select":
        return check_select(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return False


if __name__ == "__main__":
    sys.exit(0 if main(sys.argv) else 1)
