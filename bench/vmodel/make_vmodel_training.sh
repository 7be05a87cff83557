#!/usr/bin/env bash
# Training data for the variant model, and the figures of training it.
# From the reads of bench/common/make_truth_set.sh (realigned to chromosome I cut into two
# contigs, the second held out), Devivazuzo calls; the two-sample truth VCF
# (first sample the true genotype of each call's alleles, second BD=TP when
# the call's genotype is the planted one, else FP; matched on normalised
# position and alleles) and the same calls with INFO LABEL instead.
#
#   bash bench/vmodel/make_vmodel_training.sh [DATA_DIR] [THREADS] [RUNS]
#       (default build/truthset, 8 threads, 3 timing runs)
#
# Then, in DATA_DIR/vmodel: the matrices of --out_mat 1 checked row by row
# against an independent python3-pysam labelling (vmodel_training.py) and
# bench_vmodel features; the same files at -t 1 and -t THREADS; the rows that
# change with --traverse_param 10000/1000; a model trained with --out_mat 0,
# applied by DNAModelApply, its PASS calls' F1 on the holdout contig against
# the unfiltered calls; validation multi_logloss of the trainer interface and
# of python3-xgboost on the same matrices; the library's own probabilities
# of every validation row against our predictor's on the converted SNP and
# INDEL models (SNP defaults for both; they must agree within 1e-6); and
# wall times taken in turns (labelling against DNAModelApply, 2x the calls,
# training against python3-xgboost). The machine may be shared: compare
# ratios, not seconds. RUNS 0 skips the wall times.
#
# Environment: DRIVER (default $BUILD_DIR/driver or build/driver), BUILD_DIR,
# TILE (copies of the calls laid end to end for the timings, default 20),
# ITERS (training iterations for the logloss and speed comparison, 200),
# CALL_ARGS (more Devivazuzo options, e.g. "--call_conf 5 --emit_conf 5" for
# more wrong calls to learn from; the calls are kept once made).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
data=${1:-$root/build/truthset}
threads=${2:-8}
runs=${3:-3}
build=${BUILD_DIR:-$root/build}
driver=${DRIVER:-$build/driver}
py=/usr/bin/python3 # Debian's python3-pysam and python3-xgboost
tile=${TILE:-20}
iters=${ITERS:-200}

for tool in samtools bcftools bgzip tabix bwa openssl; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
if [ ! -s "$data/reads.bam" ] || [ ! -s "$data/truth.vcf.gz" ]; then
  echo "making the truth set in $data" >&2
  bash "$root/bench/common/make_truth_set.sh" "$data"
fi
out=$data/vmodel
mkdir -p "$out"
cd "$out"
hold=CHROMOSOME_Ib

# --- a key pair for sealing (bench only) ----------------------------------
if [ ! -s key.pem ]; then
  openssl genrsa -out key.pem 2048 2>/dev/null
  openssl rsa -in key.pem -pubout -out pub.pem 2>/dev/null
fi
export PELORATH_MODEL_KEY=$out/key.pem PELORATH_MODEL_CERT=$out/pub.pem

# --- two contigs, reads realigned, calls ----------------------------------
if [ ! -s calls.vcf.gz ]; then
  $py "$root/bench/vmodel/vmodel_training.py" split "$data/ref.fa" "$data/truth.vcf.gz" .
  bgzip -f truth.vcf && tabix -f -p vcf truth.vcf.gz
  bwa index ref.fa 2>/dev/null
  samtools collate -u -O "$data/reads.bam" | samtools fastq -1 r1.fq -2 r2.fq -0 /dev/null -s /dev/null -n - 2>/dev/null
  bwa mem -t "$threads" -K 100000000 -v 1 \
    -R '@RG\tID:sim\tSM:SAMPLE1\tLB:lib1\tPL:ILLUMINA\tPU:sim.1' ref.fa r1.fq r2.fq 2>/dev/null |
    samtools sort --no-PG -@ "$threads" -m 1G -o reads.bam -
  samtools index reads.bam
  rm -f r1.fq r2.fq
  # shellcheck disable=SC2086
  "$driver" -t "$threads" -r ref.fa -i reads.bam --algo Devivazuzo ${CALL_ARGS:-} calls.vcf.gz 2>devivazuzo.log
fi
$py "$root/bench/vmodel/vmodel_training.py" label calls.vcf.gz truth.vcf.gz .
for f in truth2 labelled; do bgzip -f $f.vcf && tabix -f -p vcf $f.vcf.gz; done
echo '{"model_ID":"","algo_name":"Devivazuzo","algo_param":"","model_version":20220301}' > stencil.json
"$build/bench/bench_vmodel" seal stencil.json stencil.model
"$build/bench/bench_vmodel" lists > lists.txt
"$build/bench/bench_vmodel" features calls.vcf.gz --mirror -o features.csv 2>/dev/null
echo "{\"num_trees\": $iters, \"early_stopping_round\": 50}" > hyper.json

