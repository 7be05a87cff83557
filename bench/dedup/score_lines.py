#!/usr/bin/env python3
"""Predicts the lines of LocusCollector's score file from a BAM, read with
pysam, without the order field (the fifth number of column 8, which counts
reads within one step of the traversal).

A paired read gets a line unless the flag mask excludes it, its mate starts
closer than the threshold on the same contig (or either contig is missing),
or its mate has no contig. With reduction, only reads whose (unclipped 5'
position, orientation, mate contig) key is shared by another read of the
contig get one. Lines are filed under the mate's contig and start.

  python3 bench/dedup/score_lines.py IN.bam [--no-reduce] [--fixmate] [--threshold N]
  python3 bench/dedup/score_lines.py --strip SCORE.vcf.gz   (the driver's lines, order removed)

The flags word is the BAM flag with the record's validity bits above it
(bit 16 mate on another contig, 17 malformed, 18 MAPQ 255, 19 MAPQ 0, 21 N
in the CIGAR, 22 no reference length), worked out here from the record.

Both print "CHROM POS * * * * * a;b;c;d;name" lines, sorted.
"""
import argparse
import gzip
import sys
from collections import Counter

import pysam


def five_prime(r):
    cig = r.cigartuples or []
    if r.is_reverse:
        trail = 0
        for op, n in reversed(cig):
            if op == 4:
                trail += n
            elif op != 5:
                break
        end = r.reference_end if r.reference_end is not None else r.reference_start + 1
        return end - 1 + trail
    lead = 0
    for op, n in cig:
        if op == 4:
            lead += n
        elif op != 5:
            break
    return r.reference_start - lead


def score(r):
    q = r.query_qualities
    return sum(v for v in q if 15 <= v < 128) if q is not None else 0


def flags_word(r, contig_len):
    v = 0
    mapped = not r.is_unmapped
    if r.flag & 1 and not r.flag & 8 and r.next_reference_id != r.reference_id:
        v |= 0x01
    cig = r.cigartuples or []
    qlen = sum(n for op, n in cig if op in (0, 1, 4, 7, 8))
    rlen = sum(n for op, n in cig if op in (0, 2, 3, 7, 8))
    end = r.reference_start + (rlen or 1)
    if (mapped and r.reference_start < 0) or r.query_length == 0 or (mapped and cig and qlen != r.query_length) \
            or end > contig_len:
        v |= 0x02
    if r.mapping_quality == 255:
        v |= 0x04
    if r.mapping_quality == 0:
        v |= 0x08
    if mapped and any(op == 3 for op, _ in cig):
        v |= 0x20
    if mapped and cig and rlen == 0:
        v |= 0x40
    return r.flag | v << 16


def predict(path, reduce, mask, threshold):
    out = []
    with pysam.AlignmentFile(path) as bam:
        names = bam.references
        for tid, contig in enumerate(names):
            reads = [r for r in bam.fetch(contig) if r.reference_id == tid]
            keys = Counter()
            info = []
            for r in reads:
                key = (five_prime(r), (r.flag >> 4) & 3, r.next_reference_id)
                keys[key] += 1
                info.append((r, key))
            for r, key in info:
                word = flags_word(r, bam.lengths[tid])
                if not r.flag & 1 or word & mask:
                    continue
                mtid = r.next_reference_id
                if (mtid == tid or mtid < 0) and abs(r.reference_start - r.next_reference_start) < threshold:
                    continue
                if mtid < 0 or r.next_reference_start < 0:
                    continue
                if reduce and keys[key] < 2:
                    continue
                end = r.reference_end if r.reference_end is not None else r.reference_start + 1
                out.append("%s\t%d\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%s" % (
                    names[mtid], r.next_reference_start + 1, key[0], end, score(r), word, r.query_name))
    return sorted(out)


def strip(path):
    out = []
    with gzip.open(path, "rt") if path.endswith(".gz") else open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            cols = line.rstrip("\n").split("\t")
            nums = cols[7].split(";", 5)
            cols[7] = ";".join(nums[:4] + nums[5:])
            out.append("\t".join(cols))
    return sorted(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("path")
    p.add_argument("--no-reduce", action="store_true")
    p.add_argument("--fixmate", action="store_true")
    p.add_argument("--threshold", type=int, default=600)
    p.add_argument("--strip", action="store_true")
    a = p.parse_args()
    lines = strip(a.path) if a.strip else predict(
        a.path, not a.no_reduce and not a.fixmate, 0x20900 if a.fixmate else 0x20B04, a.threshold)
    sys.stdout.write("".join(l + "\n" for l in lines))


if __name__ == "__main__":
    main()
