#!/usr/bin/python3
"""Turns `samtools phase` output into phased records of a truth's SNVs.

    samtools_phase_vcf.py TRUTH.vcf.gz PHASE.txt > calls.vcf

Every M1 line (a phased marker: chr, phase set start, pos, allele0,
allele1, ...) whose position holds a truth SNV with the same two alleles
becomes that record with GT 0|1 or 1|0 (allele0 is the first haplotype) and
PS the phase set start; other truth records are written unphased.
"""
import gzip
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    markers = {}
    with open(sys.argv[2]) as f:
        for line in f:
            col = line.rstrip("\n").split("\t")
            if col[0] == "M1" and len(col) >= 6:
                markers[(col[1], int(col[3]))] = (col[2], col[4].upper(), col[5].upper())
    out = sys.stdout
    opener = gzip.open if sys.argv[1].endswith(".gz") else open
    with opener(sys.argv[1], "rt") as f:
        for line in f:
            if line.startswith("##"):
                if not line.startswith("##FORMAT"):
                    out.write(line)
                continue
            if line.startswith("#"):
                out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
                out.write('##FORMAT=<ID=PS,Number=1,Type=Integer,Description="Phase set identifier">\n')
                col = line.rstrip("\n").split("\t")
                out.write("\t".join(col[:10]) + "\n")
                continue
            col = line.rstrip("\n").split("\t")
            gt = col[9].split(":")[0].replace("|", "/")
            m = markers.get((col[0], int(col[1])))
            ref, alt = col[3].upper(), col[4].upper()
            fields = [gt]
            fmt = "GT"
            if m and len(ref) == 1 and len(alt) == 1 and sorted(gt.split("/")) == ["0", "1"]:
                ps, a0, a1 = m
                if (a0, a1) == (ref, alt):
                    fields, fmt = ["0|1", ps], "GT:PS"
                elif (a0, a1) == (alt, ref):
                    fields, fmt = ["1|0", ps], "GT:PS"
            out.write("\t".join(col[:8] + [fmt, ":".join(fields)]) + "\n")


if __name__ == "__main__":
    main()
