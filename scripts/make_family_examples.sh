#!/usr/bin/env bash
# Rebuilds the small per-family example sets under examples/ with the bench
# set makers, from contig chrA of the example reference (examples/ref.fa),
# at sizes that keep every recipe of docs/ under a minute:
#
#   somatic/   a tumour-normal pair (2x150, ART): germline and somatic SNVs and
#              indels, 5% of a second person's reads in the tumour, planted
#              orientation artifacts; the population, germline resource and
#              panel-of-normals VCFs (bench/onco/make_somatic_set.sh)
#   sv/        a tumour-normal pair with ten somatic SVs of five kinds and a
#              few germline ones (bench/sv/make_sv_set.sh), reads thinned
#   longread/  HiFi-like long reads of two haplotypes with 17 planted SVs
#              (bench/longread/make_sv_set.sh)
#   cnv/       capture targets, three normals, a tumour with copy-number
#              events and its matched normal (bench/cnv/make_cnv_set.sh)
#
# Phasing uses somatic/normal.bam and its phased germline truth.
# Fixed seeds: a rerun with the same tool versions gives the same bytes.
#   bash scripts/make_family_examples.sh [OUT_DIR]      (default examples/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/examples}
mkdir -p "$out"
out=$(cd "$out" && pwd)
threads=${THREADS:-2}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The makers cut their contigs from CHROMOSOME_I of CE_FASTA.
samtools faidx "$out/ref.fa" chrA | sed '1s/.*/>CHROMOSOME_I/' > "$work/src.fa"
samtools faidx "$work/src.fa"
export CE_FASTA=$work/src.fa THREADS=$threads

# copy SET_DIR DEST FILE...: each file with its index, if it has one.
copy() {
  local from=$1 to=$2 f
  shift 2
  mkdir -p "$to"
  for f in "$@"; do
    cp "$from/$f" "$to/$f"
    for ix in .bai .tbi .fai; do [ -e "$from/$f$ix" ] && cp "$from/$f$ix" "$to/$f$ix"; done
  done
  return 0
}

CONTIGS=1 LENGTH=150000 SNVS=400 INDELS=120 CLUSTERS=10 VAFS="0.2 0.3 0.4" NORMAL_COV=20 TUMOR_COV=30 \
  POPULATION=1500 CONTAMINATION=0.05 ARTIFACTS=1 ARTIFACT_SITES=20 \
  bash "$root/bench/onco/make_somatic_set.sh" "$work/somatic" >"$work/somatic.log" 2>&1
# The contaminated tumour is the pair's tumour.
mv "$work/somatic/tumor_contam0.05.bam" "$work/somatic/tumor.bam"
mv "$work/somatic/tumor_contam0.05.bam.bai" "$work/somatic/tumor.bam.bai"
copy "$work/somatic" "$out/somatic" ref.fa tumor.bam normal.bam germline.vcf.gz somatic.vcf.gz \
  af.vcf.gz pon.vcf.gz pop_pairs.vcf.gz second.vcf.gz artifacts.tsv

CONTIGS=2 LENGTH=100000 PER_TYPE=2 GERMLINE=4 \
  bash "$root/bench/sv/make_sv_set.sh" "$work/sv" >"$work/sv.log" 2>&1
# 60x and 30x are more than the calls need: keep 24x and 15x.
for s in tumor:0.4 normal:0.5; do
  samtools view --no-PG -s "7${s#*:}" -b -o "$work/sv/${s%%:*}.thin.bam" "$work/sv/${s%%:*}.bam"
  mv "$work/sv/${s%%:*}.thin.bam" "$work/sv/${s%%:*}.bam"
  samtools index "$work/sv/${s%%:*}.bam"
done
copy "$work/sv" "$out/sv" ref.fa tumor.bam normal.bam somatic.vcf.gz germline.vcf.gz breakpoints.tsv

CONTIGS=1 READS=hifi DEPTH=5 bash "$root/bench/longread/make_sv_set.sh" "$work/longread" >"$work/longread.log" 2>&1
copy "$work/longread" "$out/longread" ref.fa reads.bam truth.vcf.gz truth.bed

SEED=5152 CONTIGS=1 LENGTH=200000 TARGETS=100 NORMALS=3 DEPTH=60 TUMOUR_DEPTH=100 EVENTS=2 \
  bash "$root/bench/cnv/make_cnv_set.sh" "$work/cnv" >"$work/cnv.log" 2>&1
copy "$work/cnv" "$out/cnv" ref.fa targets.bed normal1.bam normal2.bam normal3.bam tumour.bam \
  normal_matched.bam events.bed hets.vcf.gz truth_targets.tsv

echo "family example sets written to $out: $(du -sh "$out" | cut -f 1) in all"
