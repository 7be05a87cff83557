#!/usr/bin/env bash
# Read counting per target: CNV (-t 8, coverage table only) against
# samtools bedcov -c over the same BAMs and mosdepth (-t 8 -n --fast-mode
# --by processed.bed) run once per BAM, side by side in one run, in turns,
# medians of ROUNDS wall times. Then twice the normals (copies of each file
# under another name), the thread scaling -t 1/2/4/8 and the peak memory
# (GNU time -v). Prints the load average before and after.
#
#   bash bench/cnv/cnv_bench.sh [SET_DIR] [DRIVER]
#       (defaults build/cnv_set and build/driver; ROUNDS 3)
#
#   bash bench/cnv/cnv_bench.sh pon [BUILD_DIR]       (default build)
#       The panel of normals instead: bench_cnv svd on 200,000 x 100 and
#       400,000 x 100 tables (bench/cnv/pon_matrix.py) against
#       numpy.linalg.svd(full_matrices=False) plus numpy.linalg.pinv on the
#       same values in the same run, in turns, medians of ROUNDS (the
#       decomposition alone on both sides: bench_cnv --time, numpy timed
#       around its calls); the peak memory of the decomposition in matrix
#       copies, and of the whole bench_cnv process (GNU time -v); tangent
#       normalisation of one sample over 200,000 targets.
#
#   bash bench/cnv/cnv_bench.sh call [SET_DIR] [BUILD_DIR]
#       Panel creation and calling: a panel of the normals (-t 8), then the
#       tumour called against it; per target precision, recall and F1 of
#       gains and losses and the planted breakpoints found
#       (cnv_call_score.py), beside cnvkit 0.9.9 (Debian cnvkit: batch
#       --method amplicon --segment-method cbs, then call) in the same run;
#       the calls file's segments against R's DNAcopy on the .tn.tsv values.
#       Speed, in turns, medians of ROUNDS: the calling run against
#       cnvkit batch -p 8 with a reference prebuilt from the same normals,
#       panel creation from the normals and from twice as many (copies whose
#       samples are renamed), the time of counting, decomposition (panel
#       from the coverage table), tangent normalisation and segmentation
#       (bench_cnv tn, bench_cnv segment) and peak memory (GNU time -v).
#       KEEP_DIR keeps the outputs.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" = pon ]; then
  build=$(cd "${2:-$root/build}" && pwd)
  rounds=${ROUNDS:-3}
  bench=$build/bench/bench_cnv
  [ -x "$bench" ] || { echo "no bench_cnv in $build/bench (ninja -C build bench_cnv)" >&2; exit 1; }
  py=python3
  [ -x /usr/bin/python3 ] && py=/usr/bin/python3
  "$py" -c 'import numpy' 2>/dev/null || { echo "missing numpy for $py (Debian python3-numpy)" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "load before: $(uptime)"
  median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
  declare -A ours
  for rows in 200000 400000; do
    "$py" "$root/bench/cnv/pon_matrix.py" "$rows" 100 "$work/m$rows.tsv"
    t_ours=() t_np=()
    for r in $(seq 1 "$rounds"); do
      /usr/bin/time -v "$bench" svd "$work/m$rows.tsv" "$work/p$rows.h5" --time 2> "$work/svd.log"
      t_ours+=("$(awk '/^svd seconds:/ {print $3}' "$work/svd.log")")
      t_np+=("$("$py" -c '
import sys, time, numpy as np
a = np.load(sys.argv[1])
t = time.perf_counter()
np.linalg.svd(a, full_matrices=False)
np.linalg.pinv(a)
print(time.perf_counter() - t)' "$work/m$rows.tsv.npy")")
      echo "  $rows x 100, round $r: bench_cnv svd ${t_ours[-1]} s, numpy svd + pinv ${t_np[-1]} s"
    done
    o=$(median "${t_ours[@]}")
    n=$(median "${t_np[@]}")
    ours[$rows]=$o
    printf '%d x 100: decomposition %.2f s, numpy %.2f s, ratio %.3f (target <= 1.2)\n' "$rows" "$o" "$n" "$(echo "$o / $n" | bc -l)"
    grep -E '^svd (eigen-samples|peak RSS)' "$work/svd.log"
    w=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/svd.log")
    k=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/svd.log")
    echo "  whole bench_cnv svd (read the table, decompose, variances, save): wall $w, peak RSS $((k * 1024)) bytes"
  done
  printf '400,000 rows take %.2f x the time of 200,000 (target <= 2.2)\n' "$(echo "${ours[400000]} / ${ours[200000]}" | bc -l)"
  # One sample over the 200,000 targets: the first normal's column as counts.
  awk -F'\t' 'BEGIN {OFS = "\t"} NR == 1 {print $1, $2, $3, $4, "SAMPLE"; next} {print $1, $2, $3, $4, 2 ^ $5 * 100}' \
    "$work/m200000.tsv" > "$work/sample.tsv"
  t_tn=() c_tn=()
  for r in $(seq 1 "$rounds"); do
    "$bench" tn "$work/p200000.h5" "$work/sample.tsv" "$work/sample" --time 2> "$work/tn.log"
    t_tn+=("$(awk '/^tn seconds:/ {print $3}' "$work/tn.log")")
    c_tn+=("$(awk '/^tn cpu seconds:/ {print $4}' "$work/tn.log")")
  done
  printf 'tangent normalisation of one sample over 200,000 targets: %.3f s wall, %.3f s processor (target < 1)\n' \
    "$(median "${t_tn[@]}")" "$(median "${c_tn[@]}")"
  echo "load after: $(uptime)"
  exit 0
fi
if [ "${1:-}" = call ]; then
  set_dir=$(cd "${2:-$root/build/cnv_set}" && pwd)
  build=$(cd "${3:-$root/build}" && pwd)
  rounds=${ROUNDS:-3}
  driver=$build/driver
  bench=$build/bench/bench_cnv
  py=python3
  [ -x /usr/bin/python3 ] && py=/usr/bin/python3
  for tool in samtools cnvkit Rscript /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup.sh --bench)" >&2; exit 1; }
  done
  [ -x "$driver" ] && [ -x "$bench" ] || { echo "build driver and bench_cnv first" >&2; exit 1; }
  work=${KEEP_DIR:-$(mktemp -d)}
  mkdir -p "$work"
  [ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
  cd "$work"
  normals=()
  for f in "$set_dir"/normal[0-9]*.bam; do [ -e "$f.bai" ] && normals+=("$f"); done
  tumour=$set_dir/tumour.bam
  [ -e "$tumour.bai" ] || { echo "no indexed tumour.bam in $set_dir" >&2; exit 1; }
  inputs=()
  for f in "${normals[@]}"; do inputs+=(-i "$f"); done
  # The second set: each normal again under another sample name.
  inputs2=("${inputs[@]}")
  for f in "${normals[@]}"; do
    b=$(basename "$f" .bam)
    if [ ! -e "copy_$b.bam.bai" ]; then
      # New read group and sample on every read: a read group may not name
      # two samples across files.
      rg=$(samtools view -H "$f" | grep -m 1 '^@RG' | sed 's/\tID:/\tID:COPY_/; s/\tSM:/\tSM:COPY_/')
      samtools addreplacerg -@ 4 -m overwrite_all -r "$rg" -o "copy_$b.bam" "$f"
      samtools index "copy_$b.bam"
    fi
    inputs2+=(-i "copy_$b.bam")
  done
  ref=$set_dir/ref.fa
  bed=$set_dir/targets.bed
  echo "load before: $(uptime)"
  median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
  # Wall seconds and peak RSS (bytes) of a command under GNU time.
  timed() { # LOG CMD...
    local log=$1
    shift
    /usr/bin/time -f '%e %M' -o "$log.time" "$@" > "$log.out" 2> "$log" || { echo "failed: $*" >&2; tail "$log" >&2; exit 1; }
    awk '{print $1}' "$log.time"
  }
  peak() { awk '{print $2 * 1024}' "$1.time"; }

  # cnvkit's reference from the same normals, once (not timed against us).
  [ -s ref.cnn ] || t_ref=$(timed cnvkit_ref.log cnvkit batch --normal "${normals[@]}" --targets "$bed" --fasta "$ref" \
    --method amplicon --output-reference ref.cnn -p 8 -d cnvkit_ref)
  echo "cnvkit reference from ${#normals[@]} normals: ${t_ref:-(kept from KEEP_DIR)} s"

  declare -a t_pon t_pon2 t_call t_kit
  for r in $(seq 1 "$rounds"); do
    t_pon+=("$(timed pon.log "$driver" -t 8 -r "$ref" "${inputs[@]}" --algo CNV --target "$bed" --create_pon pon.h5)")
    t_pon2+=("$(timed pon2.log "$driver" -t 8 -r "$ref" "${inputs2[@]}" --algo CNV --target "$bed" --create_pon pon2.h5)")
    t_call+=("$(timed call.log "$driver" -t 8 -r "$ref" -i "$tumour" --algo CNV --pon pon.h5 calls.txt)")
    t_kit+=("$(timed kit.log cnvkit batch "$tumour" -r ref.cnn --method amplicon --segment-method cbs -p 8 -d kit)")
    echo "round $r: panel ${#normals[@]} ${t_pon[-1]} s, panel $((2 * ${#normals[@]})) ${t_pon2[-1]} s, call ${t_call[-1]} s, cnvkit batch -r ${t_kit[-1]} s"
  done
  c=$(median "${t_call[@]}")
  k=$(median "${t_kit[@]}")
  p1=$(median "${t_pon[@]}")
  p2=$(median "${t_pon2[@]}")
  printf 'calling one tumour -t 8: %.2f s; cnvkit batch -p 8 with prebuilt reference %.2f s (ratio %.3f, target <= 0.5)\n' "$c" "$k" "$(echo "$c / $k" | bc -l)"
  printf 'panel creation: %d normals %.2f s, %d normals %.2f s (%.2f x, target <= 2.2)\n' "${#normals[@]}" "$p1" \
    "$((2 * ${#normals[@]}))" "$p2" "$(echo "$p2 / $p1" | bc -l)"
  echo "peak RSS: panel $(peak pon.log) bytes, panel x2 $(peak pon2.log) bytes, calling $(peak call.log) bytes, cnvkit batch $(peak kit.log) bytes"

  # The steps one at a time.
  t_cnt=$(timed cnt.log "$driver" -t 8 -r "$ref" "${inputs[@]}" --algo CNV --target "$bed" --create_coverage cov.tsv)
  t_dec=$(timed dec.log "$driver" -r "$ref" --algo CNV --coverage cov.tsv --create_pon pon_cov.h5)
  t_tcnt=$(timed tcnt.log "$driver" -t 8 -r "$ref" -i "$tumour" --algo CNV --pon pon.h5 --create_coverage tumour_cov.tsv)
  "$bench" tn pon.h5 tumour_cov.tsv tn_alone --time 2> tn.log
  tail -n +2 calls.txt.tn.tsv > tn_values.tsv
  "$bench" segment tn_values.tsv --time > seg_alone.txt 2> seg.log
  echo "steps: counting ${#normals[@]} normals $t_cnt s; panel from the coverage table (filters, QC pass, decompositions, save) $t_dec s;"
  echo "       counting the tumour $t_tcnt s; tangent normalisation $(awk '/^tn seconds:/ {print $3}' tn.log) s;" \
    "segmentation $(awk '/seconds/ {print $3; exit}' seg.log) s"

  # Accuracy, ours and cnvkit's: its batch above with the reference of the
  # same normals is what batch --normal runs, then call.
  cnvkit call kit/tumour.cns -o kit/tumour.call.cns > kit_call.log 2>&1
  "$py" "$root/bench/cnv/cnv_call_score.py" "$set_dir" ours=calls.txt cnvkit=kit/tumour.call.cns

  # The calls file's segments against DNAcopy on the printed .tn.tsv values.
  Rscript "$root/bench/cnv/cbs_segment.R" tn_values.tsv 0.01 10000 hybrid none > r_segments.txt 2> /dev/null
  "$py" - calls.txt tn_values.tsv r_segments.txt <<'PY'
import sys
calls = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])][1:]
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[2])]
r = [l.rstrip("\n").split("\t") for l in open(sys.argv[3])]
diff = 0
for i in range(max(len(calls), len(r))):
    if i >= len(calls) or i >= len(r):
        diff += 1
        continue
    c, s = calls[i], r[i]
    a, b = int(s[1]), int(s[2])
    mean = "%f" % (2 ** float(s[4]))
    same = (c[1] == s[0] and int(c[2]) == int(rows[a][1]) and int(c[3]) == int(rows[b - 1][2])
            and int(c[4]) == int(s[3]) and abs(float(c[5]) - float(mean)) <= 1e-5 + 1e-12)
    if not same:
        diff += 1
        print("differs: ours %s | R %s %s %s %s %s" % (" ".join(c[1:6]), s[0], rows[a][1], rows[b - 1][2], s[3], mean))
