#!/usr/bin/env python3
"""Scores indel realignment against a truth VCF.

  realign_check.py reads TRUTH.vcf.gz IN.bam OUT.bam
      reads overlapping a planted indel, and how many of them show it in
      their CIGAR at its left-normalised truth position, before and after
  realign_check.py calls TRUTH.vcf.gz CALLS_IN.vcf.gz CALLS_OUT.vcf.gz
      truth indels found, and false SNPs within 20 bases of a truth indel
  realign_check.py moved IN.bam OUT.bam REF.fa
      every read carrying OC: OC = the input CIGAR, OP (or the position) =
      the input position, NM = samtools calmd's NM; prints the counts
"""
import bisect
import re
import subprocess
import sys


def vcf_records(path):
    out = subprocess.run(["bcftools", "view", "-H", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split("\t")
        for alt in f[4].split(","):
            yield f[0], int(f[1]), f[3], alt


def indel_key(chrom, pos, ref, alt):
    if len(ref) == len(alt):
        return None
    if len(ref) > len(alt):
        return (chrom, pos, "D", len(ref) - len(alt))
    return (chrom, pos, "I", len(alt) - len(ref))


def sam_lines(path, *extra):
    p = subprocess.Popen(["samtools", "view", *extra, path], stdout=subprocess.PIPE, text=True)
    for line in p.stdout:
        yield line.rstrip("\n").split("\t")
    p.wait()


CIGAR = re.compile(r"(\d+)([MIDNSHP=X])")


def read_indels(f):
    """(anchor 1-based, kind, length) of each indel of a SAM record."""
    pos = int(f[3])
    out = []
    for n, op in CIGAR.findall(f[5]):
        n = int(n)
        if op in "M=XN":
            pos += n
        elif op == "D":
            out.append((pos - 1, "D", n))
            pos += n
        elif op == "I":
            out.append((pos - 1, "I", n))
    return out, pos


def score_reads(truth, bam):
    by_chrom = {}
    for key in truth:
        by_chrom.setdefault(key[0], []).append(key)
    for v in by_chrom.values():
        v.sort(key=lambda k: k[1])
    starts = {c: [k[1] for k in v] for c, v in by_chrom.items()}
    overlapping = showing = 0
    for f in sam_lines(bam, "-F", "0x904"):
        chrom = f[2]
        if chrom not in by_chrom:
            continue
        indels, end = read_indels(f)
        start = int(f[3])
        i = bisect.bisect_left(starts[chrom], start - 1)
        hits = []
        while i < len(starts[chrom]) and starts[chrom][i] < end:
            key = by_chrom[chrom][i]
            span = key[3] if key[2] == "D" else 0
            # The read covers the anchor base and the base after the event.
            if key[1] >= start and key[1] + span + 1 < end:
                hits.append(key)
            i += 1
        if not hits:
            continue
        overlapping += 1
        mine = {(chrom, a, k, n) for a, k, n in indels}
        if any(h in mine for h in hits):
            showing += 1
    return overlapping, showing


def main():
    mode = sys.argv[1]
    if mode == "reads":
        truth = {k for k in (indel_key(*r) for r in vcf_records(sys.argv[2])) if k}
        for label, bam in (("input", sys.argv[3]), ("output", sys.argv[4])):
            o, s = score_reads(truth, bam)
            print(f"{label}: {o} reads overlap a truth indel, {s} show it at its truth position ({100.0 * s / max(o, 1):.1f}%)")
    elif mode == "calls":
        truth = list(vcf_records(sys.argv[2]))
        truth_indels = {(c, p, r, a) for c, p, r, a in truth if len(r) != len(a)}
        truth_snps = {(c, p, r, a) for c, p, r, a in truth if len(r) == len(a)}
        indel_pos = {}
        for c, p, r, a in truth_indels:
            indel_pos.setdefault(c, []).append(p)
        for v in indel_pos.values():
            v.sort()
        for label, path in (("input", sys.argv[3]), ("output", sys.argv[4])):
            calls = set(vcf_records(path))
            found = len(truth_indels & calls)
            false_near = 0
            for c, p, r, a in calls:
                if len(r) != len(a) or (c, p, r, a) in truth_snps:
                    continue
                v = indel_pos.get(c, [])
                i = bisect.bisect_left(v, p - 20)
                if i < len(v) and v[i] <= p + 20:
                    false_near += 1
            print(f"{label}: {found} of {len(truth_indels)} truth indels called, {false_near} false SNPs within 20 bases of a truth indel")
    elif mode == "moved":
        inp = {}
        for f in sam_lines(sys.argv[2]):
            inp[(f[0], f[1])] = (f[3], f[5])
        calmd = subprocess.Popen(["samtools", "calmd", sys.argv[3], sys.argv[4]], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        moved = bad_oc = bad_op = bad_nm = with_md = 0
        ours = {}
        for f in sam_lines(sys.argv[3]):
            tags = {t[:2]: t[5:] for t in f[11:]}
            if "OC" not in tags:
                continue
            moved += 1
            pos, cigar = inp[(f[0], f[1])]
            bad_oc += tags["OC"] != cigar
            bad_op += tags.get("OP", f[3]) != pos
            with_md += "MD" in tags
            ours[(f[0], f[1])] = tags.get("NM")
        for line in calmd.stdout:
            if line.startswith("@"):
                continue
            f = line.rstrip("\n").split("\t")
            key = (f[0], f[1])
            if key in ours:
                tags = {t[:2]: t[5:] for t in f[11:]}
                bad_nm += ours[key] is not None and tags.get("NM") != ours[key]
        calmd.wait()
        print(f"moved reads {moved}: OC differs from the input CIGAR {bad_oc}, OP from the input position {bad_op}, "
              f"NM from samtools calmd {bad_nm}, carrying MD {with_md}")
        if bad_oc or bad_op or bad_nm or with_md:
            sys.exit(1)


main()
