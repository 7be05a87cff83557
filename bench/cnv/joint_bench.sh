#!/usr/bin/env bash
# REvuv's joint segments on the copy-number bench set
# (bench/cnv/make_cnv_set.sh), from bench/cnv/revuv_bench.sh or alone:
#
#   bash bench/cnv/joint_bench.sh SET_DIR DRIVER WORK_DIR
#       (BENCH_CNV defaults to bench/bench_cnv beside DRIVER; ROUNDS 3)
#
# WORK_DIR holds the tumour's calls.txt and calls.txt.tn.tsv (a CNV run
# against a panel of the set's normals); they are made there when missing.
# 1. The "After merging small segments:" listing of a --debug 1 run scored
#    against events.bed (bench/cnv/joint_eval.py): planted boundaries found,
#    false boundaries per Mb, spurious-middle and small-segment merges.
# 2. The same listing on a rerun, at -t 1 and -t 8, at a dozen
#    --traverse_param values and from the tumour het file.
# 3. Speed: the joining (bench_cnv join) on the set's sites and targets and
#    on twice as many (every contig copied), processor seconds, medians of
#    ROUNDS; shiftScores on three samples of 10,000 values with its peak
#    memory. Prints the load average before and after.
# Pin it as you like, e.g. taskset -c 4,5.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
set_dir=$(cd "$1" && pwd)
driver=$(realpath "$2")
work=$3
bench_cnv=${BENCH_CNV:-$(dirname "$driver")/bench/bench_cnv}
rounds=${ROUNDS:-3}
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
mkdir -p "$work"
cd "$work"
echo "load before: $(uptime)"
ref=$set_dir/ref.fa bed=$set_dir/targets.bed
tumour=$set_dir/tumour.bam normal=$set_dir/normal_matched.bam
sample_of() { samtools view -H "$1" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; i++) if ($i ~ /^SM:/) {print substr($i, 4); exit}}'; }
tsample=$(sample_of "$tumour") nsample=$(sample_of "$normal")
if [ ! -s calls.txt ] || [ ! -s calls.txt.tn.tsv ]; then
  normals=()
  for f in "$set_dir"/normal[0-9]*.bam; do normals+=(-i "$f"); done
  "$driver" -t 8 -r "$ref" "${normals[@]}" --algo CNV --target "$bed" --create_pon pon.h5 > /dev/null 2> pon.log
  "$driver" -t 8 -r "$ref" -i "$tumour" --algo CNV --pon pon.h5 calls.txt > /dev/null 2> calls.log
fi

# OUT_LOG, then driver options; further REvuv options in algo_extra.
algo_extra=()
run_revuv() {
  local log=$1
  shift
  "$driver" "$@" -r "$ref" --interval "$bed" --algo REvuv --tumor_sample "$tsample" --normal_sample "$nsample" \
    --tan_normal calls.txt.tn.tsv --cnv calls.txt --debug 1 ${algo_extra[@]+"${algo_extra[@]}"} \
    "${REVUV_OUT:-joint}" > /dev/null 2> "$log" || { echo "failed: REvuv $* (see $log)" >&2; tail -3 "$log" >&2; exit 1; }
  sed -n '/^After merging small segments:/,/^Number of segments after initial merging/p' "$log" | sed '$d' > "$log.res"
}

# ---- 1. against the planted events ---------------------------------------------
run_revuv joint_t8.log -t 8 -i "$tumour" -i "$normal"
"$py" "$root/bench/cnv/joint_eval.py" "$set_dir" joint_tumor.het joint_t8.log calls.txt

# ---- 2. the same listing everywhere ---------------------------------------------
runs=("-t 8" "-t 1" "-t 8 --traverse_param 1000000/1000" "-t 8 --traverse_param 3000/700"
      "-t 8 --traverse_param 7777/333" "-t 8 --traverse_param 12345/678" "-t 4 --traverse_param 1001/1000"
      "-t 8 --traverse_param 250000/2500" "-t 3 --traverse_param 50000/500" "-t 8 --traverse_param 20000/200"
      "-t 2 --traverse_param 4096/4000" "-t 8 --traverse_param 100000/10000" "-t 5 --traverse_param 600/100"
      "-t 8 --traverse_param 2000000/100")
