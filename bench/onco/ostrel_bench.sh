#!/usr/bin/env bash
# Ostrel's SV road on the SV sets (bench/sv/make_sv_set.sh), side by side
# with delly call + delly filter -f somatic and tiddit (tumour minus normal).
#
#   bash bench/onco/ostrel_bench.sh SET_DIR [SET_DIR_2X] [THREADS]
#
# Each run goes under GNU time -v: wall, CPU (user + system) and peak
# resident size. Ostrel runs with --disable_detector snv_indel; its log
# names the final merge's time, printed as a share of its wall time. With a
# second set (CONTIGS=8, twice the first) also the ratio of Ostrel's wall
# times. Calls are scored with bench/sv/sv_eval.py (100 bp) against the
# set's somatic.vcf.gz. Machine load is printed before and after.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
set1=${1:?usage: ostrel_bench.sh SET_DIR [SET_DIR_2X] [THREADS]}
set2=${2:-}
threads=${3:-8}
driver=${DRIVER:-$root/build/driver}
[ -x /usr/bin/time ] || { echo "missing GNU time (scripts/setup.sh --bench)" >&2; exit 1; }
[ -x "$driver" ] || { echo "missing $driver (ninja -C build driver)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run NAME COMMAND...: one timed run; prints "NAME wall cpu rss_kb".
run() {
  local name=$1
  shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt" ||
    { cat "$work/err.txt" >&2; echo "failed: $*" >&2; exit 1; }
  awk -F': ' -v n="$name" '
    /Elapsed \(wall clock\)/ {k = split($2, t, ":"); s = 0; for (i = 1; i <= k; i++) s = s * 60 + t[i]; wall = s}
    /User time/ {u = $2} /System time/ {sy = $2} /Maximum resident set size/ {rss = $2}
    END {printf "%-28s wall %8.2f s  cpu %8.2f s  peak %8d kB\n", n, wall, u + sy, rss}' "$work/time.txt" |
    tee -a "$work/times"
}

wall_of() { awk -v n="$1" '$1 == n {print $3}' "$work/times"; }

one_set() {
  local set=$1 tag=$2
  run "$tag:Ostrel:t$threads" "$driver" -t "$threads" -r "$set/ref.fa" -i "$set/tumor.bam" -i "$set/normal.bam" \
    --algo Ostrel --tumor_sample TUMOR --normal_sample NORMAL --disable_detector snv_indel "$work/$tag.vcf.gz"
  local merge wall
  merge=$(sed -n 's/.*final merge took \([0-9.]*\) s.*/\1/p' "$work/err.txt" | tail -1)
  wall=$(wall_of "$tag:Ostrel:t$threads")
  awk -v m="$merge" -v w="$wall" -v t="$tag" 'BEGIN {printf "%s: final merge %.3f s = %.2f%% of the wall time\n", t, m, 100 * m / w}'
  printf 'TUMOR\ttumor\nNORMAL\tcontrol\n' > "$work/samples.tsv"
  run "$tag:delly_call+filter:t$threads" env OMP_NUM_THREADS="$threads" bash -c \
    'rm -f "$3"/d.bcf* "$3"/ds.bcf* && delly call -g "$2/ref.fa" -o "$3/d.bcf" "$2/tumor.bam" "$2/normal.bam" &&
     delly filter -f somatic -o "$3/ds.bcf" -s "$3/samples.tsv" "$3/d.bcf"' _ "$threads" "$set" "$work"
  run "$tag:tiddit_t-n:t$threads" bash -c \
    'rm -rf "$3"/td_* && for s in tumor normal; do tiddit --sv --skip_assembly --threads "$1" --bam "$2/$s.bam" --ref "$2/ref.fa" -o "$3/td_$s" || exit 1; done &&
     python3 "$4" "$3/td_tumor.vcf" "$3/td_normal.vcf" "$3/td_somatic.vcf"' _ "$threads" "$set" "$work" \
    "$root/bench/sv/sv_subtract_normal.py"
  bcftools view "$work/ds.bcf" > "$work/ds.vcf"
  for c in "$tag.vcf.gz" ds.vcf td_somatic.vcf; do
    echo "== $tag $c"
    python3 "$root/bench/sv/sv_eval.py" --slop 100 "$set/somatic.vcf.gz" "$work/$c" | sed -n '1,12p'
  done
}

echo "load before: $(uptime)"
one_set "$set1" set1
if [ -n "$set2" ]; then
  one_set "$set2" set2
  awk -v a="$(wall_of "set1:Ostrel:t$threads")" -v b="$(wall_of "set2:Ostrel:t$threads")" \
    'BEGIN {printf "Ostrel wall, set2 / set1: %.2f\n", b / a}'
fi
echo "load after: $(uptime)"
