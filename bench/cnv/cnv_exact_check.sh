#!/usr/bin/env bash
# Checks CNV's coverage table against samtools on a set made by
# make_cnv_set.sh:
#  - counts: the table of the normals and the tumour (-t 8, --debug 1) equals,
#    per sample and target, the read-count column of
#    `samtools bedcov -c -g SECONDARY processed.bed SAMPLE.bam` (filter 0x604);
#  - same bytes at -t 1, at a dozen --traverse_param values and with
#    --interval processed.bed;
#  - after samtools markdup, the read_flag_mask cases against bedcov with the
#    matching -g/-G flags.
#
#   bash bench/cnv/cnv_exact_check.sh [SET_DIR] [DRIVER]
#       (defaults build/cnv_set and build/driver)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
set_dir=$(cd "${1:-$root/build/cnv_set}" && pwd)
driver=$(realpath "${2:-$root/build/driver}")
[ -x "$driver" ] || { echo "no driver at $driver (ninja -C build driver)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Indexed BAMs only: a set still being made has its last file unfinished.
bams=()
for f in "$set_dir"/normal[0-9]*.bam "$set_dir/tumour.bam"; do [ -e "$f.bai" ] && bams+=("$f"); done
[ ${#bams[@]} -gt 0 ] || { echo "no indexed BAMs in $set_dir" >&2; exit 1; }
inputs=()
for f in "${bams[@]}"; do inputs+=(-i "$f"); done
fail=0

# One line per target: name, then one count per listed BAM (bedcov order).
bedcov() { # FLAGS BAM...
  local flags=$1
  shift
  # shellcheck disable=SC2086
  samtools bedcov -c $flags processed.bed "$@" | awk -F'\t' '{n = (NF - 4) / 2; s = $4; for (i = 5 + n; i <= NF; i++) s = s "\t" $i; print s}'
}
# The table's columns in the order of the given sample names.
columns() { # TABLE SAMPLE...
  local table=$1
  shift
  awk -F'\t' -v want="$*" 'BEGIN {n = split(want, w, " ")}
    /^#/ {next}
    $1 == "contig" {for (i = 5; i <= NF; i++) col[$i] = i; next}
    {s = $4; for (k = 1; k <= n; k++) s = s "\t" $(col[w[k]]); print s}' "$table"
}
sample_of() { samtools view -H "$1" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; i++) if ($i ~ /^SM:/) {print substr($i, 4); exit}}'; }

names=()
for f in "${bams[@]}"; do names+=("$(sample_of "$f")"); done

echo "== counts at -t 8 against samtools bedcov -c -g SECONDARY (${#bams[@]} BAMs)"
"$driver" -t 8 -r "$set_dir/ref.fa" "${inputs[@]}" --algo CNV --create_coverage --debug 1 \
  --target "$set_dir/targets.bed" base.tsv 2> base.log
bedcov "-g SECONDARY" "${bams[@]}" > bedcov.txt
columns base.tsv "${names[@]}" > ours.txt
if cmp -s ours.txt bedcov.txt; then
  echo "equal: $(wc -l < ours.txt) targets x ${#bams[@]} samples"
else
  echo "DIFFERENT:"; diff ours.txt bedcov.txt | head -20; fail=1
fi

echo "== same bytes at other thread counts and shard sizes"
for args in "-t 1" "-t 2" "-t 8 --traverse_param 1000000/1000" "-t 8 --traverse_param 3000/700" \
  "-t 8 --traverse_param 7777/333" "-t 8 --traverse_param 1001/1000" "-t 8 --traverse_param 12345/678" \
  "-t 8 --traverse_param 250000/2500" "-t 8 --traverse_param 200/100" "-t 8 --traverse_param 500/500" \
  "-t 4 --traverse_param 99999/9999" "-t 8 --traverse_param 4000000/4000" "-t 8 --interval processed.bed"; do
  # shellcheck disable=SC2086
  "$driver" $args -r "$set_dir/ref.fa" "${inputs[@]}" --algo CNV --create_coverage \
    --target "$set_dir/targets.bed" other.tsv 2> other.log
  if cmp -s base.tsv other.tsv; then echo "same: $args"; else echo "DIFFERENT: $args"; fail=1; fi
done

echo "== read_flag_mask after samtools markdup (normal1)"
samtools collate -O -u "$set_dir/normal1.bam" | samtools fixmate -m -u - - | samtools sort -u -T sort - |
  samtools markdup -s - md.bam 2> markdup.log
samtools index md.bam
grep -i "duplicate" markdup.log | head -3
md_name=$(sample_of md.bam)
for pair in "|-g SECONDARY" "pass=DUP|-g SECONDARY,DUP" "pass=DUP+UNMAP|-g SECONDARY,DUP" \
  "drop=SECONDARY|" "drop=SUPPLEMENTARY|-g SECONDARY -G SUPPLEMENTARY" "pass=DUP,drop=SECONDARY|-g DUP"; do
  mask=${pair%%|*}
  flags=${pair#*|}
  "$driver" -t 8 -r "$set_dir/ref.fa" -i md.bam --algo CNV --create_coverage \
    --target "$set_dir/targets.bed" ${mask:+--read_flag_mask "$mask"} md.tsv 2> md.log
  bedcov "$flags" md.bam > md_bedcov.txt
  columns md.tsv "$md_name" > md_ours.txt
  if cmp -s md_ours.txt md_bedcov.txt; then
    echo "equal: read_flag_mask '${mask:-default}' ~ bedcov -c ${flags:-(default filter)}"
  else
    echo "DIFFERENT: read_flag_mask '${mask:-default}' ~ bedcov -c $flags"; diff md_ours.txt md_bedcov.txt | head -5; fail=1
  fi
done
exit $fail
