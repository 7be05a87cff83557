#!/usr/bin/env bash
# Recalibration end to end, accuracy and speed.
#
#   bash bench/vqsr/vqsr_bench.sh [OUT_DIR] [THREADS]     (default build/vqsrbench, 8)
#
# Accuracy: bench/common/make_truth_set.sh with 20,000 SNPs and 5,000 indels planted at
# 10x and 20x (5 and 10 per haplotype), Devivazuzo calls, a resource of a
# seeded 60% of the planted variants (training=true,truth=true,prior=15),
# VarCal for SNP and for INDEL on QD, FS, SOR, MQ, MQRankSum and
# ReadPosRankSum, ApplyVarCal with both models as vqsr_model lists at
# sensitivity 99; then precision and recall before and after, over all
# variants and over the 40% held out, against `bcftools filter -e 'QUAL<q'`
# with q giving the same recall (bench/vqsr/vqsr_score.py).
#
# Speed, side by side and in turns (best of RUNS, default 3): ApplyVarCal at
# THREADS against bcftools annotate (from a VQSLOD/culprit table made
# beforehand with bcftools query) | bcftools filter -s | tabix; VarCal on
# synthetic call sets of 1 M and 2 M SNPs (bench/vqsr/vqsr_synth.py), the time
# split into gathering, training and writing from the run summary.
#
# Systematic false calls (ARTEFACTS="SNPS INDELS", e.g. "1500 400"): the
# reads get that many planted artefact sites (bench/vqsr/plant_artefacts.py:
# strand-biased alleles on low-MAPQ reads away from every planted variant),
# the calls come from those reads, and the score adds how many artefacts
# each filter keeps. The set goes to OUT_DIR/covNart; CONTIGS (passed to
# bench/common/make_truth_set.sh) spreads the planted variants over more bases so that
# enough sites lie clear of them.
#
# Environment: DRIVER (default $BUILD_DIR/driver or build/driver), COVERAGES
# (per haplotype, default "5 10"), SIZES (synthetic, default "1000000
# 2000000"), SKIP_ACCURACY=1, SKIP_SPEED=1, SKIP_VARCAL=1 (ApplyVarCal only, on
# the synthetic files of an earlier run), RUNS, SENSITIVITIES (ApplyVarCal's
# sensitivity, each scored in turn; default 99).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/vqsrbench}
threads=${2:-8}
driver=${DRIVER:-${BUILD_DIR:-$root/build}/driver}
runs=${RUNS:-3}
mkdir -p "$out"
out=$(cd "$out" && pwd)
for tool in samtools bcftools bgzip tabix python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
annotations="--annotation QD --annotation FS --annotation SOR --annotation MQ --annotation MQRankSum --annotation ReadPosRankSum"

now() { date +%s.%N; }
elapsed() { python3 -c "print('%.2f' % ($2 - $1))"; }

normalise() { # in ref out
  bcftools norm --no-version -f "$2" -m -any -a -Ou "$1" 2>/dev/null | bcftools sort -Oz -o "$3" 2>/dev/null
  tabix -f -p vcf "$3"
}

