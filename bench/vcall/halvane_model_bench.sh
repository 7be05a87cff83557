#!/usr/bin/env bash
# Halvane's model stream on the reads of bench/common/make_truth_set.sh: with a
# sealed model of random four-class tree models (bench/common/make_gbdt_model.py),
# `--model m.model --apply final.vcf.gz` must give a final VCF whose records
# equal, byte for byte, DNAModelApply run on Halvane's own output (the
# command-line and model header lines masked), at -t 1 and -t 8; a run over
# a stretch without variants still writes the final header; a model the
# applier refuses stops the run and leaves neither file, earlier ones kept.
# Also prints the wall time and peak memory of a run with and without the
# stream. Each check prints one line; the exit status counts failures.
#
#   bash bench/vcall/halvane_model_bench.sh BUILD_DIR [THREADS]
#
# Environment: TRUTH (default build/truthset), WORK (default
# BUILD_DIR/halvane_model).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: halvane_model_bench.sh BUILD_DIR [THREADS]}" && pwd)
threads=${2:-8}
truth=${TRUTH:-$root/build/truthset}
work=${WORK:-$build/halvane_model}
driver=$build/driver
tool=$build/bench/bench_vmodel
mkdir -p "$work"
[ -f "$truth/reads.bam" ] || bash "$here/../common/make_truth_set.sh" "$truth"
ref=$truth/ref.fa
bam=$truth/reads.bam
fail=0
check() { # name condition-status
  if [ "$2" -eq 0 ]; then echo "PASS $1"; else echo "FAIL $1"; fail=$((fail + 1)); fi
}

if [ ! -f "$work/key.pem" ]; then
  openssl genrsa -out "$work/key.pem" 2048 2> /dev/null
  openssl rsa -in "$work/key.pem" -pubout -out "$work/pub.pem" 2> /dev/null
fi
export PELORATH_MODEL_KEY=$work/key.pem PELORATH_MODEL_CERT=$work/pub.pem
if [ ! -f "$work/m.model" ]; then
  "$tool" lists > "$work/lists.txt"
  nsnp=$(awk -F, '$1 == "SNP" { print NF - 1 }' "$work/lists.txt")
  nindel=$(awk -F, '$1 == "INDEL" { print NF - 1 }' "$work/lists.txt")
  python3 "$here/../common/make_gbdt_model.py" model "$work/snp.txt" --iterations 200 --leaves 21 --features "$nsnp" --seed 31
  python3 "$here/../common/make_gbdt_model.py" model "$work/indel.txt" --iterations 200 --leaves 21 --features "$nindel" --seed 32
  python3 - "$work/snp.txt" "$work/indel.txt" > "$work/doc.json" <<'EOF'
import json, sys
doc = {"model_ID": "halvane-bench-1", "algo_name": "Halvane", "algo_param": "", "model_version": 20220301,
       "SNP_model": open(sys.argv[1]).read(), "INDEL_model": open(sys.argv[2]).read()}
sys.stdout.write(json.dumps(doc, separators=(",", ":")))
EOF
  "$tool" seal "$work/doc.json" "$work/m.model"
  python3 - "$work/snp.txt" > "$work/bad.json" <<'EOF'
import json, sys
doc = {"model_ID": "halvane-bench-1", "algo_name": "Halvane", "algo_param": "", "model_version": 20220301,
       "SNP_model": open(sys.argv[1]).read()}
sys.stdout.write(json.dumps(doc, separators=(",", ":")))
EOF
  "$tool" seal "$work/bad.json" "$work/bad.model"
fi

body() { bgzip -dc "$1" | grep -v -e '^##PelorathCommandLine' -e '^##PelorathModel'; }
peak() { awk '/^overall:/ { print $2 }' "$1"; }

for t in 1 "$threads"; do
  rm -f "$work/calls$t.vcf.gz"* "$work/final$t.vcf.gz"* "$work/alone$t.vcf.gz"*
  s0=$(date +%s.%N)
  "$driver" -t "$t" -r "$ref" -i "$bam" --algo Halvane --model "$work/m.model" --apply "$work/final$t.vcf.gz" \
    "$work/calls$t.vcf.gz" 2> "$work/stream$t.log"
  s1=$(date +%s.%N)
  "$driver" -t "$t" -r "$ref" -i "$bam" --algo Halvane --model "$work/m.model" "$work/plain$t.vcf.gz" \
    2> "$work/plain$t.log"
  s2=$(date +%s.%N)
  "$driver" -t 4 --algo DNAModelApply -m "$work/m.model" -v "$work/calls$t.vcf.gz" "$work/alone$t.vcf.gz" \
    2> "$work/alone$t.log"
  cmp -s <(body "$work/final$t.vcf.gz") <(body "$work/alone$t.vcf.gz"); check "-t $t: final VCF equals DNAModelApply on the output ($(bgzip -dc "$work/final$t.vcf.gz" | grep -vc '^#') records)" $?
  [ -s "$work/final$t.vcf.gz.tbi" ]; check "-t $t: final VCF indexed" $?
  [ -z "$(bcftools view "$work/final$t.vcf.gz" 2>&1 > /dev/null)" ]; check "-t $t: bcftools view reads it without a word" $?
  printf 'TIME -t %s: with the stream %.2f s (peak %s bytes), without %.2f s (peak %s bytes)\n' "$t" \
    "$(echo "$s1 - $s0" | bc)" "$(peak "$work/stream$t.log")" "$(echo "$s2 - $s1" | bc)" "$(peak "$work/plain$t.log")"
done
cmp -s <(body "$work/final1.vcf.gz") <(body "$work/final$threads.vcf.gz"); check "final VCF the same at -t 1 and -t $threads" $?

rm -f "$work/none"*
"$driver" -t "$threads" -r "$ref" -i "$bam" --interval CHROMOSOME_I:1-100 --algo Halvane --model "$work/m.model" \
  --apply "$work/none.final.vcf.gz" "$work/none.vcf.gz" 2> "$work/none.log"
[ "$(bgzip -dc "$work/none.final.vcf.gz" | grep -c '^#CHROM')" = 1 ] &&
  [ "$(bgzip -dc "$work/none.final.vcf.gz" | grep -vc '^#')" = 0 ]; check "no variant: the final VCF has its header" $?

echo earlier > "$work/kept.vcf.gz"
echo earlier > "$work/kept.final.vcf.gz"
st=0
"$driver" -t "$threads" -r "$ref" -i "$bam" --algo Halvane --model "$work/bad.model" \
  --apply "$work/kept.final.vcf.gz" "$work/kept.vcf.gz" 2> "$work/kept.log" || st=$?
[ "$st" -ne 0 ] && grep -q "some required parameters are missing" "$work/kept.log" &&
  [ "$(cat "$work/kept.vcf.gz")" = earlier ] && [ "$(cat "$work/kept.final.vcf.gz")" = earlier ] &&
  [ "$(ls -a "$work" | grep -c kept)" = 3 ]; check "a refused model: status $st, its message, earlier files kept, nothing else left" $?
grep -m1 "Halvane:" "$work/kept.log" || true
exit "$fail"
