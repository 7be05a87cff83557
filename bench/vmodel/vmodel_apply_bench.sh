#!/usr/bin/env bash
# DNAModelApply: test material, exactness, agreement and speed.
#   bash bench/vmodel/vmodel_bench.sh apply BUILD_DIR [RECORDS] [RUNS]
# (RECORDS default 1,000,000 for the timing, RUNS default 3, taken in turns.)
#
# Material (in $WORK, default BUILD_DIR/vmodel_apply): Devivazuzo calls, VCF
# and GVCF, of the reads of bench/common/make_truth_set.sh ($TRUTH, default
# build/truthset); a test key pair (openssl genrsa) named by
# PELORATH_MODEL_KEY/CERT; a sealed model holding random four-class models
# of 500 iterations x 21 leaves (bench/common/make_gbdt_model.py) and an empty
# model_ID, and one with an ID.
#
# Checks, each one line: the ML_PROB and ML values against
# bench/vmodel/vmodel_apply_check.py (python3-numpy); bcftools view without
# warnings; tabix regions from our .tbi and from bcftools' own; the same
# decompressed output (command-line line masked) at -t 1 and 8, shard sizes
# 10000 and 1000000, and streamed from a file, standard input and a
# descriptor, plain or compressed; the model-ID header check.
# Speed: wall time of -t 8, -t 1, the stream, and bcftools view -Oz plus
# bcftools index -t, on RECORDS and 2 x RECORDS synthetic records; peak
# memory (maximum resident set) of the stream.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: vmodel_bench.sh apply BUILD_DIR [RECORDS] [RUNS]}" && pwd)
records=${2:-1000000}
runs=${3:-3}
truth=${TRUTH:-$root/build/truthset}
work=${WORK:-$build/vmodel_apply}
threads=${THREADS:-8}
driver=$build/driver
tool=$build/bench/bench_vmodel
mkdir -p "$work"
fail=0

[ -f "$truth/reads.bam" ] || bash "$here/../common/make_truth_set.sh" "$truth"
ref=$truth/ref.fa

# ---- material ----
if [ ! -f "$work/calls.vcf.gz.tbi" ]; then
  "$driver" -t "$threads" -r "$ref" -i "$truth/reads.bam" --algo Devivazuzo "$work/calls.vcf.gz" 2> "$work/calls.log"
fi
if [ ! -f "$work/calls.g.vcf.gz.tbi" ]; then
  "$driver" -t "$threads" -r "$ref" -i "$truth/reads.bam" --algo Devivazuzo --emit_mode gvcf "$work/calls.g.vcf.gz" \
    2> "$work/gcalls.log"
fi
if [ ! -f "$work/key.pem" ]; then
  openssl genrsa -out "$work/key.pem" 2048 2> /dev/null
  openssl rsa -in "$work/key.pem" -pubout -out "$work/pub.pem" 2> /dev/null
fi
export PELORATH_MODEL_KEY=$work/key.pem PELORATH_MODEL_CERT=$work/pub.pem
"$tool" lists > "$work/lists.txt"
nsnp=$(awk -F, '$1 == "SNP" { print NF - 1 }' "$work/lists.txt")
nindel=$(awk -F, '$1 == "INDEL" { print NF - 1 }' "$work/lists.txt")
if [ ! -f "$work/model.model" ]; then
  python3 "$here/../common/make_gbdt_model.py" model "$work/snp.txt" --iterations 500 --leaves 21 --features "$nsnp" --seed 11
  python3 "$here/../common/make_gbdt_model.py" model "$work/indel.txt" --iterations 500 --leaves 21 --features "$nindel" --seed 12
  for id in "" bench-model-1; do
    python3 - "$work/snp.txt" "$work/indel.txt" "$id" > "$work/doc.json" <<'EOF'
import json, sys
doc = {"model_ID": sys.argv[3], "algo_name": "Halvane", "algo_param": "", "model_version": 20220301,
       "SNP_model": open(sys.argv[1]).read(), "INDEL_model": open(sys.argv[2]).read()}
