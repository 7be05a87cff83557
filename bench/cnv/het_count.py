#!/usr/bin/python3
"""An independent count of the heterozygous-site pileups REvuv writes.

    het_count.py REF.fa TARGETS.bed TUMOUR_SAMPLE NORMAL_SAMPLE OUT BAM...

Writes OUT_normal.het and OUT_tumor.het as REvuv does: at every position of
the (merged) targets, bases of reads of the two samples (by read-group SM)
that pass the read mask (unmapped, secondary, QC failure, duplicate,
supplementary, N in the CIGAR, a CIGAR whose query length differs from the
sequence, an alignment past the contig end), mapping quality >= 30, bases of
M/=/X operations with quality >= 20, counted as A, C, G, T or N (any other
letter). A normal site is heterozygous when its bases (N included) number
at least 15, it shows two or more letters and twice the binomial(x, 0.5)
distribution function at x - max (x the A, C, G, T bases) is above 0.05
(scipy.stats.binom.cdf); its tumour site needs 15 bases too. Contigs in the
reference's order, positions ascending.

    het_count.py compare-bcftools HET_FILE VCF SAMPLE

Compares a het file with bcftools mpileup -a AD records of SAMPLE: at every
site the reference AD and the summed alternate AD against the file's counts;
prints the number of sites that agree, differ and are missing, and up to 10
differences.
"""
import gzip
import sys

import numpy as np
import pysam
from scipy.stats import binom

MIN_MAPQ, MIN_BASEQ, MIN_READS, P_THRESH = 30, 20, 15, 0.05
EXCLUDED_FLAGS = 0x4 | 0x100 | 0x200 | 0x400 | 0x800
CODE = np.full(256, 4, dtype=np.int64)
for i, c in enumerate(b"ACGT"):
    CODE[c] = i
QUERY_OPS = {0, 1, 4, 7, 8}  # M I S = X


def merged_targets(path):
    by_contig = {}
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith(("#", "track", "browser")):
                continue
            fields = line.split("\t")
            by_contig.setdefault(fields[0], []).append((int(fields[1]), int(fields[2])))
    out = {}
    for contig, spans in by_contig.items():
        spans.sort()
        merged = []
        for s, e in spans:
            if merged and s <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], e)
            else:
                merged.append([s, e])
        out[contig] = merged
    return out


def excluded(read, length):
    if read.flag & EXCLUDED_FLAGS or read.mapping_quality < MIN_MAPQ:
        return True
    cigar = read.cigartuples or []
    if any(op == 3 for op, _ in cigar):
        return True
    if sum(n for op, n in cigar if op in QUERY_OPS) != read.query_length or read.query_length == 0:
        return True
    return read.reference_end is None or read.reference_end > length or read.reference_end == read.reference_start


def count(bams, samples, contig, length, spans):
    """counts[sample][pos] = [A, C, G, T, N] over the contig."""
    counts = {s: np.zeros((length, 5), dtype=np.int64) for s in samples.values() if s is not None}
    inside = np.zeros(length, dtype=bool)
    for s, e in spans:
        inside[s:min(e, length)] = True
    for path in bams:
        with pysam.AlignmentFile(path) as bam:
            rg_sample = {rg["ID"]: rg.get("SM") for rg in bam.header.to_dict().get("RG", [])}
            for read in bam.fetch(contig):
                if excluded(read, length):
                    continue
                kind = samples.get(rg_sample.get(read.get_tag("RG") if read.has_tag("RG") else None))
                if kind is None:
                    continue
                pairs = np.array(read.get_aligned_pairs(matches_only=True), dtype=np.int64)
                if pairs.size == 0:
                    continue
                q, r = pairs[:, 0], pairs[:, 1]
                keep = inside[r] & (np.frombuffer(bytes(read.query_qualities), dtype=np.uint8)[q] >= MIN_BASEQ)
                if not keep.any():
                    continue
                seq = np.frombuffer(read.query_sequence.encode(), dtype=np.uint8)
                np.add.at(counts[kind], (r[keep], CODE[seq[q[keep]]]), 1)
    return counts, inside


def het_files(ref_path, bed, tumour, normal, out, bams):
    ref = pysam.FastaFile(ref_path)
    targets = merged_targets(bed)
    samples = {normal: "normal", tumour: "tumour"}
    with open(out + "_normal.het", "w") as fn, open(out + "_tumor.het", "w") as ft:
        fn.write("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n")
        for contig, length in zip(ref.references, ref.lengths):
            if contig not in targets:
                continue
            counts, inside = count(bams, samples, contig, length, targets[contig])
            seq = np.frombuffer(ref.fetch(contig).upper().encode(), dtype=np.uint8)
            nc, tc = counts["normal"], counts["tumour"]
            for p in np.nonzero(inside)[0]:
                c = nc[p]
                x = int(c[:4].sum())
                if x + c[4] < MIN_READS:
                    continue
                m = int(c.max())
                if m == 0 or m >= x:
                    continue
                if 2 * binom.cdf(x - m, x, 0.5) <= P_THRESH:
                    continue
                code = CODE[seq[p]]
                r = int(c[code])
                fn.write(f"{contig}\t{p + 1}\t{r}\t{x - r}\n")
                t = tc[p]
                total = int(t[:4].sum())
                if total + t[4] < MIN_READS:
                    continue
                tr = int(t[code])
                if tr or total - tr:
                    ft.write(f"{contig}\t{p + 1}\t{tr}\t{total - tr}\n")


def compare_bcftools(het, vcf, sample):
    sites = {}
    with open(het) as f:
        for line in f:
            if line.startswith("CONTIG"):
                continue
            c, p, r, a = line.split("\t")[:4]
            sites[(c, int(p))] = (int(r), int(a))
    agree = differ = 0
    shown = []
    seen = set()
    opener = gzip.open if vcf.endswith(".gz") else open
    col = None
    with opener(vcf, "rt") as f:
        for line in f:
            if line.startswith("##"):
                continue
            fields = line.rstrip("\n").split("\t")
            if line.startswith("#"):
                col = fields.index(sample)
                continue
            key = (fields[0], int(fields[1]))
            if key not in sites or len(fields[3]) != 1:
                continue
            if "INDEL" in fields[7].split(";"):
                continue
            fmt = fields[8].split(":")
            ad = [int(v) for v in fields[col].split(":")[fmt.index("AD")].split(",")]
            got = (ad[0], sum(ad[1:]))
            seen.add(key)
            if got == sites[key]:
                agree += 1
            else:
                differ += 1
                if len(shown) < 10:
                    shown.append(f"{key[0]}:{key[1]} file {sites[key]} bcftools {got}")
    missing = len(sites) - len(seen)
    print(f"{het}: {agree} sites agree, {differ} differ, {missing} without a bcftools record")
    for s in shown:
        print("  " + s)
    return differ


def main(argv):
    if len(argv) >= 2 and argv[1] == "compare-bcftools":
        if len(argv) != 5:
            sys.exit(__doc__)
        compare_bcftools(argv[2], argv[3], argv[4])
        return
    if len(argv) < 7:
        sys.exit(__doc__)
    het_files(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6:])


if __name__ == "__main__":
    main(sys.argv)
