#!/usr/bin/env bash
# Recall of the short-read SV road on one SV set (bench/sv/make_sv_set.sh),
# beside delly call + delly filter -f somatic.
#
#   bash bench/sv/sv_recall_bench.sh SET_DIR WORK_DIR [THREADS]
#
# In order: ZUda and sv_detect by default (scored with sv_eval.py, germline
# calls counted as false, then with the germline truth ignored; recall by
# size band); delly (made once, kept in WORK_DIR); the share of planted
# breakpoints with a data record (sv_evidence_check.py); the same bytes from
# ZUda at -t 1 and two --traverse_param settings and from sv_detect at -t 1;
# translocations with --pairend_mode 0 (sv_tra_eval.py, misses against the
# evidence); Ostrel's default SV stage (--disable_detector snv_indel). Every
# output stays in WORK_DIR. THREADS defaults to 3.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
set=$(cd "${1:?usage: sv_recall_bench.sh SET_DIR WORK_DIR [THREADS]}" && pwd)
work=${2:?usage: sv_recall_bench.sh SET_DIR WORK_DIR [THREADS]}
threads=${3:-3}
driver=${DRIVER:-$root/build/driver}
detect=${SV_DETECT:-$root/build/bench/sv_detect}
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
for tool in delly bcftools; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh --bench)" >&2; exit 1; }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
inputs=(-r "$set/ref.fa" -i "$set/tumor.bam" -i "$set/normal.bam")
samples=(--tumor_sample TUMOR --normal_sample NORMAL)
score() { # CALLS: somatic truth, germline calls false; then germline ignored; recall by size band
  echo "== $1"
  "$py" "$root/bench/sv/sv_eval.py" --bands 150,300,1000 "$set/somatic.vcf.gz" "$1" --show 0 | sed '/^misses/,$d'
  "$py" "$root/bench/sv/sv_eval.py" "$set/somatic.vcf.gz" "$1" --ignore "$set/germline.vcf.gz" --show 0 |
    grep -E '^(all|calls matching)' | sed 's/^/germline ignored: /'
}
echo "load before: $(uptime)"

"$driver" -t "$threads" "${inputs[@]}" --algo ZUda "${samples[@]}" "$work/ev" 2>/dev/null
"$detect" -t "$threads" "${inputs[@]}" "${samples[@]}" --data "$work/ev.data.vcf.gz" --mate "$work/ev.mat.vcf.gz" \
  "$work/sv.vcf.gz" 2>/dev/null
if [ ! -s "$work/ds.vcf" ]; then
  printf 'TUMOR\ttumor\nNORMAL\tcontrol\n' > "$work/samples.tsv"
  OMP_NUM_THREADS=$threads delly call -g "$set/ref.fa" -o "$work/d.bcf" "$set/tumor.bam" "$set/normal.bam" >/dev/null 2>&1
  delly filter -f somatic -o "$work/ds.bcf" -s "$work/samples.tsv" "$work/d.bcf" >/dev/null 2>&1
  bcftools view "$work/ds.bcf" > "$work/ds.vcf"
fi
score "$work/sv.vcf.gz"
score "$work/ds.vcf"

echo "== data records at planted breakpoints"
"$py" "$root/bench/sv/sv_evidence_check.py" "$set" "$work/ev" | sed -n '/^somatic breakpoints/,$p' || true

echo "== the same bytes"
same() { # NAME FILE_A FILE_B
  if cmp -s "$2" "$3"; then echo "same: $1"; else echo "DIFFERENT: $1"; fi
}
for variant in "-t 1" "-t $threads --traverse_param 200000/500" "-t $threads --traverse_param 37000/100"; do
  # shellcheck disable=SC2086
  "$driver" $variant "${inputs[@]}" --algo ZUda "${samples[@]}" "$work/evx" 2>/dev/null
  same "ZUda data file, $variant" "$work/ev.data.vcf.gz" "$work/evx.data.vcf.gz"
  same "ZUda mate file, $variant" "$work/ev.mat.vcf.gz" "$work/evx.mat.vcf.gz"
done
"$detect" -t 1 "${inputs[@]}" "${samples[@]}" --data "$work/ev.data.vcf.gz" --mate "$work/ev.mat.vcf.gz" \
  "$work/sv1.vcf.gz" 2>/dev/null
same "sv_detect -t 1" "$work/sv.vcf.gz" "$work/sv1.vcf.gz"
rm -f "$work"/evx.* "$work"/sv1.vcf.gz*

echo "== translocations, --pairend_mode 0"
"$detect" -t "$threads" "${inputs[@]}" "${samples[@]}" --data "$work/ev.data.vcf.gz" --mate "$work/ev.mat.vcf.gz" \
  --pairend_mode 0 "$work/pe0.vcf.gz" 2>/dev/null
"$py" "$root/bench/sv/sv_tra_eval.py" "$set/somatic.vcf.gz" "$set/tumor.bam" "$work/pe0.vcf.gz" \
  --evidence "$work/ev.data.vcf.gz" || true
score "$work/pe0.vcf.gz"

echo "== Ostrel, SV stage by default"
"$driver" -t "$threads" "${inputs[@]}" --algo Ostrel "${samples[@]}" --disable_detector snv_indel \
  "$work/ostrel.vcf.gz" 2>/dev/null
score "$work/ostrel.vcf.gz"
echo "load after: $(uptime)"
