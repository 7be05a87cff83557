#!/usr/bin/env python3
"""Scores Ostrel's region listing (--trace_regions) against the planted events.

  ostrel_trace_check.py TRACE.txt SOMATIC.vcf.gz GERMLINE.vcf.gz [--tumor TUMOR.bam]
                        [--compare TRACE2.txt]

On the bench pair of bench/onco/make_somatic_set.sh:
  - region recall: the share of planted somatic events (by VAF class) whose
    position lies in a REGION line's [start, end);
  - germline heterozygous sites in regions that hold no somatic event;
  - LOC alleles: the share of planted SNVs and indels of VAF >= 0.10 whose
    ALT, reduced to its shortest form, is an allele of a LOC line at that
    position (LOC ALTs are padded to the location's REF; both are reduced
    by their common suffix and prefix before comparing);
  - misses by class (SNV/indel, VAF), with the tumour's ALT read count from
    pysam when --tumor is given;
  - with --compare, the REGION lines more than 1 kb from any shard edge are
    not known here: the two listings' REGION lines are compared as sets.
"""
import argparse
import bisect
import collections
import sys

import pysam


def minimal(pos, ref, alt):
    while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    while len(ref) > 1 and len(alt) > 1 and ref[0] == alt[0]:
        ref, alt, pos = ref[1:], alt[1:], pos + 1
    return pos, ref, alt


def read_trace(path):
    regions = collections.defaultdict(list)
    locs = collections.defaultdict(set)
    region_lines = []
    with open(path) as f:
        for line in f:
            w = line.rstrip("\n").split("\t")
            if w[0] == "REGION":
                contig = w[1]
                regions[contig].append((int(w[2]) - 1, int(w[3])))
                region_lines.append(line)
            elif w[0] == "LOC":
                pos = int(w[1]) - 1
                for alt in w[3].split(","):
                    if alt != ".":
                        locs[(contig, pos)].add(minimal(pos, w[2], alt))
    for c in regions:
        regions[c].sort()
    return regions, locs, region_lines


def in_region(regions, contig, pos):
    rs = regions.get(contig, [])
    i = bisect.bisect_right(rs, (pos, float("inf")))
    for j in range(max(0, i - 5), i):
        if rs[j][0] <= pos < rs[j][1]:
            return True
    return False


def alt_count(bam, contig, pos, ref, alt):
    n = 0
    for col in bam.pileup(contig, pos, pos + 1, truncate=True, min_base_quality=0, stepper="nofilter"):
        for r in col.pileups:
            if len(ref) == len(alt):
                if not r.is_del and not r.is_refskip and r.alignment.query_sequence[r.query_position] == alt[0]:
                    n += 1
            elif r.indel != 0:
                n += 1
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("trace")
    ap.add_argument("somatic")
    ap.add_argument("germline")
    ap.add_argument("--tumor")
    ap.add_argument("--compare")
    a = ap.parse_args()
    regions, locs, lines = read_trace(a.trace)
    bam = pysam.AlignmentFile(a.tumor) if a.tumor else None

    recall = collections.Counter()
    total = collections.Counter()
    allele = collections.Counter()
    allele_total = collections.Counter()
    misses = collections.defaultdict(list)
    somatic_sites = collections.defaultdict(list)
    for r in pysam.VariantFile(a.somatic):
        vaf = float(r.info.get("VAF", 0))
        pos, ref, alt = minimal(r.pos - 1, r.ref.upper(), r.alts[0].upper())
        kind = "SNV" if len(ref) == len(alt) else "indel"
        band = "0.10+" if vaf >= 0.10 else "0.05+" if vaf >= 0.05 else "<0.05"
        somatic_sites[r.contig].append(r.pos - 1)
        total[band] += 1
        hit = in_region(regions, r.contig, r.pos - 1)
        recall[band] += hit
        if vaf >= 0.10:
            allele_total[kind] += 1
            found = any((pos, ref, alt) == x for d in range(-1, 2) for x in locs.get((r.contig, pos + d), ()))
            allele[kind] += found
            if not found:
                why = "no region" if not hit else "no allele"
                extra = alt_count(bam, r.contig, r.pos - 1, r.ref, r.alts[0]) if bam else ""
                misses[(kind, why)].append(f"{r.contig}:{r.pos} {r.ref}>{r.alts[0]} vaf={vaf:.2f} {extra}")
    for band in sorted(total):
        print(f"region recall VAF {band}: {recall[band]}/{total[band]} = {recall[band] / max(1, total[band]):.4f}")
    for kind in sorted(allele_total):
        print(f"LOC allele {kind} VAF>=0.10: {allele[kind]}/{allele_total[kind]} = "
              f"{allele[kind] / max(1, allele_total[kind]):.4f}")
    for c in somatic_sites:
        somatic_sites[c].sort()

    def region_has_somatic(contig, s, e):
        xs = somatic_sites.get(contig, [])
        i = bisect.bisect_left(xs, s)
        return i < len(xs) and xs[i] < e

    het = het_alone = 0
    for r in pysam.VariantFile(a.germline):
        gt = next(iter(r.samples.values()))["GT"]
        if gt is None or len(set(gt)) < 2:
            continue
        het += 1
        for s, e in regions.get(r.contig, []):
            if s <= r.pos - 1 < e and not region_has_somatic(r.contig, s, e):
                het_alone += 1
                break
    print(f"germline het in a region without somatic event: {het_alone}/{het} = {het_alone / max(1, het):.4f}")
    for key in sorted(misses):
        print(f"misses {key[0]} ({key[1]}): {len(misses[key])}")
        for m in misses[key][:10]:
            print("   ", m)
    if a.compare:
        _, _, other = read_trace(a.compare)
        print(f"REGION lines: {len(lines)} vs {len(other)}, shared {len(set(lines) & set(other))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
