#!/usr/bin/env python3
"""Why HalvaneHP missed a planted repeat-length variant or made a false call:
replays the repeat scan and the read checks of the caller at each site from
the reads (samtools view), and sorts every miss and false call into one cause.

  repeat_misses.py REF.fa READS.bam TRUTH.norm.vcf.gz CALLS.norm.vcf.gz STAT.txt \
      [--min-map-qual 20] [--ploidy 2] [--sites OUT.tsv]

TRUTH and CALLS as bench/common/truthset.py scores them (bcftools norm -m -any);
STAT is the caller's --repeat_stat file. Prints a table of causes; --sites
writes one line per site with its read tallies.

The read checks, as the caller makes them: over the repeat [Z, Z + span) of
unit U (m bases), a read is rejected for an insertion inside the repeat of m
bases or more (or of fewer where another read has an event), an insertion at
Z that is not whole copies of U, a deletion not starting at Z of m bases or
more (or of fewer where another read has an event), a deletion from before
Z or past the repeat, or a mismatch where another read has an event. A site
is dropped when accepted < 2 x rejected, or (ploidy 2) < 10 x rejected.
Each rejected insertion or deletion is also marked "shiftable" when sliding
it within the repeat to Z would give the same read sequence, that is when
only where the aligner placed it decided the rejection.
"""
import argparse
import collections
import gzip
import re
import subprocess
import sys

CIGAR = re.compile(r"(\d+)([MIDNSHP=X])")


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                if name:
                    seqs[name] = "".join(parts).upper()
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
    if name:
        seqs[name] = "".join(parts).upper()
    return seqs


def records(path):
    out = {}
    with gzip.open(path, "rt") if path.endswith(".gz") else open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            if c[6] not in ("PASS", ".") or c[4] in (".", "*"):
                continue
            if len(c) > 9:
                fmt = c[8].split(":")
                gt = c[9].split(":")[fmt.index("GT")] if "GT" in fmt else "1"
                if "1" not in re.split(r"[/|]", gt):
                    continue
            out[(c[0], int(c[1]), c[3].upper(), c[4].upper())] = c
    return out


def repeat_at(seq, z, max_unit=2, min_count=4):
    """(unit, copies) of the repeat the caller's scan records at first base z,
    or None. The scan starts far enough back to land on z as the caller's."""
    h = max(0, z - 300)
    while h <= z:
        nxt = h + 1
        for u in range(1, max_unit + 1):
            if h + u * min_count > len(seq):
                break
            v = 1
            while h + (v + 1) * u <= len(seq) and seq[h:h + u] == seq[h + v * u:h + (v + 1) * u]:
                v += 1
            if v < 2 or v < min_count:
                continue
            if h == z:
                return seq[h:h + u], v
            nxt = h + u * (v - 1)
            break
        if seq[h] == "N":
            nxt = h + 1
        h = nxt
    return None


def fetch(bam, contig, lo, hi, min_mq):
    out = subprocess.run(["samtools", "view", "-F", "0xF04", bam, f"{contig}:{lo + 1}-{hi}"],
                         capture_output=True, text=True, check=True).stdout
    reads = []
    for line in out.splitlines():
        c = line.split("\t")
        if int(c[4]) < min_mq:
            continue
        cig = [(int(n), op) for n, op in CIGAR.findall(c[5])]
        pos = int(c[3]) - 1
        end = pos + sum(n for n, op in cig if op in "MDN=X")
        tags = {t[:2]: t[5:] for t in c[11:]}
        reads.append((c[0], pos, end, cig, c[9], tags))
    return reads


def profile(reads, seq, lo, hi):
    prof = collections.Counter()
    for _, pos, _, cig, rs, _ in reads:
        ref, q = pos, 0
        for n, op in cig:
            if op in "M=X":
                for k in range(n):
                    if lo <= ref + k < hi and rs[q + k] != seq[ref + k]:
                        prof[ref + k] += 1
            elif op == "I":
                prof[ref] += 1
            elif op == "D":
                for k in range(n):
                    prof[ref + k] += 1
            if op in "MDN=X":
                ref += n
            if op in "MIS=X":
                q += n
    return prof


