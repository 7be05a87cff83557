#!/usr/bin/env bash
# The accuracy, invariance and output checks of phase_bench.sh phase (see there).
#
#   bash bench/phaser/phase_accuracy.sh DATA_DIR [DRIVER]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:?usage: phase_accuracy.sh DATA_DIR [DRIVER]}
driver=${2:-$root/build/driver}
bench=$root/bench/phaser
params=${PARAMS:-"1000000/1000 3000/700 7777/333 12345/678 250000/2500 500000/5000 100000/1000 50000/500 20000/2000 2000000/10000 65536/4096 31337/1111"}
for tool in bcftools tabix samtools bedtools dot python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
work=${KEEP_DIR:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

phase() { # reads threads out [extra driver options]
  local reads=$1 t=$2 out=$3
  shift 3
  "$driver" -t "$t" "$@" -r "$data/ref.fa" -i "$data/$reads.bam" --algo VariantPhaser -v "$data/input.vcf.gz" \
    --out_bed "$out.bed" --output_bed_tag 1 --out_ext "$out.ext.vcf.gz" "$out.vcf.gz" > "$out.log" 2>&1
}
body() { zcat "$1" | grep -v '^##PelorathCommandLine'; }
score() { python3 "$bench/phase_score.py" "$data/truth.vcf.gz" "$1" --label "$2"; }
value() { sed -n "s/.* $1=\\([0-9.]*\\).*/\\1/p" <<< "$2"; }

for reads in short long; do
  [ -e "$data/$reads.bam" ] || continue
  echo "== $reads reads"
  phase "$reads" 8 "$work/$reads.t8"
  phase "$reads" 1 "$work/$reads.t1"
  ours=$(score "$work/$reads.t8.vcf.gz" "VariantPhaser")
  echo "$ours"
  samtools phase "$data/$reads.bam" > "$work/$reads.sp.txt" 2> /dev/null
  python3 "$bench/samtools_phase_vcf.py" "$data/truth.vcf.gz" "$work/$reads.sp.txt" > "$work/$reads.sp.vcf"
  theirs=$(score "$work/$reads.sp.vcf" "samtools phase")
  echo "$theirs"

  # Same bytes at any thread count (the command line's Date masked).
  for f in vcf.gz ext.vcf.gz; do
    cmp -s <(body "$work/$reads.t1.$f" | sed 's/Date="[^"]*"//') <(body "$work/$reads.t8.$f" | sed 's/Date="[^"]*"//') ||
      fail "$reads: $f differs between -t 1 and -t 8"
  done
  cmp -s "$work/$reads.t1.bed" "$work/$reads.t8.bed" || fail "$reads: BED differs between -t 1 and -t 8"

  # Outputs check out.
  for f in vcf.gz ext.vcf.gz; do
    warn=$(bcftools view "$work/$reads.t8.$f" 2>&1 > /dev/null || true)
    [ -z "$warn" ] || fail "$reads: bcftools on $f: $warn"
    for r in chr1:1-500000 chr2:1000000-1500000 chr4:3000000-4000000; do
      cmp -s <(tabix "$work/$reads.t8.$f" "$r") <(bcftools view -H -r "$r" "$work/$reads.t8.$f") ||
        fail "$reads: tabix $r of $f differs from bcftools view -r"
    done
  done
  bed=$work/$reads.t8.bed
  sort -c -k1,1 -k2,2n "$bed" 2> /dev/null || fail "$reads: BED not sorted"
  [ "$(cut -f1-3 "$bed" | bedtools merge -d -1 -i - | wc -l)" = "$(wc -l < "$bed")" ] || fail "$reads: BED intervals overlap"
  # Every phased record in a PHASED run (the tagged BED lists every run).
  zcat "$work/$reads.t8.vcf.gz" | awk -F'\t' '!/^#/ && $10 ~ /\|/ { print $1 "\t" $2 - 1 "\t" $2 }' > "$work/phased.bed"
  outside=$(bedtools intersect -v -a "$work/phased.bed" -b <(awk -F'\t' '$4 ~ /^PHASED/' "$bed") | wc -l)
  [ "$outside" = 0 ] || fail "$reads: $outside phased records outside the BED runs"
  echo "outputs: $(zcat "$work/$reads.t8.vcf.gz" | grep -vc '^#') records, $(wc -l < "$bed") BED runs, checks done"

  # Every record once and in order at other shard sizes; what differs, by class.
  base_sw=$(value switch_rate "${ours//%/}"); base_ph=$(value phased "${ours//%/}"); base_n50=$(value N50 "$ours")
  zcat "$work/$reads.t8.vcf.gz" | grep -v '^#' > "$work/base.body"
  for p in $params; do
    phase "$reads" 8 "$work/$reads.tp" --traverse_param "$p"
    zcat "$work/$reads.tp.vcf.gz" | grep -v '^#' > "$work/tp.body"
    cmp -s <(cut -f1-8 "$work/base.body") <(cut -f1-8 "$work/tp.body") || fail "$reads $p: records differ or moved"
    classes=$(paste "$work/base.body" "$work/tp.body" | awk -F'\t' '{ a = $10; b = $20; if (a == b) next
        split(a, x, ":"); split(b, y, ":")
        if (x[1] == y[1]) c = "PS only"; else if ((x[1] ~ /\|/) != (y[1] ~ /\|/)) c = "phased/unphased"; else c = "GT"
        n[c]++ } END { for (c in n) printf "%s %d, ", c, n[c] }')
    s=$(score "$work/$reads.tp.vcf.gz" "$p")
    sw=$(value switch_rate "${s//%/}"); ph=$(value phased "${s//%/}"); n50=$(value N50 "$s")
    echo "$s; differing records: ${classes:-none}"
    awk -v a="$sw" -v b="$base_sw" -v c="$ph" -v d="$base_ph" -v e="$n50" -v f="$base_n50" 'BEGIN {
        exit !((a - b <= 0.2 && b - a <= 0.2) && (c - d <= 0.2 && d - c <= 0.2) && (f == 0 || (e / f >= 0.95 && e / f <= 1.05))) }' ||
      fail "$reads $p: beyond 0.2 points or 5% N50 of the default"
  done
done

# Graph dumps of one region pass dot.
if [ -e "$data/long.bam" ]; then
  mkdir -p "$work/dumps"
  (cd "$work/dumps" && dbgloc='#4' "$driver" -t 2 --interval chr1:1-200000 -r "$data/ref.fa" -i "$data/long.bam" \
     --algo VariantPhaser -v "$data/input.vcf.gz" dbg.vcf.gz > /dev/null 2>&1)
  n=0
  for f in "$work"/dumps/split_*.dot; do
    [ -e "$f" ] || continue
    dot -Tsvg "$f" > /dev/null 2>&1 || fail "dot rejects $f"
    n=$((n + 1))
  done
  [ "$n" -gt 0 ] || fail "no graph dumps at dbgloc='#4'"
  echo "graph dumps: $n pass dot -Tsvg"
fi
echo "load: $(uptime)"
exit $status
