#!/usr/bin/env python3
"""Haplotypes and truth of the structural-variant set (bench/sv/make_sv_set.sh).

  svset.py make REF.fa OUTDIR [--seed N] [--per-type N] [--germline N]
                [--snps N] [--indels N] [--clusters N] [--normal-cov X]
                [--tumor-cov X] [--somatic-cov X]

Plants somatic events (deletions, tandem duplications, inversions,
reciprocal translocations and novel insertions, --per-type of each; sizes
300 bp-20 kb drawn log-uniformly, insertions 50-400 bp) and --germline
germline events (deletions, duplications, inversions, insertions) into REF,
no two within 1 kb of each other or 5 kb of a contig end. Writes to OUTDIR:

  hap1.fa        the reference with the germline events and the germline SNPs
                 and indels that bench/common/truthset.py plants (its hap1)
  hap2.fa        the plain reference
  somatic.fa     the reference with the somatic events (translocations swap
                 contig tails, so its contigs are the derivative ones)
  somatic.vcf, germline.vcf      SV truth: SVTYPE, END, CHR2, SVLEN
  germline_small.vcf             the germline SNPs and indels of hap1
  breakpoints.tsv                contig, 0-based junction, clip side (L/R),
                                 event id, somatic or germline: where split
                                 reads of each event are clipped
  plan.tsv                       fasta, fold coverage, sample per line

Breakpoints are junction coordinates j (between bases j-1 and j, 0-based);
the VCF's POS and END are those junctions (POS names, 1-based, the last base
before the first junction). A deletion [s, e) has POS s and END e; an
insertion at p has POS = END = p; a translocation A:a|B:b has POS a on A,
CHR2 B and END b.
"""
import argparse
import math
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import truthset  # noqa: E402

MARGIN = 1000
END_GAP = 5000
COMP = str.maketrans("ACGTN", "TGCAN")


def revcomp(s):
    return s.translate(COMP)[::-1]


class Plan:
    def __init__(self, lengths, rng):
        self.lengths = lengths
        self.rng = rng
        self.taken = {c: [] for c in lengths}

    def free(self, contig, lo, hi):
        if lo < END_GAP or hi > self.lengths[contig] - END_GAP:
            return False
        return all(hi + MARGIN <= a or lo >= b + MARGIN for a, b in self.taken[contig])

    def take(self, contig, lo, hi):
        self.taken[contig].append((lo, hi))

    def contig(self):
        names = list(self.lengths)
        return self.rng.choices(names, [self.lengths[n] for n in names])[0]

    def interval(self, size):
        for _ in range(10000):
            c = self.contig()
            s = self.rng.randrange(END_GAP, self.lengths[c] - END_GAP - size)
            if self.free(c, s, s + size):
                self.take(c, s, s + size)
                return c, s
        sys.exit("svset.py: no room left for an event of %d bp" % size)


def sv_size(rng):
    return int(round(math.exp(rng.uniform(math.log(300), math.log(20000)))))


def plan_events(plan, rng, counts, prefix):
    """counts: type -> number. Events: dict(id, type, chrom, pos, end, chr2, seq)."""
    events = []
    order = [t for t, n in counts.items() for _ in range(n)]
    rng.shuffle(order)
    for i, t in enumerate(order):
        eid = "%s%04d" % (prefix, i + 1)
        if t == "INS":
            n = rng.randint(50, 400)
            c, s = plan.interval(1)
            events.append(dict(id=eid, type=t, chrom=c, pos=s, end=s, chr2=c,
                               seq="".join(rng.choice("ACGT") for _ in range(n)), svlen=n))
        elif t == "TRA":
            events.append(dict(id=eid, type=t, chrom=None, pos=0, end=0, chr2=None, seq="", svlen=0))
        else:
            n = sv_size(rng)
            c, s = plan.interval(n)
            events.append(dict(id=eid, type=t, chrom=c, pos=s, end=s + n, chr2=c, seq="",
                               svlen=-n if t == "DEL" else n))
    return events


def intra_segments(contig, length, events):
    """Segments (contig, start, end, strand) or ("", seq) of one contig with its events."""
    segs, at = [], 0
    for e in sorted(events, key=lambda e: e["pos"]):
        s, t = e["pos"], e["end"]
        segs.append((contig, at, s, "+"))
        if e["type"] == "DEL":
            at = t
        elif e["type"] == "DUP":
            segs.append((contig, s, t, "+"))
            segs.append((contig, s, t, "+"))
            at = t
        elif e["type"] == "INV":
            segs.append((contig, s, t, "-"))
            at = t
        elif e["type"] == "INS":
            segs.append(("", e["seq"]))
            at = s
    segs.append((contig, at, length, "+"))
    return segs


