#!/usr/bin/env bash
# sv_detect end to end on the small pair of the ZUda tests: a --syn_mode run
# with --temp_dir, a default run without pair-end mode (the same output
# inline, every breakend line named back by its mate), a default run (the
# same output inline, on one worker and with many small racing read-pair
# windows; one progress line at 100), a run with a fake mapper whose
# reference and output names hold blanks, ';', '$(...)' and a leading '-',
# then failing runs (a mapper that exits 1, a missing mapper, an unknown SV
# type, a missing mate file): each fails with its message and leaves no SV
# VCF, no work file and no job directory; an output on --data and a
# reference without a contig of the reads are refused, changing nothing.
#
#   bash bench/sv/sv_detect_test.sh SOURCE_DIR DRIVER SV_DETECT
set -euo pipefail

src=$(realpath "$1")
driver=$(realpath "$2")
detect=$(realpath "$3")
for tool in samtools tabix; do command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 0; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 "$src/tests/algo/sv/zuda/data/make_sv_fixture.py" .
samtools faidx ref.fa
for s in tumor normal; do samtools sort -o $s.bam $s.sam 2>/dev/null && samtools index $s.bam; done
"$driver" -r ref.fa -i tumor.bam -i normal.bam --algo ZUda --tumor_sample TUMOR --normal_sample NORMAL ev 2>/dev/null
mkdir tmp out
fail=0
check() { # NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; fail=1; fi
}
# detect EXPECTED_STATUS OUTPUT_NAME ARGS...: runs with the pair and --temp_dir.
detect() {
  local want=$1 out=$2
  shift 2
  local status=0
  "$detect" -t 2 -r ref.fa -i tumor.bam -i normal.bam --tumor_sample TUMOR --normal_sample NORMAL \
    --data ev.data.vcf.gz --mate ev.mat.vcf.gz --temp_dir tmp "$@" "out/$out" 2>err.txt || status=$?
  [ "$status" = "$want" ]
}
nothing_left() { [ -z "$(ls -A tmp)" ] && [ -z "$(ls -A out | grep -v '^sv.vcf.gz')" ]; }

check "syn_mode run" detect 0 sv.vcf.gz --syn_mode
check "calls written" test "$(gzip -dc out/sv.vcf.gz | grep -vc '^#')" -ge 1
check "indexed" test -s out/sv.vcf.gz.tbi
check "job directory removed" nothing_left
check "same calls inline (-t 0)" bash -c '"$1" -t 0 -r ref.fa -i tumor.bam -i normal.bam --tumor_sample TUMOR \
  --normal_sample NORMAL --data ev.data.vcf.gz --mate ev.mat.vcf.gz --syn_mode out/sv0.vcf.gz 2>/dev/null &&
  cmp out/sv.vcf.gz out/sv0.vcf.gz && rm out/sv0.vcf.gz out/sv0.vcf.gz.tbi' _ "$detect"

check "default run without pair-end mode" detect 0 pe0.vcf.gz --pairend_mode 0
check "its job directory removed" bash -c '[ -z "$(ls -A tmp)" ]'
check "every breakend named back by its mate" bash -c 'gzip -dc out/pe0.vcf.gz | awk -F"\t" "
  !/^#/ && \$3 ~ /^bnd_/ { split(\$8, f, \";\"); for (i in f) if (f[i] ~ /^MATEID=/) mate[\$3] = substr(f[i], 8) }
  END { for (b in mate) if (mate[mate[b]] != b) bad++; exit bad > 0 }"'
check "same default-mode calls inline (-t 0)" bash -c '"$1" -t 0 -r ref.fa -i tumor.bam -i normal.bam \
  --tumor_sample TUMOR --normal_sample NORMAL --data ev.data.vcf.gz --mate ev.mat.vcf.gz --pairend_mode 0 \
  out/pe00.vcf.gz 2>/dev/null && cmp out/pe0.vcf.gz out/pe00.vcf.gz' _ "$detect"
rm -f out/pe0*

check "default run" detect 0 def.vcf.gz
check "its read-pair progress reaches 100 once" test "$(grep -c '^ZUda 3rd stage: progress 100%' err.txt)" = 1
check "every default-mode breakend named back by its mate" bash -c 'gzip -dc out/def.vcf.gz | awk -F"\t" "
  !/^#/ && \$3 ~ /^bnd_/ { split(\$8, f, \";\"); for (i in f) if (f[i] ~ /^MATEID=/) mate[\$3] = substr(f[i], 8) }
  END { for (b in mate) if (mate[mate[b]] != b) bad++; exit bad > 0 }"'
