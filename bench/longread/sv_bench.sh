#!/usr/bin/env bash
# Long-read SV bench.
#
#   bash bench/longread/sv_bench.sh collect|cluster|train|polish|window|call [WORK_DIR]     (default build/lrbench)
#
# collect: the collect stage (--stage 0) on the sets of make_sv_set.sh, CLR
# and HiFi reads side by side, each run under GNU time -v: -t 8 against
# sniffles --threads 8 calling the whole set, -t 8 against -t 1, CONTIGS=8
# against CONTIGS=4 (time and peak memory); then the checks of
# signatures_check.py (signatures and alignments byte for byte, every
# coverage bin, planted events with signatures) and the same bytes at twelve
# --traverse_param values. Sets are made once and kept in WORK_DIR (made again
# when their read names predate the digest prefix of make_sv_set.sh).
#
# cluster: stage 0 then stage 1 (the candidate file) on the same sets, side
# by side in one run: stage 0 + 1 at -t 8 against sniffles --threads 8,
# stage 1 at -t 8 against -t 1, CONTIGS=8 against CONTIGS=4 (time, peak
# memory); the candidates scored against the truth (sv_score.py, with the
# recall of sniffles and cuteSV beside them), every depth checked against a
# bedtools count, the same candidate bytes at -t 1, -t 8 and the twelve
# --traverse_param values; and the repeat stress: 20,000 signatures at one
# locus clustered by the driver and by bench_lr_cluster (pruned against full
# pair enumeration).
#
# train: the candidate model. Set A (the sets above) trains, set B (the same
# sizes made with SEED=20262) tests; both with DECOYS (default 40) decoy
# events per Mb, in WORK_DIR/<kind>4_d40 and <kind>4_b_d40, at least 50
# negative rows in each set's tables. Stages 0, 1 and
# 99 on each set (tables in WORK_DIR/train/<set>, the same bytes at -t 1
# and -t 8); stage 98 on A's tables (bench/longread/train.json) at -t 8
# against xgboost's xgb.train with the mapped parameters and the same rounds,
# side by side, sklearn's time beside them, and at -t 1 (the same model
# document); the saved trees score B's rows as bench/common/gbdt_oracle.py
# does, to the last bit; test error on B against sklearn's
# HistGradientBoostingClassifier and the majority class; the keep and drop
# rates on B's candidates and the time of applying the model. Model keys
# come from PELORATH_MODEL_KEY/CERT, or a pair is made in WORK_DIR/train.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
what=${1:-}
case "$what" in collect | cluster | train | polish | window | call | groupmode) ;; *) echo "usage: sv_bench.sh collect|cluster|train|polish|window|call|groupmode [WORK_DIR]" >&2; exit 2 ;; esac
work=${2:-$root/build/lrbench}

# DIR holds a set of the current make_sv_set.sh. Sets made before read names
# led with a digest (every h1_ read first) bias ties broken by name order: remade.
have_set() {
  [ -s "$1/reads.bam.bai" ] && samtools head -h 0 -n 1 "$1/reads.bam" 2>/dev/null | grep -Eq '^[0-9a-f]{8}_h[123]_'
}

# polish: the read clips and consensus polishing of the calling windows
# (bench_longread) on the CONTIGS=4 sets of both read kinds: the clips of
# every planted SV's window against clips_check.py's pysam computation,
# polish --passes 5 against spoa on the same clips (identity to the true
# haplotype per pass, time side by side, -t 1 against -t THREADS with the
# same bytes), and the k-mer matching at compound heterozygous insertions.
if [ "$what" = polish ]; then
  tool=${BENCH_LONGREAD:-$root/build/bench/bench_longread}
  threads=${THREADS:-8}
  [ -x "$tool" ] || { echo "build bench_longread first (ninja -C build bench_longread)" >&2; exit 1; }
  command -v spoa >/dev/null || { echo "missing tool: spoa (run scripts/setup.sh --bench)" >&2; exit 1; }
  mkdir -p "$work"
  echo "machine: $(nproc) cores; load $(uptime | sed 's/.*load average: //')"
  status=0
  for kind in clr hifi; do
    d=$work/${kind}4
    have_set "$d" || READS=$kind CONTIGS=4 bash "$root/bench/longread/make_sv_set.sh" "$d"
    min=0.985
    [ "$kind" = hifi ] && min=0.998
    echo "== $kind: clips"
    /usr/bin/python3 "$root/bench/longread/clips_check.py" "$tool" "$d" -t "$threads" || status=1
    echo "== $kind: polishing"
    /usr/bin/python3 "$root/bench/longread/polish_check.py" "$tool" "$d" -t "$threads" --min-identity "$min" || status=1
    echo "== $kind: k-mer matching"
    /usr/bin/python3 "$root/bench/longread/kmer_check.py" "$tool" "$d" || status=1
  done
  exit $status
