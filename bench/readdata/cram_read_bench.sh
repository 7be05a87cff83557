#!/usr/bin/env bash
# Decoding CRAM: driver ReadWriter (CRAM in, BAM out) against samtools view
# -b at the same thread count, on a CRAM of the example lane repeated with
# renamed reads (COPIES x 30,302 reads; the default gives about 2 million).
#   bash bench/readdata/cram_read_bench.sh [threads] [copies] [shard size] [cram options]
# cram options: samtools' -O cram options (default version=3.0). Honours
# BUILD_DIR (default build/), BENCH_DIR (default a new temp folder) and RUNS
# (default 3: each side runs that many times, alternating, and the best wall
# time counts; CPU seconds, user + system, of that run are shown too, as they
# suffer less from a busy machine).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
threads=${1:-8}
copies=${2:-66}
shard=${3:-20000}
opts=${4:-version=3.0}
driver=${BUILD_DIR:-$root/build}/driver
ex=$root/examples
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"

tag=$(echo "$opts" | tr ',=' '__')
cram=$work/big.L1.x$copies.$tag.cram
if [ ! -s "$cram" ]; then
  echo "making $cram ($copies copies of L1, $opts)" >&2
  { samtools view -H "$ex/sample.L1.bam"
    for ((k = 0; k < copies; k++)); do
      samtools view "$ex/sample.L1.bam" | awk -v k="$k" 'BEGIN{OFS="\t"} {$1 = $1 "_" k; print}'
    done
  } | samtools sort -@ "$threads" -m 512M -O bam - 2>/dev/null |
    samtools view -@ "$threads" -T "$ex/ref.fa" -O "cram,$opts" -o "$cram" -
  samtools index "$cram"
fi
echo "reads: $(samtools idxstats "$cram" | awk '{s += $3 + $4} END {print s}') in $cram" >&2

# Wall seconds, peak resident kB and CPU seconds of one run.
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >/dev/null 2>&1
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$work/time.txt"
}

runs=${RUNS:-3}
best_ours=; best_theirs=
for ((r = 0; r < runs; r++)); do
  rm -f "$work"/out.*
  read -r w kb cpu < <(measure "$driver" -t "$threads" --traverse_param "$shard" -r "$ex/ref.fa" -i "$cram" \
    --algo ReadWriter "$work/out.driver.bam")
  if [ -z "$best_ours" ] || [ "$(echo "$w < $ours" | bc)" = 1 ]; then ours=$w ours_kb=$kb ours_cpu=$cpu best_ours=1; fi
  read -r w kb cpu < <(measure samtools view -@ "$threads" -T "$ex/ref.fa" -b -o "$work/out.samtools.bam" "$cram")
  if [ -z "$best_theirs" ] || [ "$(echo "$w < $theirs" | bc)" = 1 ]; then theirs=$w theirs_kb=$kb theirs_cpu=$cpu best_theirs=1; fi
done
samtools quickcheck "$work/out.driver.bam" "$work/out.samtools.bam"
echo "threads $threads, best of $runs (load $(cut -d' ' -f1 /proc/loadavg)): driver ReadWriter ${ours}s (CPU ${ours_cpu}s)," \
  "peak $((ours_kb / 1024)) MB; samtools view -b ${theirs}s (CPU ${theirs_cpu}s), peak $((theirs_kb / 1024)) MB;" \
  "ratio (driver/samtools) $(echo "scale=2; $ours / $theirs" | bc)"
