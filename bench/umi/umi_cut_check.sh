#!/usr/bin/env bash
# Whether the consensus score pass and consensus Dedup depend on the cut:
# runs both passes on a UMI library at the default --traverse_param and at
# each given one (and at -t 1 and -t THREADS), then prints per run the
# model values of the score file (bench/umi_model_info), the training count
# lines of the score pass, whether the model lines equal the default's, and
# how many Dedup records (samtools view lines) differ from the default's.
# With OLD_DRIVER (environment), its score pass and Dedup at the default are
# compared too: the same figures, the other driver's against this one's.
#
#   bash bench/umi/umi_cut_check.sh REF BAM WORK_DIR [THREADS] [PARAMS...]
#
# PARAMS default to 100000/1000 3000/700 7777/333. Honours BUILD_DIR (default
# build/) and SCORE_OPTIONS (default "--umi_min_reads 3 --umi_err_model_mode 3").
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 3 ] || { sed -n '2,14p' "$0" >&2; exit 2; }
ref=$1 bam=$2 work=$3
threads=${4:-8}
shift $(($# >= 4 ? 4 : 3))
params=("$@")
[ ${#params[@]} -gt 0 ] || params=(100000/1000 3000/700 7777/333)
build=${BUILD_DIR:-$root/build}
driver=$build/driver
info=$build/bench/umi_model_info
score_options=${SCORE_OPTIONS:---umi_min_reads 3 --umi_err_model_mode 3}
[ -x "$info" ] || { echo "missing $info (ninja umi_model_info)" >&2; exit 1; }
mkdir -p "$work"

# run LABEL DRIVER THREADS [driver options]: both passes into $work/LABEL.*
run() {
  local label=$1 drv=$2 t=$3
  shift 3
  # shellcheck disable=SC2086
  "$drv" -t "$t" "$@" -i "$bam" --algo LocusCollector --consensus --umi_tag XR $score_options \
    "$work/$label.vcf.gz" >/dev/null 2>"$work/$label.lc.log"
  "$drv" -t "$t" "$@" -r "$ref" -i "$bam" --algo Dedup --score_info "$work/$label.vcf.gz" \
    "$work/$label.bam" >/dev/null 2>"$work/$label.dedup.log"
  samtools view "$work/$label.bam" >"$work/$label.sam"
  gzip -dc "$work/$label.vcf.gz" | grep '^##consensus_mod_' >"$work/$label.models" || true
}
# report LABEL: its figures against the default run
report() {
  local label=$1 values n same changed
  values=""
  for n in 1 2 3 4; do
    local line
    line=$(sed -n "s/^##consensus_mod_$n=//p" "$work/$label.models")
    [ -n "$line" ] || continue
    printf '%s' "$line" | base64 -d >"$work/$label.model$n"
    values+=" m$n:$("$info" "$work/$label.model$n" | cut -f2- | tr '\t\n' '= ')"
  done
  same=$(cmp -s "$work/$label.models" "$work/default.models" && echo yes || echo no)
  changed=$(diff "$work/default.sam" "$work/$label.sam" | grep -c '^>' || true)
  echo "$label: model lines as default: $same; Dedup records differing from default: $changed of $(wc -l <"$work/$label.sam")"
  echo "  models:$values"
  grep -h "^total nObs\|duplex base cnt\|duplex indel cnt" "$work/$label.lc.log" | sed 's/^/  /'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); threads $threads"
run default "$driver" "$threads"
report default
for t in 1 "$threads"; do
  run "t$t-default" "$driver" "$t"
  report "t$t-default"
  for p in "${params[@]}"; do
    label="t$t-${p//\//_}"
    run "$label" "$driver" "$t" --traverse_param "$p"
    report "$label"
  done
done
if [ -n "${OLD_DRIVER:-}" ]; then
  run old-default "$OLD_DRIVER" "$threads"
  report old-default
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
