#!/usr/bin/env bash
# Germline accuracy and speed: runs each caller on the reads made by
# bench/common/make_truth_set.sh, keeps PASS/"." records, normalises truth and calls the
# same way (bcftools norm -f ref.fa -m -any -a), matches on position and
# alleles, and prints SNP and indel precision, recall, F1 and wall time, then
# recall by planted class (clustered, in repeats, by indel length), then per
# caller the share of heterozygous call pairs in one phase set whose phase
# agrees with the truth.
#
#   bash bench/vcall/germline_bench.sh [DATA_DIR] [THREADS]   (default build/truthset, 8)
#
# Environment: CALLERS (default "genotyper genotyper_multinomial devivazuzo
# devivazuzo_multinomial halvane bcftools freebayes"; the _multinomial rows run the
# caller with --genotype_model multinomial), DRIVER (default
# $BUILD_DIR/driver or build/driver), BENCH_DIR (where calls and logs go,
# default DATA_DIR/bench; NAME.fp and NAME.fn there list each caller's errors),
# TSV (also write the table there, tab-separated), ROAD (default 1: when
# Halvane is available, time its run up to the assembly -- the region listing
# of --trace_regions -- beside Devivazuzo's full run on the same reads, and
# print each one's share of CPU time in activity, assembly, pair-HMM,
# realignment and the rest, with the activity step's CPU time per position;
# 0 skips it).
# The data set is made first when DATA_DIR has none.
#
# Adding a caller: write available_NAME (returns non-zero with a reason on
# stdout when it cannot run here) and call_NAME REF BAM OUT.vcf.gz THREADS,
# then list NAME in CALLERS.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$root/build/truthset}
threads=${2:-8}
driver=${DRIVER:-${BUILD_DIR:-$root/build}/driver}
read -r -a callers <<< "${CALLERS:-genotyper genotyper_multinomial devivazuzo devivazuzo_multinomial halvane bcftools freebayes}"

for tool in samtools bcftools bgzip tabix python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
if [ ! -s "$data/reads.bam" ] || [ ! -s "$data/truth.vcf.gz" ]; then
  echo "making the truth set in $data" >&2
  bash "$root/bench/common/make_truth_set.sh" "$data"
fi
ref=$data/ref.fa
bam=$data/reads.bam
work=${BENCH_DIR:-$data/bench}
mkdir -p "$work"

# --- callers --------------------------------------------------------------------
available_genotyper() {
  [ -x "$driver" ] || { echo "no driver at $driver (build it or set DRIVER)"; return 1; }
  local help
  help=$("$driver" --help algo Genotyper 2>&1) || true
  if [[ "$help" == *"Unknown algo"* ]]; then echo "this driver has no --algo Genotyper yet"; return 1; fi
}
call_genotyper() { "$driver" -t "$4" -r "$1" -i "$2" --algo Genotyper --var_type both "$3"; }

available_devivazuzo() {
  [ -x "$driver" ] || { echo "no driver at $driver (build it or set DRIVER)"; return 1; }
  local help
  help=$("$driver" --help algo Devivazuzo 2>&1) || true
  if [[ "$help" == *"Unknown algo"* ]]; then echo "this driver has no --algo Devivazuzo yet"; return 1; fi
}
# The run's timer lines (assembly, pair-HMM, overall) stay in devivazuzo.log.
call_devivazuzo() { "$driver" -t "$4" -r "$1" -i "$2" --algo Devivazuzo "$3"; }

available_halvane() {
  [ -x "$driver" ] || { echo "no driver at $driver (build it or set DRIVER)"; return 1; }
  local help
  help=$("$driver" --help algo Halvane 2>&1) || true
  if [[ "$help" == *"Unknown algo"* ]]; then echo "this driver has no --algo Halvane yet"; return 1; fi
}
# Timer lines (activity, assembly, pair-HMM, realignment, overall with the
# peak memory) stay in halvane.log.
call_halvane() { "$driver" -t "$4" -r "$1" -i "$2" --algo Halvane "$3"; }

# The same callers with the multinomial genotype model in place of the exact one.
available_genotyper_multinomial() { available_genotyper; }
call_genotyper_multinomial() { "$driver" -t "$4" -r "$1" -i "$2" --algo Genotyper --var_type both --genotype_model multinomial "$3"; }
available_devivazuzo_multinomial() { available_devivazuzo; }
call_devivazuzo_multinomial() { "$driver" -t "$4" -r "$1" -i "$2" --algo Devivazuzo --genotype_model multinomial "$3"; }

