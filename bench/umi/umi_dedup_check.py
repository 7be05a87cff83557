#!/usr/bin/python3
"""Checks UMI-aware Dedup output against the truth of bench/umi/umi_sim.py.

  umi_dedup_check.py consensus --truth T.tsv --bam CONS.bam --ref REF.fa [--min-pairs N]
      CONS.bam from consensus Dedup without --rmdup (members flagged 0x400,
      every record with its family's MI). Prints, for molecules of N (2) or
      more pairs, how many gave exactly one consensus record per end (their
      reads all in one family, whose consensus records are one first and
      one second read, or one merged record for a pair whose mates
      overlap), also over the molecules whose pairs the aligner placed at
      one place (repeats make it scatter some); and the share of consensus
      bases (aligned M columns) equal to the reference, which is the
      molecules' source apart from their PCR substitutions, overall and by
      family size (XZ).
  umi_dedup_check.py marking --truth T.tsv --bam MARKED.bam
      MARKED.bam from non-consensus UMI Dedup. Counts per class: duplicate
      pairs (a molecule's pairs beyond its first) marked; molecules left
      with exactly one unmarked pair; molecules with every pair marked
      (marked as duplicates of another UMI's pairs); molecules that share
      their place with another molecule, and how many of them kept a pair.
Lines are "key value" for the shell script.
"""
import argparse
import collections
import sys

import pysam


def five_prime(r):
    """Unclipped 5' position of a mapped read, as duplicate marking takes it."""
    if r.is_unmapped:
        return None
    c = r.cigartuples or []
    if r.is_reverse:
        return (r.reference_id, 1, r.reference_end + (c[-1][1] if c and c[-1][0] == 4 else 0))
    return (r.reference_id, 0, r.reference_start - (c[0][1] if c and c[0][0] == 4 else 0))


def read_truth(path):
    mol_of, pairs = {}, collections.Counter()
    for line in open(path):
        f = line.split()
        if f and f[0] == "R":
            mol_of[f[1]] = f[2]
            pairs[f[2]] += 1
    return mol_of, pairs


def consensus(args):
    mol_of, pairs = read_truth(args.truth)
    ref = pysam.FastaFile(args.ref)
    mis_of = collections.defaultdict(set)         # molecule -> MI values of its reads
    ends_of = collections.defaultdict(collections.Counter)  # MI -> consensus records by end
    same = total = 0
    by_size = collections.defaultdict(lambda: [0, 0])  # family size class -> [bases, different]
    fives = {}                                          # (name, read 1?) -> unclipped 5' place
    umis = collections.defaultdict(set)                 # molecule -> UMI values of its reads
    seqs = {}
    with pysam.AlignmentFile(args.bam) as bam:
        for r in bam:
            mi = r.get_tag("MI") if r.has_tag("MI") else None
            if r.query_name.startswith("UMI-"):
                ends_of[mi]["first" if r.is_read1 else "second" if r.is_read2 else "single"] += 1
                if r.is_unmapped:
                    continue
                name = r.reference_name
                if name not in seqs:
                    seqs[name] = ref.fetch(name).upper()
                s, q = seqs[name], r.query_sequence
                size = r.get_tag("XZ") if r.has_tag("XZ") else "?"
                size = size if size in ("1", "2") else "3+"
                cell = by_size[size]
                for qp, rp in r.get_aligned_pairs(matches_only=True):
                    total += 1
                    equal = q[qp] == s[rp]
                    same += equal
                    cell[0] += 1
                    cell[1] += not equal
            elif r.query_name in mol_of and not r.is_secondary and not r.is_supplementary:
                mis_of[mol_of[r.query_name]].add(mi)
                umis[mol_of[r.query_name]].add(r.get_tag("XR") if r.has_tag("XR") else None)
                fives[(r.query_name, r.is_read1)] = five_prime(r)
    places = collections.defaultdict(set)  # molecule -> (5' of read 1, 5' of read 2) of its pairs
    for name, m in mol_of.items():
        places[m].add((fives.get((name, True)), fives.get((name, False))))
    big = [m for m, n in pairs.items() if n >= args.min_pairs]
    good = merged = good_placed = placed = 0
    failed = collections.Counter()
    for m in big:
        one_place = len(places.get(m, ())) == 1
        placed += one_place
        mis = mis_of.get(m, set())
        e = ends_of.get(next(iter(mis)), {}) if len(mis) == 1 else {}
        pair = e.get("first", 0) == 1 and e.get("second", 0) == 1 and e.get("single", 0) == 0
        single = e.get("single", 0) == 1 and e.get("first", 0) == 0 and e.get("second", 0) == 0
        if not (pair or single):
            failed["placed_apart_by_aligner" if not one_place else
                   "uncorrected_umi_errors" if len(umis[m]) > 1 else "other"] += 1
        merged += single
        good += pair or single
        good_placed += (pair or single) and one_place
    print("molecules_min_pairs", args.min_pairs)
    print("molecules", len(big))
    print("one_record_per_end", good)
    print("of_which_merged_overlapping_pair", merged)
    print("one_record_per_end_pct", "%.3f" % (100.0 * good / max(1, len(big))))
    print("molecules_placed_at_one_place", placed)
    print("one_record_per_end_placed_pct", "%.3f" % (100.0 * good_placed / max(1, placed)))
    for why in ("placed_apart_by_aligner", "uncorrected_umi_errors", "other"):
        print("failed_" + why, failed[why])
    print("consensus_bases", total)
    print("consensus_bases_equal_pct", "%.4f" % (100.0 * same / max(1, total)))
    for size in sorted(by_size):
        b, d = by_size[size]
        print("consensus_mismatch_rate_size_%s %.3e (%d bases)" % (size, d / max(1, b), b))


