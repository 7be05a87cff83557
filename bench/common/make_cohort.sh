#!/usr/bin/env bash
# A small germline cohort for the joint-genotyping bench: N samples (default 3)
# of C. elegans chromosomes I (1,009,800 bp) and II (5,000 bp) from Debian's
# htslib-test ce.fa, sharing part of their variants (a pool planted as in
# make_truth_set.sh, each variant carried by one, some or all samples), with
# second alleles at some sites and SNPs inside other samples' deletions.
# 2x150 reads per haplotype with ART's HiSeq 2500 profile, bwa mem. Fixed
# seeds: a rerun with the same tool versions gives the same bytes at any THREADS.
#
#   bash bench/common/make_cohort.sh [OUT_DIR] [N]      (default build/cohort, 3)
#
# Writes to OUT_DIR:
#   ref.fa(.fai)                 the contigs
#   truth.vcf.gz(.tbi)           every planted variant, one phased GT per sample
#                                (0|0 for samples without it), one ALT per line
#   truth.SAMPLEi.vcf.gz(.tbi)   sample i's variants, phased hap1|hap2
#   SAMPLEi.bam(.bai)            sample i's pairs: read group rgi, SM SAMPLEi
#
# Environment: CONTIGS (default "CHROMOSOME_I CHROMOSOME_II"; samtools regions
# allowed, each written under its own name), SNPS, INDELS, CLUSTERS,
# MULTIALLELIC, IN_DELETION (pool and extra counts, shared out by length;
# default 1500/500/60/60/40), COVERAGE_PER_HAPLOTYPE (default 10), THREADS
# (default 4), SEED (default 20230), CE_FASTA (default htslib-test's ce.fa).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/cohort}
n=${2:-3}
src=${CE_FASTA:-}
if [ -z "$src" ]; then
  src=$(dpkg -L htslib-test 2>/dev/null | grep '/ce\.fa$' || true)
  src=${src%%$'\n'*}
fi
seed=${SEED:-20230}
threads=${THREADS:-4}
cov=${COVERAGE_PER_HAPLOTYPE:-10}
read_len=150
[[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "sample count must be a positive integer, not '$n'" >&2; exit 1; }

for tool in samtools bcftools bgzip tabix bwa art_illumina python3 cmp; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -n "$src" ] && [ -r "$src" ] || { echo "missing ce.fa${src:+ at $src} (Debian package htslib-test)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$work"

# --- reference: each region under its contig's name ----------------------------
: > ref.fa
for region in ${CONTIGS:-CHROMOSOME_I CHROMOSOME_II}; do
  samtools faidx -n 60 "$src" "$region" | sed "1s/.*/>${region%%:*}/" >> ref.fa
done
samtools faidx ref.fa

# --- planted variants and each sample's haplotypes -----------------------------
python3 "$root/bench/common/truthset.py" cohort ref.fa planted --samples "$n" --seed "$seed" \
  --snps "${SNPS:-1500}" --indels "${INDELS:-500}" --clusters "${CLUSTERS:-60}" \
  --multiallelic "${MULTIALLELIC:-60}" --in-deletion "${IN_DELETION:-40}"
samples=()
for i in $(seq 1 "$n"); do samples+=("SAMPLE$i"); done

bcftools view --no-version -Oz -o truth.vcf.gz planted.joint.vcf
tabix -p vcf truth.vcf.gz
# Per sample, as in make_truth_set.sh: the records are in normal form already,
# and the haplotypes rebuilt from the truth equal the ones the reads come from.
for s in "${samples[@]}"; do
  bcftools view --no-version -Oz -o "truth.$s.vcf.gz" "planted.$s.vcf"
  tabix -p vcf "truth.$s.vcf.gz"
  bcftools norm --no-version -f ref.fa -m -any -a "truth.$s.vcf.gz" 2>/dev/null | grep -v '^#' > norm.body
  grep -v '^#' "planted.$s.vcf" | cmp -s - norm.body ||
    { echo "$s: planted variants are not in normal form" >&2; exit 1; }
  for h in 1 2; do
    bcftools consensus -s "$s" -H "$h" -f ref.fa "truth.$s.vcf.gz" 2>/dev/null | grep -v '^>' | tr -d '\n' > rebuilt.seq
    grep -v '^>' "planted.$s.hap$h.fa" | tr -d '\n' | cmp -s - rebuilt.seq ||
      { echo "$s: haplotype $h differs from its truth VCF applied to the reference" >&2; exit 1; }
  done
done
# The joint truth holds every sample's records and nothing else.
for s in "${samples[@]}"; do
  bcftools view --no-version -H -s "$s" -c1 truth.vcf.gz | cut -f1-5 > a.txt
  bcftools view --no-version -H "truth.$s.vcf.gz" | cut -f1-5 > b.txt
  cmp -s a.txt b.txt || { echo "$s: the joint truth and the sample's truth differ" >&2; exit 1; }
done

# --- reads ------------------------------------------------------------------------
# Fragments 400 +- 40 bp. Haplotype contigs are named SAMPLE_CONTIG_hapH and
# prefix the read names, so no two samples or haplotypes share a read name.
bwa index ref.fa 2>/dev/null
i=0
for s in "${samples[@]}"; do
  i=$((i + 1))
  for h in 1 2; do
    art_illumina -ss HS25 -p -l $read_len -f "$cov" -m 400 -s 40 -rs $((seed + 10 * i + h)) -na -q \
      -i "planted.$s.hap$h.fa" -o "${s}_h${h}_" >art.log 2>&1 || { cat art.log >&2; exit 1; }
  done
  cat "${s}_h1_1.fq" "${s}_h2_1.fq" > r1.fq
  cat "${s}_h1_2.fq" "${s}_h2_2.fq" > r2.fq
  # -K fixes the batch size so the alignments do not depend on the thread
  # count; the thread count is taken out of the @PG command line for the same reason.
  bwa mem -t "$threads" -K 100000000 -v 1 \
    -R "@RG\tID:rg$i\tSM:$s\tLB:lib$i\tPL:ILLUMINA\tPU:sim.$i" ref.fa r1.fq r2.fq 2>/dev/null |
    sed '/^@PG/s/ -t [0-9]*//' |
    samtools sort --no-PG -@ "$threads" -m 1G -o "$s.bam" -
  samtools index "$s.bam"
  pairs=$(($(wc -l < r1.fq) / 4))
  echo "$s: $pairs read pairs" >&2
  rm -f "${s}"_h?_?.fq r1.fq r2.fq
done

# Data before index, so no index is older than its file.
cp ref.fa truth.vcf.gz truth.SAMPLE*.vcf.gz SAMPLE*.bam "$out"/
cp ref.fa.fai truth.vcf.gz.tbi truth.SAMPLE*.vcf.gz.tbi SAMPLE*.bam.bai "$out"/
echo "cohort written to $out: $n samples, $(grep -vc '^#' planted.joint.vcf) planted variants" >&2
