#!/usr/bin/env bash
# Makes the amplicon example data in examples/ (or the folder given) from
# examples/ref.fa; make_examples.sh runs it last.
#
#   amplicon.tsv        20 amplicons in the 8-column table of the primer trimmer
#                       (contig, PCR start, PCR end, name, score, strand,
#                       insert start, insert end; 0-based, end exclusive)
#   amplicon.primers.bed  the same primers as BED, one line per primer
#   amplicon.bam(.bai)  2x150 pairs cut from the amplicons (start jitter of up
#                       to 3 bases, about 1% substitutions, some primers with a
#                       damaged 5' end), plus 40 pairs from outside them,
#                       aligned with bwa mem
#
# Everything is drawn from fixed seeds, so a rerun gives the same reads.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/examples}
ref=$out/ref.fa
for tool in samtools bwa awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -r "$ref" ] || { echo "missing $ref (run scripts/make_examples.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$ref" ref.fa
samtools faidx ref.fa

# 13 amplicons on chrA, 7 on chrB, 14 kb apart; PCR products of 220-280
# bases with primers of 18-26 bases.
awk 'BEGIN {
  srand(31)
  for (i = 0; i < 20; i++) {
    chr = i < 13 ? "chrA" : "chrB"
    s = (i < 13 ? 3000 + i * 14000 : 4000 + (i - 13) * 14000) + int(rand() * 500)
    len = 220 + int(rand() * 61)
    lp = 18 + int(rand() * 9); rp = 18 + int(rand() * 9)
    printf "%s\t%d\t%d\tamp%02d\t0\t+\t%d\t%d\n", chr, s, s + len, i + 1, s + lp, s + len - rp
  }
}' > amplicon.tsv
awk -v OFS='\t' '{ print $1, $2, $7, $4 "_LEFT", 60, "+"; print $1, $8, $3, $4 "_RIGHT", 60, "-" }' amplicon.tsv \
  > amplicon.primers.bed

# Product sequences, then reads: read 1 from the product's start, read 2 the
# reverse complement of its end.
while read -r chr s e name _; do
  printf '%s\t%d\t%d\t%s\t' "$chr" "$s" "$e" "$name"
  samtools faidx ref.fa "$chr:$((s + 1))-$e" | tail -n +2 | tr -d '\n'
  printf '\n'
done < amplicon.tsv > products.txt
# Fragments from outside the amplicons: 300 bases at fixed places.
for p in 1500 9100 61000 120500 151000 190000; do
  printf 'chrA\t%d\t%d\tbg\t' "$p" "$((p + 300))"
  samtools faidx ref.fa "chrA:$((p + 1))-$((p + 300))" | tail -n +2 | tr -d '\n'; printf '\n'
done >> products.txt

awk -F'\t' '
function rc(s,   i, o, c) {
  o = ""
  for (i = length(s); i > 0; i--) { c = substr(s, i, 1); o = o comp[c] }
  return o
}
function mutate(s, rate,   i, o, c, b) {
  o = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (rand() < rate) { do { b = substr("ACGT", 1 + int(rand() * 4), 1) } while (b == c); c = b }
    o = o c
  }
  return o
}
BEGIN { srand(47); comp["A"]="T"; comp["C"]="G"; comp["G"]="C"; comp["T"]="A"; comp["N"]="N"
        q = sprintf("%150s", ""); gsub(/ /, "I", q) }
{
  seq = $5; n = $4 == "bg" ? 7 : 12
  for (k = 0; k < n; k++) {
    j1 = int(rand() * 4); j2 = int(rand() * 4)
    frag = substr(seq, 1 + j1, length(seq) - j1 - j2)
    # Every fifth pair carries a damaged first primer (bases 6 to 8 differ),
    # which the aligner soft-clips.
    if (k % 5 == 4) frag = substr(frag, 1, 5) mutate(substr(frag, 6, 3), 1) substr(frag, 9)
    r1 = mutate(substr(frag, 1, 150), 0.01)
    r2 = mutate(rc(substr(frag, length(frag) - 149)), 0.01)
    name = sprintf("%s_%s_%03d", $4, $1 ":" $2, k)
    print "@" name > "r1.fq"; print r1 > "r1.fq"; print "+" > "r1.fq"; print q > "r1.fq"
    print "@" name > "r2.fq"; print r2 > "r2.fq"; print "+" > "r2.fq"; print q > "r2.fq"
  }
}' products.txt

bwa index ref.fa 2>/dev/null
bwa mem -t 2 -K 10000000 -v 1 -R '@RG\tID:amp\tSM:SAMPLE1\tLB:amplib\tPL:ILLUMINA' ref.fa r1.fq r2.fq 2>/dev/null |
  samtools sort --no-PG -l 9 -o amplicon.bam -
samtools index amplicon.bam

cp amplicon.tsv amplicon.primers.bed amplicon.bam amplicon.bam.bai "$out"/
echo "amplicon example data written to $out"
