#!/usr/bin/env bash
# Variant-model speed: feature extraction against bcftools query reading the
# same INFO and FORMAT fields, and tree prediction at one thread.
#   bash bench/vmodel/vmodel_bench.sh BUILD_DIR [RECORDS] [RUNS]
# Defaults: 1,000,000 records, 3 runs of each command, taken in turns
# (PRED_ROWS sets the smaller prediction run, default 1,000,000);
# medians of CPU seconds (user + system) are printed. The predictions use a
# random model of 500 iterations x 4 classes x 21 leaves over 82 features;
# 1M and 2M rows repeat 100,000 random rows.
#   bash bench/vmodel/vmodel_bench.sh apply BUILD_DIR [RECORDS] [RUNS]
# makes the material of DNAModelApply and checks and times it
# (bench/vmodel/vmodel_apply_bench.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = apply ]; then shift; exec bash "$here/vmodel_apply_bench.sh" "$@"; fi
build=${1:?usage: vmodel_bench.sh BUILD_DIR [RECORDS] [RUNS]}
records=${2:-1000000}
runs=${3:-3}
rows=${PRED_ROWS:-1000000} # rows of the smaller prediction run
tool=$build/bench/bench_vmodel
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

bash "$here/../common/make_vcf.sh" "$records" "$tmp/in.vcf.gz"
python3 "$here/../common/make_gbdt_model.py" model "$tmp/model.txt"
python3 "$here/../common/make_gbdt_model.py" rows "$tmp/rows.csv"

# CPU seconds of one command, its output thrown away.
cpu() {
  /usr/bin/time -f "%U %S" -o "$tmp/t" "$@" > /dev/null 2> "$tmp/err" || { cat "$tmp/err"; exit 1; }
  awk '{ printf "%.3f\n", $1 + $2 }' "$tmp/t"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

fmt='%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%INFO/DP\t%INFO/AF[\t%GT\t%AD\t%DP\t%GQ]\n'
: > "$tmp/a"; : > "$tmp/b"; : > "$tmp/c"
for ((i = 0; i < runs; i++)); do
  cpu "$tool" features "$tmp/in.vcf.gz" -o /dev/null >> "$tmp/a"
  cpu "$tool" features "$tmp/in.vcf.gz" --no-print >> "$tmp/b"
  cpu bcftools query -s S1 -f "$fmt" "$tmp/in.vcf.gz" >> "$tmp/c"
done
a=$(median < "$tmp/a"); b=$(median < "$tmp/b"); c=$(median < "$tmp/c")
echo "features, $records records (median CPU s of $runs runs):"
echo "  bench_vmodel features (82 values printed)  $a  ratio $(awk -v x="$a" -v y="$c" 'BEGIN { printf "%.2f", x / y }')"
echo "  bench_vmodel features --no-print           $b  ratio $(awk -v x="$b" -v y="$c" 'BEGIN { printf "%.2f", x / y }')"
echo "  bcftools query (same INFO/FORMAT fields)   $c"

: > "$tmp/p1"; : > "$tmp/p2"
for ((i = 0; i < runs; i++)); do
  "$tool" predict "$tmp/model.txt" "$tmp/rows.csv" --rows "$rows" -o /dev/null 2>> "$tmp/p1"
  "$tool" predict "$tmp/model.txt" "$tmp/rows.csv" --rows $((2 * rows)) -o /dev/null 2>> "$tmp/p2"
done
p1=$(awk '/^predict/ { print $7 }' "$tmp/p1" | median)
p2=$(awk '/^predict/ { print $7 }' "$tmp/p2" | median)
echo "prediction, one thread, 2000 trees (median seconds of $runs runs):"
echo "  $rows rows  $p1 s  $(awk -v s="$p1" -v n="$rows" 'BEGIN { printf "%.0f", n / s }') rows/s"
echo "  $((2 * rows)) rows  $p2 s  $(awk -v s="$p2" -v n="$rows" 'BEGIN { printf "%.0f", 2 * n / s }') rows/s"
echo "  time ratio (2x rows / 1x rows)  $(awk -v x="$p2" -v y="$p1" 'BEGIN { printf "%.3f", x / y }')"
