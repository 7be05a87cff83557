#!/bin/bash
# A small simulated UMI library grouped by umi_group and checked against its
# truth: plain UMIs at distances 1 and 0, duplex UMIs, and the same output
# at 1 and 4 threads. Usage: umi_group_check.sh UMI_GROUP [MOLECULES]
set -euo pipefail
prog=$1
molecules=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 -c 'import numpy, pysam' 2>/dev/null || { echo "python3-numpy or python3-pysam missing"; exit 77; }
dir=$(mktemp -d /tmp/umi_group_check_XXXXXX)
trap 'rm -rf "$dir"' EXIT
ref=$here/../../examples/ref.fa
for form in plain duplex; do
  "$here/umi_sim.py" simulate --ref "$ref" --out "$dir/$form" --molecules "$molecules" --form "$form" >/dev/null
done
"$prog" "$dir/plain.bam" -o "$dir/p1.txt" 2>/dev/null
"$prog" "$dir/plain.bam" -o "$dir/p4.txt" -t 4 2>/dev/null
cmp "$dir/p1.txt" "$dir/p4.txt"
"$here/umi_sim.py" check --truth "$dir/plain.truth.tsv" --groups "$dir/p1.txt" --max-edit 1
"$prog" "$dir/plain.bam" -o "$dir/p0.txt" --max-edit 0 2>/dev/null
"$here/umi_sim.py" check --truth "$dir/plain.truth.tsv" --groups "$dir/p0.txt" --max-edit 0
"$prog" "$dir/duplex.bam" -o "$dir/d1.txt" 2>/dev/null
"$prog" "$dir/duplex.bam" -o "$dir/d4.txt" -t 4 2>/dev/null
cmp "$dir/d1.txt" "$dir/d4.txt"
"$here/umi_sim.py" check --truth "$dir/duplex.truth.tsv" --groups "$dir/d1.txt" --max-edit 1 --duplex
# An output naming the input, by its name or through a link, is refused and
# the input keeps its bytes.
cp "$dir/plain.bam" "$dir/in.bam"
ln -s "$dir/in.bam" "$dir/link.bam"
for out in "$dir/in.bam" "$dir/link.bam"; do
  if "$prog" "$dir/in.bam" -o "$out" 2>"$dir/err.txt"; then echo "umi_group accepted its input as output $out"; exit 1; fi
  grep -q "is the input file" "$dir/err.txt" || { cat "$dir/err.txt"; exit 1; }
  cmp "$dir/plain.bam" "$dir/in.bam"
done
