#!/usr/bin/env bash
# The whole DiveZadaRE run (stage -1) against cuteSV on one set, side by
# side, for a quiet machine:
#
#   call_speed.sh DATA_DIR MODEL [OUT_DIR]
#
# DATA_DIR holds reads.bam and ref.fa (a bench set such as hifi4_b); MODEL
# is a sealed model (PELORATH_MODEL_KEY/CERT must name its keys). Each tool
# runs ROUNDS times (3) at THREADS threads (8), alternating, under GNU time;
# the medians of wall time, user time and peak memory are printed with the
# wall-time ratio (the goal is at most 2). DRIVER names the driver.
set -euo pipefail

data=${1:?DATA_DIR}
model=${2:?MODEL}
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${3:-$(mktemp -d)}
driver=${DRIVER:-$root/build/driver}
threads=${THREADS:-8}
rounds=${ROUNDS:-3}
for t in cuteSV /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup.sh --bench)" >&2; exit 1; }
done
mkdir -p "$out"

# wall seconds, user seconds, peak KB of one run logged by GNU time -v.
timed() {
  local log=$1
  shift
  /usr/bin/time -v "$@" >"$log" 2>&1 || { tail -5 "$log" >&2; return 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
              /User time/ { u = $2 } /Maximum resident set size/ { kb = $2 }
              END { printf("%.2f %.2f %d\n", s, u, kb) }' "$log"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "machine: $(nproc) cores; load $(uptime | sed 's/.*load average: //')"
: >"$out/ours.times"
: >"$out/cutesv.times"
for r in $(seq "$rounds"); do
  timed "$out/ours$r.log" "$driver" -t "$threads" -r "$data/ref.fa" -i "$data/reads.bam" --algo DiveZadaRE \
    --model "$model" "$out/ours$r.vcf.gz" >>"$out/ours.times"
  rm -rf "$out/cutesv_work" && mkdir -p "$out/cutesv_work"
  timed "$out/cutesv$r.log" cuteSV --threads "$threads" --genotype "$data/reads.bam" "$data/ref.fa" \
    "$out/cutesv$r.vcf" "$out/cutesv_work" >>"$out/cutesv.times"
done
for name in ours cutesv; do
  f=$out/$name.times
  printf '%-7s wall %8s s  user %8s s  peak %6d MB  (%s rounds at %s threads)\n' "$name" \
    "$(cut -d' ' -f1 "$f" | median)" "$(cut -d' ' -f2 "$f" | median)" "$(($(cut -d' ' -f3 "$f" | median) / 1024))" \
    "$rounds" "$threads"
done
awk -v a="$(cut -d' ' -f1 "$out/ours.times" | median)" -v b="$(cut -d' ' -f1 "$out/cutesv.times" | median)" \
  'BEGIN { printf("ours/cuteSV wall %.2f (goal <= 2)\n", a / b); exit !(a <= 2 * b) }'
