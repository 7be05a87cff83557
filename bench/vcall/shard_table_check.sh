#!/usr/bin/env bash
# Shard-size independence of the germline road on the cohort bench's data:
# each sample's GVCF is written by Devivazuzo at every --traverse_param of
# the table and at one and eight threads; each must pass gvcf_check.sh and
# hold the same variant records (CHROM POS REF ALT GT) as the sample's GVCF
# at the default shard size. GVCFtyper then joint-genotypes the default
# GVCFs at every size of the table and both thread counts, and each output
# must equal the default run's (command line left out). Prints one line per
# run and a verdict; exits 1 on any difference.
#
#   bash bench/vcall/shard_table_check.sh [COHORT_DIR] [WORK_DIR]
#        (default build/cohort, made by bench/common/make_cohort.sh when missing; WORK_DIR
#        default COHORT_DIR/shards)
#
# Environment: DRIVER (default $BUILD_DIR/driver or build/driver), SIZES (the
# --traverse_param values), THREADS (default "1 8"), SAMPLES (how many of the
# cohort's samples, default all).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$root/build/cohort}
work=${2:-$data/shards}
driver=${DRIVER:-${BUILD_DIR:-$root/build}/driver}
read -r -a sizes <<< "${SIZES:-1000/100 1500/200 2000/500 2500/300 3000/700 4000/1000 5000/500 7000/1000 10000/1000 20000/2000 50000/1000 100000/1000 1000000/1000}"
read -r -a threads <<< "${THREADS:-1 8}"
for tool in bcftools bgzip; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "no driver at $driver (build it or set DRIVER)" >&2; exit 1; }
if [ ! -s "$data/ref.fa" ]; then
  echo "making the cohort in $data" >&2
  bash "$root/bench/common/make_cohort.sh" "$data"
fi
mkdir -p "$work"
ref=$data/ref.fa
mapfile -t bams < <(ls "$data"/SAMPLE*.bam)
[ -n "${SAMPLES:-}" ] && bams=("${bams[@]:0:$SAMPLES}")

body() { bgzip -dc "$1" | grep -v '^##PelorathCommandLine'; }
calls() { bcftools query -i 'ALT!="<NON_REF>"' -f '%CHROM %POS %REF %ALT [%GT]\n' "$1" | sed 's/,<NON_REF>//'; }

fail=0
gvcfs=()
for bam in "${bams[@]}"; do
  s=$(basename "$bam" .bam)
  base=$work/$s.g.vcf.gz
  "$driver" -t 8 -r "$ref" -i "$bam" --algo Devivazuzo --emit_mode gvcf "$base" 2>"$work/$s.log"
  gvcfs+=("$base")
  calls "$base" > "$work/$s.calls"
  for t in "${threads[@]}"; do
    for p in "${sizes[@]}"; do
      out=$work/$s.t$t.${p//\//_}.g.vcf.gz
      "$driver" -t "$t" --traverse_param "$p" -r "$ref" -i "$bam" --algo Devivazuzo --emit_mode gvcf "$out" \
        2>"$out.log"
      verdict=same
      bash "$root/bench/vcall/gvcf_check.sh" "$out" "$ref" >"$out.check" 2>&1 || verdict="check FAIL"
      calls "$out" | cmp -s - "$work/$s.calls" || verdict="$verdict, calls differ"
      [ "$verdict" = same ] || fail=1
      printf 'Devivazuzo %-8s -t %-2s %-13s %s\n' "$s" "$t" "$p" "$verdict"
      rm -f "$out" "$out.tbi"
    done
  done
done

joint=$work/joint.vcf.gz
vs=()
for g in "${gvcfs[@]}"; do vs+=(-v "$g"); done
"$driver" -t 8 -r "$ref" --algo GVCFtyper "${vs[@]}" "$joint" 2>"$work/joint.log"
for t in "${threads[@]}"; do
  for p in "${sizes[@]}"; do
    out=$work/joint.t$t.${p//\//_}.vcf.gz
    "$driver" -t "$t" --traverse_param "$p" -r "$ref" --algo GVCFtyper "${vs[@]}" "$out" 2>"$out.log"
    verdict=same
    cmp -s <(body "$out") <(body "$joint") || { verdict=differs; fail=1; }
    printf 'GVCFtyper  -t %-2s %-13s %s\n' "$t" "$p" "$verdict"
    rm -f "$out" "$out.tbi"
  done
done
[ $fail -eq 0 ] && echo "shard_table_check: PASS" || echo "shard_table_check: FAIL"
exit $fail