def find(haps, contig, pos):
    """(hap index, segment index) of the '+' segment holding junction pos strictly inside."""
    for h, segs in enumerate(haps):
        for i, seg in enumerate(segs):
            if seg[0] == contig and seg[3] == "+" and seg[1] < pos < seg[2]:
                return h, i
    return None


def split_at(segs, i, pos):
    c, s, e, st = segs[i]
    return segs[:i] + [(c, s, pos, st)], [(c, pos, e, st)] + segs[i + 1:]


def place_translocations(plan, rng, haps, names, events):
    """Swaps tails of two derivative contigs per event, both ends on
    different molecules at planning time."""
    for e in events:
        if e["type"] != "TRA":
            continue
        for _ in range(10000):
            a, b = rng.sample(list(plan.lengths), 2)
            pa = rng.randrange(END_GAP, plan.lengths[a] - END_GAP)
            pb = rng.randrange(END_GAP, plan.lengths[b] - END_GAP)
            if not (plan.free(a, pa, pa + 1) and plan.free(b, pb, pb + 1)):
                continue
            x, y = find(haps, a, pa), find(haps, b, pb)
            if x is None or y is None or x[0] == y[0]:
                continue
            xl, xr = split_at(haps[x[0]], x[1], pa)
            yl, yr = split_at(haps[y[0]], y[1], pb)
            haps[x[0]], haps[y[0]] = xl + yr, yl + xr
            plan.take(a, pa, pa + 1)
            plan.take(b, pb, pb + 1)
            e.update(chrom=a, pos=pa, chr2=b, end=pb)
            break
        else:
            sys.exit("svset.py: no room left for a translocation")


def breakpoints(e):
    """(contig, junction, side) where split reads of the event are clipped."""
    c, s, t, c2 = e["chrom"], e["pos"], e["end"], e["chr2"]
    if e["type"] == "DEL":
        return [(c, s, "R"), (c, t, "L")]
    if e["type"] == "DUP":
        return [(c, t, "R"), (c, s, "L")]
    if e["type"] == "INV":
        return [(c, s, "R"), (c, t, "R"), (c, s, "L"), (c, t, "L")]
    if e["type"] == "INS":
        return [(c, s, "R"), (c, s, "L")]
    return [(c, s, "R"), (c2, t, "L"), (c2, t, "R"), (c, s, "L")]


def small_events_by_contig(planted, sv_events):
    """The germline small events of hap1 that lie clear of every SV."""
    out = {}
    for name, _, planter in planted:
        spans = []
        for e in sv_events:
            if e["type"] == "TRA":
                spans += [(e["pos"], e["pos"])] if e["chrom"] == name else []
                spans += [(e["end"], e["end"])] if e["chr2"] == name else []
            elif e["chrom"] == name:
                spans.append((e["pos"], e["end"]))
        keep = []
        for ev in planter.events:
            if ev.gt[0] != "1":
                continue
            if any(ev.lo < b + MARGIN and ev.hi > a - MARGIN for a, b in spans):
                continue
            keep.append(ev)
        out[name] = sorted(keep, key=lambda ev: ev.pos)
    return out


def bases(ref, small, contig, s, e):
    """Reference bases [s, e) of a contig with the small events that lie wholly inside."""
    if not small.get(contig):
        return ref[contig][s:e]
    out, at = [], s
    for ev in small[contig]:
        if ev.pos < s or ev.pos + len(ev.ref) > e:
            continue
        out.append(ref[contig][at:ev.pos])
        out.append(ev.alt)
        at = ev.pos + len(ev.ref)
    out.append(ref[contig][at:e])
    return "".join(out)


def render(ref, small, segs):
    parts = []
    for seg in segs:
        if seg[0] == "":
            parts.append(seg[1])
        elif seg[3] == "+":
            parts.append(bases(ref, small, seg[0], seg[1], seg[2]))
        else:
            parts.append(revcomp(bases(ref, small, seg[0], seg[1], seg[2])))
    return "".join(parts)


def write_fasta(path, records):
    with open(path, "w") as f:
        for name, seq in records:
            truthset.write_fasta_record(f, name, seq)


