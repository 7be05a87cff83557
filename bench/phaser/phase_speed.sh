#!/usr/bin/env bash
# The speed and memory figures of phase_bench.sh speed (see there).
#
#   bash bench/phaser/phase_speed.sh DATA_DIR [DATA_DIR_8] [DRIVER]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:?usage: phase_speed.sh DATA_DIR [DATA_DIR_8] [DRIVER]}
data8=${2:-}
driver=${3:-$root/build/driver}
pin=()
command -v taskset > /dev/null && pin=(taskset -c "${CPUS:-2,3}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Wall seconds and peak KiB of one run.
measure() { /usr/bin/time -f '%e %M' -o "$work/time" "${pin[@]}" "$@" > "$work/stdout" 2> "$work/stderr"; cat "$work/time"; }
phaser() { # dir reads threads
  measure "$driver" -t "$3" -r "$1/ref.fa" -i "$1/$2.bam" --algo VariantPhaser -v "$1/input.vcf.gz" "$work/out.vcf.gz"
}
sphase() { measure samtools phase "$1/$2.bam"; }

declare -A ours theirs single
for i in 1 2 3; do # in turns
  ours[$i]=$(phaser "$data" short 8 | cut -d' ' -f1)
  theirs[$i]=$(sphase "$data" short | cut -d' ' -f1)
  single[$i]=$(phaser "$data" short 1 | cut -d' ' -f1)
done
o=$(printf '%s\n' "${ours[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
s=$(printf '%s\n' "${single[@]}" | median)
printf 'short reads: VariantPhaser -t 8 %.2f s, -t 1 %.2f s; samtools phase %.2f s; ratio %.2f (at most 0.5 asked)\n' \
  "$o" "$s" "$t" "$(echo "$o / $t" | bc -l)"

if [ -n "$data8" ]; then
  declare -A four eight
  for i in 1 2 3; do
    four[$i]=$(phaser "$data" short 8 | cut -d' ' -f1)
    eight[$i]=$(phaser "$data8" short 8 | cut -d' ' -f1)
  done
  f=$(printf '%s\n' "${four[@]}" | median)
  e=$(printf '%s\n' "${eight[@]}" | median)
  printf 'CONTIGS=8 %.2f s against CONTIGS=4 %.2f s: x%.2f (at most 2.2 asked)\n' "$e" "$f" "$(echo "$e / $f" | bc -l)"
fi

if [ -e "$data/long.bam" ]; then
  declare -A lt lm
  for i in 1 2 3; do
    r=$(phaser "$data" long 8)
    lt[$i]=${r% *}
    lm[$i]=${r#* }
    cp "$work/stderr" "$work/long$i.log"
  done
  l=$(printf '%s\n' "${lt[@]}" | median)
  m=$(printf '%s\n' "${lm[@]}" | median)
  printf 'long reads -t 8: %.2f s, peak %.1f MiB (at most 4 GB asked); timers of the last run:\n' "$l" "$(echo "$m / 1024" | bc -l)"
  grep -E '^VariantPhaser |^overall' "$work/long3.log"
fi
echo "load: $(uptime)"
