#!/usr/bin/env bash
# Panel creation and calling give the same bytes at any thread count and
# shard size: on a set made by make_cnv_set.sh, the panel of the normals
# (every data set, as h5dump prints it), its .targetWeights, and the tumour's
# .tn.tsv and calls file at -t 1, -t 8 and a dozen --traverse_param values.
#
#   bash bench/cnv/cnv_call_same.sh [SET_DIR] [DRIVER]
#       (defaults build/cnv_set and build/driver)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
set_dir=$(cd "${1:-$root/build/cnv_set}" && pwd)
driver=$(realpath "${2:-$root/build/driver}")
command -v h5dump >/dev/null || { echo "missing tool: h5dump (Debian hdf5-tools)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
inputs=()
for f in "$set_dir"/normal[0-9]*.bam; do [ -e "$f.bai" ] && inputs+=(-i "$f"); done

runs=("-t 1" "-t 8" "-t 8 --traverse_param 1000000/1000" "-t 8 --traverse_param 3000/700"
      "-t 8 --traverse_param 7777/333" "-t 8 --traverse_param 12345/678" "-t 4 --traverse_param 1001/1000"
      "-t 8 --traverse_param 250000/2500" "-t 3 --traverse_param 50000/500" "-t 8 --traverse_param 20000/200"
      "-t 2 --traverse_param 4096/4000" "-t 8 --traverse_param 100000/10000" "-t 5 --traverse_param 600/100"
      "-t 8 --traverse_param 2000000/100")
fail=0
for i in "${!runs[@]}"; do
  # shellcheck disable=SC2086
  "$driver" ${runs[$i]} -r "$set_dir/ref.fa" "${inputs[@]}" --algo CNV --target "$set_dir/targets.bed" \
    --create_pon "pon$i.h5" 2> /dev/null
  # shellcheck disable=SC2086
  "$driver" ${runs[$i]} -r "$set_dir/ref.fa" -i "$set_dir/tumour.bam" --algo CNV --pon "pon$i.h5" "calls$i.txt" 2> /dev/null
  h5dump "pon$i.h5" | sed 1d > "pon$i.dump"
  if [ "$i" -gt 0 ]; then
    for pair in "pon0.dump pon$i.dump" "pon0.h5.targetWeights pon$i.h5.targetWeights" \
                "calls0.txt.tn.tsv calls$i.txt.tn.tsv" "calls0.txt calls$i.txt"; do
      # shellcheck disable=SC2086
      cmp -s $pair || { echo "DIFFERENT at '${runs[$i]}': $pair"; fail=1; }
    done
  fi
done
echo "panel data sets, .targetWeights, .tn.tsv and calls file at ${#runs[@]} settings: $([ $fail = 0 ] && echo identical || echo DIFFERENT)"
echo "$(grep -c DATASET pon0.dump) data sets, $(($(wc -l < calls0.txt) - 1)) segments"
exit $fail
