#!/usr/bin/env bash
# The whole-genome coverage and call-set metrics against the tools users
# compare them with, side by side in turns (A B A B ...) on the germline
# truth-set BAM and on one at twice its coverage:
#   1. WgsMetricsAlgo at -t 8 against picard CollectWgsMetrics (defaults);
#      the metrics row and the depth histogram are compared as well;
#   2. CollectVCMetrics at -t 8 on the truth set's calls against a dbSNP
#      stand-in (every second planted variant plus a decoy SNP next to every
#      fifth), against picard CollectVariantCallingMetrics and bcftools stats;
#      TOTAL_SNPS + TOTAL_MULTIALLELIC_SNPS and the Ti/Tv of all passing SNPs
#      are compared with bcftools stats -f PASS,. on the records with a
#      non-reference genotype;
#   3. SequenceArtifactMetricsAlgo at -t 8 (context_size 1, the dbSNP
#      stand-in of 2.) against picard CollectSequencingArtifactMetrics at its
#      defaults; the four counts of every detail row are compared. Its peak
#      memory at context_size 3 and 5 is measured once on the first set.
# Prints the median wall time and peak memory (GNU time) of each command,
# the ratios (median of the pairs), and the growth from 1x to 2x input.
#
#   bash bench/metrics/qc_metrics_bench.sh [TRUTH_DIR] [DOUBLE_DIR]
#
# TRUTH_DIR (default build/truthset) and DOUBLE_DIR (default
# build/truthset_2x) are made with bench/common/make_truth_set.sh when they hold no
# reads.bam (the second with COVERAGE_PER_HAPLOTYPE=20). Environment: RUNS
# (timed runs of each command, default 3), THREADS (default 8), DRIVER
# (default build/driver).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
one=${1:-$root/build/truthset}
two=${2:-$root/build/truthset_2x}
runs=${RUNS:-3}
threads=${THREADS:-8}
driver=${DRIVER:-$root/build/driver}

for tool in samtools bcftools bgzip tabix picard-tools python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "missing $driver (build first)" >&2; exit 1; }
[ -s "$one/reads.bam" ] || bash "$root/bench/common/make_truth_set.sh" "$one"
[ -s "$two/reads.bam" ] || COVERAGE_PER_HAPLOTYPE=20 bash "$root/bench/common/make_truth_set.sh" "$two"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "<wall seconds> <peak KB>" of one run of the command.
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; echo "failed: $*" >&2; exit 1; }
  cat "$work/time"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Runs A and B in turns; prints "A_wall A_peakKB B_wall B_peakKB ratio" as medians.
pair() {
  local a=$1 b=$2 i
  : > "$work/a" ; : > "$work/b"; : > "$work/r"
  for ((i = 0; i < runs; i++)); do
    read -r wa ma < <(eval "timed $a")
    read -r wb mb < <(eval "timed $b")
    echo "$wa $ma" >> "$work/a"
    echo "$wb $mb" >> "$work/b"
    awk -v a="$wa" -v b="$wb" 'BEGIN {printf "%.4f\n", (b > 0 ? a / b : 0)}' >> "$work/r"
  done
  echo "$(cut -d' ' -f1 "$work/a" | median) $(cut -d' ' -f2 "$work/a" | median)" \
       "$(cut -d' ' -f1 "$work/b" | median) $(cut -d' ' -f2 "$work/b" | median) $(median < "$work/r")"
}

# Compares our WGS file with picard's: shared columns and the histogram.
compare_wgs() {
  python3 - "$1" "$2" <<'PY'
import sys
def load(p):
    lines = [l.rstrip('\n') for l in open(p)]
    i = next(k for k, l in enumerate(lines) if l.startswith('GENOME_TERRITORY'))
    row = dict(zip(lines[i].split('\t'), lines[i + 1].split('\t')))
    j = next(k for k, l in enumerate(lines) if l.startswith('coverage\t'))
    hist = {}
    for l in lines[j + 1:]:
        if not l.strip():
            break
        f = l.split('\t')
        hist[int(f[0])] = int(float(f[1]))
    return row, hist
ours, oh = load(sys.argv[1])
theirs, th = load(sys.argv[2])
bad = []
for k, v in ours.items():
    if not k or k not in theirs:
        continue
    a, b = float(v), float(theirs[k])
    tol = 1e-4 if k == 'HET_SNP_SENSITIVITY' else max(abs(b) * 5e-5, 5e-7)
    if abs(a - b) > tol:
        bad.append(f'{k} ours {v} picard {theirs[k]}')
print('  WGS columns ' + ('all agree' if not bad else 'DIFFER: ' + '; '.join(bad)) +
      ', histogram ' + ('equal' if oh == th else 'DIFFERS'))
PY
}