available_bcftools() { command -v bcftools >/dev/null || { echo "bcftools not installed"; return 1; }; }
call_bcftools() { bcftools mpileup -f "$1" -Ou "$2" | bcftools call -mv -Oz -o "$3"; }

available_freebayes() { command -v freebayes >/dev/null || { echo "freebayes not installed"; return 1; }; }
call_freebayes() { freebayes -f "$1" "$2" | bgzip -c > "$3"; }

# The truth itself as calls: every figure must be 1 (a check of the matching).
available_truth() { :; }
call_truth() { cp "$data/truth.vcf.gz" "$3"; }

# --- run, normalise, score ----------------------------------------------------------
for name in "${callers[@]}"; do
  if ! declare -F "call_$name" >/dev/null; then
    echo "unknown caller $name; known: $(declare -F | sed -n 's/^declare -f call_//p' | tr '\n' ' ')" >&2
    exit 1
  fi
done

normalise() { # in out; sorted and indexed, so the calls are easy to inspect by region
  bcftools norm --no-version -f "$ref" -m -any -a -Ou "$1" 2>>"$work/norm.log" |
    bcftools sort -T "$work/sort.XXXXXX" -Oz -o "$2" 2>>"$work/norm.log"
  tabix -f -p vcf "$2"
}

normalise "$data/truth.vcf.gz" "$work/truth.norm.vcf.gz"
rows=$work/rows.tsv
: > "$rows"
for name in "${callers[@]}"; do
  if ! why=$("available_$name"); then
    printf '%s\t-\t%s\n' "$name" "skipped: $why" >> "$rows"
    continue
  fi
  out=$work/calls.$name.vcf.gz
  rm -f "$out" "$out.tbi"
  echo "running $name" >&2
  t0=$(date +%s.%N)
  if ! "call_$name" "$ref" "$bam" "$out" "$threads" >"$work/$name.log" 2>&1; then
    printf '%s\t-\t%s\n' "$name" "failed: see $work/$name.log" >> "$rows"
    continue
  fi
  t1=$(date +%s.%N)
  normalise "$out" "$work/calls.$name.norm.vcf.gz"
  printf '%s\t%s\t%s\n' "$name" "$(python3 -c "print(f'{$t1 - $t0:.1f}')")" \
    "$work/calls.$name.norm.vcf.gz" >> "$rows"
done

# Wall times depend on what else runs: the load average is printed with them.
echo "$(basename "$data"): $(samtools view -c -F 0x900 "$bam" 2>/dev/null || echo '?') reads (primary); threads $threads" \
  "(bcftools mpileup and freebayes use one); load average $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$root/bench/common/truthset.py" score "$work/truth.norm.vcf.gz" "$rows" --errors "$work" ${TSV:+--tsv "$TSV"}
# Physical phasing (PGT/PID, or phased GT with PS) against the phased truth.
echo
while IFS=$'\t' read -r name seconds calls; do
  [ "$seconds" != "-" ] || continue
  printf '%s ' "$name"
  python3 "$root/bench/common/truthset.py" phase "$work/truth.norm.vcf.gz" "$calls"
done < "$rows"

# --- Halvane up to the assembly beside Devivazuzo's full run ----------------------
if [ "${ROAD:-1}" = 1 ] && available_halvane >/dev/null && available_devivazuzo >/dev/null; then
  echo
  echo "running halvane up to the assembly" >&2
  t0=$(date +%s.%N)
  road_status=0
  "$driver" -t "$threads" -r "$ref" -i "$bam" --algo Halvane --trace_regions "$work/halvane_road.txt" \
    >"$work/halvane_road.log" 2>&1 || road_status=$?
  t1=$(date +%s.%N)
  if [ "$road_status" != 0 ]; then
    echo "halvane up to the assembly failed: see $work/halvane_road.log"
  else
    # Devivazuzo's log of this run when it ran, else a run of its own.
    if [ ! -s "$work/devivazuzo.log" ] || ! grep -q '^Devivazuzo activity:' "$work/devivazuzo.log"; then
      echo "running devivazuzo for its timers" >&2
      call_devivazuzo "$ref" "$bam" "$work/calls.devivazuzo.vcf.gz" "$threads" >"$work/devivazuzo.log" 2>&1 || true
    fi
    echo "Halvane up to the assembly ($(grep -c '^REGION' "$work/halvane_road.txt") regions," \
      "$(python3 -c "print(f'{$t1 - $t0:.1f}')") s wall) beside Devivazuzo's full run; shares of CPU time" \
      "summed over threads; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 "$root/bench/common/truthset.py" timers "$ref.fai" "halvane up to assembly=$work/halvane_road.log" \
      "devivazuzo full run=$work/devivazuzo.log"
  fi
fi
