#!/usr/bin/python3
"""UMI-tagged read pairs with known source molecules, and the check of a
grouping of them.

  umi_sim.py simulate --ref examples/ref.fa --out PREFIX [--molecules N] [--form plain|duplex]
                      [--umi-error-rate R] [--seed S]
                      [--qualities Q:SHARE,...] [--seq-error-by-qual Q:RATE,...]
                      [--family-sizes LO-HI] [--region CONTIG:START-END] [--errors]
      writes PREFIX.bam (coordinate-sorted, indexed) and PREFIX.truth.tsv,
      and with --errors PREFIX.errors.tsv
  umi_sim.py check --truth PREFIX.truth.tsv --groups GROUPS.txt --max-edit D [--duplex]
      checks the families printed by bench/umi_group against the truth

Each source molecule is a fragment of the reference (length about 300)
read as a forward-reverse pair of 100-base reads. A PCR tree copies it for a
few cycles (each copy may add substitutions that its descendants inherit);
the family's read pairs are drawn from the final pool and get sequencing
errors; with --indel-rate a pair's copy may also carry a one-base insertion or
deletion (half of them in homopolymer runs), which its CIGARs show. Every pair carries the molecule's 8-base UMI in XR: plain ("ACGTACGT")
or duplex ("ACGTACGT-0" on pairs whose first read is forward, "-1" on pairs
of the other strand, whose second read is forward). At the given rate a pair's
UMI gets one substitution (counted in the truth file).

Truth file lines: "R name molecule umi_errors strand" per pair (name of the
first read), and "C molA molB" for molecules at the same coordinates whose
UMIs are within distance 1.

Known rates, for checking trained error models: --pcr-error-rate is the
substitution rate per base of each copy made in a PCR cycle; --qualities
draws every read base's quality from the given shares and
--seq-error-by-qual sets the sequencing substitution rate of each quality
(default: the rate the quality states, 10^(-Q/10)); without --qualities every
base is Q30 with --seq-error-rate. --family-sizes draws the number of read
pairs of a molecule uniformly (deep families), --region places every fragment
inside one stretch of the reference (deep sites). --errors writes
PREFIX.errors.tsv, one family and its errors at a time:
  "F molecule pairs flen"
  "E molecule offset ref alt reads kind span [quality]"
offset is 0-based in the fragment; kind P (a PCR substitution, inherited by
the copies of the faulty molecule), S (a sequencing substitution, one read),
I or D (a one-base insertion or deletion of one pair's copy, ref and alt "-");
span F when the fragment's forward read shows it, R the reverse read, FR both
(each of the two reads' lists counts it); reads is how many reads of one
such list show it. Lines "B quality read_bases seq_errors" at the end count
every read base by quality.
"""
import argparse
import array
import collections
import os
import re
import sys

import numpy as np
import pysam

BASES = "ACGT"
COMP = str.maketrans("ACGTN", "TGCAN")
READ_LEN = 100


def load_ref(path):
    fa = pysam.FastaFile(path)
    return [(name, fa.fetch(name).upper()) for name in fa.references]


def mutate(seq_list, pos_list, rng, rate):
    n = rng.binomial(len(seq_list), rate)
    for _ in range(n):
        i = int(rng.integers(len(seq_list)))
        seq_list[i] = BASES[(BASES.index(seq_list[i]) + 1 + int(rng.integers(3))) % 4] if seq_list[i] in BASES else "A"


def homopolymer_positions(frag):
    """Offsets inside runs of 4 or more equal bases."""
    return [i for m in re.finditer(r"(.)\1{3,}", frag) for i in range(m.start(), m.end())]


