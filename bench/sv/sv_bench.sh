#!/usr/bin/env bash
# Speed of the SV steps on the SV sets (bench/sv/make_sv_set.sh).
#
#   bash bench/sv/sv_bench.sh evidence SET_DIR [SET_DIR_2X] [THREADS]
#   bash bench/sv/sv_bench.sh syn SET_DIR [SET_DIR_2X] [THREADS]
#
# evidence: ZUda at -t THREADS (default 8) against ReadWriter merging the
# same two BAMs at -t THREADS, with `samtools view -@ THREADS -c` beside
# them; with a second (twice as large) set also that set, and ZUda at -t 1
# on it. Runs take turns (ZUda, ReadWriter, samtools, ...) REPEATS times
# (default 3); each line gives the median wall time and the largest peak
# resident size (GNU time -v), then the ratios. Machine load is printed
# before and after, since the figures mean little on a busy machine.
#
# syn: ZUda plus sv_detect --syn_mode (with --sv_debug; its stage lines are
# printed per set) against delly call plus delly filter -f somatic, at
# -t THREADS (delly: OMP_NUM_THREADS), taking turns REPEATS times; with a
# second set also the ratio of the two sets' ZUda plus sv_detect times.
# With KEEP_DIR set, the last run's evidence, SV VCF and delly's somatic
# BCF of each set are kept there (set1_sv.vcf.gz, set1_ds.bcf, ...) for
# scoring with sv_eval.py.
#
#   bash bench/sv/sv_bench.sh default SET_DIR [SET_DIR_2X] [THREADS]
#
# default: the somatic callers side by side, taking turns REPEATS times:
# ZUda plus sv_detect in its default mode (with --sv_debug: the stage
# times), delly call plus delly filter -f somatic, and tiddit --sv (with
# --skip_assembly: Debian ships no fermi2 for its local assembly) on each
# BAM with the tumour's calls minus those within 100 bp of a normal call
# (sv_subtract_normal.py). The last run of each is scored with sv_eval.py
# against somatic.vcf.gz (a germline call counts as false). With a second
# set also sv_detect alone at -t 1 on it, for the clustering stage's
# speed-up, and the ratio of the two sets' times. KEEP_DIR as for syn.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
what=${1:?usage: sv_bench.sh evidence|syn|default SET_DIR [SET_DIR_2X] [THREADS]}
set1=${2:?usage: sv_bench.sh evidence|syn|default SET_DIR [SET_DIR_2X] [THREADS]}
set2=${3:-}
threads=${4:-8}
repeats=${REPEATS:-3}
driver=${DRIVER:-$root/build/driver}
case $what in evidence | syn | default) ;; *) echo "unknown bench: $what (evidence, syn, default)" >&2; exit 2 ;; esac
detect=${SV_DETECT:-$root/build/bench/sv_detect}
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

# ZUda then sv_detect as one run: both commands under one GNU time.
syn_cases() {
  local set=$1 tag=$2
  run "$tag:ZUda+sv_detect:t$threads" bash -c '"$1" -t "$2" -r "$3/ref.fa" -i "$3/tumor.bam" -i "$3/normal.bam" \
      --algo ZUda --tumor_sample TUMOR --normal_sample NORMAL "$4/ev" 2>/dev/null &&
    "$5" -t "$2" -r "$3/ref.fa" -i "$3/tumor.bam" -i "$3/normal.bam" --tumor_sample TUMOR --normal_sample NORMAL \
      --data "$4/ev.data.vcf.gz" --mate "$4/ev.mat.vcf.gz" --syn_mode --sv_debug "$4/sv.vcf.gz" 2>"$4/debug.txt"' \
    _ "$driver" "$threads" "$set" "$work" "$detect"
  cp "$work/debug.txt" "$work/debug_$tag.txt"
  printf 'TUMOR\ttumor\nNORMAL\tcontrol\n' > "$work/samples.tsv"
  run "$tag:delly_call+filter:t$threads" env OMP_NUM_THREADS="$threads" bash -c \
    'rm -f "$3"/d.bcf* "$3"/ds.bcf* && delly call -g "$2/ref.fa" -o "$3/d.bcf" "$2/tumor.bam" "$2/normal.bam" &&
     delly filter -f somatic -o "$3/ds.bcf" -s "$3/samples.tsv" "$3/d.bcf"' _ "$threads" "$set" "$work"
  if [ -n "${KEEP_DIR:-}" ]; then
    mkdir -p "$KEEP_DIR"
    for f in ev.data.vcf.gz ev.data.vcf.gz.tbi ev.mat.vcf.gz ev.mat.vcf.gz.tbi sv.vcf.gz sv.vcf.gz.tbi ds.bcf ds.bcf.csi; do
      if [ -e "$work/$f" ]; then cp "$work/$f" "$KEEP_DIR/${tag}_$f"; fi
    done
  fi
}

