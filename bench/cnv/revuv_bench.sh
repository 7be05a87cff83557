#!/usr/bin/env bash
# REvuv's heterozygous-site pass on the copy-number bench set
# (bench/cnv/make_cnv_set.sh): the tumour and its matched normal over the
# set's targets, with the calls of a CNV run against a panel of the set's
# normals.
#
#   bash bench/cnv/revuv_bench.sh [SET_DIR] [DRIVER]
#       (defaults build/cnv_set and build/driver; ROUNDS 3)
#
# 1. Exact counts: both het files against bench/cnv/het_count.py's
#    independent count (pysam, scipy), byte for byte (EXACT=0 skips it:
#    it takes minutes).
# 2. bcftools mpileup -B -x -A -q 30 -Q 20 -d 100000 --ns
#    UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -a AD -T targets.bed: the
#    reference and summed alternate AD of each sample at every site of its
#    het file.
# 3. Sites found: the normal's het sites against the planted germline hets
#    (hets.vcf.gz) inside the targets: recall and precision.
# 4. Speed, in turns, medians of ROUNDS wall times: the het pass at -t 8
#    against the bcftools command above (single-threaded), the het pass on
#    twice the depth (each BAM merged with itself), -t 1/2/4/8, and peak
#    memory (GNU time -v). Prints the load average before and after.
# 5. The SNP segmentation's first pass against DNAcopy, and its speed on the
#    tumour's sites and on twice as many (bench/cnv/snpseg_check.sh).
#
# 6. The joint segments against the planted events, the same listing at
#    any thread count and window setting and from the het file, and the
#    joining's speed (bench/cnv/joint_bench.sh).
# 7. The joint model: the .seg file against the planted events
#    (bench/cnv/revuv_eval.py: minor fractions, copy ratios, misses by
#    class), beside cnvkit call -v on the same CNV segments when cnvkit is
#    installed; the three result files byte-identical on a rerun, at -t 1
#    and -t 8, at a dozen --traverse_param values and from the het file;
#    the finish split into SNP segmentation, joining, fits and merging on
#    the sites and on twice as many (bench_cnv join --model); the whole run
#    against cnvkit batch -p 8 with a prebuilt reference plus cnvkit call
#    -v, in turns, medians of ROUNDS (CNVKIT=0 skips cnvkit).
# MODEL_ONLY=1 runs part 7 alone. KEEP_DIR keeps the outputs (and a
# second run into it reuses the panel and the calls). Pin it as you like, e.g. taskset -c 2,3.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
set_dir=$(cd "${1:-$root/build/cnv_set}" && pwd)
driver=$(realpath "${2:-$root/build/driver}")
rounds=${ROUNDS:-3}
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
for tool in samtools bcftools /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "no driver at $driver (ninja -C build driver)" >&2; exit 1; }
ref=$set_dir/ref.fa bed=$set_dir/targets.bed
tumour=$set_dir/tumour.bam normal=$set_dir/normal_matched.bam
if [ -n "${KEEP_DIR:-}" ]; then
  work=$KEEP_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"
