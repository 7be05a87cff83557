#!/usr/bin/env bash
# The active-locus step of the tumour-normal assembly callers, timed through
# the driver beside the germline caller's activity on the same reads. The
# somatic callers run with --min_init_tumor_lod 1000, so that no locus is
# active and the step runs alone; Devivazuzo runs on the merged pair as
# usual. Prints, per caller, the activity timer's CPU seconds, its CPU
# nanoseconds per reference position, the run's wall seconds and its peak
# memory (GNU time's maximum resident set).
#
#   bash bench/onco/somatic_activity_speed.sh DATA [THREADS] [CALLERS]
#
# DATA is a set of bench/onco/make_somatic_set.sh (CONTIGS=8 for the 8-Mb
# set); THREADS defaults to 8; CALLERS to "VUdizivodava2 ZIdizodivova
# Devivazuzo". DRIVER overrides build/driver.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:?usage: somatic_activity_speed.sh DATA [THREADS] [CALLERS]}
threads=${2:-8}
callers=${3:-VUdizivodava2 ZIdizodivova Devivazuzo}
driver=${DRIVER:-$root/build/driver}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

positions=$(awk '{n += $2} END {print n}' "$data/ref.fa.fai")
printf "caller\tactivity_cpu_s\tns_per_position\twall_s\tpeak_rss_kb\n"
for caller in $callers; do
  case $caller in
    Devivazuzo) args=(-i "$data/tn.bam" --algo Devivazuzo) ;;
    *) args=(-i "$data/tumor.bam" -i "$data/normal.bam" --algo "$caller" --tumor_sample TUMOR
             --normal_sample NORMAL --min_init_tumor_lod 1000) ;;
  esac
  /usr/bin/time -v -o "$work/time.txt" "$driver" -t "$threads" -r "$data/ref.fa" "${args[@]}" \
    "$work/$caller.vcf.gz" > /dev/null 2> "$work/log.txt" || {
    echo "$caller failed:" >&2
    tail -5 "$work/log.txt" >&2
    exit 1
  }
  cpu=$(awk -v t="$caller activity:" 'index($0, t) == 1 {print $(NF-5) + $(NF-3)}' "$work/log.txt")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$work/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  awk -v c="$caller" -v cpu="${cpu:-0}" -v n="$positions" -v w="$wall" -v r="$rss" \
    'BEGIN {printf "%s\t%.3f\t%.1f\t%.2f\t%s\n", c, cpu, cpu * 1e9 / n, w, r}'
done
