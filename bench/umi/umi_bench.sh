#!/usr/bin/env bash
# The two duplicate-marking passes on a simulated UMI library
# (bench/umi/umi_sim.py over a 60 kb slice of examples/ref.fa, so that sites are
# deep enough to train on), in consensus mode against the same two passes
# without UMI options, at 1x and 2x the molecules: wall seconds and peak
# memory (bytes, GNU time) of every pass, the ratios, and what the score
# pass put into its header: the "umi_options" value, the consensus_mod_
# lines, whether each decodes (base64 -d) to a model file the reader
# loads (bench/umi_model_info), whether the header and lines are the same
# at 1 and at THREADS threads, and the fitted rates beside the simulated ones.
# A pass that fails is reported with its first error line; the others go on.
#
#   bash bench/umi/umi_bench.sh [MOLECULES] [THREADS] [FORM]
#
# MOLECULES: source molecules of the 1x library (default 200000); FORM:
# duplex (default) or plain UMIs. Honours BUILD_DIR (default build/) and
# BENCH_DIR (default a new temporary folder, removed at the end), and
# DRIVER_OPTS: driver options for every pass, e.g. "--traverse_param
# 10000/1000" to give the small slice several shards.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
molecules=${1:-200000}
threads=${2:-8}
form=${3:-duplex}
build=${BUILD_DIR:-$root/build}
driver=$build/driver
info=$build/bench/umi_model_info
py=/usr/bin/python3
if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
command -v /usr/bin/time >/dev/null || { echo "missing GNU time (Debian package time)" >&2; exit 1; }
[ -x "$info" ] || { echo "missing $info (ninja umi_model_info)" >&2; exit 1; }

# Simulation settings, also the injected rates reported at the end.
pcr_rate=1e-4
seq_rate=1e-3
cycles=5
efficiency=0.7
ref=$work/ref.fa
samtools faidx "$root/examples/ref.fa" chrA:1-60000 | sed 's/^>.*/>chrA/' >"$ref"
samtools faidx "$ref"
for scale in 1 2; do
  [ -s "$work/umi$scale.bam" ] && continue
  "$py" "$root/bench/umi/umi_sim.py" simulate --ref "$ref" --out "$work/umi$scale" --form "$form" \
    --molecules $((molecules * scale)) --seed $((80 + scale)) --indel-rate 0.05 \
    --pcr-error-rate $pcr_rate --seq-error-rate $seq_rate --pcr-cycles $cycles --pcr-efficiency $efficiency >/dev/null
done

# run LABEL COMMAND...: "seconds bytes status cpu-seconds" into
# $work/LABEL.time; the driver's standard error into $work/LABEL.log.
run() {
  local label=$1; shift
  local status=0
  /usr/bin/time -f "%e %M %U %S" -o "$work/$label.gnu" "$@" >/dev/null 2>"$work/$label.log" || status=$?
  read -r sec kb user sys < <(tail -1 "$work/$label.gnu")
  echo "$sec $((kb * 1024)) $status $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" >"$work/$label.time"
}
# shellcheck disable=SC2206
opts=(${DRIVER_OPTS:-})
umi_lc="--consensus --umi_tag XR --umi_min_reads 3 --umi_err_model_mode 3"
for scale in 1 2; do
  in=$work/umi$scale.bam
  run plain_lc$scale "$driver" -t "$threads" "${opts[@]}" -i "$in" --algo LocusCollector "$work/plain$scale.vcf.gz"
  run plain_dedup$scale "$driver" -t "$threads" "${opts[@]}" -r "$ref" -i "$in" --algo Dedup \
    --score_info "$work/plain$scale.vcf.gz" "$work/plain$scale.bam"
  # shellcheck disable=SC2086
  run umi_lc$scale "$driver" -t "$threads" "${opts[@]}" -i "$in" --algo LocusCollector $umi_lc "$work/umi$scale.vcf.gz"
  run umi_dedup$scale "$driver" -t "$threads" "${opts[@]}" -r "$ref" -i "$in" --algo Dedup \
    --score_info "$work/umi$scale.vcf.gz" "$work/consensus$scale.bam"
done
# shellcheck disable=SC2086
run umi_lc_t1 "$driver" -t 1 "${opts[@]}" -i "$work/umi1.bam" --algo LocusCollector $umi_lc "$work/umi_t1.vcf.gz"

pairs=$(samtools view -c -f 0x40 "$work/umi1.bam")
echo "library: $molecules molecules ($form UMIs), $pairs read pairs; threads $threads; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf "pass\tscale\tseconds\tcpu seconds\tpeak bytes\tstatus\n"
for scale in 1 2; do
  for p in plain_lc plain_dedup umi_lc umi_dedup; do
    read -r s b st c <"$work/$p$scale.time"
    note=""
    [ "$st" != 0 ] && note=" ($(grep -m1 -i 'error\|not supported\|invalid\|missing' "$work/$p$scale.log" || tail -1 "$work/$p$scale.log"))"
    printf "%s\t%sx\t%s\t%s\t%s\t%s%s\n" "$p" "$scale" "$s" "$c" "$b" "$st" "$note"
  done