vazo() { # THREADS OUT [args...]
  local t=$1 o=$2
  shift 2
  "$driver" -t "$t" -r ref.fa --algo VAZOvazaDiroz -h hyper.json -m stencil.model --holdout $hold "$@" "$o" 2>"$o.log"
}

echo "== labels and data sets against the independent labelling (--out_mat 1)"
vazo "$threads" m_truth.model --out_mat 1 -v calls.vcf.gz -t truth2.vcf.gz
$py "$root/bench/vmodel/vmodel_training.py" check labels.tsv features.csv lists.txt $hold m_truth.model mirror
vazo "$threads" m_label.model --out_mat 1 -v labelled.vcf.gz
echo "-- the same calls labelled by INFO LABEL"
$py "$root/bench/vmodel/vmodel_training.py" check labels.tsv features.csv lists.txt $hold m_label.model plain

echo "== thread counts and shard sizes"
vazo 1 m_t1.model --out_mat 1 -v calls.vcf.gz -t truth2.vcf.gz
same=yes
for s in SNP INDEL; do for d in train valid test; do for w in "" .weight; do
  cmp -s "m_t1.model.$s.$d$w" "m_truth.model.$s.$d$w" || same=no
done; done; done
echo "matrix and weight files at -t 1 and -t $threads byte-identical: $same"
"$driver" -t "$threads" --traverse_param 10000/1000 -r ref.fa --algo VAZOvazaDiroz -h hyper.json -m stencil.model \
  --holdout $hold --out_mat 1 -v calls.vcf.gz -t truth2.vcf.gz m_small.model 2>m_small.model.log
echo -n "with --traverse_param 10000/1000: "
$py "$root/bench/vmodel/vmodel_training.py" diffrows m_truth.model m_small.model

echo "== trained model (--out_mat 0)"
vazo 1 model_t1.model -v calls.vcf.gz -t truth2.vcf.gz
vazo "$threads" model.model -v calls.vcf.gz -t truth2.vcf.gz
grep -h "model trained" model.model.log | sed 's/.*VAZOvazaDiroz: /  /'
"$build/bench/bench_vmodel" unseal model.model > model.json
"$build/bench/bench_vmodel" unseal model_t1.model > model_t1.json
cmp -s model.json model_t1.json && echo "model text at -t 1 and -t $threads: byte-identical" ||
  echo "model text at -t 1 and -t $threads: DIFFERS"
"$driver" -t "$threads" -r ref.fa --algo DNAModelApply -m model.model -v calls.vcf.gz applied.vcf.gz 2>apply.log
echo "holdout contig $hold, unfiltered calls:"
$py "$root/bench/vmodel/vmodel_training.py" f1 calls.vcf.gz truth.vcf.gz $hold | sed 's/^/  /'
echo "holdout contig $hold, PASS after DNAModelApply:"
$py "$root/bench/vmodel/vmodel_training.py" f1 applied.vcf.gz truth.vcf.gz $hold --pass | sed 's/^/  /'

echo "== validation multi_logloss on the same matrices, $iters iterations, SNP defaults"
catcols() { # SNP or INDEL: the 0-based positions of its categorical features
  awk -F, -v m="$1" '$1 == m' lists.txt | tr ',' '\n' | tail -n +2 |
    awk '$1 ~ /^(AC|DB|REF|ALT|REF_ALT_inter|AC_MLEAF_inter|RU|DB_present)$/ { printf "%s%d", s, NR - 1; s = "," }'
}
cats=$(catcols SNP)
"$build/bench/bench_gbdt_train" m_truth.model.SNP.train m_truth.model.SNP.valid --iters "$iters" --threads "$threads" \
  ${cats:+--cat "$cats"} > gbdt_ours.txt
# The interface ends training when an iteration can grow no tree beyond a
# stump (reported as finished); the library's Python loop goes on adding
# them, so it runs the number of iterations the interface kept.
done_iters=$(awk '$1 == "iterations" { print $2 }' gbdt_ours.txt)
$py "$root/bench/common/gbdt_train_xgb.py" m_truth.model.SNP.train m_truth.model.SNP.valid "$done_iters" "$threads" "$cats" 2019 > gbdt_lib.txt
a=$(awk '$1 == "valid_multi_logloss" { print $2 }' gbdt_ours.txt)
b=$(awk '$1 == "valid_multi_logloss" { print $2 }' gbdt_lib.txt)
echo "after $done_iters iterations: trainer interface $a, python3-xgboost $b, relative difference $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2e", (a - b) / b }')"