n = max(len(calls), len(r))
print("segments equal to DNAcopy's: %d of %d (ours %d, R %d)" % (n - diff, n, len(calls), len(r)))
PY
  echo "load after: $(uptime)"
  exit 0
fi
set_dir=$(cd "${1:-$root/build/cnv_set}" && pwd)
driver=$(realpath "${2:-$root/build/driver}")
rounds=${ROUNDS:-3}
[ -x "$driver" ] || { echo "no driver at $driver (ninja -C build driver)" >&2; exit 1; }
for tool in samtools mosdepth /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup.sh --bench)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Debian's mosdepth opens libhts.so by that unversioned name, which only a
# development package provides: point it at the installed runtime library.
hts=$(ls /usr/lib/*/libhts.so.[0-9]* 2>/dev/null | head -n 1 || true)
if [ -n "$hts" ] && ! ldconfig -p | grep -q 'libhts\.so '; then
  mkdir -p "$work/lib" && ln -s "$hts" "$work/lib/libhts.so"
  export LD_LIBRARY_PATH=$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi

normals=()
for f in "$set_dir"/normal[0-9]*.bam; do [ -e "$f.bai" ] && normals+=("$f"); done
[ ${#normals[@]} -gt 0 ] || { echo "no indexed normals in $set_dir" >&2; exit 1; }
inputs=()
for f in "${normals[@]}"; do inputs+=(-i "$f"); done
# The second dozen: copies of the files under other names (their read groups
# join the originals' columns; every read is decoded and counted again).
inputs2=("${inputs[@]}")
for f in "${normals[@]}"; do
  b=$(basename "$f" .bam)
  cp "$f" "copy_$b.bam"
  cp "$f.bai" "copy_$b.bam.bai"
  inputs2+=(-i "copy_$b.bam")
done
echo "load before: $(uptime)"

"$driver" -t 8 -r "$set_dir/ref.fa" "${inputs[@]}" --algo CNV --create_coverage --debug 1 \
  --target "$set_dir/targets.bed" warm.tsv 2> /dev/null
targets=$(wc -l < processed.bed)
echo "${#normals[@]} normals, $targets targets after padding, merging and splitting"

# Wall seconds of a command; a failing command ends the bench.
wall() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2> "$work/stderr" || { echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
cnv12() { "$driver" -t 8 -r "$set_dir/ref.fa" "${inputs[@]}" --algo CNV --create_coverage --target "$set_dir/targets.bed" c12.tsv; }
cnv24() { "$driver" -t 8 -r "$set_dir/ref.fa" "${inputs2[@]}" --algo CNV --create_coverage --target "$set_dir/targets.bed" c24.tsv; }
bedcov12() { samtools bedcov -c processed.bed "${normals[@]}"; }
mosdepth12() { for f in "${normals[@]}"; do mosdepth -t 8 -n --fast-mode --by processed.bed md "$f"; done; }

declare -a t_cnv t_bed t_mos t_24
for r in $(seq 1 "$rounds"); do
  t_cnv+=("$(wall cnv12)")
  t_bed+=("$(wall bedcov12)")
  t_mos+=("$(wall mosdepth12)")
  t_24+=("$(wall cnv24)")
  echo "round $r: CNV ${t_cnv[-1]} s, bedcov ${t_bed[-1]} s, mosdepth x${#normals[@]} ${t_mos[-1]} s, CNV 24 ${t_24[-1]} s"
done
c=$(median "${t_cnv[@]}")
b=$(median "${t_bed[@]}")
m=$(median "${t_mos[@]}")
d=$(median "${t_24[@]}")
printf 'median wall: CNV -t 8 %.2f s; samtools bedcov -c %.2f s (ratio %.3f, target <= 0.25); mosdepth -t 8 per BAM %.2f s (ratio %.3f, target <= 1)\n' \
  "$c" "$b" "$(echo "$c / $b" | bc -l)" "$m" "$(echo "$c / $m" | bc -l)"
printf '24 normals %.2f s = %.2f x 12 normals (target <= 2.2)\n' "$d" "$(echo "$d / $c" | bc -l)"

echo "thread scaling (12 normals), wall and peak memory:"
for t in 1 2 4 8; do
  /usr/bin/time -v "$driver" -t "$t" -r "$set_dir/ref.fa" "${inputs[@]}" --algo CNV --create_coverage \
    --target "$set_dir/targets.bed" s.tsv 2> time.log > /dev/null
  w=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' time.log)
  k=$(awk -F': ' '/Maximum resident set size/ {print $2}' time.log)
  u=$(awk -F': ' '/User time/ {print $2}' time.log)
  echo "  -t $t: wall $w, user $u s, peak RSS $((k * 1024)) bytes"
done
echo "load after: $(uptime)"
