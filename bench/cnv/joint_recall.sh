#!/usr/bin/env bash
# Joint-segment recall of planted events on sets drawn without reads: for
# every seed, cnv_sim.py designs targets, events and sites on REF (any
# FASTA with a .fai, such as make_cnv_set.sh's ref.fa), draws the normals'
# and the tumour's counts and the tumour's het pileups straight from the
# design (cnv_sim.py tables), and the driver makes a panel, calls the
# tumour and runs REvuv from the het file. seg_events_eval.py then scores
# each step's segments against the events.
#
#   bash bench/cnv/joint_recall.sh DRIVER REF WORK SEED [SEED ...]
#
# Environment (defaults): TARGETS 1200, EVENTS 40, NORMALS 5, THREADS 3,
# REVUV_OPTIONS (none; say --no_merge_neutral). Needs Debian's python3-numpy
# and python3-h5py.
set -euo pipefail
[ $# -ge 4 ] || { sed -n 2,14p "$0" >&2; exit 2; }
driver=$1 ref=$2 work=$3
shift 3
root=$(cd "$(dirname "$0")/../.." && pwd)
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
mkdir -p "$work"
for seed in "$@"; do
  d=$work/set$seed
  rm -rf "$d"
  "$py" "$root/bench/cnv/cnv_sim.py" design "$ref" "$d" --seed "$seed" --targets "${TARGETS:-1200}" \
    --events "${EVENTS:-40}" --normals "${NORMALS:-5}"
  "$py" "$root/bench/cnv/cnv_sim.py" tables "$d"
  (
    cd "$d"
    t=${THREADS:-3}
    "$driver" -t "$t" -r "$ref" --algo CNV --create_pon --coverage normals.tsv pon.h5 2> pon.log
    # The tumour's table over the panel's targets, as a calling run counts it.
    "$py" -c 'import sys, h5py
keep = {n.decode() for n in h5py.File("pon.h5")["raw_targets"]["index"][:]}
rows = open("tumour.tsv").read().split("\n")
open("tumour_pon.tsv", "w").write("\n".join(r for r in rows if r and (r.startswith("contig") or r.split("\t")[3] in keep)) + "\n")'
    mv tumour_pon.tsv tumour.tsv
    "$driver" -t "$t" -r "$ref" --algo CNV --pon pon.h5 --coverage tumour.tsv calls.txt 2> calls.log
    # shellcheck disable=SC2086
    "$driver" -t "$t" -r "$ref" --interval targets.bed --algo REvuv --tumor_sample TUMOUR --normal_sample NORMAL \
      --tan_normal calls.txt.tn.tsv --cnv calls.txt --tumor_het tumor.het --debug 1 ${REVUV_OPTIONS:-} out 2> revuv.log
  )
  echo "== seed $seed"
  "$py" "$root/bench/cnv/seg_events_eval.py" "$d" "$d/out.seg" "$d/revuv.log" "$d/calls.txt"
done
