#!/bin/bash
# Times UMI grouping and barcode correction against a plain read pass of the
# same program over the same BAM, on about 2 million simulated reads and on
# twice that, in turns, and the build of one base model's pair table.
# Usage: umi_group_bench.sh UMI_GROUP [WORKDIR] [RUNS] [THREADS]
# The simulated inputs are kept in WORKDIR (default /tmp/umi_group_bench).
set -euo pipefail
prog=$1
dir=${2:-/tmp/umi_group_bench}
runs=${3:-5}
threads=${4:-1}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
for n in 1 2; do
  [ -s "$dir/x$n.bam" ] || "$here/umi_sim.py" simulate --ref "$here/../../examples/ref.fa" --out "$dir/x$n" \
      --molecules $((250000 * n)) --seed $((10 + n))
done

# Wall seconds of one run, from the program's own summary line.
seconds() { "$prog" "$@" -t "$threads" -o /dev/null 2>&1 >/dev/null | awk '/^umi_group:/ {for (i = 1; i < NF; i++) if ($(i + 1) == "s") print $i}'; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

declare -A med
for n in 1 2; do
  : >"$dir/read.$n"; : >"$dir/group.$n"
  for ((k = 0; k < runs; k++)); do
    seconds "$dir/x$n.bam" --read-only >>"$dir/read.$n"
    seconds "$dir/x$n.bam" >>"$dir/group.$n"
  done
  med[read$n]=$(median <"$dir/read.$n")
  med[group$n]=$(median <"$dir/group.$n")
done
reads1=$(samtools view -c "$dir/x1.bam")
reads2=$(samtools view -c "$dir/x2.bam")
printf 'threads %s, median of %s runs in turns\n' "$threads" "$runs"
printf 'input\treads\tread pass s\tgrouping s\tgrouping/read pass\n'
printf 'x1\t%s\t%s\t%s\t%.2f\n' "$reads1" "${med[read1]}" "${med[group1]}" "$(echo "${med[group1]} / ${med[read1]}" | bc -l)"
printf 'x2\t%s\t%s\t%s\t%.2f\n' "$reads2" "${med[read2]}" "${med[group2]}" "$(echo "${med[group2]} / ${med[read2]}" | bc -l)"
printf 'grouping time x2/x1: %.2f (input x2/x1: %.2f)\n' "$(echo "${med[group2]} / ${med[group1]}" | bc -l)" \
  "$(echo "$reads2 / $reads1" | bc -l)"
"$prog" --model-table
