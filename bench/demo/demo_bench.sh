#!/usr/bin/env bash
# The edit counters and the repeat statistics against a plain ReadWriter pass
# over the same BAM, taken in turn, then the same on the BAM twice over (every
# read again under another name). Prints median wall seconds, the ratio to
# ReadWriter, peak memory (kB, GNU time) and RepeatStat's fit alone (its
# detail file read back without reads).
#
#   bash bench/demo/demo_bench.sh BAM REF TARGETS.bed [OUTDIR] [RUNS]
#
# BAM: coordinate-sorted and indexed (e.g. build/truthset/reads.bam from
# bench/common/make_truth_set.sh); REF its reference with .fai. Environment: DRIVER
# (default build/driver), THREADS (default 8). The machine may be shared:
# compare the ratios, not the seconds.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 3 ] || { echo "usage: bash bench/demo/demo_bench.sh BAM REF TARGETS.bed [OUTDIR] [RUNS]" >&2; exit 2; }
bam=$(realpath "$1")
ref=$(realpath "$2")
targets=$(realpath "$3")
out=${4:-$(mktemp -d /tmp/demo_bench.XXXXXX)}
runs=${5:-3}
driver=${DRIVER:-$root/build/driver}
threads=${THREADS:-8}
for tool in samtools /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "missing driver at $driver (build first)" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

# "wall peak_kB" of one command.
timed() {
  /usr/bin/time -f '%e %M' -o "$out/.time" "$@" >"$out/run.log" 2>&1 || { echo "failed: $* (see $out/run.log)" >&2; exit 1; }
  cat "$out/.time"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# The BAM twice over: each read again with "_x" after its name.
double=$out/double.bam
if [ ! -s "$double" ]; then
  samtools view -h "$bam" | awk 'BEGIN {OFS = "\t"} /^@/ {print; next} {$1 = $1 "_x"; print}' |
    samtools view -b -o "$out/copy.bam" -
  samtools merge -f -@ "$threads" "$double" "$bam" "$out/copy.bam"
  samtools index "$double"
  rm -f "$out/copy.bam"
fi

names=(ReadWriter EditCounterByTarget EditCounterByAllele RepeatStat)
cmd() { # NAME BAM
  case $1 in
  ReadWriter) echo "--algo ReadWriter $out/rw.bam" ;;
  EditCounterByTarget) echo "--algo EditCounterByTarget --target_list $targets $out/t.tsv" ;;
  EditCounterByAllele) echo "--algo EditCounterByAllele $out/a.vcf.gz" ;;
  RepeatStat) echo "--algo RepeatStat --detail $out/detail.txt $out/rates.txt" ;;
  esac
}

echo "threads $threads, $runs runs in turn; the machine may be shared" >&2
printf "%-22s %-6s %10s %8s %12s\n" algo input wall_s ratio peak_kB
for input in "$bam" "$double"; do
  label=$([ "$input" = "$bam" ] && echo 1x || echo 2x)
  for n in "${names[@]}"; do : >"$out/$n.$label.times"; done
  for ((i = 0; i < runs; i++)); do
    for n in "${names[@]}"; do
      # shellcheck disable=SC2046
      timed "$driver" -t "$threads" -r "$ref" -i "$input" $(cmd "$n") >>"$out/$n.$label.times"
    done
  done
  base=$(cut -d' ' -f1 "$out/ReadWriter.$label.times" | median)
  for n in "${names[@]}"; do
    wall=$(cut -d' ' -f1 "$out/$n.$label.times" | median)
    peak=$(cut -d' ' -f2 "$out/$n.$label.times" | median)
    printf "%-22s %-6s %10s %8.2f %12s\n" "$n" "$label" "$wall" "$(echo "$wall / $base" | bc -l)" "$peak"
  done
done

# The fit alone: the detail file of the last run read back without reads.
: >"$out/fit.times"
for ((i = 0; i < runs; i++)); do
  timed "$driver" --algo RepeatStat --detail "$out/detail.txt" "$out/rates2.txt" >>"$out/fit.times"
done
printf "%-22s %-6s %10s %8s %12s\n" "RepeatStat fit only" - "$(cut -d' ' -f1 "$out/fit.times" | median)" - \
  "$(cut -d' ' -f2 "$out/fit.times" | median)"
cmp -s "$out/rates.txt" "$out/rates2.txt" && echo "detail round trip: same rates table" || echo "detail round trip: tables differ"