def write_sv_vcf(path, lengths, events, sample):
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c, n in lengths.items():
            f.write("##contig=<ID=%s,length=%d>\n" % (c, n))
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="DEL, DUP, INV, INS or TRA">\n')
        f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="Second breakpoint (junction) on CHR2">\n')
        f.write('##INFO=<ID=CHR2,Number=1,Type=String,Description="Contig of the second breakpoint">\n')
        f.write('##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length; negative for deletions">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % sample)
        order = {c: i for i, c in enumerate(lengths)}
        for e in sorted(events, key=lambda e: (order[e["chrom"]], e["pos"], e["id"])):
            f.write("%s\t%d\t%s\tN\t<%s>\t.\tPASS\tSVTYPE=%s;END=%d;CHR2=%s;SVLEN=%d\tGT\t0/1\n" % (
                e["chrom"], max(e["pos"], 1), e["id"], e["type"], e["type"], e["end"], e["chr2"], e["svlen"]))


def cmd_make(args):
    rng = random.Random(args.seed)
    contigs = truthset.read_fasta_all(args.ref)
    ref = dict(contigs)
    lengths = {n: len(s) for n, s in contigs}
    os.makedirs(args.out, exist_ok=True)
    plan = Plan(lengths, rng)
    germ_counts = {t: args.germline // 4 + (1 if i < args.germline % 4 else 0)
                   for i, t in enumerate(("DEL", "DUP", "INV", "INS"))}
    germline = plan_events(plan, rng, germ_counts, "G")
    somatic = plan_events(plan, rng, {t: args.per_type for t in ("DEL", "DUP", "INV", "INS", "TRA")}, "S")

    # Somatic haplotype: intra-contig events first, then the tail swaps.
    haps = [intra_segments(n, lengths[n], [e for e in somatic if e["chrom"] == n]) for n in lengths]
    place_translocations(plan, rng, haps, list(lengths), somatic)
    write_fasta(os.path.join(args.out, "somatic.fa"),
                [("der%d" % (i + 1), render(ref, {}, segs)) for i, segs in enumerate(haps)])

    # Germline small variants (truthset.py's planter, its first haplotype).
    planted = []
    total = sum(lengths.values())
    for i, (name, seq) in enumerate(contigs):
        planter = truthset.Planter(seq, random.Random(args.seed + 1000 + i))
        share = [round(x * len(seq) / total) for x in (args.snps, args.indels, args.clusters)]
        planter.plant(*share)
        planted.append((name, seq, planter))
    small = small_events_by_contig(planted, germline + somatic)
    hap1 = [(n + "_hap1", render(ref, small, intra_segments(n, lengths[n], [e for e in germline if e["chrom"] == n])))
            for n in lengths]
    write_fasta(os.path.join(args.out, "hap1.fa"), hap1)
    write_fasta(os.path.join(args.out, "hap2.fa"), [(n + "_hap2", ref[n]) for n in lengths])

    write_sv_vcf(os.path.join(args.out, "somatic.vcf"), lengths, somatic, "TUMOR")
    write_sv_vcf(os.path.join(args.out, "germline.vcf"), lengths, germline, "NORMAL")
    # Only the first haplotype carries them.
    truthset.write_truth(os.path.join(args.out, "germline_small.vcf"), list(lengths.items()), ["NORMAL"],
                         [(n, ev, ["1|0"]) for n in lengths for ev in small[n]])
    with open(os.path.join(args.out, "breakpoints.tsv"), "w") as f:
        for kind, evs in (("somatic", somatic), ("germline", germline)):
            for e in evs:
                for c, j, side in breakpoints(e):
                    f.write("%s\t%d\t%s\t%s\t%s\t%s\n" % (c, j, side, e["id"], e["type"], kind))
    somatic_part = min(args.somatic_cov, args.tumor_cov / 2)
    with open(os.path.join(args.out, "plan.tsv"), "w") as f:
        f.write("%s\t%g\ttumor\n" % (os.path.join(args.out, "hap1.fa"), args.tumor_cov / 2))
        f.write("%s\t%g\ttumor\n" % (os.path.join(args.out, "somatic.fa"), somatic_part))
        if args.tumor_cov / 2 - somatic_part > 0:
            f.write("%s\t%g\ttumor\n" % (os.path.join(args.out, "hap2.fa"), args.tumor_cov / 2 - somatic_part))
        f.write("%s\t%g\tnormal\n" % (os.path.join(args.out, "hap1.fa"), args.normal_cov / 2))
        f.write("%s\t%g\tnormal\n" % (os.path.join(args.out, "hap2.fa"), args.normal_cov / 2))
    kinds = {}
    for e in somatic:
        kinds[e["type"]] = kinds.get(e["type"], 0) + 1
    print("planted %d somatic events (%s), %d germline events, %d germline SNPs and indels" % (
        len(somatic), ", ".join("%d %s" % (n, t) for t, n in sorted(kinds.items())), len(germline),
        sum(len(v) for v in small.values())), file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("ref")
    m.add_argument("out")
    m.add_argument("--seed", type=int, default=20262)
    m.add_argument("--per-type", type=int, default=60)
    m.add_argument("--germline", type=int, default=150)
    m.add_argument("--snps", type=int, default=3000)
    m.add_argument("--indels", type=int, default=1000)
    m.add_argument("--clusters", type=int, default=150)
    m.add_argument("--normal-cov", type=float, default=30)
    m.add_argument("--tumor-cov", type=float, default=60)
    m.add_argument("--somatic-cov", type=float, default=30)
    m.set_defaults(func=cmd_make)
    args = ap.parse_args()
    args.func(args)


if __name__ == "__main__":
    main()
