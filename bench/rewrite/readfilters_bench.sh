#!/usr/bin/env bash
# ReadWriter throughput without a driver-wide read filter and with the
# read-name filter (100,000 names in memory and in an LMDB file) and primer
# trimming. Inputs are made by repeating example files with renamed reads:
# the two lanes (COPIES x 60,604 reads) and the amplicon reads (COPIES x 564
# x 20 reads).
# The example genome is 300 kb: shards of 20 kb give every thread work.
#   bash bench/rewrite/readfilters_bench.sh [threads] [copies] [shard size]
# Honours BUILD_DIR (default build/) and BENCH_DIR (default a new temp folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
threads=${1:-8}
copies=${2:-10}
shard=${3:-20000}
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
  { samtools view "$work/lanes.bam" | cut -f1 | sort -u | awk 'NR % 3 == 0'
    seq 1 100000 | sed 's/^/absent_/'; } | awk 'NR <= 100000' > "$work/names.txt"
  rm -f "$work/names.db"
fi
# In the dump format, whose header gives a map large enough for the names.
[ -s "$work/names.db" ] ||
  { printf 'VERSION=3\nformat=print\ntype=btree\nmapsize=104857600\nHEADER=END\n'
    awk '{print " " $0; print " "}' "$work/names.txt"; echo DATA=END; } | mdb_load -n "$work/names.db"

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
# Best of three runs.
run() { # input, label, filter options...
  local in=$1 label=$2; shift 2
  local best="" s k
  for k in 1 2 3; do
    rm -f "$work/out.bam" "$work/out.bam.bai"
    s=$(seconds "$driver" -t "$threads" --traverse_param "$shard" -r "$ex/ref.fa" -i "$in" "$@" --algo ReadWriter "$work/out.bam")
    if [ -z "$best" ] || [ "$(echo "$s < $best" | bc)" = 1 ]; then best=$s; fi
  done
  local n; n=$(samtools view -c "$in")
  printf '%-40s %7.2fs %10.0f reads/s, %s written\n' "$label" "$best" "$(echo "$n / $best" | bc -l)" \
    "$(samtools view -c "$work/out.bam")"
}
echo "threads $threads"
# Marking keeps every read, so each run writes the same reads as the first.
run "$work/lanes.bam" "lanes, no filter"
run "$work/lanes.bam" "lanes, 100k names in memory, marked" \
  --read_filter "ReadNameFilter,read_name_file=$work/names.txt,exclude=true,mark_dup=1"
run "$work/lanes.bam" "lanes, 100k names in LMDB, marked" \
  --read_filter "ReadNameFilter,read_name_file=$work/names.db,exclude=true,mark_dup=1"
run "$work/lanes.bam" "lanes, primers (unmatched kept)" \
  --read_filter "TrimPrimerReadTransform,amplicon_table=$ex/amplicon.tsv,clip=soft,discard_unmatched=0"
run "$work/amplicon.bam" "amplicons, no filter"
run "$work/amplicon.bam" "amplicons, primers trimmed (soft)" \
  --read_filter "TrimPrimerReadTransform,amplicon_table=$ex/amplicon.tsv,clip=soft,discard_unmatched=0"
