#!/usr/bin/env python3
"""Checks the phase fields (FORMAT PID, PGT) of a somatic call set against the
planted sides of bench/onco/make_somatic_set.sh.

  somatic_phase_check.py SOMATIC.vcf.gz CALLS.vcf.gz [--sample TUMOR]
                         [--max-distance 100] [--min-share 0.95] [--any-vaf]

Pairs are planted somatic events on one contig at most --max-distance bases
apart (the set's clusters span 15 bases, so every cluster gives its pairs):
  - same-side pairs (INFO SIDE equal) of one VAF group are on the same
    tumour haplotypes: with both events called PASS they should share a
    PID, with equal PGT;
  - same-side pairs of different VAF groups are nested clones (the rarer
    event's haplotypes are a subset of the other's), so the haplotypes do
    not carry them alike: reported, not judged, unless --any-vaf;
  - opposite-side pairs that share a PID should have different PGT.
Calls are matched to planted events by position and alleles reduced to
their shortest form. Prints the counts and every judged pair that misses;
exits 1 when the shared share is below --min-share or a PGT relation
disagrees with the planted sides.
"""
import argparse
import collections
import sys

import pysam

from ostrel_trace_check import minimal  # the script's folder is on the path


def planted(path):
    """contig -> [(pos, key, side, vaf)] in position order."""
    events = collections.defaultdict(list)
    with pysam.VariantFile(path) as vcf:
        for r in vcf:
            key = (r.chrom,) + minimal(r.pos, r.ref, r.alts[0])
            events[r.chrom].append((r.pos, key, int(r.info["SIDE"]), float(r.info.get("VAF", 0))))
    return events


def pass_calls(path, sample):
    """key -> (PID, PGT) of every PASS call (None where a field is missing)."""
    calls = {}
    with pysam.VariantFile(path) as vcf:
        names = list(vcf.header.samples)
        if sample is None:
            sample = names[0] if names else None
        if sample not in names:
            sys.exit(f"{path}: no sample {sample!r} (samples: {', '.join(names) or 'none'})")
        have = set(vcf.header.formats.keys())
        for r in vcf:
            if list(r.filter.keys()) != ["PASS"]:
                continue
            s = r.samples[sample]
            pid = s.get("PID") if "PID" in have else None
            pgt = s.get("PGT") if "PGT" in have else None
            for alt in r.alts or ():
                calls[(r.chrom,) + minimal(r.pos, r.ref, alt)] = (pid, pgt)
    return calls, sample


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("somatic")
    ap.add_argument("calls")
    ap.add_argument("--sample", help="the tumour's column (default: the first sample)")
    ap.add_argument("--max-distance", type=int, default=100)
    ap.add_argument("--min-share", type=float, default=0.95)
    ap.add_argument("--any-vaf", action="store_true", help="judge same-side pairs of different VAF groups too")
    args = ap.parse_args()

    events = planted(args.somatic)
    calls, sample = pass_calls(args.calls, args.sample)
    same = both = shared = agree = 0
    nested = nested_both = nested_shared = 0
    opposite_shared = opposite_differ = 0
    misses = []
    for contig, rows in events.items():
        for i, (pos, key, side, vaf) in enumerate(rows):
            for pos2, key2, side2, vaf2 in rows[i + 1:]:
                if pos2 - pos > args.max_distance:
                    break
                a, b = calls.get(key), calls.get(key2)
                called = a is not None and b is not None
                one_set = called and a[0] is not None and a[0] == b[0]
                if side != side2:
                    if one_set:
                        opposite_shared += 1
                        opposite_differ += a[1] != b[1]
                    continue
                if vaf != vaf2 and not args.any_vaf:
                    nested += 1
                    nested_both += called
                    nested_shared += one_set
                    continue
                same += 1
                if not called:
                    continue
                both += 1
                if not one_set:
                    misses.append(f"{contig}:{pos} and {pos2} (VAF {vaf:g}/{vaf2:g}): PID {a[0]} / {b[0]}")
                    continue
                shared += 1
                if a[1] == b[1] and a[1] in ("0|1", "1|0"):
                    agree += 1
                else:
                    misses.append(f"{contig}:{pos} and {pos2}: one PID {a[0]}, PGT {a[1]} / {b[1]}")

    share = shared / both if both else 0.0
    kind = "same-side" if args.any_vaf else "same-side, same-VAF"
    print(f"sample {sample}; planted {kind} pairs within {args.max_distance} bp: {same}")
    print(f"  both called PASS: {both}; sharing a PID: {shared} ({100 * share:.1f}%); "
          f"PGT equal: {agree} of {shared}")
    if not args.any_vaf:
        print(f"  same-side pairs of different VAF groups: {nested}; both PASS: {nested_both}; "
              f"sharing a PID: {nested_shared}")
    print(f"  opposite-side pairs sharing a PID: {opposite_shared}; PGT different: {opposite_differ}")
    for m in misses:
        print("  miss " + m)
    ok = both > 0 and share >= args.min_share and agree == shared and opposite_differ == opposite_shared
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
