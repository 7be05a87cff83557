#!/bin/sh
# The short-read mapper for sv_detect --sv_map_cmd: FASTQ on standard
# input, the reference path as the last argument, SAM on standard output.
# The reference needs `bwa index REF` once. -K fixes the batch size, so the
# output does not depend on the thread count (SV_MAP_THREADS, default 4);
# bwa mem keeps the input order, which the pairing of two-sided candidates
# relies on.
set -e
for ref; do :; done
[ -n "${ref:-}" ] || { echo "usage: sv_map_bwa.sh [BWA_MEM_OPTIONS...] REF < reads.fq > hits.sam" >&2; exit 2; }
exec bwa mem -v 1 -K 100000000 -t "${SV_MAP_THREADS:-4}" "$@" -
