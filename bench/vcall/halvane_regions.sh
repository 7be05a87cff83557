#!/usr/bin/env bash
# Halvane's active regions and assembled haplotypes against planted truth:
# runs the caller's region listing (--trace_regions, with dbgloc '*#16' so the
# debug checks run on every region) on the example data and on the reads of
# bench/common/make_truth_set.sh, then halvane_regions_check.py on each listing: planted
# variants inside an active region, and planted indels whose true haplotype
# is among the region's haplotypes, with the reason of every miss.
#
#   bash bench/vcall/halvane_regions.sh [DATA_DIR] [THREADS]   (default build/truthset, 8)
#
# Environment: DRIVER (default $BUILD_DIR/driver or build/driver), OUT (where
# listings and logs go, default DATA_DIR/halvane_regions). The data set is
# made first when DATA_DIR has none (CONTIGS, LENGTH ... as bench/common/make_truth_set.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$root/build/truthset}
threads=${2:-8}
driver=${DRIVER:-${BUILD_DIR:-$root/build}/driver}
for tool in samtools python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "no driver at $driver (build it or set DRIVER)" >&2; exit 1; }
if [ ! -s "$data/reads.bam" ] || [ ! -s "$data/truth.vcf.gz" ]; then
  echo "making the truth set in $data" >&2
  bash "$root/bench/common/make_truth_set.sh" "$data"
fi
out=${OUT:-$data/halvane_regions}
mkdir -p "$out"

status=0
check() { # name ref bam truth
  local listing=$out/$1.regions.txt
  dbgloc='*#16' "$driver" -t "$threads" -r "$2" -i "$3" --algo Halvane --trace_regions "$listing" \
    >"$out/$1.log" 2>&1 || { echo "$1: the driver failed, see $out/$1.log" >&2; return 1; }
  echo "== $1"
  python3 "$root/bench/vcall/halvane_regions_check.py" "$listing" "$2" "$4" --bam "$3" || status=1
}
check examples "$root/examples/ref.fa" "$root/examples/sample.bam" "$root/examples/truth.vcf.gz"
check "$(basename "$data")" "$data/ref.fa" "$data/reads.bam" "$data/truth.vcf.gz"
exit $status
