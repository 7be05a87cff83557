#!/usr/bin/env bash
# CollectVCMetrics on a joint call set against the tools users compare it
# with. The cohort of bench/common/make_cohort.sh is called per sample into GVCFs
# (Devivazuzo --emit_mode gvcf) and joint-genotyped (GVCFtyper); a dbSNP
# stand-in holds every second planted variant and a decoy SNP one base after
# every fifth. Then:
#   1. every count column of the summary and detail tables is compared with
#      picard CollectVariantCallingMetrics on the same files (its dictionary
#      from samtools dict), the ratios to the digits we print;
#   2. TOTAL_SNPS + TOTAL_MULTIALLELIC_SNPS and the Ti/Tv of all passing SNPs
#      (dbSNP and novel together) are compared with bcftools stats -f PASS,.
#      on the records that carry a non-reference genotype.
#
#   bash bench/metrics/vcmetrics_cohort_check.sh [COHORT_DIR]   (default build/cohort)
#
# Environment: THREADS (default 4), DRIVER (default build/driver), WORK_DIR
# (default COHORT_DIR/vcmetrics; its GVCFs and joint calls are reused).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$root/build/cohort}
threads=${THREADS:-4}
driver=${DRIVER:-$root/build/driver}
for tool in samtools bcftools bgzip tabix picard-tools python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "missing $driver (build first)" >&2; exit 1; }
[ -s "$data/truth.vcf.gz" ] && [ -s "$data/SAMPLE1.bam" ] || bash "$root/bench/common/make_cohort.sh" "$data"
work=${WORK_DIR:-$data/vcmetrics}
mkdir -p "$work"
ref=$data/ref.fa
[ -s "${ref%.fa}.dict" ] || samtools dict "$ref" > "${ref%.fa}.dict"

# The joint call set.
gvcfs=()
for s in $(bcftools query -l "$data/truth.vcf.gz"); do
  g=$work/$s.g.vcf.gz
  [ -s "$g.tbi" ] || "$driver" -t "$threads" -r "$ref" -i "$data/$s.bam" --algo Devivazuzo --emit_mode gvcf "$g" 2>/dev/null
  gvcfs+=(-v "$g")
done
calls=$work/joint.vcf.gz
[ -s "$calls.tbi" ] || "$driver" -t "$threads" -r "$ref" --algo GVCFtyper "${gvcfs[@]}" "$calls" 2>/dev/null

# dbSNP: every second planted variant (one ALT a line) and decoys, the
# reference base at their position and another as ALT.
db=$work/dbsnp.vcf.gz
bcftools view -h "$data/truth.vcf.gz" | grep -v '^##FORMAT\|^#CHROM' > "$work/db.vcf"
printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n' >> "$work/db.vcf"
bcftools view -H "$data/truth.vcf.gz" | awk -v OFS='\t' 'NR % 2 == 0 {print $1, $2, "rs" NR, $4, $5, ".", ".", "."}
  NR % 5 == 0 {print $1, $2 + 1, "decoy" NR, "N", "A", ".", ".", "."}' >> "$work/db.vcf"
bcftools sort -Oz -o "$work/db.sorted.vcf.gz" "$work/db.vcf" 2>/dev/null
bcftools norm -c s -f "$ref" "$work/db.sorted.vcf.gz" 2>/dev/null |
  awk -v OFS='\t' '/^#/ {print; next} $5 == "." || $5 == $4 {$5 = ($4 == "A") ? "C" : "A"} {print}' | bgzip > "$db"
tabix -f -p vcf "$db"

"$driver" -t "$threads" -r "$ref" --algo CollectVCMetrics -v "$calls" -d "$db" "$work/ours" 2>/dev/null
picard-tools CollectVariantCallingMetrics I="$calls" DBSNP="$db" O="$work/picard" \
  SEQUENCE_DICTIONARY="${ref%.fa}.dict" >/dev/null 2>&1
echo "call set: $(bcftools view -H "$calls" | wc -l) records, $(bcftools query -l "$calls" | wc -l) samples;" \
  "dbSNP stand-in: $(bcftools view -H "$db" | wc -l) records"

# The same tables at any thread count and window size.
same=yes
for args in "-t 1" "-t 8 --traverse_param 1000000/1000" "-t 3 --traverse_param 2000/500"; do
  # shellcheck disable=SC2086
  "$driver" $args -r "$ref" --algo CollectVCMetrics -v "$calls" -d "$db" "$work/again" 2>/dev/null
  for t in summary detail; do
    cmp -s <(tail -n +2 "$work/ours.variant_calling_${t}_metrics") <(tail -n +2 "$work/again.variant_calling_${t}_metrics") ||
      { same=no; echo "the $t table differs at $args"; }
  done