def marking(args):
    mol_of, pairs = read_truth(args.truth)
    marked = collections.defaultdict(set)    # molecule -> names of marked pairs
    unmarked = collections.defaultdict(set)
    at = collections.defaultdict(set)        # first read's place -> molecules
    with pysam.AlignmentFile(args.bam) as bam:
        for r in bam:
            if r.is_secondary or r.is_supplementary or not r.is_read1 or r.query_name not in mol_of:
                continue
            m = mol_of[r.query_name]
            (marked if r.is_duplicate else unmarked)[m].add(r.query_name)
            if not r.is_unmapped and not r.mate_is_unmapped:
                at[(r.reference_id, r.reference_start, r.is_reverse, r.next_reference_start)].add(m)
    dup_pairs = sum(n - 1 for n in pairs.values())
    dup_marked = sum(min(len(marked[m]), n - 1) for m, n in pairs.items())
    shared = set()
    for mols in at.values():
        if len(mols) >= 2:
            shared |= mols
    one_kept = sum(len(unmarked[m]) == 1 for m in pairs)
    none_kept = sum(len(unmarked[m]) == 0 for m in pairs)
    extra_kept = sum(max(0, len(unmarked[m]) - 1) for m in pairs)
    print("molecules", len(pairs))
    print("pairs", sum(pairs.values()))
    print("duplicate_pairs", dup_pairs)
    print("duplicate_pairs_marked", dup_marked)
    print("molecules_one_kept", one_kept)
    print("molecules_none_kept", none_kept)
    print("extra_pairs_kept", extra_kept)
    # Molecules that share a place with another molecule: distinct UMIs,
    # so each should keep one pair.
    print("colocated_molecules", len(shared))
    print("colocated_molecules_kept", sum(1 for m in shared if unmarked[m]))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("consensus")
    c.add_argument("--truth", required=True)
    c.add_argument("--bam", required=True)
    c.add_argument("--ref", required=True)
    c.add_argument("--min-pairs", type=int, default=2)
    m = sub.add_parser("marking")
    m.add_argument("--truth", required=True)
    m.add_argument("--bam", required=True)
    args = p.parse_args()
    {"consensus": consensus, "marking": marking}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
