#!/usr/bin/env bash
# Wall time of VariantPhaser rewriting a VCF that selects no variant (every
# record homozygous), side by side with bcftools view -Oz plus tabix on the
# same file; medians of 3 runs. Then twice the records, to see how the time
# grows.
#
#   bash bench/phaser/phase_bench.sh DATA_DIR [DRIVER]
#
# DATA_DIR holds bench/common/make_truth_set.sh output (ref.fa, reads.bam).
# Environment: RECORDS (default 1000000), THREADS (default 8).
#
#   bash bench/phaser/phase_bench.sh graph [BENCH_PHASER]
#
# The feature thread graph steps (build, prune, split, diploid programme) on
# synthetic regions of 5,000, 10,000 and 20,000 windows with 2,000 long
# reads, one thread: median seconds and peak memory of 3 runs each, and the
# growth from each size to twice it (at most 2.2x asked for both; 20,000
# windows under 10 s).
#
#   bash bench/phaser/phase_bench.sh phase DATA_DIR [DRIVER]
#
# Region phasing on bench/phaser/make_phase_set.sh data, short and long
# reads: switch errors, flips, phased share and N50 beside samtools phase's;
# the same bytes at -t 1 and -t 8; every record once and in order at a dozen
# --traverse_param values, with the records that differ by class; bcftools,
# tabix, sort, bedtools and dot checks of the outputs. Environment: KEEP_DIR
# (outputs kept there), PARAMS (the traverse_param list).
#
#   bash bench/phaser/phase_bench.sh speed DATA_DIR [DATA_DIR_8] [DRIVER]
#
# Wall time, medians of 3 in turns, pinned with taskset -c 2,3 when it is
# there: short reads at -t 8 against samtools phase, -t 1 reported; DATA_DIR_8
# (CONTIGS=8) against DATA_DIR; long reads at -t 8 with peak memory and the
# phaser's timers.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" = phase ]; then
  exec bash "$root/bench/phaser/phase_accuracy.sh" "${@:2}"
fi
if [ "${1:-}" = speed ]; then
  exec bash "$root/bench/phaser/phase_speed.sh" "${@:2}"
fi
if [ "${1:-}" = graph ]; then
  bench=${2:-$root/build/bench/bench_phaser}
  median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  declare -A secs mem
  status=0
  for w in 5000 10000 20000; do
    runs=$(for _ in 1 2 3; do /usr/bin/time -f '%e %M' "$bench" scale "$w" 2000 2>&1 >/dev/null | tail -1; done)
    secs[$w]=$(awk '{ print $1 }' <<< "$runs" | median)
    mem[$w]=$(awk '{ print $2 }' <<< "$runs" | median)
    printf '%d windows, 2000 threads: %.2f s, peak %.1f MiB\n' "$w" "${secs[$w]}" "$(echo "${mem[$w]} / 1024" | bc -l)"
  done
  for w in 5000 10000; do
    t=$(echo "${secs[$((2 * w))]} / ${secs[$w]}" | bc -l)
    m=$(echo "${mem[$((2 * w))]} / ${mem[$w]}" | bc -l)
    printf '%d -> %d windows: time x%.2f, memory x%.2f\n' "$w" $((2 * w)) "$t" "$m"
    if [ "$(echo "$t > 2.2 || $m > 2.2" | bc)" = 1 ]; then echo "growth above 2.2x" >&2; status=1; fi
  done
  if [ "$(echo "${secs[20000]} >= 10" | bc)" = 1 ]; then echo "20,000 windows took 10 s or more" >&2; status=1; fi
  echo "load: $(uptime)"
  exit $status
fi
data=${1:?usage: phase_bench.sh DATA_DIR [DRIVER]}
driver=${2:-$root/build/driver}
records=${RECORDS:-1000000}
threads=${THREADS:-8}
for tool in bcftools tabix bgzip; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# n records spread evenly over the reference's contigs.
make_vcf() {
  local n=$1 out=$2
  awk -v n="$n" 'BEGIN { FS = OFS = "\t" } { name[NR] = $1; len[NR] = $2; total += $2 } END {
      print "##fileformat=VCFv4.2"
      for (i = 1; i <= NR; i++) printf "##contig=<ID=%s,length=%d>\n", name[i], len[i]
      print "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">"
      print "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"
      print "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">"
      print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1"
      for (i = 1; i <= NR; i++) {
        k = int(n * len[i] / total); step = len[i] / (k + 1)
        for (j = 1; j <= k; j++)
          printf "%s\t%d\t.\tA\tC\t50\tPASS\tDP=%d\tGT:AD\t1/1:0,%d\n", name[i], int(j * step), 20 + j % 17, 20 + j % 17
      } }' "$data/ref.fa.fai" | bgzip -@2 > "$out"
  tabix -p vcf "$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" > /dev/null 2>&1; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }

run_phaser() {
  "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/reads.bam" --algo VariantPhaser -v "$1" "$work/out.vcf.gz"
}
run_tools() { bcftools view -Oz -o "$work/tools.vcf.gz" "$1" && tabix -f -p vcf "$work/tools.vcf.gz"; }
run_view() { bcftools view -Oz -o "$work/tools.vcf.gz" "$1"; }
run_tabix() { tabix -f -p vcf "$work/tools.vcf.gz"; }

declare -A phaser
for n in "$records" $((2 * records)); do
  in="$work/in$n.vcf.gz"
  make_vcf "$n" "$in"
  got=$(zcat "$in" | grep -vc '^#')
  p=$(for _ in 1 2 3; do seconds run_phaser "$in"; done | median)
  [ "$(zcat "$work/out.vcf.gz" | grep -vc '^#')" = "$got" ] || { echo "output lost records" >&2; exit 1; }
  t=$(for _ in 1 2 3; do seconds run_tools "$in"; done | median)
  v=$(for _ in 1 2 3; do seconds run_view "$in"; done | median)
  x=$(for _ in 1 2 3; do seconds run_tabix; done | median)
  phaser[$n]=$p
  printf '%d records: VariantPhaser -t %d %.2f s; bcftools view -Oz + tabix %.2f s (view %.2f, tabix %.2f); ratio %.2f\n' \
    "$got" "$threads" "$p" "$t" "$v" "$x" "$(echo "$p / $t" | bc -l)"
done
printf 'VariantPhaser at %d records / at %d: %.2f\n' $((2 * records)) "$records" \
  "$(echo "${phaser[$((2 * records))]} / ${phaser[$records]}" | bc -l)"
echo "load: $(uptime)"
