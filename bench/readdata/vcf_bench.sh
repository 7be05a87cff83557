#!/usr/bin/env bash
# bench_vcf write (per-shard parts joined by block copy, with its .tbi)
# against bcftools view -Oz plus bcftools index -t, at the same thread
# count, on a VCF of RECORDS records made by bench/common/make_vcf.sh; then bench_vcf
# index and sort against their bcftools counterparts, and bench_vcf scan
# (the cached reader walking every contig) against bcftools view -H.
#   bash bench/readdata/vcf_bench.sh [threads] [records]
# Honours BUILD_DIR (default build/) and BENCH_DIR (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
threads=${1:-8}
records=${2:-3000000}
bench=${BUILD_DIR:-$root/build}/bench/bench_vcf
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
in=$work/in.$records.vcf.gz
[ -s "$in" ] || { echo "making $in" >&2; bash "$root/bench/common/make_vcf.sh" "$records" "$in"; }

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }

rm -f "$work"/out.*
ours=$(seconds "$bench" write "$in" "$work/out.ours.vcf.gz" -t "$threads")
theirs=$(seconds bash -c "bcftools view --threads $threads -Oz -o '$work/out.bcftools.vcf.gz' '$in' &&
  bcftools index -t --threads $threads '$work/out.bcftools.vcf.gz'")
bgzip -t "$work/out.ours.vcf.gz"
[ -s "$work/out.ours.vcf.gz.tbi" ]
echo "threads $threads, $records records: bench_vcf write ${ours}s, bcftools view -Oz + index -t ${theirs}s," \
  "ratio (bcftools/ours) $(echo "scale=2; $theirs / $ours" | bc)"

# index: a compressed, indexed copy of the plain VCF, against bcftools view
# -Oz plus bcftools index -t (both on one thread).
plain=$work/in.$records.vcf
[ -s "$plain" ] || bgzip -dc "$in" > "$plain"
rm -f "$work"/idx.*
ours=$(seconds "$bench" index "$plain" "$work/idx.ours.vcf.gz")
theirs=$(seconds bash -c "bcftools view -Oz -o '$work/idx.bcftools.vcf.gz' '$plain' &&
  bcftools index -t '$work/idx.bcftools.vcf.gz'")
bgzip -t "$work/idx.ours.vcf.gz"
echo "$records records: bench_vcf index ${ours}s, bcftools view -Oz + index -t ${theirs}s," \
  "ratio (bcftools/ours) $(echo "scale=2; $theirs / $ours" | bc)"

# sort: shuffled records into a compressed, indexed output, against bcftools
# sort -Oz (one thread); ours also at the given thread count.
shuffled=$work/shuf.$records.vcf
[ -s "$shuffled" ] || { grep '^#' "$plain"; grep -v '^#' "$plain" | shuf --random-source=<(yes); } > "$shuffled"
mkdir -p "$work/tmp"
rm -f "$work"/sorted.*
ours1=$(seconds "$bench" sort "$work/sorted.ours1.vcf.gz" "$shuffled" -t 1 --tmp "$work/tmp")
oursN=$(seconds "$bench" sort "$work/sorted.oursN.vcf.gz" "$shuffled" -t "$threads" --tmp "$work/tmp")
theirs=$(seconds bcftools sort -Oz -T "$work/tmp" -o "$work/sorted.bcftools.vcf.gz" "$shuffled")
bgzip -t "$work/sorted.ours1.vcf.gz"
[ -z "$(ls -A "$work/tmp")" ] || echo "temporary files left in $work/tmp" >&2
echo "$records records: bench_vcf sort -t 1 ${ours1}s, -t $threads ${oursN}s, bcftools sort -Oz ${theirs}s," \
  "ratio at one thread (bcftools/ours) $(echo "scale=2; $theirs / $ours1" | bc)"

# bench_vcf query on a random walk (forward, backward, jumps below and
# beyond the skip gap) answers each region as bcftools view -H -r does
# (bcftools rewrites some numbers, so the first five columns are compared).
[ -s "$in.tbi" ] || tabix -p vcf "$in"
regions=$(awk 'BEGIN { srand(5); p = 1000000
  for (i = 0; i < 40; i++) { r = rand(); if (r < 0.2) p -= int(rand() * 300000); else if (r < 0.5) p += int(rand() * 1500);
    else p += 2000 + int(rand() * 400000); if (p < 1) p = 1; printf "chr2:%d-%d ", p, p + int(rand() * 20000) } }')
# shellcheck disable=SC2086
diff <("$bench" query "$in" $regions | cut -f1-5) \
  <(for r in $regions; do bcftools view -H -r "$r" "$in"; done | cut -f1-5) >/dev/null ||
  { echo "bench_vcf query differs from bcftools view -H -r" >&2; exit 1; }
echo "bench_vcf query: 40 walked regions answered as bcftools view -H -r"

# bench_vcf scan (every contig in 1 Mb windows through VCFCache clones, read
# through the .tbi) against bcftools view -H, at 1 and at N threads; both
# must see every record.
want=$(bcftools view -H "$in" | wc -l)
for t in 1 "$threads"; do
  got=$("$bench" scan "$in" -t "$t")
  [ "$got" = "records $want" ] || { echo "scan -t $t: $got, bcftools view -H: $want records" >&2; exit 1; }
  ours=$(seconds "$bench" scan "$in" -t "$t")
  theirs=$(seconds bcftools view -H --threads "$t" "$in")
  echo "threads $t, $records records: bench_vcf scan ${ours}s, bcftools view -H ${theirs}s," \
    "ratio (bcftools/ours) $(echo "scale=2; $theirs / $ours" | bc)"
done