fi
# window: calling from read bases (bench_longread window) over every planted
# SV's window of the CONTIGS=4 sets of both read kinds, side by side in one
# run: -t THREADS against cuteSV --threads THREADS calling the whole set,
# and against -t 1 (the same lines and the same haplotype BAM records); the
# calls scored by sv_score.py windows (recall by class, compound sites,
# heterozygous support, insertion identity beside sniffles and cuteSV),
# group modes 1 and 2 beside; the haplotype BAM through samtools quickcheck
# and index; the single-candidate routes (route_check.py) when the set has
# the cluster stage's cand.txt. Standard error of each run gives the
# Smith-Waterman share of CPU time and its cells per second by window size.
if [ "$what" = window ]; then
  tool=${BENCH_LONGREAD:-$root/build/bench/bench_longread}
  threads=${THREADS:-8}
  py=/usr/bin/python3
  [ -x "$tool" ] || { echo "build bench_longread first (ninja -C build bench_longread)" >&2; exit 1; }
  for t in cuteSV samtools /usr/bin/time; do
    command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup.sh --bench)" >&2; exit 1; }
  done
  mkdir -p "$work"
  echo "machine: $(nproc) cores; load $(uptime | sed 's/.*load average: //')"
  status=0
  wall() { /usr/bin/time -f %e -o "$1" "${@:2}"; }
  for kind in clr hifi; do
    d=$work/${kind}4
    have_set "$d" || READS=$kind CONTIGS=4 bash "$root/bench/longread/make_sv_set.sh" "$d"
    min=0.985
    [ "$kind" = hifi ] && min=0.998
    $py "$root/bench/longread/sv_score.py" regions "$d/truth.vcf.gz" >"$d/windows.txt"
    mapfile -t regions <"$d/windows.txt"
    echo "== $kind: ${#regions[@]} windows"
    wall "$d/wN.time" "$tool" window -r "$d/ref.fa" -i "$d/reads.bam" --group_mode 0 -t "$threads" \
      --bam_output "$d/hapN.bam" "${regions[@]}" >"$d/callsN.txt" 2>"$d/wN.log" || status=1
    rm -rf "$d/cutesv_work" && mkdir -p "$d/cutesv_work"
    wall "$d/cutesv.time" cuteSV --threads "$threads" "$d/reads.bam" "$d/ref.fa" "$d/cutesv.vcf" "$d/cutesv_work" \
      >"$d/cutesv.log" 2>&1 || status=1
    wall "$d/w1.time" "$tool" window -r "$d/ref.fa" -i "$d/reads.bam" --group_mode 0 -t 1 \
      --bam_output "$d/hap1.bam" "${regions[@]}" >"$d/calls1.txt" 2>"$d/w1.log" || status=1
    printf '  window -t %s: %ss   cuteSV --threads %s: %ss   window -t 1: %ss\n' "$threads" "$(cat "$d/wN.time")" \
      "$threads" "$(cat "$d/cutesv.time")" "$(cat "$d/w1.time")"
    cmp -s "$d/calls1.txt" "$d/callsN.txt" && echo "  calls identical at -t 1 and -t $threads" ||
      { echo "  calls DIFFER between -t 1 and -t $threads"; status=1; }
    samtools quickcheck "$d/hapN.bam" && samtools index "$d/hapN.bam" && echo "  haplotype BAM: quickcheck and index pass" ||
      { echo "  haplotype BAM fails quickcheck or index"; status=1; }
    cmp -s <(samtools view "$d/hap1.bam") <(samtools view "$d/hapN.bam") && echo "  haplotype records identical" ||
      { echo "  haplotype records DIFFER"; status=1; }
    sed -n '/^window\t/,$p' "$d/wN.log" | sed 's/^/  /'
    vcfs=(--vcf "cuteSV=$d/cutesv.vcf")
    [ -s "$d/sniffles.vcf" ] && vcfs+=(--vcf "sniffles=$d/sniffles.vcf")
    $py "$root/bench/longread/sv_score.py" windows "$d/truth.vcf.gz" "$d/callsN.txt" "${vcfs[@]}" \
      --min-identity "$min" | sed 's/^/  /' || status=1
    for g in 1 2; do
      "$tool" window -r "$d/ref.fa" -i "$d/reads.bam" --group_mode $g -t "$threads" "${regions[@]}" \
        >"$d/calls_g$g.txt" 2>/dev/null || status=1
      echo "  group_mode $g: $($py "$root/bench/longread/sv_score.py" windows "$d/truth.vcf.gz" "$d/calls_g$g.txt" |
        grep '^all')"
    done
    if [ -s "$d/cand.txt" ]; then
      $py "$root/bench/longread/route_check.py" "$tool" "$d" "$d/cand.txt" -t "$threads" 2>/dev/null |
        sed 's/^/  /' || status=1
    else
      echo "  no $d/cand.txt (sv_bench.sh cluster makes it): routes skipped"
    fi
  done
  exit $status
fi
driver=${DRIVER:-$root/build/driver}
check="/usr/bin/python3 $root/bench/longread/signatures_check.py"
[ -x "$driver" ] || { echo "build the driver first (ninja -C build driver)" >&2; exit 1; }
for tool in sniffles /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh --bench)" >&2; exit 1; }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)

