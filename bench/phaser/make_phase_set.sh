#!/usr/bin/env bash
# Data for the phasing bench: SNVs and indels planted into two haplotypes of
# CONTIGS contigs of LENGTH bases (C. elegans chromosome I from Debian's
# htslib-test ce.fa and diverged copies of it, end to end), about one heterozygous SNV
# per kilobase; short reads (ART HiSeq 2500, 2x150, bwa mem) and long reads
# (pbsim with the CCS quality model, 10 kb, minimap2 -ax map-hifi) from each
# haplotype. Fixed seeds: a rerun with the same tool versions gives the same bytes.
#
#   bash bench/phaser/make_phase_set.sh [OUT_DIR]      (default build/phaseset)
#
# Writes to OUT_DIR:
#   ref.fa(.fai)            the contigs
#   truth.vcf.gz(.tbi)      the planted variants, phased hap1|hap2
#   input.vcf.gz(.tbi)      the same records with "|" made "/": the phaser's input
#   short.bam(.bai)         2x150 pairs
#   long.bam(.bai)          10 kb reads
#
# Environment: CONTIGS (default 4), LENGTH (default 4000000), SNPS (default
# 24000), INDELS (default 2000), COVERAGE_PER_HAPLOTYPE (default 15),
# THREADS (default 2), SEED (default 20424), CE_FASTA, SKIP_LONG=1 (no
# long.bam), SKIP_SHORT=1 (no short.bam).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/phaseset}
src=${CE_FASTA:-}
if [ -z "$src" ]; then
  src=$(dpkg -L htslib-test 2>/dev/null | grep '/ce\.fa$' || true)
  src=${src%%$'\n'*}
fi
model=$(dpkg -L pbsim 2>/dev/null | grep '/model_qc_ccs$' || true)
contigs=${CONTIGS:-4}
length=${LENGTH:-4000000}
seed=${SEED:-20424}
threads=${THREADS:-2}
cov=${COVERAGE_PER_HAPLOTYPE:-15}

for tool in samtools bcftools bgzip tabix bwa art_illumina pbsim minimap2 python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -n "$src" ] && [ -r "$src" ] || { echo "missing ce.fa${src:+ at $src} (Debian package htslib-test)" >&2; exit 1; }
[ -n "$model" ] && [ -r "$model" ] || { echo "missing pbsim's model_qc_ccs (Debian package pbsim)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$work"

# --- reference -------------------------------------------------------------------
# Chromosome I holds about 1 Mb: each contig of LENGTH bases is cut from
# chromosome I followed by as many diverged copies of it as the contigs need
# (6% of bases substituted per copy, so reads still map to one place).
samtools faidx -n 60 "$src" CHROMOSOME_I > chrI.fa
need=$(awk -v n="$contigs" -v l="$length" '{ print int((n * l + $2 - 1) / $2) }' <(samtools faidx chrI.fa && cat chrI.fa.fai))
cp chrI.fa tiles.fa
[ "$need" -gt 1 ] && python3 "$root/bench/common/truthset.py" diverge chrI.fa "$need" "$seed" >> tiles.fa
python3 - "$contigs" "$length" tiles.fa > ref.fa <<'PY'
import sys
n, length = int(sys.argv[1]), int(sys.argv[2])
seq = "".join(l.strip() for l in open(sys.argv[3]) if not l.startswith(">"))
for i in range(n):
    print(f">chr{i + 1}")
    s = seq[i * length:(i + 1) * length]
    for k in range(0, len(s), 60):
        print(s[k:k + 60])
PY
samtools faidx ref.fa

# --- planted variants ------------------------------------------------------------
python3 "$root/bench/common/truthset.py" plant ref.fa planted --seed "$seed" \
  --snps "${SNPS:-24000}" --indels "${INDELS:-2000}" --clusters 0
bcftools view --no-version -Oz -o truth.vcf.gz planted.vcf
tabix -p vcf truth.vcf.gz
bcftools view --no-version planted.vcf | awk 'BEGIN { FS = OFS = "\t" } /^#/ { print; next } { gsub(/\|/, "/", $10); print }' |
  bgzip > input.vcf.gz
tabix -p vcf input.vcf.gz

# --- short reads -------------------------------------------------------------------
if [ "${SKIP_SHORT:-0}" != 1 ]; then
  for h in 1 2; do
    art_illumina -ss HS25 -p -l 150 -f "$cov" -m 400 -s 40 -rs $((seed + h)) -na -q \
      -i "planted.hap$h.fa" -o "h${h}_" > art.log 2>&1 || { cat art.log >&2; exit 1; }
  done
  cat h1_1.fq h2_1.fq > r1.fq
  cat h1_2.fq h2_2.fq > r2.fq
  rm -f h1_1.fq h2_1.fq h1_2.fq h2_2.fq
  bwa index ref.fa 2>/dev/null
  # -K fixes the batch size so the alignments do not depend on the thread count.
  bwa mem -t "$threads" -K 100000000 -v 1 -R '@RG\tID:sim\tSM:SAMPLE1\tLB:lib1\tPL:ILLUMINA' ref.fa r1.fq r2.fq 2>/dev/null |
    sed '/^@PG/s/ -t [0-9]*//' | samtools sort --no-PG -@ "$threads" -m 1G -o short.bam -
  samtools index short.bam
  rm -f r1.fq r2.fq
fi

# --- long reads --------------------------------------------------------------------
if [ "${SKIP_LONG:-0}" != 1 ]; then
  mean=10000
  for h in 1 2; do
    # The CCS quality model at 99% accuracy: pbsim's own CCS mode fixes 98%.
    pbsim --data-type CLR --model_qc "$model" --depth "$cov" --length-mean $mean --length-sd $((mean / 5)) \
      --length-min $((mean / 3)) --length-max $((mean * 2)) --accuracy-mean 0.99 --accuracy-sd 0.001 \
      --accuracy-min 0.99 --accuracy-max 1.0 --difference-ratio 6:21:73 --seed $((seed + h)) --prefix "l$h" \
      "planted.hap$h.fa" > "pbsim$h.log" 2>&1 || { cat "pbsim$h.log" >&2; exit 1; }
    cat "l${h}"_[0-9]*.fastq | awk -v h="$h" 'NR % 4 == 1 { sub(/^@/, "@h" h "_") } { print }' > "long$h.fq"
    rm -f "l${h}"_*
  done
  minimap2 -t "$threads" -ax map-hifi -R '@RG\tID:hifi\tSM:SAMPLE1' ref.fa long1.fq long2.fq 2> minimap2.log |
    samtools sort --no-PG -@ "$threads" -o long.bam - 2> sort.log
  samtools index long.bam
fi

# Data before index, so no index is older than its file.
for f in ref.fa truth.vcf.gz input.vcf.gz short.bam long.bam; do [ -e "$f" ] && cp "$f" "$out/"; done
for f in ref.fa.fai truth.vcf.gz.tbi input.vcf.gz.tbi short.bam.bai long.bam.bai; do [ -e "$f" ] && cp "$f" "$out/"; done
echo "phase set written to $out: $(grep -vc '^#' planted.vcf) variants" >&2
