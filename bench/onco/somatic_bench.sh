#!/usr/bin/env bash
# Somatic callers on the pair of bench/onco/make_somatic_set.sh: one row per
# caller with wall time, CPU time and peak memory (GNU time -v) and SNV and
# indel precision, recall and F1 (bench/onco/somatic_score.py, whose full
# tables, VAF groups and planted classes included, go to DATA/bench/NAME.score
# with the false calls and misses beside them).
#
#   bash bench/onco/somatic_bench.sh DATA [THREADS]      (default THREADS 8)
#
# Peers:
#   freebayes   -f ref.fa --pooled-continuous --min-alternate-fraction 0.02
#               --min-alternate-count 2 on tumor.bam and normal.bam (one
#               process), kept three ways: tumour AO >= 2, >= 3, >= 4, each
#               with normal AO = 0 and normal DP >= 8
#   bcftools    mpileup -a AD,ADF,ADR | call -mv, kept where the normal is
#               0/0 and the tumour carries an ALT
# Ours:
#   tnsnv       driver --algo TNsnv (PASS records), default min_tumor_lod 6.3
#   tnsnvlod4   the same at --min_tumor_lod 4.0
#   zidizodivova      driver --algo ZIdizodivova with --dbsnp germline.vcf.gz,
#                     --pon pon.vcf.gz and --area_info (PASS records), default
#                     min_tumor_lod 6.3; zidizodivovalod4 the same at 4.0
#   ostrel      driver --algo Ostrel --disable_detector sv (PASS records);
#               ostrelres the same with --dbsnp af.vcf.gz --pon pon.vcf.gz
#   (DRIVER names the driver; default build/driver of this checkout)
set -euo pipefail
# Debian's interpreter has numpy, scipy and pysam; another python3 first in
# PATH may not.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3

data=${1:?usage: somatic_bench.sh DATA [THREADS]}
threads=${2:-8}
data=$(cd "$data" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in freebayes bcftools tabix python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh --bench)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing GNU time (run scripts/setup.sh --bench)" >&2; exit 1; }
for f in ref.fa somatic.vcf.gz germline.vcf.gz tumor.bam normal.bam; do
  [ -r "$data/$f" ] || { echo "missing $data/$f (bench/onco/make_somatic_set.sh)" >&2; exit 1; }
done
out=$data/bench
mkdir -p "$out"
rows=$out/rows.tsv
: > "$rows"

# timed NAME CMD...: runs CMD under GNU time; appends wall, CPU and peak MB to NAME's row.
timed() {
  local name=$1; shift
  /usr/bin/time -v -o "$out/$name.time" "$@"
  awk -F': ' -v name="$name" '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); w = 0; for (i = 1; i <= n; i++) w = w * 60 + t[i] }
    /User time/ { cpu += $2 } /System time/ { cpu += $2 }
    /Maximum resident set size/ { mb = $2 / 1024 }
    END { printf "%s\t%.1f\t%.1f\t%.0f\n", name, w, cpu, mb }' "$out/$name.time" >> "$out/times.tsv"
}
: > "$out/times.tsv"

# score NAME VCF: the scorer's tables to NAME.score, the headline to rows.tsv;
# with the set's pon_somatic.txt also a second headline to rows_nopanel.tsv
# that leaves out the planted events the panel of normals lists (callers given
# the panel refuse them by design; callers without it are not charged either).
rows_nopanel=$out/rows_nopanel.tsv
: > "$rows_nopanel"
score() {
  "$py" "$here/somatic_score.py" "$data/somatic.vcf.gz" "$data/germline.vcf.gz" "$2" --ref "$data/ref.fa" \
    --out "$out/$1" --name "$1" --tsv "$rows" > "$out/$1.score"
  if [ -r "$data/pon_somatic.txt" ]; then
    "$py" "$here/somatic_score.py" "$data/somatic.vcf.gz" "$data/germline.vcf.gz" "$2" --ref "$data/ref.fa" \
      --exclude "$data/pon_somatic.txt" --name "$1" --tsv "$rows_nopanel" > "$out/$1.nopanel.score"
  fi
}

