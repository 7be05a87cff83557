#!/usr/bin/env bash
# Sets up the machine, builds the driver and runs the germline pipeline on the
# bundled example data: duplicate marking, read and coverage metrics, base
# quality recalibration and variant calling. Outputs go to $EXAMPLE_OUT (a new
# temporary folder by default), each pass's log beside them as NAME.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=steps.sh
. "$root/scripts/steps.sh"
step "installing packages (scripts/setup.sh)" bash "$root/scripts/setup.sh"
build_step --target driver
driver=${BUILD_DIR:-$root/build}/driver
ex=$root/examples

echo "== example data in $ex: contigs $(awk '{printf "%s%s (%d bp)", (NR > 1 ? ", " : ""), $1, $2}' "$ex/ref.fa.fai")," \
  "$(samtools view -c "$ex/sample.bam") reads of sample $(samtools samples "$ex/sample.bam" | cut -f 1)" \
  "in lanes $(samtools view -H "$ex/sample.bam" | awk -F'\t' '$1=="@RG"{sub("ID:","",$2); printf "%s%s", n++ ? ", " : "", $2}')," \
  "$(bcftools view -H "$ex/truth.vcf.gz" | wc -l) planted variants in truth.vcf.gz"

out=${EXAMPLE_OUT:-$(mktemp -d)}
mkdir -p "$out"
cd "$out"
# A failed pass shows the end of its log, the newest one.
trap 'echo "example.sh: failed; end of the newest log in $out:" >&2; tail -n 3 "$(ls -t -- *.log | head -n 1)" >&2' ERR
# The value under COLUMN in the first row of the table of a metrics FILE.
metric() { awk -F'\t' -v c="$2" 'k { print $k; exit } { for (i = 1; i <= NF; i++) if ($i == c) k = i }' "$1"; }

echo "== germline pipeline with $("$driver" --version), outputs in $out"
echo "-- LocusCollector: the score file Dedup reads"
"$driver" -t 8 -i "$ex/sample.L1.bam" -i "$ex/sample.L2.bam" --algo LocusCollector score.vcf.gz 2>locus.log
echo "  score.vcf.gz: $(bcftools view -H score.vcf.gz | wc -l) lines (possible duplicates whose mates lie 600 bases or more away)"

echo "-- Dedup: both lanes merged into one BAM, duplicates flagged"
"$driver" -t 8 -i "$ex/sample.L1.bam" -i "$ex/sample.L2.bam" \
  --algo Dedup --score_info score.vcf.gz --metrics dedup_metrics.txt deduped.bam 2>dedup.log
echo "  deduped.bam: $(samtools view -c -f 0x400 deduped.bam) of $(samtools view -c deduped.bam) reads flagged duplicate;" \
  "dedup_metrics.txt: $(metric dedup_metrics.txt READ_PAIR_DUPLICATES) duplicate pairs," \
  "$(metric dedup_metrics.txt PERCENT_DUPLICATION | awk '{printf "%.2f%%", 100 * $1}') duplication"

echo "-- read metrics and depth of coverage, in one pass"
"$driver" -t 8 -r "$ex/ref.fa" -i deduped.bam \
  --algo AlignmentStat aln_metrics.txt \
  --algo InsertSizeMetricAlgo is_metrics.txt \
  --algo MeanQualityByCycle mq_metrics.txt \
  --algo QualDistribution qd_metrics.txt \
  --algo GCBias --summary gc_summary.txt gc_metrics.txt \
  --algo CoverageMetrics coverage 2>metrics.log
echo "  aligned $(metric aln_metrics.txt PCT_PF_READS_ALIGNED | awk '{printf "%.1f%%", 100 * $1}') of reads," \
  "median insert $(metric is_metrics.txt MEDIAN_INSERT_SIZE | awk '{printf "%d", $1}')," \
  "mean base quality $(awk -F'\t' '$1 ~ /^[0-9]+$/ { n += $2; s += $1 * $2 } END { printf "%.1f", s / n }' qd_metrics.txt)," \
  "AT/GC dropout $(printf '%.2f/%.2f' "$(metric gc_summary.txt AT_DROPOUT)" "$(metric gc_summary.txt GC_DROPOUT)")," \
  "mean depth $(metric coverage.sample_summary mean) ($(metric coverage.sample_summary %_bases_above_15)% of bases above 15)"

echo "-- QualCal: recalibration table, the planted variants as known sites"
"$driver" -t 8 -r "$ex/ref.fa" -i deduped.bam --algo QualCal -k "$ex/truth.vcf.gz" recal.table 2>qualcal.log
echo "  recal.table: $(awk -F'\t' '/RecalTable0/ { t = 1; next } t && NF < 6 { exit }
  t && $2 == "M" { printf "%sread group %s reported Q%.1f, empirical Q%.1f", sep, $1, $4, $3; sep = "; " }' recal.table)"

echo "-- Devivazuzo: SNPs and indels from the recalibrated reads (-q); --algo Halvane is the model-assisted alternative"
"$driver" -t 8 -r "$ex/ref.fa" -i deduped.bam -q recal.table --algo Devivazuzo sample.vcf.gz 2>call.log
# Both sides split and left-aligned, so that equal variants compare equal.
variants() { bcftools norm -f "$ex/ref.fa" -m -any "$1" 2>/dev/null | bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' | sort; }
echo "  sample.vcf.gz: $(bcftools view -H sample.vcf.gz | wc -l) records;" \
  "$(comm -12 <(variants "$ex/truth.vcf.gz") <(variants sample.vcf.gz) | wc -l) of the" \
  "$(variants "$ex/truth.vcf.gz" | wc -l) planted variants found"