# ZUda then sv_detect in its default mode, delly, and tiddit minus the normal.
default_cases() {
  local set=$1 tag=$2
  run "$tag:ZUda+sv_detect:t$threads" bash -c '"$1" -t "$2" -r "$3/ref.fa" -i "$3/tumor.bam" -i "$3/normal.bam" \
      --algo ZUda --tumor_sample TUMOR --normal_sample NORMAL "$4/ev" 2>/dev/null &&
    "$5" -t "$2" -r "$3/ref.fa" -i "$3/tumor.bam" -i "$3/normal.bam" --tumor_sample TUMOR --normal_sample NORMAL \
      --data "$4/ev.data.vcf.gz" --mate "$4/ev.mat.vcf.gz" --sv_debug "$4/sv.vcf.gz" 2>"$4/debug.txt"' \
    _ "$driver" "$threads" "$set" "$work" "$detect"
  cp "$work/debug.txt" "$work/debug_$tag.txt"
  printf 'TUMOR\ttumor\nNORMAL\tcontrol\n' > "$work/samples.tsv"
  run "$tag:delly_call+filter:t$threads" env OMP_NUM_THREADS="$threads" bash -c \
    'rm -f "$3"/d.bcf* "$3"/ds.bcf* && delly call -g "$2/ref.fa" -o "$3/d.bcf" "$2/tumor.bam" "$2/normal.bam" &&
     delly filter -f somatic -o "$3/ds.bcf" -s "$3/samples.tsv" "$3/d.bcf"' _ "$threads" "$set" "$work"
  run "$tag:tiddit_t-n:t$threads" bash -c \
    'rm -rf "$3"/td_* && for s in tumor normal; do tiddit --sv --skip_assembly --threads "$1" --bam "$2/$s.bam" --ref "$2/ref.fa" -o "$3/td_$s" || exit 1; done &&
     python3 "$4" "$3/td_tumor.vcf" "$3/td_normal.vcf" "$3/td_somatic.vcf"' _ "$threads" "$set" "$work" \
    "$root/bench/sv/sv_subtract_normal.py"
  bcftools view "$work/ds.bcf" > "$work/ds.vcf"
  for c in sv.vcf.gz ds.vcf td_somatic.vcf; do
    python3 "$root/bench/sv/sv_eval.py" "$set/somatic.vcf.gz" "$work/$c" > "$work/score_${tag}_$c.txt"
  done
  if [ "$tag" = set2 ]; then
    run "$tag:sv_detect:t1" "$detect" -t 1 -r "$set/ref.fa" -i "$set/tumor.bam" -i "$set/normal.bam" \
      --tumor_sample TUMOR --normal_sample NORMAL --data "$work/ev.data.vcf.gz" --mate "$work/ev.mat.vcf.gz" \
      --sv_debug "$work/sv1.vcf.gz"
    cp "$work/err.txt" "$work/debug_${tag}_t1.txt"
  fi
  if [ -n "${KEEP_DIR:-}" ]; then
    mkdir -p "$KEEP_DIR"
    for f in ev.data.vcf.gz ev.data.vcf.gz.tbi ev.mat.vcf.gz ev.mat.vcf.gz.tbi sv.vcf.gz sv.vcf.gz.tbi ds.vcf \
      td_somatic.vcf td_tumor.vcf td_normal.vcf; do
      if [ -e "$work/$f" ]; then cp "$work/$f" "$KEEP_DIR/${tag}_$f"; fi
    done
  fi
}

