#!/usr/bin/env bash
# Checks LocusCollector's score file on a BAM against an independent
# prediction (bench/dedup/score_lines.py, pysam) and against itself:
#   - reduction on, --score_info_reduce 0 and --fun fixmate agree with the
#     prediction (columns 1-7, the first four numbers of column 8, the name);
#   - the decompressed file is identical at -t 1 and -t 8;
#   - --traverse_param 1000000/1000, 10000/1000 and 2000/500, and --shard
#     pieces (each contig cut in three, lines joined) give the same lines but for the
#     order field;
#   - tabix answers a query on the first contig;
#   - the marking pass: Dedup's metrics and flagged primary reads against
#     picard MarkDuplicates, with the counts of samtools markdup, sambamba,
#     bammarkduplicates and samblaster beside them.
#
#   bash bench/dedup/dedup_check.sh IN.bam [THREADS]
# Honours BUILD_DIR (default build/) and BENCH_DIR (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bam=$1
threads=${2:-8}
driver=${BUILD_DIR:-$root/build}/driver
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
lines() { "$py" "$root/bench/dedup/score_lines.py" --strip "$1"; }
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
  "$py" "$root/bench/dedup/score_lines.py" "$bam" $popt > "$work/$mode.want"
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

# The marking pass against picard MarkDuplicates (OPTICAL_DUPLICATE_PIXEL_DISTANCE=100)
# on primary records: the metrics columns, and the reads flagged by either.
# SKIP_MARKING=1 leaves this out.
if [ -z "${SKIP_MARKING:-}" ]; then
  "$driver" -t "$threads" -i "$bam" --algo Dedup --score_info "$work/reduce.vcf.gz" \
    --metrics "$work/ours.metrics.txt" "$work/ours.bam" 2>/dev/null
  PicardCommandLine MarkDuplicates I="$bam" O="$work/picard.bam" M="$work/picard.metrics.txt" \
    OPTICAL_DUPLICATE_PIXEL_DISTANCE=100 VALIDATION_STRINGENCY=SILENT QUIET=true >/dev/null 2>&1
  cols() { # metrics file -> "LIBRARY pairDups unpairedDups optical libsize" per library
    awk -F'\t' '/^LIBRARY/ {for (i = 1; i <= NF; i++) c[$i] = i; on = 1; next}
      on && NF > 5 {print $c["LIBRARY"], $c["READ_PAIR_DUPLICATES"], $c["UNPAIRED_READ_DUPLICATES"],
        $c["READ_PAIR_OPTICAL_DUPLICATES"], $c["ESTIMATED_LIBRARY_SIZE"]} on && NF <= 1 {on = 0}' "$1" | sort
  }
  echo "library pair_dups unpaired_dups optical library_size"
  echo "ours:";   cols "$work/ours.metrics.txt"
  echo "picard:"; cols "$work/picard.metrics.txt"
  flagged() { samtools view -F 0x900 -f 0x400 "$1" | perl -lane 'print "$F[0]/", $F[1] & 192' | LC_ALL=C sort; }
  flagged "$work/ours.bam" > "$work/ours.flagged"
  flagged "$work/picard.bam" > "$work/picard.flagged"
  both=$(LC_ALL=C comm -12 "$work/ours.flagged" "$work/picard.flagged" | wc -l)
  either=$(LC_ALL=C sort -u "$work/ours.flagged" "$work/picard.flagged" | wc -l)
  echo "flagged primary reads: ours $(wc -l < "$work/ours.flagged"), picard $(wc -l < "$work/picard.flagged")," \
    "both $both of $either ($(awk -v b="$both" -v e="$either" 'BEGIN {printf "%.4f", e ? 100 * b / e : 100}')%)"
  LC_ALL=C comm -3 "$work/ours.flagged" "$work/picard.flagged" > "$work/differ.txt"
  echo "differing reads listed in $work/differ.txt"
  for tool in "samtools markdup" sambamba bammarkduplicates samblaster; do
    case $tool in
      "samtools markdup")
        samtools sort -n -@ "$threads" -o - "$bam" 2>/dev/null | samtools fixmate -m - - 2>/dev/null |
          samtools sort -@ "$threads" -o "$work/fm.bam" - 2>/dev/null
        samtools markdup -@ "$threads" "$work/fm.bam" "$work/other.bam" 2>/dev/null ;;
      sambamba) sambamba markdup -t "$threads" "$bam" "$work/other.bam" >/dev/null 2>&1 ;;
      bammarkduplicates) bammarkduplicates I="$bam" O="$work/other.bam" tmpfile="$work/bmd" >/dev/null 2>&1 ;;
      samblaster)
        samtools sort -n -@ "$threads" -o - "$bam" 2>/dev/null | samtools view -h - |
          samblaster 2>/dev/null | samtools view -b -o "$work/other.bam" - ;;
    esac
    echo "$tool: $(samtools view -c -F 0x900 -f 0x400 "$work/other.bam") primary reads flagged"
  done
fi
exit $status
