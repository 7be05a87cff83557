#!/usr/bin/env bash
# ZIdizodivova's output checks on the pair of bench/onco/make_somatic_set.sh:
# the VCF and area file at -t 1 and -t 8 (bytes, wall time, peak memory),
# twelve --traverse_param values (sorted, nothing `bcftools norm -d exact`
# removes, no repeated area region, F1 beside the default, records that
# differ), per-contig --shard pieces joined with --merge against one run,
# `bcftools norm -c e`, and at the PASS SNVs FORMAT AD against
# `bcftools mpileup -a AD -q 1 -Q 20` and ALT_F1R2/ALT_F2R1 against a pysam
# count of ALT reads by pair orientation.
#
#   bash bench/onco/zidizodivova_checks.sh DATA OUT      (DRIVER: default build/driver)
set -uo pipefail
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
data=$(cd "${1:?usage: zidizodivova_checks.sh DATA OUT}" && pwd)
out=${2:?usage: zidizodivova_checks.sh DATA OUT}
mkdir -p "$out" && out=$(cd "$out" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
drv=${DRIVER:-$here/../../build/driver}
base=(-r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam")
alg=(--algo ZIdizodivova --tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$data/germline.vcf.gz")
[ -r "$data/pon.vcf.gz" ] && alg+=(--pon "$data/pon.vcf.gz")
score() {
  "$py" "$here/somatic_score.py" "$data/somatic.vcf.gz" "$data/germline.vcf.gz" "$1" --ref "$data/ref.fa" \
    --out "$out/sc_$2" --name "$2" --tsv "$out/f1.tsv" > /dev/null
}
body() { bcftools view -H "$1" | md5sum | cut -c1-12; }
: > "$out/f1.tsv"
for t in 1 8; do
  /usr/bin/time -v -o "$out/t$t.time" "$drv" -t $t "${base[@]}" "${alg[@]}" --area_info "$out/area_t$t.tsv" \
    "$out/t$t.vcf.gz" > "$out/t$t.log" 2>&1
  echo "t$t rc=$? vcf=$(body "$out/t$t.vcf.gz") area=$(md5sum < "$out/area_t$t.tsv" | cut -c1-12)" \
    "$(grep -E 'Elapsed|Maximum resident' "$out/t$t.time" | tr -s ' ' | tr '\n' ' ')"
done
score "$out/t8.vcf.gz" t8
for tp in 3000/700 7777/333 1000000/1000 500000/500 250000/1000 100000/1000 50000/2000 20000/1000 10000/500 \
          5000/1000 2000/500 123457/777; do
  n=tp_${tp//\//_}
  "$drv" -t 8 --traverse_param "$tp" "${base[@]}" "${alg[@]}" --area_info "$out/area_$n.tsv" "$out/$n.vcf.gz" \
    > "$out/$n.log" 2>&1
  rc=$?
  unsorted=$(bcftools view -H "$out/$n.vcf.gz" | awk '$1 == k && $2 < p { bad++ } { k = $1; p = $2 } END { print bad + 0 }')
  removed=$(( $(bcftools view -H "$out/$n.vcf.gz" | wc -l) - $(bcftools norm -d exact "$out/$n.vcf.gz" 2>/dev/null | grep -vc '^#') ))
  repeats=$(grep -v '^#' "$out/area_$n.tsv" | cut -f1-3 | sort | uniq -d | wc -l)
  score "$out/$n.vcf.gz" "$n"
  differ=$(diff <(bcftools view -H "$out/t8.vcf.gz" | cut -f1-5,7) <(bcftools view -H "$out/$n.vcf.gz" | cut -f1-5,7) |
    grep '^[<>]' | cut -f1,2 | tr '\t' ':' | sort -u | tr '\n' ' ')
  echo "$tp rc=$rc unsorted=$unsorted norm_d_removed=$removed area_repeats=$repeats differing: ${differ:-none}"
done
parts=()
for c in $(cut -f1 "$data/ref.fa.fai"); do
  "$drv" -t 8 --shard "$c" "${base[@]}" "${alg[@]}" "$out/shard_$c.vcf.gz" > "$out/shard_$c.log" 2>&1 || echo "shard $c failed"
  parts+=("$out/shard_$c.vcf.gz")
done
"$drv" -t 8 --algo ZIdizodivova --merge "$out/merged.vcf.gz" "${parts[@]}" > "$out/merge.log" 2>&1
echo "merge rc=$? merged=$(body "$out/merged.vcf.gz") one-run=$(body "$out/t8.vcf.gz")"
bcftools norm -c e -f "$data/ref.fa" "$out/t8.vcf.gz" -Ou -o /dev/null > "$out/norm.log" 2>&1
echo "bcftools norm -c e rc=$?"
echo "F1 (name, SNV P R F1, indel P R F1):"; cat "$out/f1.tsv"
"$py" - "$data" "$out/t8.vcf.gz" "$out" <<'PY'
import statistics, subprocess, sys
import pysam
data, vcf, out = sys.argv[1:4]
recs = []
for r in pysam.VariantFile(vcf):
    if list(r.filter) != ["PASS"] or len(r.ref) != 1 or len(r.alts[0]) != 1:
        continue
    s = r.samples["TUMOR"]
    recs.append((r.chrom, r.pos, r.alts[0], s["AD"], s["ALT_F1R2"], s["ALT_F2R1"]))
with open(f"{out}/pass_snvs.tsv", "w") as f:
    for c, p, *_ in recs:
        f.write(f"{c}\t{p}\n")
text = subprocess.run(
    f"bcftools mpileup -a AD -q 1 -Q 20 -R {out}/pass_snvs.tsv -f {data}/ref.fa {data}/tumor.bam 2>/dev/null"
    " | bcftools query -f '%CHROM\\t%POS\\t%ALT\\t[%AD]\\n'", shell=True, capture_output=True, text=True).stdout
pileup = {}
for line in text.splitlines():
    c, p, alts, ad = line.split("\t")
    pileup[(c, int(p))] = (alts.split(","), [int(x) for x in ad.split(",")])
bam = pysam.AlignmentFile(f"{data}/tumor.bam")
dref, dalt, d1, d2 = [], [], [], []
for c, p, alt, ad, f1, f2 in recs:
    if (c, p) in pileup:
        alts, ads = pileup[(c, p)]
        dref.append(abs(ad[0] - ads[0]))
        dalt.append(abs(ad[1] - (ads[1 + alts.index(alt)] if alt in alts else 0)))
    n1 = n2 = 0
    for col in bam.pileup(c, p - 1, p, truncate=True, min_base_quality=0, stepper="nofilter", ignore_overlaps=False):
        for pr in col.pileups:
            rd = pr.alignment
            if pr.is_del or pr.is_refskip or rd.is_secondary or rd.is_supplementary or rd.is_duplicate:
                continue
            if rd.mapping_quality == 0 or not rd.is_paired or rd.query_sequence[pr.query_position] != alt:
                continue
            if rd.is_reverse != rd.is_read1:
                n1 += 1
            else:
                n2 += 1
    d1.append(abs(f1 - n1))
    d2.append(abs(f2 - n2))
print(f"PASS SNVs {len(recs)}; against mpileup {len(dref)}")
print(f"AD REF |diff| median {statistics.median(dref)} mean {statistics.mean(dref):.2f}; "
      f"ALT median {statistics.median(dalt)} mean {statistics.mean(dalt):.2f}")
print(f"ALT_F1R2 |diff| median {statistics.median(d1)} mean {statistics.mean(d1):.2f}; "
      f"ALT_F2R1 median {statistics.median(d2)} mean {statistics.mean(d2):.2f}")
PY
