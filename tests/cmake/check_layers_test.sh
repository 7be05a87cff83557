#!/usr/bin/env bash
# The include check against small trees with one fault each: every case must
# fail naming the file and the rule it breaks, and the clean tree must pass.
# Usage: check_layers_test.sh <source dir>
set -uo pipefail
src=$1
check=$src/cmake/CheckLayers.cmake
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

# A tree with one file in a few folders, each including only what it may.
base_tree() {
  local t=$1
  rm -rf "$t"; mkdir -p "$t"
  add "$t" base/Error.h ''
  add "$t" readdata/io/IOHandle.h '#include "base/Error.h"'
  add "$t" readdata/reads/Read.h '#include "readdata/io/IOHandle.h"'
  add "$t" algo/core/Algo.h '#include "readdata/reads/Read.h"'
  add "$t" algo/align/sw/SmithWaterman.h '#include "algo/core/Algo.h"'
  add "$t" algo/assembler/haplotype/Haplotype.h '#include "algo/align/sw/SmithWaterman.h"'
  add "$t" algo/vcall/base/VariantCallAlgo.h '#include "algo/assembler/haplotype/Haplotype.h"'
  add "$t" algo/vcall/genotyper/Genotyper.h '#include "algo/vcall/base/VariantCallAlgo.h"'
  add "$t" driver/Driver.cpp '#include "algo/vcall/genotyper/Genotyper.h"'
}
add() { mkdir -p "$(dirname "$1/$2")"; printf '%s\n' "$3" > "$1/$2"; }

# run_case NAME EXPECT(pass|fail) MESSAGE-PART [SETUP...]
run_case() {
  local name=$1 expect=$2 want=$3; shift 3
  local t=$work/$name
  base_tree "$t"
  local rules=""
  while [ $# -gt 0 ]; do
    case $1 in
      rules) rules=$work/$name.cmake; printf '%s\n' "$2" > "$rules"; shift 2 ;;
      *) add "$t" "$1" "$2"; shift 2 ;;
    esac
  done
  local out rc
  out=$(cmake -DROOT="$t" ${rules:+-DEXTRA_RULES="$rules"} -P "$check" 2>&1); rc=$?
  local ok=1
  if [ "$expect" = pass ]; then [ $rc -eq 0 ] || ok=0
  else [ $rc -ne 0 ] && grep -qF -- "$want" <<<"$out" || ok=0
  fi
  if [ $ok = 1 ]; then passed=$((passed + 1)); echo "ok: $name"
  else failed=$((failed + 1)); echo "FAILED: $name (expected $expect${want:+ with \"$want\"})"; echo "$out"
  fi
}

run_case clean_tree pass ''
run_case caller_base_includes_a_caller fail \
  'algo/vcall/base/Split.cpp: includes algo/vcall/genotyper/Genotyper.h; algo/vcall/base may include only itself and core, align/pairhmm, align/sw, assembler/haplotype, annotator, vmodel' \
  algo/vcall/base/Split.cpp '#include "algo/vcall/genotyper/Genotyper.h"'
run_case assembler_includes_vcall fail \
  'algo/assembler/haplotype/Trim.cpp: includes algo/vcall/base/VariantCallAlgo.h; algo/assembler/haplotype may include only itself and core, align/sw' \
  algo/assembler/haplotype/Trim.cpp '#include "algo/vcall/base/VariantCallAlgo.h"'
run_case core_includes_a_family fail \
  'algo/core/Walker.cpp: includes algo/align/sw/SmithWaterman.h; algo/core may include only itself' \
  algo/core/Walker.cpp '#include "algo/align/sw/SmithWaterman.h"'
run_case algo_includes_driver fail \
  'algo/core/Sharder.cpp: includes driver/Driver.h from a higher area' \
  algo/core/Sharder.cpp '#include "driver/Driver.h"'
run_case loose_file_in_algo fail \
  'algo/Loose.cpp: algo/ keeps its sources in family folders' \
  algo/Loose.cpp ''
run_case unknown_family_folder fail \
  'algo/newfamily/New.cpp: algo/newfamily is not a known family folder' \
  algo/newfamily/New.cpp '#include "algo/core/Algo.h"'
run_case readdata_layer_climbs fail \
  'readdata/io/Gzip.cpp: includes readdata/reads/Read.h, a layer above readdata/io' \
  readdata/io/Gzip.cpp '#include "readdata/reads/Read.h"'
run_case rule_cycle fail \
  'rule of algo/align/sw: part of a cycle of includes between families' \
  rules 'set(family_align/sw "assembler/haplotype")'
run_case rule_opens_a_caller fail \
  'rule of algo/annotator: lets it include algo/vcall/gvcftyper, a caller'"'"'s own folder' \
  rules 'set(family_annotator "vcall/gvcftyper")'
run_case rule_names_an_unknown_folder fail \
  'rule of algo/umi/group: names nosuch, which no rule defines' \
  rules 'set(family_umi/group "nosuch")'
# "=folder" opens that folder, not the folders below it.
run_case folder_alone_rule_passes pass '' \
  rules 'set(family_metrics/gc "=metrics")' \
  algo/metrics/gc/Gc.cpp '#include "algo/metrics/Frame.h"' algo/metrics/Frame.h '' \
  algo/metrics/coverage/Cov.h ''
run_case folder_alone_rule_keeps_subfolders_closed fail \
  'algo/metrics/gc/Gc2.cpp: includes algo/metrics/coverage/Cov.h; algo/metrics/gc may include only itself and core, =metrics' \
  rules 'set(family_metrics/gc "=metrics")' \
  algo/metrics/gc/Gc2.cpp '#include "algo/metrics/coverage/Cov.h"' algo/metrics/coverage/Cov.h ''

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
