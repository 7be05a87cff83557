#!/usr/bin/env bash
# Training time of the recalibration mixture model against sklearn's
# BayesianGaussianMixture: K = 8 over 6 annotations, 10 EM iterations from a
# random start (no early stop), on the same 1 M x 6 matrix. Runs alternate
# in turns so that a shared machine's load falls on both alike; prints the
# best and median of each, then our scaling by data size and pool threads.
# A pure-arithmetic control runs on the same pool in every round: on a shared
# machine the model's 8-against-1 ratio is read against the control's (what
# the machine gave 8 threads at that time). The pass split at the end gives
# the calling thread's serial share (an Amdahl estimate).
#
#   bash bench/vqsr/vqsr_model_bench.sh [BUILD_DIR] [ROUNDS]
#
# Needs bench_vqsr_model (Google Benchmark) and python3-sklearn.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-3}
bench=$build/bench/bench_vqsr_model
py=/usr/bin/python3
[ -x "$bench" ] || { echo "missing $bench (ninja bench_vqsr_model)" >&2; exit 1; }
$py -c 'import sklearn' 2>/dev/null || { echo "missing python3-sklearn (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --dump "$work/matrix.bin" 1000000

# Seconds of one of our runs (the benchmark's real time).
ours() {
  "$bench" --benchmark_filter="^Train/$1/$2/" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"Train/ { t = $3; u = $5; gsub(/"/, "", u); print (u == "ms" ? t / 1000 : t) }'
}

sklearn() {
  $py - "$work/matrix.bin" <<'PY'
import sys, time, warnings
import numpy as np
from sklearn.mixture import BayesianGaussianMixture
x = np.fromfile(sys.argv[1], dtype=np.float64).reshape(-1, 6)
m = BayesianGaussianMixture(n_components=8, covariance_type="full", max_iter=10, tol=0.0, n_init=1,
                            init_params="random_from_data", weight_concentration_prior_type="dirichlet_distribution",
                            weight_concentration_prior=0.001, mean_precision_prior=1.0, degrees_of_freedom_prior=20.0,
                            random_state=1)
warnings.simplefilter("ignore")
t = time.perf_counter()
m.fit(x)
print("%.3f" % (time.perf_counter() - t))
PY
}

control() {
  "$bench" --benchmark_filter="^Control/$1/" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"Control/ { t = $3; u = $5; gsub(/"/, "", u); print (u == "ms" ? t / 1000 : t) }'
}

stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[1], v[int((NR + 1) / 2)] }'; }

declare -A times
for ((r = 1; r <= rounds; r++)); do
  for run in c1 "1 1" "2 1" c8 "1 8" "2 8" sk; do
    case $run in
      sk) t=$(sklearn) ;;
      c1 | c8) t=$(control "${run#c}") ;;
      *) t=$(ours $run) ;;
    esac
    times[$run]+="$t"$'\n'
    echo "round $r: ${run/sk/sklearn 1M} ${t}s" >&2
  done
done

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (shared machine)"
printf "%-28s %10s %10s\n" run best_s median_s
for run in c1 c8 "1 1" "1 8" "2 1" "2 8" sk; do
  read -r best median < <(printf "%s" "${times[$run]}" | stats)
  case $run in
    sk) label="sklearn BGM, 1M" ;;
    c1 | c8) label="control, ${run#c} threads" ;;
    *) set -- $run; label="ours, ${1}M data, $2 threads" ;;
  esac
  printf "%-28s %10s %10s\n" "$label" "$best" "$median"
done
"$bench" --benchmark_filter=DatumBytes 2>/dev/null | awk '/DatumBytes/ { for (i = 1; i <= NF; i++) if ($i ~ /bytes_per_datum/) print "memory per gathered datum (6 annotations):", $i }'
ratio() { # median of the per-round ratios a/b
  paste <(printf "%s" "${times[$1]}") <(printf "%s" "${times[$2]}") | awk '{ print $1 / $2 }' | stats | cut -d' ' -f2
}
echo "8 threads against 1, median of the rounds' ratios: control $(ratio c1 c8), model 1M $(ratio "1 1" "1 8"), model 2M $(ratio "2 1" "2 8")"
echo "2M against 1M, median: 1 thread $(ratio "2 1" "1 1"), 8 threads $(ratio "2 8" "1 8")"
"$bench" --benchmark_filter=Phases --benchmark_format=csv 2>/dev/null | awk -F, '
  NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  /^"Phases/ {
    printf "%s: E wall %.2f s (main thread %.3f), M wall %.2f s (main thread %.3f), CPU E %.2f M %.2f\n", $1,
      $col["\"e_wall_s\""], $col["\"e_main_cpu_s\""], $col["\"m_wall_s\""], $col["\"m_main_cpu_s\""],
      $col["\"e_cpu_s\""], $col["\"m_cpu_s\""]
  }'
