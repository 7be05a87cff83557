#!/usr/bin/env python3
"""EditCounterByAllele's AD and DP against bcftools mpileup on single-end reads.

    edit_counter_check.py OURS.tsv MPILEUP.tsv READS.sam REF.fa

OURS.tsv is `bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t[%AD]\t[%DP]\t[%ReadHash]\n'`
of our VCF; MPILEUP.tsv the same without ReadHash of
`bcftools mpileup -B -Q 6 -q 10 -m 1 -F 0 -a AD,DP`; READS.sam the BAM as
`samtools view` text (one sample, single-end).

At each of our sites with a substitution, the SNP record of mpileup there is
compared allele by allele. Our counts follow the read IDs of ReadHash; each
difference must be one of these rules of ours, checked read by read:
  - DP and REF count every read from one base before the site to one base
    after it, so also reads that start just after it or end just before it
    ("beyond"), reads crossing it in a deletion ("deleted") and reads whose
    base there is below quality 6 ("low quality");
  - a read supports at most one allele per site, the last one it shows: a
    read with an indel or clip anchored at the site counts for that allele,
    not for its base there ("moved").
Indel alleles: our count must be the reads whose CIGAR holds the indel at the
anchor, plus clipped reads that match it; mpileup realigns reads against each
indel candidate, so its count may differ (reported, not an error).
Prints counts per class and every difference left unexplained; exits 1 if any.
"""
import re
import sys
from bisect import bisect_right
from collections import Counter, defaultdict

CIGAR = re.compile(r"(\d+)([MIDNSHP=X])")
EXCLUDED = 0x4 | 0x100 | 0x200 | 0x400
MIN_MAPQ, MIN_BASEQ = 10, 6
ID_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def read_id(name):
    h = 0
    for b in name.encode():
        h = (h * 131 + (b - 256 if b > 127 else b)) & 0xFFFFFFFFFFFFFFFF
    return "".join(ID_CHARS[(h >> (6 * i)) & 63] for i in range(5))


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                if name:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.upper())
    if name:
        seqs[name] = "".join(parts)
    return seqs


class Read:
    __slots__ = ("name", "id", "start", "end", "ops", "seq", "qual")

    def __init__(self, name, start, cigar, seq, qual):
        self.name, self.id, self.start, self.seq, self.qual = name, read_id(name), start, seq, qual
        self.ops = [(int(n), op) for n, op in CIGAR.findall(cigar)]
        self.end = start + sum(n for n, op in self.ops if op in "MDN=X")  # exclusive

    def at(self, pos):
        """(base, quality) at reference pos, "del" inside a deletion, None outside."""
        r, q = self.start, 0
        for n, op in self.ops:
            if op in "M=X":
                if r <= pos < r + n:
                    return self.seq[q + pos - r], ord(self.qual[q + pos - r]) - 33
                r += n
                q += n
            elif op in "DN":
                if r <= pos < r + n:
                    return "del"
                r += n
            elif op in "IS":
                q += n
        return None

    def indels_at(self, pos):
        """The (deleted length, inserted bases) anchored at pos."""
        r, q, out = self.start, 0, []
        for n, op in self.ops:
            if op == "I":
                if r - 1 == pos:
                    out.append((0, self.seq[q:q + n]))
                q += n
            elif op in "DN":
                if op == "D" and r - 1 == pos:
                    out.append((n, ""))
                r += n
            elif op in "M=X":
                r += n
                q += n
            elif op == "S":
                q += n
        return out

    def clip_anchors(self):
        """start - 1 for a leading soft clip, end - 1 for a trailing one."""
        out = set()
        for i, (n, op) in enumerate(self.ops):
            if op == "S":
                leading = all(o == "H" for _, o in self.ops[:i])
                out.add(self.start - 1 if leading else self.end - 1)
        return out


def load_reads(path):
    by_contig = defaultdict(list)
    with open(path) as f:
        for line in f:
            if line.startswith("@"):
                continue
            fl = line.rstrip("\n").split("\t")
            if int(fl[1]) & EXCLUDED or int(fl[4]) < MIN_MAPQ or fl[5] == "*":
                continue
            by_contig[fl[2]].append(Read(fl[0], int(fl[3]) - 1, fl[5], fl[9].upper(), fl[10]))
    for reads in by_contig.values():
        reads.sort(key=lambda r: r.start)
    return by_contig


def load_table(path):
    rows = defaultdict(list)
    with open(path) as f:
        for line in f:
            fl = line.rstrip("\n").split("\t")
            hashes = [h.split("|") if h else [] for h in fl[6].split(",")] if len(fl) > 6 else None
            rows[(fl[0], int(fl[1]))].append((fl[2], fl[3].split(","), [int(x) for x in fl[4].split(",")],
                                             int(fl[5]), hashes))
    return rows