def add_indel(tokens, rng, runs):
    """One insertion or deletion of one base, in a homopolymer run half of the
    time when the fragment has one; tokens are (reference offset or None, base)."""
    if runs and rng.random() < 0.5:
        off = runs[int(rng.integers(len(runs)))]
        idx = next((k for k, t in enumerate(tokens) if t[0] == off), None)
        if idx is None:
            return
        base = tokens[idx][1]
    else:
        idx = int(rng.integers(5, len(tokens) - 5))
        base = BASES[int(rng.integers(4))]
    if rng.random() < 0.5:
        del tokens[idx]
    else:
        tokens.insert(idx, (None, base))


def read_record(tokens):
    """Bases, CIGAR and first reference offset of a slice of tokens; inserted
    bases at either end become soft clips."""
    seq = "".join(b for _, b in tokens)
    lead = 0
    while lead < len(tokens) and tokens[lead][0] is None:
        lead += 1
    trail = 0
    while trail < len(tokens) - lead and tokens[len(tokens) - 1 - trail][0] is None:
        trail += 1
    cigar = [(4, lead)] if lead else []
    prev = None
    for off, _ in tokens[lead:len(tokens) - trail]:
        if off is None:
            op = 1
        else:
            if prev is not None and off > prev + 1:
                cigar.append((2, off - prev - 1))
            prev = off
            op = 0
        if cigar and cigar[-1][0] == op:
            cigar[-1] = (op, cigar[-1][1] + 1)
        else:
            cigar.append((op, 1))
    if trail:
        cigar.append((4, trail))
    return seq, cigar, tokens[lead][0]


def parse_pairs(text, what):
    """'K:V,K:V' as a list of (int K, float V)."""
    out = []
    for item in text.split(","):
        k, _, v = item.partition(":")
        try:
            out.append((int(k), float(v)))
        except ValueError:
            sys.exit("bad %s entry '%s' (want Q:VALUE)" % (what, item))
    return out


class QualityModel:
    """Per-base qualities drawn from shares, each with its own sequencing
    substitution rate."""

    def __init__(self, args):
        mix = parse_pairs(args.qualities, "--qualities")
        shares = np.array([v for _, v in mix], dtype=float)
        if (shares < 0).any() or shares.sum() <= 0:
            sys.exit("--qualities shares must be non-negative with a positive sum")
        self.quals = np.array([q for q, _ in mix], dtype=np.int64)
        if ((self.quals < 0) | (self.quals > 93)).any():
            sys.exit("--qualities: qualities must be in 0..93")
        self.shares = shares / shares.sum()
        rates = {q: 10.0 ** (-q / 10.0) for q, _ in mix}
        if args.seq_error_by_qual:
            for q, r in parse_pairs(args.seq_error_by_qual, "--seq-error-by-qual"):
                if q not in rates:
                    sys.exit("--seq-error-by-qual: quality %d is not in --qualities" % q)
                if not 0 <= r <= 1:
                    sys.exit("--seq-error-by-qual: rate %g is not in [0, 1]" % r)
                rates[q] = r
        self.rates = np.array([rates[int(q)] for q in self.quals])
        self.cumulative = np.cumsum(self.shares)
        self.bases = np.zeros(94, dtype=np.int64)
        self.errors = np.zeros(94, dtype=np.int64)

    def draw(self, rng, n):
        """Quality class indices of n bases."""
        if len(self.quals) == 1:
            return np.zeros(n, dtype=np.int64)
        return np.minimum(np.searchsorted(self.cumulative, rng.random(n), side="right"), len(self.quals) - 1)

    def sequence(self, rng, seq, cls):
        """Sequencing substitutions of one copy, in place; their offsets."""
        hits = np.nonzero(rng.random(len(seq)) < self.rates[cls])[0]
        for i in hits:
            b = seq[i]
            seq[i] = BASES[(BASES.index(b) + 1 + int(rng.integers(3))) % 4] if b in BASES else "A"
        return hits


def read_span(tokens, n):
    """Fragment offsets shown by the first and the last n tokens."""
    fwd = {t[0] for t in tokens[:n] if t[0] is not None}
    rev = {t[0] for t in tokens[-n:] if t[0] is not None}
    return fwd, rev