same=0 differ=0
for i in "${!runs[@]}"; do
  # shellcheck disable=SC2086
  REVUV_OUT=same$i run_revuv "same$i.log" ${runs[$i]} -i "$tumour" -i "$normal"
  if cmp -s joint_t8.log.res "same$i.log.res"; then same=$((same + 1)); else differ=$((differ + 1)); echo "differs: ${runs[$i]}"; fi
done
algo_extra=(--tumor_het joint_tumor.het)
REVUV_OUT=fromhet run_revuv fromhet.log -t 2
algo_extra=()
if cmp -s joint_t8.log.res fromhet.log.res; then same=$((same + 1)); else differ=$((differ + 1)); echo "differs: --tumor_het"; fi
echo "joint listing ($(($(wc -l < joint_t8.log.res))) segments): the same in $same runs, different in $differ" \
  "(rerun, -t 1, -t 8, ${#runs[@]} - 2 traverse_param settings, --tumor_het)"

# ---- 3. speed ---------------------------------------------------------------------
if [ -x "$bench_cnv" ]; then
  median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
  declare -A med
  for copies in 1 2; do
    ts=()
    for r in $(seq 1 "$rounds"); do
      "$bench_cnv" join joint_tumor.het calls.txt calls.txt.tn.tsv "$tsample" --copies "$copies" > "join$copies.out" 2> "join$copies.err"
      ts+=("$(awk '/^join seconds/ {sub(",", "", $(NF)); print $NF}' "join$copies.err")")
    done
    med[$copies]=$(median "${ts[@]}")
    echo "joining, $copies cop$([ "$copies" = 1 ] && echo y || echo ies): $(head -1 "join$copies.err")"
    echo "  median of $rounds runs of the median of 50 rounds: ${med[$copies]} s (runs: ${ts[*]})"
  done
  # Instructions of the joining alone (callgrind; steady where a round of
  # well under a millisecond is not).
  if command -v valgrind > /dev/null; then
    declare -A ir
    for copies in 1 2; do
      valgrind --tool=callgrind --callgrind-out-file="callgrind$copies.out" \
        --toggle-collect='AllelicFraction::joinSegments*' --toggle-collect='AllelicFraction::mergeSmallSegments*' \
        "$bench_cnv" join joint_tumor.het calls.txt calls.txt.tn.tsv "$tsample" --copies "$copies" --rounds 4 \
        > /dev/null 2> "callgrind$copies.err"
      ir[$copies]=$(awk '/^summary:/ {print $2}' "callgrind$copies.out")
      echo "joining, $copies cop$([ "$copies" = 1 ] && echo y || echo ies): ${ir[$copies]} instructions in 4 rounds"
    done
    awk -v a="${ir[2]}" -v b="${ir[1]}" 'BEGIN {printf "instructions, twice the sites and targets / once: %.3f\n", a / b}'
  fi
  cmp -s join1.out joint_t8.log.res && echo "bench_cnv join gives REvuv's listing" || echo "bench_cnv join DIFFERS from REvuv's listing"
  awk -v a="${med[2]}" -v b="${med[1]}" 'BEGIN {printf "twice the sites and targets / once: %.3f\n", a / b}'
  /usr/bin/time -v "$bench_cnv" shift 10000 > shift.out 2> shift.err
  cat shift.out
  awk -F': ' '/Maximum resident set size/ {printf "shift 10000: peak resident %.1f MB (GNU time)\n", $2 / 1024}' shift.err
else
  echo "no $bench_cnv: speed part skipped (ninja bench_cnv)"
fi
echo "load after: $(uptime)"