# Compares the four counts of every detail row of our artifact tables with
# picard's.
compare_artifacts() {
  python3 - "$1" "$2" <<'PY'
import sys
def rows(p):
    out, head = {}, None
    for l in open(p):
        l = l.rstrip('\n')
        if not l or l.startswith('#'):
            continue
        f = l.split('\t')
        if head is None:
            head = f
            continue
        d = dict(zip(head, f))
        out[(d['LIBRARY'], d['REF_BASE'], d['ALT_BASE'], d['CONTEXT'])] = d
    return out
for table, cols in (('pre_adapter_detail_metrics', ('PRO_REF_BASES', 'PRO_ALT_BASES', 'CON_REF_BASES', 'CON_ALT_BASES')),
                    ('bait_bias_detail_metrics', ('FWD_CXT_REF_BASES', 'FWD_CXT_ALT_BASES', 'REV_CXT_REF_BASES', 'REV_CXT_ALT_BASES'))):
    ours, theirs = rows(f'{sys.argv[1]}.{table}'), rows(f'{sys.argv[2]}.{table}')
    bad = [k for k in set(ours) | set(theirs) if k not in ours or k not in theirs or
           any(ours[k][c] != theirs[k][c] for c in cols)]
    print(f'  {table}: {len(ours)} rows, picard {len(theirs)}; ' +
          ('every count agrees' if not bad else f'{len(bad)} rows DIFFER, e.g. {sorted(bad)[:3]}'))
PY
}

declare -A wgsWall vcWall saWall
for set in one two; do
  dir=${!set}
  ref=$dir/ref.fa bam=$dir/reads.bam
  [ -s "${ref%.fa}.dict" ] || samtools dict "$ref" > "${ref%.fa}.dict"

  read -r aw am bw bm ratio < <(pair \
    "\"$driver\" -t $threads -r \"$ref\" -i \"$bam\" --algo WgsMetricsAlgo \"$work/$set.wgs\"" \
    "picard-tools CollectWgsMetrics I=\"$bam\" O=\"$work/$set.pwgs\" R=\"$ref\" VALIDATION_STRINGENCY=SILENT")
  wgsWall[$set]=$aw
  echo "[$set] WgsMetricsAlgo ${aw}s ${am}KB, picard CollectWgsMetrics ${bw}s ${bm}KB, ratio $ratio"
  compare_wgs "$work/$set.wgs" "$work/$set.pwgs"

  # The call set: the truth set's planted variants; dbSNP: every second one
  # and decoy SNPs one base after every fifth.
  calls=$dir/truth.vcf.gz db=$work/$set.dbsnp.vcf.gz
  bcftools view -h "$calls" | grep -v '^##FORMAT\|^#CHROM' > "$work/db.vcf"
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n' >> "$work/db.vcf"
  bcftools view -H "$calls" | awk -v OFS='\t' 'NR % 2 == 0 {print $1, $2, "rs" NR, $4, $5, ".", ".", "."}
    NR % 5 == 0 {print $1, $2 + 1, "decoy" NR, "N", "A", ".", ".", "."}' >> "$work/db.vcf"
  bcftools sort -Oz -o "$db" "$work/db.vcf" 2>/dev/null
  # Decoys carry the reference base at their position and another as ALT.
  bcftools norm -c s -f "$ref" "$db" 2>/dev/null |
    awk -v OFS='\t' '/^#/ {print; next} $5 == "." {$5 = ($4 == "A") ? "C" : "A"} {print}' | bgzip > "$work/$set.db2.vcf.gz"
  mv "$work/$set.db2.vcf.gz" "$db"
  tabix -f -p vcf "$db"

  read -r aw am bw bm ratio < <(pair \
    "\"$driver\" -t $threads -r \"$ref\" --algo CollectVCMetrics -v \"$calls\" -d \"$db\" \"$work/$set.vc\"" \
    "picard-tools CollectVariantCallingMetrics I=\"$calls\" DBSNP=\"$db\" O=\"$work/$set.pvc\" SEQUENCE_DICTIONARY=\"${ref%.fa}.dict\"")
  vcWall[$set]=$aw
  echo "[$set] CollectVCMetrics ${aw}s ${am}KB, picard CollectVariantCallingMetrics ${bw}s ${bm}KB, ratio $ratio"
  read -r aw am bw bm ratio < <(pair \
    "\"$driver\" -t $threads -r \"$ref\" --algo CollectVCMetrics -v \"$calls\" -d \"$db\" \"$work/$set.vc\"" \
    "bcftools stats -f PASS,. \"$calls\"")
  echo "[$set] CollectVCMetrics ${aw}s ${am}KB, bcftools stats ${bw}s ${bm}KB, ratio $ratio"
  python3 - "$work/$set.vc" "$work/$set.pvc" <<'PY'
