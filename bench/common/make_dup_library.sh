#!/usr/bin/env bash
# A read library for the duplicate-marking benches: PAIRS read pairs (default
# 2 million, 2x100, fragments 300 +- 30) simulated with ART's HiSeq 2500
# profile from the contigs of C. elegans in Debian's htslib-test ce.fa. About
# 15% of the pairs are PCR duplicates: copies of a fragment re-sequenced with
# their own errors and qualities; a quarter of those are optical (same lane and
# tile as the original, within 100 pixels). Names are SIM:1:FC:<lane>:<tile>:<x>:<y>.
# Two libraries over three read groups (libA: rg1, rg2; libB: rg3); 1% of the
# unique pairs are chimeric (read 2 from another contig) and 1% have a mate that
# maps nowhere; their duplicate copies are alike (the same read 2 with an error
# of its own). Aligned with bwa mem, sorted with samtools sort. Fixed seeds.
#
#   bash bench/common/make_dup_library.sh OUTDIR [PAIRS]
#
# Writes OUTDIR/dup_library.bam(.bai) and OUTDIR/ref.fa(.fai).
# Environment: THREADS (bwa and samtools, default 3), SEED (default 4848),
# CE_FASTA (default htslib-test's ce.fa, found with dpkg -L).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: bash bench/common/make_dup_library.sh OUTDIR [PAIRS]" >&2; exit 2; }
out=$1
pairs=${2:-2000000}
[[ "$pairs" =~ ^[0-9]+$ ]] && [ "$pairs" -ge 100 ] || { echo "PAIRS must be a number of at least 100" >&2; exit 2; }
threads=${THREADS:-3}
seed=${SEED:-4848}
read_len=100
src=${CE_FASTA:-}
if [ -z "$src" ]; then
  src=$(dpkg -L htslib-test 2>/dev/null | grep '/ce\.fa$' || true)
  src=${src%%$'\n'*}
fi
for tool in samtools bwa art_illumina python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup.sh)" >&2; exit 1; }
done
[ -n "$src" ] && [ -r "$src" ] || { echo "missing ce.fa${src:+ at $src} (Debian package htslib-test)" >&2; exit 1; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "$out/.make_dup_library.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

samtools faidx -n 60 "$src" $(cut -f1 "$src.fai") > ref.fa
samtools faidx ref.fa
genome=$(awk '{s += $2} END {print s}' ref.fa.fai)

# Unique pairs: a little more coverage than needed, the planner keeps what it uses.
unique=$((pairs - (pairs * 15 + 50) / 100))
cov=$(python3 -c "print(round($unique * 2 * $read_len * 1.05 / $genome + 0.01, 2))")
art_illumina -ss HS25 -p -l $read_len -f "$cov" -m 300 -s 30 -rs "$seed" -na -sam -q \
  -i ref.fa -o u_ >art.log 2>&1 || { cat art.log >&2; exit 1; }
python3 "$root/bench/common/dup_library.py" plan ref.fa u_ "$pairs" lib --seed "$seed"
# The duplicate copies: each fragment sequenced again from both ends.
art_illumina -ss HS25 -amp -p -l $read_len -c 1 -rs $((seed + 1)) -na -q \
  -i lib.amp.fa -o d_ >art.log 2>&1 || { cat art.log >&2; exit 1; }
python3 "$root/bench/common/dup_library.py" emit ref.fa u_ d_ lib --seed "$seed"
rm -f u_1.fq u_2.fq u_.sam d_1.fq d_2.fq

printf '@RG\tID:rg1\tSM:SIM\tLB:libA\tPL:ILLUMINA\tPU:FC.1\n@RG\tID:rg2\tSM:SIM\tLB:libA\tPL:ILLUMINA\tPU:FC.2\n@RG\tID:rg3\tSM:SIM\tLB:libB\tPL:ILLUMINA\tPU:FC.3\n' > rg.txt
bwa index ref.fa 2>/dev/null
# -K fixes the batch size so the alignments do not depend on the thread count.
bwa mem -t "$threads" -K 100000000 -v 1 -C -H rg.txt ref.fa lib_1.fq lib_2.fq 2>/dev/null |
  sed '/^@PG/s/ -t [0-9]*//' |
  samtools sort --no-PG -@ "$threads" -m 768M -o dup_library.bam - 2>/dev/null
samtools index dup_library.bam

# Data before index, so no index is older than its file.
cp ref.fa dup_library.bam "$out"/
cp ref.fa.fai dup_library.bam.bai "$out"/
echo "library written to $out/dup_library.bam: $pairs read pairs" >&2
