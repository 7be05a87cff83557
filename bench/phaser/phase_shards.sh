#!/usr/bin/env bash
# Phase blocks across shard edges: long reads phased at the default shard
# size and at smaller ones; the number of phase sets and their N50 must stay
# within 5% of the default's, switch rate and phased share within 0.2 points.
#
#   bash bench/phaser/phase_shards.sh DATA_DIR [DRIVER]
#
# DATA_DIR holds bench/phaser/make_phase_set.sh output (long.bam). Environment:
# PARAMS (the --traverse_param list, default "100000/1000 12345/678
# 3000/700"), THREADS (default 3), KEEP_DIR (outputs kept there).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:?usage: phase_shards.sh DATA_DIR [DRIVER]}
driver=${2:-$root/build/driver}
params=${PARAMS:-"100000/1000 12345/678 3000/700"}
threads=${THREADS:-3}
work=${KEEP_DIR:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
value() { sed -n "s/.* $1=\\([0-9.]*\\).*/\\1/p" <<< "$2"; }

run() { # name [driver options]
  local name=$1
  shift
  "$driver" -t "$threads" "$@" -r "$data/ref.fa" -i "$data/long.bam" --algo VariantPhaser \
    -v "$data/input.vcf.gz" "$work/$name.vcf.gz" > "$work/$name.log" 2>&1
  python3 "$root/bench/phaser/phase_score.py" "$data/truth.vcf.gz" "$work/$name.vcf.gz" --label "$name"
}

status=0
base=$(run default)
echo "$base"
for p in $params; do
  s=$(run "${p//\//_}" --traverse_param "$p")
  echo "$s"
  awk -v a="$(value switch_rate "${s//%/}")" -v b="$(value switch_rate "${base//%/}")" \
      -v c="$(value phased "${s//%/}")" -v d="$(value phased "${base//%/}")" \
      -v e="$(value N50 "$s")" -v f="$(value N50 "$base")" -v g="$(value sets "$s")" -v h="$(value sets "$base")" 'BEGIN {
      exit !(a - b <= 0.2 && b - a <= 0.2 && c - d <= 0.2 && d - c <= 0.2 &&
             (f == 0 || (e / f >= 0.95 && e / f <= 1.05)) && (h == 0 || (g / h >= 0.95 && g / h <= 1.05))) }' ||
    { echo "FAIL: $p beyond 5% of the default's sets or N50, or 0.2 points of its rates" >&2; status=1; }
done
echo "load: $(uptime)"
exit $status