echo "load before: $(uptime)"

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# Wall seconds of a command (GNU time -v into LOG).
timed() {
  local log=$1
  shift
  /usr/bin/time -v "$@" > /dev/null 2> "$log" || true
  grep -q "Exit status: 0" "$log" ||
    { echo "failed: $* (see $log)" >&2; tail -3 "$log" >&2; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$log"
}
peak_mb() { awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$1"; }

# ---- inputs: the panel, the tumour's calls -----------------------------------
normals=()
for f in "$set_dir"/normal[0-9]*.bam; do normals+=(-i "$f"); done
# Kept from an earlier run into the same KEEP_DIR.
[ -s pon.h5 ] || "$driver" -t 8 -r "$ref" "${normals[@]}" --algo CNV --target "$bed" --create_pon pon.h5 > /dev/null 2> pon.log
[ -s calls.txt ] && [ -s calls.txt.tn.tsv ] ||
  "$driver" -t 8 -r "$ref" -i "$tumour" --algo CNV --pon pon.h5 calls.txt > /dev/null 2> calls.log
tsample=$(samtools view -H "$tumour" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; i++) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
nsample=$(samtools view -H "$normal" | awk -F'\t' '/^@RG/ {for (i = 2; i <= NF; i++) if ($i ~ /^SM:/) {print substr($i, 4); exit}}')
# The commands as arrays, so that GNU time runs them.
extra=()  # further REvuv options
revuv_cmd() { # OUT THREADS BAM...
  local out=$1 threads=$2
  shift 2
  cmd=("$driver" -t "$threads" -r "$ref")
  for b in "$@"; do cmd+=(-i "$b"); done
  cmd+=(--interval "$bed" --algo REvuv --tumor_sample "$tsample" --normal_sample "$nsample"
    --tan_normal calls.txt.tn.tsv --cnv calls.txt ${extra[@]+"${extra[@]}"} "$out")
}
mpileup_cmd() { # OUT BAM...
  local out=$1
  shift
  cmd=(bcftools mpileup -f "$ref" -B -x -A -q 30 -Q 20 -d 100000 --ns UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY
    -a AD -T "$bed" -Ov -o "$out" "$@")
}

if [ "${MODEL_ONLY:-0}" != 1 ]; then
# ---- 1. exact counts ----------------------------------------------------------
revuv_cmd het 8 "$tumour" "$normal"
"${cmd[@]}" > /dev/null 2> het.log || { tail -5 het.log >&2; exit 1; }
echo "het files: $(($(wc -l < het_normal.het) - 1)) normal sites, $(wc -l < het_tumor.het) tumour sites"
if [ "${EXACT:-1}" != 0 ]; then
  "$py" "$root/bench/cnv/het_count.py" "$ref" "$bed" "$tsample" "$nsample" py "$tumour" "$normal"
  for kind in normal tumor; do
    if cmp -s "het_$kind.het" "py_$kind.het"; then
      echo "exact: het_$kind.het equals het_count.py's count"
    else
      echo "exact: het_$kind.het DIFFERS from het_count.py's count"
      diff "het_$kind.het" "py_$kind.het" | head -10
    fi
  done
fi

# ---- 2. bcftools mpileup AD ---------------------------------------------------
mpileup_cmd mp.vcf "$tumour" "$normal"
"${cmd[@]}" 2> mp.log
"$py" "$root/bench/cnv/het_count.py" compare-bcftools het_normal.het mp.vcf "$nsample"
"$py" "$root/bench/cnv/het_count.py" compare-bcftools het_tumor.het mp.vcf "$tsample"

# ---- 3. sites found -----------------------------------------------------------
"$py" - "$set_dir/hets.vcf.gz" "$bed" het_normal.het <<'EOF'
import gzip, sys
vcf, bed, het = sys.argv[1:]
spans = {}
for line in open(bed):
    f = line.split("\t")
    if len(f) >= 3 and not line.startswith("#"):
        spans.setdefault(f[0], []).append((int(f[1]), int(f[2])))
def inside(c, p0):
    return any(s <= p0 < e for s, e in spans.get(c, ()))
truth = set()
for line in gzip.open(vcf, "rt"):
    if line.startswith("#"):
        continue
    f = line.rstrip("\n").split("\t")
    gt = f[9].split(":")[0].replace("|", "/")
    if len(f[3]) == 1 and len(f[4]) == 1 and gt in ("0/1", "1/0") and inside(f[0], int(f[1]) - 1):
        truth.add((f[0], int(f[1])))
found = set()
for line in open(het):
    if not line.startswith("CONTIG"):
        f = line.split("\t")
        found.add((f[0], int(f[1])))
tp = len(truth & found)
print(f"sites: {len(truth)} planted hets in targets, {len(found)} found, {tp} of them planted: "
      f"recall {tp / max(len(truth), 1):.4f}, precision {tp / max(len(found), 1):.4f}")
EOF

# ---- 4. speed -----------------------------------------------------------------
samtools merge -f -c -p -o tumour2.bam "$tumour" "$tumour" && samtools index tumour2.bam
samtools merge -f -c -p -o normal2.bam "$normal" "$normal" && samtools index normal2.bam
t_ours=() t_bcf=() t_double=()
for r in $(seq 1 "$rounds"); do
  revuv_cmd sp 8 "$tumour" "$normal"
  t_ours+=("$(timed ours.log "${cmd[@]}")")
  mpileup_cmd /dev/null "$tumour" "$normal"
  t_bcf+=("$(timed bcf.log "${cmd[@]}")")
  revuv_cmd sp2 8 tumour2.bam normal2.bam
  t_double+=("$(timed double.log "${cmd[@]}")")
done
m_ours=$(median "${t_ours[@]}") m_bcf=$(median "${t_bcf[@]}") m_double=$(median "${t_double[@]}")
echo "REvuv -t 8 (het pass and finish): ${m_ours}s (rounds: ${t_ours[*]}), peak $(peak_mb ours.log) MB"
echo "bcftools mpileup: ${m_bcf}s (rounds: ${t_bcf[*]}), peak $(peak_mb bcf.log) MB"
awk -v a="$m_ours" -v b="$m_bcf" 'BEGIN {printf "REvuv / bcftools: %.3f\n", a / b}'
echo "twice the depth -t 8: ${m_double}s (rounds: ${t_double[*]}), peak $(peak_mb double.log) MB"
awk -v a="$m_double" -v b="$m_ours" 'BEGIN {printf "twice the depth / once: %.3f\n", a / b}'
for t in 1 2 4 8; do
  ts=()
  revuv_cmd sp "$t" "$tumour" "$normal"
  for r in $(seq 1 "$rounds"); do ts+=("$(timed "t$t.log" "${cmd[@]}")"); done
  echo "-t $t: $(median "${ts[@]}")s (rounds: ${ts[*]}), peak $(peak_mb "t$t.log") MB"
done
# ---- 5. SNP segmentation ------------------------------------------------------
# The same SNP segments (debug result lines) at -t 1 and -t 8 and from the
# tumour het file; then the first pass against DNAcopy and the speed on the
# tumour's sites and on twice as many (bench/cnv/snpseg_check.sh).
snp_result() { sed -n '/^SNP segmentation result:/,/^Number of SNP segments/p' "$1"; }
extra=(--debug 1)
for t in 1 8; do
  revuv_cmd "snp$t" "$t" "$tumour" "$normal"
  "${cmd[@]}" > /dev/null 2> "snp$t.log" || true
  snp_result "snp$t.log" > "snp$t.res"
done
extra=(--debug 1 --tumor_het het_tumor.het)
revuv_cmd snphet 2
"${cmd[@]}" > /dev/null 2> snphet.log || true
snp_result snphet.log > snphet.res
extra=()
[ -s snphet.seg ] || { tail -3 snphet.log >&2; exit 1; }
if [ -s snp1.res ] && cmp -s snp1.res snp8.res && cmp -s snp1.res snphet.res; then
  echo "SNP segments: $(tail -1 snp1.res | tr -d '\n'), the same at -t 1, -t 8 and from the het file"
else
  echo "SNP segments DIFFER between -t 1, -t 8 and the het file"
fi
bench_cnv=$(dirname "$driver")/bench/bench_cnv
if [ -x "$bench_cnv" ]; then
  FILES=0 SPEED=1 BENCH_CNV=$bench_cnv ROUNDS=$rounds bash "$root/bench/cnv/snpseg_check.sh" het_tumor.het
else
  echo "no $bench_cnv: SNP segmentation part skipped (ninja bench_cnv)"
fi
# ---- 6. joint segments --------------------------------------------------------
BENCH_CNV=$bench_cnv ROUNDS=$rounds bash "$root/bench/cnv/joint_bench.sh" "$set_dir" "$driver" "$work"
fi
bench_cnv=$(dirname "$driver")/bench/bench_cnv
# ---- 7. the joint model ---------------------------------------------------------
cnvkit=0
[ "${CNVKIT:-1}" != 0 ] && command -v cnvkit > /dev/null && cnvkit=1
cns_arg=()
if [ "$cnvkit" = 1 ]; then
  # The tumour's and the matched normal's variants at the tumour's het
  # sites' positions, for cnvkit call -v (its baf column).
  bcftools mpileup -f "$ref" -a AD -T "$bed" -Ou "$tumour" "$normal" 2> /dev/null |
    bcftools call -mv -Oz -o tn.vcf.gz 2> /dev/null && bcftools index -f tn.vcf.gz
  # Our CNV segments as cnvkit's segment file (log2 of each segment mean).
  awk -F'\t' 'BEGIN {OFS = "\t"; print "chromosome", "start", "end", "gene", "log2", "probes"}
    NR > 1 {print $2, $3 - 1, $4, "-", ($6 > 0 ? log($6) / log(2) : -5), $5}' calls.txt > ours.cns
  cnvkit call ours.cns -v tn.vcf.gz -i "$tsample" -n "$nsample" --purity 0.8 -o ours.call.cns 2> ck_call.log
  cns_arg=(ours.call.cns)
fi
revuv_cmd model 8 "$tumour" "$normal"
"${cmd[@]}" > /dev/null 2> model.log || { tail -5 model.log >&2; exit 1; }
"$py" "$root/bench/cnv/revuv_eval.py" "$set_dir" model.seg 0.8 ${cns_arg[@]+"${cns_arg[@]}"}
same=0 differ=0
check_same() { # PREFIX LABEL
  local f
  for f in seg af.param cr.param; do
    cmp -s "model.$f" "$1.$f" || { differ=$((differ + 1)); echo "differs: $2 ($f)"; return; }
  done
  same=$((same + 1))
}
runs=("-t 8" "-t 1" "-t 8 --traverse_param 1000000/1000" "-t 8 --traverse_param 3000/700"
      "-t 8 --traverse_param 7777/333" "-t 8 --traverse_param 12345/678" "-t 4 --traverse_param 1001/1000"
      "-t 8 --traverse_param 250000/2500" "-t 3 --traverse_param 50000/500" "-t 8 --traverse_param 20000/200"
      "-t 2 --traverse_param 4096/4000" "-t 8 --traverse_param 100000/10000" "-t 5 --traverse_param 600/100"
      "-t 8 --traverse_param 2000000/100")
for i in "${!runs[@]}"; do
  # shellcheck disable=SC2086
  "$driver" ${runs[$i]} -r "$ref" -i "$tumour" -i "$normal" --interval "$bed" --algo REvuv --tumor_sample "$tsample" \
    --normal_sample "$nsample" --tan_normal calls.txt.tn.tsv --cnv calls.txt "same$i" > /dev/null 2> "same$i.log" ||
    { tail -3 "same$i.log" >&2; exit 1; }
  check_same "same$i" "${runs[$i]}"
done
"$driver" -t 2 -r "$ref" --interval "$bed" --algo REvuv --tumor_sample "$tsample" --normal_sample "$nsample" \
  --tan_normal calls.txt.tn.tsv --cnv calls.txt --tumor_het model_tumor.het fromhet > /dev/null 2> fromhet.log ||
  { tail -3 fromhet.log >&2; exit 1; }
check_same fromhet "--tumor_het"
echo "result files: the same in $same runs, different in $differ (rerun, -t 1, -t 8, traverse_param settings," \
  "--tumor_het)"
if [ -x "$bench_cnv" ]; then
  for copies in 1 2; do
    "$bench_cnv" join model_tumor.het calls.txt calls.txt.tn.tsv "$tsample" --copies "$copies" --rounds 1 --model \
      > /dev/null 2> "finish$copies.err"
    echo "finish, $copies cop$([ "$copies" = 1 ] && echo y || echo ies): $(grep '^finish wall' "finish$copies.err")"
  done
fi
# The whole run against cnvkit batch with a reference prebuilt from the
# set's normals, plus cnvkit call -v, in turns.
if [ "$cnvkit" = 1 ]; then
  normal_bams=("$set_dir"/normal[0-9]*.bam)
  if [ ! -s ck_ref.cnn ]; then
    cnvkit batch --normal "${normal_bams[@]}" --targets "$bed" --fasta "$ref" --output-reference ck_ref.cnn \
      --output-dir ck_ref -p 8 > ck_ref.log 2>&1
  fi
  t_ck=() t_rv=()
  for r in $(seq 1 "$rounds"); do
    revuv_cmd sp 8 "$tumour" "$normal"
    t_rv+=("$(timed rv.log "${cmd[@]}")")
    rm -rf ck_run && mkdir ck_run
    t0=$(date +%s.%N)
    cnvkit batch "$tumour" -r ck_ref.cnn -d ck_run -p 8 > ck_batch.log 2>&1
    cnvkit call ck_run/tumour.cns -v tn.vcf.gz -i "$tsample" -n "$nsample" -o ck_run/tumour.call.cns 2>> ck_batch.log
    t_ck+=("$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')")
  done
  m_rv=$(median "${t_rv[@]}") m_ck=$(median "${t_ck[@]}")
  echo "REvuv -t 8: ${m_rv}s (rounds: ${t_rv[*]}), peak $(peak_mb rv.log) MB"
  echo "cnvkit batch -p 8 + call -v: ${m_ck}s (rounds: ${t_ck[*]})"
  awk -v a="$m_rv" -v b="$m_ck" 'BEGIN {printf "REvuv / cnvkit: %.3f\n", a / b}'
  "$py" "$root/bench/cnv/revuv_eval.py" "$set_dir" model.seg 0.8 ck_run/tumour.call.cns | sed -n '/cnvkit/p'
fi
echo "load after: $(uptime)"