sys.stdout.write(json.dumps(doc, separators=(",", ":")))
EOF
    "$tool" seal "$work/doc.json" "$work/${id:-model}.model"
  done
  mv "$work/bench-model-1.model" "$work/id.model"
fi

# Synthetic calls: 1 record per ~150 bases of 75 Mb contigs (two for
# RECORDS, four for twice as many), with the INFO and FORMAT fields of a
# germline caller; a reference of N bases for the traversal.
gen() { # records contigs out
  awk -v n="$1" -v nc="$2" 'BEGIN {
    srand(23); L = 75000000
    print "##fileformat=VCFv4.2"
    split("AC AF AN BaseQRankSum DP ExcessHet FS MLEAF MQ MQRankSum QD ReadPosRankSum SOR", k, " ")
    for (i in k) print "##INFO=<ID=" k[i] ",Number=.,Type=String,Description=\"x\">"
    print "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP\">"
    split("GT AD DP GQ PL", f, " ")
    for (i in f) print "##FORMAT=<ID=" f[i] ",Number=.,Type=String,Description=\"x\">"
    for (c = 1; c <= nc; c++) print "##contig=<ID=s" c ",length=" L ">"
    print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1"
    split("A C G T", b, " ")
    per = int(n / nc); gap = (L - 2000) / per
    for (c = 1; c <= nc; c++) {
      pos = 0
      for (j = 0; j < per; j++) {
        pos += 1 + int(rand() * 2 * gap); if (pos > L - 500) break
        ref = b[1 + int(rand() * 4)]; r = rand()
        if (r < 0.12) { m = 2 + int(rand() * 8); for (q = 1; q < m; q++) ref = ref b[1 + int(rand() * 4)]; alt = substr(ref, 1, 1) }
        else { alt = b[1 + int(rand() * 4)]; if (alt == ref) alt = ref == "A" ? "G" : "A" }
        d = 10 + int(rand() * 50); a = int(d * rand()); g = rand()
        gt = g < 0.6 ? "0/1" : "1/1"; alts = alt; ad = (d - a) "," a; ac = gt == "0/1" ? 1 : 2
        if (g > 0.97 && length(ref) == 1) { alt2 = ref == "C" ? "T" : "C"; alts = alt "," alt2; gt = "1/2"; ad = "1," a "," (d - a); ac = "1,1" }
        printf "s%d\t%d\t.\t%s\t%s\t%.2f\tPASS\tAC=%s;AN=2;DP=%d;FS=%.3f;MQ=%.2f;MQRankSum=%.3f;QD=%.2f;ReadPosRankSum=%.3f;SOR=%.3f\tGT:AD:DP:GQ:PL\t%s:%s:%d:%d:%d,%d,%d\n",
          c, pos, ref, alts, rand() * 900, ac, d, rand() * 20, 50 + rand() * 10, rand() * 4 - 2, rand() * 30, rand() * 4 - 2, rand() * 3,
          gt, ad, d, int(rand() * 99), int(rand() * 900), int(rand() * 90), int(rand() * 900)
      }
    }
  }'
}
masked() { bgzip -dc "$1" | grep -v '^##PelorathCommandLine' | md5sum | cut -d' ' -f1; }
check() { # label, status
  if [ "$2" = 0 ]; then echo "  ok    $1"; else echo "  FAIL  $1"; fail=1; fi
}

