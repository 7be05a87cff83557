#!/usr/bin/env bash
# Makes examples/rna.bam(.bai): RNA-like reads of one transcript spliced
# out of the example reference (five exons of chrA, GT-AG introns),
# simulated with dwgsim, aligned with minimap2's spliced mode and sorted.
# Every third MAPQ 60 is set to 255, the value some RNA aligners give
# unique hits, so the MAPQ reassignment has something to do.
#
#   scripts/make_rna_examples.sh [out-dir]   (default: examples/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/examples}
for tool in samtools dwgsim minimap2 awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -r "$out/ref.fa" ] || { echo "missing $out/ref.fa (run scripts/make_examples.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 1-based closed exon ranges; each intron starts with GT and ends with AG.
exons="chrA:20001-20305 chrA:21006-21259 chrA:23056-23470 chrA:30038-30251 chrA:31595-31894"
{
  echo ">tx1"
  # shellcheck disable=SC2086
  samtools faidx "$out/ref.fa" $exons | grep -v '^>' | tr -d '\n'
  echo
} > tx.fa

dwgsim -z 33 -r 0 -y 0 -e 0.002-0.006 -E 0.004-0.008 -d 250 -s 30 -1 100 -2 100 -N 1500 -o 1 \
  tx.fa rna >/dev/null 2>&1

minimap2 -ax splice -t 2 --secondary=no -R '@RG\tID:rna1\tSM:SAMPLE1\tLB:rnalib\tPL:ILLUMINA' \
  "$out/ref.fa" rna.bwa.read1.fastq.gz rna.bwa.read2.fastq.gz 2>/dev/null |
  awk -F'\t' -v OFS='\t' '/^@/ { print; next } $5 == 60 && ++n % 3 == 0 { $5 = 255 } { print }' |
  samtools sort --no-PG -l 9 -o rna.bam -
samtools index rna.bam
cp rna.bam rna.bam.bai "$out"/
echo "RNA example reads written to $out/rna.bam"