done
echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
sum_pair() { # pass-prefix scale -> seconds of both passes, or "-" when one failed
  read -r s1 _ st1 _ <"$work/${1}_lc$2.time"
  read -r s2 _ st2 _ <"$work/${1}_dedup$2.time"
  if [ "$st1" = 0 ] && [ "$st2" = 0 ]; then awk -v a="$s1" -v b="$s2" 'BEGIN { print a + b }'; else echo -; fi
}
for scale in 1 2; do
  read -r ps _ _ pc <"$work/plain_lc$scale.time"
  read -r us _ _ uc <"$work/umi_lc$scale.time"
  read -r _ _ _ dc <"$work/plain_dedup$scale.time"
  echo "score pass ${scale}x: consensus / plain seconds $(ratio "$us" "$ps"), cpu seconds $(ratio "$uc" "$pc")"
  echo "consensus score pass ${scale}x against both plain passes: cpu seconds $(ratio "$uc" "$(awk -v a="$pc" -v b="$dc" 'BEGIN { print a + b }')")"
  pp=$(sum_pair plain "$scale")
  up=$(sum_pair umi "$scale")
  [ "$up" != - ] && echo "both passes ${scale}x: consensus / plain seconds $(ratio "$up" "$pp") (target at most 4)"
done
read -r a _ _ <"$work/umi_lc2.time"
read -r b _ _ <"$work/umi_lc1.time"
echo "consensus score pass 2x / 1x seconds: $(ratio "$a" "$b") (target at most 2.2)"
u2=$(sum_pair umi 2)
u1=$(sum_pair umi 1)
[ "$u2" != - ] && [ "$u1" != - ] && echo "both consensus passes 2x / 1x seconds: $(ratio "$u2" "$u1") (target at most 2.2)"

echo
header() { gzip -dc "$1" | grep '^##'; }
score=$work/umi1.vcf.gz
echo "umi_options: $(header "$score" | sed -n 's/^##umi_options=//p')"
same_header=$([ "$(header "$score")" = "$(header "$work/umi_t1.vcf.gz")" ] && echo yes || echo no)
same_file=$(cmp -s "$score" "$work/umi_t1.vcf.gz" && echo yes || echo no)
echo "header the same at -t 1 and -t $threads: $same_header; whole file: $same_file"
grep -h -m1 "Not enought data" "$work/umi_lc1.log" || true
for n in 1 2 3 4; do
  line=$(header "$score" | sed -n "s/^##consensus_mod_$n=//p" | head -1)
  if [ -z "$line" ]; then
    echo "consensus_mod_$n: absent"
    continue
  fi
  printf '%s' "$line" | base64 -d >"$work/model$n"
  if "$info" "$work/model$n" >"$work/model$n.txt" 2>&1; then
    echo "consensus_mod_$n: ${#line} Base64 characters, loads: $(cut -f2- "$work/model$n.txt" | tr '\t\n' '= ' )"
  else
    echo "consensus_mod_$n: ${#line} Base64 characters, does NOT load: $(cat "$work/model$n.txt")"
  fi
done
grep -h "duplex base cnt\|duplex indel cnt\|^total nObs" "$work/umi_lc1.log" || true

# The simulated per-read PCR error rate: a read's molecule descends through
# on average E copy events (each adding errors at pcr_rate per base).
expected=$("$py" - "$cycles" "$efficiency" "$pcr_rate" <<'EOF'
import sys, random
cycles, eff, rate = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
random.seed(1)
total = 0.0
trials = 20000
for _ in range(trials):
    pool = [0]
    for _ in range(cycles):
        pool += [d + 1 for d in pool if random.random() < eff]
    total += random.choice(pool)
print("%.3g" % (total / trials * rate))
EOF
)
mu1=$(awk -F'\t' '$2 == "mu1" { print $3 }' "$work/model1.txt" 2>/dev/null || true)
echo
echo "injected: PCR $pcr_rate per base per copy over $cycles cycles at efficiency $efficiency" \
  "(per-read PCR error rate $expected), sequencing $seq_rate (all qualities Q30)"
if [ -n "$mu1" ]; then
  echo "fitted: base model mu1 $mu1; mu1 / per-read PCR rate $(ratio "$mu1" "$expected") (within 2x: $(awk -v r="$(ratio "$mu1" "$expected")" 'BEGIN { print (r >= 0.5 && r <= 2) ? "yes" : "no" }'))"
fi
