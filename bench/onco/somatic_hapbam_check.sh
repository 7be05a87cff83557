#!/usr/bin/env bash
# VUdizivodava2's haplotype debug BAM and given alleles on a bench pair of
# bench/onco/make_somatic_set.sh:
#   - given alleles: 100 planted somatic events and 50 SNVs no read carries
#     (hapbam_check.py make-given); each one a HAPLOTYPE record covers must
#     be an event of a haplotype of its region;
#   - the debug BAM at -t 1 and -t 8: samtools quickcheck and index pass,
#     records sorted, ZH/ZR present, CIGARs consume the bases, and the
#     samtools view text identical;
#   - at --traverse_param 3000/700, 7777/333 and 20000/2000: valid, sorted,
#     no record twice.
#
#   bash bench/onco/somatic_hapbam_check.sh DATA [OUT_DIR]   (DRIVER overrides build/driver)
set -euo pipefail
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
data=$(cd "${1:?usage: somatic_hapbam_check.sh DATA [OUT_DIR]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
out=${2:-$data/hapbam}
driver=${DRIVER:-$here/../../build/driver}
mkdir -p "$out"
fail=0
run() { # name "driver options" [algo options...]
  local name=$1 opts=$2; shift 2
  # shellcheck disable=SC2086 # opts holds several words
  "$driver" $opts -r "$data/ref.fa" -i "$data/tumor.bam" -i "$data/normal.bam" --algo VUdizivodava2 \
    --tumor_sample TUMOR --normal_sample NORMAL "$@" --bam_output "$out/$name.bam" "$out/$name.vcf.gz" \
    > "$out/$name.log" 2>&1 || { echo "FAIL $name: the run failed (see $out/$name.log)"; fail=1; }
}
check_bam() { # name
  local bam=$out/$1.bam
  samtools quickcheck "$bam" || { echo "FAIL $1: quickcheck"; fail=1; }
  samtools index "$bam" "$out/$1.check.bai" || { echo "FAIL $1: samtools index"; fail=1; }
  "$py" "$here/hapbam_check.py" records "$bam" | sed "s/^/$1: /" || fail=1
}

"$py" "$here/hapbam_check.py" make-given "$data/ref.fa" "$data/somatic.vcf.gz" "$data/germline.vcf.gz" "$out/given_alleles.vcf"
bgzip -f "$out/given_alleles.vcf" && tabix -f -p vcf "$out/given_alleles.vcf.gz"
run given "-t 8" --given "$out/given_alleles.vcf.gz"
check_bam given
"$py" "$here/hapbam_check.py" given "$out/given.bam" "$data/ref.fa" "$out/given_alleles.vcf.gz" || fail=1

for t in 1 8; do
  run t$t "-t $t"
  check_bam t$t
done
if cmp -s <(samtools view "$out/t1.bam") <(samtools view "$out/t8.bam"); then
  echo "samtools view text identical at -t 1 and -t 8"
else
  echo "FAIL: samtools view differs between -t 1 and -t 8"; fail=1
fi
for tp in 3000/700 7777/333 20000/2000; do
  name=tp${tp%/*}
  run "$name" "-t 8 --traverse_param $tp"
  check_bam "$name"
done
exit $fail
