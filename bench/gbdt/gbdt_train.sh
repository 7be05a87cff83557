#!/usr/bin/env bash
# The trainer interface against the library's own Python training on the
# same matrix files: validation multi_logloss of both, our metrics against
# numpy's from the margins, the converted model against the library's
# probabilities, and the training seconds of both taken in turns.
#   bash bench/gbdt/gbdt_train.sh BUILD_DIR [TRAIN_ROWS] [ITERS] [THREADS] [RUNS]
# Defaults: 800,000 training rows (200,000 validation rows) x 72 features,
# 4 classes, categorical columns 2, 5 and 9, 100 iterations, 8 threads, 3 runs.
# OpenMP threads sleep when idle (OMP_WAIT_POLICY=passive) for both sides, as
# they do in the driver: spinning workers starve each other on a shared machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: gbdt_train.sh BUILD_DIR [TRAIN_ROWS] [ITERS] [THREADS] [RUNS]}
rows=${2:-800000}
iters=${3:-100}
threads=${4:-8}
runs=${5:-3}
py=/usr/bin/python3 # Debian's python3-xgboost
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

$py "$here/make_gbdt_matrix.py" "$rows" 72 1 "$tmp/train.csv"
$py "$here/make_gbdt_matrix.py" $((rows / 4)) 72 2 "$tmp/valid.csv"
mkdir "$tmp/out"
for ((i = 0; i < runs; i++)); do
  "$build/bench/bench_gbdt_train" "$tmp/train.csv" "$tmp/valid.csv" --iters "$iters" --threads "$threads" \
    --cat 2,5,9 --out "$tmp/out" > "$tmp/ours.$i"
  $py "$here/../common/gbdt_train_xgb.py" "$tmp/train.csv" "$tmp/valid.csv" "$iters" "$threads" 2,5,9 2019 > "$tmp/lib.$i"
done
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours=$(cat "$tmp"/ours.* | awk '$1 == "train_seconds" { print $2 }' | median)
lib=$(cat "$tmp"/lib.* | awk '$1 == "train_seconds" { print $2 }' | median)
echo "training seconds, median of $runs: interface $ours, python $lib, ratio $(awk -v a="$ours" -v b="$lib" 'BEGIN { printf "%.3f", a / b }')"
grep -E "valid_multi_logloss|max_prob" "$tmp/ours.0" | sed 's/^/interface /'
grep valid_multi_logloss "$tmp/lib.0" | sed 's/^/python    /'
$py "$here/gbdt_metrics_check.py" "$tmp/valid.csv" "$tmp/out"