def walk(read, seq, prof, z, span, unit):
    """(None, delta) for an accepted read, (reason, shiftable) for a rejected one."""
    _, pos, _, cig, rs, _ = read
    m, end = len(unit), z + span
    ref, q, delta = pos, 0, 0
    kinds = ["M" if op in "M=X" else op for _, op in cig]
    for i, (n, op) in enumerate(cig):
        if op == "I":
            if ref > end:
                break
            if z <= ref < end:
                ins = rs[q:q + n]
                if ref == z:
                    if n % m or any(ins[j] != unit[j % m] for j in range(n)):
                        return "insertion at the repeat start, not whole units", False
                    delta += n
                elif n >= m or prof[ref] > 1:
                    # Same read sequence with the insertion at z: whole
                    # units that read on in the repeat's phase where it stands.
                    shift = n % m == 0 and all(ins[j] == unit[(ref - z + j) % m] for j in range(n))
                    why = "insertion of a unit or more inside the repeat" if n >= m \
                        else "short insertion inside the repeat where other reads have events"
                    return why, shift
                else:
                    delta += n
            q += n
            continue
        ref_op = op in "MDN=X"
        op_end = ref + n if ref_op else ref
        if ref_op and ref >= end:
            break
        if ref_op and op_end > z:
            s, e = max(ref, z), min(op_end, end)
            if op in "M=X":
                for p in range(s, e):
                    if rs[q + p - ref] != seq[p] and prof[p] > 1:
                        return "mismatch where other reads have events", False
            elif op == "D":
                before = "D" if ref < z else (kinds[i - 1] if i > 0 else "")
                after = "D" if op_end > end else (kinds[i + 1] if i + 1 < len(cig) else "")
                if s == z and before == "D":
                    return "deletion from before the repeat", False
                if e == end and after == "D":
                    return "deletion past the repeat", False
                if s != z:
                    if e - s >= m:
                        return "deletion of a unit or more inside the repeat", (s - z) % m == 0 and (e - s) % m == 0
                    if any(prof[p] > 1 for p in range(s, e)):
                        return "short deletion inside the repeat where other reads have events", False
                delta -= e - s
        if ref_op:
            ref = op_end
        if op in "MIS=X":
            q += n
    return None, delta


def site_reads(args, seq, contig, z, unit, copies):
    span = len(unit) * copies
    reads = fetch(args.bam, contig, z - 1, z + span + 1, args.min_map_qual)
    prof = profile(reads, seq, z - 50, z + span + 50)
    acc, rej = [], collections.Counter()
    shiftable = 0
    for r in reads:
        if r[1] > z or r[2] < z + span:
            continue
        why, x = walk(r, seq, prof, z, span, unit)
        if why is None:
            acc.append(span + x)
        else:
            rej[why] += 1
            shiftable += bool(x)
    return acc, rej, shiftable


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("ref")
    ap.add_argument("bam")
    ap.add_argument("truth")
    ap.add_argument("calls")
    ap.add_argument("stat")
    ap.add_argument("--min-map-qual", type=int, default=20)
    ap.add_argument("--ploidy", type=int, default=2)
    ap.add_argument("--sites", help="one line per miss and false call with its read tallies")
    args = ap.parse_args()
    seqs = read_fasta(args.ref)
    truth, calls = records(args.truth), records(args.calls)
    stat = set()
    with open(args.stat) as f:
        for line in f:
            c = line.split("\t")
            stat.add((c[0], int(c[1])))
    truth_pos = {(k[0], k[1]) for k in truth}
    called_pos = collections.defaultdict(list)
    for k in calls:
        called_pos[(k[0], k[1])].append(k)

    causes = collections.Counter()
    lines = []
    for kind, keys in (("miss", sorted(set(truth) - set(calls))), ("false call", sorted(set(calls) - set(truth)))):
        for key in keys:
            contig, pos = key[0], key[1]
            seq = seqs[contig]
            z = pos  # VCF POS of the anchor is the 0-based first repeat base
            rep = repeat_at(seq, z)
            detail = ""
            if rep is None:
                cause = "no reference repeat starts after the anchor"
            else:
                unit, copies = rep
                acc, rej, shift = site_reads(args, seq, contig, z, unit, copies)
                n_rej = sum(rej.values())
                detail = (f"{unit}x{copies}\taccepted {len(acc)}\trejected {n_rej} "
                          f"({'; '.join(f'{w}: {c}' for w, c in rej.most_common())})\tshiftable {shift}\t"
                          f"lengths {dict(sorted(collections.Counter(acc).items()))}")
                dropped = not acc or len(acc) < 2 * n_rej or (args.ploidy >= 2 and len(acc) < 10 * n_rej)
                if kind == "false call":
                    if (contig, pos) in truth_pos:
                        cause = "wrong length at a planted site"
                    else:
                        cause = "length change called at an unplanted repeat"
                elif dropped:
                    top = rej.most_common(1)[0][0] if rej else "no spanning read"
                    cause = f"site dropped (rejected > accepted / 10), most: {top}"
                    if shift:
                        cause += " [shiftable]"
                elif (contig, pos) not in stat:
                    cause = "site passed the replayed checks but has no statistics line"
                elif (contig, pos) in called_pos:
                    cause = "called with other alleles"
                else:
                    cause = "site kept, no record (QUAL below emit_conf or reference genotype)"
            causes[(kind, cause)] += 1
            lines.append(f"{kind}\t{contig}\t{pos}\t{key[2]}\t{key[3]}\t{cause}\t{detail}")
    print("| kind | cause | n |")
    print("|---|---|---|")
    for (kind, cause), n in sorted(causes.items(), key=lambda x: (x[0][0], -x[1])):
        print(f"| {kind} | {cause} | {n} |")
    if args.sites:
        with open(args.sites, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
