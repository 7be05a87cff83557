#!/usr/bin/env bash
# Joint-genotyping bench on the cohort of bench/common/make_cohort.sh.
#
#   bash bench/vcall/joint_bench.sh [COHORT_DIR] [THREADS]        (default build/cohort, 8)
#       Calls the samples jointly with each caller of JOINT and alone with each
#       of SINGLE; scores each sample's SNP and indel precision, recall and F1
#       against its truth (the joint calls restricted to the sample, bcftools
#       view -s -a -c1, then normalised like the truth: bcftools norm -m -any -a);
#       prints each joint caller's F1 change against the single-sample call
#       (gvcftyper's wall time includes making the GVCFs) and the share of
#       heterozygous call pairs in one phase set whose phase agrees with the truth;
#       compares the genotypes of the two joint callers named in COMPARE site
#       by site (both normalised) and lists the differences.
#   bash bench/vcall/joint_bench.sh --copies N[,N...] [COHORT_DIR] [THREADS]
#       Makes N GVCFs (copies of the samples' GVCFs with renamed samples,
#       bcftools reheader -s, kept in BENCH_DIR/copies for later runs) and
#       reports wall time, peak memory (/usr/bin/time -v) and the most files
#       one process held open at once (sampled from /proc every 0.1 s) of the
#       GVCF joint genotyper on them, once per entry of MODES.
#   bash bench/vcall/joint_bench.sh --compare A.vcf.gz B.vcf.gz REF.fa [DIFFS.tsv]
#       Only the genotype comparison of two VCFs with the same samples; every
#       difference goes to DIFFS.tsv, the first 20 to standard output. With
#       A_ONLY=1 only A's sites count: is every call of A (a VCF-mode run) in
#       B (the GVCF of the same run) with the same genotype?
#
# Environment: DRIVER (default $BUILD_DIR/driver or build/driver); BENCH_DIR
# (calls, logs, copies; default COHORT_DIR/bench); JOINT (default "genotyper
# devivazuzo gvcftyper"), SINGLE (default "genotyper devivazuzo"), COMPARE
# (default "devivazuzo gvcftyper"); JOINT_CMD: a command of your own, listed as
# the joint caller "cmd" and run by bash with REF, OUT, THREADS, BAMS (the
# BAMs, space-separated) and INPUTS ("-i BAM" for each) in its environment.
# Copies mode: GVCFS (the GVCFs to copy, default the bench's per-sample GVCFs
# of Devivazuzo), MODES ("label:extra typer options" entries separated by ';',
# default "sharded:"), TYPER_CMD (instead of the driver's GVCFtyper: a command
# run by bash with REF, OUT, THREADS, LIST (a file naming the inputs, one a
# line) and INPUTS ("-v GVCF" for each) in its environment), NOFILE (ulimit -n
# of each run).
#
# Adding a joint caller: available_NAME (returns non-zero with a reason on
# stdout when it cannot run here) and call_NAME REF OUT.vcf.gz THREADS BAM...;
# one BAM makes the single-sample call.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
copies=""
compare_only=0
case "${1:-}" in
  --copies) copies=${2:?--copies needs a count}; shift 2 ;;
  --compare) compare_only=1; shift ;;
esac

for tool in samtools bcftools bgzip tabix python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done

normalise() { # in out ref; sorted and indexed
  bcftools norm --no-version -f "$3" -m -any -a -Ou "$1" 2>>"$work/norm.log" |
    bcftools sort -T "$work/sort.XXXXXX" -Oz -o "$2" 2>>"$work/norm.log"
  tabix -f -p vcf "$2"
}

compare() { # a b ref diffs.tsv
  normalise "$1" "$work/cmp.a.vcf.gz" "$3"
  normalise "$2" "$work/cmp.b.vcf.gz" "$3"
  python3 "$root/bench/common/truthset.py" gtcompare "$work/cmp.a.vcf.gz" "$work/cmp.b.vcf.gz" ${4:+--out "$4"} ${A_ONLY:+--a-only}
}

