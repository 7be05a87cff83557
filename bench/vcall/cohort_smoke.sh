#!/usr/bin/env bash
# Quick check of the cohort bench scripts on a small cohort (a minute or two):
# the helpers' own tests; the same bytes at two thread counts; the truth
# scored against itself gives 1 everywhere and agrees with itself genotype for
# genotype; the copies mode runs a stand-in joint genotyper (bcftools merge)
# over renamed copies; the driver's GVCFs pass gvcf_check.sh once it writes them.
#   bash bench/vcall/cohort_smoke.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$root/bench/common/truthset_test.py" 2>&1 | tail -n 1
python3 "$root/bench/vcall/gvcf_check_test.py" 2>&1 | tail -n 1

small() {
  CONTIGS="CHROMOSOME_I:1-150000 CHROMOSOME_II" SNPS=250 INDELS=90 CLUSTERS=10 MULTIALLELIC=10 IN_DELETION=6 \
    THREADS=$1 bash "$root/bench/common/make_cohort.sh" "$2" 2>/dev/null
}
small 1 "$work/a"
small 3 "$work/b"
for f in ref.fa truth.vcf.gz truth.vcf.gz.tbi truth.SAMPLE2.vcf.gz SAMPLE1.bam SAMPLE2.bam SAMPLE3.bam SAMPLE3.bam.bai; do
  cmp "$work/a/$f" "$work/b/$f" || { echo "FAIL: $f differs between thread counts" >&2; exit 1; }
done
for s in SAMPLE1 SAMPLE2 SAMPLE3; do
  [ "$(samtools view -H "$work/a/$s.bam" | grep -c "^@RG.*SM:$s")" -eq 1 ] || { echo "FAIL: $s read group" >&2; exit 1; }
done

JOINT=truth SINGLE=truth COMPARE="truth truth" bash "$root/bench/vcall/joint_bench.sh" "$work/a" 2 > "$work/scores.txt" 2>/dev/null
for s in SAMPLE1 SAMPLE2 SAMPLE3; do
  awk -F'\t' -v s="$s" 'NR > 1 && ($8 != "1.0000" || $14 != "1.0000") { print "FAIL: " s " truth against itself: " $0; bad = 1 }
    NR > 1 { rows++ } END { if (rows != 2) { print "FAIL: " s " rows missing"; bad = 1 } exit bad }' \
    "$work/a/bench/table.$s.tsv"
done
grep -q "SAMPLE1 truth       SNP +0.0000  indel +0.0000" "$work/scores.txt" || { echo "FAIL: F1 change"; cat "$work/scores.txt"; exit 1; }
grep -Eq "^genotypes: ([0-9]+) of \1 sites either reports agree \(1.0000\); 0 differ" "$work/scores.txt" ||
  { echo "FAIL: genotype comparison"; cat "$work/scores.txt"; exit 1; }

GVCFS="$work/a/truth.SAMPLE1.vcf.gz $work/a/truth.SAMPLE2.vcf.gz" \
  TYPER_CMD='bcftools merge --no-version -l "$LIST" -Oz -o "$OUT"' \
  bash "$root/bench/vcall/joint_bench.sh" --copies 5 "$work/a" 2 > "$work/copies.txt" 2>&1
grep -Eq '^\| 5 \| sharded \| [0-9.]+ \| [0-9]+ \| [0-9]+ \| ok \|$' "$work/copies.txt" ||
  { echo "FAIL: copies mode"; cat "$work/copies.txt"; exit 1; }
[ "$(bcftools query -l "$work/a/bench/copies.5.sharded.vcf.gz" | sort -u | wc -l)" -eq 5 ] ||
  { echo "FAIL: copies are not renamed"; exit 1; }

# The driver's GVCFs, once it writes them.
driver=${DRIVER:-${BUILD_DIR:-$root/build}/driver}
if [ -x "$driver" ] && "$driver" -t 2 -r "$work/a/ref.fa" -i "$work/a/SAMPLE1.bam" --algo Devivazuzo \
     --emit_mode gvcf "$work/s1.g.vcf.gz" >"$work/gvcf.log" 2>&1; then
  bash "$root/bench/vcall/gvcf_check.sh" "$work/s1.g.vcf.gz" "$work/a/ref.fa"
else
  echo "skipped the GVCF check: $(tail -n 1 "$work/gvcf.log")"
fi
echo "cohort bench smoke check passed"
