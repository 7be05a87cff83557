#!/usr/bin/env bash
# Runs every family of many_contigs.sh with two drivers on one reference of
# CUTS contigs and compares their outputs byte for byte: at -t 1, at -t 6 and
# at -t 8 with small shards and steps (--traverse_param 3000/200). Both drivers run under
# one path (a link) and one fixed clock (faketime), so the command lines and
# dates that headers carry agree. Prints one line per family and setting and
# exits non-zero when any output differs.
#
#   bash bench/readdata/many_contigs_compare.sh OLD_DRIVER [NEW_DRIVER] [CUTS]
#
# NEW_DRIVER defaults to build/driver, CUTS to 2000. BENCH_DIR as for
# many_contigs.sh (the data set is shared with it); FAMILIES a subset.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/readdata/many_contigs_families.sh"
old=$(realpath "${1:?usage: many_contigs_compare.sh OLD_DRIVER [NEW_DRIVER] [CUTS]}")
new=$(realpath "${2:-$root/build/driver}")
cuts=${3:-2000}
work=${BENCH_DIR:-$root/build/many_contigs}
families=${FAMILIES:-readwriter cram coverage vcf gvcf dedup metrics tnsnv zidizo vudi zuda}
for tool in samtools python3 faketime cmp; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh --bench)" >&2; exit 1; }
done

dir=$work/c$cuts
[ -s "$dir/reads.bam.bai" ] ||
  { echo "no data set in $dir: make it with FAMILIES=zuda bash bench/readdata/many_contigs.sh $cuts" >&2; exit 1; }
cmpdir=$work/compare
rm -rf "$cmpdir"
mkdir -p "$cmpdir/bin"

family() { family_line "$cmpdir/bin/driver $1 -r $dir/ref.fa -i $dir/reads.bam" "$2"; }

# Runs a family with one driver in $cmpdir/run (the same folder each time,
# so relative paths in headers agree) and moves its outputs to $2.
run() {
  local line=$1 to=$2 driver=$3
  ln -sfn "$driver" "$cmpdir/bin/driver"
  rm -rf "$cmpdir/run" && mkdir -p "$cmpdir/run"
  (cd "$cmpdir/run" && FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f '@2020-01-01 00:00:00' sh -c "$line" \
    >/dev/null 2>"$cmpdir/stderr") || { cat "$cmpdir/stderr" >&2; echo "failed: $line ($driver)" >&2; return 1; }
  mv "$cmpdir/run" "$to"
}

differ=0
for f in $families; do
  for setting in "-t 1" "-t 6" "-t 8 --traverse_param 3000/200"; do
    line=$(family "$setting" "$f")
    run "$line" "$cmpdir/old" "$old"
    run "$line" "$cmpdir/new" "$new"
    files=$(cd "$cmpdir/old" && find . -type f | sort)
    [ "$files" = "$(cd "$cmpdir/new" && find . -type f | sort)" ] || { echo "$f ($setting): different files"; differ=1; }
    same=yes
    for file in $files; do
      cmp -s "$cmpdir/old/$file" "$cmpdir/new/$file" || { echo "$f ($setting): $file differs"; same=no; differ=1; }
    done
    printf '%-11s %-30s %3d files, identical: %s\n' "$f" "$setting" "$(echo "$files" | wc -w)" "$same"
    rm -rf "$cmpdir/old" "$cmpdir/new"
  done
done
exit $differ