def main():
    ours, theirs = load_table(sys.argv[1]), load_table(sys.argv[2])
    reads = load_reads(sys.argv[3])
    ref = read_fasta(sys.argv[4])
    starts = {c: [r.start for r in rs] for c, rs in reads.items()}
    longest = {c: max((r.end - r.start for r in rs), default=0) for c, rs in reads.items()}

    def near(chrom, pos, last=None):
        """Reads starting at most one base after [pos, last] and ending at or after pos."""
        rs, st = reads.get(chrom, []), starts.get(chrom, [])
        hi = bisect_right(st, (pos if last is None else last) + 1)
        lo = bisect_right(st, pos - longest.get(chrom, 0) - 1)
        return [r for r in rs[lo:hi] if r.end >= pos]

    stats = Counter()
    unexplained = []
    for (chrom, pos), recs in sorted(ours.items()):
        ref_bases, alts, ads, dp, hashes = recs[0]
        p0 = pos - 1
        here = near(chrom, p0)
        support = {}  # read id -> ALT index (1-based)
        for k, ids in enumerate(hashes, start=1):
            for i in ids:
                support[i] = k
        # Reads starting further on count when a leading clip of theirs
        # supports a deletion here.
        later = {r.id for r in near(chrom, p0, p0 + 101) if r.start > p0 + 1} & set(support)
        counted_ids = {r.id for r in here} | later
        if not set(support) <= counted_ids:
            unexplained.append((chrom, pos, "supporting reads not around the site", dp, len(here)))
            continue
        records = Counter(r.id for r in here) + Counter(r.id for r in near(chrom, p0, p0 + 101) if r.id in later)
        if any(n > 1 for n in records.values()):
            # Records of one name (split parts) go to the cells of their own
            # alleles: such a name may count for REF and an ALT both.
            stats["sites with split reads"] += 1
            if not len(counted_ids) <= dp <= sum(records.values()):
                unexplained.append((chrom, pos, "our DP is out of bounds", dp, len(counted_ids)))
            split = True
        elif dp != len(counted_ids):
            unexplained.append((chrom, pos, "our DP is not the reads around the site", dp, len(here)))
            continue
        else:
            split = False
        if later:
            stats["  sites with leading clips supporting a deletion"] += 1
        snp = {k for k, a in enumerate(alts, start=1) if a != "<NON_REF>" and len(a) == len(ref_bases)}
        mp = [t for t in theirs.get((chrom, pos), [])
              if len(t[0]) == 1 and all(len(a) == 1 or a == "<*>" for a in t[1])]
        if snp and mp and not split:
            stats["snp sites"] += 1
            t_ref, t_alts, t_ads, t_dp, _ = mp[0]
            t_count = Counter(dict(zip([t_ref] + t_alts, t_ads)))
            # What mpileup counts at the site, read by read: the base shown,
            # if of good quality.
            counted, classes = {}, Counter()
            for r in here:
                what = r.at(p0)
                if what is None:
                    classes["beyond"] += 1
                elif what == "del":
                    classes["deleted"] += 1
                elif what[1] < MIN_BASEQ:
                    classes["low quality"] += 1
                else:
                    counted[r.id] = what[0]
            expected_ref = t_count[t_ref] + sum(1 for r in here if r.id not in support and r.id not in counted)
            expected_ref -= sum(1 for i, b in counted.items() if b == t_ref and i in support)
            ok = dp - t_dp == len(here) - len(counted) + len(later) and ads[0] == expected_ref
            for k in snp:
                b = alts[k - 1][0]
                moved = sum(1 for i, base in counted.items() if base == b and support.get(i) != k)
                ok &= ads[k] == t_count[b] - moved
                classes["moved"] += moved
            if dp == t_dp and ads[0] == t_count[t_ref] and all(ads[k] == t_count[alts[k - 1][0]] for k in snp):
                stats["snp sites equal"] += 1
            elif ok:
                stats["snp sites explained"] += 1
                for c, n in classes.items():
                    stats["  reads " + c] += n
            else:
                unexplained.append((chrom, pos, "snp", ref_bases, alts, ads, dp, t_ref, t_alts, t_ads, t_dp))
        for k, a in enumerate(alts, start=1):
            if a == "<NON_REF>" or len(a) == len(ref_bases):
                continue
            n = ads[k]
            stats["indel alleles"] += 1
            key = (len(ref_bases) - len(a), "") if len(a) < len(ref_bases) else (0, a[1:len(a) - len(ref_bases) + 1])
            in_cigar = {r.id for r in here if key in r.indels_at(p0)}
            # Clipped reads may support it too: a trailing clip at the anchor,
            # a leading clip up to 100 bases after it.
            clipped = {r.id for r in near(chrom, p0, p0 + 101)
                       if r.clip_anchors() & set(range(p0, p0 + 101))} - in_cigar
            mine = {i for i, j in support.items() if j == k}
            if not in_cigar <= mine <= in_cigar | clipped:
                unexplained.append((chrom, pos, "indel support is not its CIGAR", a, n, len(in_cigar)))
                continue
            if mine - in_cigar:
                stats["  indel alleles with clipped reads' support"] += 1
            span = ref[chrom][p0:p0 + len(ref_bases)]
            match = None
            for t_ref, t_alts, t_ads, _, _ in theirs.get((chrom, pos), []):
                for ta, tn in zip(t_alts, t_ads[1:]):
                    if ta != "<*>" and len(t_ref) - len(ta) == len(ref_bases) - len(a) and (
                            ta + span[len(t_ref):] == a or ta == a + t_ref[len(span):]):
                        match = tn
            if match == n:
                stats["indel alleles equal"] += 1
            elif match is None:
                stats["indel alleles not a candidate of mpileup"] += 1
            else:
                stats["indel alleles counted otherwise by mpileup's realignment"] += 1
    # Every base mpileup saw differ from the reference is one of our sites.
    for (chrom, pos), recs in theirs.items():
        for t_ref, t_alts, t_ads, _, _ in recs:
            if any(len(a) == 1 and a not in (t_ref, "<*>") and n > 0 for a, n in zip(t_alts, t_ads[1:])):
                stats["snp sites of mpileup"] += 1
                if (chrom, pos) not in ours:
                    unexplained.append((chrom, pos, "mpileup site missing from ours", t_ref, t_alts))
    for k in sorted(stats):
        print(f"{k}\t{stats[k]}")
    for u in unexplained[:50]:
        print("UNEXPLAINED", *u, sep="\t")
    print(f"unexplained\t{len(unexplained)}")
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main())
