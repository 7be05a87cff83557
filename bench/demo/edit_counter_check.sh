#!/usr/bin/env bash
# EditCounterByAllele's AD and DP against `bcftools mpileup -a AD,DP -Q 6 -q 10`
# on single-end reads (the first reads of the pairs of a BAM, made single-end,
# so that no mates overlap), every difference traced by
# bench/demo/edit_counter_check.py. BAQ is off (-B) and every indel is a candidate
# (-m 1 -F 0), so that mpileup counts the bases and reads as they are.
#
#   bash bench/demo/edit_counter_check.sh [BAM REF [OUTDIR]]
#
# Defaults: examples/sample.bam and examples/ref.fa. Environment: DRIVER
# (default build/driver).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bam=$(realpath "${1:-$root/examples/sample.bam}")
ref=$(realpath "${2:-$root/examples/ref.fa}")
out=${3:-$(mktemp -d /tmp/edit_counter_check.XXXXXX)}
driver=${DRIVER:-$root/build/driver}
for tool in samtools bcftools perl python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "missing driver at $driver (build first)" >&2; exit 1; }
mkdir -p "$out"

samtools view -h -f 0x40 "$bam" |
  perl -F'\t' -lane 'if (/^@/) { print; next }
    $F[1] &= ~(0x1 | 0x2 | 0x8 | 0x20 | 0x40 | 0x80); @F[6, 7, 8] = ("*", 0, 0);
    print join("\t", @F)' |
  samtools view -b -o "$out/se.bam" -
samtools index "$out/se.bam"
samtools view "$out/se.bam" >"$out/se.sam"

query='%CHROM\t%POS\t%REF\t%ALT\t[%AD]\t[%DP]\n'
"$driver" -t 8 -r "$ref" -i "$out/se.bam" --algo EditCounterByAllele "$out/ours.vcf.gz" 2>"$out/driver.log"
bcftools query -f "${query%\\n}\t[%ReadHash]\n" "$out/ours.vcf.gz" >"$out/ours.tsv"
bcftools mpileup -B -Q 6 -q 10 -m 1 -F 0 -a AD,DP -d 1000000 -f "$ref" "$out/se.bam" 2>"$out/mpileup.log" |
  bcftools query -f "$query" >"$out/mpileup.tsv"
python3 "$root/bench/demo/edit_counter_check.py" "$out/ours.tsv" "$out/mpileup.tsv" "$out/se.sam" "$ref"
