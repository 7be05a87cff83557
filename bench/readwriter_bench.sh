#!/usr/bin/env bash
# ReadWriter against samtools merge at the same thread count, on two inputs
# made by repeating the example lanes with renamed reads (COPIES x 30,302
# reads per lane; the default gives about 3 million reads in all). The
# example genome is only 300 kb, so shards of 20 kb give the walkers as many
# shards per thread as the default size does on a human genome.
#   bash bench/readwriter_bench.sh [threads] [copies] [shard size]
# Honours BUILD_DIR (default build/) and BENCH_DIR (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
threads=${1:-8}
copies=${2:-50}
shard=${3:-20000}
driver=${BUILD_DIR:-$root/build}/driver
ex=$root/examples
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"

for lane in L1 L2; do
  big=$work/big.$lane.bam
  [ -s "$big" ] && continue
  echo "making $big ($copies copies of $lane)" >&2
  { samtools view -H "$ex/sample.$lane.bam"
    for ((k = 0; k < copies; k++)); do
      samtools view "$ex/sample.$lane.bam" | awk -v k="$k" 'BEGIN{OFS="\t"} {$1 = $1 "_" k; print}'
    done
  } | samtools sort -@ "$threads" -m 512M -o "$big" - 2>/dev/null
  samtools index "$big"
done
echo "reads: $(($(samtools idxstats "$work/big.L1.bam" | awk '{s += $3 + $4} END {print s}') + \
  $(samtools idxstats "$work/big.L2.bam" | awk '{s += $3 + $4} END {print s}')))" >&2

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }

rm -f "$work"/out.*
ours=$(seconds "$driver" -t "$threads" --traverse_param "$shard" -r "$ex/ref.fa" -i "$work/big.L1.bam" \
  -i "$work/big.L2.bam" --algo ReadWriter "$work/out.driver.bam")
# The same run on one copy of the lanes: start-up and shut-down cost.
base=$(seconds "$driver" -t "$threads" --traverse_param "$shard" -r "$ex/ref.fa" -i "$ex/sample.L1.bam" \
  -i "$ex/sample.L2.bam" --algo ReadWriter "$work/out.small.bam")
theirs=$(seconds samtools merge -@ "$threads" -f --write-index -o "$work/out.samtools.bam" \
  "$work/big.L1.bam" "$work/big.L2.bam")
samtools quickcheck "$work/out.driver.bam" "$work/out.samtools.bam"
echo "threads $threads: driver ReadWriter ${ours}s (${base}s on the plain example lanes)," \
  "samtools merge ${theirs}s, ratio (samtools/driver) $(echo "scale=2; $theirs / $ours" | bc)"