# "wall_seconds peak_kb" of a command run under GNU time -v.
timed() {
  local log=$1
  shift
  /usr/bin/time -v "$@" >"$log" 2>&1 || { tail -5 "$log" >&2; return 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
              /Maximum resident set size/ { kb = $2 } END { printf("%.2f %d\n", s, kb) }' "$log"
}

# Model keys from PELORATH_MODEL_KEY/CERT, or a pair made once in DIR.
model_keys() {
  if [ -z "${PELORATH_MODEL_KEY:-}" ] || [ -z "${PELORATH_MODEL_CERT:-}" ]; then
    [ -s "$1/key.pem" ] || { openssl genrsa -out "$1/key.pem" 2048 2>/dev/null &&
      openssl rsa -in "$1/key.pem" -pubout -out "$1/cert.pem" 2>/dev/null; }
    export PELORATH_MODEL_KEY=$1/key.pem PELORATH_MODEL_CERT=$1/cert.pem
  fi
}

# groupmode: on set B of both read kinds (WORK_DIR/<kind>4_b), stage -1
# with keep-all models of group mode 0, 1 and 2 and one naming no group mode
# (the call stage then takes it from the reads), scored by sv_score.py vcf
# (F1, recall and genotype concordance by class) beside sniffles; the
# default must be within 0.01 F1 of the best mode. Then the default run
# again on the same alignments with the reads' hex prefix removed (every
# haplotype-1 read first in name order): the same records.
if [ "$what" = groupmode ]; then
  driver=${DRIVER:-$root/build/driver}
  threads=${THREADS:-8}
  py=/usr/bin/python3
  gw=$work/groupmode
  mkdir -p "$gw"
  model_keys "$gw"
  echo "machine: $(nproc) cores; load $(uptime | sed 's/.*load average: //')"
  status=0
  for kind in clr hifi; do
    d=$work/${kind}4_b
    have_set "$d" || SEED=20262 READS=$kind CONTIGS=4 bash "$root/bench/longread/make_sv_set.sh" "$d"
    o=$gw/$kind
    mkdir -p "$o"
    echo "== $kind"
    best=0
    for g in 0 1 2 default; do
      opt=''
      [ "$g" = default ] || opt=", \"other_options\": {\"group_mode\": \"$g\"}"
      printf '{"model_id": "keep_%s", "train_data": "", "valid_data": ""%s}\n' "$g" "$opt" >"$o/g$g.json"
      "$driver" -r "$d/ref.fa" --algo DiveZadaRE --train_param "$o/g$g.json" "$o/g$g.model" >/dev/null 2>&1
      "$driver" -t "$threads" -r "$d/ref.fa" -i "$d/reads.bam" --algo DiveZadaRE --model "$o/g$g.model" \
        "$o/g$g.vcf.gz" 2>"$o/g$g.log" || { echo "  group mode $g failed" >&2; status=1; continue; }
      $py "$root/bench/longread/sv_score.py" vcf "$d/truth.vcf.gz" "$o/g$g.vcf.gz" >"$o/g$g.score"
      f1=$(awk '/^calls/ { print $NF }' "$o/g$g.score")
      echo "  group mode $g: $(grep '^calls\|^genotype' "$o/g$g.score" | tr '\n' ' ')$(grep -o 'group_mode [0-9] from the reads: [0-9.]*' "$o/g$g.log")"
      if [ "$g" = default ]; then
        awk -v a="$f1" -v b="$best" 'BEGIN { exit !(a >= b - 0.01) }' ||
          { echo "  the default is more than 0.01 F1 below the best mode ($best)" >&2; status=1; }
      else
        best=$(awk -v a="$f1" -v b="$best" 'BEGIN { print (a > b ? a : b) }')
      fi
    done
    [ -s "$o/sniffles.vcf" ] || sniffles --threads "$threads" --input "$d/reads.bam" --reference "$d/ref.fa" \
      --vcf "$o/sniffles.vcf" >"$o/sniffles.log" 2>&1
    echo "  sniffles: $($py "$root/bench/longread/sv_score.py" vcf "$d/truth.vcf.gz" "$o/sniffles.vcf" |
      grep '^calls\|^genotype' | tr '\n' ' ')"
    echo "  by class (default):"
    grep -v '^calls\|^genotype\|^false\|^miss' "$o/gdefault.score" | sed 's/^/    /'
    samtools view -h "$d/reads.bam" | sed -E 's/^[0-9a-f]{8}_(h[12]_)/\1/' |
      samtools sort -@ 2 -o "$o/plain.bam" - 2>/dev/null && samtools index "$o/plain.bam"
    "$driver" -t "$threads" -r "$d/ref.fa" -i "$o/plain.bam" --algo DiveZadaRE --model "$o/gdefault.model" \
      "$o/plain.vcf.gz" 2>"$o/plain.log"
    cmp -s <(bcftools view -H "$o/gdefault.vcf.gz") <(bcftools view -H "$o/plain.vcf.gz") &&
      echo "  renamed reads: the same records" || { echo "  renamed reads: the records differ" >&2; status=1; }
  done
  exit $status
fi