# The sample columns' positions in a VCF (0-based, for bcftools expressions).
column_of() { bcftools query -l "$1" | grep -nx "$2" | cut -d: -f1 | awk '{print $1 - 1}'; }

# --- freebayes, one process, then three filters ---------------------------------
timed freebayes sh -c "freebayes -f '$data/ref.fa' --pooled-continuous --min-alternate-fraction 0.02 \
  --min-alternate-count 2 '$data/tumor.bam' '$data/normal.bam' > '$out/freebayes.raw.vcf'"
bcftools norm --no-version -m -any -Oz -o "$out/freebayes.split.vcf.gz" "$out/freebayes.raw.vcf"
t=$(column_of "$out/freebayes.split.vcf.gz" TUMOR)
n=$(column_of "$out/freebayes.split.vcf.gz" NORMAL)
for ao in 2 3 4; do
  bcftools view --no-version -i "FMT/AO[$t:0]>=$ao && FMT/AO[$n:0]=0 && FMT/DP[$n:0]>=8" \
    -Oz -o "$out/freebayes_ao$ao.vcf.gz" "$out/freebayes.split.vcf.gz"
  score "freebayes_ao$ao" "$out/freebayes_ao$ao.vcf.gz"
done

# --- bcftools mpileup | call ---------------------------------------------------------
timed bcftools sh -c "bcftools mpileup --no-version -a AD,ADF,ADR -f '$data/ref.fa' '$data/tumor.bam' \
  '$data/normal.bam' 2>/dev/null | bcftools call --no-version -mv -Oz -o '$out/bcftools.raw.vcf.gz'"
t=$(column_of "$out/bcftools.raw.vcf.gz" TUMOR)
n=$(column_of "$out/bcftools.raw.vcf.gz" NORMAL)
bcftools view --no-version -i "GT[$n]=\"RR\" && GT[$t]=\"alt\"" -Oz -o "$out/bcftools_tn.vcf.gz" \
  "$out/bcftools.raw.vcf.gz"
score bcftools_tn "$out/bcftools_tn.vcf.gz"

