#!/usr/bin/env bash
# Speed of the SV steps on the SV sets (bench/sv/make_sv_set.sh).
#
#   bash bench/sv/sv_bench.sh evidence SET_DIR [SET_DIR_2X] [THREADS]
#
# evidence: ZUda at -t THREADS (default 8) against ReadWriter merging the
# same two BAMs at -t THREADS, with `samtools view -@ THREADS -c` beside
# them; with a second (twice as large) set also that set, and ZUda at -t 1
# on it. Runs take turns (ZUda, ReadWriter, samtools, ...) REPEATS times
# (default 3); each line gives the median wall time and the largest peak
# resident size (GNU time -v), then the ratios. Machine load is printed
# before and after, since the figures mean little on a busy machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
what=${1:?usage: sv_bench.sh evidence SET_DIR [SET_DIR_2X] [THREADS]}
set1=${2:?usage: sv_bench.sh evidence SET_DIR [SET_DIR_2X] [THREADS]}
set2=${3:-}
threads=${4:-8}
repeats=${REPEATS:-3}
driver=${DRIVER:-$root/build/driver}
[ "$what" = evidence ] || { echo "unknown bench: $what (evidence)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "missing GNU time (scripts/setup.sh --bench)" >&2; exit 1; }
[ -x "$driver" ] || { echo "missing $driver (ninja -C build driver)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run NAME COMMAND...: one timed run; appends "NAME wall rss_kb" to $work/times.
run() {
  local name=$1
  shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt" ||
    { cat "$work/err.txt" >&2; echo "failed: $*" >&2; exit 1; }
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$work/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  echo "$name $wall $rss" >> "$work/times"
}

cases() {
  local set=$1 tag=$2
  run "$tag:ZUda:t$threads" "$driver" -t "$threads" -r "$set/ref.fa" -i "$set/tumor.bam" -i "$set/normal.bam" \
    --algo ZUda --tumor_sample TUMOR --normal_sample NORMAL "$work/ev"
  run "$tag:ReadWriter:t$threads" "$driver" -t "$threads" -r "$set/ref.fa" -i "$set/tumor.bam" -i "$set/normal.bam" \
    --algo ReadWriter "$work/merged.bam"
  run "$tag:samtools_count:t$threads" samtools view -@ "$threads" -c "$set/tumor.bam" "$set/normal.bam"
}

echo "load before: $(uptime)"
: > "$work/times"
for ((i = 0; i < repeats; i++)); do
  cases "$set1" set1
  if [ -n "$set2" ]; then
    cases "$set2" set2
    run "set2:ZUda:t1" "$driver" -t 1 -r "$set2/ref.fa" -i "$set2/tumor.bam" -i "$set2/normal.bam" \
      --algo ZUda --tumor_sample TUMOR --normal_sample NORMAL "$work/ev1"
  fi
done
echo "load after: $(uptime)"

python3 - "$work/times" "$threads" <<'EOF'
import collections, statistics, sys
runs = collections.defaultdict(list)
rss = collections.defaultdict(int)
for line in open(sys.argv[1]):
    name, wall, kb = line.split()
    runs[name].append(float(wall))
    rss[name] = max(rss[name], int(kb))
t = sys.argv[2]
med = {k: statistics.median(v) for k, v in runs.items()}
print("%-28s %10s %12s %s" % ("run", "median s", "peak MB", "walls"))
for k in runs:
    print("%-28s %10.2f %12.1f %s" % (k, med[k], rss[k] / 1024, " ".join("%.2f" % w for w in runs[k])))
def ratio(a, b, what):
    if a in med and b in med and med[b] > 0:
        print("%-52s %.2f" % (what, med[a] / med[b]))
for s in ("set1", "set2"):
    ratio("%s:ZUda:t%s" % (s, t), "%s:ReadWriter:t%s" % (s, t), "%s ZUda / ReadWriter at -t %s" % (s, t))
ratio("set2:ZUda:t1", "set2:ZUda:t%s" % t, "set2 ZUda -t 1 / -t %s (speed-up)" % t)
ratio("set2:ZUda:t%s" % t, "set1:ZUda:t%s" % t, "ZUda at -t %s, set2 / set1 (twice the input)" % t)
EOF