if ((compare_only)); then
  [ $# -eq 3 ] || [ $# -eq 4 ] ||
    { echo "usage: bash bench/vcall/joint_bench.sh --compare A.vcf.gz B.vcf.gz REF.fa [DIFFS.tsv]" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  compare "$1" "$2" "$3" "${4:-}"
  exit 0
fi

data=${1:-$root/build/cohort}
threads=${2:-8}
driver=${DRIVER:-${BUILD_DIR:-$root/build}/driver}
if [ ! -s "$data/truth.vcf.gz" ] || [ ! -s "$data/SAMPLE1.bam" ]; then
  echo "making the cohort in $data" >&2
  bash "$root/bench/common/make_cohort.sh" "$data"
fi
ref=$data/ref.fa
mapfile -t samples < <(bcftools query -l "$data/truth.vcf.gz")
bams=()
for s in "${samples[@]}"; do bams+=("$data/$s.bam"); done
work=${BENCH_DIR:-$data/bench}
mkdir -p "$work"
work=$(cd "$work" && pwd)

# --- callers ----------------------------------------------------------------------
has_algo() { # algo
  [ -x "$driver" ] || { echo "no driver at $driver (build it or set DRIVER)"; return 1; }
  local help
  help=$("$driver" --help algo "$1" 2>&1) || true
  if [[ "$help" == *"Unknown algo"* ]]; then echo "this driver has no --algo $1 yet"; return 1; fi
}
inputs() { local b; for b in "$@"; do printf -- '-i\n%s\n' "$b"; done; }

available_genotyper() { has_algo Genotyper; }
call_genotyper() { # ref out threads bam...
  local r=$1 o=$2 t=$3; shift 3
  mapfile -t in < <(inputs "$@")
  "$driver" -t "$t" -r "$r" "${in[@]}" --algo Genotyper --var_type both "$o"
}

available_devivazuzo() { has_algo Devivazuzo; }
call_devivazuzo() {
  local r=$1 o=$2 t=$3; shift 3
  mapfile -t in < <(inputs "$@")
  "$driver" -t "$t" -r "$r" "${in[@]}" --algo Devivazuzo "$o"
}

# Devivazuzo's per-sample GVCFs, made once per run and reused by the copies mode.
gvcf_of() { echo "$work/gvcf.$1.g.vcf.gz"; }
available_gvcfs() {
  has_algo Devivazuzo || return 1
  # A GVCF of a few bases says whether this driver writes GVCFs at all.
  if "$driver" -t 1 -r "$ref" -i "${bams[0]}" --interval "$(head -n 1 "$ref.fai" | cut -f1):1-10" \
       --algo Devivazuzo --emit_mode gvcf \
       "$work/probe.g.vcf.gz" >"$work/probe.log" 2>&1; then
    rm -f "$work"/probe.g.vcf.gz*
  else
    echo "Devivazuzo cannot write GVCFs yet: $(tail -n 1 "$work/probe.log")"
    return 1
  fi
}
make_gvcfs() { # threads
  local s i=0
  for s in "${samples[@]}"; do
    "$driver" -t "$1" -r "$ref" -i "${bams[$i]}" --algo Devivazuzo --emit_mode gvcf "$(gvcf_of "$s")" \
      >"$work/gvcf.$s.log" 2>&1 || { echo "GVCF of $s failed: see $work/gvcf.$s.log" >&2; return 1; }
    bash "$root/bench/vcall/gvcf_check.sh" "$(gvcf_of "$s")" "$ref" >&2 || true
    i=$((i + 1))
  done
}

available_gvcftyper() { has_algo GVCFtyper || return 1; available_gvcfs; }
call_gvcftyper() {
  local r=$1 o=$2 t=$3; shift 3
  if [ $# -eq 1 ]; then echo "GVCFtyper calls cohorts only" >&2; return 1; fi
  make_gvcfs "$t" || return 1
  local s args=()
  for s in "${samples[@]}"; do args+=(-v "$(gvcf_of "$s")"); done
  "$driver" -t "$t" -r "$r" --algo GVCFtyper "${args[@]}" "$o"
}

# The truth itself as calls: every figure must be 1 (a check of the matching).
available_truth() { :; }
call_truth() {
  if [ $# -eq 4 ]; then cp "$data/truth.$(basename "$4" .bam).vcf.gz" "$2"; else cp "$data/truth.vcf.gz" "$2"; fi
}

available_cmd() { [ -n "${JOINT_CMD:-}" ] || { echo "JOINT_CMD not set"; return 1; }; }
call_cmd() {
  local r=$1 o=$2 t=$3; shift 3
  REF=$r OUT=$o THREADS=$t BAMS="$*" INPUTS="$(printf -- '-i %q ' "$@")" bash -c "$JOINT_CMD"
}

known() { declare -F | sed -n 's/^declare -f call_//p' | tr '\n' ' '; }
read -r -a joint <<< "${JOINT:-genotyper devivazuzo gvcftyper}${JOINT_CMD:+ cmd}"
read -r -a single <<< "${SINGLE:-genotyper devivazuzo}"
for name in "${joint[@]}" "${single[@]}"; do
  declare -F "call_$name" >/dev/null || { echo "unknown caller $name; known: $(known)" >&2; exit 1; }
done

# --- copies mode: scale of the GVCF joint genotyper ------------------------------------
peak_files() { # pid: most descriptors one process of its tree held at a time (what ulimit -n bounds), sampled every 0.1 s
  local top=$1 peak=0 now p kids next
  while kill -0 "$top" 2>/dev/null; do
    kids=$top
    while [ -n "$kids" ]; do
      next=""
      for p in $kids; do
        now=$(ls "/proc/$p/fd" 2>/dev/null | wc -l)
        ((now > peak)) && peak=$now
        next+=" $(pgrep -P "$p" | tr '\n' ' ')"
      done
      kids=$(echo $next)
    done
    sleep 0.1
  done
  echo "$peak"
}

copy_one() { # source name dir: the source with its sample renamed, then indexed
  printf '%s\n' "$2" > "$3/$2.name"
  bcftools reheader -s "$3/$2.name" -o "$3/$2.g.vcf.gz" "$1" && tabix -f -p vcf "$3/$2.g.vcf.gz" && rm -f "$3/$2.name"
}

make_copies() { # n -> list file of n GVCFs, cycling through the originals; made THREADS at a time
  local n=$1 dir=$work/copies list=$work/copies/$1.list i j name
  if [ -s "$list" ] && [ "$(wc -l < "$list")" -eq "$n" ]; then echo "$list"; return; fi
  mkdir -p "$dir"
  local names=()
  for j in "${!gvcfs[@]}"; do names+=("$(bcftools query -l "${gvcfs[$j]}" | head -n 1)"); done
  : > "$list.tmp"
  for ((i = 0; i < n; i++)); do
    j=$((i % ${#gvcfs[@]}))
    name=$(printf 'C%04d_%s' "$i" "${names[$j]}")
    echo "$dir/$name.g.vcf.gz" >> "$list.tmp"
    # The index is written last: a copy with an index is whole.
    [ -s "$dir/$name.g.vcf.gz.tbi" ] || printf '%s\0%s\0%s\0' "${gvcfs[$j]}" "$name" "$dir"
  done | xargs -0 -r -n 3 -P "$threads" bash -c "$(declare -f copy_one); copy_one \"\$@\"" copy_one ||
    { echo "making $n copies in $dir failed" >&2; return 1; }
  mv "$list.tmp" "$list"
  echo "$list"
}

typer_command() { # list out extra-options... -> the command in the array cmd
  local list=$1 out=$2; shift 2
  if [ -n "${TYPER_CMD:-}" ]; then
    cmd=(env REF="$ref" OUT="$out" THREADS="$threads" LIST="$list"
         INPUTS="$(sed 's/^/-v /' "$list" | tr '\n' ' ')" bash -c "$TYPER_CMD")
  else
    mapfile -t cmd < <(sed 's/^/-v\n/' "$list")
    cmd=("$driver" -t "$threads" -r "$ref" --algo GVCFtyper "$@" "${cmd[@]}" "$out")
  fi
}

if [ -n "$copies" ]; then
  if [ -n "${GVCFS:-}" ]; then
    read -r -a gvcfs <<< "$GVCFS"
  else
    if [ -z "${TYPER_CMD:-}" ] && ! why=$(has_algo GVCFtyper); then echo "$why" >&2; exit 1; fi
    gvcfs=()
    for s in "${samples[@]}"; do gvcfs+=("$(gvcf_of "$s")"); done
    if [ ! -s "${gvcfs[0]}" ]; then
      why=$(available_gvcfs) || { echo "$why (or set GVCFS)" >&2; exit 1; }
      make_gvcfs "$threads"
    fi
  fi
  [ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian package time)" >&2; exit 1; }
  echo "| inputs | mode | wall s | peak RSS MB | open files | status |"
  echo "|--------|------|--------|-------------|------------|--------|"
  IFS=',' read -r -a counts <<< "$copies"
  IFS=';' read -r -a modes <<< "${MODES:-sharded:}"
  for n in "${counts[@]}"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "--copies: not a count: $n" >&2; exit 1; }
    list=$(make_copies "$n") || exit 1
    for mode in "${modes[@]}"; do
      label=${mode%%:*}
      read -r -a extra <<< "${mode#*:}"
      out=$work/copies.$n.$label.vcf.gz
      rm -f "$out" "$out".tbi
      typer_command "$list" "$out" ${extra[@]+"${extra[@]}"}
      (
        [ -z "${NOFILE:-}" ] || ulimit -n "$NOFILE"
        exec /usr/bin/time -v -o "$work/copies.$n.$label.time" "${cmd[@]}"
      ) >"$work/copies.$n.$label.log" 2>&1 &
      pid=$!
      files=$(peak_files "$pid")
      status=ok
      wait "$pid" || status="failed (see $work/copies.$n.$label.log)"
      wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/copies.$n.$label.time" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.1f", s }')
      rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/copies.$n.$label.time" |
        awk '{ printf "%.0f", $1 / 1024 }')
      echo "| $n | $label | ${wall:--} | ${rss:--} | $files | $status |"
    done
  done
  echo "threads $threads; inputs are copies of: ${gvcfs[*]}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# --- calls, scores, comparison -----------------------------------------------------------
for s in "${samples[@]}"; do normalise "$data/truth.$s.vcf.gz" "$work/truth.$s.norm.vcf.gz" "$ref"; done
declare -A joint_out=()
for s in "${samples[@]}"; do : > "$work/rows.$s.tsv"; done
seconds() { python3 -c "print(f'{$2 - $1:.1f}')"; }
for name in "${joint[@]}"; do
  if ! why=$("available_$name"); then
    for s in "${samples[@]}"; do printf '%s\t-\t%s\n' "$name" "skipped: $why" >> "$work/rows.$s.tsv"; done
    continue
  fi
  out=$work/joint.$name.vcf.gz
  rm -f "$out" "$out.tbi"
  echo "running $name on ${#samples[@]} samples" >&2
  t0=$(date +%s.%N)
  if ! "call_$name" "$ref" "$out" "$threads" "${bams[@]}" >"$work/joint.$name.log" 2>&1; then
    for s in "${samples[@]}"; do
      printf '%s\t-\t%s\n' "$name" "failed: see $work/joint.$name.log" >> "$work/rows.$s.tsv"
    done
    continue
  fi
  t1=$(date +%s.%N)
  joint_out[$name]=$out
  for s in "${samples[@]}"; do
    bcftools view --no-version -s "$s" -a -c1 -Oz -o "$work/joint.$name.$s.vcf.gz" "$out"
    normalise "$work/joint.$name.$s.vcf.gz" "$work/joint.$name.$s.norm.vcf.gz" "$ref"
    printf '%s\t%s\t%s\n' "$name" "$(seconds "$t0" "$t1")" "$work/joint.$name.$s.norm.vcf.gz" >> "$work/rows.$s.tsv"
  done
done
i=0
for s in "${samples[@]}"; do
  for name in "${single[@]}"; do
    if ! why=$("available_$name"); then
      printf '%s\t-\t%s\n' "$name-single" "skipped: $why" >> "$work/rows.$s.tsv"
      continue
    fi
    out=$work/single.$name.$s.vcf.gz
    rm -f "$out" "$out.tbi"
    echo "running $name on $s" >&2
    t0=$(date +%s.%N)
    if ! "call_$name" "$ref" "$out" "$threads" "${bams[$i]}" >"$work/single.$name.$s.log" 2>&1; then
      printf '%s\t-\t%s\n' "$name-single" "failed: see $work/single.$name.$s.log" >> "$work/rows.$s.tsv"
      continue
    fi
    t1=$(date +%s.%N)
    normalise "$out" "$work/single.$name.$s.norm.vcf.gz" "$ref"
    printf '%s\t%s\t%s\n' "$name-single" "$(seconds "$t0" "$t1")" "$work/single.$name.$s.norm.vcf.gz" >> "$work/rows.$s.tsv"
  done
  i=$((i + 1))
done

echo "$(basename "$data"): ${#samples[@]} samples; threads $threads; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for s in "${samples[@]}"; do
  mkdir -p "$work/errors.$s"
  echo
  echo "## $s"
  python3 "$root/bench/common/truthset.py" score "$work/truth.$s.norm.vcf.gz" "$work/rows.$s.tsv" \
    --errors "$work/errors.$s" --tsv "$work/table.$s.tsv"
  echo
  while IFS=$'\t' read -r name seconds calls; do
    [ "$seconds" != "-" ] || continue
    printf '%s ' "$name"
    python3 "$root/bench/common/truthset.py" phase "$work/truth.$s.norm.vcf.gz" "$calls"
  done < "$work/rows.$s.tsv"
done

# F1 of each joint call against the same caller's single-sample call (for
# gvcftyper: against devivazuzo-single, the caller that made its GVCFs).
echo
echo "F1 change, joint against single-sample (negative: the joint call is worse):"
for s in "${samples[@]}"; do
  awk -F'\t' -v s="$s" '
    NR > 1 && $2 != "-" { snp[$1] = $8; indel[$1] = $14 }
    END {
      for (name in snp) {
        if (name ~ /-single$/) continue
        base = (name == "gvcftyper" ? "devivazuzo" : name) "-single"
        if (!(base in snp)) continue
        printf "  %s %-11s SNP %+.4f  indel %+.4f\n", s, name, snp[name] - snp[base], indel[name] - indel[base]
      }
    }' "$work/table.$s.tsv" | sort
done

read -r -a pair <<< "${COMPARE:-devivazuzo gvcftyper}"
echo
if [ ${#pair[@]} -eq 2 ] && [ -n "${joint_out[${pair[0]}]:-}" ] && [ -n "${joint_out[${pair[1]}]:-}" ]; then
  echo "Genotypes, ${pair[0]} (A) against ${pair[1]} (B), every record, normalised:"
  compare "${joint_out[${pair[0]}]}" "${joint_out[${pair[1]}]}" "$ref" "$work/${pair[0]}-${pair[1]}.diffs.tsv"
else
  echo "Genotype comparison skipped: COMPARE=\"${pair[*]}\" needs two joint callers that ran"
fi
