#!/usr/bin/env bash
# OrientationBias on sets of bench/onco/make_somatic_set.sh.
#
#   bash bench/onco/orientation_bench.sh check SET [DRIVER]
#       the prior table, histograms and alt table at -t 1, -t 8 and four
#       --traverse_param sizes must be byte-identical; the histograms and
#       alt table must equal bench/onco/orientation_oracle.py's count
#       (--trim_itr_errors 0), and at every alt-table site bcftools mpileup
#       of the F1R2 and F2R1 reads must give the same counts per
#       orientation (each difference listed)
#   bash bench/onco/orientation_bench.sh speed SET [SET_2X_READS] [SET_8_CONTIGS] [DRIVER]
#       wall time and peak memory (GNU time -v), side by side in one run:
#       OrientationBias -t 8 and -t 1, samtools mpileup -B -Q 20 -q 20 and
#       bcftools mpileup to /dev/null, mosdepth -t 8; the EM's share of the
#       -t 8 run; the -t 8 run on a set with twice the reads and on one with
#       twice the contigs when given
#
# Prefix with `taskset -c ...` to pin; the load is printed with each table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
mode=${1:?usage: orientation_bench.sh check|speed SET ...}
data=$(cd "${2:?missing SET}" && pwd)
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/orientation_bench.XXXXXX")}
mkdir -p "$work"

run_ob() { # SET OUTDIR DRIVER_OPTIONS... -- ALGO_OPTIONS...
  local set=$1 d=$2; shift 2
  local pre=()
  while [ "$1" != "--" ]; do pre+=("$1"); shift; done
  shift
  mkdir -p "$d"
  "$driver" "${pre[@]}" -r "$set/ref.fa" -i "$set/tumor.bam" --algo OrientationBias --tumor_sample TUMOR \
    "$@" >/dev/null 2>"$d/log"
}
timed() { # NAME COMMAND...: "name wall_s peak_MiB"
  local name=$1; shift
  /usr/bin/time -v -o "$work/time.$name" "$@" >/dev/null 2>"$work/err.$name"
  awk -v n="$name" '/Elapsed \(wall clock\)/ { split($NF, t, ":"); w = (length(t) == 3) ? t[1]*3600 + t[2]*60 + t[3] : t[1]*60 + t[2] }
       /Maximum resident/ { m = $NF / 1024 } END { printf "%-28s %8.2f s %8.0f MiB\n", n, w, m }' "$work/time.$name"
}
wall() { awk '/Elapsed \(wall clock\)/ { split($NF, t, ":"); print (length(t) == 3) ? t[1]*3600 + t[2]*60 + t[3] : t[1]*60 + t[2] }' "$work/time.$1"; }

case $mode in
check)
  driver=$(realpath "${3:-$here/../../build/driver}")
  base=$work/t1
  run_ob "$data" "$base" -t 1 -- --f1r2_stats "$base/s" "$base/p.tsv"
  digest() { cat "$1/p.tsv" "$1/s.ref_histogram" "$1/s.alt_histogram" "$1/s.alt_table" | md5sum; }
  want=$(digest "$base")
  fail=0
  for opt in "-t 8" "-t 8 --traverse_param 1000000/1000" "-t 8 --traverse_param 250000/1000" \
      "-t 8 --traverse_param 7777/333" "-t 8 --traverse_param 3000/700"; do
    d=$work/$(echo "$opt" | tr -c 'a-z0-9' '_')
    # shellcheck disable=SC2086
    run_ob "$data" "$d" $opt -- --f1r2_stats "$d/s" "$d/p.tsv"
    if [ "$(digest "$d")" = "$want" ]; then echo "same: $opt"; else echo "DIFFERENT: $opt"; fail=1; fi
  done
  # The oracle against the algo without palindrome clipping.
  d=$work/noclip
  run_ob "$data" "$d" -t 8 -- --trim_itr_errors 0 --f1r2_stats "$d/s" "$d/p.tsv"
  "$py" "$here/orientation_oracle.py" "$data/ref.fa" "$data/tumor.bam" TUMOR "$work/oracle" 2>/dev/null
  for f in ref_histogram alt_histogram alt_table; do
    if cmp -s "$d/s.$f" "$work/oracle.$f"; then echo "oracle same: $f"; else echo "oracle DIFFERENT: $f"; fail=1; fi
  done
  # bcftools at the alt-table sites, per orientation (read 1 forward and read 2
  # reverse are F1R2).
  samtools view -b -f 64 -F 16 -o "$work/r1f.bam" "$data/tumor.bam"
  samtools view -b -f 144 -o "$work/r2r.bam" "$data/tumor.bam"
  samtools merge -f -o "$work/f1r2.bam" "$work/r1f.bam" "$work/r2r.bam" && samtools index "$work/f1r2.bam"
  samtools view -b -o "$work/f2r1.bam" -U "$work/f2r1_rest.bam" -e '!((flag.read1 && !flag.reverse) || (flag.read2 && flag.reverse))' \
    "$data/tumor.bam" && samtools index "$work/f2r1.bam"
  awk 'NR > 1 { print $1 "\t" $2 }' "$work/oracle.alt_sites" > "$work/sites.tsv"
  for o in f1r2 f2r1; do
    bcftools mpileup --no-version -B -x -Q 21 -q 20 -a AD -d 100000 -T "$work/sites.tsv" -f "$data/ref.fa" \
      "$work/$o.bam" 2>/dev/null | bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t[%AD]\n' > "$work/$o.ad"
  done
  "$py" - "$work/oracle.alt_sites" "$work/f1r2.ad" "$work/f2r1.ad" <<'PY'