# call: the whole algo on set B of both read kinds (WORK_DIR/<kind>4_b, as
# train makes it), side by side in one run, each under GNU time -v: stage -1
# at -t THREADS with the model trained on set A's tables (WORK_DIR/train/
# <kind>4, from train; other_options group_mode GROUP_MODE when set, else
# none, so that the call stage takes it from the reads as a user's run does) and
# with a dummy model, sniffles --threads THREADS and cuteSV --threads THREADS
# --genotype; every VCF scored by sv_score.py vcf (F1, genotype concordance,
# insertion identity, false calls and misses by class, ours also by cause:
# filtered candidates, model drops, pairs, compound sites, tandem
# duplications, copies, others); our VCF through
# bcftools view (no warning) and norm --check-ref, tabix region queries
# against a scan, the same records and haplotype BAM at -t 1, and the share
# of each stage from the log. CONTIGS=8 (WORK_DIR/<kind>8, made when
# missing) against CONTIGS=4 for time and memory.
if [ "$what" = call ]; then
  driver=${DRIVER:-$root/build/driver}
  threads=${THREADS:-8}
  py=/usr/bin/python3
  for t in sniffles cuteSV bcftools tabix samtools /usr/bin/time; do
    command -v "$t" >/dev/null || { echo "missing tool: $t (run scripts/setup.sh --bench)" >&2; exit 1; }
  done
  cw=$work/call
  mkdir -p "$cw"
  if [ -z "${PELORATH_MODEL_KEY:-}" ] || [ -z "${PELORATH_MODEL_CERT:-}" ]; then
    export PELORATH_MODEL_KEY=$work/train/key.pem PELORATH_MODEL_CERT=$work/train/cert.pem
  fi
  tables() { echo "$work/train/clr4/cand.txt_$1.csv,$work/train/hifi4/cand.txt_$1.csv"; }
  [ -s "$work/train/clr4/cand.txt_train.csv" ] || { echo "run sv_bench.sh train first" >&2; exit 1; }
  gm=''
  [ -n "${GROUP_MODE:-}" ] && gm=", \"other_options\": {\"group_mode\": \"$GROUP_MODE\"}"
  printf '{"model_id": "lr_bench", "train_data": "%s", "valid_data": "%s", "hyper_param": {"num_trees": "500", "early_stopping_round": "50"}%s}\n' \
    "$(tables train)" "$(tables valid)" "$gm" >"$cw/train.json"
  printf '{"model_id": "dummy", "train_data": "", "valid_data": ""%s}\n' "$gm" >"$cw/dummy.json"
  "$driver" -r "$work/clr4_b/ref.fa" --algo DiveZadaRE --train_param "$cw/train.json" "$cw/sv.model" >"$cw/t98.log" 2>&1
  "$driver" -r "$work/clr4_b/ref.fa" --algo DiveZadaRE --train_param "$cw/dummy.json" "$cw/dummy.model" >"$cw/d98.log" 2>&1
  echo "machine: $(nproc) cores; load $(uptime | sed 's/.*load average: //')"
  status=0
  for kind in clr hifi; do
    d=$work/${kind}4_b
    o=$cw/$kind
    mkdir -p "$o"
    id="--identity"
    echo "== $kind"
    run() { # name threads model [extra...]
      timed "$o/$1.log" "$driver" -t "$2" -r "$d/ref.fa" -i "$d/reads.bam" --algo DiveZadaRE --model "$3" \
        "${@:4}" "$o/$1.vcf.gz"
    }
    read -r w8 m8 < <(run ours "$threads" "$cw/sv.model" --bam_output "$o/hap8.bam" --candidate "$o/ours.cand") ||
      status=1
    read -r wd md < <(run dummy "$threads" "$cw/dummy.model") || status=1
    read -r ws ms < <(timed "$o/sniffles.log" sniffles --threads "$threads" --input "$d/reads.bam" \
      --reference "$d/ref.fa" --vcf "$o/sniffles.vcf") || status=1
    rm -rf "$o/cutesv_work" && mkdir -p "$o/cutesv_work"
    read -r wc mc < <(timed "$o/cutesv.log" cuteSV --threads "$threads" --genotype "$d/reads.bam" "$d/ref.fa" \
      "$o/cutesv.vcf" "$o/cutesv_work") || status=1
    read -r w1 m1 < <(run one 1 "$cw/sv.model" --bam_output "$o/hap1.bam") || status=1
    printf '  wall/peak KB: ours -t %s %s/%s; dummy %s/%s; sniffles %s/%s; cuteSV %s/%s; ours -t 1 %s/%s\n' \
      "$threads" "$w8" "$m8" "$wd" "$md" "$ws" "$ms" "$wc" "$mc" "$w1" "$m1"
    awk -v a="$w8" -v b="$wc" -v c="$w1" 'BEGIN { printf("  ours/cuteSV %.2f (target <= 4); -t 1 / -t %s %.2f (target >= 5)\n", a / b, "'"$threads"'", c / a) }'
    for name in ours dummy sniffles cutesv; do
      f=$o/$name.vcf.gz
      [ -s "$f" ] || f=$o/$name.vcf
      echo "-- $name"
      $py "$root/bench/longread/sv_score.py" vcf "$d/truth.vcf.gz" "$f" $id | grep -v '^false\|^miss' | tail -3
    done
    # Causes: the candidates of the set called (stages 0 and 1 make the
    # same ones as the call; train's set B carries decoy reads besides) and
    # those the model kept.
    "$driver" -t "$threads" -r "$d/ref.fa" -i "$d/reads.bam" --algo DiveZadaRE --stage 0 --signature "$o/sig.txt" \
      "$o/s0.vcf.gz" 2>"$o/s0.log" || status=1
    "$driver" -t "$threads" -r "$d/ref.fa" --algo DiveZadaRE --stage 1 --signature "$o/sig.txt" --candidate \
      "$o/cand.txt" "$o/s1.vcf.gz" 2>"$o/s1.log" || status=1
    $py "$root/bench/longread/sv_score.py" vcf "$d/truth.vcf.gz" "$o/ours.vcf.gz" --candidates \
      "$o/cand.txt" --kept "$o/ours.cand.apply" >"$o/ours.score"
    grep '^false\|^miss' "$o/ours.score" | sed 's/^/  /'
    # Stage shares from the log's lines.
    grep -E 'Parsed reads|Cluster .* signatures|Filtering candidates|Calling candidates|Total .* Clusters' "$o/ours.log" | sed 's/^/  log: /'
    # A valid, indexed VCF.
    bcftools view "$o/ours.vcf.gz" 2>&1 >/dev/null | grep -q . && { echo "  bcftools view warns" >&2; status=1; }
    bcftools norm --check-ref e -f "$d/ref.fa" "$o/ours.vcf.gz" -o /dev/null 2>"$o/norm.log" ||
      { echo "  norm --check-ref failed" >&2; status=1; }
    $py - "$o/ours.vcf.gz" <<'PY' || status=1