if [ "$what" = default ]; then
  for tool in delly tiddit bcftools; do
    command -v $tool >/dev/null || { echo "missing $tool (scripts/setup.sh --bench)" >&2; exit 1; }
  done
  [ -x "$detect" ] || { echo "missing $detect (ninja -C build sv_detect)" >&2; exit 1; }
  echo "load before: $(uptime)"
  : > "$work/times"
  for ((i = 0; i < repeats; i++)); do
    default_cases "$set1" set1
    [ -z "$set2" ] || default_cases "$set2" set2
  done
  echo "load after: $(uptime)"
  for s in set1 set2 set2_t1; do
    [ -f "$work/debug_$s.txt" ] || continue
    echo "--- $s: sv_detect stage lines"
    tr '\r' '\n' < "$work/debug_$s.txt" | grep -E '^(Read |Load |Elapsed|After|Before|Identified|Set seed|ZUda 3rd stage: progress 100)' || true
  done
  for s in set1 set2; do
    for c in sv.vcf.gz ds.vcf td_somatic.vcf; do
      [ -f "$work/score_${s}_$c.txt" ] || continue
      echo "--- $s: $c"
      sed -n '1,7p' "$work/score_${s}_$c.txt"
    done
  done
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
print("%-34s %10s %12s %s" % ("run", "median s", "peak MB", "walls"))
for k in runs:
    print("%-34s %10.2f %12.1f %s" % (k, med[k], rss[k] / 1024, " ".join("%.2f" % w for w in runs[k])))
def ratio(a, b, what):
    if a in med and b in med and med[b] > 0:
        print("%-56s %.2f" % (what, med[a] / med[b]))
for s in ("set1", "set2"):
    ratio("%s:ZUda+sv_detect:t%s" % (s, t), "%s:delly_call+filter:t%s" % (s, t), "%s ours / delly at -t %s" % (s, t))
    ratio("%s:ZUda+sv_detect:t%s" % (s, t), "%s:tiddit_t-n:t%s" % (s, t), "%s ours / tiddit at -t %s" % (s, t))
ratio("set2:ZUda+sv_detect:t%s" % t, "set1:ZUda+sv_detect:t%s" % t, "ZUda+sv_detect, set2 / set1")
EOF
  exit 0
fi

if [ "$what" = syn ]; then
  command -v delly >/dev/null || { echo "missing delly (scripts/setup.sh --bench)" >&2; exit 1; }
  [ -x "$detect" ] || { echo "missing $detect (ninja -C build sv_detect)" >&2; exit 1; }
  echo "load before: $(uptime)"
  : > "$work/times"
  for ((i = 0; i < repeats; i++)); do
    syn_cases "$set1" set1
    [ -z "$set2" ] || syn_cases "$set2" set2
  done
  echo "load after: $(uptime)"
  for s in set1 set2; do
    [ -f "$work/debug_$s.txt" ] || continue
    echo "--- $s: sv_detect stage lines"
    tr '\r' '\n' < "$work/debug_$s.txt" | grep -E '^(Read |Load |Elapsed|After|Identified|Current mem)' || true
  done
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
print("%-34s %10s %12s %s" % ("run", "median s", "peak MB", "walls"))
for k in runs:
    print("%-34s %10.2f %12.1f %s" % (k, med[k], rss[k] / 1024, " ".join("%.2f" % w for w in runs[k])))
def ratio(a, b, what):
    if a in med and b in med and med[b] > 0:
        print("%-56s %.2f" % (what, med[a] / med[b]))
for s in ("set1", "set2"):
    ratio("%s:ZUda+sv_detect:t%s" % (s, t), "%s:delly_call+filter:t%s" % (s, t), "%s ours / delly at -t %s" % (s, t))
ratio("set2:ZUda+sv_detect:t%s" % t, "set1:ZUda+sv_detect:t%s" % t, "ZUda+sv_detect, set2 / set1")
EOF
  exit 0
fi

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
