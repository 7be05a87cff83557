#!/usr/bin/env bash
# TNsnv's invariance and speed on sets of bench/onco/make_somatic_set.sh.
#
#   bash bench/onco/tnsnv_bench.sh invariance SET [DRIVER]
#       the VCF (command line and date masked), call_stats and all five
#       tracks at -t 1, -t 8 and 12 --traverse_param sizes must be
#       byte-identical; per-contig --shard pieces joined with the two merges
#       must equal one run (tracks compared as expanded position -> value)
#   bash bench/onco/tnsnv_bench.sh speed SET [HALF] [DRIVER]
#       wall, CPU and peak memory (GNU time -v) of -t 8 without and with the
#       five tracks, -t 1, bcftools mpileup | call and the driver's Genotyper
#       on tn.bam; HALF (a set of half the data) adds the -t 8 run there
#
# Prefix with `taskset -c ...` to pin; the load is printed with each table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=${1:?usage: tnsnv_bench.sh invariance|speed SET ...}
data=$(cd "${2:?missing SET}" && pwd)
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/tnsnv_bench.XXXXXX")}
mkdir -p "$work"
run_tnsnv() { # OUTDIR DRIVER_OPTIONS... -- TNSNV_OPTIONS...
  local d=$1; shift
  local pre=()
  while [ "$1" != "--" ]; do pre+=("$1"); shift; done
  shift
  mkdir -p "$d"
  "$driver" "${pre[@]}" -r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam" --algo TNsnv \
    --tumor_sample TUMOR --normal_sample NORMAL "$@" >/dev/null 2>"$d/log"
}
tracks() { # DIR: the five track options into DIR
  echo --stdcov_out "$1/std.wig" --q20cov_out "$1/q20.wig" --power_out "$1/power.wig" \
    --tumor_depth_out "$1/td.wig" --normal_depth_out "$1/nd.wig"
}
digest() { # DIR: one text of every output, command line and date masked
  { gzip -dc "$1/out.vcf.gz" | grep -v '^##PelorathCommandLine'; cat "$1/cs.txt" "$1"/{std,q20,power,td,nd}.wig; } | md5sum
}
expand() { # TRACK: "contig position value" per line
  awk '/^track/ { next } /^fixedStep/ { split($2, c, "="); split($3, s, "="); chr = c[2]; pos = s[2]; next }
       { print chr, pos++, $0 }' "$1"
}

case $mode in
invariance)
  driver=$(realpath "${3:-$here/../../build/driver}")
  base=$work/t1
  run_tnsnv "$base" -t 1 -- --call_stats_out "$base/cs.txt" $(tracks "$base") "$base/out.vcf.gz"
  want=$(digest "$base")
  fail=0
  for opt in "-t 8" "-t 8 --traverse_param 1000/100" "-t 8 --traverse_param 2000/200" \
      "-t 8 --traverse_param 3000/700" "-t 8 --traverse_param 5000/100" "-t 8 --traverse_param 7777/333" \
      "-t 8 --traverse_param 10000/1000" "-t 8 --traverse_param 20000/500" "-t 8 --traverse_param 50000/1000" \
      "-t 8 --traverse_param 100000/1000" "-t 8 --traverse_param 250000/777" "-t 8 --traverse_param 500000/1000" \
      "-t 8 --traverse_param 1000000/1000"; do
    d=$work/$(echo "$opt" | tr -c 'a-z0-9' '_')
    # shellcheck disable=SC2086
    run_tnsnv "$d" $opt -- --call_stats_out "$d/cs.txt" $(tracks "$d") "$d/out.vcf.gz"
    got=$(digest "$d")
    if [ "$got" = "$want" ]; then echo "same: $opt"; else echo "DIFFERENT: $opt"; fail=1; fi
  done
  # Per-contig pieces, joined.
  pieces=()
  for c in $(cut -f1 "$data/ref.fa.fai"); do
    d=$work/shard_$c
    run_tnsnv "$d" -t 8 --shard "$c" -- --call_stats_out "$d/cs.txt" $(tracks "$d") "$d/out.vcf.gz"
    pieces+=("$d")
  done
  j=$work/joined
  mkdir -p "$j"
  "$driver" --algo TNsnv --merge "$j/out.vcf.gz" "${pieces[@]/%//out.vcf.gz}" >/dev/null 2>&1
  for f in cs.txt std.wig q20.wig power.wig td.wig nd.wig; do
    "$driver" --algo TNsnv --merge --merge_txt "$j/$f" "${pieces[@]/%//$f}" >/dev/null 2>&1
  done
  if cmp -s <(gzip -dc "$j/out.vcf.gz" | grep -v '^##PelorathCommandLine') \
            <(gzip -dc "$base/out.vcf.gz" | grep -v '^##PelorathCommandLine') &&
     cmp -s "$j/cs.txt" "$base/cs.txt"; then
    echo "same: shards joined (VCF, call_stats)"
  else
    echo "DIFFERENT: shards joined (VCF, call_stats)"; fail=1
  fi
  for f in std.wig q20.wig power.wig td.wig nd.wig; do
    if cmp -s <(expand "$j/$f") <(expand "$base/$f"); then echo "same: shards joined ($f, expanded)"
    else echo "DIFFERENT: shards joined ($f, expanded)"; fail=1; fi
  done
  echo "load: $(uptime | sed 's/.*load average: //')"
  exit $fail
  ;;
