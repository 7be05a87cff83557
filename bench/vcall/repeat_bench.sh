#!/usr/bin/env bash
# Repeat-length calling on the set of bench/vcall/make_repeat_set.sh: RepeatModel
# learns the model from the reads, HalvaneHP calls with it and with the
# Poisson fallback alone, against bcftools (mpileup -X pacbio-ccs | call -mv)
# and freebayes on the same reads; every call set is normalised with
# bcftools norm -f and scored against the planted sites (indel columns).
# Then the wall times of both algos, ReadWriter copying the BAM and the
# bcftools pipeline, side by side in turns (best of RUNS), and the same on a
# BAM of twice the reads. HalvaneHP's misses and false calls are sorted by
# cause with bench/vcall/repeat_misses.py.
#
#   bash bench/vcall/repeat_bench.sh [DATA_DIR] [THREADS]   (default build/repeatset, 8)
#
# Environment: DRIVER (default build/driver), RUNS (default 3), KEEP (a
# folder that keeps the outputs), SPEED (default 1; 0 scores accuracy only).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=$(cd "${1:-$root/build/repeatset}" && pwd)
threads=${2:-8}
driver=${DRIVER:-$root/build/driver}
runs=${RUNS:-3}
ref=$data/ref.fa
bam=$data/reads.bam
work=${KEEP:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

call_model() { "$driver" -t "$threads" -r "$ref" -i "$1" --algo RepeatModel --detail "$work/counts.txt" "$work/repeat_model.txt"; }
call_hp() { "$driver" -t "$threads" -r "$ref" -i "$1" --algo HalvaneHP --repeat_model "$work/repeat_model.txt" --repeat_stat "$work/stat.txt" "$2"; }
call_hp_poisson() { "$driver" -t "$threads" -r "$ref" -i "$1" --algo HalvaneHP "$2"; }
call_bcftools() { bcftools mpileup -X pacbio-ccs -f "$ref" -Ou "$1" 2>/dev/null | bcftools call -mv -Oz -o "$2"; }
# freebayes is slow on long reads: it gets FREEBAYES_TIMEOUT seconds (default 1800).
call_freebayes() { timeout "${FREEBAYES_TIMEOUT:-1800}" freebayes -f "$ref" "$1" | bgzip -c > "$2"; }
call_copy() { "$driver" -t "$threads" -r "$ref" -i "$1" --algo ReadWriter "$2"; }

normalise() {
  bcftools norm --no-version -f "$ref" -m -any -Ou "$1" 2>>"$work/norm.log" | bcftools sort -Oz -o "$2" 2>>"$work/norm.log"
  tabix -f -p vcf "$2"
}

echo "== accuracy ($(samtools view -c -F 0x900 "$bam") reads, $threads threads)" >&2
call_model "$bam" > "$work/model.log" 2>&1
echo "repeat model lines by unit (qualities min..max):"
awk -F'\t' '{ n[$1]++; if (!($1 in lo) || $3 < lo[$1]) lo[$1] = $3; if ($3 > hi[$1]) hi[$1] = $3;
             if ($4 < lo[$1]) lo[$1] = $4; if ($4 > hi[$1]) hi[$1] = $4 }
            END { for (u in n) printf "  %s\t%d lines\tQ %d..%d\n", u, n[u], lo[u], hi[u] }' "$work/repeat_model.txt" | sort
normalise "$data/truth.vcf.gz" "$work/truth.norm.vcf.gz"
rows=$work/rows.tsv
: > "$rows"
for name in hp hp_poisson bcftools freebayes; do
  out=$work/calls.$name.vcf.gz
  t0=$(date +%s.%N)
  "call_$name" "$bam" "$out" > "$work/$name.log" 2>&1 || { printf '%s\t-\tfailed: see %s\n' "$name" "$work/$name.log" >> "$rows"; continue; }
  t1=$(date +%s.%N)
  normalise "$out" "$work/calls.$name.norm.vcf.gz"
  printf '%s\t%s\t%s\n' "$name" "$(python3 -c "print(f'{$t1 - $t0:.1f}')")" "$work/calls.$name.norm.vcf.gz" >> "$rows"
done
python3 "$root/bench/common/truthset.py" score "$work/truth.norm.vcf.gz" "$rows" --errors "$work"
echo "bcftools view warnings on HalvaneHP's VCF: $(bcftools view "$work/calls.hp.vcf.gz" 2>&1 >/dev/null | wc -l)"
echo "HalvaneHP's misses and false calls by cause (per site: $work/hp.sites.tsv):"
python3 "$root/bench/vcall/repeat_misses.py" "$ref" "$bam" "$work/truth.norm.vcf.gz" "$work/calls.hp.norm.vcf.gz" \
  "$work/stat.txt" --sites "$work/hp.sites.tsv"

# --- speed, in turns --------------------------------------------------------
[ "${SPEED:-1}" = 0 ] && exit 0
samtools merge -f -@ 4 "$work/double.bam" "$bam" "$bam" 2>/dev/null
samtools index "$work/double.bam"
time_of() { # command...: wall seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1 - $t0:.2f}')"
}
echo
echo "wall seconds, best of $runs in turns, -t $threads (machine shared; load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-10s %10s %10s %10s %10s\n' input ReadWriter bcftools RepeatModel HalvaneHP
for input in "$bam" "$work/double.bam"; do
  declare -A best=()
  for ((r = 0; r < runs; ++r)); do
    for what in copy bcftools model hp; do
      case $what in
        copy) s=$(time_of call_copy "$input" "$work/copy.bam") ;;
        bcftools) s=$(time_of call_bcftools "$input" "$work/speed.bcf.vcf.gz") ;;
        model) s=$(time_of call_model "$input") ;;
        hp) s=$(time_of call_hp "$input" "$work/speed.hp.vcf.gz") ;;
      esac
      if [ -z "${best[$what]:-}" ] || python3 -c "import sys; sys.exit(0 if $s < ${best[$what]} else 1)"; then best[$what]=$s; fi
    done
  done
  printf '%-10s %10s %10s %10s %10s\n' "$(basename "$input")" "${best[copy]}" "${best[bcftools]}" "${best[model]}" "${best[hp]}"
  unset best
done
