#!/usr/bin/env bash
# Makes the UMI example data in examples/ (or the folder given) from
# examples/ref.fa; make_examples.sh runs it last.
#
#   umi.bam(.bai)  24,023 read pairs (2x100) from 6,000 source molecules, each
#                  read pair carrying its molecule's 8-base UMI in XR (3% of
#                  them with one substitution), PCR and sequencing errors and
#                  one-base indels in 5% of the pairs, all placed in
#                  chrB:20,001-22,000 so that sites are deep enough (over 1000
#                  reads) for the UMI error models, base and indel, to train on
#
# The simulator (bench/umi/umi_sim.py, python3-numpy and python3-pysam) places
# the reads itself, from a fixed seed, so a rerun gives the same reads.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/examples}
ref=$out/ref.fa
[ -r "$ref" ] || { echo "missing $ref (run scripts/make_examples.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/bench/umi/umi_sim.py" simulate --ref "$ref" --out "$work/umi" \
  --molecules 6000 --region chrB:20001-22000 --indel-rate 0.05 --seed 7
# The sort's @PG line names the temporary folder: left out, so that a rerun
# gives the same bytes.
samtools view --no-PG -H "$work/umi.bam" | grep -v '^@PG' > "$work/header.sam"
samtools reheader -P "$work/header.sam" "$work/umi.bam" > "$out/umi.bam"
samtools index "$out/umi.bam"
