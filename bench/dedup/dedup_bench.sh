#!/usr/bin/env bash
# The score pass against a plain copy of the reads, then both passes against
# the other duplicate markers (see the end). LocusCollector and
# ReadWriter on the same BAM at the same thread count, run in turns
# (L R L R ...), wall seconds and peak memory from GNU time; the best and
# the median of the runs are printed with the ratio of the medians.
#
#   bash bench/dedup/dedup_bench.sh IN.bam [THREADS] [RUNS]
#
# Honours BUILD_DIR (default build/) and BENCH_DIR (default a new temp folder).
# The library of bench/common/make_dup_library.sh is the intended input.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bam=$1
threads=${2:-8}
runs=${3:-5}
driver=${BUILD_DIR:-$root/build}/driver
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
command -v /usr/bin/time >/dev/null || { echo "missing GNU time (Debian package time)" >&2; exit 1; }

measure() { # label, command...: appends "seconds kB" to $work/<label>.txt
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/one.txt" "$@" >/dev/null 2>&1
  cat "$work/one.txt" >> "$work/$label.txt"
}
rm -f "$work/lc.txt" "$work/rw.txt"
# One untimed run of each first, so that both start from a warm page cache.
"$driver" -t "$threads" -i "$bam" --algo LocusCollector "$work/score.vcf.gz" >/dev/null 2>&1
"$driver" -t "$threads" -i "$bam" --algo ReadWriter "$work/copy.bam" >/dev/null 2>&1
for ((i = 0; i < runs; i++)); do
  measure lc "$driver" -t "$threads" -i "$bam" --algo LocusCollector "$work/score.vcf.gz"
  measure rw "$driver" -t "$threads" -i "$bam" --algo ReadWriter "$work/copy.bam"
done
stats() { # file -> "best median peakMB"
  sort -n "$1" | awk '{t[NR] = $1; if ($2 > m) m = $2} END {printf "%.2f %.2f %d\n", t[1], t[int((NR + 1) / 2)], m / 1024}'
}
read -r lb lm lp < <(stats "$work/lc.txt")
read -r rb rm rp < <(stats "$work/rw.txt")
pairs=$(samtools idxstats "$bam" | awk '{s += $3 + $4} END {print s / 2}')
echo "input: $bam ($pairs pairs), threads $threads, $runs runs each"
echo "LocusCollector: best ${lb}s, median ${lm}s, peak ${lp} MB; score lines: $(gzip -dc "$work/score.vcf.gz" | grep -vc '^#')"
echo "ReadWriter:     best ${rb}s, median ${rm}s, peak ${rp} MB"
echo "ratio of medians (LocusCollector / ReadWriter): $(echo "scale=3; $lm / $rm" | bc)"

# Both passes against the other duplicate markers, in turns, the same
# thread count: wall seconds and peak memory per run, then best, median and
# the ratio of our median to each tool's. MARKERS_RUNS (default 1) runs of
# each; SKIP_MARKERS=1 leaves this out (picard alone takes minutes).
if [ -z "${SKIP_MARKERS:-}" ]; then
  mruns=${MARKERS_RUNS:-1}
  ours() {
    "$driver" -t "$threads" -i "$bam" --algo LocusCollector "$work/s.vcf.gz" &&
      "$driver" -t "$threads" -i "$bam" --algo Dedup --score_info "$work/s.vcf.gz" --metrics "$work/m.txt" "$work/d.bam"
  }
  samtools_markdup() {
    samtools collate -@ "$threads" -O -u "$bam" "$work/collate" | samtools fixmate -@ "$threads" -m -u - - |
      samtools sort -@ "$threads" -u - | samtools markdup -@ "$threads" - "$work/smd.bam"
  }
  samblaster_run() {
    samtools collate -@ "$threads" -O "$bam" "$work/collate2" | samtools view -h - | samblaster |
      samtools view -b -o "$work/sbl.bam" -
  }
  tools=(ours sambamba picard samtools bammarkduplicates samblaster)
  for t in "${tools[@]}"; do rm -f "$work/t_$t.txt"; done
  for ((i = 0; i < mruns; i++)); do
    for t in "${tools[@]}"; do
      case $t in
        ours) measure t_ours bash -c "$(declare -f ours); driver='$driver' threads=$threads bam='$bam' work='$work' ours" ;;
        sambamba) measure t_sambamba sambamba markdup -t "$threads" "$bam" "$work/sb.bam" ;;
        picard) measure t_picard PicardCommandLine MarkDuplicates I="$bam" O="$work/pc.bam" M="$work/pc.txt" \
          OPTICAL_DUPLICATE_PIXEL_DISTANCE=100 VALIDATION_STRINGENCY=SILENT QUIET=true ;;
        samtools) measure t_samtools bash -c "$(declare -f samtools_markdup); threads=$threads bam='$bam' work='$work' samtools_markdup" ;;
        bammarkduplicates) measure t_bammarkduplicates bammarkduplicates I="$bam" O="$work/bmd.bam" \
          markthreads="$threads" tmpfile="$work/bmdtmp" ;;
        samblaster) measure t_samblaster bash -c "$(declare -f samblaster_run); threads=$threads bam='$bam' work='$work' samblaster_run" ;;
      esac
    done
  done
  read -r ob om op < <(stats "$work/t_ours.txt")
  echo "marking, $mruns run(s) each at $threads threads (best, median seconds; peak MB; our median / its median):"
  for t in "${tools[@]}"; do
    read -r b m p < <(stats "$work/t_$t.txt")
    printf "  %-18s %8s %8s %8s  %s\n" "$t" "$b" "$m" "$p" "$(echo "scale=3; $om / $m" | bc)"
  done
fi