done
echo "tables byte-identical at -t 1, -t 8 and two window sizes: $same"

python3 - "$work/ours" "$work/picard" <<'PY'
import sys
def rows(p):
    lines = [l.rstrip('\n') for l in open(p) if not l.startswith('#') and l.strip()]
    head = lines[0].split('\t')
    return head, [dict(zip(head, l.split('\t'))) for l in lines[1:]]
for table in ('summary', 'detail'):
    head, ours = rows(f'{sys.argv[1]}.variant_calling_{table}_metrics')
    _, theirs_rows = rows(f'{sys.argv[2]}.variant_calling_{table}_metrics')
    theirs = {r.get('SAMPLE_ALIAS', ''): r for r in theirs_rows}
    counts = ratios = 0
    bad = []
    for r in ours:
        t = theirs.get(r.get('SAMPLE_ALIAS', ''), {})
        for k, v in r.items():
            if k not in t or k == 'SAMPLE_ALIAS':
                continue
            if t[k] == '?':  # picard's undefined ratio; ours is 0
                ratios += 1
                if float(v) != 0:
                    bad.append(f'{k} ours {v} picard ?')
                continue
            a, b = float(v), float(t[k])
            whole = a == int(a) and b == int(b) and ('.' not in t[k] or k.startswith('TOTAL') or k.startswith('NUM'))
            if whole:
                counts += 1
                ok = a == b
            else:
                ratios += 1
                # six significant digits
                ok = abs(a - b) <= max(abs(b) * 5e-6, 5e-7)
            if not ok:
                bad.append(f'{r.get("SAMPLE_ALIAS", "")} {k} ours {v} picard {t[k]}')
    print(f'{table}: {len(ours)} rows, {counts} counts and {ratios} ratios compared; ' +
          ('every shared column agrees' if not bad else f'{len(bad)} DIFFER: ' + '; '.join(bad[:8])))
PY

bcftools view -i 'GT="alt"' -f PASS,. "$calls" -Oz -o "$work/alt.vcf.gz" 2>/dev/null
bcftools stats "$work/alt.vcf.gz" > "$work/alt.stats"
# Our Ti/Tv covers biallelic SNPs (multi-allelic ones count apart); so does
# this second run of bcftools.
bcftools view -m2 -M2 -v snps "$work/alt.vcf.gz" 2>/dev/null | bcftools stats - > "$work/biallelic.stats"
python3 - "$work/ours.variant_calling_summary_metrics" "$work/alt.stats" "$work/biallelic.stats" <<'PY'
import sys
lines = [l.rstrip('\n') for l in open(sys.argv[1]) if not l.startswith('#') and l.strip()]
r = dict(zip(lines[0].split('\t'), lines[1].split('\t')))
snps = int(r['TOTAL_SNPS']) + float(r['TOTAL_MULTIALLELIC_SNPS'])
# Ti/Tv of all passing SNPs: dbSNP and novel counts together.
n_db, n_novel = int(r['NUM_IN_DB_SNP']), int(r['TOTAL_SNPS']) - int(r['NUM_IN_DB_SNP'])
tv_db = n_db / (1 + float(r['DBSNP_TITV'])) if float(r['DBSNP_TITV']) else 0
tv_novel = n_novel / (1 + float(r['NOVEL_TITV'])) if float(r['NOVEL_TITV']) else 0
ti = (n_db - tv_db) + (n_novel - tv_novel)
bc = {}
for l in open(sys.argv[2]):
    f = l.rstrip('\n').split('\t')
    if f[0] == 'SN' and f[2] == 'number of SNPs:':
        bc['snps'] = int(f[3])
    if f[0] == 'TSTV':
        bc['ts'], bc['tv'], bc['tstv'] = int(f[2]), int(f[3]), float(f[4])
print(f"TOTAL_SNPS + TOTAL_MULTIALLELIC_SNPS {snps:g}, bcftools stats SNPs {bc.get('snps')}")
bi = {}
for l in open(sys.argv[3]):
    f = l.rstrip('\n').split('\t')
    if f[0] == 'TSTV':
        bi['ts'], bi['tv'] = int(f[2]), int(f[3])
tv = int(r['TOTAL_SNPS']) - round(ti)
print(f"Ti/Tv of passing biallelic SNPs: ours {round(ti)}/{tv} (from the dbSNP and novel ratios), "
      f"bcftools stats -m2 -M2 -v snps {bi.get('ts')}/{bi.get('tv')}: " +
      ('equal' if (round(ti), tv) == (bi.get('ts'), bi.get('tv')) else 'DIFFER'))
print(f"(bcftools stats on every record, multi-allelic SNPs per ALT: {bc.get('ts')}/{bc.get('tv')} = {bc.get('tstv')})")
PY