import subprocess, sys, gzip, random
vcf = sys.argv[1]
recs = []
for line in gzip.open(vcf, "rt"):
    if line.startswith("#"):
        continue
    c = line.split("\t")
    end = int([x for x in c[7].split(";") if x.startswith("END=")][0][4:])
    recs.append((c[0], int(c[1]), max(end, int(c[1]) + len(c[3]) - 1), line))
random.seed(1)
bad = 0
for k in range(300):
    r = random.choice(recs)
    lo = max(1, r[1] - random.randint(0, 3000))
    hi = lo + random.randint(0, 6000)
    want = [x[3] for x in recs if x[0] == r[0] and x[1] <= hi and x[2] >= lo]
    got = subprocess.run(["tabix", vcf, "%s:%d-%d" % (r[0], lo, hi)], capture_output=True, text=True).stdout
    if got != "".join(want):
        bad += 1
print("  tabix: 300 region queries, %d differ from a scan" % bad)
sys.exit(1 if bad else 0)
PY
    cmp -s <(zcat "$o/ours.vcf.gz" | grep -v '^##PelorathCommandLine') <(zcat "$o/one.vcf.gz" | grep -v '^##PelorathCommandLine') &&
      echo "  VCF: the same at -t 1 and -t $threads" || { echo "  VCF differs at -t 1 and -t $threads" >&2; status=1; }
    cmp -s <(samtools view "$o/hap8.bam") <(samtools view "$o/hap1.bam") &&
      echo "  haplotype BAM: the same records at -t 1 and -t $threads" || { echo "  haplotype BAM differs" >&2; status=1; }
    samtools quickcheck "$o/hap8.bam" || status=1
    d8=$work/${kind}8
    have_set "$d8" || READS=$kind CONTIGS=8 bash "$root/bench/longread/make_sv_set.sh" "$d8"
    read -r w88 m88 < <(timed "$o/c8.log" "$driver" -t "$threads" -r "$d8/ref.fa" -i "$d8/reads.bam" --algo DiveZadaRE \
      --model "$cw/sv.model" "$o/c8.vcf.gz") || status=1
    awk -v a="$w88" -v b="$w8" -v c="$m88" -v e="$m8" 'BEGIN { printf("  CONTIGS=8 / 4: time %.2f, memory %.2f (target <= 2.2)\n", a / b, c / e) }'
  done
  exit $status
fi

