#!/usr/bin/env bash
# The call stage's outputs kept byte for byte across a change of how the
# calling is scheduled or computed.
#
#   call_guard.sh save  DATA_DIR OUT_DIR [MODEL...]   outputs of DRIVER into OUT_DIR
#   call_guard.sh check DATA_DIR OUT_DIR [MODEL...]   DRIVER's outputs against OUT_DIR
#
# DATA_DIR holds the bench sets clr4_b and hifi4_b (sv_bench.sh train makes
# them, and train/<kind>4_b/cand.txt, the stage 2 input). Without MODEL a
# keep-all model (group mode from the reads) is made in OUT_DIR with the
# keys of PELORATH_MODEL_KEY/CERT or a pair made there. Per set and model:
# stage -1 at -t 1 and -t 8 (VCF, CANDIDATE.apply, --bam_output records);
# stage 2 from the candidate file, and stage -1 with another
# --group_shard_size and a --traverse_param. VCFs are compared without their
# command-line header line. QUICK=1: stage -1 at -t 8 only.
set -euo pipefail

what=${1:?save or check}
data=${2:?DATA_DIR}
out=${3:?OUT_DIR}
shift 3
root=$(cd "$(dirname "$0")/../.." && pwd)
driver=${DRIVER:-$root/build/driver}
mkdir -p "$out"

if [ -z "${PELORATH_MODEL_KEY:-}" ] || [ -z "${PELORATH_MODEL_CERT:-}" ]; then
  [ -s "$out/key.pem" ] || { openssl genrsa -out "$out/key.pem" 2048 2>/dev/null &&
    openssl rsa -in "$out/key.pem" -pubout -out "$out/cert.pem" 2>/dev/null; }
  export PELORATH_MODEL_KEY=$out/key.pem PELORATH_MODEL_CERT=$out/cert.pem
fi

models=("$@")
if [ ${#models[@]} -eq 0 ]; then
  [ -s "$out/keep.model" ] || {
    printf '{"model_id": "keep", "train_data": "", "valid_data": ""}\n' >"$out/keep.json"
    "$driver" -r "$data/clr4_b/ref.fa" --algo DiveZadaRE --train_param "$out/keep.json" "$out/keep.model" \
      >"$out/keep.log" 2>&1
  }
  models=("$out/keep.model")
fi

# The comparable text of a run's outputs, one file per run.
digest() { # prefix
  local p=$1
  {
    echo "== vcf"
    bcftools view "$p.vcf.gz" | grep -v '^##.*[Cc]ommand'
    if [ -e "$p.cand.apply" ]; then
      echo "== apply"
      cat "$p.cand.apply"
    fi
    if [ -e "$p.cand.call" ]; then
      echo "== call"
      cat "$p.cand.call"
    fi
    if [ -e "$p.bam" ]; then
      echo "== bam"
      samtools view "$p.bam"
    fi
  } >"$p.txt"
}

status=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
run() { # name [driver options...]
  local name=$1
  shift
  local p=$tmp/$name
  if ! "$driver" "$@" "$p.vcf.gz" 2>"$p.log"; then
    echo "$name: the run failed" >&2
    tail -3 "$p.log" >&2
    status=1
    return
  fi
  digest "$p"
  if [ "$what" = save ]; then
    cp "$p.txt" "$out/$name.txt"
    echo "$name: saved ($(grep -vc '^#' "$p.txt") lines)"
  elif cmp -s "$p.txt" "$out/$name.txt"; then
    echo "$name: same"
  else
    echo "$name: DIFFERS" >&2
    diff "$out/$name.txt" "$p.txt" | head -10 >&2
    status=1
  fi
}

for kind in clr hifi; do
  d=$data/${kind}4_b
  [ -s "$d/reads.bam" ] || { echo "no set $d" >&2; exit 1; }
  for m in "${models[@]}"; do
    mn=$(basename "$m" .model)
    threads="8"
    [ "${QUICK:-0}" = 1 ] || threads="1 8"
    for t in $threads; do
      run "${kind}_${mn}_t$t" -t "$t" -r "$d/ref.fa" -i "$d/reads.bam" --algo DiveZadaRE --model "$m" \
        --candidate "$tmp/${kind}_${mn}_t$t.cand" --bam_output "$tmp/${kind}_${mn}_t$t.bam"
    done
    [ "${QUICK:-0}" = 1 ] && continue
    c=$data/train/${kind}4_b/cand.txt
    if [ -s "$c" ]; then
      cp "$c" "$tmp/${kind}_${mn}_stage2.cand"
      run "${kind}_${mn}_stage2" -t 8 -r "$d/ref.fa" -i "$d/reads.bam" --algo DiveZadaRE --stage 2 --model "$m" \
        --candidate "$tmp/${kind}_${mn}_stage2.cand"
    fi
    run "${kind}_${mn}_shard" -t 8 -r "$d/ref.fa" -i "$d/reads.bam" --algo DiveZadaRE --model "$m" \
      --group_shard_size 7000
    run "${kind}_${mn}_traverse" -t 8 --traverse_param 50000/777 -r "$d/ref.fa" -i "$d/reads.bam" \
      --algo DiveZadaRE --model "$m"
  done
done
exit $status
