#!/usr/bin/python3
"""Scores phased heterozygous SNVs against a phased truth.

    phase_score.py TRUTH.vcf.gz CALLS.vcf[.gz] [--label NAME] [--errors FILE]

Only heterozygous SNVs of the truth count. Within each phase set of the
calls, variants are taken in position order and each is marked by whether
its phase agrees with the truth's:
  switch error rate  neighbouring pairs of one set whose relative phase
                     disagrees with the truth, over all such pairs
  flip errors        single variants that disagree with both neighbours
                     (each makes two of the switch errors above)
  phased share       truth heterozygous SNVs phased in a set of two or more
  N50                of the phase sets' spans (first to last phased SNV + 1)
One line of key=value pairs; --errors writes each switch as "chrom pos set".
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from truthset import phased_hets  # noqa: E402


def is_snv(key):
    return len(key[2]) == 1 and len(key[3]) == 1


def n50(spans):
    spans = sorted(spans, reverse=True)
    half, acc = sum(spans) / 2, 0
    for s in spans:
        acc += s
        if acc >= half:
            return s
    return 0


def score(truth_path, calls_path, errors=None):
    truth = {k: v for k, v in phased_hets(truth_path, is_truth=True).items() if is_snv(k) and v[1] is not None}
    calls = phased_hets(calls_path)
    sets = {}
    for key, (pset, hap) in calls.items():
        if pset is None or key not in truth:
            continue
        sets.setdefault(pset, []).append((key[1], hap != truth[key][1], key[0]))
    pairs = switches = flips = phased = 0
    spans = []
    for pset, members in sets.items():
        members.sort()
        if len(members) < 2:
            continue
        phased += len(members)
        spans.append(members[-1][0] - members[0][0] + 1)
        bits = [m[1] for m in members]
        for i in range(1, len(bits)):
            pairs += 1
            if bits[i] != bits[i - 1]:
                switches += 1
                if errors:
                    errors.write(f"{members[i][2]}\t{members[i][0]}\t{pset[1]}\n")
        for i in range(1, len(bits) - 1):
            if bits[i] != bits[i - 1] and bits[i] != bits[i + 1]:
                flips += 1
    return dict(het_snvs=len(truth), phased=phased, share=phased / len(truth) if truth else 0.0,
                pairs=pairs, switches=switches, switch_rate=switches / pairs if pairs else 0.0,
                flips=flips, sets=len(spans), n50=n50(spans))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("truth")
    ap.add_argument("calls")
    ap.add_argument("--label", default="")
    ap.add_argument("--errors")
    a = ap.parse_args()
    errors = open(a.errors, "w") if a.errors else None
    r = score(a.truth, a.calls, errors)
    if errors:
        errors.close()
    print(f"{a.label + ': ' if a.label else ''}switch_rate={100 * r['switch_rate']:.3f}% "
          f"({r['switches']}/{r['pairs']}) flips={r['flips']} phased={100 * r['share']:.2f}% "
          f"({r['phased']}/{r['het_snvs']}) sets={r['sets']} N50={r['n50']}")


if __name__ == "__main__":
    main()
