#!/usr/bin/env bash
# RepeatModel's text and detail file and HalvaneHP's VCF (records and header
# but for the command line) and statistics file, on the set of
# bench/vcall/make_repeat_set.sh, must not depend on the thread count or the
# window size: each run is compared with -t 1 --traverse_param 1000000/1000.
#
#   bash bench/vcall/repeat_identity.sh [DATA_DIR]   (default build/repeatset)
#
# Environment: DRIVER (default build/driver), KEEP (a folder that keeps the
# outputs). Exits non-zero when an output differs.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=$(cd "${1:-$root/build/repeatset}" && pwd)
driver=${DRIVER:-$root/build/driver}
work=${KEEP:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

run() { # tag threads traverse_param
  local d=$work/$1
  mkdir -p "$d"
  "$driver" -t "$2" --traverse_param "$3" -r "$data/ref.fa" -i "$data/reads.bam" \
    --algo RepeatModel --detail "$d/counts.txt" "$d/repeat_model.txt" 2> "$d/model.log"
  "$driver" -t "$2" --traverse_param "$3" -r "$data/ref.fa" -i "$data/reads.bam" \
    --algo HalvaneHP --repeat_model "$d/repeat_model.txt" --repeat_stat "$d/stat.txt" "$d/calls.vcf.gz" 2> "$d/hp.log"
  bcftools view --no-version "$d/calls.vcf.gz" 2> "$d/view.err" | grep -v '^##PelorathCommandLine' > "$d/calls.vcf"
}

status=0
run base 1 1000000/1000
echo "reference: -t 1 --traverse_param 1000000/1000: $(grep -vc '^#' "$work/base/calls.vcf") records," \
  "$(wc -l < "$work/base/stat.txt") statistics lines, $(wc -l < "$work/base/repeat_model.txt") model lines," \
  "$(wc -l < "$work/base/counts.txt") detail lines; bcftools view warnings: $(wc -l < "$work/base/view.err")"
for cfg in "8 1000000/1000" "1 100000/1000" "8 100000/1000"; do
  set -- $cfg
  tag=t$1_${2%%/*}
  run "$tag" "$1" "$2"
  for f in calls.vcf stat.txt repeat_model.txt counts.txt; do
    if cmp -s "$work/base/$f" "$work/$tag/$f"; then
      echo "ok    -t $1 --traverse_param $2: $f"
    else
      echo "FAIL  -t $1 --traverse_param $2: $f differs"
      status=1
    fi
  done
done
exit $status
