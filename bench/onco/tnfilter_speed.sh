#!/usr/bin/env bash
# TNfilter's whole run against bcftools filter plus tabix, side by side on
# one synthetic call set (bench/onco/tnfilter_synth.py; every filter, the
# orientation prior table), for a quiet machine:
#
#   bash bench/onco/tnfilter_speed.sh [OUT_DIR] [RECORDS] [THREADS] [ROUNDS]
#
# defaults build/tnfilter_bench, 1000000, 8, 3. Each round runs TNfilter and
# then the peer, so load drifts hit both alike; prints per round the wall
# times, TNfilter's clustering and filter learns and learning passes
# (timers), and the ratio TNfilter / (bcftools filter + tabix), with
# uptime before and after. Then TNfilter at -t 1 and -t 3 must give the
# same records and statistics as at THREADS (command-line line aside).
# DRIVER overrides build/driver; CPUS (a taskset list) pins every run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/tnfilter_bench}
records=${2:-1000000}
threads=${3:-8}
rounds=${4:-3}
driver=${DRIVER:-$root/build/driver}
[ -x "$driver" ] || { echo "no driver at $driver (set DRIVER)" >&2; exit 1; }
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

# The reference and the call set as tnfilter_bench.sh makes them.
RECORDS=1 bash "$root/bench/onco/tnfilter_bench.sh" prepare "$out" >/dev/null
out=$(cd "$out" && pwd)
ref=$out/ref/ref.fa
d=$out/speed_$records
[ -s "$d/calls.vcf.gz.tbi" ] ||
  /usr/bin/python3 "$root/bench/onco/tnfilter_synth.py" "$ref.fai" "$d" --records "$records" --seed "${SEED:-1}"
[ -s "$d/priors.tsv" ] || /usr/bin/python3 "$root/bench/onco/tnfilter_priors.py" "$ref" "$d/labels.tsv" "$d/priors.tsv"

now() { date +%s.%N; }
ours() { # out threads
  ( cd "$d" && "${pin[@]}" "$driver" -t "$2" -r "$ref" --algo TNfilter -v calls.vcf.gz --tumor_sample TUMOR \
      --normal_sample NORMAL --orientation_priors priors.tsv "$1" ) > "$d/$1.log" 2>&1
}
timer() { sed -n "s/^$1: .* \([0-9.]*\) real.*/\1/p" "$2" | head -1; }

echo "load before: $(uptime)"
printf "%-6s %9s %9s %9s %9s %9s\n" round TNfilter learns passes peer ratio
for ((r = 1; r <= rounds; r++)); do
  t0=$(now)
  ours "s$threads.vcf.gz" "$threads"
  t1=$(now)
  "${pin[@]}" bcftools filter -s LowQual -e 'INFO/TLOD<6.3 || INFO/MBQ[1]<20 || INFO/MMQ[1]<30' -Oz \
    --threads "$threads" -o "$d/peer.vcf.gz" "$d/calls.vcf.gz"
  "${pin[@]}" tabix -f -p vcf "$d/peer.vcf.gz"
  t2=$(now)
  log=$d/s$threads.vcf.gz.log
  awk -v a="$t0" -v b="$t1" -v c="$t2" -v r="$r" -v l="$(timer 'TNfilter learning' "$log")" \
      -v p="$(timer 'TNfilter learning passes' "$log")" \
      'BEGIN { printf "%-6d %9.2f %9s %9s %9.2f %8.2fx\n", r, b - a, l, p, c - b, (b - a) / (c - b) }'
done
echo "load after: $(uptime)"

# Identical records and statistics at other thread counts.
body() { zcat "$d/$1" | grep -v '^##PelorathCommandLine'; }
for t in 1 3; do
  ours "s$t.vcf.gz" "$t"
  if cmp -s <(body "s$threads.vcf.gz") <(body "s$t.vcf.gz") && cmp -s "$d/s$threads.vcf.gz.stats" "$d/s$t.vcf.gz.stats"; then
    echo "-t $t: records and statistics identical to -t $threads"
  else
    echo "-t $t: DIFFERS from -t $threads"; exit 1
  fi
done
