#!/usr/bin/env bash
# The simulated tumour-normal pair every somatic bench measures on: germline
# and somatic SNVs and indels planted into C. elegans chromosome I (Debian's
# htslib-test ce.fa) and diverged copies of it, the somatic ones at known
# allele fractions, 2x150 reads simulated with ART's HiSeq 2500 profile and
# aligned with bwa mem. Fixed seeds: a rerun with the same tool versions gives
# the same bytes. How the haplotypes are built: bench/onco/somaticset.py.
#
#   bash bench/onco/make_somatic_set.sh [OUT_DIR]      (default build/somaticset)
#
# Writes to OUT_DIR:
#   ref.fa(.fai)              the reference (CONTIGS contigs of LENGTH bases)
#   germline.vcf.gz(.tbi)     germline events, phased, sample NORMAL
#   somatic.vcf.gz(.tbi)      somatic events, INFO VAF and SIDE
#   tumor.bam, normal.bam     read groups ID:tumor SM:TUMOR, ID:normal SM:NORMAL
#   tn.bam                    both read groups (each .bai beside)
#   af.vcf.gz(.tbi)           germline resource: every germline event with an AF
#   pon.vcf.gz(.tbi)          panel of normals: 5% of the germline sites and 50
#                             somatic sites (those listed in pon_somatic.txt)
#
# Switches that add to the set (without them the output is as above):
#   POPULATION=N    N population SNP sites (frequencies 0.005-0.5, most between
#                   0.01 and 0.2); the patient's and a second individual's
#                   genotypes are drawn from them by Hardy-Weinberg, the
#                   patient's private events kept. af.vcf.gz then holds the
#                   population frequencies; also pop_pairs.vcf.gz (the same as
#                   INFO CEU={REF=1-f,ALT=f}) and second.vcf.gz (the second
#                   individual's genotypes, sample SECOND).
#   CONTAMINATION=c (or "c1 c2 ..."; default 0) tumor_contam<c>.bam: the
#                   tumour with the second individual's reads mixed in at
#                   fraction c under the tumour's read group; one simulation
#                   of the second individual serves every c (0 to 0.5; 0 is
#                   a copy of the tumour). With POPULATION the second
#                   individual has the population genotypes above; without
#                   it, it is unrelated to the patient and carries only its
#                   own CONTAM_SNPS SNPs (default 2000, a third of them
#                   homozygous), written to second.vcf.gz. Without
#                   POPULATION, values that are all 0 add nothing.
#   LOH=1           a 500-kb stretch of the first contig where 60% of tumour
#                   cells lost haplotype 2: loh.bed (contig, start, end, minor
#                   allele fraction).
#   ARTIFACTS=1     artifact sites planted into the reads after alignment (MD/NM
#                   redone with samtools calmd), listed in artifacts.tsv (class,
#                   contig, position, ref, alt; ARTIFACT_SITES per class, default
#                   300): orientation (G>T on F1R2 reads in AGA, CGT, TGG and C>A
#                   on F2R1 reads in their reverse complements, 5-15% of reads),
#                   strand (alt on forward reads only), normal (one low-fraction
#                   alt in both samples) and slippage (one base of a homopolymer
#                   of 10 or more deleted in 10-20% of tumour reads).
#
# Environment: CONTIGS (default 4: chromosome I's first LENGTH bases and
# diverged copies of them; 8 gives the 2x set for speed figures), LENGTH
# (default 1000000), SEED (default 20261), SNVS, INDELS, CLUSTERS (planted
# before the germline/somatic split; default 3000/1000/150), VAFS (default
# "0.05 0.10 0.15 0.20 0.30", each at most 0.5), NORMAL_COV (30), TUMOR_COV
# (60), THREADS (bwa and samtools, default 4), SOMATIC=0 / GERMLINE=0 (leave
# either kind out; both 0: a variant-free pair), CE_FASTA (default
# htslib-test's ce.fa, found with dpkg -L).
set -euo pipefail
# Debian's interpreter has numpy, scipy and pysam; another python3 first in
# PATH may not.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/somaticset}
src=${CE_FASTA:-}
if [ -z "$src" ]; then
  src=$(dpkg -L htslib-test 2>/dev/null | grep '/ce\.fa$' || true)
  src=${src%%$'\n'*}
fi
seed=${SEED:-20261}
threads=${THREADS:-4}
contigs=${CONTIGS:-4}
length=${LENGTH:-1000000}
read_len=150