echo "== the converted models against the library's own probabilities, $iters iterations"
agree=yes
for m in SNP INDEL; do
  c=$(catcols $m)
  mkdir -p "gbdt_$m"
  "$build/bench/bench_gbdt_train" m_truth.model.$m.train m_truth.model.$m.valid --iters "$iters" --threads "$threads" \
    ${c:+--cat "$c"} --out "gbdt_$m" > "gbdt_$m.txt"
  d=$(awk '$1 == "max_prob_difference" { print $2 }' "gbdt_$m.txt")
  n=$(awk '$1 == "iterations" { print $2 }' "gbdt_$m.txt")
  ok=$(awk -v d="$d" 'BEGIN { print (d <= 1e-6 ? "yes" : "NO") }')
  [ "$ok" = yes ] || agree=no
  echo "$m: $n iterations, categorical columns ${c:-none}, $(wc -l < m_truth.model.$m.valid) validation rows x 4 classes:" \
    "largest difference $d, within 1e-6: $ok"
done
if [ "$runs" -eq 0 ]; then
  echo "wall times skipped (RUNS 0)"
  [ "$agree" = yes ]
  exit
fi

echo "== wall times, median of $runs, taken in turns"
# The calls laid end to end TILE times on one long contig (and twice that),
# so that the passes take long enough to time.
$py - "$tile" <<'PY'
import sys, pysam
tile = int(sys.argv[1])
fa = pysam.FastaFile("ref.fa")
seqs = [fa.fetch(n) for n in fa.references]
length = sum(len(s) for s in seqs)
for copies, name in ((tile, "big"), (2 * tile, "big2")):
    with open(name + ".fa", "w") as f:
        f.write(">T\n")
        s = "".join(seqs) * copies
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
    pysam.faidx(name + ".fa")
    for src, dst in (("calls.vcf.gz", name + ".vcf"), ("truth2.vcf.gz", name + "_truth.vcf")):
        vf = pysam.VariantFile(src)
        head = [l for l in str(vf.header).splitlines() if not l.startswith("##contig")]
        off = {n: sum(len(s) for s in seqs[:i]) for i, n in enumerate(fa.references)}
        with open(dst, "w") as f:
            f.write(head[0] + "\n##contig=<ID=T,length=%d>\n" % (length * copies) + "\n".join(head[1:]) + "\n")
            recs = [str(r).rstrip("\n").split("\t") for r in vf]
            for c in range(copies):
                for cols in recs:
                    f.write("\t".join(["T", str(int(cols[1]) + off[cols[0]] + c * length)] + cols[2:]) + "\n")
PY
for n in big big2; do for f in $n $n\_truth; do bgzip -f $f.vcf && tabix -f -p vcf $f.vcf.gz; done; done
calls1=$(zcat big.vcf.gz | grep -vc '^#'); calls2=$(zcat big2.vcf.gz | grep -vc '^#')
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
wall() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'; }
: > t_label; : > t_label2; : > t_apply
for ((i = 0; i < runs; i++)); do
  wall "$driver" -t "$threads" -r big.fa --algo VAZOvazaDiroz -h hyper.json -m stencil.model --out_mat 1 \
    -v big.vcf.gz -t big_truth.vcf.gz tm1.model >> t_label
  wall "$driver" -t "$threads" -r big.fa --algo DNAModelApply -m model.model -v big.vcf.gz tapplied.vcf.gz >> t_apply
  wall "$driver" -t "$threads" -r big2.fa --algo VAZOvazaDiroz -h hyper.json -m stencil.model --out_mat 1 \
    -v big2.vcf.gz -t big2_truth.vcf.gz tm2.model >> t_label2
done
l1=$(median < t_label); l2=$(median < t_label2); ap=$(median < t_apply)
echo "labelling pass (--out_mat 1, -t $threads), $calls1 calls: $l1 s; DNAModelApply on the same calls: $ap s; ratio $(awk -v a="$l1" -v b="$ap" 'BEGIN { printf "%.3f", a / b }')"
echo "labelling pass, $calls2 calls: $l2 s; ratio to $calls1 calls $(awk -v a="$l2" -v b="$l1" 'BEGIN { printf "%.3f", a / b }')"
: > t_ours; : > t_lib
for ((i = 0; i < runs; i++)); do
  "$build/bench/bench_gbdt_train" tm1.model.SNP.train tm1.model.SNP.valid --iters "$iters" --threads "$threads" \
    ${cats:+--cat "$cats"} | awk '$1 == "train_seconds" { print $2 }' >> t_ours
  $py "$root/bench/common/gbdt_train_xgb.py" tm1.model.SNP.train tm1.model.SNP.valid "$iters" "$threads" "$cats" 2019 |
    awk '$1 == "train_seconds" { print $2 }' >> t_lib
done
o=$(median < t_ours); p=$(median < t_lib)
echo "training $iters iterations on $(wc -l < tm1.model.SNP.train) SNP rows: trainer interface $o s, python3-xgboost $p s, ratio $(awk -v a="$o" -v b="$p" 'BEGIN { printf "%.3f", a / b }')"
rm -f tm1.model.* tm2.model.* tapplied.vcf.gz*
[ "$agree" = yes ]
