#!/usr/bin/env bash
# ContaminationModel on a tumour-normal set of make_somatic_set.sh:
#   bash bench/onco/contamination_bench.sh SET_DIR [OUT_DIR] [SET2_DIR]
# 1. the tumour and normal pileup tables against bcftools mpileup -R at
#    every selected site (ref, alt and other counts; differences by class);
#    --ff 0xf04 is UNMAP,SECONDARY,QCFAIL,DUP,SUP (bcftools 1.16 knows no SUP);
# 2. the three tables at -t 1, -t 8 and four --traverse_param settings;
# 3. wall times side by side: the run at -t 8 and the bcftools command on
#    both BAMs, the fit and segmentation alone (a run with the pileup
#    tables of step 1 as its only input is not possible, so the fit is the
#    run's time minus a pileup-only run with min_depth above every depth),
#    and the set of SET2_DIR (the 2x set) when given; peak memory of each.
# Pin it yourself (taskset) and note the machine load.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
set_dir=$(cd "$1" && pwd)
out=${2:-$root/build/contamination_bench}
set2=${3:-}
driver=${DRIVER:-$root/build/driver}
threads=${THREADS:-8}
py=/usr/bin/python3
mkdir -p "$out"
cd "$out"

run() { # label, set dir, algo args (the driver runs at $threads)
  local label=$1 dir=$2
  shift 2
  /usr/bin/time -f "$label wall %e s, peak %M kB" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/tumor.bam" -i "$dir/normal.bam" \
    --algo ContaminationModel -v "$dir/af.vcf.gz" --tumor_sample TUMOR "$@" 2>&1 >/dev/null |
    grep " wall " || true
}

# --- 1. pileup against bcftools ---------------------------------------------------
run "ContaminationModel -t $threads" "$set_dir" --normal_sample NORMAL --tumor_pileup tp.tsv --normal_pileup np.tsv \
  --tumor_segments seg.tsv cont.tsv
bcftools view -H -v snps -m2 -M2 "$set_dir/af.vcf.gz" |
  awk -F'\t' '{ split($8, kv, ";"); af = ""; for (i in kv) if (kv[i] ~ /^AF=/) af = substr(kv[i], 4);
                if (af != "" && af > 0.01 && af < 0.2) print $1 "\t" $2 }' | sort -k1,1 -k2,2n -u > sites.tsv
start=$(date +%s.%N)
for s in tumor normal; do
  bcftools mpileup -f "$set_dir/ref.fa" -R sites.tsv -a AD -B -x -Q 0 -q 50 \
    --ff 0xf04 -d 100000 "$set_dir/$s.bam" -Ov -o "bcf_$s.vcf" 2>/dev/null
done
end=$(date +%s.%N)
echo "bcftools mpileup -R on both BAMs: wall $(echo "$end - $start" | bc) s"
$py - "$set_dir/af.vcf.gz" tp.tsv bcf_tumor.vcf np.tsv bcf_normal.vcf <<'PY'
import gzip, sys
alts = {}
with gzip.open(sys.argv[1], "rt") as f:
    for line in f:
        if line[0] == "#": continue
        c = line.split("\t")
        alts[(c[0], int(c[1]))] = (c[3], c[4])
def ours(path):
    out = {}
    for line in open(path):
        if line[0] == "#" or line.startswith("contig\t"): continue
        c = line.split("\t")
        out[(c[0], int(c[1]))] = (int(c[2]), int(c[3]), int(c[4]))
    return out
def theirs(path):
    out = {}
    for line in open(path):
        if line[0] == "#": continue
        c = line.rstrip("\n").split("\t")
        key = (c[0], int(c[1]))
        if key not in alts: continue
        ref, alt = alts[key]
        alleles = [c[3]] + c[4].split(",")
        fmt = c[8].split(":")
        ad = [int(x) for x in c[9].split(":")[fmt.index("AD")].split(",")]
        r = ad[0]
        a = sum(n for al, n in zip(alleles, ad) if al == alt)
        o = sum(n for al, n in zip(alleles[1:], ad[1:]) if al not in (alt, "<*>"))
        out[key] = (r, a, o)
    return out
for label, a, b in (("tumour", sys.argv[2], sys.argv[3]), ("normal", sys.argv[4], sys.argv[5])):
    x, y = ours(a), theirs(b)
    keys = sorted(set(x) | set(y))
    same = sum(1 for k in keys if x.get(k) == y.get(k))
    more = sum(1 for k in keys if k in x and k in y and sum(x[k]) > sum(y[k]))
    fewer = sum(1 for k in keys if k in x and k in y and sum(x[k]) < sum(y[k]))
    onlyx = sum(1 for k in keys if k not in y)
    onlyy = sum(1 for k in keys if k not in x)
    diff = sum(abs(sum(x[k]) - sum(y[k])) for k in keys if k in x and k in y)
    print(f"{label}: {len(keys)} sites, {same} equal; we count more at {more}, fewer at {fewer} "
          f"(|reads| {diff}); only ours {onlyx}, only bcftools {onlyy}")
PY

# --- 2. the same tables at any thread count and shard size ------------------------
for v in "-t 1" "-t 8" "-t 8 --traverse_param 1000000/1000" "-t 8 --traverse_param 50000/1000" \
         "-t 8 --traverse_param 7777/333" "-t 8 --traverse_param 3000/700"; do
  mkdir -p v; rm -f v/*
  # shellcheck disable=SC2086
  "$driver" $v -r "$set_dir/ref.fa" -i "$set_dir/tumor.bam" -i "$set_dir/normal.bam" --algo ContaminationModel \
    -v "$set_dir/af.vcf.gz" --tumor_sample TUMOR --normal_sample NORMAL --tumor_pileup v/tp.tsv \
    --normal_pileup v/np.tsv --tumor_segments v/seg.tsv v/cont.tsv 2>/dev/null
  ok=same
  for f in tp.tsv np.tsv seg.tsv cont.tsv; do cmp -s "$f" "v/$f" || ok="DIFFERENT ($f)"; done
  echo "tables at $v: $ok"
done

# --- 3. times ----------------------------------------------------------------------
run "pileup only (min_depth 1000000) -t $threads" "$set_dir" --normal_sample NORMAL --min_depth 1000000 p.tsv
run "whole run -t $threads" "$set_dir" --normal_sample NORMAL --tumor_segments seg.tsv c.tsv
run "tumour-only -t $threads" "$set_dir" c_to.tsv
if [ -n "$set2" ]; then
  run "2x set whole run -t $threads" "$set2" --normal_sample NORMAL c2.tsv
fi
cat cont.tsv seg.tsv
