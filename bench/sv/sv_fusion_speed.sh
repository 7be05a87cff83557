#!/usr/bin/env bash
# Speed-up of the SV detector's second stage on seeded fusion evidence.
#
#   bash bench/sv/sv_fusion_speed.sh [DATA_DIR] [CORES] [REPEAT]
#
# DATA_DIR (default build/fusion_stress) holds 100k/ and 200k/, written by
# sv_fusion_stress.py when missing. CORES (default 0-7, a taskset list)
# pins every run; the many-thread run uses one thread per core listed.
# Each run repeats the stage REPEAT times (default 9) in one process and
# reports medians. Prints per set and thread count the stage's median (with
# the fastest run and the median CPU seconds), its phases and peak memory,
# then the -t 1 / -t N ratio (target: at least 5 with 8 cores) and the
# 200k / 100k ratio at -t N (target: at most 2.2), and fails unless the
# pairs are the same at -t 0, 1 and N. Machine load and what 1 and N busy
# loops get on CORES come first, since the figures mean little on a busy
# machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$root/build/fusion_stress}
cores=${2:-0-7}
repeat=${3:-9}
bin=${SV_SECOND_STAGE:-$root/build/bench/sv_second_stage}
[[ -x $bin ]] || { echo "no $bin: ninja -C build sv_second_stage" >&2; exit 2; }
threads=$(taskset -c "$cores" nproc)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "load: $(uptime)"
echo "cores $cores: -t 1 against -t $threads, $repeat runs each"
# What the machine gives now: CPU seconds that 1 and N busy loops on CORES
# get in 2 s (on a quiet machine 2 and 2N).
spin() {
  /usr/bin/time -f %U taskset -c "$cores" bash -c \
    "for i in \$(seq $1); do timeout 2 sh -c 'while :; do :; done' & done; wait" 2>&1 | tail -1
}
[[ -x /usr/bin/time ]] && echo "busy loops: 1 got $(spin 1) s, $threads got $(spin "$threads") s of CPU in 2 s"
for n in 100000 200000; do
  dir=$data/$((n / 1000))k
  [[ -f $dir/data.vcf.gz ]] || /usr/bin/python3 "$root/bench/sv/sv_fusion_stress.py" "$dir" "$n" >/dev/null
done

field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
for set in 100k 200k; do
  for t in 0 1 "$threads"; do
    out=$scratch/$set.t$t
    r=$repeat
    ((t == 0)) && r=1
    taskset -c "$cores" "$bin" -t "$t" --repeat "$r" --pairs "$out.pairs" -r "$data/$set/ref.fa" \
      "$data/$set/data.vcf.gz" >"$out.txt" 2>"$out.err" || { cat "$out.err" >&2; exit 1; }
    ((t == 0)) && continue
    printf '%s -t %-2s stage %ss (fastest %s, cpu %s)  entries %s  seed_table %s  bit_table %s  match %s  output %s  pairs %s  peak %s MB\n' \
      "$set" "$t" "$(field indexed_seconds "$out.txt")" "$(field indexed_min_seconds "$out.txt")" \
      "$(field indexed_cpu_seconds "$out.txt")" "$(field phase_entries_seconds "$out.txt")" \
      "$(field phase_seed_table_seconds "$out.txt")" "$(field phase_bit_table_seconds "$out.txt")" \
      "$(field phase_match_seconds "$out.txt")" "$(field phase_output_seconds "$out.txt")" \
      "$(field pairs "$out.txt")" "$(field peak_mb "$out.txt")"
  done
  for t in 1 "$threads"; do
    cmp -s "$scratch/$set.t0.pairs" "$scratch/$set.t$t.pairs" || { echo "$set: pairs differ at -t $t" >&2; exit 1; }
  done
done
echo "pairs: the same at -t 0, 1 and $threads"

one=$(field indexed_seconds "$scratch/200k.t1.txt")
many=$(field indexed_seconds "$scratch/200k.t$threads.txt")
small=$(field indexed_seconds "$scratch/100k.t$threads.txt")
awk -v a="$one" -v b="$many" -v t="$threads" 'BEGIN { printf "200k: -t 1 %.4fs / -t %d %.4fs = %.2fx\n", a, t, b, a / b }'
awk -v a="$many" -v b="$small" -v t="$threads" 'BEGIN { printf "-t %d: 200k %.4fs / 100k %.4fs = %.2fx\n", t, a, b, a / b }'
echo "load: $(uptime)"
