#!/usr/bin/env bash
# Structural check of a single-sample GVCF against its reference:
#   - every position of every reference contig is covered by a block
#     (ALT exactly <NON_REF>, INFO END) or a record (POS .. POS + len(REF) - 1);
#   - no block overlaps another block or a record, nothing reaches past its
#     contig's end, records are sorted in the reference's contig order;
#   - each block's GQ lies in one of the bands of the header's GVCFBlock lines
#     (which must tile 0 .. 2147483647) and is at most 99, and two blocks that
#     touch lie in different bands (the writer joins same-band neighbours).
#     Block GQs come from rounded minimum PLs while the caller bands positions
#     by truncated GQs, so a block may show the lower edge of the band above
#     its own; a touching pair where one GQ sits on its band's lower edge is
#     counted as such, not as a failure.
# Prints one verdict line; on failure exits 1 and prints the first offending
# lines (bcftools query fields: CHROM POS REF ALT END GQ). Exit 2: bad usage,
# unreadable input.
#
#   bash bench/vcall/gvcf_check.sh GVCF REF.fa      (REF.fa.fai must exist)
#
# Environment: SHOW (offending lines printed, default 10).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: bash bench/vcall/gvcf_check.sh GVCF REF.fa" >&2
  exit 2
fi
gvcf=$1
ref=$2
command -v bcftools >/dev/null || { echo "missing tool: bcftools (run scripts/setup.sh)" >&2; exit 2; }
[ -r "$gvcf" ] || { echo "cannot read $gvcf" >&2; exit 2; }
[ -r "$ref.fai" ] || { echo "no index $ref.fai (samtools faidx $ref)" >&2; exit 2; }

header=$(bcftools view -h "$gvcf") || { echo "cannot read the header of $gvcf" >&2; exit 2; }
# "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)" -> "0 1"
bands=$(printf '%s\n' "$header" | sed -n 's/^##GVCFBlock[^=]*=minGQ=\([0-9]*\)(inclusive),maxGQ=\([0-9]*\)(exclusive)$/\1 \2/p')
nsamples=$(printf '%s\n' "$header" | awk -F'\t' '/^#CHROM/ { print (NF > 9 ? NF - 9 : 0) }')
if [ "${nsamples:-0}" -ne 1 ]; then
  echo "gvcf_check: FAIL $gvcf: ${nsamples:-0} samples, a GVCF has one"
  exit 1
fi

set +e
bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%INFO/END\t[%GQ]\n' "$gvcf" |
  awk -F'\t' -v OFS='\t' -v file="$gvcf" -v show="${SHOW:-10}" -v bands="$bands" -v fai="$ref.fai" '
  function problem(kind, line) {
    count[kind]++
    failed++
    if (shown < show) { shown++; out = out sprintf("  %s: %s\n", kind, line) }
  }
  function band_of(gq,   i) {
    for (i = 1; i <= nb; i++) if (gq >= lo[i] && gq < hi[i]) return i
    return 0
  }
  function finish_contig(   c) {
    if (contig == "") return
    if (covered < len[contig]) problem("gap", contig ":" covered + 1 "-" len[contig] " (contig end)")
  }
  BEGIN {
    while ((getline l < fai) > 0) { split(l, f, "\t"); nc++; order[f[1]] = nc; name[nc] = f[1]; len[f[1]] = f[2] + 0 }
    nb = split(bands, b, "\n")
    for (i = 1; i <= nb; i++) { split(b[i], e, " "); lo[i] = e[1] + 0; hi[i] = e[2] + 0 }
    if (nb == 0) problem("bands", "no GVCFBlock header lines")
    for (i = 1; i <= nb; i++)
      if (lo[i] != (i == 1 ? 0 : hi[i - 1]) || hi[i] <= lo[i] || (i == nb && hi[i] != 2147483647))
        { problem("bands", "GVCFBlock lines do not tile 0-2147483647 at " lo[i] "-" hi[i]); break }
    contig = ""; last_order = 0
  }
  {
    line = $0
    if (NF < 6) { problem("malformed", line); next }
    if ($1 != contig) {
      finish_contig()
      if (!($1 in order)) { problem("unknown contig", line); contig = $1; len[$1] = 0; covered = 0; next }
      if (order[$1] <= last_order) problem("unsorted", line)
      # Reference contigs with no line at all are gaps too.
      for (c = last_order + 1; c < order[$1]; c++) problem("gap", name[c] ":1-" len[name[c]] " (no lines)")
      if (order[$1] > last_order) last_order = order[$1]
      contig = $1; covered = 0; prev_pos = 0; block_end = 0; record_end = 0; prev_block_end = -1
    }
    pos = $2 + 0
    if (pos < prev_pos) problem("unsorted", line)
    prev_pos = pos
    is_block = ($4 == "<NON_REF>")
    if (is_block) {
      if ($5 !~ /^[0-9]+$/ || $5 + 0 < pos) { problem("block END", line); next }
      end = $5 + 0
    } else {
      end = pos + length($3) - 1
    }
    if (end > len[contig]) problem("past contig end", line)
    if (pos > covered + 1) problem("gap", contig ":" covered + 1 "-" pos - 1 " before " line)
    if (is_block) {
      if (pos <= block_end || pos <= record_end) problem("overlap", line)
      if ($6 !~ /^[0-9]+$/) { problem("block GQ", line); kb = 0 }
      else {
        gq = $6 + 0
        kb = band_of(gq)
        if (!kb || gq > 99) problem("block GQ", line)
        else if (prev_block_end == pos - 1 && kb == prev_band) {
          # One side on the band lower edge: possibly rounded up from the band below.
          if (gq == lo[kb] || prev_gq == lo[kb]) rounded++
          else problem("same band as the touching block", line)
        }
      }
      blocks++; block_end = end; prev_block_end = end; prev_band = kb; prev_gq = gq
    } else {
      if (pos <= block_end) problem("overlap", line)
      records++
      if (end > record_end) record_end = end
      prev_block_end = -1
    }
    if (end > covered) { positions += end - covered - (pos > covered ? pos - covered - 1 : 0); covered = end }
  }
  END {
    finish_contig()
    for (c = last_order + 1; c <= nc; c++) problem("gap", name[c] ":1-" len[name[c]] " (no lines)")
    summary = sprintf("%d contigs, %d positions in %d blocks and %d records, %d bands", nc, positions, blocks, records, nb)
    if (rounded) summary = summary sprintf(", %d touching same-band pairs on a band edge (PL rounding)", rounded)
    if (!failed) { print "gvcf_check: PASS " file ": " summary; exit 0 }
    kinds = ""
    nk = split("gap,overlap,past contig end,unsorted,unknown contig,block END,block GQ,same band as the touching block,bands,malformed", kind, ",")
    for (i = 1; i <= nk; i++) if (count[kind[i]]) kinds = kinds (kinds == "" ? "" : ", ") count[kind[i]] " " kind[i]
    print "gvcf_check: FAIL " file ": " kinds "; " summary
    printf "%s", out
    exit 1
  }'
status=("${PIPESTATUS[@]}")
set -e
if [ "${status[0]}" -ne 0 ]; then
  echo "bcftools query failed on $gvcf" >&2
  exit 2
fi
exit "${status[1]}"