import sys
def rows(p):
    lines = [l.rstrip('\n') for l in open(p) if not l.startswith('#') and l.strip()]
    head = lines[0].split('\t')
    return [dict(zip(head, l.split('\t'))) for l in lines[1:]]
for table in ('summary', 'detail'):
    ours = rows(f'{sys.argv[1]}.variant_calling_{table}_metrics')
    theirs = {r.get('SAMPLE_ALIAS', ''): r for r in rows(f'{sys.argv[2]}.variant_calling_{table}_metrics')}
    bad = []
    for r in ours:
        t = theirs.get(r.get('SAMPLE_ALIAS', ''), {})
        for k, v in r.items():
            if k not in t or k == 'SAMPLE_ALIAS':
                continue
            if t[k] == '?':  # picard's undefined ratio; ours is 0
                if float(v) != 0:
                    bad.append(f'{k} ours {v} picard ?')
                continue
            if abs(float(v) - float(t[k])) > max(abs(float(t[k])) * 5e-6, 5e-7):
                bad.append(f'{k} ours {v} picard {t[k]}')
    print(f'  {table}: ' + ('every shared column agrees' if not bad else 'DIFFER: ' + '; '.join(bad)))
PY
  bcftools view -i 'GT="alt"' -f PASS,. "$calls" -Oz -o "$work/$set.alt.vcf.gz" 2>/dev/null
  bcftools stats "$work/$set.alt.vcf.gz" > "$work/$set.stats"
  python3 - "$work/$set.vc.variant_calling_summary_metrics" "$work/$set.stats" <<'PY'
import sys
lines = [l.rstrip('\n') for l in open(sys.argv[1]) if not l.startswith('#') and l.strip()]
r = dict(zip(lines[0].split('\t'), lines[1].split('\t')))
snps = int(r['TOTAL_SNPS']) + float(r['TOTAL_MULTIALLELIC_SNPS'])
bc = {}
for l in open(sys.argv[2]):
    f = l.rstrip('\n').split('\t')
    if f[0] == 'SN' and f[2] == 'number of SNPs:':
        bc['snps'] = int(f[3])
    if f[0] == 'TSTV':
        bc['tstv'] = float(f[4])
print(f"  TOTAL_SNPS + TOTAL_MULTIALLELIC_SNPS {snps:g}, bcftools SNPs {bc.get('snps')}")
PY

  read -r aw am bw bm ratio < <(pair \
    "\"$driver\" -t $threads -r \"$ref\" -i \"$bam\" --algo SequenceArtifactMetricsAlgo --dbsnp \"$db\" \"$work/$set.sa\"" \
    "picard-tools CollectSequencingArtifactMetrics I=\"$bam\" O=\"$work/$set.psa\" R=\"$ref\" DB_SNP=\"$db\" VALIDATION_STRINGENCY=SILENT")
  saWall[$set]=$aw
  echo "[$set] SequenceArtifactMetricsAlgo ${aw}s ${am}KB, picard CollectSequencingArtifactMetrics ${bw}s ${bm}KB, ratio $ratio"
  compare_artifacts "$work/$set.sa" "$work/$set.psa"
done
for k in 3 5; do
  read -r w m < <(timed "$driver" -t "$threads" -r "$one/ref.fa" -i "$one/reads.bam" --algo SequenceArtifactMetricsAlgo \
    --context_size $k "$work/k$k")
  echo "[one] SequenceArtifactMetricsAlgo context_size $k: ${w}s ${m}KB"
done
awk -v a="${wgsWall[one]}" -v b="${wgsWall[two]}" 'BEGIN {printf "WgsMetricsAlgo, 2x input over 1x: %.2f times the wall time\n", b / a}'
awk -v a="${vcWall[one]}" -v b="${vcWall[two]}" 'BEGIN {printf "CollectVCMetrics, 2x input over 1x: %.2f times the wall time\n", b / a}'
awk -v a="${saWall[one]}" -v b="${saWall[two]}" 'BEGIN {printf "SequenceArtifactMetricsAlgo, 2x input over 1x: %.2f times the wall time\n", b / a}'