for tool in samtools bcftools bgzip tabix bwa art_illumina python3 cmp; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh --bench)" >&2; exit 1; }
done
[ -n "$src" ] && [ -r "$src" ] || { echo "missing ce.fa${src:+ at $src} (Debian package htslib-test)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$work"

# --- reference ------------------------------------------------------------------
samtools faidx -n 60 "$src" "CHROMOSOME_I:1-$length" | sed '1s/.*/>CHROMOSOME_I/' > ref.fa
if [ "$contigs" -gt 1 ]; then
  "$py" "$root/bench/common/truthset.py" diverge ref.fa "$contigs" "$seed" > copies.fa
  cat copies.fa >> ref.fa
fi
samtools faidx ref.fa

# --- events, haplotypes and their checks -----------------------------------------
# Without POPULATION the contaminant is an unrelated individual with its own
# SNPs; contamination fractions that are all 0 leave the set as it is.
contam_snps=0
if [ -n "${CONTAMINATION:-}" ] && [ "${POPULATION:-0}" = 0 ]; then
  # shellcheck disable=SC2086
  nonzero=$("$py" -c "import sys; print(int(any(float(c) for c in sys.argv[1:])))" $CONTAMINATION)
  if [ "$nonzero" = 1 ]; then contam_snps=${CONTAM_SNPS:-2000}; else CONTAMINATION=""; fi
fi
"$py" "$root/bench/onco/somaticset.py" make ref.fa set --seed "$seed" \
  --snvs "${SNVS:-3000}" --indels "${INDELS:-1000}" --clusters "${CLUSTERS:-150}" \
  --vafs "${VAFS:-0.05 0.10 0.15 0.20 0.30}" --normal-cov "${NORMAL_COV:-30}" --tumor-cov "${TUMOR_COV:-60}" \
  --germline "${GERMLINE:-1}" --somatic "${SOMATIC:-1}" \
  --population "${POPULATION:-0}" --contaminant-snps "$contam_snps" --loh "${LOH:-0}"
extra_vcfs=""
[ "${POPULATION:-0}" != 0 ] && extra_vcfs="pop_pairs second"
[ "$contam_snps" != 0 ] && extra_vcfs="second"
for v in germline somatic af pon $extra_vcfs; do
  bcftools view --no-version -Oz -o "$v.vcf.gz" "set/$v.vcf"
  tabix -p vcf "$v.vcf.gz"
done

# The planted records are in normal form already, so the scorer's
# normalisation leaves them alone; and every simulated sequence equals the
# reference with its listed events applied.
for v in germline somatic; do
  bcftools norm --no-version -f ref.fa -m -any -a "$v.vcf.gz" 2>/dev/null | grep -v '^#' > norm.body || true
  grep -v '^#' "set/$v.vcf" | cmp -s - norm.body ||
    { echo "planted $v events are not in normal form" >&2; exit 1; }
done
for h in 1 2; do
  bcftools consensus -s NORMAL -H "$h" -f ref.fa germline.vcf.gz 2>/dev/null | grep -v '^>' | tr -d '\n' > rebuilt.seq
  grep -v '^>' "set/normal_h$h.fa" | tr -d '\n' | cmp -s - rebuilt.seq ||
    { echo "germline haplotype $h differs from germline.vcf applied to the reference" >&2; exit 1; }
done
while IFS=$'\t' read -r fasta fold sample check; do
  bcftools view --no-version -Oz -o check.vcf.gz "$check" </dev/null && tabix -f -p vcf check.vcf.gz
  bcftools consensus -f ref.fa check.vcf.gz 2>/dev/null </dev/null | grep -v '^>' | tr -d '\n' > rebuilt.seq
  grep -v '^>' "$fasta" | tr -d '\n' | cmp -s - rebuilt.seq ||
    { echo "$(basename "$fasta") differs from its events applied to the reference" >&2; exit 1; }
done < set/plan.tsv

# --- reads ----------------------------------------------------------------------
# Fragments 400 +- 40 bp; each sequence gets its own ART seed. Sequence
# names start with the sample, and so do the read names.
: > tumor_1.fq; : > tumor_2.fq; : > normal_1.fq; : > normal_2.fq
i=0
while IFS=$'\t' read -r fasta fold sample check; do
  i=$((i + 1))
  art_illumina -ss HS25 -p -l $read_len -f "$fold" -m 400 -s 40 -rs $((seed + i)) -na -q \
    -i "$fasta" -o "part${i}_" >art.log 2>&1 </dev/null || { cat art.log >&2; exit 1; }
  cat "part${i}_1.fq" >> "${sample}_1.fq"
  cat "part${i}_2.fq" >> "${sample}_2.fq"
  rm -f "part${i}_1.fq" "part${i}_2.fq"
done < set/plan.tsv

bwa index ref.fa 2>/dev/null
# -K fixes the batch size so the alignments do not depend on the thread
# count; the thread count is taken out of the @PG command line for the same reason.
for sample in tumor normal; do
  sm=$(echo "$sample" | tr a-z A-Z)
  bwa mem -t "$threads" -K 100000000 -v 1 \
    -R "@RG\tID:$sample\tSM:$sm\tLB:lib_$sample\tPL:ILLUMINA\tPU:sim.$sample" ref.fa "${sample}_1.fq" "${sample}_2.fq" \
    2>/dev/null | sed '/^@PG/s/ -t [0-9]*//' |
    samtools sort --no-PG -@ "$threads" -m 1G -o "$sample.bam" -
  samtools index "$sample.bam"
done

extra_out=""
if [ "${LOH:-0}" != 0 ]; then
  "$py" "$root/bench/onco/somaticset.py" loh tumor.bam set/loh.bed tumor_loh.bam --seed "$seed"
  mv tumor_loh.bam tumor.bam && samtools index tumor.bam
  cp set/loh.bed .
  extra_out="$extra_out loh.bed"
fi
if [ "${ARTIFACTS:-0}" != 0 ]; then
  "$py" "$root/bench/onco/somaticset.py" artifacts ref.fa tumor.bam normal.bam tumor_art.bam normal_art.bam \
    artifacts.tsv --events set/germline.vcf set/somatic.vcf --per-class "${ARTIFACT_SITES:-300}" --seed "$seed"
  for sample in tumor normal; do
    samtools calmd --no-PG -b "${sample}_art.bam" ref.fa 2>/dev/null > "$sample.bam"
    samtools index "$sample.bam"
  done
  extra_out="$extra_out artifacts.tsv"
fi
if [ -n "${CONTAMINATION:-}" ]; then
  # The second individual, read with the tumour's read group.
  : > second_1.fq; : > second_2.fq
  i=100
  while IFS=$'\t' read -r fasta fold sample check; do
    i=$((i + 1))
    art_illumina -ss HS25 -p -l $read_len -f "$fold" -m 400 -s 40 -rs $((seed + i)) -na -q \
      -i "$fasta" -o "part${i}_" >art.log 2>&1 </dev/null || { cat art.log >&2; exit 1; }
    cat "part${i}_1.fq" >> second_1.fq
    cat "part${i}_2.fq" >> second_2.fq
    rm -f "part${i}_1.fq" "part${i}_2.fq"
  done < set/second_plan.tsv
  bwa mem -t "$threads" -K 100000000 -v 1 \
    -R "@RG\tID:tumor\tSM:TUMOR\tLB:lib_tumor\tPL:ILLUMINA\tPU:sim.tumor" ref.fa second_1.fq second_2.fq \
    2>/dev/null | sed '/^@PG/d' | samtools sort --no-PG -@ "$threads" -m 1G -o second.bam -
  for c in $CONTAMINATION; do
    # Both simulations have the same coverage: c of the mix is c / (1 - c) of the second's reads.
    # c = 0 is the clean tumour itself, the zero point of an accuracy series.
    share=$("$py" -c "import sys; c = float(sys.argv[1]); assert 0 <= c <= 0.5, c; print(f'{c / (1 - c):.6f}')" "$c")
    if [ "$share" = 0.000000 ]; then
      cp tumor.bam "tumor_contam$c.bam"
    else
      samtools view --no-PG -b --subsample "$share" --subsample-seed "$seed" -o mix.bam second.bam
      # -c keeps one @RG line: the second person's reads stay in the tumour's read group
      # (without it samtools gives them a new group with a random name).
      samtools merge --no-PG -c -f -@ "$threads" "tumor_contam$c.bam" tumor.bam mix.bam
    fi
    samtools index "tumor_contam$c.bam"
    extra_out="$extra_out tumor_contam$c.bam tumor_contam$c.bam.bai"
  done
fi
samtools merge --no-PG -f -@ "$threads" tn.bam tumor.bam normal.bam
samtools index tn.bam
for v in $extra_vcfs; do extra_out="$extra_out $v.vcf.gz $v.vcf.gz.tbi"; done

# Data before index, so no index is older than its file.
cp ref.fa germline.vcf.gz somatic.vcf.gz af.vcf.gz pon.vcf.gz set/pon_somatic.txt tumor.bam normal.bam tn.bam "$out"/
cp ref.fa.fai germline.vcf.gz.tbi somatic.vcf.gz.tbi af.vcf.gz.tbi pon.vcf.gz.tbi \
  tumor.bam.bai normal.bam.bai tn.bam.bai "$out"/
# shellcheck disable=SC2086
[ -z "$extra_out" ] || cp $extra_out "$out"/
echo "somatic set written to $out: $(grep -vc '^#' set/germline.vcf) germline and" \
  "$(grep -vc '^#' set/somatic.vcf) somatic events, $(($(wc -l < tumor_1.fq) / 4)) tumour and" \
  "$(($(wc -l < normal_1.fq) / 4)) normal read pairs" >&2
