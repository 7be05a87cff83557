#!/usr/bin/env bash
# Simulates UMI families (bench/umi/umi_sim.py), runs their consensus through
# the duplicate marker's UMI context (bench/umi_consensus) and reports:
# (with one-base indels in 5% of the pairs, half in homopolymers): families
# per second of the consensus step at 1 and 8 threads (median of
# RUNS runs taken in turns), the time of 2x the families against 1x, the
# error rates against the source molecules, and whether the records are
# the same at both thread counts and across runs.
#
# usage: bash bench/umi/umi_consensus_bench.sh [BUILD_DIR] [MOLECULES] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
molecules=${2:-20000}
runs=${3:-5}
tool=$build/bench/umi_consensus
py=/usr/bin/python3
ref=$root/examples/ref.fa
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for form in plain duplex; do
  for scale in 1 2; do
    "$py" "$root/bench/umi/umi_sim.py" simulate --ref "$ref" --out "$work/$form$scale" --form $form \
      --molecules $((molecules * scale)) --seed $((64 + scale)) --indel-rate 0.05 >/dev/null
  done
done

field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf "form\tthreads\tfamilies\tfamilies/s (median)\tseconds 2x/1x (median)\tcpu seconds 2x/1x (median)\tchecksum same\n"
for form in plain duplex; do
  flag=""
  [ $form = duplex ] && flag=--duplex
  for t in 1 8; do
    : >"$work/rate"; : >"$work/ratio"; : >"$work/cpuratio"; : >"$work/sums"
    for r in $(seq "$runs"); do
      # 1x and 2x in turns, so that a drift of the shared machine hits both.
      "$tool" "$work/${form}1.bam" "$ref" -t $t $flag >"$work/one"
      "$tool" "$work/${form}2.bam" "$ref" -t $t $flag >"$work/two"
      field families_per_second "$work/one" >>"$work/rate"
      echo "$(field consensus_seconds "$work/two") $(field consensus_seconds "$work/one")" |
        awk '{ printf "%.3f\n", $1 / $2 }' >>"$work/ratio"
      echo "$(field consensus_cpu_seconds "$work/two") $(field consensus_cpu_seconds "$work/one")" |
        awk '{ printf "%.3f\n", $1 / $2 }' >>"$work/cpuratio"
      field checksum "$work/one" >>"$work/sums"
    done
    cp "$work/one" "$work/$form.t$t"
    same=$([ "$(sort -u "$work/sums" | wc -l)" = 1 ] && echo yes || echo no)
    printf "%s\t%d\t%s\t%s\t%s\t%s\t%s\n" $form $t "$(field families "$work/one")" "$(median <"$work/rate")" \
      "$(median <"$work/ratio")" "$(median <"$work/cpuratio")" "$same"
  done
  echo "records equal at 1 and 8 threads ($form): $([ "$(field checksum "$work/$form.t1")" = "$(field checksum "$work/$form.t8")" ] && echo yes || echo no)"
  grep -E "^(raw_error_rate|consensus_error_rate|consensus_error_rate_3plus|source_match_3plus|bad_bi_bd|bad_names|strand_named)" "$work/$form.t1"
done
