#!/usr/bin/env bash
# A germline truth set for the accuracy bench: SNPs and indels planted into
# two haplotypes of C. elegans chromosome I (Debian's htslib-test ce.fa),
# 2x150 reads simulated from each with ART's HiSeq 2500 profile, aligned with
# bwa mem. Fixed seeds: a rerun with the same tool versions gives the same bytes.
#
#   bash bench/common/make_truth_set.sh [OUT_DIR]      (default build/truthset)
#
# Writes to OUT_DIR:
#   ref.fa(.fai)          CHROMOSOME_I (or its first LENGTH bases), then the
#                         diverged copies of CONTIGS
#   truth.vcf.gz(.tbi)    the planted variants, phased hap1|hap2, normalised
#   reads.bam(.bai)       all pairs, one read group, sample SAMPLE1
#
# Environment: LENGTH (bases of chromosome I, default all), SNPS, INDELS,
# CLUSTERS (planted counts, default 3300/1200/300), COVERAGE_PER_HAPLOTYPE
# (default 10), THREADS (bwa and samtools, default 4), SEED (default 20220),
# CE_FASTA (default htslib-test's ce.fa, found with dpkg -L), INDEL_RATE
# (ART's insertion and deletion rate of both reads; default ART's own),
# CONTIGS (default 1: contigs of the reference; the second on are copies of
# chromosome I with 6% of their bases substituted independently, so that
# reads still map to one place while the data spans several Mb).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/truthset}
src=${CE_FASTA:-}
if [ -z "$src" ]; then
  src=$(dpkg -L htslib-test 2>/dev/null | grep '/ce\.fa$' || true)
  src=${src%%$'\n'*}
fi
seed=${SEED:-20220}
threads=${THREADS:-4}
cov=${COVERAGE_PER_HAPLOTYPE:-10}
read_len=150

for tool in samtools bcftools bgzip tabix bwa art_illumina python3 cmp; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -n "$src" ] && [ -r "$src" ] || { echo "missing ce.fa${src:+ at $src} (Debian package htslib-test)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$work"

# --- reference ------------------------------------------------------------------
region=CHROMOSOME_I
[ -n "${LENGTH:-}" ] && region=CHROMOSOME_I:1-$LENGTH
samtools faidx -n 60 "$src" "$region" | sed '1s/.*/>CHROMOSOME_I/' > ref.fa
if [ "${CONTIGS:-1}" -gt 1 ]; then
  python3 "$root/bench/common/truthset.py" diverge ref.fa "$CONTIGS" "$seed" > copies.fa
  cat copies.fa >> ref.fa
fi
samtools faidx ref.fa

# --- planted variants and the two haplotypes -----------------------------------
python3 "$root/bench/common/truthset.py" plant ref.fa planted --seed "$seed" \
  --snps "${SNPS:-3300}" --indels "${INDELS:-1200}" --clusters "${CLUSTERS:-300}"
bcftools view --no-version -Oz -o truth.vcf.gz planted.vcf
tabix -p vcf truth.vcf.gz

# The planted records are already in normal form (left-aligned, one ALT,
# atomic), so the bench's normalisation must leave them as they are, and the
# haplotypes rebuilt from the VCF must equal the ones the reads come from.
bcftools norm --no-version -f ref.fa -m -any -a truth.vcf.gz 2>/dev/null | grep -v '^#' > norm.body
grep -v '^#' planted.vcf | cmp -s - norm.body ||
  { echo "planted variants are not in normal form" >&2; exit 1; }
for h in 1 2; do
  bcftools consensus -s SAMPLE1 -H "$h" -f ref.fa truth.vcf.gz 2>/dev/null | grep -v '^>' | tr -d '\n' > rebuilt.seq
  grep -v '^>' "planted.hap$h.fa" | tr -d '\n' | cmp -s - rebuilt.seq ||
    { echo "haplotype $h differs from the truth VCF applied to the reference" >&2; exit 1; }
done

# --- reads --------------------------------------------------------------------
# Fragments 400 +- 40 bp; ART's own indel error rates unless INDEL_RATE is
# set. Each haplotype's contig name prefixes its read names, so the two sets
# never collide.
rates=()
[ -n "${INDEL_RATE:-}" ] && rates=(-ir "$INDEL_RATE" -ir2 "$INDEL_RATE" -dr "$INDEL_RATE" -dr2 "$INDEL_RATE")
for h in 1 2; do
  art_illumina -ss HS25 -p -l $read_len -f "$cov" -m 400 -s 40 -rs $((seed + h)) -na -q "${rates[@]}" \
    -i "planted.hap$h.fa" -o "h${h}_" >art.log 2>&1 || { cat art.log >&2; exit 1; }
done
cat h1_1.fq h2_1.fq > r1.fq
cat h1_2.fq h2_2.fq > r2.fq

bwa index ref.fa 2>/dev/null
# -K fixes the batch size so the alignments do not depend on the thread
# count; the thread count is taken out of the @PG command line for the same reason.
bwa mem -t "$threads" -K 100000000 -v 1 \
  -R '@RG\tID:sim\tSM:SAMPLE1\tLB:lib1\tPL:ILLUMINA\tPU:sim.1' ref.fa r1.fq r2.fq 2>/dev/null |
  sed '/^@PG/s/ -t [0-9]*//' |
  samtools sort --no-PG -@ "$threads" -m 1G -o reads.bam -
samtools index reads.bam

# Data before index, so no index is older than its file.
cp ref.fa truth.vcf.gz reads.bam "$out"/
cp ref.fa.fai truth.vcf.gz.tbi reads.bam.bai "$out"/
pairs=$(($(wc -l < r1.fq) / 4))
echo "truth set written to $out: $(grep -vc '^#' planted.vcf) variants, $pairs read pairs" >&2
