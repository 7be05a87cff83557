#!/usr/bin/env bash
# scripts/germline.smk on the example data, shards cutting a contig and
# taking a whole one, against the same recipe run once unsharded: the merged
# outputs must hold the same records.
# Usage: germline_smk_test.sh <source dir> <driver>
set -euo pipefail
src=$1 driver=$2
ex=$src/examples
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
in=(-i "$ex/sample.L1.bam" -i "$ex/sample.L2.bam")

mkdir "$work/single"
cd "$work/single"
"$driver" -t 2 "${in[@]}" --algo LocusCollector score.vcf.gz 2>log
"$driver" -t 2 "${in[@]}" --algo Dedup --score_info score.vcf.gz --metrics dedup_metrics.txt deduped.bam 2>>log
"$driver" -t 2 -r "$ex/ref.fa" -i deduped.bam --algo QualCal -k "$ex/truth.vcf.gz" recal.table 2>>log
"$driver" -t 2 -r "$ex/ref.fa" -i deduped.bam -q recal.table --algo Devivazuzo sample.vcf.gz 2>>log

snakemake -s "$src/scripts/germline.smk" --cores 3 -d "$work/sharded" --quiet \
  --config driver="$driver" shards=chrA:1-100000,chrA:100001-200000,chrB >"$work/smk.log" 2>&1 ||
  { tail -n 30 "$work/smk.log"; exit 1; }

fails=0
# same WHAT COMMAND: COMMAND's output on the single run's file and the merged one.
same() {
  local what=$1
  shift
  if ! cmp -s <(cd "$work/single" && "$@") <(cd "$work/sharded" && "$@"); then
    echo "FAIL $what differs between the single and the sharded run"
    diff <(cd "$work/single" && "$@") <(cd "$work/sharded" && "$@") | head -n 10
    fails=$((fails + 1))
  else
    echo "ok   $what"
  fi
}
body() { zcat "$1" | grep -v '^##'; }
same "duplicate-marked reads" samtools view deduped.bam
same "duplication metrics" grep -v '^#' dedup_metrics.txt
same "recalibration table" cat recal.table
same "calls" body sample.vcf.gz
[ "$fails" -eq 0 ]
