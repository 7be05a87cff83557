#!/usr/bin/env bash
# The simulated long-read structural-variant set: C. elegans chromosome I
# (Debian's htslib-test ce.fa) and CONTIGS - 1 diverged copies of it, named
# 1, 2, ...; two haplotypes with about 120 SVs per Mb of six classes
# (bench/longread/lrsvset.py), a third homozygous; pbsim reads, 15x per
# haplotype, aligned with minimap2; read names <8 hex>_h1_... or <8 hex>_h2_...,
# whose order is independent of the haplotype. Fixed seeds: the same bytes on
# every run.
#
#   bash bench/longread/make_sv_set.sh [OUT_DIR]      (default build/lrsvset)
#
# Writes to OUT_DIR: ref.fa(.fai), truth.vcf.gz(.tbi), truth.bed, reads.bam(.bai).
#
# Environment: CONTIGS (default 4, about 4 Mb), READS (clr: CLR model,
# accuracy 0.90, map-pb; hifi: CCS model, whose accuracy this pbsim fixes
# near 0.98, map-hifi; default clr), DEPTH (per haplotype, default 15), SEED
# (default 20261), THREADS (minimap2 and samtools, default 4), CE_FASTA
# (default htslib-test's ce.fa, found with dpkg -L), DECOYS (decoy events per
# Mb, default 0: none) and DECOY_DEPTH (default 5): reads of a third sequence,
# the reference with DECOYS deletions and insertions per Mb between the
# planted SVs, named <8 hex>_h3_...; no truth record names them, so their
# candidates are the negative examples of the training tables (decoy.bed
# lists them).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/lrsvset}
src=${CE_FASTA:-}
if [ -z "$src" ]; then
  src=$(dpkg -L htslib-test 2>/dev/null | grep '/ce\.fa$' || true)
  src=${src%%$'\n'*}
fi
contigs=${CONTIGS:-4}
reads=${READS:-clr}
depth=${DEPTH:-15}
seed=${SEED:-20261}
threads=${THREADS:-4}
decoys=${DECOYS:-0}
decoy_depth=${DECOY_DEPTH:-5}
py=/usr/bin/python3

for tool in samtools bcftools tabix pbsim minimap2; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh --bench)" >&2; exit 1; }
done
[ -n "$src" ] && [ -r "$src" ] || { echo "missing ce.fa${src:+ at $src} (Debian package htslib-test)" >&2; exit 1; }
models=$(dpkg -L pbsim 2>/dev/null | grep '/model_qc_clr$' | head -1 || true)
models=${models%/*}
[ -n "$models" ] || models=/usr/share/pbsim/models
case "$reads" in
  clr) sim=(--data-type CLR --model_qc "$models/model_qc_clr" --accuracy-mean 0.90 --accuracy-sd 0.02
            --length-mean 9000 --length-sd 4000); preset=map-pb ;;
  hifi) sim=(--data-type CCS --model_qc "$models/model_qc_ccs" --length-mean 12000 --length-sd 3000
             --length-max 30000); preset=map-hifi ;;
  *) echo "READS is clr or hifi" >&2; exit 1 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$work"

# --- reference, events and haplotypes ------------------------------------------
samtools faidx -n 60 "$src" CHROMOSOME_I | sed '1s/.*/>1/' > ref.fa
if [ "$contigs" -gt 1 ]; then
  $py "$root/bench/common/truthset.py" diverge ref.fa "$contigs" "$seed" | sed 's/^>COPY_\([0-9]*\)$/>\1/' |
    awk '/^>/ { printf(">%d\n", substr($0, 2) + 1); next } { print }' >> ref.fa
fi
samtools faidx ref.fa
$py "$root/bench/longread/lrsvset.py" ref.fa set --seed "$seed" --decoys "$decoys"
bcftools sort -Oz -o truth.vcf.gz set.vcf 2>/dev/null
tabix -p vcf truth.vcf.gz
cp set.bed truth.bed

# --- reads: one pbsim run per haplotype, names made unique per haplotype ------
# A read is named <8 hex>_h<hap>_<part>_<id>, the hex an MD5 prefix of the rest.
# Ties broken by name order then favour neither haplotype, as with real read
# names; the haplotype stays readable after the first "_".
rename='import hashlib, sys
tag = sys.argv[2]
for i, line in enumerate(open(sys.argv[1])):
    if i % 4 == 0:
        name = tag + line[1:].split()[0]
        line = "@%s_%s\n" % (hashlib.md5(name.encode()).hexdigest()[:8], name)
    sys.stdout.write(line)'
: > reads.fq
haps="1 2"
if [ -s set.decoy.fa ]; then
  cp set.decoy.fa set.hap3.fa
  haps="1 2 3"
fi
for h in $haps; do
  d=$depth
  [ "$h" = 3 ] && d=$decoy_depth
  pbsim "${sim[@]}" --depth "$d" --seed $((seed + h)) --prefix "h$h" "set.hap$h.fa" >pbsim.log 2>&1 ||
    { cat pbsim.log >&2; exit 1; }
  for fq in h${h}_*.fastq; do
    part=${fq#h${h}_}
    part=${part%.fastq}
    $py -c "$rename" "$fq" "h${h}_${part}_" >> reads.fq
  done
  rm -f h${h}_*.fastq h${h}_*.maf h${h}_*.ref
done

# -K fixes the batch size, so the alignments do not depend on the thread count.
minimap2 -t "$threads" -K 500M -ax "$preset" -R '@RG\tID:lr\tSM:SAMPLE' ref.fa reads.fq 2>/dev/null |
  sed '/^@PG/s/ -t [0-9]*//' | samtools sort --no-PG -@ "$threads" -m 1G -o reads.bam -
samtools index reads.bam

cp ref.fa ref.fa.fai truth.vcf.gz truth.vcf.gz.tbi truth.bed reads.bam reads.bam.bai "$out"/
[ -s set.decoy.bed ] && cp set.decoy.bed "$out"/decoy.bed
echo "long-read SV set written to $out: $(bcftools view -H truth.vcf.gz | wc -l) SVs," \
  "$(($(wc -l < reads.fq) / 4)) $reads reads" >&2
