#!/usr/bin/env bash
# Checks of REvuv's SNP segmentation through bench_cnv snpseg:
#  1. Recovery: FILES (20) seeded het files from af_sim.py (planted minor
#     fractions, gamma allelic bias of mean 1.05, 1% outliers): planted
#     boundaries found within three sites, the fitted mean bias and the
#     segment minor fractions against the truth.
#  2. The first pass against the R segmentation package (set.seed(25),
#     smooth.CNA, default segment()) on the log2 per-site estimates, for
#     every het file given (contig, first and last position, site count).
#  3. Speed (with SPEED=1, ROUNDS 3, medians of processor seconds): prepare
#     + SNP segmentation + final fit on the first het file given, and on
#     twice its sites (af_sim.py double), in all and per segmentation pass
#     (the number of passes depends on the data).
#
#   bash bench/cnv/snpseg_check.sh [TUMOR.het ...]
# Environment: BENCH_CNV (build/bench/bench_cnv), FILES (0 skips part 1),
# SPEED. Pin it as you
# like, e.g. taskset -c 2,3.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=$(realpath "${BENCH_CNV:-$root/build/bench/bench_cnv}")
here=$root/bench/cnv
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
[ -x "$tool" ] || { echo "no bench_cnv at $tool (ninja -C build bench_cnv)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load before: $(uptime)"

if [ "${FILES:-20}" -gt 0 ]; then
echo "== recovery on ${FILES:-20} simulated files"
for seed in $(seq 1 "${FILES:-20}"); do
  "$py" "$here/af_sim.py" make "$seed" "$work/sim$seed"
  "$tool" snpseg "$work/sim$seed.het" > "$work/sim$seed.out"
  echo "seed $seed: $("$py" "$here/af_sim.py" score "$work/sim$seed" "$work/sim$seed.out")"
done | tee "$work/scores"
awk '{split($4, b, "/"); f += b[1]; p += b[2]; d = $6 - 1.05; if (d < 0) d = -d; if (d > bd) bd = d; if ($8 > fe) fe = $8
    for (i = 1; i <= NF; i++) if ($i ~ /^[0-9.]+:[0-9.]+$/) {split($i, e, ":"); if (e[2] > w[e[1]]) w[e[1]] = e[2]}
    s = $0; sub(/.*missed \[/, "", s); sub(/\].*/, "", s); n = split(s, m, " "); for (i = 1; i <= n; i++) miss[m[i]]++}
  END {printf "boundaries found %d/%d (%.3f), largest bias error %.4f, largest fraction error %.4f\n", f, p, f / p, bd, fe
    printf "missed boundaries by fractions:"; for (k in miss) printf " %s x%d", k, miss[k]; printf "\n"
    printf "largest fraction error by planted fraction:"; for (k in w) printf " %s: %.4f", k, w[k]; printf "\n"}' "$work/scores"
fi

if [ $# -gt 0 ]; then
  Rscript -e 'suppressMessages(library(DNAcopy))' 2>/dev/null || { echo "missing R package DNAcopy (Debian r-bioc-dnacopy)" >&2; exit 1; }
  echo "== first pass against R"
  for het in "$@"; do
    "$tool" snpseg "$het" --max_snp_iter 1 --signal "$work/signal.tsv" | tail -n +2 | cut -f1-4 > "$work/ours"
    Rscript - "$work/signal.tsv" > "$work/theirs" <<'REOF'
args <- commandArgs(TRUE)
suppressMessages(library(DNAcopy))
d <- read.table(args[1], sep = "\t", colClasses = c("character", "numeric", "numeric"))
set.seed(25)
s <- segment(smooth.CNA(CNA(log2(d[, 3]), d[, 1], d[, 2], data.type = "logratio")), verbose = 0)
o <- s$output
cat(sprintf("%s\t%d\t%d\t%d\n", o$chrom, as.integer(o$loc.start), as.integer(o$loc.end), as.integer(o$num.mark)), sep = "")
REOF
    if cmp -s "$work/ours" "$work/theirs"; then
      echo "$het: $(wc -l < "$work/ours") segments, the same as R's"
    else
      echo "$het: segments DIFFER from R's"
      diff "$work/ours" "$work/theirs" | head -10
    fi
  done
fi

if [ "${SPEED:-0}" = 1 ] && [ $# -gt 0 ]; then
  echo "== speed"
  "$py" "$here/af_sim.py" double 1 "$1" "$work/double.het"
  median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
  # Seconds of prepare + SNP segmentation + fit, and per segmentation pass
  # (the number of passes depends on the data).
  seconds() { "$tool" snpseg "$1" --time 2>&1 > /dev/null | awk -F'\t' '$1 == "seconds" {print $2 + $3 + $4, ($2 + $3) / $6}'; }
  once=() twice=() once_pass=() twice_pass=()
  for r in $(seq 1 "${ROUNDS:-3}"); do
    read -r t p < <(seconds "$1"); once+=("$t"); once_pass+=("$p")
    read -r t p < <(seconds "$work/double.het"); twice+=("$t"); twice_pass+=("$p")
  done
  "$tool" snpseg "$1" --time 2>&1 > /dev/null | head -1 | sed 's/^/once:  /'
  "$tool" snpseg "$work/double.het" --time 2>&1 > /dev/null | head -1 | sed 's/^/twice: /'
  m1=$(median "${once[@]}") m2=$(median "${twice[@]}") p1=$(median "${once_pass[@]}") p2=$(median "${twice_pass[@]}")
  echo "SNP segmentation + fit: ${m1}s (rounds ${once[*]}), twice the sites ${m2}s (rounds ${twice[*]})"
  awk -v a="$m2" -v b="$m1" -v c="$p2" -v d="$p1" 'BEGIN {printf "twice / once: %.3f; per segmentation pass: %.3f\n", a / b, c / d}'
fi
echo "load after: $(uptime)"
