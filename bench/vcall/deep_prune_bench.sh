#!/usr/bin/env bash
# Devivazuzo on deep, panel-sized data at several --prune_factor values.
# For each depth of DEPTHS a truth set is made over the first LENGTH bases of
# chromosome I (bench/common/make_truth_set.sh, variants planted at its
# density, the same variants at every depth), then called at each prune
# factor of PRUNE; the first is the reference the others are compared with.
#
#   bash bench/vcall/deep_prune_bench.sh [DATA_DIR] [THREADS]   (default build/deep, 4)
#
# Prints per depth and prune factor: the pair-HMM cells of the run summary,
# the median CPU (user + sys) and wall seconds and peak RSS of RUNS runs, the
# median of the CPU and wall ratios to the reference run of the same round
# (each round runs every prune factor in turn, so a ratio compares runs made
# side by side), the calls that differ from the reference's (sites or
# genotypes, both normalised with bcftools norm -m -any -a), and SNP and
# indel precision and recall against the planted variants.
#
# Environment: DRIVER (default $BUILD_DIR/driver or build/driver); DEPTHS
# (total depth, default "100 300 1000"); PRUNE (default "2 4 6 10"); LENGTH
# (default 50000); RUNS (default 3); SEED (default 20240).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$root/build/deep}
threads=${2:-4}
driver=${DRIVER:-${BUILD_DIR:-$root/build}/driver}
read -r -a depths <<< "${DEPTHS:-100 300 1000}"
read -r -a prunes <<< "${PRUNE:-2 4 6 10}"
length=${LENGTH:-50000}
runs=${RUNS:-3}
seed=${SEED:-20240}
for tool in samtools bcftools tabix python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "no driver at $driver (build it or set DRIVER)" >&2; exit 1; }
for v in "$length" "$runs" "$threads" "${depths[@]}" "${prunes[@]}"; do
  [[ "$v" =~ ^[1-9][0-9]*$ ]] || { echo "not a positive integer: '$v'" >&2; exit 1; }
done
mkdir -p "$data"
data=$(cd "$data" && pwd)

# make_truth_set.sh plants 3300 SNPs, 1200 indels and 300 clusters into the
# 1,009,800 bases of chromosome I; a slice keeps that density.
scaled() { echo $(($1 * length / 1009800 > 0 ? $1 * length / 1009800 : 1)); }
normalise() { # in out ref
  bcftools norm --no-version -f "$3" -m -any -a -Ou "$1" 2>/dev/null |
    bcftools sort -T "$(dirname "$2")/sort.XXXXXX" -Oz -o "$2" 2>/dev/null
  tabix -f -p vcf "$2"
}
median() { # format value...
  python3 -c 'import statistics, sys; print(sys.argv[1] % statistics.median(float(v) for v in sys.argv[2:]))' "$@"
}

for depth in "${depths[@]}"; do
  set_dir=$data/d$depth
  if [ ! -s "$set_dir/reads.bam" ] || [ ! -s "$set_dir/truth.vcf.gz" ]; then
    echo "making the $depth x set in $set_dir" >&2
    LENGTH=$length SEED=$seed COVERAGE_PER_HAPLOTYPE=$((depth / 2)) SNPS=$(scaled 3300) INDELS=$(scaled 1200) \
      CLUSTERS=$(scaled 300) THREADS=$threads bash "$root/bench/common/make_truth_set.sh" "$set_dir"
  fi
  work=$set_dir/prune
  mkdir -p "$work"
  normalise "$set_dir/truth.vcf.gz" "$work/truth.norm.vcf.gz" "$set_dir/ref.fa"
  for ((round = 1; round <= runs; round++)); do
    for pf in "${prunes[@]}"; do
      echo "depth $depth, prune factor $pf, run $round of $runs" >&2
      out=$work/calls.pf$pf.vcf.gz
      rm -f "$out" "$out.tbi"
      /usr/bin/time -f '%U %S %e %M' -o "$work/pf$pf.$round.time" "$driver" -t "$threads" -r "$set_dir/ref.fa" \
        -i "$set_dir/reads.bam" --algo Devivazuzo --prune_factor "$pf" "$out" >"$work/pf$pf.log" 2>&1 ||
        { echo "run failed: see $work/pf$pf.log" >&2; exit 1; }
    done
  done
  rows=$work/rows.tsv
  : > "$rows"
  ref_pf=${prunes[0]}
  echo
  echo "## ${depth}x: $(samtools view -c -F 0x900 "$set_dir/reads.bam") reads over $length bases," \
    "$(bcftools view -H "$set_dir/truth.vcf.gz" | wc -l) planted variants; -t $threads, $runs runs;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| prune | pair-HMM cells | CPU s | wall s | peak MB | CPU / pf $ref_pf | wall / pf $ref_pf | calls differing from pf $ref_pf |"
  echo "|-------|----------------|-------|--------|---------|-----------|-----------|---------------|"
  for pf in "${prunes[@]}"; do
    cpu=() wall=() rss=() rcpu=() rwall=()
    for ((round = 1; round <= runs; round++)); do
      read -r u s e m < "$work/pf$pf.$round.time"
      read -r ru rs re _ < "$work/pf$ref_pf.$round.time"
      cpu+=("$(python3 -c "print($u + $s)")")
      wall+=("$e")
      rss+=("$((m / 1024))")
      rcpu+=("$(python3 -c "print(($u + $s) / max($ru + $rs, 1e-9))")")
      rwall+=("$(python3 -c "print($e / max($re, 1e-9))")")
    done
    cells=$(sed -n 's/^Devivazuzo pairhmm cells: //p' "$work/pf$pf.log")
    normalise "$work/calls.pf$pf.vcf.gz" "$work/calls.pf$pf.norm.vcf.gz" "$set_dir/ref.fa"
    diff=-
    if [ "$pf" != "$ref_pf" ]; then
      diff=$(python3 "$root/bench/common/truthset.py" gtcompare --show 0 "$work/calls.pf$ref_pf.norm.vcf.gz" \
        "$work/calls.pf$pf.norm.vcf.gz" --out "$work/diffs.pf$pf.tsv" | sed -n 's/.*agree ([^)]*); \([0-9]*\) differ.*/\1/p')
    fi
    echo "| $pf | ${cells:--} | $(median %.2f "${cpu[@]}") | $(median %.2f "${wall[@]}") | $(median %.0f "${rss[@]}") |" \
      "$(median %.2f "${rcpu[@]}") | $(median %.2f "${rwall[@]}") | $diff |"
    printf 'pf%s\t%s\t%s\n' "$pf" "$(median %.2f "${wall[@]}")" "$work/calls.pf$pf.norm.vcf.gz" >> "$rows"
  done
  echo
  python3 "$root/bench/common/truthset.py" score "$work/truth.norm.vcf.gz" "$rows" --errors "$work" |
    sed '/^Recall by planted class/,$d'
done
