#!/usr/bin/env bash
# Capture-sequencing data for the copy-number bench: CONTIGS contigs of
# LENGTH bases in all (chromosome I of Debian's htslib-test ce.fa and copies
# of it with 6% of their bases changed, as bench/common/truthset.py diverge
# makes them), TARGETS named capture targets, NORMALS normals and a tumour
# with EVENTS allele-specific copy-number events at PURITY, simulated by
# bench/cnv/cnv_sim.py and aligned with bwa mem. Fixed seeds: a rerun with
# the same tool versions gives the same bytes.
#
#   bash bench/cnv/make_cnv_set.sh [OUT_DIR]        (default build/cnv_set)
#
# A rerun into the same OUT_DIR with the same settings keeps the samples an
# interrupted run finished (listed in OUT_DIR/.made) and makes the rest.
#
# Writes to OUT_DIR:
#   ref.fa(.fai)                 the contigs (with bwa's index beside them)
#   targets.bed                  the capture targets, named
#   normal1.bam ... (.bai)       normals, samples NORMAL1 ..., one read group each
#   tumour.bam(.bai)             the tumour, sample TUMOUR
#   normal_matched.bam(.bai)     the tumour's normal, sample MATCHED
#   events.bed                   contig, start, end, copies of each haplotype
#   hets.vcf.gz(.tbi)            the tumour individual's heterozygous sites, phased
#   truth_targets.tsv            per target: name, contig, 0-based start, end,
#                                expected copy ratio, gain/loss/neutral
#
# Environment (defaults): SEED 5150, CONTIGS 4, LENGTH 4000000, TARGETS 6000,
# NORMALS 12, DEPTH 100, TUMOUR_DEPTH 200, PURITY 0.8, EVENTS 300, THREADS 8,
# CE_FASTA (htslib-test's ce.fa).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/cnv_set}
seed=${SEED:-5150}
contigs=${CONTIGS:-4}
length=${LENGTH:-4000000}
targets=${TARGETS:-6000}
normals=${NORMALS:-12}
depth=${DEPTH:-100}
tdepth=${TUMOUR_DEPTH:-200}
purity=${PURITY:-0.8}
events=${EVENTS:-300}
threads=${THREADS:-8}
# Debian's interpreter has numpy; another python3 first in PATH may not.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
src=${CE_FASTA:-}
if [ -z "$src" ]; then
  src=$(dpkg -L htslib-test 2>/dev/null | grep '/ce\.fa$' || true)
  src=${src%%$'\n'*}
fi

for v in seed contigs length targets normals events threads; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || { echo "${v^^} must be a positive integer, not '${!v}'" >&2; exit 1; }
done
for tool in samtools bgzip tabix bwa; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
"$py" -c 'import numpy' 2>/dev/null || { echo "missing numpy for $py (Debian python3-numpy)" >&2; exit 1; }
[ -n "$src" ] && [ -r "$src" ] || { echo "missing ce.fa${src:+ at $src} (Debian package htslib-test)" >&2; exit 1; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
# The first line of .made holds the settings; the samples finished with them follow.
settings="$seed $contigs $length $targets $normals $depth $tdepth $purity $events $(md5sum < "$src")"
made=$out/.made
if [ ! -f "$made" ] || [ "$(head -n 1 "$made")" != "$settings" ]; then
  echo "$settings" > "$made"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- reference: chromosome I cut to LENGTH / CONTIGS, and diverged copies ----
per=$((length / contigs))
chr1=$(cut -f1 "$src.fai" 2>/dev/null | head -1)
[ -n "$chr1" ] || chr1=$(grep -m1 '^>' "$src" | sed 's/^>//; s/[[:space:]].*//')
samtools faidx -n 60 "$src" "$chr1:1-$per" | sed "1s/.*/>$chr1/" > "$work/first.fa"
have=$(grep -v '^>' "$work/first.fa" | tr -d '\n' | wc -c)
[ "$have" -eq "$per" ] || { echo "$chr1 has $have bases, fewer than LENGTH / CONTIGS = $per" >&2; exit 1; }
{ cat "$work/first.fa"; "$py" "$root/bench/common/truthset.py" diverge "$work/first.fa" "$contigs" "$seed"; } > "$out/ref.fa"
samtools faidx "$out/ref.fa"
bwa index "$out/ref.fa" 2>/dev/null

# --- design: targets, events, germline sites, truth ------------------------------
"$py" "$root/bench/cnv/cnv_sim.py" design "$out/ref.fa" "$work/design" --seed "$seed" --targets "$targets" \
  --events "$events" --normals "$normals" --purity "$purity"
cp "$work/design/targets.bed" "$work/design/events.bed" "$work/design/truth_targets.tsv" "$out/"
bgzip -c "$work/design/hets.vcf" > "$out/hets.vcf.gz"
tabix -f -p vcf "$out/hets.vcf.gz"

# --- reads: simulate, align, sort, index -------------------------------------------
sample() { # KIND INDEX DEPTH SAMPLE FILE
  if awk -v s="$5" 'NR > 1 && $0 == s {f = 1} END {exit !f}' "$made"; then
    echo "$5.bam: kept from an earlier run" >&2
    return
  fi
  local rg="@RG\tID:$4\tSM:$4\tLB:$4\tPL:ILLUMINA"
  "$py" "$root/bench/cnv/cnv_sim.py" reads "$work/design" "$1" "$2" "$3" |
    bwa mem -v 1 -K 100000000 -p -t "$threads" -R "$rg" "$out/ref.fa" - 2>/dev/null |
    samtools sort -@ 2 -m 1G -T "$work/sort_$4" -o "$out/$5.bam" - 2>/dev/null
  samtools index "$out/$5.bam"
  echo "$5" >> "$made"
  echo "$5.bam: $(samtools idxstats "$out/$5.bam" | awk '{m += $3} END {print m}') mapped reads" >&2
}
for i in $(seq 1 "$normals"); do
  sample normal "$i" "$depth" "NORMAL$i" "normal$i"
done
sample tumour 1 "$tdepth" TUMOUR tumour
sample matched 1 "$depth" MATCHED normal_matched
echo "wrote $out" >&2
