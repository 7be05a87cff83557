#!/usr/bin/env python3
"""Share of phased call pairs whose phase agrees with a phased truth set.

    python3 bench/phase_agreement.py CALLS.vcf.gz TRUTH.vcf.gz REF.fa

Both files are normalised (bcftools norm -f REF -m -any). A call counts when
it is heterozygous, carries PGT and PID, and matches a heterozygous truth
record with the same position, REF and ALT. Every pair of such calls with the
same PID is compared with the truth: the pair agrees when "the two ALTs are on
the same copy" is true in both or false in both. Prints the pair counts and
the share, and the number of calls that carry a PID.
"""
import itertools
import subprocess
import sys
from collections import defaultdict


def query(path, ref, fmt):
    norm = subprocess.run(["bcftools", "norm", "-f", ref, "-m", "-any", "-Ou", path],
                          check=True, capture_output=True).stdout
    out = subprocess.run(["bcftools", "query", "-f", fmt], input=norm, check=True, capture_output=True).stdout
    return [line.split("\t") for line in out.decode().splitlines()]


def copy_of(gt):
    """0 when the ALT is on the first copy ("1|0"), 1 on the second, else None."""
    return {"1|0": 0, "0|1": 1}.get(gt)


def main():
    calls_path, truth_path, ref = sys.argv[1:4]
    truth = {}
    for chrom, pos, r, a, gt in query(truth_path, ref, "%CHROM\t%POS\t%REF\t%ALT\t[%GT]\n"):
        truth[(chrom, pos, r, a)] = copy_of(gt)
    groups = defaultdict(list)
    with_pid = 0
    for chrom, pos, r, a, gt, pgt, pid in query(calls_path, ref,
                                                "%CHROM\t%POS\t%REF\t%ALT\t[%GT]\t[%PGT]\t[%PID]\n"):
        # A GVCF's <NON_REF> alleles split off as records of their own.
        if pid in (".", "") or a == "<NON_REF>":
            continue
        with_pid += 1
        called = copy_of(pgt)
        actual = truth.get((chrom, pos, r, a))
        if gt.replace("|", "/") not in ("0/1", "1/0") or called is None or actual is None:
            continue
        groups[(chrom, pid)].append((called, actual))
    pairs = agree = 0
    for members in groups.values():
        for (c1, t1), (c2, t2) in itertools.combinations(members, 2):
            pairs += 1
            agree += (c1 == c2) == (t1 == t2)
    share = agree / pairs if pairs else float("nan")
    print(f"calls with PID: {with_pid}; phased het pairs: {pairs}; agreeing: {agree}; share: {share:.4f}")


if __name__ == "__main__":
    main()
