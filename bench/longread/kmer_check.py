#!/usr/bin/python3
"""k-mer matching of one-sided reads at compound heterozygous insertions.

    kmer_check.py BENCH_LONGREAD SET_DIR

For every site of a make_sv_set.sh set with two insertion lengths (class
CHET: a 1|0 and a 0|1 record at one position) the window is (position -
100, position + 100) and the two true haplotype stretches of that window
are given to "bench_longread clips --haps". Every one-sided read of the
window (an "anchor" line) counts; the "assign" lines say which haplotype
took it. The read names carry the haplotype they were simulated from after
their first "_" (<8 hex>_h1_..., <8 hex>_h2_...). Prints the assigned fraction and, of the assigned reads,
the fraction given to their own haplotype; exits 1 below 0.95 or 0.99.
"""
import os
import subprocess
import sys
import tempfile

import pysam


def hap_of(name):
    """0 or 1: the haplotype a make_sv_set.sh read was simulated from."""
    tag = name.split("_")[1]
    if tag not in ("h1", "h2"):
        raise ValueError("read name %s carries no haplotype (make_sv_set.sh names <8 hex>_h1_...)" % name)
    return int(tag[1]) - 1


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip())
        return 2
    bench, d = sys.argv[1:]
    fa = pysam.FastaFile(d + "/ref.fa")
    sites = {}
    with pysam.VariantFile(d + "/truth.vcf.gz") as vf:
        for v in vf:
            if v.info.get("CLASS") != "CHET" or v.info.get("SVTYPE") != "INS":
                continue
            gt = v.samples[0]["GT"]
            slot = 0 if gt == (1, 0) else 1 if gt == (0, 1) else None
            if slot is not None:
                sites.setdefault((v.chrom, v.pos), [None, None])[slot] = v
    one_sided = assigned = right = zero = 0
    per_site = []
    with tempfile.TemporaryDirectory() as tmp:
        for (chrom, pos), recs in sorted(sites.items()):
            if any(v is None for v in recs):
                continue
            ws, we = pos - 101, pos + 100
            haps = []
            for v in recs:
                pos0 = v.pos - 1
                haps.append(fa.fetch(chrom, ws, pos0) + v.alts[0] + fa.fetch(chrom, pos0 + len(v.ref), we))
            path = os.path.join(tmp, "haps.fa")
            with open(path, "w") as f:
                for i, h in enumerate(haps):
                    f.write(">h%d\n%s\n" % (i + 1, h.upper()))
            out = subprocess.run([bench, "clips", "-r", d + "/ref.fa", "-i", d + "/reads.bam", "--haps", path,
                                  "%s:%d-%d" % (chrom, ws + 1, we)], check=True, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, universal_newlines=True).stdout
            n = a = r = 0
            for line in out.splitlines():
                f = line.split("\t")
                if f[0] == "anchor":
                    n += 1
                elif f[0] == "assign" and int(f[2]) < 0 and float(f[3]) == 0:
                    zero += 1
                elif f[0] == "assign" and int(f[2]) >= 0:
                    a += 1
                    want = hap_of(f[1])
                    r += int(f[2]) == want
            one_sided += n
            assigned += a
            right += r
            per_site.append((chrom, pos, [len(v.alts[0]) - 1 for v in recs], n, a, r))
    print("sites %d, one-sided reads %d, assigned %d (%.4f), to their own haplotype %d (%.4f)"
          % (len(per_site), one_sided, assigned, assigned / max(one_sided, 1), right, right / max(assigned, 1)))
    # A stretch shorter than k or than half the shortest haplotype scores 0.
    print("unassigned with best score 0 (stretch too short, or no k-mer shared): %d" % zero)
    for chrom, pos, sizes, n, a, r in per_site:
        if n and (a < 0.95 * n or r < 0.99 * a):
            print("  %s:%d sizes %s one-sided %d assigned %d right %d" % (chrom, pos, sizes, n, a, r))
    return 0 if assigned >= 0.95 * one_sided and right >= 0.99 * assigned else 1


if __name__ == "__main__":
    sys.exit(main())
