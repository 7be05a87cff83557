#!/usr/bin/env bash
# A contaminated tumour from two sets of make_somatic_set.sh over the same
# reference contigs: SET's tumour plus reads of SET2's normal (another
# individual) relabelled as the tumour, at fraction C of the mixed reads;
# then ContaminationModel matched and tumour-only on it.
#   bash bench/onco/contamination_mix.sh SET_DIR SET2_DIR OUT_DIR C...
# Reads of SET2 on contigs SET lacks are left out. The truth is the share
# of SET2 reads among the mixed tumour's reads (counted, not planned).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
a=$(cd "$1" && pwd)
b=$(cd "$2" && pwd)
out=$3
shift 3
driver=${DRIVER:-$root/build/driver}
mkdir -p "$out"
cd "$out"
contigs=$(cut -f1 "$a/ref.fa.fai" | tr '\n' ' ')
# shellcheck disable=SC2086
samtools view -@2 -b -o donor.bam "$b/normal.bam" $contigs
tumor_reads=$(samtools view -c -F 0x900 "$a/tumor.bam")
donor_reads=$(samtools view -c -F 0x900 donor.bam)
for c in "$@"; do
  # share s of the donor: s * D / (T + s * D) = c
  s=$(/usr/bin/python3 -c "print(min(0.999, $c * $tumor_reads / ((1 - $c) * $donor_reads)))")
  { samtools view -H "$a/tumor.bam"
    samtools view --subsample "$s" --subsample-seed 7 donor.bam | sed 's/\tRG:Z:normal/\tRG:Z:tumor/'
  } | samtools sort -@2 -o part.bam -
  samtools merge -@2 -f -o mix.bam "$a/tumor.bam" part.bam
  samtools index mix.bam
  added=$(samtools view -c -F 0x900 part.bam)
  truth=$(/usr/bin/python3 -c "print(round($added / ($added + $tumor_reads), 5))")
  for mode in matched tumour-only; do
    extra=()
    [ "$mode" = matched ] && extra=(--normal_sample NORMAL)
    inputs=(-i mix.bam)
    [ "$mode" = matched ] && inputs+=(-i "$a/normal.bam")
    "$driver" -t 8 -r "$a/ref.fa" "${inputs[@]}" --algo ContaminationModel -v "$a/af.vcf.gz" \
      --tumor_sample TUMOR "${extra[@]}" --tumor_segments "seg_${c}_$mode.tsv" "cont_${c}_$mode.tsv" 2>/dev/null
    echo "C=$c truth=$truth $mode: $(tail -n1 "cont_${c}_$mode.tsv" | cut -f2,3)"
  done
done
