#!/usr/bin/env bash
# The simulated tumour-normal pair the structural-variant benches measure
# on: somatic deletions, tandem duplications, inversions, reciprocal
# translocations and novel insertions, and germline SVs with germline SNPs
# and indels, planted into C. elegans chromosome I (Debian's htslib-test
# ce.fa) and diverged copies of it; 2x150 reads (fragments 400 +- 40 bp)
# simulated with ART's HiSeq 2500 profile and aligned with bwa mem. Fixed
# seeds. How the haplotypes are built: bench/sv/svset.py.
#
#   bash bench/sv/make_sv_set.sh [OUT_DIR]      (default build/svset)
#
# Haplotype 1 is the reference with the germline events, haplotype 2 the
# plain reference. The tumour has 30x of haplotype 1 and 30x of haplotype 2,
# SOMATIC_COVERAGE of which carry the somatic events; the normal 15x of each
# haplotype without them.
#
# Writes to OUT_DIR:
#   ref.fa(.fai)                 CONTIGS contigs of LENGTH bases
#   somatic.vcf.gz(.tbi)         somatic SVs: SVTYPE, END, CHR2, SVLEN
#   germline.vcf.gz(.tbi)        germline SVs, the same fields
#   germline_small.vcf.gz(.tbi)  the germline SNPs and indels
#   breakpoints.tsv              each event's junctions and the side its
#                                split reads are clipped on
#   tumor.bam, normal.bam        read groups ID:tumor SM:TUMOR, ID:normal SM:NORMAL
#
# Environment: CONTIGS (default 4, about 4 Mb; 8 gives the 2x set), LENGTH
# (default 1000000), SEED (default 20262), PER_TYPE (somatic events of each
# type, default 60), GERMLINE (germline SVs, default 150), SOMATIC_COVERAGE
# (default 30), THREADS (bwa and samtools, default 4), CE_FASTA (default
# htslib-test's ce.fa, found with dpkg -L).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/svset}
src=${CE_FASTA:-}
if [ -z "$src" ]; then
  src=$(dpkg -L htslib-test 2>/dev/null | grep '/ce\.fa$' || true)
  src=${src%%$'\n'*}
fi
seed=${SEED:-20262}
threads=${THREADS:-4}
contigs=${CONTIGS:-4}
length=${LENGTH:-1000000}

for tool in samtools bcftools bgzip tabix bwa art_illumina python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh --bench)" >&2; exit 1; }
done
[ -n "$src" ] && [ -r "$src" ] || { echo "missing ce.fa${src:+ at $src} (Debian package htslib-test)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$work"

# --- reference, events and haplotypes --------------------------------------------
samtools faidx -n 60 "$src" "CHROMOSOME_I:1-$length" | sed '1s/.*/>CHROMOSOME_I/' > ref.fa
if [ "$contigs" -gt 1 ]; then
  python3 "$root/bench/common/truthset.py" diverge ref.fa "$contigs" "$seed" >> ref.fa
fi
samtools faidx ref.fa
python3 "$root/bench/sv/svset.py" make ref.fa set --seed "$seed" --per-type "${PER_TYPE:-60}" \
  --germline "${GERMLINE:-150}" --somatic-cov "${SOMATIC_COVERAGE:-30}" --tumor-cov 60 --normal-cov 30
for v in somatic germline germline_small; do
  bcftools sort -Oz -o "$v.vcf.gz" "set/$v.vcf" 2>/dev/null
  tabix -p vcf "$v.vcf.gz"
done

# --- reads ----------------------------------------------------------------------
: > tumor_1.fq; : > tumor_2.fq; : > normal_1.fq; : > normal_2.fq
i=0
while IFS=$'\t' read -r fasta fold sample; do
  i=$((i + 1))
  art_illumina -ss HS25 -p -l 150 -f "$fold" -m 400 -s 40 -rs $((seed + i)) -na -q \
    -i "$fasta" -o "part${i}_" >art.log 2>&1 </dev/null || { cat art.log >&2; exit 1; }
  # Read names start with the sample and the part, so no two parts share one.
  sed "1~4s/^@/@${sample}${i}_/" "part${i}_1.fq" >> "${sample}_1.fq"
  sed "1~4s/^@/@${sample}${i}_/" "part${i}_2.fq" >> "${sample}_2.fq"
  rm -f "part${i}_1.fq" "part${i}_2.fq"
done < set/plan.tsv

bwa index ref.fa 2>/dev/null
# -K fixes the batch size so the alignments do not depend on the thread count.
for sample in tumor normal; do
  sm=$(echo "$sample" | tr a-z A-Z)
  bwa mem -t "$threads" -K 100000000 -v 1 \
    -R "@RG\tID:$sample\tSM:$sm\tLB:lib_$sample\tPL:ILLUMINA\tPU:sim.$sample" ref.fa "${sample}_1.fq" "${sample}_2.fq" \
    2>/dev/null | sed '/^@PG/s/ -t [0-9]*//' |
    samtools sort --no-PG -@ "$threads" -m 1G -o "$sample.bam" -
  samtools index "$sample.bam"
done

cp ref.fa somatic.vcf.gz germline.vcf.gz germline_small.vcf.gz set/breakpoints.tsv tumor.bam normal.bam "$out"/
cp ref.fa.fai somatic.vcf.gz.tbi germline.vcf.gz.tbi germline_small.vcf.gz.tbi tumor.bam.bai normal.bam.bai "$out"/
echo "SV set written to $out: $(grep -vc '^#' set/somatic.vcf) somatic and $(grep -vc '^#' set/germline.vcf)" \
  "germline SVs, $(($(wc -l < tumor_1.fq) / 4)) tumour and $(($(wc -l < normal_1.fq) / 4)) normal read pairs" >&2
