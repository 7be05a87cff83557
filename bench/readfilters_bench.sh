#!/usr/bin/env bash
# ReadWriter throughput without a driver-wide read filter and with the
# read-name filter (100,000 names in memory and in an LMDB file) and primer
# trimming. Inputs are made by repeating example files with renamed reads:
# the two lanes (COPIES x 60,604 reads) and the amplicon reads (COPIES x 564
# x 20 reads).
#   bash bench/readfilters_bench.sh [threads] [copies]
# Honours BUILD_DIR (default build/) and BENCH_DIR (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
threads=${1:-8}
copies=${2:-10}
driver=${BUILD_DIR:-$root/build}/driver
ex=$root/examples
work=${BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"

repeat() { # input, copies, output
  [ -s "$3" ] && return
  { samtools view -H "$1"
    for ((k = 0; k < $2; k++)); do
      samtools view "$1" | awk -v k="$k" 'BEGIN{OFS="\t"} {$1 = $1 "_" k; print}'
    done
  } | samtools sort -@ "$threads" -m 512M -o "$3" - 2>/dev/null
  samtools index "$3"
}
repeat "$ex/sample.bam" "$copies" "$work/lanes.bam"
repeat "$ex/amplicon.bam" $((copies * 20)) "$work/amplicon.bam"

# 100,000 names: every third name of the input, then names it lacks.
if [ ! -s "$work/names.txt" ]; then
  { samtools view "$work/lanes.bam" | cut -f1 | sort -u | awk 'NR % 3 == 0' | head -100000
    seq 1 100000 | sed 's/^/absent_/'; } | head -100000 > "$work/names.txt"
  rm -f "$work/names.db"
  awk '{print; print ""}' "$work/names.txt" | mdb_load -n -T "$work/names.db"
fi

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
run() { # input, label, filter options...
  local in=$1 label=$2; shift 2
  rm -f "$work/out.bam" "$work/out.bam.bai"
  local s; s=$(seconds "$driver" -t "$threads" -r "$ex/ref.fa" -i "$in" "$@" --algo ReadWriter "$work/out.bam")
  local n; n=$(samtools view -c "$in")
  printf '%-34s %7.2fs %10.0f reads/s in, %s written\n' "$label" "$s" "$(echo "$n / $s" | bc -l)" \
    "$(samtools view -c "$work/out.bam")"
}
echo "threads $threads"
run "$work/lanes.bam" "lanes, no filter"
run "$work/lanes.bam" "lanes, 100k names in memory" --read_filter "ReadNameFilter,read_name_file=$work/names.txt"
run "$work/lanes.bam" "lanes, 100k names in LMDB" --read_filter "ReadNameFilter,read_name_file=$work/names.db"
run "$work/amplicon.bam" "amplicons, no filter"
run "$work/amplicon.bam" "amplicons, trimmed (soft)" \
  --read_filter "TrimPrimerReadTransform,amplicon_table=$ex/amplicon.tsv,clip=soft"
run "$work/lanes.bam" "lanes, trimmed (unmatched kept)" \
  --read_filter "TrimPrimerReadTransform,amplicon_table=$ex/amplicon.tsv,clip=soft,discard_unmatched=0"
