#!/usr/bin/env bash
# Quick check of the germline bench scripts on a small truth set (a few
# seconds): the helper's own tests; the same bytes at two thread counts; the
# truth scored against itself gives 1 everywhere; bcftools finds most SNPs.
#   bash bench/vcall/germline_smoke.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$root/bench/common/truthset_test.py" 2>&1 | tail -n 1

small() { LENGTH=120000 SNPS=400 INDELS=150 CLUSTERS=40 THREADS=$1 bash "$root/bench/common/make_truth_set.sh" "$2" 2>/dev/null; }
small 1 "$work/a"
small 3 "$work/b"
for f in ref.fa truth.vcf.gz truth.vcf.gz.tbi reads.bam reads.bam.bai; do
  cmp "$work/a/$f" "$work/b/$f" || { echo "FAIL: $f differs between thread counts" >&2; exit 1; }
done

CALLERS="truth bcftools" TSV=$work/table.tsv bash "$root/bench/vcall/germline_bench.sh" "$work/a" 2 2>/dev/null
# Columns: caller, wall s, then TP FP FN P R F1 for SNPs and for indels.
awk -F'\t' '
  $1 == "truth" && ($8 != "1.0000" || $14 != "1.0000") { print "FAIL: truth against itself: " $0; bad = 1 }
  $1 == "bcftools" && ($7 < 0.95 || $13 < 0.8) { print "FAIL: bcftools recall too low: " $0; bad = 1 }
  $1 == "truth" || $1 == "bcftools" { seen++ }
  END { if (seen != 2) { print "FAIL: rows missing"; bad = 1 } exit bad }' "$work/table.tsv"
echo "germline bench smoke check passed"
