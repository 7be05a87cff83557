#!/usr/bin/env python3
"""A draft-assembly-like data set: one random genome cut into equal contigs.

    python3 bench/readdata/many_contigs_data.py CUTS OUT_DIR [GENOME_BASES] [READS]

Writes OUT_DIR/ref.fa (CUTS contigs "ctg1".. of GENOME_BASES / CUTS bases,
default 20,000,000 in all) and OUT_DIR/reads.sam: READS single 150-base reads
(default 400,000) placed uniformly along the genome, a read that would cross
a cut moved back into its contig. The genome, its het SNPs (one in about
1,000 bases, on half the reads) and the reads come from fixed seeds, so every
cut count holds the same bases and reads; one read in 20 repeats the start
and strand of an earlier one (a duplicate for Dedup).
"""
import random
import sys

READ_LEN = 150


def main():
    cuts = int(sys.argv[1])
    out = sys.argv[2]
    bases = int(sys.argv[3]) if len(sys.argv) > 3 else 20_000_000
    nreads = int(sys.argv[4]) if len(sys.argv) > 4 else 400_000
    length = bases // cuts
    if length < READ_LEN:
        sys.exit(f"contigs of {length} bases hold no {READ_LEN}-base read; use fewer cuts")
    bases = length * cuts

    rng = random.Random(1)
    table = bytes(b"ACGT"[i & 3] for i in range(256))
    genome = bytearray(rng.randbytes(bases).translate(table))
    alt = bytearray(genome)
    snp = random.Random(2)
    at = snp.randrange(1000)
    while at < bases:
        alt[at] = snp.choice([b for b in b"ACGT" if b != genome[at]])
        at += 500 + snp.randrange(1000)

    with open(f"{out}/ref.fa", "w") as fa:
        for c in range(cuts):
            fa.write(f">ctg{c + 1}\n")
            seq = genome[c * length:(c + 1) * length].decode()
            for i in range(0, len(seq), 60):
                fa.write(seq[i:i + 60] + "\n")

    reads = random.Random(3)
    qual = "?" * READ_LEN
    with open(f"{out}/reads.sam", "w") as sam:
        sam.write("@HD\tVN:1.6\tSO:unsorted\n")
        for c in range(cuts):
            sam.write(f"@SQ\tSN:ctg{c + 1}\tLN:{length}\n")
        sam.write("@RG\tID:rg1\tSM:sample1\tLB:lib1\tPL:ILLUMINA\n")
        last = (0, 0)
        for i in range(nreads):
            if i % 20 == 19:
                g, strand = last
            else:
                g = reads.randrange(bases - READ_LEN + 1)
                strand = reads.randrange(2)
                last = (g, strand)
            c, off = divmod(g, length)
            off = min(off, length - READ_LEN)
            start = c * length + off
            hap = alt if reads.randrange(2) else genome
            seq = hap[start:start + READ_LEN].decode()
            sam.write(f"r{i}\t{16 * strand}\tctg{c + 1}\t{off + 1}\t60\t{READ_LEN}M\t*\t0\t0\t{seq}\t{qual}\tRG:Z:rg1\n")


if __name__ == "__main__":
    main()
