#!/usr/bin/env bash
# Ostrel's SV road on the SV sets (bench/sv/make_sv_set.sh), side by side
# with delly call + delly filter -f somatic and tiddit (tumour minus normal).
#
#   bash bench/onco/ostrel_bench.sh SET_DIR [SET_DIR_2X] [THREADS]
#   bash bench/onco/ostrel_bench.sh --trace SET_DIR [THREADS] [REPEATS]
#   bash bench/onco/ostrel_bench.sh --speed SET_DIR [SET_DIR_2X] [THREADS]
#
# --trace: the small-variant road's region listing on a somatic set
# (bench/onco/make_somatic_set.sh). Times the listing alone and with the
# area file and the debug BAM, REPEATS (default 3) runs of each taken in
# turn, and prints the medians, their ratio and the location steps' share
# of the CPU time; then checks the by-products (ostrel_byproducts_check.py,
# samtools quickcheck and index) at THREADS, at -t 1 (same bytes of
# samtools view and area file) and at twelve --traverse_param settings.
#
# --speed: both roads on a somatic set (bench/onco/make_somatic_set.sh),
# beside freebayes with somatic_bench.sh's settings (one process) and delly
# call + delly filter -f somatic. Ratios of wall times: Ostrel with both
# detectors at THREADS (default 8) to freebayes + delly, and Ostrel
# --disable_detector sv to freebayes; Ostrel at -t 1, 2, 4 and 8 and the
# 8-to-1 speed-up; with a second set (CONTIGS=8) the ratio of Ostrel's walls
# at THREADS; the peak memory of every Ostrel run. Then the time split of the
# run at THREADS from the driver's timer report, ZIdizodivova's (run on the
# same set) beside: summed thread CPU seconds for scan (activity), assembly,
# pair-HMM, realignment, genotyping and SV evidence; wall seconds of the SV
# stage and the final merge. Targets are printed beside the figures.
#
# Each run goes under GNU time -v: wall, CPU (user + system) and peak
# resident size. Ostrel runs with --disable_detector snv_indel; its log
# names the final merge's time, printed as a share of its wall time. With a
# second set (CONTIGS=8, twice the first) also the ratio of Ostrel's wall
# times. Calls are scored with bench/sv/sv_eval.py (100 bp) against the
# set's somatic.vcf.gz. Machine load is printed before and after.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3

trace=0
speed=0
if [ "${1:-}" = --speed ]; then
  speed=1
  shift
fi
if [ "${1:-}" = --trace ]; then
  trace=1
  somatic=${2:?usage: ostrel_bench.sh --trace SET_DIR [THREADS] [REPEATS]}
  threads=${3:-8}
  repeats=${4:-3}
else
  set1=${1:?usage: ostrel_bench.sh [--speed] SET_DIR [SET_DIR_2X] [THREADS]}
  set2=${2:-}
  threads=${3:-8}
fi
driver=${DRIVER:-$root/build/driver}
[ -x /usr/bin/time ] || { echo "missing GNU time (scripts/setup.sh --bench)" >&2; exit 1; }
[ -x "$driver" ] || { echo "missing $driver (ninja -C build driver)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$trace" = 1 ]; then
  # listing TAG THREADS BYPRODUCTS [DRIVER OPTIONS...]: one listing run under GNU time into $work/TAG.*;
  # BYPRODUCTS 1 adds the area file and the debug BAM. The options go before --algo.
  listing() {
    local tag=$1 t=$2 by=$3
    shift 3
    local extra=()
    [ "$by" = 1 ] && extra=(--area_info "$work/$tag.area.tsv" --bam_output "$work/$tag.hap.bam")
    /usr/bin/time -f "%e %U %S" -o "$work/$tag.time" "$driver" -t "$t" "$@" -r "$somatic/ref.fa" -i "$somatic/tumor.bam" \
      -i "$somatic/normal.bam" --algo Ostrel --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv \
      --trace_regions "$work/$tag.txt" "${extra[@]}" >/dev/null 2>"$work/$tag.log" ||
      { cat "$work/$tag.log" >&2; echo "failed: listing $tag" >&2; exit 1; }
  }
  # check TAG [SHARD_SIZE]: the by-product checks of one run; failures are counted.
  fails=0
  check() {
    local tag=$1 shards=()
    [ -n "${2:-}" ] && shards=(--shard-size "$2")
    "$py" "$root/bench/onco/ostrel_byproducts_check.py" "$work/$tag.txt" "$work/$tag.area.tsv" "$somatic/ref.fa.fai" \
      --bam "$work/$tag.hap.bam" "${shards[@]}" | sed "s/^/$tag: /" || fails=$((fails + 1))
    samtools quickcheck "$work/$tag.hap.bam" || { echo "$tag: FAIL samtools quickcheck"; fails=$((fails + 1)); }
    samtools index -o "$work/$tag.check.bai" "$work/$tag.hap.bam" ||
      { echo "$tag: FAIL samtools index"; fails=$((fails + 1)); }
  }
  echo "load before: $(uptime)"
  for i in $(seq 1 "$repeats"); do
    listing "plain$i" "$threads" 0
    listing "full$i" "$threads" 1
    printf 'run %d: listing %s s wall %s+%s s cpu; with area and BAM %s s wall %s+%s s cpu\n' "$i" \
      $(cat "$work/plain$i.time") $(cat "$work/full$i.time")
  done
  "$py" - "$work" "$repeats" <<'PY'
import re, statistics, sys
work, n = sys.argv[1], int(sys.argv[2])
def times(tag):
    wall, user, sys_ = map(float, open(f"{work}/{tag}.time").read().split())
    return wall, user + sys_