# ---- exactness and agreement ----
for in in calls.vcf.gz calls.g.vcf.gz; do
  echo "$in ($(bgzip -dc "$work/$in" | grep -vc '^#' || true) records):"
  out=$work/out.$in
  "$driver" -t "$threads" -r "$ref" --algo DNAModelApply -m "$work/model.model" -v "$work/$in" "$out" 2> "$work/apply.log"
  "$tool" features --mirror "$work/$in" -o "$work/features.csv" 2> /dev/null
  /usr/bin/python3 "$here/vmodel_apply_check.py" "$work/features.csv" "$work/lists.txt" "$work/snp.txt" "$work/indel.txt" \
    "$work/$in" "$out" \
    | sed 's/^/  /' || fail=1
  warn=$(bcftools view "$out" 2>&1 > /dev/null | head -3 || true)
  check "bcftools view without warnings${warn:+: $warn}" "$([ -z "$warn" ] && echo 0 || echo 1)"
  cp "$out" "$work/copy.vcf.gz"
  bcftools index -f -t "$work/copy.vcf.gz"
  contig=$(bgzip -dc "$out" | awk '!/^#/ { print $1; exit }' || true)
  same=0
  for r in "$contig:1-100000" "$contig:250000-600000" "$contig:900000-2000000"; do
    cmp -s <(tabix "$out" "$r") <(tabix "$work/copy.vcf.gz" "$r") || same=1
  done
  check "tabix regions from our .tbi equal those of bcftools index -t" $same
  want=$(masked "$out")
  plain=$work/plain.vcf
  bgzip -dc "$work/$in" > "$plain"
  declare -a ways=(
    "-t 1 -r $ref --traverse_param 10000/1000 --algo DNAModelApply -m $work/model.model -v $work/$in"
    "-t 8 -r $ref --traverse_param 10000/1000 --algo DNAModelApply -m $work/model.model -v $work/$in"
    "-t 8 -r $ref --traverse_param 1000000/1000 --algo DNAModelApply -m $work/model.model -v $work/$in"
    "-t 8 --algo DNAModelApply -m $work/model.model -v $work/$in"
    "-t 8 --algo DNAModelApply -m $work/model.model -v $plain"
    "-t 1 --algo DNAModelApply -m $work/model.model -v $plain"
  )
  for w in "${ways[@]}"; do
    $driver $w "$work/o.vcf.gz" 2> /dev/null
    check "same output: ${w//$work\//}" "$([ "$(masked "$work/o.vcf.gz")" = "$want" ] && echo 0 || echo 1)"
  done
  "$driver" -t 8 --algo DNAModelApply -m "$work/model.model" "$work/o.vcf.gz" < "$plain" 2> /dev/null
  check "same output: stream from standard input" "$([ "$(masked "$work/o.vcf.gz")" = "$want" ] && echo 0 || echo 1)"
  "$driver" -t 8 --algo DNAModelApply -m "$work/model.model" -v '&3.gz' "$work/o.vcf.gz" 3< "$work/$in" 2> /dev/null
  check "same output: stream from descriptor 3 (.gz)" "$([ "$(masked "$work/o.vcf.gz")" = "$want" ] && echo 0 || echo 1)"
done

# Multi-allelic 1/2 calls, predicted in both orientations: synthetic ones.
echo "synthetic calls with 1/2 genotypes (20000 records):"
gen 20000 2 | bgzip -c > "$work/mix.vcf.gz"
"$driver" -t "$threads" --algo DNAModelApply -m "$work/model.model" -v "$work/mix.vcf.gz" "$work/out.mix.vcf.gz" \
  2> "$work/apply.log"
"$tool" features --mirror "$work/mix.vcf.gz" -o "$work/features.csv" 2> /dev/null
/usr/bin/python3 "$here/vmodel_apply_check.py" "$work/features.csv" "$work/lists.txt" "$work/snp.txt" "$work/indel.txt" \
  "$work/mix.vcf.gz" "$work/out.mix.vcf.gz" | sed 's/^/  /' || fail=1

echo "model ID:"
if "$driver" -r "$ref" --algo DNAModelApply -m "$work/id.model" -v "$work/calls.vcf.gz" "$work/o.vcf.gz" 2> "$work/id.log"; then
  check "a model with an ID refuses a VCF without PelorathModelID" 1
else
  check "a model with an ID refuses a VCF without PelorathModelID: $(grep -o 'DNAModelApply: .*' "$work/id.log" | head -1 || true)" 0