def span_of(offset, fwd, rev):
    return ("F" if offset in fwd else "") + ("R" if offset in rev else "")


def simulate(args):
    rng = np.random.default_rng(args.seed)
    contigs = load_ref(args.ref)
    lengths = np.array([len(s) for _, s in contigs], dtype=float)
    qmodel = QualityModel(args) if args.qualities else None
    if args.seq_error_by_qual and not qmodel:
        sys.exit("--seq-error-by-qual needs --qualities")
    sizes = None
    if args.family_sizes:
        lo, _, hi = args.family_sizes.partition("-")
        try:
            sizes = (int(lo), int(hi or lo))
        except ValueError:
            sys.exit("bad --family-sizes '%s' (want LO-HI)" % args.family_sizes)
        if not 1 <= sizes[0] <= sizes[1]:
            sys.exit("bad --family-sizes '%s' (want 1 <= LO <= HI)" % args.family_sizes)
    region = None
    if args.region:
        name, _, rest = args.region.partition(":")
        names = [n for n, _ in contigs]
        if name not in names:
            sys.exit("--region: contig %s is not in %s" % (name, args.ref))
        try:
            a, b = (int(x.replace(",", "")) for x in rest.split("-"))
        except ValueError:
            sys.exit("bad --region '%s' (want CONTIG:START-END, 1-based)" % args.region)
        tid = names.index(name)
        if not 1 <= a <= b <= len(contigs[tid][1]) or b - a + 1 < 600:
            sys.exit("--region '%s' must lie in the contig and span at least 600 bases" % args.region)
        region = (tid, a - 1, b)
    err_out = open(args.out + ".errors.tsv", "w") if args.errors else None
    if err_out:
        err_out.write("# F molecule pairs flen | E molecule offset ref alt reads kind span [quality] | "
                     "B quality read_bases seq_errors\n")
    tmp = args.out + ".unsorted.bam"
    header = {"HD": {"VN": "1.6", "SO": "unsorted"},
              "SQ": [{"SN": n, "LN": len(s)} for n, s in contigs],
              "RG": [{"ID": "umi", "SM": "umi_sim", "LB": "umi_lib"}]}
    truth = open(args.out + ".truth.tsv", "w")
    truth.write("# R name molecule umi_errors strand | C molA molB\n")
    by_coord = collections.defaultdict(list)
    serial = 0
    quals = pysam.qualitystring_to_array("?" * READ_LEN)  # Q30
    with pysam.AlignmentFile(tmp, "wb", header=header) as out:
        for m in range(args.molecules):
            if region:
                tid = region[0]
                name, ref = contigs[tid]
                flen = int(np.clip(rng.normal(300, 40), 150, 600))
                start = int(rng.integers(region[1], region[2] - flen))
            else:
                tid = int(rng.choice(len(contigs), p=lengths / lengths.sum()))
                name, ref = contigs[tid]
                flen = int(np.clip(rng.normal(300, 40), 150, 600))
                start = int(rng.integers(0, len(ref) - flen))
            frag = ref[start:start + flen]
            if "N" in frag:
                continue
            umi = "".join(BASES[i] for i in rng.integers(4, size=8))
            by_coord[(tid, start, start + flen)].append((m, umi))
            # PCR tree: copies inherit the substitutions of their parents.
            pool = [list(frag)]
            for _ in range(args.pcr_cycles):
                grown = []
                for copy in pool:
                    if rng.random() < args.pcr_efficiency:
                        child = list(copy)
                        mutate(child, None, rng, args.pcr_error_rate)
                        grown.append(child)
                pool.extend(grown)
            runs = homopolymer_positions(frag) if args.indel_rate > 0 else []
            if sizes:
                size = int(rng.integers(sizes[0], sizes[1] + 1))
            else:
                size = 1 + int(rng.poisson(args.family_mean - 1))
            r1_forward = rng.random() < 0.5
            if err_out:
                frag_codes = np.frombuffer(frag.encode(), dtype=np.uint8)
                family = collections.Counter()  # (offset, alt, kind, span, quality) -> reads
                diffs = {}  # PCR substitutions of each pool copy drawn
            for _ in range(size):
                copy = int(rng.integers(len(pool)))
                seq = list(pool[copy])
                if qmodel:
                    cls = qmodel.draw(rng, len(seq))
                    seq_hits = qmodel.sequence(rng, seq, cls)
                else:
                    mutate(seq, None, rng, args.seq_error_rate)
                tokens = list(enumerate(seq))
                indel = None
                if args.indel_rate > 0 and rng.random() < args.indel_rate:
                    before = len(tokens)
                    add_indel(tokens, rng, runs)
                    indel = len(tokens) - before
                if indel is None and len(tokens) >= READ_LEN:
                    # What read_record gives for a slice without indels.
                    text = "".join(seq)
                    fwd_read = (text[:READ_LEN], [(0, READ_LEN)], 0)
                    rev_read = (text[-READ_LEN:], [(0, READ_LEN)], len(text) - READ_LEN)
                else:
                    fwd_read = read_record(tokens[:READ_LEN])
                    rev_read = read_record(tokens[-READ_LEN:])
                if qmodel:
                    q_of = qmodel.quals[cls]
                    if indel is None and len(tokens) >= READ_LEN:
                        fwd_q, rev_q = q_of[:READ_LEN], q_of[-READ_LEN:]
                    else:
                        q0 = int(qmodel.quals[0])
                        fwd_q = np.array([q_of[o] if o is not None else q0 for o, _ in tokens[:READ_LEN]])
                        rev_q = np.array([q_of[o] if o is not None else q0 for o, _ in tokens[-READ_LEN:]])
                if err_out:
                    if indel is None and flen >= READ_LEN:
                        fwd_span, rev_span = range(READ_LEN), range(flen - READ_LEN, flen)
                    else:
                        fwd_span, rev_span = read_span(tokens, READ_LEN)
                    if copy not in diffs:
                        codes = np.frombuffer("".join(pool[copy]).encode(), dtype=np.uint8)
                        diffs[copy] = [(int(o), chr(codes[o])) for o in np.nonzero(codes != frag_codes)[0]]
                    for o, alt in diffs[copy]:
                        sp = span_of(o, fwd_span, rev_span)
                        if sp:
                            family[(o, alt, "P", sp, "")] += 1
                    if qmodel:
                        qmodel.bases += np.bincount(fwd_q, minlength=94) + np.bincount(rev_q, minlength=94)
                        for o in seq_hits:
                            o = int(o)
                            q = int(q_of[o])
                            for sp, shown in (("F", fwd_span), ("R", rev_span)):
                                if o in shown:
                                    qmodel.errors[q] += 1
                                    family[(o, seq[o], "S", sp, str(q))] += 1
                    if indel:
                        # Its place: the first token out of step with the fragment.
                        here = next((i for i, t in enumerate(tokens) if t[0] != i), len(tokens))
                        op = 1 if indel > 0 else 2
                        sp = ("F" if any(c[0] == op for c in fwd_read[1]) else "") + \
                             ("R" if any(c[0] == op for c in rev_read[1]) else "")
                        if sp:
                            family[(here, "-", "I" if op == 1 else "D", sp, "")] += 1
                if args.form == "duplex":
                    strand = int(rng.random() < 0.5)
                    first_forward = strand == 0
                else:
                    strand = 0
                    first_forward = r1_forward
                errors = 0
                value = umi
                if rng.random() < args.umi_error_rate:
                    i = int(rng.integers(8))
                    value = value[:i] + BASES[(BASES.index(value[i]) + 1 + int(rng.integers(3))) % 4] + value[i + 1:]
                    errors = 1
                if args.form == "duplex":
                    value += "-%d" % strand
                serial += 1
                qname = "r%08d" % serial
                truth.write("R\t%s\tm%d\t%d\t%d\n" % (qname, m, errors, strand))
                fwd_pos = start + fwd_read[2]
                rev_pos = start + rev_read[2]
                for is_first in (True, False):
                    forward = is_first == first_forward
                    bases, cigar, _ = fwd_read if forward else rev_read
                    a = pysam.AlignedSegment()
                    a.query_name = qname
                    a.query_sequence = bases
                    a.flag = 0x1 | 0x2 | (0x40 if is_first else 0x80) | (0 if forward else 0x10) | (0x20 if forward else 0)
                    a.reference_id = tid
                    a.reference_start = fwd_pos if forward else rev_pos
                    a.mapping_quality = 60
                    a.cigartuples = cigar
                    a.next_reference_id = tid
                    a.next_reference_start = rev_pos if forward else fwd_pos
                    a.template_length = flen if forward else -flen
                    if qmodel:
                        a.query_qualities = array.array("B", (fwd_q if forward else rev_q).astype(np.uint8).tobytes())
                    else:
                        a.query_qualities = quals
                    a.set_tag("XR", value, "Z")
                    a.set_tag("RG", "umi", "Z")
                    out.write(a)
            if err_out:
                err_out.write("F\tm%d\t%d\t%d\n" % (m, size, flen))
                for (o, alt, kind, sp, q), n in sorted(family.items()):
                    ref_base = frag[o] if kind in "PS" else "-"
                    err_out.write("E\tm%d\t%d\t%s\t%s\t%d\t%s\t%s%s\n" %
                                 (m, o, ref_base, alt, n, kind, sp, "\t" + q if q else ""))
    if err_out:
        if qmodel:
            for q in np.nonzero(qmodel.bases)[0]:
                err_out.write("B\t%d\t%d\t%d\n" % (q, qmodel.bases[q], qmodel.errors[q]))
        err_out.close()
    for key, mols in by_coord.items():
        for i in range(len(mols)):
            for j in range(i + 1, len(mols)):
                if sum(x != y for x, y in zip(mols[i][1], mols[j][1])) <= 1:
                    truth.write("C\tm%d\tm%d\n" % (mols[i][0], mols[j][0]))
    truth.close()
    pysam.sort("-@", "2", "-m", "512M", "-o", args.out + ".bam", tmp)
    pysam.index(args.out + ".bam")
    os.remove(tmp)
    print("simulated %d pairs from %d molecules into %s.bam" % (serial, args.molecules, args.out))


