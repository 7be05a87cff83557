#!/usr/bin/env bash
# Sets up the machine, builds the driver and runs it on the bundled example data.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" --target driver
driver=${BUILD_DIR:-$root/build}/driver
ex=$root/examples

echo "== example data in $ex"
echo "-- reference contigs (name, length):"
cut -f 1,2 "$ex/ref.fa.fai"
echo "-- read files:"
samtools quickcheck -v "$ex/sample.bam" "$ex/sample.L1.bam" "$ex/sample.L2.bam"
for bam in sample.bam sample.L1.bam sample.L2.bam; do
  echo "$bam: read groups $(samtools view -H "$ex/$bam" | awk -F'\t' '$1=="@RG"{sub("ID:","",$2); printf "%s ", $2}')"
  samtools idxstats "$ex/$bam" | awk '{printf "  %-5s mapped %6d unmapped %4d\n", $1, $3, $4}'
done
echo "-- known variants: $(bcftools view -H "$ex/truth.vcf.gz" | wc -l) in truth.vcf.gz"

echo "== driver"
"$driver" --version
out=${EXAMPLE_OUT:-$(mktemp -d)}
mkdir -p "$out"
echo "-- merging both lanes into $out/sample.merged.bam"
"$driver" -t 8 -r "$ex/ref.fa" -i "$ex/sample.L1.bam" -i "$ex/sample.L2.bam" \
  --algo ReadWriter "$out/sample.merged.bam"
samtools quickcheck -v "$out/sample.merged.bam"
samtools idxstats "$out/sample.merged.bam" | awk '{printf "  %-5s mapped %6d unmapped %4d\n", $1, $3, $4}'
echo "-- calling SNPs and indels into $out/sample.vcf.gz"
"$driver" -t 8 -r "$ex/ref.fa" -i "$ex/sample.bam" --algo Devivazuzo "$out/sample.vcf.gz"
bcftools view -h "$out/sample.vcf.gz" >/dev/null
# Both sides split and left-aligned, so that equal variants compare equal.
variants() { bcftools norm -f "$ex/ref.fa" -m -any "$1" 2>/dev/null | bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' | sort; }
echo "  $(bcftools view -H "$out/sample.vcf.gz" | wc -l) records;" \
  "$(comm -12 <(variants "$ex/truth.vcf.gz") <(variants "$out/sample.vcf.gz") | wc -l) of the" \
  "$(variants "$ex/truth.vcf.gz" | wc -l) planted variants found"
