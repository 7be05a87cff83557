#!/usr/bin/env bash
# TNfilter's bench: a 4-contig reference (chromosome I of htslib-test's
# ce.fa and three diverged copies, as bench/common/make_truth_set.sh makes
# it with CONTIGS=4), synthetic call sets (bench/onco/tnfilter_synth.py), an
# orientation prior table for each (bench/onco/tnfilter_priors.py) and all
# nineteen filters:
#
#   check  N records: record count kept, no undeclared FILTER, one
#          AS_FilterStatus entry per ALT, every other INFO and FORMAT value as
#          in the input, tabix queries equal to bcftools view -r, the learned
#          thresholds recomputed from the debug lines (tnfilter_check.py), and
#          per class the share of records failed and by which filters, with
#          the targets of the model-based filters (tnfilter_classes.py), the
#          strand-bias learns, and PASS precision and recall of the somatic
#          class against a TLOD threshold with bcftools (tnfilter_pr.py).
#   speed  1 M and 2 M records side by side: TNfilter at -t 8 and -t 1 (its
#          learning passes and output pass apart from the clustering learns)
#          against one bcftools filter --threads 8 plus tabix; peak memory;
#          the strand-bias learns' time.
#
#   prepare  only the reference (bench/onco/tnfilter_speed.sh uses it).
#
#   share  the check set at -t 8 under perf (DWARF call graphs): per filter,
#          its share of the output pass (tnfilter_filter_share.py).
#
#   bash bench/onco/tnfilter_bench.sh check|speed|share|prepare [OUT_DIR]   (default build/tnfilter_bench)
#
# Environment: DRIVER (default build/driver), RECORDS (check, default
# 200000), SEED (default 1), CE_FASTA (default htslib-test's ce.fa),
# DISABLED (e.g. "--disable_filter orientation,strand_bias"; default none),
# DRIVER_ARGS (driver options before -r, e.g. "--traverse_param 250000/1000":
# the output pass's shards, each judged in slices on all the pool's threads).
#
# Taskset the whole script to the cores the figures are for; the speed
# table's learn column is the clustering and filter learning between passes
# (apart from the passes), passes the three learning passes, output the rest.

set -euo pipefail
mode=${1:?check or speed}
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${2:-$root/build/tnfilter_bench}
driver=${DRIVER:-$root/build/driver}
seed=${SEED:-1}
mkdir -p "$out"
out=$(cd "$out" && pwd)
disabled=${DISABLED:-}

ref=$out/ref/ref.fa
if [ ! -s "$ref.fai" ]; then
  src=${CE_FASTA:-$(dpkg -L htslib-test 2>/dev/null | grep '/ce\.fa$' | head -1)}
  [ -n "$src" ] && [ -r "$src" ] || { echo "missing ce.fa (Debian package htslib-test)" >&2; exit 1; }
  mkdir -p "$out/ref"
  samtools faidx -n 60 "$src" CHROMOSOME_I | sed '1s/.*/>CHROMOSOME_I/' > "$ref.tmp"
  python3 "$root/bench/common/truthset.py" diverge "$ref.tmp" 4 20220 >> "$ref.tmp"
  mv "$ref.tmp" "$ref"
  samtools faidx "$ref"
fi

callset() { # records dir
  [ -s "$2/calls.vcf.gz.tbi" ] || /usr/bin/python3 "$root/bench/onco/tnfilter_synth.py" "$ref.fai" "$2" --records "$1" --seed "$seed"
  [ -s "$2/priors.tsv" ] || /usr/bin/python3 "$root/bench/onco/tnfilter_priors.py" "$ref" "$2/labels.tsv" "$2/priors.tsv"
}

tnfilter() { # dir out threads [extra]
  ( cd "$1" && /usr/bin/time -v "$driver" -t "$3" ${DRIVER_ARGS:-} -r "$ref" --algo TNfilter -v calls.vcf.gz --tumor_sample TUMOR \
      --normal_sample NORMAL --orientation_priors priors.tsv $disabled ${4:-} "$2" ) > "$1/$2.stdout" 2> "$1/$2.log"
}