if [ "$what" = train ]; then
  model_tool=$(dirname "$driver")/bench/bench_lr_model
  [ -x "$model_tool" ] || model_tool=$root/build/bench/bench_lr_model
  [ -x "$model_tool" ] || { echo "build bench_lr_model first (ninja -C build bench_lr_model)" >&2; exit 1; }
  py=/usr/bin/python3
  cmp_py="$py $root/bench/longread/model_compare.py"
  tw=$work/train
  mkdir -p "$tw"
  model_keys "$tw"
  echo "machine: $(nproc) cores; load $(uptime | sed 's/.*load average: //')"
  status=0
  # The training sets carry decoys (make_sv_set.sh DECOYS): low-fraction
  # events no truth record names, so that the tables hold enough negative
  # rows for a model to learn from (without them only 13-19 candidates match
  # no truth SV, and the model keeps every candidate).
  decoys=${DECOYS:-40}
  for kind in clr hifi; do
    for set in "$kind"4 "$kind"4_b; do
      d=$work/${set}_d$decoys
      seed=20261
      [ "$set" = "${kind}4_b" ] && seed=20262
      { have_set "$d" && { [ "$decoys" = 0 ] || [ -s "$d/decoy.bed" ]; }; } ||
        DECOYS=$decoys SEED=$seed READS=$kind CONTIGS=4 bash "$root/bench/longread/make_sv_set.sh" "$d"
      o=$tw/$set
      mkdir -p "$o"
      "$driver" -t 8 -r "$d/ref.fa" -i "$d/reads.bam" --algo DiveZadaRE --stage 0 --signature "$o/sig.txt" \
        "$o/out.vcf.gz" 2>"$o/c0.log"
      "$driver" -t 8 -r "$d/ref.fa" --algo DiveZadaRE --stage 1 --signature "$o/sig.txt" --candidate "$o/cand.txt" \
        "$o/out.vcf.gz" 2>"$o/c1.log"
      for t in 1 8; do
        "$driver" -t $t -r "$d/ref.fa" --algo DiveZadaRE --stage 99 --candidate "$o/cand.txt" \
          --truth_bed "$d/truth.bed" --truth_vcf "$d/truth.vcf.gz" "$o/out.vcf.gz" 2>"$o/c99.log"
        cat "$o"/cand.txt_{all,train,valid,test}.csv >"$o/tables.t$t"
      done
      cmp -s "$o/tables.t1" "$o/tables.t8" || { echo "$set: the tables differ at -t 1 and -t 8" >&2; status=1; }
      printf '%-8s tables: %s\n' "$set" "$(cut -d, -f1 "$o/cand.txt_all.csv" | sed 1d | sort | uniq -c |
        awk '{ printf("flag %s %s; ", $2, $1) }')"
      negatives=$(cut -d, -f1 "$o/cand.txt_all.csv" | grep -c '^1$' || true)
      [ "$negatives" -ge 50 ] || { echo "$set: $negatives negative rows, fewer than 50" >&2; status=1; }
    done
  done
  cp "$root/bench/longread/train.json" "$tw/train.json"
  cd "$tw"
  rounds=$($py -c 'import json; print(json.load(open("train.json"))["hyper_param"]["num_trees"])')
  read -r w8 m8 < <(timed t98_8.log "$driver" -t 8 -r "$work/clr4_d$decoys/ref.fa" --algo DiveZadaRE --train_param train.json sv8.model)
  xw=$($cmp_py xgb train.json 8 "$rounds" | awk '{ print $2 }')
  read -r w1 m1 < <(timed t98_1.log "$driver" -t 1 -r "$work/clr4_d$decoys/ref.fa" --algo DiveZadaRE --train_param train.json sv1.model)
  # One thread: on tables this small sklearn's OpenMP workers mostly wait for
  # each other, and on a busy machine 8 of them took 40 times as long.
  sk=$(OMP_NUM_THREADS=1 $cmp_py sklearn train.json clr4_b/cand.txt_all.csv hifi4_b/cand.txt_all.csv)
  printf 'stage 98 -t 8 %.2f s, xgb.train %s rounds %.2f s (ratio %.2f), stage 98 -t 1 %.2f s\n' "$w8" "$rounds" "$xw" \
    "$(awk -v a="$w8" -v b="$xw" 'BEGIN { print a / b }')" "$w1"
  awk -v a="$w8" -v b="$xw" 'BEGIN { exit !(a <= 1.5 * b) }' || { echo "stage 98 over 1.5x xgb.train" >&2; status=1; }
  grep "^Evaluate" t98_8.log | sed 's/^/  /'
  cmp -s <("$model_tool" body sv8.model) <("$model_tool" body sv1.model) && echo "model document: the same at -t 1 and -t 8" ||
    { echo "model documents differ at -t 1 and -t 8" >&2; status=1; }
  "$model_tool" trees sv8.model trees.txt
  "$model_tool" rows sv8.model rowsB.csv clr4_b/cand.txt_all.csv hifi4_b/cand.txt_all.csv
  "$model_tool" score sv8.model clr4_b/cand.txt_all.csv hifi4_b/cand.txt_all.csv >ours.txt
  $py "$root/bench/common/gbdt_oracle.py" trees.txt rowsB.csv >oracle.txt
  cmp -s ours.txt oracle.txt && echo "scores on B: identical to the oracle ($(wc -l <ours.txt) rows)" ||
    { echo "scores on B differ from the oracle" >&2; status=1; }
  echo "test on B: $("$model_tool" eval sv8.model clr4_b/cand.txt_all.csv hifi4_b/cand.txt_all.csv | tr '\n' ';')"
  echo "$sk"
  exit $status
fi

for kind in clr hifi; do
  for n in 4 8; do
    set_dir=$work/$kind$n
    have_set "$set_dir" || READS=$kind CONTIGS=$n bash "$root/bench/longread/make_sv_set.sh" "$set_dir"
  done
done

echo "machine: $(nproc) cores; load $(uptime | sed 's/.*load average: //')"
printf '%-5s %-26s %9s %10s\n' kind run wall_s peak_MiB
status=0
tps="1000000/1000 3000/700 7777/333 10000/1000 50000/777 123457/999 999999/1 4000000/10000 20000/2000 500000/5000
     2000000/100 64000/64"