# --- TNsnv: default, and at --min_tumor_lod 4.0 (comparable to freebayes AO >= 3) --------
driver=${DRIVER:-$here/../../build/driver}
if [ -x "$driver" ]; then
  for row in tnsnv:6.3 tnsnvlod4:4.0; do
    name=${row%%:*} lod=${row#*:}
    timed "$name" "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam" \
      --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL --min_tumor_lod "$lod" \
      --call_stats_out "$out/$name.call_stats.txt" "$out/$name.vcf.gz"
    score "$name" "$out/$name.vcf.gz"
  done
else
  echo "no driver at $driver (set DRIVER): TNsnv rows skipped" >&2
fi

# --- VUdizivodava2 -------------------------------------------------------------------
# DRIVER (default: the build's) at THREADS with the set's af.vcf.gz and
# pon.vcf.gz when present; the driver's stage timers go to vudizivodava2.log.
if [ -x "$driver" ]; then
  extra=()
  [ -r "$data/af.vcf.gz" ] && extra+=(--germline_vcf "$data/af.vcf.gz")
  [ -r "$data/pon.vcf.gz" ] && extra+=(--pon "$data/pon.vcf.gz")
  timed vudizivodava2 sh -c "'$driver' -t $threads -r '$data/ref.fa' -i '$data/tumor.bam' -i '$data/normal.bam' \
    --algo VUdizivodava2 --tumor_sample TUMOR --normal_sample NORMAL ${extra[*]} '$out/vudizivodava2.vcf.gz' \
    > '$out/vudizivodava2.log' 2>&1"
  score vudizivodava2 "$out/vudizivodava2.vcf.gz"
  grep -E '^VUdizivodava2 (activity|assembly|pairhmm|realign|genotype):' "$out/vudizivodava2.log" >&2 || true
else
  echo "no driver at $driver (set DRIVER): VUdizivodava2 row skipped" >&2
fi

# --- ZIdizodivova: default, and at --min_tumor_lod 4.0 ------------------------------------
# With the set's germline sites as dbSNP and its panel of normals; the stage
# timers go to NAME.log, the area statistics to NAME.area.tsv.
if [ -x "$driver" ]; then
  extra=(--dbsnp "$data/germline.vcf.gz")
  [ -r "$data/pon.vcf.gz" ] && extra+=(--pon "$data/pon.vcf.gz")
  for row in zidizodivova:6.3 zidizodivovalod4:4.0; do
    name=${row%%:*} lod=${row#*:}
    timed "$name" sh -c "'$driver' -t $threads -r '$data/ref.fa' -i '$data/tumor.bam' -i '$data/normal.bam' \
      --algo ZIdizodivova --tumor_sample TUMOR --normal_sample NORMAL ${extra[*]} --min_tumor_lod $lod \
      --area_info '$out/$name.area.tsv' '$out/$name.vcf.gz' > '$out/$name.log' 2>&1"
    score "$name" "$out/$name.vcf.gz"
    grep -E '^ZIdizodivova (activity|assembly|pairhmm|realign|genotype):' "$out/$name.log" >&2 || true
  done
else
  echo "no driver at $driver (set DRIVER): ZIdizodivova rows skipped" >&2
fi

# --- Ostrel: the small-variant detector alone, and with --dbsnp af.vcf.gz --pon ---------
# ostrel runs without resources; ostrelres with the set's germline resource as
# dbSNP and its panel of normals (the panel sites then carry panel_of_normals).
if [ -x "$driver" ]; then
  rows_ostrel=("ostrel:")
  res=()
  [ -r "$data/af.vcf.gz" ] && res+=(--dbsnp "$data/af.vcf.gz")
  [ -r "$data/pon.vcf.gz" ] && res+=(--pon "$data/pon.vcf.gz")
  [ ${#res[@]} -gt 0 ] && rows_ostrel+=("ostrelres:${res[*]}")
  for row in "${rows_ostrel[@]}"; do
    name=${row%%:*} extra=${row#*:}
    timed "$name" sh -c "'$driver' -t $threads -r '$data/ref.fa' -i '$data/tumor.bam' -i '$data/normal.bam' \
      --algo Ostrel --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv $extra \
      '$out/$name.vcf.gz' > '$out/$name.log' 2>&1"
    score "$name" "$out/$name.vcf.gz"
  done
else
  echo "no driver at $driver (set DRIVER): Ostrel rows skipped" >&2
fi

# Later callers add their rows here.

# --- the table ------------------------------------------------------------------------
echo "| caller | wall s | CPU s | peak MB | SNV P | SNV R | SNV F1 | indel P | indel R | indel F1 |"
echo "|---|---|---|---|---|---|---|---|---|---|"
while IFS=$'\t' read -r name sp sr sf ip ir if; do
  run=${name%%_*}
  read -r wall cpu mb < <(awk -F'\t' -v r="$run" '$1 == r { print $2, $3, $4 }' "$out/times.tsv")
  echo "| $name | $wall | $cpu | $mb | $sp | $sr | $sf | $ip | $ir | $if |"
done < "$rows"
if [ -s "$rows_nopanel" ]; then
  echo
  echo "Without the planted events that the panel of normals lists:"
  echo "| caller | SNV P | SNV R | SNV F1 | indel P | indel R | indel F1 |"
  echo "|---|---|---|---|---|---|---|"
  while IFS=$'\t' read -r name sp sr sf ip ir if; do
    echo "| $name | $sp | $sr | $sf | $ip | $ir | $if |"
  done < "$rows_nopanel"
fi
echo "(threads given: $threads; freebayes and bcftools run as one process each)" >&2