def steps(tag):
    text = open(f"{work}/{tag}.log").read()
    loc = float(re.search(r"Ostrel location steps: \d+ calls ([\d.]+) user ([\d.]+) sys", text).group(1))
    overall = float(re.search(r"overall: \d+ mem ([\d.]+) user", text).group(1))
    return loc / overall
for what in ("plain", "full"):
    w = statistics.median(times(f"{what}{i}")[0] for i in range(1, n + 1))
    c = statistics.median(times(f"{what}{i}")[1] for i in range(1, n + 1))
    s = statistics.median(steps(f"{what}{i}") for i in range(1, n + 1))
    print(f"{what}: median wall {w:.2f} s, cpu {c:.2f} s, location steps {100 * s:.1f}% of user time")
    if what == "plain":
        pw, pc = w, c
    else:
        print(f"with area and BAM / listing alone: wall {w / pw:.3f}, cpu {c / pc:.3f}")
PY
  echo "load after timing: $(uptime)"
  check full1
  listing one 1 1
  check one
  cmp -s <(samtools view "$work/one.hap.bam") <(samtools view "$work/full1.hap.bam") &&
    cmp -s "$work/one.area.tsv" "$work/full1.area.tsv" &&
    echo "-t 1 and -t $threads: same samtools view and area file" ||
    { echo "FAIL: -t 1 and -t $threads differ"; fails=$((fails + 1)); }
  k=0
  for tp in 1000000/1000 3000/700 7777/333 12345/678 1001/1000 250000/2500 50000/500 20000/200 4096/4000 \
    100000/10000 600/100 2000000/100; do
    k=$((k + 1))
    listing "tp$k" "$threads" 1 --traverse_param "$tp"
    echo "--traverse_param $tp:"
    check "tp$k" "${tp%%/*}"
  done
  echo "load after: $(uptime)"
  echo "checks failed: $fails"
  [ "$fails" = 0 ]
  exit
fi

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

# delly_somatic NAME SET: delly call on both samples, then its somatic filter, into $work/ds.bcf.
delly_somatic() {
  printf 'TUMOR\ttumor\nNORMAL\tcontrol\n' > "$work/samples.tsv"
  run "$1" env OMP_NUM_THREADS="$threads" bash -c \
    'rm -f "$3"/d.bcf* "$3"/ds.bcf* && delly call -g "$2/ref.fa" -o "$3/d.bcf" "$2/tumor.bam" "$2/normal.bam" &&
     delly filter -f somatic -o "$3/ds.bcf" -s "$3/samples.tsv" "$3/d.bcf"' _ "$threads" "$2" "$work"
}

if [ "$speed" = 1 ]; then
  for f in ref.fa tumor.bam normal.bam; do
    for s in "$set1" ${set2:+"$set2"}; do
      [ -r "$s/$f" ] || { echo "missing $s/$f (bench/onco/make_somatic_set.sh)" >&2; exit 1; }
    done
  done
  for tool in freebayes delly; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup.sh --bench)" >&2; exit 1; }
  done
  # ostrel NAME SET T [OPTIONS...]: one Ostrel run at -t T, its log kept as $work/NAME.log.
  ostrel() {
    local name=$1 set=$2 t=$3
    shift 3
    run "$name" "$driver" -t "$t" -r "$set/ref.fa" -i "$set/tumor.bam" -i "$set/normal.bam" --algo Ostrel \
      --tumor_sample TUMOR --normal_sample NORMAL "$@" "$work/$name.vcf.gz"
    cp "$work/err.txt" "$work/$name.log"
  }
  echo "load before: $(uptime)"
  run freebayes freebayes -f "$set1/ref.fa" --pooled-continuous --min-alternate-fraction 0.02 \
    --min-alternate-count 2 "$set1/tumor.bam" "$set1/normal.bam"
  delly_somatic delly_call+filter "$set1"
  ostrel ostrel_snv "$set1" "$threads" --disable_detector sv
  for t in 1 2 4 8 "$threads"; do
    [ -n "$(wall_of "ostrel_t$t")" ] || ostrel "ostrel_t$t" "$set1" "$t"
  done
  run zidizodivova "$driver" -t "$threads" -r "$set1/ref.fa" -i "$set1/tumor.bam" -i "$set1/normal.bam" \
    --algo ZIdizodivova --tumor_sample TUMOR --normal_sample NORMAL "$work/zidizodivova.vcf.gz"
  cp "$work/err.txt" "$work/zidizodivova.log"
  [ -n "$set2" ] && ostrel "set2:ostrel_t$threads" "$set2" "$threads"
  echo "load after: $(uptime)"
  "$py" "$root/bench/onco/ostrel_speed_report.py" "$work" "$threads" ${set2:+--set2}
  exit
fi

one_set() {
  local set=$1 tag=$2
  run "$tag:Ostrel:t$threads" "$driver" -t "$threads" -r "$set/ref.fa" -i "$set/tumor.bam" -i "$set/normal.bam" \
    --algo Ostrel --tumor_sample TUMOR --normal_sample NORMAL --disable_detector snv_indel "$work/$tag.vcf.gz"
  local merge wall
  merge=$(sed -n 's/.*final merge took \([0-9.]*\) s.*/\1/p' "$work/err.txt" | tail -1)
  wall=$(wall_of "$tag:Ostrel:t$threads")
  awk -v m="$merge" -v w="$wall" -v t="$tag" 'BEGIN {printf "%s: final merge %.3f s = %.2f%% of the wall time\n", t, m, 100 * m / w}'
  delly_somatic "$tag:delly_call+filter:t$threads" "$set"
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
