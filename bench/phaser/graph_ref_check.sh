#!/usr/bin/env bash
# Makes N seeded random cases, has the independent transcription
# (phase_graph_ref.py) write their expected outputs and checks bench_phaser's
# outputs against them. Cases are made afresh each run, so nothing large is
# kept in the tree.
#
#   bash bench/phaser/graph_ref_check.sh BENCH_PHASER [N] [SEED]   (defaults 2000, 20261216)
set -euo pipefail
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3

bench=$(realpath "${1:?usage: graph_ref_check.sh BENCH_PHASER [N] [SEED]}")
n=${2:-2000}
seed=${3:-20261216}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$py" "$here/phase_graph_ref.py" gen "$n" "$seed" "$work/cases.txt"
"$py" "$here/phase_graph_ref.py" run "$work/cases.txt" "$work/expected.txt"
"$bench" check "$work/cases.txt" "$work/expected.txt"
