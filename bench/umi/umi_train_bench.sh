#!/usr/bin/env bash
# Trains the UMI error models from simulated reads of known error rates
# (bench/umi/umi_sim.py) and compares the fits with the simulator's truth; times
# the read passes, the fits and their peak memory.
#
# usage: bench/umi/umi_train_bench.sh BUILD_DIR [WORK_DIR] [MOLECULES]
#   MOLECULES (default 182000) source molecules of 2..9 read pairs each,
#   about 2 M reads, placed in 10 kb of examples/ref.fa so that every site is
#   deep. Data sets (kept in WORK_DIR, made once): k1 (PCR 1e-3 per base and
#   cycle, sequencing at the Q37 rate, indels in 5% of the pairs), k2 (every
#   rate doubled) and x2 (k1 and k2 together: twice the input). Each is a
#   UMI-ordered copy (samtools sort -t XR).
# Figures: the plain read pass; site counting and the allele-count pass of
# the big-data mode (against the plain pass); the fits' objective
# evaluations and wall time at 1 and 8 threads; twice the input; peak RSS
# (/usr/bin/time -v); model files compared over reruns and 1, 2, 8 threads;
# rates against the truth (bench/umi/umi_train_check.py), doubled rates, and the
# indel fit with skip_datum_dummy set.
set -euo pipefail
build=${1:?usage: umi_train_bench.sh BUILD_DIR [WORK_DIR] [MOLECULES]}
build=$(cd "$build" && pwd)
work=${2:-$build/umi_train_bench}
molecules=${3:-182000}
here=$(cd "$(dirname "$0")" && pwd)
train=$build/bench/umi_train
py=/usr/bin/python3
region_sim=chrA:50001-60000
region=chrA:50001-60000
mkdir -p "$work"
cd "$work"

simulate() { # name extra-options...
  local name=$1
  shift
  [ -s "$name.umi.bam" ] && return
  "$py" "$here/umi_sim.py" simulate --ref "$here/../../examples/ref.fa" --out "$name" --molecules "$molecules" \
    --umi-error-rate 0 --qualities 37:1 --family-sizes 2-9 --region "$region_sim" --errors "$@" >/dev/null
  samtools sort -@2 -m 1G -t XR -o "$name.umi.bam" "$name.bam"
}
simulate k1 --pcr-error-rate 1e-3 --indel-rate 0.05
simulate k2 --pcr-error-rate 2e-3 --seq-error-by-qual 37:0.000399 --indel-rate 0.1
if [ ! -s x2.umi.bam ]; then
  samtools cat -o x2.cat.bam k1.bam k2.bam
  samtools sort -@2 -m 1G -t XR -o x2.umi.bam x2.cat.bam
  rm -f x2.cat.bam
fi

# run NAME ARGS...: umi_train under /usr/bin/time -v; its standard error in NAME.log.
run() {
  local name=$1
  shift
  /usr/bin/time -v "$train" "$@" 2>"$name.log" || { tail -5 "$name.log"; exit 1; }
  local rss wall
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$name.log")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$name.log")
  printf '%-22s wall %-9s peak RSS %6.0f MB\n' "$name" "$wall" "$((rss / 1024))"
}
phase() { # log phase-label -> seconds
  awk -F'\t' -v p="$2" '$1 == p {sub(/wall /, "", $2); sub(/ s$/, "", $2); print $2}' "$1"
}

echo "== machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== reads: k1 $(samtools view -c k1.umi.bam), x2 $(samtools view -c x2.umi.bam)"
echo "== runs"
run plain.k1 k1.umi.bam --plain
run plain.x2 x2.umi.bam --plain
run big.k1.t1 k1.umi.bam --big-data --region "$region" -t 1 -o big.k1.t1
run big.k1.t2 k1.umi.bam --big-data --region "$region" -t 2 -o big.k1.t2
run big.k1.t8 k1.umi.bam --big-data --region "$region" -t 8 -o big.k1.t8
run big.x2.t1 x2.umi.bam --big-data --region "$region" -t 1 -o big.x2.t1
run big.k2.t8 k2.umi.bam --big-data --region "$region" -t 8 -o big.k2.t8
# mu without the PCR-cycle bounds on mu[0] / mu[1] (pcr_cycle_lb, pcr_cycle_ub).
pcr_cycle_lb=1 pcr_cycle_ub=1000000000 run big.k1.nobounds k1.umi.bam --big-data --region "$region" -t 8 \
  -o big.k1.nobounds --debug
