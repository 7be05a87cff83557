#!/usr/bin/env bash
# ReadWriter against samtools merge at the same thread count, on inputs made
# by repeating the example lanes with renamed reads (COPIES x 30,302 reads
# per lane; the default gives about 3 million reads in all over two inputs).
# The example genome is only 300 kb, so shards of 20 kb give the walkers as
# many shards per thread as the default size does on a human genome.
#   bash bench/rewrite/readwriter_bench.sh [threads] [copies] [shard size] [lanes]
# lanes: "L1 L2" (default, two inputs) or "L1" (one input; 66 copies make
# about 2 million reads). Honours BUILD_DIR (default build/) and BENCH_DIR
# (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
threads=${1:-8}
copies=${2:-50}
shard=${3:-20000}
lanes=${4:-L1 L2}
driver=${BUILD_DIR:-$root/build}/driver
ex=$root/examples
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"

inputs=()
total=0
for lane in $lanes; do
  big=$work/big.$lane.x$copies.bam
  inputs+=("$big")
  if [ ! -s "$big" ]; then
    echo "making $big ($copies copies of $lane)" >&2
    { samtools view -H "$ex/sample.$lane.bam"
      for ((k = 0; k < copies; k++)); do
        samtools view "$ex/sample.$lane.bam" | awk -v k="$k" 'BEGIN{OFS="\t"} {$1 = $1 "_" k; print}'
      done
    } | samtools sort -@ "$threads" -m 512M -o "$big" - 2>/dev/null
    samtools index "$big"
  fi
  total=$((total + $(samtools idxstats "$big" | awk '{s += $3 + $4} END {print s}')))
done
echo "reads: $total in ${#inputs[@]} input(s)" >&2

# Wall seconds and peak resident kB of one run.
measure() { /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>&1; cat "$work/time.txt"; }

rm -f "$work"/out.*
driver_inputs=()
small_inputs=()
for i in "${inputs[@]}"; do driver_inputs+=(-i "$i"); done
for lane in $lanes; do small_inputs+=(-i "$ex/sample.$lane.bam"); done
read -r ours ours_kb < <(measure "$driver" -t "$threads" --traverse_param "$shard" -r "$ex/ref.fa" \
  "${driver_inputs[@]}" --algo ReadWriter "$work/out.driver.bam")
# The same run on one copy of the lanes: start-up and shut-down cost.
read -r base _ < <(measure "$driver" -t "$threads" --traverse_param "$shard" -r "$ex/ref.fa" "${small_inputs[@]}" \
  --algo ReadWriter "$work/out.small.bam")
read -r theirs theirs_kb < <(measure samtools merge -@ "$threads" -f --write-index -o "$work/out.samtools.bam" \
  "${inputs[@]}")
samtools quickcheck "$work/out.driver.bam" "$work/out.samtools.bam"
echo "threads $threads: driver ReadWriter ${ours}s, peak $((ours_kb / 1024)) MB (${base}s on the plain example lanes)," \
  "samtools merge ${theirs}s, peak $((theirs_kb / 1024)) MB, ratio (driver/samtools) $(echo "scale=2; $ours / $theirs" | bc)"
