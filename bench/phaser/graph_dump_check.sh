#!/usr/bin/env bash
# Runs bench_phaser solve with the graph traces on (dbgloc=#4) over N seeded
# cases (or the first N of a case file) and has Graphviz read every split
# dump they write.
#
#   bash bench/phaser/graph_dump_check.sh BENCH_PHASER [CASES.txt[.gz]] [N]
set -euo pipefail

bench=${1:?usage: graph_dump_check.sh BENCH_PHASER [CASES.txt[.gz]] [N]}
cases=${2:-}
n=${3:-40}
command -v dot >/dev/null || { echo "missing tool: dot (graphviz)" >&2; exit 1; }
bench=$(realpath "$bench")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$cases" ]; then
  py=python3
  [ -x /usr/bin/python3 ] && py=/usr/bin/python3
  cases=$work/seeded.cases
  "$py" "$(dirname "$0")/phase_graph_ref.py" gen "$n" 20261216 "$cases"
fi

# One file per case, named after it; its prune options beside it. awk reads
# to the end, so that zcat never meets a closed pipe.
zcat -f "$cases" | awk -v dir="$work" -v n="$n" '
  $1 == "==" && $2 == "case" { if (++k > n) { k = 0; n = -1; next } f = dir "/c" $3 ".txt"; o = "";
                                for (i = 4; i <= NF; i++) o = o " " $i; print o > (f ".opts"); next }
  k { print > f }'

cd "$work"
for c in c*.txt; do
  # shellcheck disable=SC2046
  dbgloc='#4' "$bench" solve "$c" $(cat "$c.opts") > "${c%.txt}.out" 2> "${c%.txt}.log"
done
dumps=(split_*.dot)
[ -e "${dumps[0]}" ] || { echo "no split dump written" >&2; exit 1; }
for d in "${dumps[@]}"; do
  dot -Tsvg "$d" -o /dev/null 2> dot.err || { echo "dot cannot read $d:" >&2; cat dot.err >&2; exit 1; }
  [ -s dot.err ] && { echo "dot warns on $d:" >&2; cat dot.err >&2; exit 1; }
done
echo "dot read ${#dumps[@]} dumps of $(ls c*.out | wc -l) cases"
