#!/usr/bin/env bash
# ContaminationAssessment on a somatic set made with POPULATION and
# CONTAMINATION (bench/onco/make_somatic_set.sh):
#
#   bash bench/onco/contamination_assessment_bench.sh SET_DIR [OUT_DIR] [THREADS]
#
# 1. Accuracy: META at --precision 0.01 on every tumor_contam<c>.bam against
#    the truth c and against bench/onco/contamination_assessment_check.py (base e,
#    and its base-10 interval for comparison).
# 2. The base report of the 60x tumour (META) against `bcftools mpileup -R`
#    counts at every reported site.
# 3. SAMPLE on a BAM of a clean and a contaminated sample; READGROUP on the
#    tumour split into 8 read groups.
# 4. Identity at -t 1 / -t 8 and three --traverse_param settings.
# 5. Time against the mpileup command, 2x reads, peak memory META/READGROUP.
# Pin it yourself (taskset) and note the load.
set -euo pipefail
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
root=$(cd "$(dirname "$0")/../.." && pwd)
set_dir=${1:?usage: $0 SET_DIR [OUT_DIR] [THREADS]}
out=${2:-$root/build/contamination_assessment_bench}
threads=${3:-8}
driver=${DRIVER:-$root/build/driver}
check=$root/bench/onco/contamination_assessment_check.py
mkdir -p "$out"
ref=$set_dir/ref.fa
pop=$set_dir/pop_pairs.vcf.gz
tumor=$set_dir/tumor.bam

# Only "1/1" counts: the phased genotypes written unphased.
geno=$out/genotypes.vcf.gz
if [ ! -s "$geno" ]; then
  bcftools view "$set_dir/germline.vcf.gz" | awk 'BEGIN{FS=OFS="\t"} /^#/{print;next} {gsub(/\|/,"/",$10); print}' |
    bgzip -c > "$geno"
  tabix -f -p vcf "$geno"
fi

run() { # label, args...: wall seconds and peak KB into $out/<label>.time
  local label=$1; shift
  /usr/bin/time -f '%e %M' -o "$out/$label.time" "$@"
}
ca() { # driver args..., then algo args
  "$driver" "$@"
}

echo "== 1. accuracy (META, --precision 0.01)"
fails=0; inside=0; total=0
for bam in "$set_dir"/tumor_contam*.bam; do
  c=${bam##*tumor_contam}; c=${c%.bam}
  [ "$c" = 0 ] && continue
  res=$out/meta_$c.txt
  "$driver" -t "$threads" -r "$ref" -i "$bam" --algo ContaminationAssessment --pop_vcf "$pop" \
    --genotype_vcf "$geno" --precision 0.01 "$res" 2>"$out/meta_$c.log"
  "$py" "$check" "$bam" "$pop" "$geno" --precision 0.01 --compare "$res" > "$out/check_$c.txt" 2>"$out/check_$c.log" ||
    { echo "check differs for $c"; fails=$((fails + 1)); }
  "$py" "$check" "$bam" "$pop" "$geno" --precision 0.01 --base 10 > "$out/check10_$c.txt"
  for f in "$res" "$out/check10_$c.txt"; do
    awk -v c="$c" -v f="$f" 'BEGIN{FS="\t"} $1=="META"{t=c*100; d=$4-t; if(d<0)d=-d; tol=0.2*t; if(tol<0.3)tol=0.3;
      printf "  %-28s truth %6.3f est %6.3f [%6.3f, %6.3f] err %5.3f %s %s\n", f, t, $4, $6, $7, d,
        (d<=tol?"within":"OUTSIDE"), (t>=$6 && t<=$7?"covered":"missed")}' "$f" | sed "s|$out/||"
  done
done | tee "$out/accuracy.txt"
grep -q "check differs" "$out/accuracy.txt" && echo "recomputation differs" || echo "  recomputation equal for every mixture"

echo "== 2. base report against bcftools mpileup (tumour, META)"
"$driver" -t "$threads" -r "$ref" -i "$tumor" --algo ContaminationAssessment --pop_vcf "$pop" --genotype_vcf "$geno" \
  --min_basecount 0 --base_report "$out/bases.txt" "$out/tumor_meta.txt" 2>"$out/tumor_meta.log"
awk 'NR>1{print $2"\t"$3}' "$out/bases.txt" > "$out/homalt_sites.tsv"
bcftools mpileup -f "$ref" -R "$out/homalt_sites.tsv" -a AD -B -x -Q 20 -q 20 -d 100000 \
  --ff UNMAP,SECONDARY,QCFAIL,DUP "$tumor" 2>/dev/null |
  bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t[%AD]\n' > "$out/mpileup.tsv"
"$py" - "$out/bases.txt" "$out/mpileup.tsv" <<'EOF'
import sys
ours = {}
for line in list(open(sys.argv[1]))[1:]:
    f = line.rstrip('\n').split('\t')
    ours[(f[1], f[2])] = tuple(int(v) for v in f[11:15])
theirs = {}
for line in open(sys.argv[2]):
    chrom, pos, ref, alt, ad = line.rstrip('\n').split('\t')
    counts = dict(zip([ref] + alt.split(','), (int(v) for v in ad.split(','))))
    theirs[(chrom, pos)] = tuple(counts.get(b, 0) for b in 'ACGT')
diff = [k for k in ours if theirs.get(k, (0, 0, 0, 0)) != ours[k]]
print(f'  {len(ours)} sites, {len(ours) - len(diff)} equal, {len(diff)} differ')
for k in diff[:10]:
    print('   ', k, 'ours', ours[k], 'mpileup', theirs.get(k))
