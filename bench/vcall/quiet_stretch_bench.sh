#!/usr/bin/env bash
# Memory and time of the assembly caller over a stretch without variants:
# for slices of 100, 200 and 400 kb of a random reference, reads drawn from
# the reference alone (about 300x, 150-base pairs, no errors), it runs
# Devivazuzo in variant mode and in GVCF mode at one thread and prints peak
# resident memory (MB) and wall time (s) of each run, the variant mode's
# memory against the GVCF mode's, and each slice's time against the
# previous one's. Variant mode should stay within 1.5x of GVCF mode's
# memory, stay flat as the slice grows, and take at most 2.2x the time for
# twice the input. Exits 1 when a run fails or a bound is missed.
#
#   bash bench/vcall/quiet_stretch_bench.sh [WORK_DIR]     (default build/quiet_stretch)
#
# Environment: DRIVER (default $BUILD_DIR/driver or build/driver), SIZES (kb,
# default "100 200 400"), DEPTH (default 300), THREADS (default 1).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$root/build/quiet_stretch}
driver=${DRIVER:-${BUILD_DIR:-$root/build}/driver}
read -r -a sizes <<< "${SIZES:-100 200 400}"
depth=${DEPTH:-300}
threads=${THREADS:-1}
for tool in samtools python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "no driver at $driver (build it or set DRIVER)" >&2; exit 1; }
mkdir -p "$work"

# One contig of SIZE kb and its reads, made once per size.
make_slice() {
  local kb=$1 dir=$work/s$1
  [ -s "$dir/reads.bam" ] && return 0
  mkdir -p "$dir"
  python3 - "$kb" "$depth" "$dir" <<'EOF'
import random, sys
kb, depth, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
n = kb * 1000
rng = random.Random(kb)
seq = "".join(rng.choice("ACGT") for _ in range(n))
with open(out + "/ref.fa", "w") as f:
    f.write(">q1\n")
    for i in range(0, n, 60):
        f.write(seq[i:i + 60] + "\n")
comp = str.maketrans("ACGT", "TGCA")
L, frag = 150, 350
pairs = n * depth // (2 * L)
qual = "I" * L
with open(out + "/reads.sam", "w") as f:
    f.write("@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:q1\tLN:%d\n@RG\tID:rg1\tSM:QUIET\n" % n)
    for k in range(pairs):
        s = rng.randrange(0, n - frag)
        a, b = s, s + frag - L
        r1, r2 = seq[a:a + L], seq[b:b + L]
        name = "p%d" % k
        f.write("%s\t99\tq1\t%d\t60\t150M\t=\t%d\t%d\t%s\t%s\tRG:Z:rg1\n" % (name, a + 1, b + 1, frag, r1, qual))
        f.write("%s\t147\tq1\t%d\t60\t150M\t=\t%d\t%d\t%s\t%s\tRG:Z:rg1\n" % (name, b + 1, a + 1, -frag, r2, qual))
EOF
  samtools faidx "$dir/ref.fa"
  samtools sort -@ 4 -o "$dir/reads.bam" "$dir/reads.sam" 2>/dev/null
  samtools index "$dir/reads.bam"
  rm -f "$dir/reads.sam"
}

# Peak MB and seconds of one run: "MB SECONDS".
measure() {
  local log=$1
  shift
  /usr/bin/time -f '%M %e' -o "$log.time" "$@" >"$log" 2>&1 || { echo "run failed, see $log" >&2; exit 1; }
  awk '{ printf "%.0f %.2f\n", $1 / 1024, $2 }' "$log.time"
}

fail=0
printf '%-8s %10s %10s %10s %10s %8s %10s\n' slice var_MB var_s gvcf_MB gvcf_s var/gvcf time_ratio
prev_time=""
first_mb=""
for kb in "${sizes[@]}"; do
  make_slice "$kb"
  dir=$work/s$kb
  read -r vmb vs < <(measure "$dir/var.log" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/reads.bam" \
    --algo Devivazuzo "$dir/var.vcf.gz")
  read -r gmb gs < <(measure "$dir/gvcf.log" "$driver" -t "$threads" -r "$dir/ref.fa" -i "$dir/reads.bam" \
    --algo Devivazuzo --emit_mode gvcf "$dir/out.g.vcf.gz")
  ratio=$(awk -v a="$vmb" -v b="$gmb" 'BEGIN { printf "%.2f", a / b }')
  tratio=-
  [ -n "$prev_time" ] && tratio=$(awk -v a="$vs" -v b="$prev_time" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }')
  printf '%-8s %10s %10s %10s %10s %8s %10s\n' "${kb}kb" "$vmb" "$vs" "$gmb" "$gs" "$ratio" "$tratio"
  awk -v r="$ratio" 'BEGIN { exit !(r > 1.5) }' && { echo "  variant mode uses more than 1.5x GVCF mode's memory" >&2; fail=1; }
  [ "$tratio" != - ] && awk -v r="$tratio" 'BEGIN { exit !(r > 2.2) }' && { echo "  time grows faster than the input" >&2; fail=1; }
  [ -z "$first_mb" ] && first_mb=$vmb
  awk -v a="$vmb" -v b="$first_mb" 'BEGIN { exit !(a > 1.5 * b) }' && { echo "  variant mode's memory grows with the slice" >&2; fail=1; }
  prev_time=$vs
done
exit $fail
