#!/usr/bin/env bash
# A repeat-length truth set for the long-read repeat callers: homopolymer and
# dinucleotide lengths of a reference changed by 1 to 3 units (het and hom,
# a few hundred sites far apart) in two haplotypes of C. elegans chromosome I
# (Debian's htslib-test ce.fa, or its first LENGTH bases) and of its diverged
# copies (CONTIGS, as bench/common/make_truth_set.sh makes them); long reads
# simulated from each haplotype with pbsim's CCS quality model, mapped with
# minimap2 -ax map-hifi, sorted and indexed with samtools. Fixed seeds.
#
#   bash bench/vcall/make_repeat_set.sh [OUT_DIR]      (default build/repeatset)
#
# Writes to OUT_DIR: ref.fa(.fai), truth.vcf.gz(.tbi), reads.bam(.bai) (one
# read group, sample SAMPLE1).
#
# Environment: LENGTH (default all), CONTIGS (default 4: chromosome I and 3
# copies with 6% of their bases substituted, about 4 Mb), SITES (default 400),
# COVERAGE_PER_HAPLOTYPE (default 10), THREADS (default 4), SEED (default 60),
# READ_LENGTH_MEAN (default 10000), ACCURACY (default 0.99), CE_FASTA (default htslib-test's ce.fa).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/repeatset}
src=${CE_FASTA:-}
if [ -z "$src" ]; then
  src=$(dpkg -L htslib-test 2>/dev/null | grep '/ce\.fa$' || true)
  src=${src%%$'\n'*}
fi
model=$(dpkg -L pbsim 2>/dev/null | grep '/model_qc_ccs$' || true)
seed=${SEED:-60}
threads=${THREADS:-4}
cov=${COVERAGE_PER_HAPLOTYPE:-10}
mean=${READ_LENGTH_MEAN:-10000}
accuracy=${ACCURACY:-0.99}

for tool in samtools bcftools bgzip tabix pbsim minimap2 python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -n "$src" ] && [ -r "$src" ] || { echo "missing ce.fa${src:+ at $src} (Debian package htslib-test)" >&2; exit 1; }
[ -n "$model" ] && [ -r "$model" ] || { echo "missing pbsim's model_qc_ccs (Debian package pbsim)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$work"

region=CHROMOSOME_I
[ -n "${LENGTH:-}" ] && region=CHROMOSOME_I:1-$LENGTH
samtools faidx -n 60 "$src" "$region" | sed '1s/.*/>CHROMOSOME_I/' > ref.fa
if [ "${CONTIGS:-4}" -gt 1 ]; then
  python3 "$root/bench/common/truthset.py" diverge ref.fa "${CONTIGS:-4}" "$seed" > copies.fa
  cat copies.fa >> ref.fa
fi
samtools faidx ref.fa

python3 "$root/bench/vcall/repeatset.py" ref.fa planted --sites "${SITES:-400}" --seed "$seed"
bcftools view --no-version -Oz -o truth.vcf.gz planted.vcf
tabix -p vcf truth.vcf.gz
# The planted records are in normal form: bcftools norm leaves them alone.
bcftools norm --no-version -f ref.fa truth.vcf.gz 2>/dev/null | grep -v '^#' > norm.body
grep -v '^#' planted.vcf | cmp -s - norm.body || { echo "planted records are not normalised" >&2; exit 1; }

for h in 1 2; do
  # pbsim's CCS mode fixes the accuracy at 0.98 (2% errors, mostly
  # deletions), far below today's HiFi reads; its CLR mode takes an
  # accuracy, so the reads get the CCS quality model and the CCS error mix
  # at ACCURACY. pbsim keeps whole percents of it and drops the rest (0.998
  # runs as 0.99): 0.99 gives reads with about 1% of their bases in error,
  # mostly deletions, the floor of HiFi reads. 1.0 gives 0.06% and no
  # deletions at all, since pbsim draws deletions from the mean error of the
  # set, so it is no HiFi error mix either.
  pbsim --data-type CLR --model_qc "$model" --depth "$cov" --length-mean "$mean" --length-sd $((mean / 5)) \
    --length-min $((mean / 3)) --length-max $((mean * 2)) --accuracy-mean "$accuracy" --accuracy-sd 0.001 \
    --accuracy-min 0.99 --accuracy-max 1.0 --difference-ratio 6:21:73 --seed $((seed + h)) --prefix "h$h" \
    "planted.hap$h.fa" > "pbsim$h.log" 2>&1
  # One FASTQ per contig; read names unique across the haplotypes.
  cat "h${h}"_[0-9]*.fastq | awk -v h="$h" 'NR % 4 == 1 { sub(/^@/, "@h" h "_") } { print }' > "reads$h.fq"
done
minimap2 -t "$threads" -ax map-hifi -R '@RG\tID:hifi\tSM:SAMPLE1' ref.fa reads1.fq reads2.fq 2> minimap2.log |
  samtools sort -@ "$threads" -o reads.bam - 2> sort.log
samtools index reads.bam

mv ref.fa ref.fa.fai truth.vcf.gz truth.vcf.gz.tbi reads.bam reads.bam.bai "$out/"
echo "wrote $out: $(grep -vc '^#' planted.vcf) planted sites, $(samtools view -c -F 0x900 "$out/reads.bam") reads"
