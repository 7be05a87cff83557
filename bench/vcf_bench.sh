#!/usr/bin/env bash
# bench_vcf write (per-shard parts joined by block copy, with its .tbi)
# against bcftools view -Oz plus bcftools index -t, at the same thread
# count, on a VCF of RECORDS records made by make_vcf.sh.
#   bash bench/vcf_bench.sh [threads] [records]
# Honours BUILD_DIR (default build/) and BENCH_DIR (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
threads=${1:-8}
records=${2:-3000000}
bench=${BUILD_DIR:-$root/build}/bench/bench_vcf
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
in=$work/in.$records.vcf.gz
[ -s "$in" ] || { echo "making $in" >&2; bash "$root/bench/make_vcf.sh" "$records" "$in"; }

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }

rm -f "$work"/out.*
ours=$(seconds "$bench" write "$in" "$work/out.ours.vcf.gz" -t "$threads")
theirs=$(seconds bash -c "bcftools view --threads $threads -Oz -o '$work/out.bcftools.vcf.gz' '$in' &&
  bcftools index -t --threads $threads '$work/out.bcftools.vcf.gz'")
bgzip -t "$work/out.ours.vcf.gz"
[ -s "$work/out.ours.vcf.gz.tbi" ]
echo "threads $threads, $records records: bench_vcf write ${ours}s, bcftools view -Oz + index -t ${theirs}s," \
  "ratio (bcftools/ours) $(echo "scale=2; $theirs / $ours" | bc)"
