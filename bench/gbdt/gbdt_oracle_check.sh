#!/usr/bin/env bash
# Random model and rows, predicted by bench_vmodel and by the numpy oracle;
# the two outputs must be the same bytes.
#   bash bench/gbdt/gbdt_oracle_check.sh BENCH_VMODEL [ITERATIONS ROWS [--binary]]
# Defaults: 500 iterations of 4 classes with 21 leaves, 100,000 rows.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=${1:?usage: gbdt_oracle_check.sh BENCH_VMODEL [ITERATIONS ROWS [--binary]]}
iterations=${2:-500}
rows=${3:-100000}
binary=${4:-}
py=/usr/bin/python3
if ! "$py" -c 'import numpy' 2>/dev/null; then
  echo "python3-numpy is not installed: skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$py" "$here/../common/make_gbdt_model.py" model "$tmp/model.txt" --iterations "$iterations" $binary
"$py" "$here/../common/make_gbdt_model.py" rows "$tmp/rows.csv" --rows "$rows"
"$tool" predict "$tmp/model.txt" "$tmp/rows.csv" -o "$tmp/ours.txt"
"$py" "$here/../common/gbdt_oracle.py" "$tmp/model.txt" "$tmp/rows.csv" > "$tmp/oracle.txt"
if cmp -s "$tmp/ours.txt" "$tmp/oracle.txt"; then
  echo "identical: $(wc -l < "$tmp/ours.txt") rows"
else
  echo "MISMATCH:"; diff "$tmp/ours.txt" "$tmp/oracle.txt" | head -5
  exit 1
fi
