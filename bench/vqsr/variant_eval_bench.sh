#!/usr/bin/env bash
# VariantEvaluator against bcftools: the report's counts checked against
# bcftools stats and bcftools isec on the same files, then wall time and
# peak memory side by side, on the truth-set calls and on a 2x copy (the
# same records again on a second contig of the same sequence).
#
#   bash bench/vqsr/variant_eval_bench.sh [DATA_DIR] [THREADS] [RUNS]
#        (default build/truthset, 8 threads, 5 runs)
#
# DATA_DIR is made by bench/common/make_truth_set.sh (when it has no reads.bam). The calls
# are DATA_DIR/calls.vcf.gz when present, else Devivazuzo is run once to make
# them. Eval: the PASS records, normalised to biallelic records (bcftools norm
# -m -any), indels of at most 10 bases. Comp: the planted truth, normalised
# the same way. dbSNP stand-in (--dbsnp and --known): every other planted
# variant plus decoy SNPs. Work files go to DATA_DIR/evalbench.
# Environment: DRIVER (default $BUILD_DIR/driver or build/driver); SCALE=N
# also times an Nx copy, where start-up costs weigh less.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$root/build/truthset}
threads=${2:-8}
runs=${3:-5}
driver=${DRIVER:-${BUILD_DIR:-$root/build}/driver}

for tool in bcftools bgzip tabix samtools python3 awk /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "no driver at $driver (build it or set DRIVER)" >&2; exit 1; }
if [ ! -s "$data/reads.bam" ] || [ ! -s "$data/truth.vcf.gz" ]; then
  echo "making the truth set in $data" >&2
  bash "$root/bench/common/make_truth_set.sh" "$data"
fi
ref=$data/ref.fa
work=$data/evalbench
mkdir -p "$work"
if [ ! -s "$data/calls.vcf.gz" ]; then
  echo "calling with Devivazuzo" >&2
  "$driver" -t "$threads" -r "$ref" -i "$data/reads.bam" --algo Devivazuzo "$data/calls.vcf.gz" \
    >"$work/call.log" 2>&1
fi

# --- fixtures ---------------------------------------------------------------------
norm() { # in out [extra view options]; normalised, biallelic, sorted, indexed
  local in=$1 out=$2
  shift 2
  bcftools norm --no-version -f "$ref" -m -any -Ou "$in" 2>/dev/null |
    bcftools view --no-version "$@" -Ou |
    bcftools sort -T "$work/sort.XXXXXX" -Oz -o "$out" 2>/dev/null
  tabix -f -p vcf "$out"
}
norm "$data/calls.vcf.gz" "$work/eval.vcf.gz" -f PASS,. -e 'abs(strlen(REF)-strlen(ALT))>10'
norm "$data/truth.vcf.gz" "$work/comp.vcf.gz"
# dbSNP stand-in: half the planted variants, and a decoy SNP 7 bases after
# every tenth one (a site no caller should find).
{
  bcftools view -h "$work/comp.vcf.gz" | grep -v '^#CHROM'
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
  bcftools view -H "$work/comp.vcf.gz" | cut -f1-8 | awk -F'\t' -v OFS='\t' '
    NR % 2 { $3 = "rs" NR; print }
    NR % 10 == 0 { print $1, $2 + 7, "decoy" NR, "N", "A", ".", "PASS", "." }' | sort -k1,1 -k2,2n
} | bgzip > "$work/dbsnp.vcf.gz"
tabix -f -p vcf "$work/dbsnp.vcf.gz"

# The Nx copy: N - 1 more contigs with the same sequence and the same records.
copies() { # in out n
  { bcftools view -h "$1" | grep -v '^#CHROM' | grep -v '^##contig'
    awk -v n="$3" '{ print "##contig=<ID=" $1 ",length=" $2 ">"
                     for (i = 2; i <= n; i++) print "##contig=<ID=" $1 "_" i ",length=" $2 ">" }' "$ref.fai"
    bcftools view -h "$1" | grep '^#CHROM'
    bcftools view -H "$1"
    for ((i = 2; i <= $3; i++)); do bcftools view -H "$1" | awk -F'\t' -v OFS='\t' -v i="$i" '{ $1 = $1 "_" i; print }'; done
  } | bgzip > "$2"
  tabix -f -p vcf "$2"
}
make_copies() { # n
  cat "$ref" > "$work/ref$1x.fa"
  for ((i = 2; i <= $1; i++)); do awk -v i="$i" '/^>/ { sub(/^>[^ \t]*/, "&_" i) } { print }' "$ref" >> "$work/ref$1x.fa"; done
  samtools faidx "$work/ref$1x.fa"
  for f in eval comp dbsnp; do copies "$work/$f.vcf.gz" "$work/$f.$1x.vcf.gz" "$1"; done
}
sizes="1 2 ${SCALE:-}"
for n in $sizes; do [ "$n" = 1 ] || make_copies "$n"; done

