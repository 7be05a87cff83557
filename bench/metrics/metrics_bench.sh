#!/usr/bin/env bash
# The eight read-metric algos in one pass against picard-tools (one run per
# table) and samtools stats, side by side on one library; then the same pass
# on the library twice over; then the files compared (bench/metrics/metrics_check.py,
# bench/metrics/library_metrics_check.py). HsMetricAlgo gets a target every 300 bases
# of the longest contig (120-199 bases each, as BED and Picard interval
# list) and baits padded by 50 bases on both sides.
#
#   bash bench/metrics/metrics_bench.sh BAM REF [OUTDIR] [RUNS]
#
# BAM: coordinate-sorted and indexed (e.g. bench/common/make_dup_library.sh's
# dup_library.bam); REF its reference with .fai. OUTDIR (default a new folder
# under /tmp) receives every output; RUNS (default 3) runs of the driver and
# of samtools stats, taken in turn, medians reported; picard runs once per
# tool (PF reads only for the two quality tables, as ours). Wall seconds and
# peak memory come from GNU time. Environment: DRIVER (default build/driver),
# THREADS (default 8), PICARD (default picard-tools), DRIVER_ARGS (more
# driver options, e.g. "--traverse_param 100000/1000" for a genome of a few
# megabases, which the default 1-Mb shards would cut into too few pieces).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 2 ] || { echo "usage: bash bench/metrics/metrics_bench.sh BAM REF [OUTDIR] [RUNS]" >&2; exit 2; }
bam=$(realpath "$1")
ref=$(realpath "$2")
out=${3:-$(mktemp -d /tmp/metrics_bench.XXXXXX)}
runs=${4:-3}
driver=${DRIVER:-$root/build/driver}
threads=${THREADS:-8}
picard=${PICARD:-picard-tools}
read -r -a driver_args <<<"${DRIVER_ARGS:-}"
for tool in samtools python3 /usr/bin/time "$picard" Rscript; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "missing driver at $driver (build first)" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

# picard wants a sequence dictionary beside the reference: link the
# reference into OUTDIR rather than write beside the user's file.
ln -sf "$ref" "$out/ref.fa"
ln -sf "$ref.fai" "$out/ref.fa.fai"
[ -s "$out/ref.dict" ] || samtools dict "$ref" > "$out/ref.dict"

longest=$(sort -k2,2nr "$ref.fai" | head -1 | cut -f1)
awk -v c="$longest" 'BEGIN{OFS="\t"} $1==c{for(s=1000;s+200<$2;s+=300) print $1,s,s+120+(s%80)}' "$ref.fai" >"$out/targets.bed"
awk 'BEGIN{OFS="\t"}{s=$2-50; if(s<0)s=0; print $1,s,$3+50}' "$out/targets.bed" >"$out/baits.bed"
{ cat "$out/ref.dict"; awk 'BEGIN{OFS="\t"}{print $1,$2+1,$3,"+","t"NR}' "$out/targets.bed"; } >"$out/targets.interval_list"
{ cat "$out/ref.dict"; awk 'BEGIN{OFS="\t"}{print $1,$2+1,$3,"+","b"NR}' "$out/baits.bed"; } >"$out/baits.interval_list"

# "wall peak_kB" of one command, its output to LOG.
timed() {
  local log=$1
  shift
  /usr/bin/time -f '%e %M' -o "$out/.time" "$@" >"$log" 2>&1 || { echo "failed: $* (see $log)" >&2; exit 1; }
  cat "$out/.time"
}

