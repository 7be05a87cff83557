#!/usr/bin/env bash
# Output checks of sv_detect on an SV set with ZUda evidence
# (bench/sv/make_sv_set.sh, then ZUda with output SET_DIR/ev):
# bcftools reads the SV VCF without a warning and finds it sorted, tabix
# answers REGIONS region queries (default 20) as bcftools view -r does, and
# the output is byte-identical at -t 1 and -t 8.
#
#   bash bench/sv/sv_detect_check.sh SET_DIR [EVIDENCE_PREFIX]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
set_dir=${1:?usage: sv_detect_check.sh SET_DIR [EVIDENCE_PREFIX]}
ev=${2:-$set_dir/ev}
regions=${REGIONS:-20}
detect=${SV_DETECT:-$root/build/bench/sv_detect}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for t in 1 8; do
  "$detect" -t "$t" -r "$set_dir/ref.fa" -i "$set_dir/tumor.bam" -i "$set_dir/normal.bam" --tumor_sample TUMOR \
    --normal_sample NORMAL --data "$ev.data.vcf.gz" --mate "$ev.mat.vcf.gz" --syn_mode "$work/sv_t$t.vcf.gz" 2>/dev/null
done
cmp "$work/sv_t1.vcf.gz" "$work/sv_t8.vcf.gz" && echo "same bytes at -t 1 and -t 8"
out=$work/sv_t8.vcf.gz
warnings=$(bcftools view "$out" 2>&1 >/dev/null | wc -l)
echo "bcftools view: $warnings warning lines"
[ "$warnings" -eq 0 ]
# Sorted in the reference's contig order.
awk -F'\t' 'NR == FNR { order[$1] = NR; next } { print order[$1] "\t" $2 }' "$set_dir/ref.fa.fai" \
  <(bcftools view -H "$out") | sort -c -k1,1n -k2,2n && echo "records sorted"
python3 - "$set_dir/ref.fa.fai" "$regions" > "$work/regions" <<'PY'
import random, sys
contigs = [l.split("\t")[:2] for l in open(sys.argv[1])]
rng = random.Random(20263)
for _ in range(int(sys.argv[2])):
    name, length = rng.choice(contigs)
    a = rng.randrange(1, int(length))
    print("%s:%d-%d" % (name, a, min(int(length), a + rng.randrange(1000, 200000))))
PY
same=0
while read -r r; do
  if cmp -s <(tabix "$out" "$r") <(bcftools view -H -r "$r" "$out"); then same=$((same + 1)); else echo "differs: $r"; fi
done < "$work/regions"
echo "region queries answered alike: $same of $regions"
[ "$same" -eq "$regions" ]