import sys
def ad(path):
    out = {}
    for line in open(path):
        c, p, r, alts, a = line.rstrip("\n").split("\t")
        if len(r) != 1 or any(len(x) != 1 and x != "<*>" for x in alts.split(",")):
            continue  # the indel record at the same position
        counts = dict(zip([r] + alts.split(","), map(int, a.split(","))))
        out[c, int(p)] = counts
    return out
f, r = ad(sys.argv[2]), ad(sys.argv[3])
same = diff = 0
for line in list(open(sys.argv[1]))[1:]:
    c, p, ctx, rc, ac, rf, af, d, alt = line.rstrip("\n").split("\t")
    key = (c, int(p))
    ref = ctx[1]
    got = (f.get(key, {}).get(ref, 0), f.get(key, {}).get(alt, 0), r.get(key, {}).get(ref, 0), r.get(key, {}).get(alt, 0))
    want = (int(rf), int(af), int(rc) - int(rf), int(ac) - int(af))
    if got == want:
        same += 1
    else:
        diff += 1
        print("different:", c, p, ctx, alt, "algo", want, "bcftools", got)
print(f"bcftools per orientation: {same} alt-table sites the same, {diff} different")
PY
  exit $fail
  ;;
speed)
  driver=$(realpath "${5:-$here/../../build/driver}")
  echo "load: $(uptime)"
  out=$work/speed
  mkdir -p "$out"
  timed "OrientationBias -t 8" "$driver" -t 8 -r "$data/ref.fa" -i "$data/tumor.bam" --algo OrientationBias \
    --tumor_sample TUMOR "$out/p8.tsv"
  timed "OrientationBias -t 1" "$driver" -t 1 -r "$data/ref.fa" -i "$data/tumor.bam" --algo OrientationBias \
    --tumor_sample TUMOR "$out/p1.tsv"
  timed "samtools mpileup" sh -c "samtools mpileup -B -Q 20 -q 20 '$data/tumor.bam' > /dev/null"
  timed "bcftools mpileup" sh -c "bcftools mpileup -f '$data/ref.fa' '$data/tumor.bam' > /dev/null"
  # Debian's mosdepth opens libhts.so by that name, which only the -dev
  # package links: point it at the installed library.
  if ! mosdepth --version >/dev/null 2>&1; then
    mkdir -p "$work/lib"
    ln -sf "$(ls /usr/lib/*/libhts.so.[0-9]* | head -n 1)" "$work/lib/libhts.so"
    export LD_LIBRARY_PATH="$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  fi
  timed "mosdepth -t 8" mosdepth -t 8 -n "$out/md" "$data/tumor.bam"
  # The EM's share: the learning's own log line.
  em=$(grep -o 'learned in [0-9.]* s' "$work/err.OrientationBias -t 8" | awk '{ print $3 }')
  w8=$(wall "OrientationBias -t 8"); w1=$(wall "OrientationBias -t 1"); wm=$(wall "samtools mpileup")
  awk -v a="$w8" -v b="$wm" -v c="$w1" -v e="${em:-0}" 'BEGIN {
    printf "-t 8 / samtools mpileup: %.2f (at most 0.5)\n-t 1 / -t 8: %.2f (at least 5)\nEM: %.2f s, %.1f%% of the -t 8 run\n", a / b, c / a, e, 100 * e / a }'
  if [ -n "${3:-}" ]; then
    x2=$(cd "$3" && pwd)
    timed "-t 8, twice the reads" "$driver" -t 8 -r "$x2/ref.fa" -i "$x2/tumor.bam" --algo OrientationBias \
      --tumor_sample TUMOR "$out/p2x.tsv"
    awk -v a="$(wall "-t 8, twice the reads")" -v b="$w8" 'BEGIN { printf "twice the reads: %.2fx the time (at most 2.2)\n", a / b }'
  fi
  if [ -n "${4:-}" ]; then
    c8=$(cd "$4" && pwd)
    timed "-t 8, twice the contigs" "$driver" -t 8 -r "$c8/ref.fa" -i "$c8/tumor.bam" --algo OrientationBias \
      --tumor_sample TUMOR "$out/p8c.tsv"
  fi
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 1
  ;;
esac