ours() { # BAM PREFIX
  timed "$out/$2.log" "$driver" -t "$threads" "${driver_args[@]}" -r "$ref" -i "$1" --algo AlignmentStat "$out/$2.aln.txt" \
    --algo MeanQualityByCycle "$out/$2.mq.txt" --algo QualDistribution "$out/$2.qd.txt" \
    --algo BaseDistributionByCycle "$out/$2.bd.txt" --algo QualityYield "$out/$2.qy.txt" \
    --algo GCBias --summary "$out/$2.gcs.txt" "$out/$2.gc.txt" --algo InsertSizeMetricAlgo "$out/$2.is.txt" \
    --algo HsMetricAlgo --targets_list "$out/targets.interval_list" --baits_list "$out/baits.bed" "$out/$2.hs.txt"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "library: $bam ($(du -h "$bam" | cut -f1)), threads $threads, driver options '${DRIVER_ARGS:-}', $runs runs; the machine may be shared" >&2

: >"$out/ours.times"
: >"$out/stats.times"
for ((i = 0; i < runs; i++)); do
  ours "$bam" ours >>"$out/ours.times"
  timed "$out/stats.out" samtools stats -@ "$threads" "$bam" >>"$out/stats.times"
done
cp "$out/stats.out" "$out/samtools.stats"

pic_sum=0
: >"$out/picard.times"
pic() { # NAME TOOL ARGS...
  local name=$1
  shift
  local t
  t=$(timed "$out/picard.$name.log" "$picard" "$@" I="$bam" VALIDATION_STRINGENCY=SILENT)
  echo "$name $t" >>"$out/picard.times"
}
pic aln CollectAlignmentSummaryMetrics O="$out/picard.aln.txt" R="$out/ref.fa"
pic mq MeanQualityByCycle O="$out/picard.mq.txt" CHART="$out/picard.mq.pdf" PF_READS_ONLY=true
pic qd QualityScoreDistribution O="$out/picard.qd.txt" CHART="$out/picard.qd.pdf" PF_READS_ONLY=true
pic bd CollectBaseDistributionByCycle O="$out/picard.bd.txt" CHART="$out/picard.bd.pdf"
pic qy CollectQualityYieldMetrics O="$out/picard.qy.txt"
pic gc CollectGcBiasMetrics O="$out/picard.gc.txt" S="$out/picard.gcs.txt" CHART="$out/picard.gc.pdf" R="$out/ref.fa"
pic is CollectInsertSizeMetrics O="$out/picard.is.txt" H="$out/picard.is.pdf"
pic hs CollectHsMetrics O="$out/picard.hs.txt" R="$out/ref.fa" BI="$out/baits.interval_list" TI="$out/targets.interval_list"

# Twice the input: the library merged with itself.
double="$out/double.bam"
if [ ! -s "$double.bai" ]; then
  samtools merge -f -@ "$threads" -o "$double" "$bam" "$bam"
  samtools index "$double"
fi
: >"$out/double.times"
: >"$out/double.times.1"
for ((i = 0; i < runs; i++)); do
  ours "$bam" ours1 >>"$out/double.times.1"
  ours "$double" ours2 >>"$out/double.times"
done

ours_wall=$(cut -d' ' -f1 "$out/ours.times" | median)
ours_peak=$(cut -d' ' -f2 "$out/ours.times" | median)
stats_wall=$(cut -d' ' -f1 "$out/stats.times" | median)
stats_peak=$(cut -d' ' -f2 "$out/stats.times" | median)
pic_sum=$(awk '{s += $2} END {print s}' "$out/picard.times")
one_wall=$(cut -d' ' -f1 "$out/double.times.1" | median)
two_wall=$(cut -d' ' -f1 "$out/double.times" | median)

printf '\n%-34s %10s %12s\n' "run" "wall s" "peak MB"
printf '%-34s %10s %12.0f\n' "driver, eight algos, -t $threads" "$ours_wall" "$(echo "$ours_peak / 1024" | bc -l)"
printf '%-34s %10s %12.0f\n' "samtools stats -@ $threads" "$stats_wall" "$(echo "$stats_peak / 1024" | bc -l)"
while read -r name wall peak; do
  printf '%-34s %10s %12.0f\n' "picard $name" "$wall" "$(echo "$peak / 1024" | bc -l)"
done <"$out/picard.times"
printf '%-34s %10s\n' "picard, sum of the eight" "$pic_sum"
printf '%-34s %10s\n' "driver on 1x input (paired run)" "$one_wall"
printf '%-34s %10s\n' "driver on 2x input" "$two_wall"
printf '\ndriver / picard sum: %.3f (target <= 0.1)\n' "$(echo "$ours_wall / $pic_sum" | bc -l)"
printf 'driver / samtools stats: %.3f (target <= 1)\n' "$(echo "$ours_wall / $stats_wall" | bc -l)"
printf '2x input / 1x input: %.3f (target <= 2.2)\n\n' "$(echo "$two_wall / $one_wall" | bc -l)"

python3 "$root/bench/metrics/metrics_check.py" "$out/ours" "$out/picard" "$out/samtools.stats" || true
python3 "$root/bench/metrics/library_metrics_check.py" "$out/ours" "$out/picard" "$out/samtools.stats" || true
echo "outputs in $out" >&2