speed)
  set2=${3:-}
  driver=$(realpath "${4:-$here/../../build/driver}")
  [ -n "$set2" ] && set2=$(cd "$set2" && pwd)
  timed() { # NAME CMD...: "NAME wall cpu peakMB"
    local name=$1; shift
    /usr/bin/time -v -o "$work/$name.time" "$@" >/dev/null 2>"$work/$name.log"
    awk -F': ' -v name="$name" '
      /Elapsed \(wall clock\)/ { n = split($2, t, ":"); w = 0; for (i = 1; i <= n; i++) w = w * 60 + t[i] }
      /User time/ { cpu += $2 } /System time/ { cpu += $2 }
      /Maximum resident set size/ { mb = $2 / 1024 }
      END { printf "| %s | %.1f | %.1f | %.0f |\n", name, w, cpu, mb }' "$work/$name.time"
  }
  common=(-r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam" --algo TNsnv --tumor_sample TUMOR
          --normal_sample NORMAL --call_stats_out "$work/cs.txt")
  echo "| run | wall s | CPU s | peak MB |"
  echo "|---|---|---|---|"
  timed tnsnv_t8 "$driver" -t 8 "${common[@]}" "$work/t8.vcf.gz"
  timed tnsnv_t8_tracks "$driver" -t 8 "${common[@]}" $(tracks "$work") "$work/t8tr.vcf.gz"
  timed tnsnv_t1 "$driver" -t 1 "${common[@]}" "$work/t1.vcf.gz"
  if [ -n "$set2" ]; then
    timed tnsnv_t8_half "$driver" -t 8 -r "$set2/ref.fa" -i "$set2/tumor.bam" -i "$set2/normal.bam" --algo TNsnv \
      --tumor_sample TUMOR --normal_sample NORMAL --call_stats_out "$work/cs2.txt" "$work/t8_half.vcf.gz"
  fi
  timed genotyper_tn "$driver" -t 8 -r "$data/ref.fa" -i "$data/tn.bam" --algo Genotyper "$work/gt.vcf.gz"
  timed bcftools sh -c "bcftools mpileup --no-version -a AD,ADF,ADR -f '$data/ref.fa' '$data/tumor.bam' \
    '$data/normal.bam' 2>/dev/null | bcftools call --no-version -mv -Oz -o '$work/bcf.vcf.gz'"
  echo "load: $(uptime | sed 's/.*load average: //')"
  ;;
*)
  echo "unknown mode $mode" >&2; exit 2 ;;
esac
