#!/usr/bin/env bash
# VariantPhaser on VCFs that select no variant: the output must be the input
# as given (an input phase and its PS kept), byte for byte in the columns, at
# any thread count and shard size; tabix reads it like bcftools reads the
# input; with intervals the warning counts the records outside them.
#
#   bash bench/phaser/phase_rewrite_check.sh DATA_DIR [DRIVER]
#
# DATA_DIR holds bench/common/make_truth_set.sh output (ref.fa, reads.bam,
# truth.vcf.gz), e.g. made with CONTIGS=4 LENGTH=4000000. Prints one line
# per check and exits non-zero on the first failure.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:?usage: phase_rewrite_check.sh DATA_DIR [DRIVER]}
driver=${2:-$root/build/driver}
for tool in bcftools tabix bgzip cmp; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
data_lines() { zcat "$1" | grep -v '^#' || true; }

# Input 1: the truth set as it is (phased genotypes, which selection skips)
# with a PS on every fifth record.
zcat "$data/truth.vcf.gz" | awk 'BEGIN { FS = OFS = "\t" }
  /^##FORMAT=<ID=GT/ { print; print "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">"; next }
  /^#/ { print; next }
  { if (++n % 5 == 0) { $9 = $9 ":PS"; $10 = $10 ":" $2 } print }' | bgzip > "$work/in1.vcf.gz"
# Input 2: only homozygous SNVs, indels and filtered records, genotypes
# unphased: the other selection rules skip them all.
zcat "$data/truth.vcf.gz" | awk 'BEGIN { FS = OFS = "\t" }
  /^##FILTER=<ID=PASS/ { print; print "##FILTER=<ID=LowQual,Description=\"low\">"; next }
  /^#/ { print; next }
  { gsub(/\|/, "/", $10); snv = length($4) == 1 && length($5) == 1
    if (snv && ($10 == "0/1" || $10 == "1/0")) $7 = "LowQual"
    print }' | bgzip > "$work/in2.vcf.gz"
grep -q . <(zcat "$work/in2.vcf.gz" | grep -v '^#' | awk '$7 == "LowQual"') || fail "no filtered record in input 2"

for in in in1 in2; do
  tabix -p vcf "$work/$in.vcf.gz"
  # The expected output (the input), indexed for region queries.
  cp "$work/$in.vcf.gz" "$work/$in.want.vcf.gz"
  tabix -p vcf "$work/$in.want.vcf.gz"
  data_lines "$work/$in.want.vcf.gz" > "$work/$in.want.txt"
  [ -s "$work/$in.want.txt" ] || fail "$in: empty input"

  first=
  for run in "-t 8" "-t 1" "-t 8 --traverse_param 1000000/1000" "-t 8 --traverse_param 3000/700" \
             "-t 8 --traverse_param 7777/333" "-t 8 --traverse_param 12345/678" "-t 4 --traverse_param 50000/5000" \
             "-t 8 --traverse_param 250000/10000" "-t 2 --traverse_param 99999/999" "-t 8 --traverse_param 10001/10001" \
             "-t 8 --traverse_param 4000000/100000" "-t 3 --traverse_param 20000/97" "-t 8 --traverse_param 2500/2500"; do
    out="$work/$in.out.vcf.gz"
    # shellcheck disable=SC2086
    "$driver" $run -r "$data/ref.fa" -i "$data/reads.bam" --algo VariantPhaser -v "$work/$in.vcf.gz" \
      --out_ext "$work/ext.vcf.gz" --out_bed "$work/p.bed" "$out" > "$work/log" 2>&1 ||
      { tail -5 "$work/log" >&2; fail "$in $run: exit status"; }
    ! grep -q "were not written" "$work/log" || fail "$in $run: records not written"
    data_lines "$out" > "$work/got.txt"
    cmp -s "$work/got.txt" "$work/$in.want.txt" || fail "$in $run: output differs from the input"
    [ -z "$(bcftools view "$out" 2>&1 >/dev/null)" ] || fail "$in $run: bcftools warns on the output"
    [ -z "$(bcftools view -H "$work/ext.vcf.gz" 2>&1)" ] || fail "$in $run: out_ext not empty"
    [ ! -s "$work/p.bed" ] || fail "$in $run: BED not empty"
    if [ -z "$first" ]; then
      first=$run
      [ -z "$(bcftools view "$work/$in.vcf.gz" 2>&1 >/dev/null)" ] || fail "$in: bcftools warns on the input"
      # 50 random regions, fixed seed.
      awk -v seed=7 'BEGIN { srand(seed) } { len[$1] = $2 } END {
          n = 0; for (c in len) names[n++] = c
          for (i = 0; i < 50; i++) { c = names[int(rand() * n)]; s = 1 + int(rand() * len[c]); w = 1 + int(rand() * 200000)
                                     printf "%s:%d-%d\n", c, s, s + w } }' "$data/ref.fa.fai" > "$work/regions"
      while read -r r; do
        cmp -s <(tabix "$out" "$r") <(bcftools view -H -r "$r" "$work/$in.want.vcf.gz") || fail "$in: tabix $r differs"
      done < "$work/regions"
      echo "ok $in: bcftools reads both without warnings; 50 tabix regions equal bcftools view -r"
    fi
    echo "ok $in $run: $(wc -l < "$work/got.txt") records as in the input"
  done

  # Intervals: the records starting inside them are written, the others counted.
  printf '%s\t%d\t%d\n' $(cut -f1 "$data/ref.fa.fai" | head -1) 100000 300000 \
                        $(cut -f1 "$data/ref.fa.fai" | sed -n 2p) 500000 700000 > "$work/iv.bed"
  "$driver" -t 8 -r "$data/ref.fa" -i "$data/reads.bam" --interval "$work/iv.bed" --algo VariantPhaser \
    -v "$work/$in.vcf.gz" "$work/iv.vcf.gz" > "$work/log" 2>&1 || fail "$in intervals: exit status"
  inside=$(awk 'BEGIN { FS = "\t" } NR == FNR { c[NR] = $1; s[NR] = $2; e[NR] = $3; n = NR; next }
                { for (i = 1; i <= n; i++) if ($1 == c[i] && $2 - 1 >= s[i] && $2 - 1 < e[i]) { print; break } }' \
             "$work/iv.bed" "$work/$in.want.txt" | tee "$work/inside.txt" | wc -l)
  total=$(wc -l < "$work/$in.want.txt")
  data_lines "$work/iv.vcf.gz" | cmp -s - "$work/inside.txt" || fail "$in intervals: output differs"
  grep -q "Warning: VariantPhaser: $((total - inside)) input records were not written" "$work/log" ||
    { grep -i warn "$work/log" >&2 || true; fail "$in intervals: warning count (want $((total - inside)))"; }
  echo "ok $in intervals: $inside records inside written, $((total - inside)) counted in the warning"
done
echo "all checks passed"
