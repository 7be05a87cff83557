#!/usr/bin/env bash
# Read counting per target: CNV (-t 8, coverage table only) against
# samtools bedcov -c over the same BAMs and mosdepth (-t 8 -n --fast-mode
# --by processed.bed) run once per BAM, side by side in one run, in turns,
# medians of ROUNDS wall times. Then twice the normals (copies of each file
# under another name), the thread scaling -t 1/2/4/8 and the peak memory
# (GNU time -v). Prints the load average before and after.
#
#   bash bench/cnv/cnv_bench.sh [SET_DIR] [DRIVER]
#       (defaults build/cnv_set and build/driver; ROUNDS 3)
#
#   bash bench/cnv/cnv_bench.sh pon [BUILD_DIR]       (default build)
#       The panel of normals instead: bench_cnv svd on 200,000 x 100 and
#       400,000 x 100 tables (bench/cnv/pon_matrix.py) against
#       numpy.linalg.svd(full_matrices=False) plus numpy.linalg.pinv on the
#       same values in the same run, in turns, medians of ROUNDS (the
#       decomposition alone on both sides: bench_cnv --time, numpy timed
#       around its calls); the peak memory of the decomposition in matrix
#       copies, and of the whole bench_cnv process (GNU time -v); tangent
#       normalisation of one sample over 200,000 targets.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" = pon ]; then
  build=$(cd "${2:-$root/build}" && pwd)
  rounds=${ROUNDS:-3}
  bench=$build/bench/bench_cnv
  [ -x "$bench" ] || { echo "no bench_cnv in $build/bench (ninja -C build bench_cnv)" >&2; exit 1; }
  py=python3
  [ -x /usr/bin/python3 ] && py=/usr/bin/python3
  "$py" -c 'import numpy' 2>/dev/null || { echo "missing numpy for $py (Debian python3-numpy)" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "load before: $(uptime)"
  median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
  declare -A ours
  for rows in 200000 400000; do
    "$py" "$root/bench/cnv/pon_matrix.py" "$rows" 100 "$work/m$rows.tsv"
    t_ours=() t_np=()
    for r in $(seq 1 "$rounds"); do
      /usr/bin/time -v "$bench" svd "$work/m$rows.tsv" "$work/p$rows.h5" --time 2> "$work/svd.log"
      t_ours+=("$(awk '/^svd seconds:/ {print $3}' "$work/svd.log")")
      t_np+=("$("$py" -c '
import sys, time, numpy as np
a = np.load(sys.argv[1])
t = time.perf_counter()
np.linalg.svd(a, full_matrices=False)
np.linalg.pinv(a)
print(time.perf_counter() - t)' "$work/m$rows.tsv.npy")")
      echo "  $rows x 100, round $r: bench_cnv svd ${t_ours[-1]} s, numpy svd + pinv ${t_np[-1]} s"
    done
    o=$(median "${t_ours[@]}")
    n=$(median "${t_np[@]}")
    ours[$rows]=$o
    printf '%d x 100: decomposition %.2f s, numpy %.2f s, ratio %.3f (target <= 1.2)\n' "$rows" "$o" "$n" "$(echo "$o / $n" | bc -l)"
    grep -E '^svd (eigen-samples|peak RSS)' "$work/svd.log"
    w=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/svd.log")
    k=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/svd.log")
    echo "  whole bench_cnv svd (read the table, decompose, variances, save): wall $w, peak RSS $((k * 1024)) bytes"
  done
  printf '400,000 rows take %.2f x the time of 200,000 (target <= 2.2)\n' "$(echo "${ours[400000]} / ${ours[200000]}" | bc -l)"
  # One sample over the 200,000 targets: the first normal's column as counts.
  awk -F'\t' 'BEGIN {OFS = "\t"} NR == 1 {print $1, $2, $3, $4, "SAMPLE"; next} {print $1, $2, $3, $4, 2 ^ $5 * 100}' \
    "$work/m200000.tsv" > "$work/sample.tsv"
  t_tn=() c_tn=()
  for r in $(seq 1 "$rounds"); do
    "$bench" tn "$work/p200000.h5" "$work/sample.tsv" "$work/sample" --time 2> "$work/tn.log"
    t_tn+=("$(awk '/^tn seconds:/ {print $3}' "$work/tn.log")")
    c_tn+=("$(awk '/^tn cpu seconds:/ {print $4}' "$work/tn.log")")
  done
  printf 'tangent normalisation of one sample over 200,000 targets: %.3f s wall, %.3f s processor (target < 1)\n' \
    "$(median "${t_tn[@]}")" "$(median "${c_tn[@]}")"
  echo "load after: $(uptime)"
  exit 0
fi
set_dir=$(cd "${1:-$root/build/cnv_set}" && pwd)
driver=$(realpath "${2:-$root/build/driver}")
rounds=${ROUNDS:-3}
[ -x "$driver" ] || { echo "no driver at $driver (ninja -C build driver)" >&2; exit 1; }
for tool in samtools mosdepth /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup.sh --bench)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Debian's mosdepth opens libhts.so by that unversioned name, which only a
# development package provides: point it at the installed runtime library.
hts=$(ls /usr/lib/*/libhts.so.[0-9]* 2>/dev/null | head -n 1 || true)
if [ -n "$hts" ] && ! ldconfig -p | grep -q 'libhts\.so '; then
  mkdir -p "$work/lib" && ln -s "$hts" "$work/lib/libhts.so"
  export LD_LIBRARY_PATH=$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi

normals=()
for f in "$set_dir"/normal[0-9]*.bam; do [ -e "$f.bai" ] && normals+=("$f"); done
[ ${#normals[@]} -gt 0 ] || { echo "no indexed normals in $set_dir" >&2; exit 1; }
inputs=()
for f in "${normals[@]}"; do inputs+=(-i "$f"); done
# The second dozen: copies of the files under other names (their read groups
# join the originals' columns; every read is decoded and counted again).
inputs2=("${inputs[@]}")
for f in "${normals[@]}"; do
  b=$(basename "$f" .bam)
  cp "$f" "copy_$b.bam"
  cp "$f.bai" "copy_$b.bam.bai"
  inputs2+=(-i "copy_$b.bam")
done
echo "load before: $(uptime)"

"$driver" -t 8 -r "$set_dir/ref.fa" "${inputs[@]}" --algo CNV --create_coverage --debug 1 \
  --target "$set_dir/targets.bed" warm.tsv 2> /dev/null
targets=$(wc -l < processed.bed)
echo "${#normals[@]} normals, $targets targets after padding, merging and splitting"

# Wall seconds of a command; a failing command ends the bench.
wall() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2> "$work/stderr" || { echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
cnv12() { "$driver" -t 8 -r "$set_dir/ref.fa" "${inputs[@]}" --algo CNV --create_coverage --target "$set_dir/targets.bed" c12.tsv; }
cnv24() { "$driver" -t 8 -r "$set_dir/ref.fa" "${inputs2[@]}" --algo CNV --create_coverage --target "$set_dir/targets.bed" c24.tsv; }
bedcov12() { samtools bedcov -c processed.bed "${normals[@]}"; }
mosdepth12() { for f in "${normals[@]}"; do mosdepth -t 8 -n --fast-mode --by processed.bed md "$f"; done; }

declare -a t_cnv t_bed t_mos t_24
for r in $(seq 1 "$rounds"); do
  t_cnv+=("$(wall cnv12)")
  t_bed+=("$(wall bedcov12)")
  t_mos+=("$(wall mosdepth12)")
  t_24+=("$(wall cnv24)")
  echo "round $r: CNV ${t_cnv[-1]} s, bedcov ${t_bed[-1]} s, mosdepth x${#normals[@]} ${t_mos[-1]} s, CNV 24 ${t_24[-1]} s"
done
c=$(median "${t_cnv[@]}")
b=$(median "${t_bed[@]}")
m=$(median "${t_mos[@]}")
d=$(median "${t_24[@]}")
printf 'median wall: CNV -t 8 %.2f s; samtools bedcov -c %.2f s (ratio %.3f, target <= 0.25); mosdepth -t 8 per BAM %.2f s (ratio %.3f, target <= 1)\n' \
  "$c" "$b" "$(echo "$c / $b" | bc -l)" "$m" "$(echo "$c / $m" | bc -l)"
printf '24 normals %.2f s = %.2f x 12 normals (target <= 2.2)\n' "$d" "$(echo "$d / $c" | bc -l)"

echo "thread scaling (12 normals), wall and peak memory:"
for t in 1 2 4 8; do
  /usr/bin/time -v "$driver" -t "$t" -r "$set_dir/ref.fa" "${inputs[@]}" --algo CNV --create_coverage \
    --target "$set_dir/targets.bed" s.tsv 2> time.log > /dev/null
  w=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' time.log)
  k=$(awk -F': ' '/Maximum resident set size/ {print $2}' time.log)
  u=$(awk -F': ' '/User time/ {print $2}' time.log)
  echo "  -t $t: wall $w, user $u s, peak RSS $((k * 1024)) bytes"
done
echo "load after: $(uptime)"
