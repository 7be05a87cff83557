#!/usr/bin/env bash
# Peak memory of GVCFtyper by samples, threads and shard size, sharded and
# streaming, on the GVCFs of a cohort of distinct simulated samples
# (bench/common/make_cohort.sh). Each walker thread reads every input
# through a reader of its own, so the sharded mode's peak grows with
# samples x threads; streaming mode reads each input once.
#
#   bash bench/vcall/gvcftyper_memory.sh [COHORT_DIR] [N]    (default build/cohort200, 200)
#
# Makes the cohort of N samples when COHORT_DIR has none and each sample's
# GVCF (Devivazuzo --emit_mode gvcf at -t 1, JOBS at a time) into
# COHORT_DIR/gvcf, then runs GVCFtyper on the first n GVCFs for each n of
# SAMPLES, each -t of THREADS, each shard size of SHARDS and each entry of
# MODES. Prints one row per run: peak RSS (/usr/bin/time -v), wall time, and
# whether the records equal those of the first run on the same inputs; then,
# per shard size and mode, the least-squares fit peak MB = a + b x samples x
# threads over its runs.
#
# Environment: DRIVER (default $BUILD_DIR/driver or build/driver); SAMPLES
# (default "50 100 N"); THREADS (default "2 4 7"); SHARDS (--traverse_param
# sizes, "default" for the driver's own; default "default 100000"); MODES
# ("label:GVCFtyper options" entries separated by ';', default
# "sharded:;streaming:--io_threads 4"); JOBS (GVCFs made at once, default 4);
# WORK (outputs and logs, default COHORT_DIR/memory).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$root/build/cohort200}
n=${2:-200}
driver=${DRIVER:-${BUILD_DIR:-$root/build}/driver}
read -r -a counts <<< "${SAMPLES:-50 100 $n}"
read -r -a threads <<< "${THREADS:-2 4 7}"
read -r -a shards <<< "${SHARDS:-default 100000}"
IFS=';' read -r -a modes <<< "${MODES:-sharded:;streaming:--io_threads 4}"
jobs=${JOBS:-4}
for tool in bcftools python3 md5sum xargs /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "no driver at $driver (build it or set DRIVER)" >&2; exit 1; }
for c in "${counts[@]}"; do
  [[ "$c" =~ ^[1-9][0-9]*$ ]] && ((c <= n)) || { echo "SAMPLES: $c is not a count from 1 to $n" >&2; exit 1; }
done

if [ ! -s "$data/truth.vcf.gz" ] || [ ! -s "$data/SAMPLE$n.bam" ]; then
  echo "making the cohort of $n samples in $data" >&2
  bash "$root/bench/common/make_cohort.sh" "$data" "$n"
fi
data=$(cd "$data" && pwd)
work=${WORK:-$data/memory}
mkdir -p "$data/gvcf" "$work"

# --- one GVCF per sample ------------------------------------------------------------
# A GVCF is renamed into place only after the run succeeded, so one that
# exists is whole.
make_gvcf() { # driver data sample
  [ -s "$2/gvcf/$3.g.vcf.gz" ] && return 0
  "$1" -t 1 -r "$2/ref.fa" -i "$2/$3.bam" --algo Devivazuzo --emit_mode gvcf "$2/gvcf/$3.g.vcf.gz" \
    >"$2/gvcf/$3.log" 2>&1 || { echo "GVCF of $3 failed: see $2/gvcf/$3.log" >&2; return 1; }
}
echo "making the GVCFs in $data/gvcf ($jobs at a time)" >&2
for i in $(seq 1 "$n"); do printf '%s\0%s\0SAMPLE%s\0' "$driver" "$data" "$i"; done |
  xargs -0 -n 3 -P "$jobs" bash -c "$(declare -f make_gvcf); make_gvcf \"\$@\"" make_gvcf
gvcf_mb=$(du -cm "$data"/gvcf/SAMPLE*.g.vcf.gz | tail -n 1 | cut -f1)

# --- runs ---------------------------------------------------------------------------------
rows=$work/rows.tsv
: > "$rows"
echo "| samples | shard | -t | mode | peak RSS MB | wall s | records |"
echo "|---------|-------|----|------|-------------|--------|---------|"
for c in "${counts[@]}"; do
  list=$work/inputs.$c.txt
  for i in $(seq 1 "$c"); do echo "$data/gvcf/SAMPLE$i.g.vcf.gz"; done > "$list"
  first=""
  for shard in "${shards[@]}"; do
    traverse=()
    [ "$shard" = default ] || traverse=(--traverse_param "$shard")
    for t in "${threads[@]}"; do
      for mode in "${modes[@]}"; do
        label=${mode%%:*}
        read -r -a extra <<< "${mode#*:}"
        name=$c.$shard.t$t.$label
        out=$work/joint.$name.vcf.gz
        rm -f "$out" "$out.tbi"
        status=ok
        /usr/bin/time -v -o "$work/$name.time" "$driver" -t "$t" -r "$data/ref.fa" ${traverse[@]+"${traverse[@]}"} \
          --algo GVCFtyper ${extra[@]+"${extra[@]}"} "$out" - < "$list" >"$work/$name.log" 2>&1 ||
          status="failed (see $work/$name.log)"
        rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$name.time" | awk '{ printf "%.0f", $1 / 1024 }')
        wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/$name.time" |
          awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.1f", s }')
        same=-
        if [ "$status" = ok ]; then
          sum=$(bcftools view --no-version -H "$out" | md5sum | cut -d' ' -f1)
          if [ -z "$first" ]; then first=$sum; same=first; elif [ "$sum" = "$first" ]; then same=same; else same=DIFFER; fi
          printf '%s\t%s\t%s\t%s\t%s\n' "$c" "$shard" "$t" "$label" "$rss" >> "$rows"
        fi
        echo "| $c | $shard | $t | $label | ${rss:--} | ${wall:--} | $same${status/#ok/} |"
        rm -f "$out" "$out.tbi"
      done
    done
  done
done
echo "inputs: the first n of $n GVCFs ($gvcf_mb MB in all) over $(awk '{ s += $2 } END { print s }' "$data/ref.fa.fai") bases;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"

# --- fits -------------------------------------------------------------------------------------
echo
python3 - "$rows" <<'EOF'
import sys
from collections import defaultdict
runs = defaultdict(list)
for line in open(sys.argv[1]):
    c, shard, t, label, rss = line.split("\t")
    runs[(shard, label)].append((int(c) * int(t), int(c), float(rss)))
print("| shard | mode | fit: peak MB = a + b x samples x threads | largest residual MB |")
print("|-------|------|-------------------------------------------|---------------------|")
for (shard, label), pts in runs.items():
    n = len(pts)
    mx = sum(x for x, _, _ in pts) / n
    my = sum(y for _, _, y in pts) / n
    sxx = sum((x - mx) ** 2 for x, _, _ in pts)
    b = sum((x - mx) * (y - my) for x, _, y in pts) / sxx if sxx else 0.0
    a = my - b * mx
    worst = max(abs(y - a - b * x) for x, _, y in pts)
    print(f"| {shard} | {label} | a = {a:.0f}, b = {b:.2f} | {worst:.0f} |")
EOF
