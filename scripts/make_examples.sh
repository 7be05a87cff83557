#!/usr/bin/env bash
# Rebuilds the bundled example data set in examples/ from the C. elegans
# sample reference shipped with Debian's htslib-test package.
#
#   ref.fa(.fai)          two slices of chromosome I as contigs chrA and chrB
#   truth.vcf.gz(.tbi)    the SNPs and indels planted into the sample
#   sample.bam(.bai)      all read pairs, two read groups, one sample
#   sample.L1.bam(.bai)   read group L1 only (even pairs)
#   sample.L2.bam(.bai)   read group L2 only (odd pairs)
#   amplicon.*            the amplicon panel, its primers and reads (make_amplicon_examples.sh)
#   rna.bam(.bai)         spliced reads of one transcript (make_rna_examples.sh)
#   umi.bam(.bai)         a deep UMI-tagged library (make_umi_examples.sh)
#   somatic/ sv/ longread/ cnv/   one small set per family (make_family_examples.sh)
#
# The sample is diploid: haplotype 1 carries every planted variant,
# haplotype 2 only the homozygous ones. Reads are simulated from both
# haplotypes with fixed seeds, so the truth set is exact and a rerun with the
# same tool versions gives the same reads.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/examples}
src=${CE_FASTA:-/usr/share/htslib-test/test/ce.fa}
cov_per_hap=${COVERAGE_PER_HAPLOTYPE:-10}
read_len=100

for tool in samtools bcftools bgzip tabix bwa dwgsim awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -r "$src" ] || { echo "missing $src (Debian package htslib-test)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
cd "$work"

# --- reference: two slices of CHROMOSOME_I, renamed, 60 bases a line ---------
{
  samtools faidx -n 60 "$src" CHROMOSOME_I:100001-300000 | sed '1s/.*/>chrA CHROMOSOME_I:100001-300000/'
  samtools faidx -n 60 "$src" CHROMOSOME_I:600001-700000 | sed '1s/.*/>chrB CHROMOSOME_I:600001-700000/'
} > ref.fa
samtools faidx ref.fa

# --- planted variants ---------------------------------------------------------
# contig  pos  kind  arg  zygosity
#   snp: arg is unused (the alt base is the transition of the ref base,
#        or a transversion when arg is "tv")
#   ins: arg is the inserted sequence (after the base at pos)
#   del: arg is the number of bases deleted after the base at pos
cat > plan.txt <<'EOF'
chrA   5210 snp -   het
chrA  12877 snp -   hom
chrA  19433 ins A   het
chrA  27001 snp tv  het
chrA  34580 del 1   hom
chrA  41230 snp -   het
chrA  48765 snp tv  hom
chrA  55502 ins GTC het
chrA  63018 snp -   het
chrA  70444 del 4   het
chrA  77890 snp -   hom
chrA  85321 snp tv  het
chrA  92760 ins TTAGGC hom
chrA 100208 snp -   het
chrA 107655 del 9   het
chrA 115090 snp -   het
chrA 122533 snp tv  hom
chrA 129977 ins AC  het
chrA 137410 snp -   het
chrA 146420 del 2   hom
chrA 152301 snp -   het
chrA 159745 snp tv  het
chrA 167180 ins CATGATCCAG het
chrA 174622 snp -   hom
chrA 182066 del 15  het
chrA 189500 snp -   het
chrB   6120 snp -   het
chrB  14733 ins G   hom
chrB  23340 snp tv  het
chrB  31958 del 3   het
chrB  40571 snp -   hom
chrB  49186 snp -   het
chrB  57802 ins TGA het
chrB  66415 del 6   hom
chrB  75030 snp tv  het
chrB  83647 snp -   het
chrB  92260 del 1   het
EOF

# Ref bases come from the reference itself; alts are derived from the plan.
while read -r ctg pos kind arg zyg; do
  case $kind in
    del) len=$arg ;;
    *)   len=0 ;;
  esac
  ref=$(samtools faidx ref.fa "$ctg:$pos-$((pos + len))" | tail -n +2 | tr -d '\n' | tr a-z A-Z)
  case $kind in
    snp)
      if [ "$arg" = tv ]; then alt=$(echo "$ref" | tr ACGT CATG)
      else alt=$(echo "$ref" | tr ACGT GTAC); fi ;;
    ins) alt=$ref$arg ;;
    del) alt=${ref:0:1} ;;
  esac
  gt="1|1"; [ "$zyg" = het ] && gt="1|0"
  printf '%s\t%s\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n' "$ctg" "$pos" "$ref" "$alt" "$gt"
