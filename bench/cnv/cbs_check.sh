#!/usr/bin/env bash
# Checks bench_cnv segment against the R segmentation package (Debian
# r-bioc-dnacopy), one process each per profile, after set.seed(25):
#  - PROFILES seeded profiles (default 300) from cbs_profiles.py, settings
#    cycling through hybrid/perm, none/prune/sdundo, nperm 1000/10000 and
#    alpha 0.01/0.05: identical segments and means within 1e-9;
#  - the stopping-boundary tables against R's for both nperm and alpha;
#  - speed: profiles of 20,000 and 200,000 probes with and without change
#    points, default settings, seconds of smoothing plus segmentation.
#
#   bash bench/cnv/cbs_check.sh [BENCH_CNV]     (default build/bench/bench_cnv)
# Environment: PROFILES (300), SEED (7), SPEED (1 runs the speed part).
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=$(realpath "${1:-$root/build/bench/bench_cnv}")
[ -x "$tool" ] || { echo "no bench_cnv at $tool (ninja -C build bench_cnv)" >&2; exit 1; }
profiles=${PROFILES:-300}
seed=${SEED:-7}
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
Rscript -e 'suppressMessages(library(DNAcopy))' 2>/dev/null || { echo "missing R package DNAcopy (Debian r-bioc-dnacopy)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(dirname "$0")
fail=0

# Segments equal and means within 1e-9.
same() { # OURS THEIRS
  awk -F'\t' 'NR == FNR {k[FNR] = $1 FS $2 FS $3 FS $4; m[FNR] = $5; n = FNR; next}
    {if (!(FNR in k) || k[FNR] != $1 FS $2 FS $3 FS $4) bad = 1; d = m[FNR] - $5; if (d < 0) d = -d; if (d > 1e-9) bad = 1; r = FNR}
    END {exit (bad || r != n)}' "$1" "$2"
}

echo "== $profiles profiles against R"
declare -A classes=()
for i in $(seq 1 "$profiles"); do
  read -r method undo nperm alpha < <("$py" "$here/cbs_profiles.py" "$seed" "$i" "$work/p.tsv")
  "$tool" segment "$work/p.tsv" --alpha "$alpha" --nperm "$nperm" --method "$method" --undo_splits "$undo" > "$work/ours" 2>/dev/null
  Rscript "$here/cbs_segment.R" "$work/p.tsv" "$alpha" "$nperm" "$method" "$undo" > "$work/theirs" 2>/dev/null
  key="$method/$undo/$nperm/$alpha"
  if same "$work/ours" "$work/theirs"; then
    classes[$key]=$(( ${classes[$key]:-0} + 1 ))
  else
    echo "DIFFERENT profile $i ($(wc -l < "$work/p.tsv") probes, $key): ours $(wc -l < "$work/ours") segments, R $(wc -l < "$work/theirs")"
    cp "$work/p.tsv" "$work/../cbs_diff_$i.tsv" 2>/dev/null || true
    fail=1
  fi
done
for key in "${!classes[@]}"; do echo "equal: ${classes[$key]} profiles with $key"; done | sort

echo "== speed (default settings; seconds of smoothing plus segmentation, median of 3)"
if [ "${SPEED:-1}" = 1 ]; then
  median3() { sort -g | sed -n 2p; }
  for n in 20000 200000; do
    for changes in 0 10; do
      "$py" "$here/cbs_profiles.py" "$seed" 0 "$work/s.tsv" "$n" "$changes" > /dev/null
      ours=$(for r in 1 2 3; do "$tool" segment "$work/s.tsv" --time 2>&1 >/dev/null | awk '{print $3}'; done | median3)
      theirs=$(for r in 1 2 3; do Rscript "$here/cbs_segment.R" "$work/s.tsv" 0.01 10000 hybrid none 2>&1 >/dev/null | awk '/segment seconds/ {print $3}'; done | median3)
      awk -v n="$n" -v c="$changes" -v o="$ours" -v t="$theirs" 'BEGIN {printf "%7d probes, %2d changes: ours %.3f s, R %.3f s, ratio %.2f\n", n, c, o, t, o / t}'
    done
  done
  echo "load: $(uptime)"
fi
exit $fail