fi
bgzip -dc "$work/calls.vcf.gz" | awk 'NR == 2 { print "##PelorathModelID=bench-model-1" } { print }' | bgzip -c \
  > "$work/calls.id.vcf.gz"
tabix -f -p vcf "$work/calls.id.vcf.gz"
"$driver" -r "$ref" --algo DNAModelApply -m "$work/id.model" -v "$work/calls.id.vcf.gz" "$work/o.vcf.gz" 2> /dev/null
check "and accepts one that carries its ID" $?

# ---- speed ----
if [ ! -f "$work/speed.fa.fai" ]; then
  python3 - "$work/speed.fa" <<'EOF'
import sys
line = b"ACGTTGCAAC" * 6 + b"\n"
with open(sys.argv[1], "wb") as f:
    for c in range(1, 5):
        f.write(b">s%d\n" % c)
        f.write(line * (75000000 // 60))
EOF
  samtools faidx "$work/speed.fa"
fi
for scale in 1 2; do
  n=$((records * scale))
  if [ ! -f "$work/speed.$n.vcf.gz.tbi" ]; then
    gen "$n" $((2 * scale)) | bgzip -@4 -c > "$work/speed.$n.vcf.gz"
    tabix -p vcf "$work/speed.$n.vcf.gz"
  fi
done
wall() { # file, command...: appends "seconds maxrss_kb"
  local f=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/t" "$@" > /dev/null 2> "$work/err" || { cat "$work/err"; exit 1; }
  cat "$work/t" >> "$f"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "speed (wall seconds, median of $runs runs taken in turns; the machine is shared):"
for scale in 1 2; do
  in=$work/speed.$((records * scale)).vcf.gz
  for k in t8 t1 st bc; do : > "$work/$k.$scale"; done
  for ((i = 0; i < runs; i++)); do
    wall "$work/t8.$scale" "$driver" -t 8 -r "$work/speed.fa" --algo DNAModelApply -m "$work/model.model" -v "$in" "$work/s.vcf.gz"
    wall "$work/t1.$scale" "$driver" -t 1 -r "$work/speed.fa" --algo DNAModelApply -m "$work/model.model" -v "$in" "$work/s.vcf.gz"
    wall "$work/st.$scale" "$driver" -t 8 --algo DNAModelApply -m "$work/model.model" -v "$in" "$work/s.vcf.gz"
    wall "$work/bc.$scale" bash -c "bcftools view -Oz -o $work/b.vcf.gz $in && bcftools index -f -t $work/b.vcf.gz"
  done
done
m() { cut -d' ' -f1 "$work/$1" | median; }
mem() { cut -d' ' -f2 "$work/$1" | sort -g | tail -1; }
printf "  %-34s %12s %12s\n" "" "$records" "$((2 * records))"
printf "  %-34s %12s %12s\n" "DNAModelApply -t 8 (traversal)" "$(m t8.1)" "$(m t8.2)"
printf "  %-34s %12s %12s\n" "DNAModelApply -t 1 (traversal)" "$(m t1.1)" "$(m t1.2)"
printf "  %-34s %12s %12s\n" "DNAModelApply -t 8 (stream)" "$(m st.1)" "$(m st.2)"
printf "  %-34s %12s %12s\n" "bcftools view -Oz + index -t" "$(m bc.1)" "$(m bc.2)"
awk -v a="$(m t1.1)" -v b="$(m t8.1)" -v s="$(m st.1)" -v a2="$(m t8.2)" -v s2="$(m st.2)" 'BEGIN {
  printf "  -t 1 / -t 8: %.2f (target >= 5); stream / traversal: %.2f (target <= 1.2)\n", a / b, s / b
  printf "  2x records / 1x: traversal %.2f, stream %.2f (target <= 2.2)\n", a2 / b, s2 / s }'
echo "  peak memory of the stream: $(mem st.1) kB ($records records), $(mem st.2) kB ($((2 * records)) records)"
exit $fail
