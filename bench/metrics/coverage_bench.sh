#!/usr/bin/env bash
# CoverageMetrics against the depth tools users run today, side by side in
# turns (A B A B ...) on the germline truth-set BAM and on one at twice its
# coverage:
#   1. summary tables only (--omit_base_output) at -t 8 against
#      mosdepth -t 8 -n over the same intervals;
#   2. the per-locus table at -t 8 against samtools depth -a to a file
#      (MB/s written);
#   3. the mean depth of the summary with --count_type 1 against mosdepth's
#      (both count the overlap of two mates once).
# Prints the median wall time and peak memory (GNU time) of each command,
# the ratios, and the growth from 1x to 2x input. With the per-locus table
# every default table is written too.
#
#   bash bench/metrics/coverage_bench.sh [TRUTH_DIR] [DOUBLE_DIR]
#
# TRUTH_DIR (default build/truthset) and DOUBLE_DIR (default
# build/truthset_2x) are made with bench/common/make_truth_set.sh when they hold no
# reads.bam (the second with COVERAGE_PER_HAPLOTYPE=20). Environment: RUNS
# (timed runs of each command, default 5), THREADS (default 8), DRIVER
# (default build/driver).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
one=${1:-$root/build/truthset}
two=${2:-$root/build/truthset_2x}
runs=${RUNS:-5}
threads=${THREADS:-8}
driver=${DRIVER:-$root/build/driver}

for tool in samtools mosdepth python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "missing $driver (build first)" >&2; exit 1; }
[ -s "$one/reads.bam" ] || bash "$root/bench/common/make_truth_set.sh" "$one"
[ -s "$two/reads.bam" ] || COVERAGE_PER_HAPLOTYPE=20 bash "$root/bench/common/make_truth_set.sh" "$two"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Debian's mosdepth opens libhts.so by that unversioned name, which only a
# development package provides: point it at the installed runtime library.
hts=$(ls /usr/lib/*/libhts.so.[0-9]* 2>/dev/null | head -n 1 || true)
if [ -n "$hts" ] && ! ldconfig -p | grep -q 'libhts\.so '; then
  mkdir -p "$work/lib" && ln -s "$hts" "$work/lib/libhts.so"
  export LD_LIBRARY_PATH=$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi

# "<wall seconds> <peak KB>" of one run of the command; its output is kept.
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; echo "failed: $*" >&2; exit 1; }
  cat "$work/time"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Runs A and B in turns; prints "A_wall A_peakKB B_wall B_peakKB ratio" as medians.
pair() {
  local a=$1 b=$2 i
  : > "$work/a" ; : > "$work/b"; : > "$work/r"
  for ((i = 0; i < runs; i++)); do
    read -r wa ma < <(eval "timed $a")
    read -r wb mb < <(eval "timed $b")
    echo "$wa $ma" >> "$work/a"
    echo "$wb $mb" >> "$work/b"
    awk -v a="$wa" -v b="$wb" 'BEGIN {printf "%.4f\n", (b > 0 ? a / b : 0)}' >> "$work/r"
  done
  echo "$(cut -d' ' -f1 "$work/a" | median) $(cut -d' ' -f2 "$work/a" | median)" \
       "$(cut -d' ' -f1 "$work/b" | median) $(cut -d' ' -f2 "$work/b" | median) $(median < "$work/r")"
}

declare -A omitWall
for set in one two; do
  dir=${!set}
  ref=$dir/ref.fa bam=$dir/reads.bam
  awk -v OFS='\t' '{print $1, 0, $2}' "$ref.fai" > "$work/$set.bed"
  cov=$work/$set.cov
  read -r aw am bw bm ratio < <(pair \
    "\"$driver\" -t $threads -r \"$ref\" -i \"$bam\" --interval \"$work/$set.bed\" --algo CoverageMetrics --omit_base_output \"$cov\"" \
    "mosdepth -t $threads -n -b \"$work/$set.bed\" \"$work/$set.md\" \"$bam\"")
  omitWall[$set]=$aw
  echo "[$set] summary only: CoverageMetrics ${aw}s ${am}KB, mosdepth ${bw}s ${bm}KB, ratio (median of pairs) $ratio"

  out=$work/$set.locus.cov
  read -r aw am bw bm ratio < <(pair \
    "\"$driver\" -t $threads -r \"$ref\" -i \"$bam\" --algo CoverageMetrics \"$out\"" \
    "samtools depth -a -o \"$work/$set.depth\" \"$bam\"")
  size=$(stat -c %s "$out")
  mbs=$(awk -v s="$size" -v t="$aw" 'BEGIN {printf "%.1f", s / 1e6 / t}')
  echo "[$set] per-locus table: CoverageMetrics ${aw}s ${am}KB (${size} bytes, ${mbs} MB/s), samtools depth -a ${bw}s ${bm}KB, ratio $ratio"

  "$driver" -t "$threads" -r "$ref" -i "$bam" --interval "$work/$set.bed" --algo CoverageMetrics --omit_base_output \
    --count_type 1 "$work/$set.ct1.cov" >/dev/null 2>&1
  ours=$(awk -F'\t' '$1 == "Total" {print $3}' "$work/$set.ct1.cov.sample_summary")
  theirs=$(awk -F'\t' '$1 == "total_region" {print $4}' "$work/$set.md.mosdepth.summary.txt")
  awk -v a="$ours" -v b="$theirs" -v s="$set" \
    'BEGIN {printf "[%s] mean depth, count_type 1: CoverageMetrics %s, mosdepth %s, difference %.3f%%\n", s, a, b, 100 * (a - b) / b}'
done
awk -v a="${omitWall[one]}" -v b="${omitWall[two]}" \
  'BEGIN {printf "summary only, 2x input over 1x input: %.2f times the wall time\n", b / a}'