# --- accuracy ---------------------------------------------------------------------
accuracy() {
  local cov=$1 dir=$out/cov$(($1 * 2)) reads
  [ -n "${ARTEFACTS:-}" ] && dir=${dir}art
  mkdir -p "$dir"
  if [ ! -s "$dir/reads.bam" ]; then
    SNPS=20000 INDELS=5000 CLUSTERS=300 COVERAGE_PER_HAPLOTYPE=$cov THREADS=$threads \
      bash "$root/bench/common/make_truth_set.sh" "$dir"
  fi
  local ref=$dir/ref.fa
  reads=$dir/reads.bam
  if [ -n "${ARTEFACTS:-}" ]; then
    reads=$dir/reads.art.bam
    if [ ! -s "$reads" ]; then
      local snps indels
      read -r snps indels <<< "$ARTEFACTS"
      samtools view -h "$dir/reads.bam" |
        python3 "$root/bench/vqsr/plant_artefacts.py" "$ref" "$dir/truth.vcf.gz" "$dir/artefacts.vcf" \
          --snps "$snps" --indels "${indels:-0}" |
        samtools calmd -b - "$ref" 2>/dev/null > "$reads.part"
      mv "$reads.part" "$reads"
      samtools index "$reads"
      bgzip -f "$dir/artefacts.vcf"
      tabix -f -p vcf "$dir/artefacts.vcf.gz"
    fi
  fi
  if [ ! -s "$dir/calls.vcf.gz" ]; then
    "$driver" -t "$threads" -r "$ref" -i "$reads" --algo Devivazuzo "$dir/calls.vcf.gz" 2> "$dir/calls.log"
  fi
  # A seeded 60% of the planted variants is the resource; the rest is held out.
  bcftools view -H "$dir/truth.vcf.gz" | python3 -c '
import random, sys
rng = random.Random(6060)
for line in sys.stdin:
    if rng.random() < 0.6:
        c = line.split("\t")
        sys.stdout.write("\t".join(c[:7] + ["."]) + "\n")
' > "$dir/res.body"
  { bcftools view -h "$dir/truth.vcf.gz" | grep -v '^##FORMAT\|^#CHROM'
    printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'; cat "$dir/res.body"; } |
    bgzip -c > "$dir/resource.vcf.gz"
  tabix -f -p vcf "$dir/resource.vcf.gz"
  local t
  for type in SNP INDEL; do
    t=$(now)
    "$driver" -t "$threads" -r "$ref" --algo VarCal -v "$dir/calls.vcf.gz" --var_type $type \
      --resource "$dir/resource.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=15 \
      $annotations --tranches_file "$dir/$type.tranches.csv" "$dir/$type.recal.vcf.gz" 2> "$dir/varcal.$type.log"
    echo "cov $((cov * 2))x VarCal $type: $(elapsed "$t" "$(now)") s, $(grep -h 'data size\|training data size' "$dir/varcal.$type.log" | tr '\n' ' ')" >&2
  done
  normalise "$dir/truth.vcf.gz" "$ref" "$dir/truth.norm.vcf.gz"
  normalise "$dir/resource.vcf.gz" "$ref" "$dir/resource.norm.vcf.gz"
  normalise "$dir/calls.vcf.gz" "$ref" "$dir/calls.norm.vcf.gz"
  local planted=()
  if [ -n "${ARTEFACTS:-}" ]; then
    normalise "$dir/artefacts.vcf.gz" "$ref" "$dir/artefacts.norm.vcf.gz"
    planted=("$dir/artefacts.norm.vcf.gz")
  fi
  local s name list=${SENSITIVITIES:-99}
  for s in $list; do
    # The first sensitivity keeps the plain names.
    name=filtered
    [ "$s" = "${list%% *}" ] || name=filtered.s$s
    "$driver" -t "$threads" -r "$ref" --algo ApplyVarCal -v "$dir/calls.vcf.gz" \
      --vqsr_model "var_type=SNP,recal=$dir/SNP.recal.vcf.gz,tranches_file=$dir/SNP.tranches.csv,sensitivity=$s" \
      --vqsr_model "var_type=INDEL,recal=$dir/INDEL.recal.vcf.gz,tranches_file=$dir/INDEL.tranches.csv,sensitivity=$s" \
      "$dir/$name.vcf.gz" 2> "$dir/apply.log"
    normalise "$dir/$name.vcf.gz" "$ref" "$dir/$name.norm.vcf.gz"
    echo "## coverage $((cov * 2))x${ARTEFACTS:+, planted artefacts (SNPs indels) $ARTEFACTS}, sensitivity $s"
    python3 "$root/bench/vqsr/vqsr_score.py" "$dir/truth.norm.vcf.gz" "$dir/resource.norm.vcf.gz" \
      "$dir/calls.norm.vcf.gz" "$dir/$name.norm.vcf.gz" "${planted[@]}"
  done
}

# --- speed --------------------------------------------------------------------------
best() { sort -g | head -1; }

speed_apply() { # dir calls ref recal.vcf.gz:tranches.csv:TYPE...
  local dir=$1 calls=$2 ref=$3
  shift 3
  local models=() spec recal tranches type
  : > "$dir/lod.tab"
  for spec in "$@"; do
    IFS=: read -r recal tranches type <<< "$spec"
    models+=(--vqsr_model "var_type=$type,recal=$recal,tranches_file=$tranches,vqslod_cutoff=0")
    bcftools query -f '%CHROM\t%POS\t%INFO/END\t%INFO/VQSLOD\t%INFO/culprit\n' "$recal" >> "$dir/lod.tab"
  done
  sort -k1,1 -k2,2n "$dir/lod.tab" | bgzip -c > "$dir/lod.tab.gz"
  tabix -f -s1 -b2 -e3 "$dir/lod.tab.gz"
  printf '##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="VQSLOD">\n##INFO=<ID=culprit,Number=1,Type=String,Description="culprit">\n' > "$dir/lod.hdr"
  local ours=() theirs=() t
  for i in $(seq "$runs"); do
    t=$(now)
    "$driver" -t "$threads" -r "$ref" --algo ApplyVarCal -v "$calls" "${models[@]}" "$dir/speed.ours.vcf.gz" 2>/dev/null
    ours+=("$(elapsed "$t" "$(now)")")
    t=$(now)
    bcftools annotate --threads "$threads" -a "$dir/lod.tab.gz" -h "$dir/lod.hdr" -c CHROM,POS,-,INFO/VQSLOD,INFO/culprit \
      -Ou "$calls" | bcftools filter --threads "$threads" -s LOW_VQSLOD -e 'INFO/VQSLOD<0' -Oz \
      -o "$dir/speed.bcftools.vcf.gz" && tabix -f -p vcf "$dir/speed.bcftools.vcf.gz"
    theirs+=("$(elapsed "$t" "$(now)")")
  done
  local a b
  a=$(printf '%s\n' "${ours[@]}" | best)
  b=$(printf '%s\n' "${theirs[@]}" | best)
  echo "| $(bcftools view -H "$calls" | wc -l) records | ApplyVarCal -t $threads | ${ours[*]} | best $a s |"
  echo "| | bcftools annotate, filter -s, tabix | ${theirs[*]} | best $b s |"
  echo "ratio ours/bcftools: $(python3 -c "print('%.2f' % ($a / $b))")"
}

speed_varcal() {
  local dir=$out/synth
  mkdir -p "$dir"
  local ref=$root/examples/ref.fa
  # A reference long enough that 2 M records fit one per position.
  if [ ! -s "$dir/ref.fa" ]; then
    python3 -c '
import random
rng = random.Random(5)
with open("'"$dir"'/ref.fa", "w") as f:
    for name in ("s1", "s2", "s3"):
        f.write(">%s\n" % name)
        seq = "".join(rng.choice("ACGT") for _ in range(4000000))
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")
'
    samtools faidx "$dir/ref.fa"
  fi
  echo "| records | best wall (s) | runs | split of the best run (s) |"
  echo "|---|---|---|---|"
  for n in ${SIZES:-1000000 2000000}; do
    if [ ! -s "$dir/calls$n.vcf.gz" ]; then
      python3 "$root/bench/vqsr/vqsr_synth.py" "$dir/ref.fa.fai" "$n" 17 "$dir/calls$n.vcf" "$dir/res$n.vcf"
      for f in calls res; do bgzip -f "$dir/$f$n.vcf"; tabix -f -p vcf "$dir/$f$n.vcf.gz"; done
    fi
    local times=() t w split="" fastest=""
    for i in $(seq "$runs"); do
      t=$(now)
      "$driver" -t "$threads" -r "$dir/ref.fa" --algo VarCal -v "$dir/calls$n.vcf.gz" \
        --resource "$dir/res$n.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=15 \
        $annotations --tranches_file "$dir/t$n.csv" "$dir/recal$n.vcf.gz" 2> "$dir/varcal$n.log"
      w=$(elapsed "$t" "$(now)")
      times+=("$w")
      # The split of the fastest run.
      if [ -z "$fastest" ] || python3 -c "import sys; sys.exit(0 if $w < $fastest else 1)"; then
        fastest=$w
        split=$(grep -h '^VarCal seconds' "$dir/varcal$n.log" | sed 's/^VarCal seconds: //')
      fi
    done
    echo "| $n | $fastest | ${times[*]} | $split |"
  done
}

echo "# vqsr bench, $(date -u +%FT%TZ), $(nproc) cores (shared machine), threads $threads"
if [ -z "${SKIP_ACCURACY:-}" ]; then
  for cov in ${COVERAGES:-5 10}; do accuracy "$cov"; done
fi
if [ -z "${SKIP_SPEED:-}" ]; then
  last=${COVERAGES:-5 10}
  last=${last##* }
  d=$out/cov$((last * 2))
  echo "## ApplyVarCal against bcftools (the $((last * 2))x calls)"
  speed_apply "$d" "$d/calls.vcf.gz" "$d/ref.fa" "$d/SNP.recal.vcf.gz:$d/SNP.tranches.csv:SNP" \
    "$d/INDEL.recal.vcf.gz:$d/INDEL.tranches.csv:INDEL"
  if [ -z "${SKIP_VARCAL:-}" ]; then
    echo "## VarCal on synthetic SNP call sets"
    speed_varcal
  fi
  n=${SIZES:-1000000 2000000}
  n=${n##* }
  d=$out/synth
  echo "## ApplyVarCal against bcftools ($n synthetic SNPs)"
  speed_apply "$d" "$d/calls$n.vcf.gz" "$d/ref.fa" "$d/recal$n.vcf.gz:$d/t$n.csv:SNP"
fi
