#!/usr/bin/env bash
# UMI-aware duplicate marking end to end: simulates a UMI library
# (bench/umi/umi_sim.py, plain XR values with injected UMI errors), aligns it
# with bwa mem, runs the consensus score pass and consensus Dedup, and
# non-consensus UMI Dedup, then checks against the simulation's truth:
# molecules of 2+ pairs with exactly one consensus record per end,
# consensus bases equal to the source, samtools stats error rates of input
# and consensus output, samtools quickcheck and index, the same output at
# 1 and 8 threads, and per-class counts of the marking. Prints "key value"
# lines and the wall times of the passes.
#
# The library covers chrB of examples/ref.fa alone (100 kb), so that 200,000
# molecules give the deep sites (1000 reads) that training looks for.
#
# SCORE_OPTIONS go to the consensus score pass (for example
# "--umi_min_reads 3"); with umi_min_reads N the family check covers
# molecules of N or more pairs. UMI_SIM_OPTIONS (environment) go to the
# simulator, for example "--indel-rate 0.05" for indel-model training. An
# existing WORK_DIR/aln.bam is reused.
#
# usage: bash bench/umi/umi_dedup_check.sh [BUILD_DIR] [MOLECULES] [WORK_DIR] [FORM] [SCORE_OPTIONS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
molecules=${2:-200000}
work=${3:-}
form=${4:-plain}
score_options=${5:-}
min_pairs=$(echo "$score_options" | sed -n 's/.*--umi_min_reads \([0-9]*\).*/\1/p')
min_pairs=${min_pairs:-2}
[ "$min_pairs" -lt 2 ] && min_pairs=2
driver=$build/driver
py=/usr/bin/python3
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
ref=$work/ref.fa

if [ ! -s "$work/aln.bam" ]; then
  samtools faidx "$root/examples/ref.fa" chrB >"$ref"
  samtools faidx "$ref"
  bwa index "$ref" 2>/dev/null
  "$py" "$root/bench/umi/umi_sim.py" simulate --ref "$ref" --out "$work/sim" --molecules "$molecules" --form "$form" \
    --seed 67 ${UMI_SIM_OPTIONS:-} >/dev/null
  samtools sort -n -@ 2 -o "$work/byname.bam" "$work/sim.bam" 2>/dev/null
  samtools fastq -T XR -1 "$work/r1.fq" -2 "$work/r2.fq" -0 /dev/null -s /dev/null "$work/byname.bam" 2>/dev/null
  bwa mem -t 3 -C -R '@RG\tID:umi\tSM:umi_sim\tLB:umi_lib' "$ref" "$work/r1.fq" "$work/r2.fq" 2>/dev/null |
    samtools sort -@ 2 -o "$work/aln.bam" - 2>/dev/null
  samtools index "$work/aln.bam"
  rm -f "$work/byname.bam" "$work/r1.fq" "$work/r2.fq"
fi
echo "pairs $(($(samtools view -c -F 0x900 "$work/aln.bam") / 2))"

timed() { # label, command...: the command's wall time and peak memory
  local label=$1
  shift
  /usr/bin/time -f "$label wall %e s peak %M KB" "$@" 2>"$work/$label.log" || {
    cat "$work/$label.log"
    exit 1
  }
  tail -1 "$work/$label.log"
}

timed score8 "$driver" -t 8 -r "$ref" -i "$work/aln.bam" --algo LocusCollector --consensus --umi_tag XR \
  $score_options "$work/score8.vcf.gz"
"$driver" -t 1 -r "$ref" -i "$work/aln.bam" --algo LocusCollector --consensus --umi_tag XR \
  $score_options "$work/score1.vcf.gz" 2>/dev/null
same_header=no
[ "$(zgrep '^##' "$work/score1.vcf.gz" | md5sum)" = "$(zgrep '^##' "$work/score8.vcf.gz" | md5sum)" ] && same_header=yes
echo "score_header_same_t1_t8 $same_header"
echo "score_model_lines $(zgrep -c '^##consensus_mod_' "$work/score8.vcf.gz" || true)"
zgrep '^##umi_options' "$work/score8.vcf.gz" || true

timed dedup8 "$driver" -t 8 -r "$ref" -i "$work/aln.bam" --algo Dedup --score_info "$work/score8.vcf.gz" \
  "$work/cons8.bam"
grep -h "Dedup is in" "$work/dedup8.log" || true
"$driver" -t 1 -r "$ref" -i "$work/aln.bam" --algo Dedup --score_info "$work/score8.vcf.gz" "$work/cons1.bam" \
  2>/dev/null
same=no
[ "$(samtools view "$work/cons1.bam" | md5sum)" = "$(samtools view "$work/cons8.bam" | md5sum)" ] && same=yes
echo "consensus_same_t1_t8 $same"
samtools quickcheck "$work/cons8.bam" && echo "quickcheck ok"
samtools index "$work/cons8.bam" "$work/check.bai" && echo "index ok"
"$py" "$root/bench/umi/umi_dedup_check.py" consensus --truth "$work/sim.truth.tsv" --bam "$work/cons8.bam" --ref "$ref" \
  --min-pairs "$min_pairs"
# samtools stats counts mismatches from NM, which consensus records do not
# carry: calmd fills it in (for the input too, alike).
samtools view -b -F 0x400 "$work/cons8.bam" | samtools calmd -b - "$ref" >"$work/cons_only.bam" 2>/dev/null
samtools calmd -b "$work/aln.bam" "$ref" >"$work/aln_md.bam" 2>/dev/null
rate() { samtools stats -r "$ref" "$1" 2>/dev/null | awk -F'\t' '$2 == "error rate:" { print $3 }'; }
echo "input_error_rate $(rate "$work/aln_md.bam")"
echo "consensus_error_rate $(rate "$work/cons_only.bam")"
echo "consensus_records $(samtools view -c "$work/cons_only.bam")"
echo "consensus_records_with_BI_BD $(samtools view "$work/cons_only.bam" | grep -c $'\tBI:Z:.*\tBD:Z:\|\tBD:Z:.*\tBI:Z:' || true)"

# Non-consensus UMI mode: a score file with the UMI options only.
timed scoreumi "$driver" -t 8 -i "$work/aln.bam" --algo LocusCollector --umi_tag XR "$work/umi.vcf.gz"
timed dedupumi "$driver" -t 8 -i "$work/aln.bam" --algo Dedup --score_info "$work/umi.vcf.gz" "$work/marked.bam"
grep -h "Dedup is in" "$work/dedupumi.log" || true
"$py" "$root/bench/umi/umi_dedup_check.py" marking --truth "$work/sim.truth.tsv" --bam "$work/marked.bam"
echo "uptime $(uptime | sed 's/.*load average: //')"
