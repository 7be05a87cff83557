#!/usr/bin/env bash
# Encoding CRAM: driver ReadWriter (BAM in, CRAM with .crai out) against
# samtools view -C plus samtools index at the same thread count, on a BAM of
# the example lane repeated with renamed reads (COPIES x 30,302 reads; the
# default gives about 2 million). Prints the time and size ratios.
#   bash bench/readdata/cram_write_bench.sh [threads] [copies] [shard size] [cram write options]
# Honours BUILD_DIR (default build/) and BENCH_DIR (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
threads=${1:-8}
copies=${2:-66}
shard=${3:-}
opts=${4:-}
driver=${BUILD_DIR:-$root/build}/driver
ex=$root/examples
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"

bam=$work/big.L1.x$copies.bam
if [ ! -s "$bam" ]; then
  echo "making $bam ($copies copies of L1)" >&2
  { samtools view -H "$ex/sample.L1.bam"
    for ((k = 0; k < copies; k++)); do
      samtools view "$ex/sample.L1.bam" | awk -v k="$k" 'BEGIN{OFS="\t"} {$1 = $1 "_" k; print}'
    done
  } | samtools sort -@ "$threads" -m 512M -o "$bam" - 2>/dev/null
  samtools index "$bam"
fi
echo "reads: $(samtools idxstats "$bam" | awk '{s += $3 + $4} END {print s}') in $bam" >&2

# Wall seconds and peak resident kB of one run.
measure() { /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>&1; cat "$work/time.txt"; }

rm -f "$work"/out.*
args=(-t "$threads" -r "$ex/ref.fa" -i "$bam")
[ -n "$shard" ] && args+=(--traverse_param "$shard")
algo=(--algo ReadWriter)
[ -n "$opts" ] && algo+=(--cram_write_options "$opts")
read -r ours ours_kb < <(measure "$driver" "${args[@]}" "${algo[@]}" "$work/out.driver.cram")
read -r theirs theirs_kb < <(measure bash -c "samtools view -@ $threads -C -T '$ex/ref.fa' -o '$work/out.samtools.cram' '$bam' && samtools index -@ $threads '$work/out.samtools.cram'")
samtools quickcheck "$work/out.driver.cram" "$work/out.samtools.cram"
ours_size=$(stat -c %s "$work/out.driver.cram")
theirs_size=$(stat -c %s "$work/out.samtools.cram")
echo "threads $threads: driver ReadWriter ${ours}s, peak $((ours_kb / 1024)) MB, $ours_size bytes;" \
  "samtools view -C + index ${theirs}s, peak $((theirs_kb / 1024)) MB, $theirs_size bytes;" \
  "time ratio (driver/samtools) $(echo "scale=2; $ours / $theirs" | bc)," \
  "size ratio $(echo "scale=3; $ours_size / $theirs_size" | bc)"