case $mode in
prepare) ;;
check)
  d=$out/check_${RECORDS:-200000}
  callset "${RECORDS:-200000}" "$d"
  tnfilter "$d" f.vcf.gz 8 "--debug_prob 1"
  tnfilter "$d" p.vcf.gz 8 "--debug_prob 1 --threshold_strategy precision"
  cd "$d"
  in=$(bcftools view -H calls.vcf.gz | wc -l); o=$(bcftools view -H f.vcf.gz | wc -l)
  echo "records: input $in, output $o"
  [ "$in" = "$o" ]
  warn=$(bcftools view f.vcf.gz 2>&1 >/dev/null | grep -c . || true)
  echo "bcftools view warnings: $warn"
  bad=$(bcftools query -f '%ALT\t%INFO/AS_FilterStatus\n' f.vcf.gz |
        awk -F'\t' '{ if (split($1, a, ",") != split($2, b, "|")) n++ } END { print n + 0 }')
  echo "records whose AS_FilterStatus entries do not match their ALTs: $bad"
  keys=$(bcftools view -h calls.vcf.gz | sed -n 's/^##INFO=<ID=\([^,]*\),.*/%INFO\/\1/p' | paste -sd'\t')
  fmt=$(bcftools view -h calls.vcf.gz | sed -n 's/^##FORMAT=<ID=\([^,]*\),.*/%\1/p' | paste -sd' ')
  q="%CHROM\t%POS\t%REF\t%ALT\t$keys[\t$fmt]\n"
  if cmp -s <(bcftools query -f "$q" calls.vcf.gz) <(bcftools query -f "$q" f.vcf.gz); then
    echo "INFO and FORMAT values: all equal"
  else
    echo "INFO and FORMAT values: DIFFER"; exit 1
  fi
  for r in CHROMOSOME_I:1-100000 COPY_1:500000-700000 COPY_3:1-1009800; do
    # bcftools writes floats its own way: the records are compared by place,
    # alleles and FILTER.
    cmp -s <(tabix f.vcf.gz "$r" | cut -f1-7) <(bcftools view -H -r "$r" f.vcf.gz | cut -f1-7) &&
      echo "tabix $r: equal ($(tabix f.vcf.gz "$r" | wc -l) records)" || { echo "tabix $r: DIFFER"; exit 1; }
  done
  python3 "$root/bench/onco/tnfilter_check.py" f.vcf.gz.stdout f.vcf.gz.stats --strategy f_score
  python3 "$root/bench/onco/tnfilter_check.py" p.vcf.gz.stdout p.vcf.gz.stats --strategy precision
  grep -o 'strand_bias learn.*' f.vcf.gz.log
  # Both reports print before a missed target fails the check.
  rc=0
  /usr/bin/python3 "$root/bench/onco/tnfilter_pr.py" labels.tsv f.vcf.gz || rc=1
  /usr/bin/python3 "$root/bench/onco/tnfilter_classes.py" labels.tsv f.vcf.gz || rc=1
  exit $rc
  ;;
speed)
  uptime
  for n in 1000000 2000000; do callset "$n" "$out/speed_$n"; done
  printf "%-8s %-10s %8s %8s %8s %8s %10s %8s\n" records run wall learn passes output peakMB sbLearn
  for n in 1000000 2000000; do
    d=$out/speed_$n
    for t in 8 1; do
      tnfilter "$d" t$t.vcf.gz "$t"
      wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$d/t$t.vcf.gz.log" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
      learn=$(sed -n 's/^TNfilter learning: .* \([0-9.]*\) real/\1/p' "$d/t$t.vcf.gz.log")
      passes=$(sed -n 's/^TNfilter learning passes: .* \([0-9.]*\) real/\1/p' "$d/t$t.vcf.gz.log")
      rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$d/t$t.vcf.gz.log")
      sb=$(sed -n 's/^TNfilter strand_bias learn: .* \([0-9.]*\) real/\1/p' "$d/t$t.vcf.gz.log")
      output=$(awk -v w="$wall" -v l="$learn" -v p="$passes" 'BEGIN { printf "%.2f", w - l - p }')
      printf "%-8s %-10s %8.2f %8.2f %8.2f %8s %10.1f %8s\n" "$n" "TNfilter-t$t" "$wall" "$learn" "$passes" "$output" "$(echo "$rss / 1024" | bc -l)" "${sb:--}"
    done
    start=$(date +%s.%N)
    /usr/bin/time -v -o "$d/bcftools.log" bash -c "bcftools filter -s LowQual -e 'INFO/TLOD<6.3 || INFO/MBQ[1]<20 || INFO/MMQ[1]<30' -Oz --threads 8 -o '$d/bcf.vcf.gz' '$d/calls.vcf.gz' && tabix -f -p vcf '$d/bcf.vcf.gz'"
    end=$(date +%s.%N)
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$d/bcftools.log")
    printf "%-8s %-10s %8.2f %8s %8s %8s %10.1f\n" "$n" bcftools "$(echo "$end - $start" | bc -l)" - - - "$(echo "$rss / 1024" | bc -l)"
  done
  uptime
  ;;
share)
  d=$out/check_${RECORDS:-200000}
  callset "${RECORDS:-200000}" "$d"
  uptime
  ( cd "$d" && perf record -q -F 250 --call-graph dwarf,16384 -o perf.data "$driver" -t 8 -r "$ref" --algo TNfilter \
      -v calls.vcf.gz --tumor_sample TUMOR --normal_sample NORMAL --orientation_priors priors.tsv $disabled share.vcf.gz ) > "$d/share.log" 2>&1
  /usr/bin/python3 "$root/bench/onco/tnfilter_filter_share.py" "$d/perf.data"
  uptime
  ;;
*) echo "unknown mode $mode" >&2; exit 1 ;;
esac