EOF

echo "== 3. categories"
if [ ! -s "$out/two_samples.bam" ]; then
  c=$(ls "$set_dir"/tumor_contam*.bam | grep -v 'contam0.bam' | sort -V | tail -1)
  # Every read group of the mixture (the merge gave the second individual's
  # reads a group of their own) becomes the one group of another sample.
  samtools view -h "$c" | awk 'BEGIN{FS=OFS="\t"} /^@RG/{if (!seen++) print "@RG\tID:cont\tSM:CONTAMINATED"; next}
    /^@/{print; next} {sub(/RG:Z:tumor[^\t]*/, "RG:Z:cont"); print}' | samtools view -b -o "$out/cont_renamed.bam"
  samtools merge -f -o "$out/two_samples.bam" "$tumor" "$out/cont_renamed.bam"
  samtools index "$out/two_samples.bam"
  rm -f "$out/cont_renamed.bam"
fi
"$driver" -t "$threads" -r "$ref" -i "$out/two_samples.bam" --algo ContaminationAssessment --pop_vcf "$pop" \
  --genotype_vcf "$geno" --type SAMPLE "$out/two_samples.txt" 2>"$out/two_samples.log"
sed 's/^/  /' "$out/two_samples.txt"
if [ ! -s "$out/tumor_rg8.bam" ]; then
  samtools view -h "$tumor" | awk 'BEGIN{FS=OFS="\t"}
    /^@RG/ {for (k = 0; k < 8; k++) print "@RG\tID:tumor" k "\tSM:TUMOR"; next}
    /^@/ {print; next}
    {h = 0; for (i = 1; i <= length($1); i++) h = (h * 31 + index("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_:-/.", substr($1, i, 1))) % 1000003
     sub(/RG:Z:tumor/, "RG:Z:tumor" (h % 8)); print}' | samtools view -b -o "$out/tumor_rg8.bam"
  samtools index "$out/tumor_rg8.bam"
fi
run readgroup "$driver" -t "$threads" -r "$ref" -i "$out/tumor_rg8.bam" --algo ContaminationAssessment --pop_vcf "$pop" \
  --genotype_vcf "$geno" --type READGROUP --min_basecount 0 "$out/rg8.txt" 2>"$out/rg8.log"
echo "  READGROUP lines: $(($(wc -l < "$out/rg8.txt") - 1))"

echo "== 4. identity"
base="-r $ref -i $tumor"
args=(--algo ContaminationAssessment --pop_vcf "$pop" --genotype_vcf "$geno" --min_basecount 0)
"$driver" -t 1 $base "${args[@]}" --base_report "$out/b_t1.txt" "$out/o_t1.txt" 2>/dev/null
same=0; n=0
for opt in "-t 8" "-t 8 --traverse_param 1000000/1000" "-t 8 --traverse_param 7777/333" "-t 8 --traverse_param 3000/700"; do
  "$driver" $opt $base "${args[@]}" --base_report "$out/b_x.txt" "$out/o_x.txt" 2>/dev/null
  n=$((n + 1))
  if cmp -s "$out/b_t1.txt" "$out/b_x.txt" && cmp -s "$out/o_t1.txt" "$out/o_x.txt"; then same=$((same + 1)); else echo "  differs: $opt"; fi
done
echo "  identical to -t 1: $same of $n"

echo "== 5. speed and memory (-t $threads)"
if [ ! -s "$out/tumor_2x.bam" ]; then
  samtools view -h "$tumor" | awk 'BEGIN{OFS="\t"} /^@/{print;next} {print; $1 = $1 "_2"; print}' |
    samtools view -b -o "$out/tumor_2x.bam"
  samtools index "$out/tumor_2x.bam"
fi
for i in 1 2 3; do
  run ours_$i "$driver" -t "$threads" -r "$ref" -i "$tumor" "${args[@]}" "$out/speed.txt" 2>/dev/null
  run ours2x_$i "$driver" -t "$threads" -r "$ref" -i "$out/tumor_2x.bam" "${args[@]}" "$out/speed2x.txt" 2>/dev/null
  run mpileup_$i bash -c "bcftools mpileup -f '$ref' -R '$out/homalt_sites.tsv' -a AD -B -x -Q 20 -q 20 \
    --ff UNMAP,SECONDARY,QCFAIL,DUP '$tumor' > /dev/null 2>&1"
done
run meta "$driver" -t "$threads" -r "$ref" -i "$out/tumor_rg8.bam" "${args[@]}" "$out/meta_rg8.txt" 2>/dev/null
best() { for f in "$out"/$1_*.time; do cut -d' ' -f1 "$f"; done | sort -g | head -1; }
o=$(best ours); o2=$(best ours2x); m=$(best mpileup)
awk -v o="$o" -v o2="$o2" -v m="$m" 'BEGIN{printf "  ours %.2f s, mpileup -R %.2f s: ratio %.2f (target <= 0.5); 2x reads %.2f s: %.2fx (target <= 2.2)\n", o, m, o/m, o2, o2/o}'
pm=$(cut -d' ' -f2 "$out/meta.time"); pr=$(cut -d' ' -f2 "$out/readgroup.time")
awk -v a="$pm" -v b="$pr" 'BEGIN{printf "  peak memory META %d KB, READGROUP %d KB: %.2fx (target <= 1.5)\n", a, b, b/a}'
