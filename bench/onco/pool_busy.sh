#!/usr/bin/env bash
# How busy the thread pool keeps while a caller runs: the driver's "idle:"
# line sums the time its workers wait for a task, so the busy share is
#   1 - idle real / (threads x wall)
# with the wall time of the driver's "overall:" line. VUdizivodava2 scores
# its regions' reads in chunk tasks that the waiting walker helps run;
# Devivazuzo, the germline caller with the same chunking, runs beside it
# on the merged pair for comparison.
#
#   bash bench/onco/pool_busy.sh DATA [THREADS] [CALLERS]
#
# DATA is a set of bench/onco/make_somatic_set.sh (the 8-Mb set for the
# figure); THREADS defaults to 8; CALLERS to "VUdizivodava2 Devivazuzo".
# VUdizivodava2 takes the set's af.vcf.gz and pon.vcf.gz when present, as
# in somatic_bench.sh. DRIVER overrides build/driver; CPUS (a taskset list
# such as 6,7) pins the runs. Prints one row per caller; the logs stay in
# DATA/bench/pool_busy.CALLER.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:?usage: pool_busy.sh DATA [THREADS] [CALLERS]}
threads=${2:-8}
callers=${3:-VUdizivodava2 Devivazuzo}
driver=${DRIVER:-$root/build/driver}
[ -x "$driver" ] || { echo "no driver at $driver (set DRIVER)" >&2; exit 1; }
for f in ref.fa tumor.bam normal.bam tn.bam; do
  [ -r "$data/$f" ] || { echo "missing $data/$f (bench/onco/make_somatic_set.sh)" >&2; exit 1; }
done
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
# The set may be read-only: outputs go to a scratch folder, logs beside the
# set when its bench folder can be written, else to the scratch folder's
# copy that is printed at the end.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
logs=$data/bench
mkdir -p "$logs" 2>/dev/null && [ -w "$logs" ] || logs=

printf "caller\tthreads\twall_s\tidle_real_s\tbusy_share\n"
for caller in $callers; do
  case $caller in
    Devivazuzo) args=(-i "$data/tn.bam" --algo Devivazuzo) ;;
    VUdizivodava2)
      args=(-i "$data/tumor.bam" -i "$data/normal.bam" --algo VUdizivodava2 --tumor_sample TUMOR
            --normal_sample NORMAL)
      [ -r "$data/af.vcf.gz" ] && args+=(--germline_vcf "$data/af.vcf.gz")
      [ -r "$data/pon.vcf.gz" ] && args+=(--pon "$data/pon.vcf.gz") ;;
    *) echo "unknown caller $caller (VUdizivodava2 or Devivazuzo)" >&2; exit 1 ;;
  esac
  log=$work/$caller.log
  "${pin[@]}" "$driver" -t "$threads" -r "$data/ref.fa" "${args[@]}" "$work/$caller.vcf.gz" \
    > /dev/null 2> "$log" || {
    echo "$caller failed:" >&2
    tail -5 "$log" >&2
    exit 1
  }
  [ -n "$logs" ] && cp "$log" "$logs/pool_busy.$caller.log"
  # "idle: N calls U user S sys R real", "overall: M mem U user S sys R real"
  awk -v c="$caller" -v t="$threads" '
    $1 == "idle:" && $NF == "real" { idle = $(NF - 1); seen = 1 }
    $1 == "overall:" && $NF == "real" { wall = $(NF - 1) }
    END {
      if (!wall) { print c ": no overall line in the log" > "/dev/stderr"; exit 1 }
      if (!seen) idle = 0
      printf "%s\t%d\t%.2f\t%.2f\t%.3f\n", c, t, wall, idle, 1 - idle / (t * wall)
    }' "$log"
done
