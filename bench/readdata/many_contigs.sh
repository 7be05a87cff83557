#!/usr/bin/env bash
# References of many small contigs: the same 20-Mb random genome cut into 2
# contigs and into CUTS equal contigs, 400,000 single 150-base reads placed
# uniformly (many_contigs_data.py; written and indexed by samtools). Times
# each family on both references (median of RUNS runs, GNU time), prints
# what every contig beyond the second adds, in microseconds, and the peers'
# times on the CUTS reference; with STRACE=1 (default) also the file calls
# of one run of each (strace -f -c).
#
#   bash bench/readdata/many_contigs.sh [CUTS] [THREADS]
#
# CUTS defaults to 20000, THREADS to 6. Environment: BENCH_DIR (data and
# outputs; default build/many_contigs, on the disk: keep it off tmpfs, the
# point is the file work), DRIVER (default build/driver), RUNS (default 3),
# FAMILIES (a subset of: readwriter cram coverage vcf gvcf dedup metrics
# tnsnv zidizo vudi zuda), PEERS=0 to skip the peers, STRACE=0 to skip the
# call counts, WARMUP=0 to time without the untimed first run, KEEP=1 to
# keep each family's outputs (the per-locus coverage tables take 400 MB).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/readdata/many_contigs_families.sh"
cuts=${1:-20000}
threads=${2:-6}
work=${BENCH_DIR:-$root/build/many_contigs}
driver=${DRIVER:-$root/build/driver}
runs=${RUNS:-3}
families=${FAMILIES:-readwriter cram coverage vcf gvcf dedup metrics tnsnv zidizo vudi zuda}
peers=${PEERS:-1}
trace=${STRACE:-1}
warmup=${WARMUP:-1}
keep=${KEEP:-0}

for tool in samtools python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh --bench)" >&2; exit 1; }
done
[ "$trace" = 0 ] || command -v strace >/dev/null || { echo "missing strace (or STRACE=0)" >&2; exit 1; }
[ -x "$driver" ] || { echo "missing $driver (build first)" >&2; exit 1; }
mkdir -p "$work"
# Debian's mosdepth opens libhts.so by that unversioned name, which only a
# development package provides: point it at the installed runtime library.
hts=$(ls /usr/lib/*/libhts.so.[0-9]* 2>/dev/null | head -n 1 || true)
if [ -n "$hts" ] && ! ldconfig -p | grep -q 'libhts\.so '; then
  mkdir -p "$work/lib" && ln -sf "$hts" "$work/lib/libhts.so"
  export LD_LIBRARY_PATH=$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi

# The data set of one cut count, made once.
dataset() {
  local n=$1 dir=$work/c$1
  if [ ! -s "$dir/reads.bam.bai" ]; then
    echo "making $n contigs in $dir" >&2
    mkdir -p "$dir"
    python3 "$root/bench/readdata/many_contigs_data.py" "$n" "$dir"
    samtools faidx "$dir/ref.fa"
    samtools sort -@ "$threads" -m 512M -o "$dir/reads.bam" "$dir/reads.sam" 2>/dev/null
    samtools index "$dir/reads.bam"
    rm -f "$dir/reads.sam"
  fi
  echo "$dir"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Median wall seconds of RUNS runs of a shell command line (after one
# untimed run that warms the page cache); the command runs in $out.
timed() {
  local line=$1 i
  if [ "$warmup" != 0 ]; then
    (cd "$out" && sh -c "$line" >/dev/null 2>"$out/stderr") || { cat "$out/stderr" >&2; echo "failed: $line" >&2; exit 1; }
  fi
  for ((i = 0; i < runs; i++)); do
    (cd "$out" && /usr/bin/time -f '%e' -o "$out/time" sh -c "$line" >/dev/null 2>"$out/stderr") ||
      { cat "$out/stderr" >&2; echo "failed: $line" >&2; exit 1; }
    cat "$out/time"
  done | median
}

# "openat close unlink lseek newfstatat read pread64 write getrusage" of one run.
calls() {
  local line=$1
  (cd "$out" && strace -f -c -o "$out/strace" sh -c "$line" >/dev/null 2>&1)
  awk 'BEGIN {split("openat close unlink lseek newfstatat read pread64 write getrusage", k); for (i in k) c[k[i]] = 0}
       $NF in c && (NF == 5 || NF == 6) {c[$NF] = $4}
       END {printf "%d %d %d %d %d %d %d %d %d", c["openat"], c["close"], c["unlink"], c["lseek"], c["newfstatat"],
            c["read"], c["pread64"], c["write"], c["getrusage"]}' "$out/strace"
}

# The command line of a family on the data set in $dir.
family() { family_line "$driver -t $threads -r $dir/ref.fa -i $dir/reads.bam" "$1"; }

# Peers on the data set in $dir, by family.
peer() {
  case $1 in
    readwriter) echo "samtools view -@ $threads -b -o peer.bam $dir/reads.bam" ;;
    coverage) command -v mosdepth >/dev/null && echo "mosdepth -t $threads -n peer $dir/reads.bam" ;;
    dedup) command -v sambamba >/dev/null && echo "sambamba markdup -t $threads $dir/reads.bam peer.md.bam" ;;
    vcf) command -v bcftools >/dev/null &&
      echo "bcftools mpileup --threads $threads -f $dir/ref.fa $dir/reads.bam -Ou | bcftools call -mv -Oz -o peer.vcf.gz" ;;
  esac
  return 0
}

small=$(dataset 2)
many=$(dataset "$cuts")
echo "threads $threads, $runs runs each, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-11s %9s %9s %9s %9s\n' family "2 ctg s" "$cuts s" "us/ctg" "peer s"
: > "$work/calls.txt"
for f in $families; do
  out=$work/out.$f.2; mkdir -p "$out"; dir=$small
  a=$(timed "$(family "$f")")
  [ "$trace" = 0 ] || printf '%-11s %6s  %s\n' "$f" 2 "$(calls "$(family "$f")")" >> "$work/calls.txt"
  out=$work/out.$f.$cuts; mkdir -p "$out"; dir=$many
  b=$(timed "$(family "$f")")
  [ "$trace" = 0 ] || printf '%-11s %6s  %s\n' "$f" "$cuts" "$(calls "$(family "$f")")" >> "$work/calls.txt"
  p=-
  if [ "$peers" != 0 ] && line=$(peer "$f") && [ -n "$line" ]; then p=$(timed "$line"); fi
  [ "$keep" != 0 ] || rm -rf "$work/out.$f.2" "$work/out.$f.$cuts"
  per=$(echo "($b - $a) * 1000000 / ($cuts - 2)" | bc)
  printf '%-11s %9s %9s %9s %9s\n' "$f" "$a" "$b" "$per" "$p"
done
if [ "$trace" != 0 ]; then
  echo "file calls of one run (strace -f -c):"
  printf '%-11s %6s  %s\n' family contigs "openat close unlink lseek newfstatat read pread64 write getrusage"
  cat "$work/calls.txt"
fi