if [ "$what" = cluster ]; then
  score="/usr/bin/python3 $root/bench/longread/sv_score.py"
  lrc=$(dirname "$driver")/bench/bench_lr_cluster
  [ -x "$lrc" ] || lrc=$root/build/bench/bench_lr_cluster
  for kind in clr hifi; do
    d4=$work/${kind}4
    d8=$work/${kind}8
    read -r a0 m0 < <(timed "$d4/c0.log" "$driver" -t 8 -r "$d4/ref.fa" -i "$d4/reads.bam" --algo DiveZadaRE --stage 0 \
      --signature "$d4/sig.txt" "$d4/out.vcf.gz")
    read -r a1 m1 < <(timed "$d4/c1.log" "$driver" -t 8 -r "$d4/ref.fa" --algo DiveZadaRE --stage 1 \
      --signature "$d4/sig.txt" --candidate "$d4/cand8.txt" "$d4/out.vcf.gz")
    read -r b1 n1 < <(timed "$d4/c1t1.log" "$driver" -t 1 -r "$d4/ref.fa" --algo DiveZadaRE --stage 1 \
      --signature "$d4/sig.txt" --candidate "$d4/cand1.txt" "$d4/out.vcf.gz")
    read -r e0 o0 < <(timed "$d8/c0.log" "$driver" -t 8 -r "$d8/ref.fa" -i "$d8/reads.bam" --algo DiveZadaRE --stage 0 \
      --signature "$d8/sig.txt" "$d8/out.vcf.gz")
    read -r e1 o1 < <(timed "$d8/c1.log" "$driver" -t 8 -r "$d8/ref.fa" --algo DiveZadaRE --stage 1 \
      --signature "$d8/sig.txt" --candidate "$d8/cand8.txt" "$d8/out.vcf.gz")
    read -r ws ms < <(timed "$d4/sniffles.log" sniffles --threads 8 -i "$d4/reads.bam" --reference "$d4/ref.fa" \
      -v "$d4/sniffles.vcf" --allow-overwrite)
    rm -rf "$d4/cutesv_work" && mkdir -p "$d4/cutesv_work"
    read -r wc mc < <(timed "$d4/cutesv.log" cuteSV -t 8 "$d4/reads.bam" "$d4/ref.fa" "$d4/cutesv.vcf" "$d4/cutesv_work")
    printf '%-5s %-26s %9s %10d\n' "$kind" "stage 0 -t 8" "$a0" $((m0 / 1024))
    printf '%-5s %-26s %9s %10d\n' "$kind" "stage 1 -t 8" "$a1" $((m1 / 1024))
    printf '%-5s %-26s %9s %10d\n' "$kind" "stage 1 -t 1" "$b1" $((n1 / 1024))
    printf '%-5s %-26s %9s %10d\n' "$kind" "stage 0 -t 8 CONTIGS=8" "$e0" $((o0 / 1024))
    printf '%-5s %-26s %9s %10d\n' "$kind" "stage 1 -t 8 CONTIGS=8" "$e1" $((o1 / 1024))
    printf '%-5s %-26s %9s %10d\n' "$kind" "sniffles --threads 8" "$ws" $((ms / 1024))
    printf '%-5s %-26s %9s %10d\n' "$kind" "cuteSV -t 8" "$wc" $((mc / 1024))
    awk -v a0="$a0" -v a1="$a1" -v b1="$b1" -v e0="$e0" -v e1="$e1" -v s="$ws" 'BEGIN {
      printf("      stage 0+1 / sniffles %.2f; stage 1 -t 1 / -t 8 %.2fx; CONTIGS 8/4 (stage 0+1) %.2fx\n",
             (a0 + a1) / s, b1 / a1, (e0 + e1) / (a0 + a1)) }'
    cmp -s "$d4/cand8.txt" "$d4/cand1.txt" || { echo "      -t 1 and -t 8 candidates differ" >&2; status=1; }
    "$driver" -t 8 -r "$d4/ref.fa" --algo DiveZadaRE --stage 1 --signature "$d4/sig.txt" --candidate "$d4/cand_again.txt" \
      "$d4/out.vcf.gz" 2>/dev/null
    cmp -s "$d4/cand8.txt" "$d4/cand_again.txt" || { echo "      a repeated run differs" >&2; status=1; }
    $check depths "$d4/reads.bam" "$d4/ref.fa.fai" "$d4/cand8.txt" | sed 's/^/      /' || status=1
    $score candidates "$d4/truth.vcf.gz" "$d4/cand8.txt" --vcf "sniffles=$d4/sniffles.vcf" \
      --vcf "cuteSV=$d4/cutesv.vcf" | sed 's/^/      /' || status=1
  done
  d4=$work/clr4
  same=0
  for tp in $tps; do
    "$driver" -t 8 --traverse_param "$tp" -r "$d4/ref.fa" -i "$d4/reads.bam" --algo DiveZadaRE --stage 0 \
      --signature "$d4/sigtp.txt" "$d4/out.vcf.gz" 2>/dev/null
    "$driver" -t 8 --traverse_param "$tp" -r "$d4/ref.fa" --algo DiveZadaRE --stage 1 --signature "$d4/sigtp.txt" \
      --candidate "$d4/candtp.txt" "$d4/out.vcf.gz" 2>/dev/null
    cmp -s "$d4/candtp.txt" "$d4/cand8.txt" || { echo "traverse_param $tp: candidates differ" >&2; same=1; }
  done
  [ $same = 0 ] && echo "twelve --traverse_param values: the same candidate bytes" || status=1
  # The repeat stress: one locus, 20,000 signatures.
  /usr/bin/python3 "$root/bench/longread/repeat_signatures.py" "$(cut -f1 "$d4/ref.fa.fai" | sed -n 1p)" \
    "$(cut -f1 "$d4/ref.fa.fai" | sed -n 2p)" 20000 >"$d4/repeat.txt"
  cp "$d4/sig.txt.cov" "$d4/repeat.txt.cov"
  read -r wr mr < <(timed "$d4/repeat.log" "$driver" -t 8 -r "$d4/ref.fa" --algo DiveZadaRE --stage 1 \
    --signature "$d4/repeat.txt" --candidate "$d4/repeat_cand.txt" "$d4/out.vcf.gz")
  printf '%-5s %-26s %9s %10d\n' clr "repeat stress stage 1 -t 8" "$wr" $((mr / 1024))
  awk -v w="$wr" 'BEGIN { exit !(w < 2) }' || { echo "repeat stress: not under 2 s" >&2; status=1; }
  if [ -x "$lrc" ]; then
    "$lrc" "$d4/ref.fa.fai" "$d4/repeat.txt" || status=1
  else
    echo "build bench_lr_cluster for the pruned/full comparison (ninja -C build bench_lr_cluster)" >&2
    status=1
  fi
  exit $status