def check(args):
    mol_of, errs, strand = {}, {}, {}
    collide = collections.defaultdict(set)
    with open(args.truth) as f:
        for line in f:
            if line.startswith("#"):
                continue
            p = line.rstrip("\n").split("\t")
            if p[0] == "R":
                mol_of[p[1]], errs[p[1]], strand[p[1]] = p[2], int(p[3]), int(p[4])
            elif p[0] == "C":
                collide[p[1]].add(p[2])
                collide[p[2]].add(p[1])
    family_of = {}
    families = []
    with open(args.groups) as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            names = cols[4].split(",")
            fam = len(families)
            families.append(names)
            for n in names:
                if n in family_of:
                    sys.exit("read %s is in two families" % n)
                family_of[n] = fam
    missing = set(mol_of) - set(family_of)
    if missing:
        sys.exit("%d pairs are in no family (e.g. %s)" % (len(missing), sorted(missing)[0]))

    # The family of a molecule: where most of its error-free pairs went.
    clean = collections.defaultdict(collections.Counter)
    for n, m in mol_of.items():
        if errs[n] == 0:
            clean[m][family_of[n]] += 1
    home = {m: c.most_common(1)[0][0] for m, c in clean.items()}

    impure = 0
    for names in families:
        mols = {mol_of[n] for n in names if errs[n] == 0}
        if len(mols) > 1:
            ok = all(b in collide[a] or a == b for a in mols for b in mols)
            if not ok:
                impure += 1
    split_clean = sum(1 for n, m in mol_of.items() if errs[n] == 0 and family_of[n] != home[m]
                      and not collide[m])
    err_reads = [n for n in mol_of if errs[n] == 1 and not collide[mol_of[n]]]
    rejoined = 0
    for n in err_reads:
        m = mol_of[n]
        if m in home:
            rejoined += family_of[n] == home[m]
        else:  # no error-free pair: alone or with its own molecule only
            rejoined += all(mol_of[x] == m for x in families[family_of[n]])
    split_err = len(err_reads) - rejoined
    print("pairs %d, families %d, families of several molecules (collisions excepted) %d" %
          (len(mol_of), len(families), impure))
    print("error-free pairs away from their molecule %d" % split_clean)
    print("pairs with a UMI error %d, rejoined %d (%.2f%%)" %
          (len(err_reads), rejoined, 100.0 * rejoined / max(len(err_reads), 1)))
    ok = impure == 0 and split_clean == 0
    if args.max_edit >= 1:
        ok = ok and rejoined >= 0.99 * len(err_reads)
    else:
        # Exactly the pairs with an error split off (an error UMI may still
        # equal another pair's error UMI of the same molecule).
        lone = sum(1 for n in err_reads if mol_of[n] in home and family_of[n] != home[mol_of[n]])
        with_home = sum(1 for n in err_reads if mol_of[n] in home)
        print("distance 0: pairs with an error split off %d of %d" % (lone, with_home))
        ok = ok and lone == with_home
    if args.duplex:
        strands = collections.defaultdict(set)
        fams = collections.defaultdict(set)
        for n, m in mol_of.items():
            if errs[n] == 0:
                strands[m].add(strand[n])
                fams[m].add(family_of[n])
        both = [m for m in strands if len(strands[m]) == 2 and not collide[m]]
        together = sum(1 for m in both if len(fams[m]) == 1)
        print("duplex molecules with both strands %d, in one family %d" % (len(both), together))
        ok = ok and together == len(both)
    print("PASS" if ok else "FAIL")
    sys.exit(0 if ok else 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("simulate")
    s.add_argument("--ref", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--molecules", type=int, default=20000)
    s.add_argument("--form", choices=["plain", "duplex"], default="plain")
    s.add_argument("--umi-error-rate", type=float, default=0.03)
    s.add_argument("--family-mean", type=float, default=4.0)
    s.add_argument("--pcr-cycles", type=int, default=5)
    s.add_argument("--pcr-efficiency", type=float, default=0.7)
    s.add_argument("--pcr-error-rate", type=float, default=1e-4)
    s.add_argument("--seq-error-rate", type=float, default=1e-3)
    s.add_argument("--seed", type=int, default=64)
    s.add_argument("--indel-rate", type=float, default=0.0,
                   help="share of pairs whose molecule copy has a one-base insertion or deletion, half of them in "
                        "homopolymer runs (default 0)")
    s.add_argument("--qualities", help="per-base quality shares, e.g. 37:0.9,20:0.1 (default: every base Q30)")
    s.add_argument("--seq-error-by-qual",
                   help="sequencing substitution rate per quality, e.g. 37:0.0004 (default: 10^(-Q/10)); "
                        "needs --qualities")
    s.add_argument("--family-sizes", help="read pairs per molecule drawn uniformly from LO-HI "
                                          "(default: 1 + Poisson(family-mean - 1))")
    s.add_argument("--region", help="place every fragment in CONTIG:START-END (1-based, inclusive)")
    s.add_argument("--errors", action="store_true", help="also write PREFIX.errors.tsv, every family's errors")
    c = sub.add_parser("check")
    c.add_argument("--truth", required=True)
    c.add_argument("--groups", required=True)
    c.add_argument("--max-edit", type=int, default=1)
    c.add_argument("--duplex", action="store_true")
    args = ap.parse_args()
    simulate(args) if args.cmd == "simulate" else check(args)


if __name__ == "__main__":
    main()
