#!/usr/bin/env bash
# VariantPhaser's locus pass, selection and regions against independent
# counts (phase_loci_check.py, pysam), and the locus pass's peak memory on
# long reads. Needs a build with bench_phase_dump (ninja bench_phase_dump).
#
#   bash bench/phaser/run_phase_checks.sh [WORK]      (default: a new temporary folder)
#
# Data: bench/common/make_truth_set.sh with CONTIGS=4 LENGTH=4000000 (the
# loci over the first 2 Mb of the genome, the selection and the regions of
# every shard) and bench/vcall/make_repeat_set.sh (10 kb reads: peak memory at
# -t 1 and -t 8). TRUTH_DIR and REPEAT_DIR name existing data sets instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
dump=$build/bench/bench_phase_dump
[ -x "$dump" ] || dump=$build/bench_phase_dump
[ -x "$dump" ] || { echo "missing bench_phase_dump (ninja -C $build bench_phase_dump)" >&2; exit 1; }
work=${1:-$(mktemp -d)}
mkdir -p "$work"
py=/usr/bin/python3
check=$root/bench/phaser/phase_loci_check.py

truth=${TRUTH_DIR:-$work/truthset}
[ -s "$truth/reads.bam" ] || CONTIGS=4 LENGTH=4000000 bash "$root/bench/common/make_truth_set.sh" "$truth"
# Caller output is unphased: the truth's "|" becomes "/".
calls=$work/calls.vcf.gz
bcftools view --no-version "$truth/truth.vcf.gz" | sed '/^#/!s/|/\//' | bgzip -c > "$calls"
tabix -f -p vcf "$calls"

# The first 2 Mb of the genome, contig by contig.
ranges=() left=2000000
while read -r name len _; do
  [ "$left" -gt 0 ] || break
  n=$((len < left ? len : left))
  ranges+=("$name:0-$n")
  printf '%s\t0\t%s\n' "$name" "$n" >> "$work/first2mb.bed.tmp"
  left=$((left - n))
done < "$truth/ref.fa.fai"
mv "$work/first2mb.bed.tmp" "$work/first2mb.bed"

echo "== locus pass (first 2 Mb) and regions of every shard" >&2
PHASE_DUMP_LOCI=$work/loci.tsv PHASE_DUMP_REGIONS=$work/regions.tsv \
  "$dump" -t 4 -r "$truth/ref.fa" -i "$truth/reads.bam" --interval "$work/first2mb.bed" \
  --algo VariantPhaser -v "$calls" "$work/unused.vcf.gz" 2> "$work/loci.log" ||
  { tail "$work/loci.log" >&2; exit 1; }
"$py" "$check" loci "$truth/ref.fa" "$truth/reads.bam" "$work/loci.tsv" "${ranges[@]}"

echo "== regions of every shard over the whole genome" >&2
PHASE_DUMP_REGIONS=$work/regions_all.tsv \
  "$dump" -t 4 -r "$truth/ref.fa" -i "$truth/reads.bam" --algo VariantPhaser -v "$calls" "$work/unused.vcf.gz" \
  2> "$work/regions.log" || { tail "$work/regions.log" >&2; exit 1; }
"$py" "$check" regions "$truth/reads.bam" "$calls" "$work/regions_all.tsv"

echo "== selection against bcftools (dbgloc='#2')" >&2
dbgloc='#2' "$dump" -t 4 -r "$truth/ref.fa" -i "$truth/reads.bam" --algo VariantPhaser -v "$calls" \
  "$work/unused.vcf.gz" 2> "$work/select.log" || { tail "$work/select.log" >&2; exit 1; }
"$py" "$check" select "$calls" "$work/select.log"

echo "== peak memory of the locus pass on 10 kb reads" >&2
repeat=${REPEAT_DIR:-$work/repeatset}
[ -s "$repeat/reads.bam" ] || bash "$root/bench/vcall/make_repeat_set.sh" "$repeat"
rcalls=$work/repeat_calls.vcf.gz
bcftools view --no-version "$repeat/truth.vcf.gz" | sed '/^#/!s/|/\//' | bgzip -c > "$rcalls"
tabix -f -p vcf "$rcalls"
# The repeat truth holds no SNV: a second call set plants a heterozygous SNV
# every 2 kb, which the long reads link into regions as long as a shard.
"$py" - "$repeat/ref.fa" > "$work/snv_calls.vcf" <<'PY'
import sys
import pysam
fa = pysam.FastaFile(sys.argv[1])
print("##fileformat=VCFv4.2")
for c in fa.references:
    print(f"##contig=<ID={c},length={fa.get_reference_length(c)}>")
print('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">')
print("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1")
for c in fa.references:
    for p in range(1000, fa.get_reference_length(c), 2000):
        r = fa.fetch(c, p, p + 1).upper()
        if r in "ACGT":
            print(f"{c}\t{p + 1}\t.\t{r}\t{'ACGT'[('ACGT'.index(r) + 1) % 4]}\t.\tPASS\t.\tGT\t0/1")
PY
bgzip -f "$work/snv_calls.vcf"
tabix -f -p vcf "$work/snv_calls.vcf.gz"
for set in repeat_calls snv_calls; do
  for t in 1 8; do
    /usr/bin/time -f "%M" -o "$work/rss.$t" "$dump" -t "$t" -r "$repeat/ref.fa" -i "$repeat/reads.bam" \
      --algo VariantPhaser -v "$work/$set.vcf.gz" "$work/unused.vcf.gz" 2> "$work/mem.$t.log" ||
      { tail "$work/mem.$t.log" >&2; exit 1; }
    echo "$set -t $t: peak RSS $(($(cat "$work/rss.$t") * 1024)) bytes; $(grep '^tracker:' "$work/mem.$t.log")"
  done
done
echo "load: $(uptime)"
