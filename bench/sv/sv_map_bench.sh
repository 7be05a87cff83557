#!/usr/bin/env bash
# Realignment with bwa against the same evidence without it, on one SV set.
#
#   bash bench/sv/sv_map_bench.sh SET_DIR EVIDENCE_PREFIX OUT_DIR
#
# EVIDENCE_PREFIX names ZUda's evidence (PREFIX.data.vcf.gz, PREFIX.mat.vcf.gz).
# The set's reference is copied into OUT_DIR and indexed there with
# `bwa index` (the set stays read-only). In default and synthetic-data mode:
# sv_detect -t 8 without --sv_map_cmd, then with bench/sv/sv_map_bwa.sh at -t 8
# and -t 1, SV_MAP_THREADS 4 and 1; each is scored with sv_eval.py against
# somatic.vcf.gz (germline.vcf.gz ignored), the realigned outputs are
# compared byte for byte, and the step's line of --sv_debug (FASTQ entries,
# its own times and the mapper's, calls by source) is printed with the wall
# time and peak resident size (GNU time). Machine load is printed before and
# after.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
set_dir=${1:?usage: sv_map_bench.sh SET_DIR EVIDENCE_PREFIX OUT_DIR}
ev=${2:?usage: sv_map_bench.sh SET_DIR EVIDENCE_PREFIX OUT_DIR}
out=${3:?usage: sv_map_bench.sh SET_DIR EVIDENCE_PREFIX OUT_DIR}
detect=${SV_DETECT:-$root/build/bench/sv_detect}
[ -x /usr/bin/time ] || { echo "missing GNU time (scripts/setup.sh --bench)" >&2; exit 1; }
command -v bwa >/dev/null || { echo "missing bwa (scripts/setup.sh --bench)" >&2; exit 1; }
mkdir -p "$out"
ref=$out/ref.fa
if [ ! -e "$ref.bwt" ]; then
  cp "$set_dir/ref.fa" "$set_dir/ref.fa.fai" "$out/"
  bwa index "$ref" 2>/dev/null
fi
echo "load before: $(uptime)"
wall_rss() { awk -F': ' '/Elapsed \(wall clock\)/ {w = $2} /Maximum resident/ {r = $2} END {print "wall " w ", peak RSS " r " kB"}' "$1"; }
for mode in default syn; do
  extra=()
  [ $mode = syn ] && extra=(--syn_mode)
  common=(-r "$ref" -i "$set_dir/tumor.bam" -i "$set_dir/normal.bam" --tumor_sample TUMOR --normal_sample NORMAL
    --data "$ev.data.vcf.gz" --mate "$ev.mat.vcf.gz" "${extra[@]}" --sv_debug)
  /usr/bin/time -v -o "$out/$mode.base.time" "$detect" -t 8 "${common[@]}" "$out/$mode.base.vcf.gz" 2>"$out/$mode.base.err"
  for t in 8 1; do
    for m in 4 1; do
      SV_MAP_THREADS=$m /usr/bin/time -v -o "$out/$mode.t$t.m$m.time" "$detect" -t $t "${common[@]}" \
        --sv_map_cmd "$root/bench/sv/sv_map_bwa.sh" "$out/$mode.t$t.m$m.vcf.gz" 2>"$out/$mode.t$t.m$m.err"
      echo "$mode -t $t SV_MAP_THREADS=$m: $(wall_rss "$out/$mode.t$t.m$m.time")"
      grep '^Realignment' "$out/$mode.t$t.m$m.err"
      [ "$t$m" = 84 ] || { cmp -s "$out/$mode.t8.m4.vcf.gz" "$out/$mode.t$t.m$m.vcf.gz" && echo "  same bytes as -t 8 SV_MAP_THREADS=4" || echo "  DIFFERENT from -t 8 SV_MAP_THREADS=4"; }
    done
  done
  echo "== $mode without realignment ($(wall_rss "$out/$mode.base.time"))"
  python3 "$root/bench/sv/sv_eval.py" "$set_dir/somatic.vcf.gz" "$out/$mode.base.vcf.gz" --ignore "$set_dir/germline.vcf.gz" | sed '/^misses/,$d'
  echo "== $mode with realignment"
  python3 "$root/bench/sv/sv_eval.py" "$set_dir/somatic.vcf.gz" "$out/$mode.t8.m4.vcf.gz" --ignore "$set_dir/germline.vcf.gz" | sed '/^misses/,$d'
done
echo "load after: $(uptime)"