done < plan.txt > body.vcf

{
  printf '##fileformat=VCFv4.2\n'
  printf '##FILTER=<ID=PASS,Description="All filters passed">\n'
  awk '{printf "##contig=<ID=%s,length=%s>\n", $1, $2}' ref.fa.fai
  printf '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1\n'
  cat body.vcf
} > phased.vcf
# Left-align the indels and check every REF against the reference.
bcftools norm --no-version -c x -f ref.fa -Oz -o phased.vcf.gz phased.vcf 2>/dev/null
tabix -p vcf phased.vcf.gz

bcftools consensus -s SAMPLE1 -H 1 -f ref.fa phased.vcf.gz 2>/dev/null > hap1.fa
bcftools consensus -s SAMPLE1 -H 2 -f ref.fa phased.vcf.gz 2>/dev/null > hap2.fa

# The published truth set is unphased, the way a caller reports genotypes.
bcftools view --no-version phased.vcf.gz | sed 's/\t1|0$/\t0\/1/; s/\t1|1$/\t1\/1/' | bgzip -c > truth.vcf.gz
tabix -f -p vcf truth.vcf.gz

# --- reads --------------------------------------------------------------------
# No extra mutations (-r 0); 1% random pairs give some unmapped mates.
simulate() { # haplotype fasta, seed, output prefix
  dwgsim -z "$2" -r 0 -y 0.01 -Q "${QUAL_SD:-0}" -e 0.002-0.008 -E 0.004-0.012 -d 350 -s 35 \
    -1 $read_len -2 $read_len -C "$cov_per_hap" -o 1 "$1" "$3" >/dev/null 2>&1
}
simulate hap1.fa 11 h1
simulate hap2.fa 22 h2

# Interleave the two haplotypes' pairs, give them short names and deal them
# alternately into two lanes (read groups) of one library.
paste <(zcat h1.bwa.read1.fastq.gz h2.bwa.read1.fastq.gz | paste - - - -) \
      <(zcat h1.bwa.read2.fastq.gz h2.bwa.read2.fastq.gz | paste - - - -) |
  awk -F'\t' -v OFS='\n' '{
    lane = (NR % 2) ? "L1" : "L2"
    name = sprintf("@ex%06d", NR)
    print name, $2, "+", $4 > (lane "_1.fq")
    print name, $6, "+", $8 > (lane "_2.fq")
  }'

bwa index ref.fa 2>/dev/null
for lane in L1 L2; do
  bwa mem -t 2 -K 10000000 -v 1 \
    -R "@RG\tID:$lane\tSM:SAMPLE1\tLB:lib1\tPL:ILLUMINA\tPU:flowcell1.$lane" \
    ref.fa "${lane}_1.fq" "${lane}_2.fq" 2>/dev/null |
    sed "/^@PG/s/\tID:bwa\t/\tID:bwa.$lane\t/" |
    samtools sort --no-PG -l 9 -o "sample.$lane.bam" -
  samtools index "sample.$lane.bam"
done
# Distinct @PG ids per lane keep the merge from inventing random ones.
samtools merge --no-PG -l 9 -o sample.bam sample.L1.bam sample.L2.bam
samtools index sample.bam

cp ref.fa ref.fa.fai truth.vcf.gz truth.vcf.gz.tbi \
   sample.bam sample.bam.bai sample.L1.bam sample.L1.bam.bai sample.L2.bam sample.L2.bam.bai "$out"/
bash "$root/scripts/make_amplicon_examples.sh" "$out"
bash "$root/scripts/make_rna_examples.sh" "$out"
bash "$root/scripts/make_umi_examples.sh" "$out"
bash "$root/scripts/make_family_examples.sh" "$out"
echo "example data written to $out"
