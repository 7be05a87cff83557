#!/usr/bin/env bash
# GVCFtyper at scale: sharded against streaming mode on renamed copies of the
# cohort's GVCFs (wall time, peak memory, most open files per run).
#
#   bash bench/vcall/gvcftyper_bench.sh [COHORT_DIR] [THREADS]     (default build/cohort, 8)
#
# Environment: COPIES (default "100,1000"), MODES (default sharded and
# streaming with --io_threads 4), NOFILE (ulimit -n of each run, default
# 2048); everything else as for bench/vcall/joint_bench.sh --copies.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export MODES=${MODES:-"sharded:;streaming:--io_threads 4"}
export NOFILE=${NOFILE:-2048}
exec bash "$root/bench/vcall/joint_bench.sh" --copies "${COPIES:-100,1000}" "$@"
