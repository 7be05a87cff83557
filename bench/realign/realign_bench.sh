#!/usr/bin/env bash
# Realigner against ReadWriter, in turns, on the germline truth set (ART
# reads on C. elegans chromosome I, bench/common/make_truth_set.sh) and on a copy
# with every read twice (renamed), then checks the realigned output:
# every read once, sorted and indexable, picard ValidateSamFile error classes
# no worse than the input's, OC/OP/NM of moved reads, reads showing the
# planted indels at their truth position, and bcftools calls before/after.
#   bash bench/realign/realign_bench.sh [threads] [rounds] [shard size]
# The truth set's chromosome is 1 Mb: shards of 50 kb (the default here)
# give the walkers as many shards per thread as the default size does on a
# human genome.
# Honours BUILD_DIR (default build/), TRUTH_DIR (default build/truthset,
# made when missing) and BENCH_DIR (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
threads=${1:-8}
rounds=${2:-2}
shard=${3:-50000}
driver=${BUILD_DIR:-$root/build}/driver
truth=${TRUTH_DIR:-$root/build/truthset}
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
[ -s "$truth/reads.bam" ] || bash "$root/bench/common/make_truth_set.sh" "$truth" >&2
ref=$truth/ref.fa
known=$truth/truth.vcf.gz

double=$work/reads.x2.bam
if [ ! -s "$double" ]; then
  { samtools view -H "$truth/reads.bam"
    for k in a b; do samtools view "$truth/reads.bam" | awk -v k="$k" 'BEGIN{OFS="\t"} {$1 = $1 "_" k; print}'; done
  } | samtools sort -@ "$threads" -m 512M -o "$double" - 2>/dev/null
  samtools index "$double"
fi

# Wall seconds, peak resident kB, user + system seconds of one run; its
# standard error in $work/last.err.
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >/dev/null 2>"$work/last.err" || {
    cat "$work/last.err" >&2
    return 1
  }
  awk '{print $1, $2, $3 + $4}' "$work/time.txt"
}

printf '| input | reads | algo | wall s (best of %d) | peak MB | CPU s | cleaning thread-s | cleaning share of CPU |\n' "$rounds"
printf '|---|---|---|---|---|---|---|---|\n'
for input in "$truth/reads.bam" "$double"; do
  n=$(samtools idxstats "$input" | awk '{s += $3 + $4} END {print s}')
  declare -A best=() peak=() cpu=() clean=()
  for ((r = 0; r < rounds; r++)); do
    for algo in Realigner ReadWriter; do
      out=$work/out.$algo.bam
      args=()
      [ "$algo" = Realigner ] && args=(-k "$known")
      read -r wall kb secs < <(measure "$driver" -t "$threads" --traverse_param "$shard" -r "$ref" -i "$input" --algo "$algo" "${args[@]}" "$out")
      c=$(awk -F': ' '/realign cleaning seconds/ {print $2}' "$work/last.err")
      if [ -z "${best[$algo]:-}" ] || (($(echo "$wall < ${best[$algo]}" | bc))); then
        best[$algo]=$wall; peak[$algo]=$kb; cpu[$algo]=$secs; clean[$algo]=${c:-0}
      fi
    done
  done
  for algo in Realigner ReadWriter; do
    share=$(echo "scale=3; ${clean[$algo]:-0} / ${cpu[$algo]}" | bc)
    printf '| %s | %s | %s | %s | %d | %s | %s | %s |\n' "$(basename "$input")" "$n" "$algo" "${best[$algo]}" \
      $((peak[$algo] / 1024)) "${cpu[$algo]}" "${clean[$algo]:-0}" "$share"
  done
  echo "ratio Realigner/ReadWriter on $(basename "$input"): $(echo "scale=2; ${best[Realigner]} / ${best[ReadWriter]}" | bc)"
  eval "wall_$(basename "$input" .bam | tr -c 'a-z0-9\n' _)=${best[Realigner]}"
  unset best peak cpu clean
done

# Checks on the truth-set run.
out=$work/realigned.bam
"$driver" -t "$threads" --traverse_param "$shard" -r "$ref" -i "$truth/reads.bam" --algo Realigner -k "$known" "$out" 2>/dev/null
multiset() { samtools view "$1" | cut -f1,2,10,11 | LC_ALL=C sort | md5sum | cut -d' ' -f1; }
[ "$(multiset "$out")" = "$(multiset "$truth/reads.bam")" ] && echo "read multiset: equal" || echo "read multiset: DIFFERS"
samtools index "$out" "$work/check.bai" && echo "samtools index: accepted"
python3 "$root/bench/realign/realign_check.py" moved "$truth/reads.bam" "$out" "$ref" || true
if command -v PicardCommandLine >/dev/null || command -v picard-tools >/dev/null; then
  picard=$(command -v PicardCommandLine || command -v picard-tools)
  for f in "$truth/reads.bam" "$out"; do
    "$picard" ValidateSamFile I="$f" MODE=SUMMARY R="$ref" >"$work/validate.$(basename "$f").txt" 2>/dev/null || true
  done
  echo "ValidateSamFile error classes (input | output):"
  diff <(grep -E '^(ERROR|WARNING):' "$work/validate.reads.bam.txt" | sort) \
    <(grep -E '^(ERROR|WARNING):' "$work/validate.realigned.bam.txt" | sort) && echo "  identical"
  grep -E '^(ERROR|WARNING):' "$work/validate.realigned.bam.txt" | sed 's/^/  output /' || true
fi
python3 "$root/bench/realign/realign_check.py" reads "$known" "$truth/reads.bam" "$out"
for f in "$truth/reads.bam" "$out"; do
  bcftools mpileup --threads "$threads" -f "$ref" "$f" 2>/dev/null | bcftools call -mv -Ou 2>/dev/null |
    bcftools norm -f "$ref" -m -any -Oz -o "$work/calls.$(basename "$f").vcf.gz" 2>/dev/null
done
python3 "$root/bench/realign/realign_check.py" calls "$known" "$work/calls.reads.bam.vcf.gz" "$work/calls.realigned.bam.vcf.gz"