# --- counts against bcftools -----------------------------------------------------------
report=$work/report.txt
"$driver" -t "$threads" -r "$ref" --algo VariantEvaluator --eval "$work/eval.vcf.gz" --comp "$work/comp.vcf.gz" \
  --dbsnp "$work/dbsnp.vcf.gz" --known "$work/dbsnp.vcf.gz" "$report" >"$work/eval.log" 2>&1

# A value of the report: table, column, CompRod, Novelty (EvalRod "eval").
cell() {
  awk -F'\t' -v t="$1" -v c="$2" -v comp="$3" -v nov="$4" '
    $1 == t && !(t in h) { for (i = 1; i <= NF; i++) col[$i] = i; h[t] = 1; next }
    $1 == t && $2 == comp && $3 == "eval" && $5 == nov { print $(col[c]); exit }' "$report"
}
stats=$work/stats.txt
bcftools stats "$work/eval.vcf.gz" > "$stats"
sn() { awk -F'\t' -v k="$1" '$1 == "SN" && $3 == k { print $4 }' "$stats"; }
isec_count() { # a b mode; records of a with a partner in b
  bcftools isec -n=2 -w1 -c "$3" -f PASS,. "$1" "$2" 2>/dev/null | grep -vc '^#' || true
}
by_type() { # file type out
  bcftools view --no-version -v "$2" -Oz -o "$3" "$1"
  tabix -f -p vcf "$3"
}
for f in eval comp dbsnp; do
  by_type "$work/$f.vcf.gz" snps "$work/$f.snps.vcf.gz"
  by_type "$work/$f.vcf.gz" indels "$work/$f.indels.vcf.gz"
done
at_site() { # comp name: eval records with a record of the same type at their position
  echo $(( $(isec_count "$work/eval.snps.vcf.gz" "$work/$1.snps.vcf.gz" snps) +
           $(isec_count "$work/eval.indels.vcf.gz" "$work/$1.indels.vcf.gz" indels) ))
}

rows=()
check() { # what ours theirs
  local verdict=ok
  [ "$2" = "$3" ] || verdict=DIFFERENT
  rows+=("$(printf '%-52s %10s %10s  %s' "$1" "$2" "$3" "$verdict")")
}
check "CountVariants nSNPs / SN SNPs" "$(cell CountVariants nSNPs comp all)" "$(sn 'number of SNPs:')"
check "CountVariants nMNPs / SN MNPs" "$(cell CountVariants nMNPs comp all)" "$(sn 'number of MNPs:')"
check "nInsertions + nDeletions / SN indels" \
  "$(( $(cell CountVariants nInsertions comp all) + $(cell CountVariants nDeletions comp all) ))" \
  "$(sn 'number of indels:')"
check "TiTvVariantEvaluator nTi / TSTV ts" "$(cell TiTvVariantEvaluator nTi comp all)" \
  "$(awk -F'\t' '$1 == "TSTV" { print $3 }' "$stats")"
check "TiTvVariantEvaluator nTv / TSTV tv" "$(cell TiTvVariantEvaluator nTv comp all)" \
  "$(awk -F'\t' '$1 == "TSTV" { print $4 }' "$stats")"
# Histogram fractions: IDD counts over all indels, lengths -10..10.
ours=$(awk -F'\t' '$1 == "IndelLengthHistogram" && $2 == "comp" && $5 == "all" { printf "%s:%s ", $6, $7 }' "$report")
theirs=$(awk -F'\t' '$1 == "IDD" { n[$3] = $4; t += $4 } END {
  for (l = -10; l <= 10; l++) if (l) printf "%d:%.2f ", l, (l in n ? n[l] : 0) / (t ? t : 1) }' "$stats")
