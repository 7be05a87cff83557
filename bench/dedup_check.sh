#!/usr/bin/env bash
# Checks LocusCollector's score file on a BAM against an independent
# prediction (bench/score_lines.py, pysam) and against itself:
#   - reduction on, --score_info_reduce 0 and --fun fixmate agree with the
#     prediction (columns 1-7, the first four numbers of column 8, the name);
#   - the decompressed file is identical at -t 1 and -t 8;
#   - --traverse_param 1000000/1000, 10000/1000 and 2000/500, and --shard
#     pieces (each contig cut in three, lines joined) give the same lines but for the
#     order field;
#   - tabix answers a query on the first contig.
#
#   bash bench/dedup_check.sh IN.bam [THREADS]
# Honours BUILD_DIR (default build/) and BENCH_DIR (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bam=$1
threads=${2:-8}
driver=${BUILD_DIR:-$root/build}/driver
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
lines() { "$py" "$root/bench/score_lines.py" --strip "$1"; }
status=0
check() { # label, expected file, got file
  if cmp -s "$2" "$3"; then echo "ok    $1 ($(wc -l < "$3") lines)"
  else echo "FAIL  $1: $(diff "$2" "$3" | grep -c '^[<>]') lines differ"; status=1; fi
}

for mode in reduce noreduce fixmate; do
  case $mode in
    reduce) opt=""; popt="" ;;
    noreduce) opt="--score_info_reduce 0"; popt="--no-reduce" ;;
    fixmate) opt="--fun fixmate"; popt="--fixmate" ;;
  esac
  "$py" "$root/bench/score_lines.py" "$bam" $popt > "$work/$mode.want"
  "$driver" -t 1 -i "$bam" --algo LocusCollector $opt "$work/$mode.t1.vcf.gz" 2>/dev/null
  "$driver" -t "$threads" -i "$bam" --algo LocusCollector $opt "$work/$mode.vcf.gz" 2>/dev/null
  lines "$work/$mode.vcf.gz" > "$work/$mode.got"
  check "$mode: prediction" "$work/$mode.want" "$work/$mode.got"
  gzip -dc "$work/$mode.t1.vcf.gz" > "$work/a.txt"
  gzip -dc "$work/$mode.vcf.gz" > "$work/b.txt"
  check "$mode: -t 1 and -t $threads decompressed" "$work/a.txt" "$work/b.txt"
  for tp in 1000000/1000 10000/1000 2000/500; do
    "$driver" -t "$threads" --traverse_param "$tp" -i "$bam" --algo LocusCollector $opt "$work/tp.vcf.gz" 2>/dev/null
    lines "$work/tp.vcf.gz" > "$work/tp.got"
    check "$mode: --traverse_param $tp" "$work/$mode.got" "$work/tp.got"
  done
  : > "$work/shards.got"
  k=0
  # Each contig cut in three pieces.
  for piece in $(samtools idxstats "$bam" | awk '$1 != "*" {a = int($2 / 3); b = int(2 * $2 / 3);
      print $1 ":1-" a; print $1 ":" a + 1 "-" b; print $1 ":" b + 1 "-" $2}'); do
    "$driver" -t "$threads" --shard "$piece" -i "$bam" --algo LocusCollector $opt "$work/shard$k.vcf.gz" 2>/dev/null
    lines "$work/shard$k.vcf.gz" >> "$work/shards.got"
    k=$((k + 1))
  done
  LC_ALL=C sort "$work/shards.got" -o "$work/shards.sorted"
  LC_ALL=C sort "$work/$mode.got" -o "$work/all.sorted"
  check "$mode: $k --shard pieces joined" "$work/all.sorted" "$work/shards.sorted"
done
first=$(samtools idxstats "$bam" | awk 'NR == 1 {print $1}')
echo "tabix $first:1-50000 on the reduced file: $(tabix "$work/reduce.vcf.gz" "$first:1-50000" | wc -l) lines"
exit $status