for variant in "-t 0" "-t 1" "-t 8 --test_window 1000" "-t 8 --test_window 1000"; do
  # shellcheck disable=SC2086
  check "same default-mode calls with $variant" bash -c '"$1" $2 -r ref.fa -i tumor.bam -i normal.bam \
    --tumor_sample TUMOR --normal_sample NORMAL --data ev.data.vcf.gz --mate ev.mat.vcf.gz out/def1.vcf.gz \
    2>/dev/null && cmp out/def.vcf.gz out/def1.vcf.gz' _ "$detect" "$variant"
done
rm -f out/def*

# The fake mapper records its arguments and answers with a header only.
cat > fake_map.sh <<'EOF2'
#!/bin/sh
printf '%s\n' "$@" > mapper_args.txt
cat > /dev/null
printf '@HD\tVN:1.6\n'
EOF2
chmod +x fake_map.sh
cp -- ref.fa '-r e;f $(touch PWNED).fa'
cp -- ref.fa.fai '-r e;f $(touch PWNED).fa.fai'
check "fake mapper run" bash -c '"$1" -t 2 -r "-r e;f \$(touch PWNED).fa" -i tumor.bam -i normal.bam \
  --tumor_sample TUMOR --normal_sample NORMAL --data ev.data.vcf.gz --mate ev.mat.vcf.gz --temp_dir tmp --syn_mode \
  --sv_map_cmd ./fake_map.sh "out/a b;\$(touch PWNED)\`touch PWNED2\`.vcf.gz" 2>err.txt' _ "$detect"
check "the mapper got the reference as one argument" test "$(cat mapper_args.txt)" = './-r e;f $(touch PWNED).fa'
check "the output landed under its name" test -s 'out/a b;$(touch PWNED)`touch PWNED2`.vcf.gz'
check "the output declares the fusion fields" bash -c 'gzip -dc out/a\ b*.vcf.gz | grep -q "^##INFO=<ID=CHR2,"'
check "nothing else ran" bash -c '! ls PWNED PWNED2 out/PWNED tmp/PWNED 2>/dev/null | grep -q .'
rm -f out/a\ b*
check "fake mapper run leaves nothing" nothing_left

while IFS='|' read -r name message args; do
  # shellcheck disable=SC2086
  check "$name fails" detect 1 bad.vcf.gz $args
  check "$name message" grep -qF "$message" err.txt
  check "$name leaves nothing" nothing_left
  check "$name writes no SV VCF" test ! -e out/bad.vcf.gz
done <<'CASES'
mapper exits 1|Error in realigning: the mapper false exited with status 1|--syn_mode --sv_map_cmd false
missing mapper|Error in realigning: the mapper ./no_such_mapper could not be started|--syn_mode --sv_map_cmd ./no_such_mapper
unknown SV type|Error: unrecognized SV Type: BOGUS|--syn_mode --sv_type DEL,bogus
missing mate file|missing.vcf.gz|--syn_mode --mate missing.vcf.gz
CASES
check "failing mapper without --temp_dir leaves no mapping file" bash -c '! "$1" -r ref.fa -i tumor.bam \
  -i normal.bam --tumor_sample TUMOR --normal_sample NORMAL --data ev.data.vcf.gz --mate ev.mat.vcf.gz --syn_mode \
  --sv_map_cmd false out/bad.vcf.gz 2>/dev/null && [ -z "$(ls -A out | grep -v "^sv.vcf.gz")" ]' _ "$detect"
# Guards: an output on an input, and a reference that lacks a contig of the
# reads, are refused before anything is written; an existing output stays.
cp ev.data.vcf.gz keep.vcf.gz
check "output on --data refused" bash -c '! "$1" -r ref.fa -i tumor.bam -i normal.bam --tumor_sample TUMOR \
  --normal_sample NORMAL --data ev.data.vcf.gz --mate ev.mat.vcf.gz ev.data.vcf.gz 2>err.txt' _ "$detect"
check "its message names both" grep -qF \
  "sv_detect output and --data: output file ev.data.vcf.gz is the input file ev.data.vcf.gz" err.txt
check "the evidence is unchanged" cmp ev.data.vcf.gz keep.vcf.gz
samtools faidx ref.fa c1 c2 > ref12.fa && samtools faidx ref12.fa
echo "earlier calls" > out/old.vcf.gz
check "reference without c3 refused" bash -c '! "$1" -r ref12.fa -i tumor.bam -i normal.bam --tumor_sample TUMOR \
  --normal_sample NORMAL --data ev.data.vcf.gz --mate ev.mat.vcf.gz out/old.vcf.gz 2>err.txt' _ "$detect"
check "its message names the contig" grep -qF "Contig c3 from the bam files is not present in the reference" err.txt
check "the earlier output stays" test "$(cat out/old.vcf.gz)" = "earlier calls"
rm -f out/old.vcf.gz
check "unknown SV type: its message only" test "$(detect 1 bad.vcf.gz --syn_mode --sv_type bogus; wc -l < err.txt)" = 1
exit $fail