check "IndelLengthHistogram / IDD fractions (20 lengths)" "$(echo "$ours" | md5sum | cut -c1-8)" \
  "$(echo "$theirs" | md5sum | cut -c1-8)"
check "CompOverlap nConcordant (all) / isec -c none" "$(cell CompOverlap nConcordant comp all)" \
  "$(isec_count "$work/eval.vcf.gz" "$work/comp.vcf.gz" none)"
check "CompOverlap nVariantsAtComp (all) / isec snps+indels" "$(cell CompOverlap nVariantsAtComp comp all)" \
  "$(at_site comp)"
known=$(cell CompOverlap nEvalVariants dbsnp known)
novel=$(cell CompOverlap nEvalVariants dbsnp novel)
check "dbsnp known + novel / all" "$(( ${known:-0} + ${novel:-0} ))" "$(cell CompOverlap nEvalVariants dbsnp all)"
check "dbsnp known / isec snps+indels vs dbSNP" "${known:-0}" "$(at_site dbsnp)"
check "dbsnp known nConcordant / isec -c none vs dbSNP" "$(cell CompOverlap nConcordant dbsnp known)" \
  "$(isec_count "$work/eval.vcf.gz" "$work/dbsnp.vcf.gz" none)"
truth_n=$(bcftools view -H "$work/comp.vcf.gz" | wc -l)
check "ValidationReport TP / nVariantsAtComp" "$(cell ValidationReport TP comp all)" \
  "$(cell CompOverlap nVariantsAtComp comp all)"
check "ValidationReport FN / truth - nVariantsAtComp" "$(cell ValidationReport FN comp all)" \
  "$(( truth_n - $(cell CompOverlap nVariantsAtComp comp all) ))"

echo "$(basename "$data"): $(bcftools view -H "$work/eval.vcf.gz" | wc -l) eval records," \
  "$truth_n comp records, $(bcftools view -H "$work/dbsnp.vcf.gz" | wc -l) dbSNP records"
printf '%-52s %10s %10s\n' "check" "report" "bcftools"
printf '%s\n' "${rows[@]}"
# Allele-matched recall and precision, as the germline bench counts them.
matched=$(isec_count "$work/eval.vcf.gz" "$work/comp.vcf.gz" none)
evals=$(bcftools view -H "$work/eval.vcf.gz" | wc -l)
python3 -c "
m, t, e = $matched, $truth_n, $evals
print(f'sensitivity {\"$(cell ValidationReport sensitivity comp all)\"} PPV {\"$(cell ValidationReport PPV comp all)\"}'
      f' | allele-matched recall {100 * m / t:.2f} precision {100 * m / e:.2f}')"

# --- time and memory -------------------------------------------------------------------
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
timed() { # label command...: median wall seconds and peak resident kB of RUNS runs
  local label=$1 i
  shift
  : > "$work/times"
  "$@" >/dev/null 2>&1 || { echo "$label: failed" >&2; return 1; }
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%e %M' -o "$work/time1" "$@" >/dev/null 2>&1
    cat "$work/time1" >> "$work/times"
  done
  printf '%-44s %8s s %10s kB\n' "$label" "$(cut -d' ' -f1 "$work/times" | median)" \
    "$(cut -d' ' -f2 "$work/times" | median)"
}
echo
echo "median of $runs runs, threads $threads; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for n in $sizes; do
  sfx=; r=$ref
  [ "$n" = 1 ] || { sfx=.${n}x; r=$work/ref${n}x.fa; }
  e=$work/eval$sfx.vcf.gz c=$work/comp$sfx.vcf.gz d=$work/dbsnp$sfx.vcf.gz
  timed "${n}x VariantEvaluator -t $threads" "$driver" -t "$threads" -r "$r" --algo VariantEvaluator --eval "$e" \
    --comp "$c" --dbsnp "$d" --known "$d" "$work/report$sfx.txt"
  timed "${n}x bcftools stats" bcftools stats "$e"
  timed "${n}x bcftools stats + isec" sh -c "bcftools stats '$e' >/dev/null &&
    bcftools isec -n=2 -c none '$e' '$c' >/dev/null && bcftools isec -n=2 -c none '$e' '$d' >/dev/null"
done
