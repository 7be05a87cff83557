#!/usr/bin/env bash
# Base quality recalibration against ReadWriter on the inputs of
# bench/rewrite/readwriter_bench.sh (COPIES x 30,302 reads per lane, about 3 million reads
# by default), each pair run in turns with farm-bench (median of RUNS):
#   1. QualCal (known sites: the planted variants) / ReadWriter, same BAMs;
#   2. ReadWriter -q / ReadWriter, and the same with indel=false (no BI/BD);
#   3. Devivazuzo -q / Devivazuzo on the plain example lanes;
#   4. QualCal on twice the reads / QualCal (the time of 2x input);
# and QualCal's peak memory. Tables and outputs are checked once first.
#   bash bench/qcal/qcal_bench.sh [threads] [copies] [runs]
# Honours BUILD_DIR (default build/) and BENCH_DIR (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
threads=${1:-8}
copies=${2:-50}
runs=${3:-3}
driver=${BUILD_DIR:-$root/build}/driver
ex=$root/examples
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"

# Inputs: the lanes repeated with renamed reads, as bench/rewrite/readwriter_bench.sh makes them.
make_input() { # lane copies
  local big=$work/big.$1.x$2.bam
  if [ ! -s "$big" ]; then
    echo "making $big ($2 copies of $1)" >&2
    { samtools view -H "$ex/sample.$1.bam"
      for ((k = 0; k < $2; k++)); do
        samtools view "$ex/sample.$1.bam" | awk -v k="$k" 'BEGIN{OFS="\t"} {$1 = $1 "_" k; print}'
      done
    } | samtools sort -@ "$threads" -m 512M -o "$big" - 2>/dev/null
    samtools index "$big"
  fi
  echo "$big"
}
one=()
two=()
for lane in L1 L2; do
  one+=(-i "$(make_input $lane "$copies")")
  two+=(-i "$(make_input $lane $((2 * copies)))")
done
common=(-t "$threads" --traverse_param 20000 -r "$ex/ref.fa")
known=(-k "$ex/truth.vcf.gz")

"$driver" "${common[@]}" "${one[@]}" --algo QualCal "${known[@]}" "$work/t.table" 2>/dev/null
"$driver" "${common[@]}" "${one[@]}" -q "$work/t.table" --algo ReadWriter "$work/q.bam" 2>/dev/null
samtools quickcheck "$work/q.bam"
echo "reads: $(samtools view -c "$work/q.bam")" >&2

bench() { # label, A..., --vs B
  echo "== $1" >&2
  shift
  farm-bench -n "$runs" --timeout 3600 "$@" 2>&1 | tail -n 12
}
bench "QualCal / ReadWriter" --vs "$driver ${common[*]} ${one[*]} --algo ReadWriter $work/rw.bam" -- \
  "$driver" "${common[@]}" "${one[@]}" --algo QualCal "${known[@]}" "$work/t1.table"
bench "ReadWriter -q / ReadWriter" --vs "$driver ${common[*]} ${one[*]} --algo ReadWriter $work/rw.bam" -- \
  "$driver" "${common[@]}" "${one[@]}" -q "$work/t.table" --algo ReadWriter "$work/q.bam"
bench "ReadWriter with QualCalFilter indel=false / ReadWriter" \
  --vs "$driver ${common[*]} ${one[*]} --algo ReadWriter $work/rw.bam" -- \
  "$driver" "${common[@]}" "${one[@]}" --read_filter "QualCalFilter,table=$work/t.table,indel=false" \
  --algo ReadWriter "$work/qn.bam"
"$driver" -t "$threads" -r "$ex/ref.fa" -i "$ex/sample.bam" --algo QualCal "${known[@]}" "$work/ex.table" 2>/dev/null
bench "Devivazuzo -q / Devivazuzo (example lanes)" \
  --vs "$driver -t $threads -r $ex/ref.fa -i $ex/sample.bam --algo Devivazuzo $work/d.vcf.gz" -- \
  "$driver" -t "$threads" -r "$ex/ref.fa" -i "$ex/sample.bam" -q "$work/ex.table" --algo Devivazuzo "$work/dq.vcf.gz"
bench "QualCal on 2x reads / QualCal" \
  --vs "$driver ${common[*]} ${one[*]} --algo QualCal ${known[*]} $work/t1.table" -- \
  "$driver" "${common[@]}" "${two[@]}" --algo QualCal "${known[@]}" "$work/t2.table"