run fit.k1.t1 k1.umi.bam -t 1 -o fit.k1.t1
run fit.k1.t2 k1.umi.bam -t 2 -o fit.k1.t2
run fit.k1.t8 k1.umi.bam -t 8 -o fit.k1.t8
run fit.k1.t8b k1.umi.bam -t 8 -o fit.k1.t8b
run fit.x2.t8 x2.umi.bam -t 8 -o fit.x2.t8
run fit.k2.t8 k2.umi.bam -t 8 -o fit.k2.t8
skip_datum_dummy=1 run fitnodummy.k1.t8 k1.umi.bam --mode 2 -t 8 -o fitnodummy.k1.t8
skip_datum_dummy=1 run fitnodummy.k2.t8 k2.umi.bam --mode 2 -t 8 -o fitnodummy.k2.t8

echo "== passes (seconds)"
p1=$(awk -F'\t' '$1 == "plain pass" {sub(/wall /, "", $4); sub(/ s$/, "", $4); print $4}' plain.k1.log)
p2=$(awk -F'\t' '$1 == "plain pass" {sub(/wall /, "", $4); sub(/ s$/, "", $4); print $4}' plain.x2.log)
for n in big.k1.t1 big.k1.t8 big.x2.t1; do
  d=$(phase $n.log "site counting pass")
  a=$(phase $n.log "allele counting pass")
  m=$(phase $n.log "mu fits")
  plain=$p1
  [[ $n == *x2* ]] && plain=$p2
  awk -v n=$n -v p=$plain -v d=$d -v a=$a -v m=$m 'BEGIN {
    printf "%-10s plain %.2f  site counting %.2f (%.2fx)  allele counting %.2f (%.2fx)  together %.2fx  mu fits %.4f\n",
      n, p, d, d / p, a, a / p, (d + a) / p, m }'
done
awk -v a="$p1" -v b="$p2" 'BEGIN { printf "plain pass, twice the input: %.2fx\n", b / a }'
for pair in "big.k1.t1 big.x2.t1"; do
  set -- $pair
  awk -v a="$(phase $1.log "site counting pass")" -v b="$(phase $2.log "site counting pass")" \
      -v c="$(phase $1.log "allele counting pass")" -v d="$(phase $2.log "allele counting pass")" \
      'BEGIN { printf "big-data passes, twice the input: %.2fx\n", (b + d) / (a + c) }'
done
echo "== fits per family size (evaluations, wall)"
for n in fit.k1.t1 fit.k1.t2 fit.k1.t8 fit.x2.t8 fit.k2.t8; do
  printf '%-12s %s; %s; %s\n' $n "$(grep -h '^threads' $n.log)" "$(grep -h 'UMIBaseErrorModel.evaluations' $n.log)" \
    "$(grep -h 'UMIIndelErrorModel.evaluations' $n.log)"
done
echo "== model files"
same() { cmp -s "$1" "$2" && echo "identical: $1 $2" || echo "DIFFERENT: $1 $2"; }
for m in base indel; do
  same fit.k1.t1.$m.model fit.k1.t2.$m.model
  same fit.k1.t1.$m.model fit.k1.t8.$m.model
  same fit.k1.t8.$m.model fit.k1.t8b.$m.model
  same big.k1.t1.bigdata.$m.model big.k1.t2.bigdata.$m.model
  same big.k1.t1.bigdata.$m.model big.k1.t8.bigdata.$m.model
done
echo "== k1 against the truth"
"$py" "$here/umi_train_check.py" check --errors k1.errors.tsv --fits fit.k1.t8.log --big-data big.k1.t8.log \
  --json k1.json || true
echo "== k2 (rates doubled) against the truth"
"$py" "$here/umi_train_check.py" check --errors k2.errors.tsv --fits fit.k2.t8.log --big-data big.k2.t8.log \
  --json k2.json || true
echo "== doubling"
"$py" "$here/umi_train_check.py" double --base k1.json --doubled k2.json || true
echo "== indel fits with skip_datum_dummy set (families of agreeing reads count)"
"$py" "$here/umi_train_check.py" check --errors k1.errors.tsv --fits fitnodummy.k1.t8.log --json k1nd.json | grep -i "indel" || true
"$py" "$here/umi_train_check.py" check --errors k2.errors.tsv --fits fitnodummy.k2.t8.log --json k2nd.json | grep -i "indel" || true
"$py" "$here/umi_train_check.py" double --base k1nd.json --doubled k2nd.json | grep -i "indel" || true
echo "== big-data mu without the PCR-cycle bounds"
grep -h "ByBigData.mu" big.k1.nobounds.log | cut -c1-160
grep -h "^u1 = \|^u2 = " big.k1.nobounds.log | head -4
echo "== big-data indel mu (a tree model has m + 1 group rows for m factors; larger groups use the last)"
grep -h "UMIIndelErrorModelByBigData.mu" big.k1.t8.log big.k2.t8.log || true
