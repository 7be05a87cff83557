#!/usr/bin/env bash
# Decoding CRAM: driver ReadWriter (CRAM in, BAM out) against samtools view
# -b at the same thread count, on a CRAM of the example lane repeated with
# renamed reads (COPIES x 30,302 reads; the default gives about 2 million).
#   bash bench/cram_read_bench.sh [threads] [copies] [shard size] [cram options]
# cram options: samtools' -O cram options (default version=3.0). Honours
# BUILD_DIR (default build/) and BENCH_DIR (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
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

# Wall seconds and peak resident kB of one run.
measure() { /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>&1; cat "$work/time.txt"; }

rm -f "$work"/out.*
read -r ours ours_kb < <(measure "$driver" -t "$threads" --traverse_param "$shard" -r "$ex/ref.fa" -i "$cram" \
  --algo ReadWriter "$work/out.driver.bam")
read -r theirs theirs_kb < <(measure samtools view -@ "$threads" -T "$ex/ref.fa" -b -o "$work/out.samtools.bam" "$cram")
samtools quickcheck "$work/out.driver.bam" "$work/out.samtools.bam"
echo "threads $threads: driver ReadWriter ${ours}s, peak $((ours_kb / 1024)) MB;" \
  "samtools view -b ${theirs}s, peak $((theirs_kb / 1024)) MB; ratio (driver/samtools) $(echo "scale=2; $ours / $theirs" | bc)"