fi
for kind in clr hifi; do
  d4=$work/${kind}4
  d8=$work/${kind}8
  read -r w8 m8 < <(timed "$d4/t8.log" "$driver" -t 8 -r "$d4/ref.fa" -i "$d4/reads.bam" --algo DiveZadaRE --stage 0 \
    --signature "$d4/sig8.txt" "$d4/out.vcf.gz")
  read -r w1 m1 < <(timed "$d4/t1.log" "$driver" -t 1 -r "$d4/ref.fa" -i "$d4/reads.bam" --algo DiveZadaRE --stage 0 \
    --signature "$d4/sig1.txt" "$d4/out.vcf.gz")
  read -r wb mb < <(timed "$d8/t8.log" "$driver" -t 8 -r "$d8/ref.fa" -i "$d8/reads.bam" --algo DiveZadaRE --stage 0 \
    --signature "$d8/sig8.txt" "$d8/out.vcf.gz")
  read -r ws ms < <(timed "$d4/sniffles.log" sniffles --threads 8 -i "$d4/reads.bam" --reference "$d4/ref.fa" \
    -v "$d4/sniffles.vcf" --allow-overwrite)
  printf '%-5s %-26s %9s %10d\n' "$kind" "stage 0 -t 8" "$w8" $((m8 / 1024))
  printf '%-5s %-26s %9s %10d\n' "$kind" "stage 0 -t 1" "$w1" $((m1 / 1024))
  printf '%-5s %-26s %9s %10d\n' "$kind" "stage 0 -t 8 CONTIGS=8" "$wb" $((mb / 1024))
  printf '%-5s %-26s %9s %10d\n' "$kind" "sniffles --threads 8" "$ws" $((ms / 1024))
  awk -v a="$w1" -v b="$w8" -v c="$wb" -v s="$ws" -v m4="$m8" -v m8="$mb" 'BEGIN {
    printf("      -t 1 / -t 8 %.2fx; CONTIGS 8/4 time %.2fx memory %.2fx; stage 0 / sniffles %.2f\n",
           a / b, c / b, m8 / m4, b / s) }'
  for d in "$d4" "$d8"; do
    for e in "" .align .cov; do
      cmp -s "$d/sig8.txt$e" "$d4/sig1.txt$e" 2>/dev/null || [ "$d" = "$d8" ] ||
        { echo "      -t 1 and -t 8 differ in sig$e" >&2; status=1; }
    done
  done
  $check sig "$d4/reads.bam" "$d4/ref.fa.fai" "$d4/sig8.txt" | sed 's/^/      /' || status=1
  $check cov "$d4/reads.bam" "$d4/ref.fa.fai" "$d4/sig8.txt.cov" | sed 's/^/      /' || status=1
  $check recall "$d4/truth.vcf.gz" "$d4/sig8.txt" | sed 's/^/      /' || status=1
done

# The same bytes at any window and shard size.
d4=$work/clr4
same=0
for tp in $tps; do
  "$driver" -t 8 --traverse_param "$tp" -r "$d4/ref.fa" -i "$d4/reads.bam" --algo DiveZadaRE --stage 0 \
    --signature "$d4/sigtp.txt" "$d4/out.vcf.gz" 2>/dev/null
  for e in "" .align .cov; do
    cmp -s "$d4/sigtp.txt$e" "$d4/sig8.txt$e" || { echo "traverse_param $tp: sig$e differs" >&2; same=1; }
  done
done
[ $same = 0 ] && echo "twelve --traverse_param values: the same bytes" || status=1
exit $status
