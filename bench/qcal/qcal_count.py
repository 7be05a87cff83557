#!/usr/bin/python3
"""Counts what base-quality recalibration must count, written from the
counting rules alone so that it can check the counting code.

Per read group, event (M, I, D) and reported quality it prints the number of
bases that pass every exclusion, and per read group the number of those
bases that disagree with the reference:

    qcal_count.py [--by-quality] READS.bam REF.fa [KNOWN_SITES.vcf.gz]

Output lines: "RG<TAB>EVENT<TAB>QUALITY<TAB>COUNT" and
"RG<TAB>mismatches<TAB>COUNT". With --by-quality, also
"RG<TAB>mismatches<TAB>QUALITY<TAB>COUNT" per reported base quality: the
plain mismatch count of a row, with no alignment-quality weighting, to set
against a table's fractional Errors.

Exclusions:
- reads flagged unmapped, secondary, QC-failed or duplicate, reads with
  mapping quality 0 or 255, reads with an N (reference skip) operation, reads
  without qualities, reads of read groups without a supported platform;
- soft-clipped bases, and bases beyond the fragment of a proper pair whose
  insert is shorter than the read (adaptor);
- bases at known sites: the bases aligned inside a site, the bases between
  them, and the read base before a deletion that overlaps a site;
- read bases other than A, C, G, T, and bases of quality below 6;
- whole reads with an error (mismatch, insertion or deletion) that end within
  3 bases of the contig end (the alignment-quality window must fit).
"""
import bisect
import collections
import sys

import pysam

FLAG_MASK = 0x4 | 0x100 | 0x200 | 0x400
MIN_QUAL = 6
HALF_BAND = 3
SUPPORTED = ("ILLUMINA", "SLX", "SOLEXA", "ELEMENT", "PACBIO", "COMPLETE", "DNBSEQ", "454", "IONTORRENT",
             "CAPILLARY", "HELICOS")
M_OPS = (0, 7, 8)  # M, =, X


def code(b):
    return "ACGT".find(b.upper()) if b.upper() in "ACGT" else 4


def load_sites(path):
    sites = collections.defaultdict(list)
    if not path:
        return {}
    with pysam.VariantFile(path) as vcf:
        for rec in vcf:
            sites[rec.chrom].append((rec.start, rec.stop))
    # Sorted, with the starts apart and the longest site, so that a read
    # looks only at the sites that can reach it.
    return {chrom: (sorted(v), [s for s, _ in sorted(v)], max(e - s for s, e in v)) for chrom, v in sites.items()}


def near(sites, chrom, start, end):
    if chrom not in sites:
        return ()
    spans, starts, longest = sites[chrom]
    return spans[bisect.bisect_left(starts, start - longest):bisect.bisect_left(starts, end)]


def window(read):
    ws, we = read.reference_start, read.reference_end
    f = read.flag
    if read.template_length != 0 and (f & 0xD) == 1 and bool(f & 0x10) != bool(f & 0x20):
        if f & 0x10:
            if read.reference_end > read.next_reference_start + 1:
                ws = max(ws, read.next_reference_start)
        elif read.next_reference_start + read.template_length >= read.reference_start:
            we = min(we, read.reference_start + abs(read.template_length))
    return ws, we


def main():
    args = sys.argv[1:]
    by_quality = "--by-quality" in args
    args = [a for a in args if a != "--by-quality"]
    if len(args) < 2:
        sys.exit(__doc__)
    bam = pysam.AlignmentFile(args[0])
    ref = pysam.FastaFile(args[1])
    sites = load_sites(args[2] if len(args) > 2 else None)
    platform = {rg["ID"]: rg.get("PL", "") for rg in bam.header.to_dict().get("RG", [])}
    counts = collections.Counter()
    mismatches = collections.Counter()
    row_mismatches = collections.Counter()
    contig_seq = {}
    for read in bam.fetch(until_eof=True):
        if read.flag & FLAG_MASK or read.mapping_quality in (0, 255) or read.is_unmapped:
            continue
        if any(op == 3 for op, _ in read.cigartuples):
            continue
        quals = read.query_qualities
        if quals is None:
            continue
        rg = read.get_tag("RG") if read.has_tag("RG") else None
        pl = platform.get(rg, "").upper()
        if rg is None or not any(k in pl for k in SUPPORTED):
            continue
        chrom = read.reference_name
        if chrom not in contig_seq:
            contig_seq[chrom] = ref.fetch(chrom).upper()
        seq_ref = contig_seq[chrom]
        ws, we = window(read)
        if ws >= we:
            continue
        bases = read.query_sequence
        # Query positions counted, in order, with their reference position
        # (None for inserted bases); deletions as (query position before, ref range).
        counted = []
        deletions = []
        has_event = False
        q, r = 0, read.reference_start
        for op, n in read.cigartuples:
            if op in M_OPS:
                for j in range(n):
                    if ws <= r + j < we:
                        counted.append((q + j, r + j))
                q += n
                r += n
            elif op == 1:
                if ws <= r <= we:
                    counted.extend((q + j, None) for j in range(n))
                    has_event = True
                q += n
            elif op == 2:
                if r < we and r + n > ws:
                    deletions.append((q - 1, r, r + n))
                    has_event = True
                r += n
            elif op == 4:
                q += n
        if not counted:
            continue
        aligned = [(qq, rr) for qq, rr in counted if rr is not None]
        if not aligned:
            continue
        for qq, rr in aligned:
            if code(bases[qq]) != code(seq_ref[rr]) or code(bases[qq]) == 4:
                has_event = True
        r1 = aligned[-1][1] + 1
        if has_event and r1 + HALF_BAND > len(seq_ref):
            continue
        first_q, last_q = counted[0][0], counted[-1][0]
        r0 = aligned[0][1]

        def offset(x):
            for qq, rr in aligned:
                if rr == x:
                    return qq
            for before, ds, de in deletions:
                if ds <= x < de:
                    return max(before, first_q)
            return first_q

        masked = set()
        for s, e in near(sites, chrom, read.reference_start, read.reference_end):
            if e <= read.reference_start or s >= read.reference_end or e <= r0 or s >= r1:
                continue
            lo = first_q if s < r0 else offset(s)
            hi = last_q if e > r1 else offset(e - 1)
            masked.update(range(lo, hi + 1))
        bi = read.get_tag("BI") if read.has_tag("BI") else None
        bd = read.get_tag("BD") if read.has_tag("BD") else None
        for qq, rr in counted:
            if qq in masked or quals[qq] < MIN_QUAL or code(bases[qq]) == 4:
                continue
            counts[(rg, "M", quals[qq])] += 1
            counts[(rg, "I", ord(bi[qq]) - 33 if bi else 45)] += 1
            counts[(rg, "D", ord(bd[qq]) - 33 if bd else 45)] += 1
            if rr is not None and code(bases[qq]) != code(seq_ref[rr]):
                mismatches[rg] += 1
                row_mismatches[(rg, quals[qq])] += 1
    for (rg, event, qual), n in sorted(counts.items()):
        print(f"{rg}\t{event}\t{qual}\t{n}")
    for rg, n in sorted(mismatches.items()):
        print(f"{rg}\tmismatches\t{n}")
    if by_quality:
        for (rg, qual), n in sorted(row_mismatches.items()):
            print(f"{rg}\tmismatches\t{qual}\t{n}")


if __name__ == "__main__":
    main()
