#!/usr/bin/env bash
# Pileup files of make_bpu.py read back by the detector's coverage query: the
# small simulated pair of the ZUda tests, its BAMs' depth table, 300 random
# windows and every window at the contigs' ends.
#
#   bash bench/sv/svpack_coverage_test.sh SOURCE_DIR BENCH_SVPACK
set -euo pipefail
src=${1:?usage: svpack_coverage_test.sh SOURCE_DIR BENCH_SVPACK}
svpack=${2:?usage: svpack_coverage_test.sh SOURCE_DIR BENCH_SVPACK}
for tool in samtools /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: skipped"; exit 0; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$src/tests/algo/sv/zuda/data/make_sv_fixture.py" "$work"
for s in tumor normal; do
  samtools sort -o "$work/$s.bam" "$work/$s.sam" 2>/dev/null
done
/usr/bin/python3 "$src/bench/sv/make_bpu.py" "$work/tumor.bam" "$work/normal.bam" "$work/bpu" --windows 300
"$svpack" coverage "$work/bpu/windows.tsv"
