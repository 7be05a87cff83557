#!/usr/bin/env python3
"""The simulated tumour-normal pair of bench/onco/make_somatic_set.sh.

  somaticset.py make REF.fa OUT_DIR [--seed N] [--snvs N] [--indels N]
        [--clusters N] [--vafs "0.05 0.10 ..."] [--normal-cov X] [--tumor-cov X]
        [--germline 0|1] [--somatic 0|1] [--population N] [--contaminant-snps N]

Plants events as truthset.py plant does (SNVs, indels, clusters), then a
seeded split sends about half of them (whole clusters together) to the
germline set, kept phased as planted, and the rest to the somatic set, each
somatic event (or cluster) with a side (haplotype 1 or 2) and a VAF group.

Writes to OUT_DIR: germline.vcf (phased, sample NORMAL), somatic.vcf (INFO
VAF, SIDE), af.vcf (every germline event, INFO AF drawn from 0.02-0.5),
pon.vcf (5% of the germline sites and 50 somatic sites, the latter listed in
pon_somatic.txt), the haplotype FASTAs and plan.tsv: one line per FASTA to
simulate (path, fold coverage, sample, check VCF).

Normal reads come from the two germline haplotypes, NORMAL_COV / 2 each.
Each side of the tumour gets TUMOR_COV / 2: copies of the side's germline
haplotype carry the side's somatic events clonally nested, copy k the
groups of VAF v_k and above, at 2 (v_k - v_k-1) of the side's coverage, the
plain haplotype the rest (1 - 2 max v). So the events of a group of VAF v
are on 2v of their side's reads, v of all, and germline heterozygous sites
stay at 0.5 in both samples. VAFs above 0.5 cannot be made this way.
"""
import argparse
import bisect
import math
import os
import random
import re
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import truthset  # noqa: E402


def plant(contigs, seed, counts):
    total = sum(len(seq) for _, seq in contigs)
    left = list(counts)
    planted = []
    for i, (name, seq) in enumerate(contigs):
        share = left if i == len(contigs) - 1 else [round(w * len(seq) / total) for w in counts]
        left = [a - b for a, b in zip(left, share)]
        planter = truthset.Planter(seq, random.Random(seed + i))
        if any(share):
            planter.plant(*share)
        planted.append((name, seq, planter))
    return planted


# Loss of heterozygosity: a stretch where this share of tumour cells lost
# haplotype 2, so its minor allele fraction is (1 - share) / (2 - share).
LOH_SPAN = 500000
LOH_SHARE = 0.6
LOH_MAF = (1 - LOH_SHARE) / (2 - LOH_SHARE)


class PopEvent(truthset.Event):
    __slots__ = ("freq", "gt2")


def population_freq(rng):
    """Spread over 0.005-0.5, with most sites (70%) between 0.01 and 0.2."""
    r = rng.random()
    if r < 0.7:
        return round(math.exp(rng.uniform(math.log(0.01), math.log(0.2))), 4)
    if r < 0.8:
        return round(rng.uniform(0.005, 0.01), 4)
    return round(rng.uniform(0.2, 0.5), 4)


def hw_gt(rng, f):
    return f"{int(rng.random() < f)}|{int(rng.random() < f)}"


def plant_snp_sites(planted, n, rng, decorate):
    """n SNP sites over the contigs by length, away from the planted events
    and from each other; decorate(e, rng) draws each site's genotypes."""
    total = sum(len(seq) for _, seq, _ in planted)
    left = n
    sites = {}
    for i, (name, seq, planter) in enumerate(planted):
        want = left if i == len(planted) - 1 else round(n * len(seq) / total)
        left -= want
        events = []
        tries = 0
        while len(events) < want and tries < 50 * want + 1000:
            tries += 1
            p = rng.randrange(1, len(seq) - 1)
            if seq[p] not in "ACGT" or not planter.free(p, p + 1, truthset.ISOLATION):
                continue
            s = truthset.snp(seq, p, rng)
            e = PopEvent(s.pos, s.ref, s.alt, s.lo, s.hi, "SNP")
            planter.taken[p] = 1
            decorate(e, rng)
            events.append(e)
        events.sort(key=lambda e: e.pos)
        sites[name] = events
    return sites


def plant_population(planted, n, seed):
    """n population SNP sites; e.freq, e.gt (the patient) and e.gt2 (the
    second individual)."""
    def decorate(e, rng):
        e.freq = population_freq(rng)
        e.gt = hw_gt(rng, e.freq)
        e.gt2 = hw_gt(rng, e.freq)

    population = plant_snp_sites(planted, n, random.Random(seed * 104729 + 17), decorate)
    second = {name: [e for e in events if e.gt2 != "0|0"] for name, events in population.items()}
    return population, second


def plant_contaminant(planted, n, seed):
    """n SNPs of an individual unrelated to the patient (none of its events),
    two thirds heterozygous; e.gt2 is its genotype."""
    def decorate(e, rng):
        e.freq = 0
        e.gt = "0|0"
        e.gt2 = rng.choice(("0|1", "1|0", "1|1"))

    return plant_snp_sites(planted, n, random.Random(seed * 104729 + 29), decorate)


def sites_vcf(path, contigs, rows, info_lines):
    """rows: (contig, event, info text), sorted."""
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        f.write('##FILTER=<ID=PASS,Description="All filters passed">\n')
        for name, length in contigs:
            f.write(f"##contig=<ID={name},length={length}>\n")
        for line in info_lines:
            f.write(line + "\n")
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for name, e, info in rows:
            f.write(f"{name}\t{e.pos + 1}\t.\t{e.ref}\t{e.alt}\t.\tPASS\t{info}\n")


SRC_INFO = ('##INFO=<ID=SRC,Number=1,Type=String,Description="How the variant was planted: SNP, HOMOPOLYMER, '
            'TANDEM, RANDOM, CLUSTER_DEL or CLUSTER_INS">')
CLUSTER_INFO = ('##INFO=<ID=CLUSTER,Number=1,Type=Integer,Description="Cluster of 2-4 variants within '
                f'{truthset.CLUSTER_SPAN} bp this variant belongs to">')


def base_info(e):
    return f"SRC={e.kind}" + (f";CLUSTER={e.cluster}" if e.cluster else "")


def cmd_make(args):
    vafs = [float(v) for v in args.vafs.split()]
    if not vafs or any(not 0 < v <= 0.5 for v in vafs):
        sys.exit(f"VAFs must lie in (0, 0.5]: {args.vafs}")
    contigs = truthset.read_fasta_all(args.ref)
    lengths = [(name, len(seq)) for name, seq in contigs]
    wanted = args.germline or args.somatic
    planted = plant(contigs, args.seed, [args.snvs, args.indels, args.clusters] if wanted else [0, 0, 0])

    rng = random.Random(args.seed * 7919 + 1)
    germline, somatic = {}, {}  # contig -> events
    placed = {}  # (contig, pos) of a somatic event -> (side 1 or 2, VAF group)
    for name, _, planter in planted:
        germline[name], somatic[name] = [], []
        units = {}
        for e in planter.events:
            units.setdefault(("c", e.cluster) if e.cluster else ("e", e.pos), []).append(e)
        for key in sorted(units, key=lambda k: units[k][0].pos):
            members = units[key]
            to_germline = rng.random() < 0.5
            if not args.germline:
                to_germline = False
            elif not args.somatic:
                to_germline = True
            if to_germline:
                germline[name].extend(members)
                continue
            side = rng.randint(1, 2)
            group = rng.randrange(len(vafs))
            for e in members:
                placed[name, e.pos] = (side, group)
                somatic[name].append(e)
        germline[name].sort(key=lambda e: e.pos)
        somatic[name].sort(key=lambda e: e.pos)

    # Population SNPs: the patient's and a second individual's genotypes drawn
    # by Hardy-Weinberg from each site's frequency; the patient's private
    # events stay as planted.
    population, second = {}, {}
    if args.population:
        population, second = plant_population(planted, args.population, args.seed)
        for name, _, _ in planted:
            germline[name] += [e for e in population[name] if e.gt != "0|0"]
            germline[name].sort(key=lambda e: e.pos)
    elif args.contaminant_snps:
        # An unrelated contaminant: SNPs of its own, none of the patient's.
        second = plant_contaminant(planted, args.contaminant_snps, args.seed)

    out = args.out
    os.makedirs(out, exist_ok=True)
    truthset.write_truth(os.path.join(out, "germline.vcf"), lengths, ["NORMAL"],
                         [(name, e, [e.gt]) for name, _, _ in planted for e in germline[name]])
    sites_vcf(os.path.join(out, "somatic.vcf"), lengths,
              [(name, e, base_info(e) + f";VAF={vafs[placed[name, e.pos][1]]:g};SIDE={placed[name, e.pos][0]}")
               for name, _, _ in planted for e in somatic[name]],
              [SRC_INFO, CLUSTER_INFO,
               '##INFO=<ID=VAF,Number=1,Type=Float,Description="Planted tumour allele fraction">',
               '##INFO=<ID=SIDE,Number=1,Type=Integer,Description="Germline haplotype (1 or 2) the event is on">'])

    # Germline resource and panel of normals.
    germ_rows = [(name, e) for name, _, _ in planted for e in germline[name]]
    af_info = '##INFO=<ID=AF,Number=A,Type=Float,Description="Population allele frequency">'
    if args.population:
        pop_rows = [(name, e) for name, _, _ in planted for e in population[name]]
        sites_vcf(os.path.join(out, "af.vcf"), lengths, [(name, e, f"AF={e.freq:g}") for name, e in pop_rows],
                  [af_info])
        sites_vcf(os.path.join(out, "pop_pairs.vcf"), lengths,
                  [(name, e, f"CEU={{{e.ref}={1 - e.freq:g},{e.alt}={e.freq:g}}}") for name, e in pop_rows],
                  ['##INFO=<ID=CEU,Number=1,Type=String,Description="Allele frequencies in the population">'])
        truthset.write_truth(os.path.join(out, "second.vcf"), lengths, ["SECOND"],
                             [(name, e, [e.gt2]) for name, e in pop_rows if e.gt2 != "0|0"])
    else:
        if second:
            truthset.write_truth(os.path.join(out, "second.vcf"), lengths, ["SECOND"],
                                 [(name, e, [e.gt2]) for name, _, _ in planted for e in second[name]])
        sites_vcf(os.path.join(out, "af.vcf"), lengths,
                  [(name, e, f"AF={rng.uniform(0.02, 0.5):.4f}") for name, e in germ_rows], [af_info])
    som_rows = [(name, e) for name, _, _ in planted for e in somatic[name]]
    pon_germ = rng.sample(germ_rows, round(0.05 * len(germ_rows)))
    pon_som = rng.sample(som_rows, min(50, len(som_rows)))
    order = {name: i for i, (name, _) in enumerate(lengths)}
    pon = sorted(pon_germ + pon_som, key=lambda r: (order[r[0]], r[1].pos))
    sites_vcf(os.path.join(out, "pon.vcf"), lengths, [(name, e, ".") for name, e in pon], [])
    with open(os.path.join(out, "pon_somatic.txt"), "w") as f:
        for name, e in sorted(pon_som, key=lambda r: (order[r[0]], r[1].pos)):
            f.write(f"{name}\t{e.pos + 1}\t{e.ref}\t{e.alt}\n")

    # Haplotype copies: (sample, label, side index, groups carried, fold).
    plan = []
    for side in (0, 1):
        plan.append(("normal", f"h{side + 1}", side, set(), args.normal_cov / 2))
    levels = sorted(set(vafs))
    side_cov = args.tumor_cov / 2
    for side in (0, 1):
        plain = side_cov * (1 - 2 * levels[-1])
        if plain > 0:
            plan.append(("tumor", f"h{side + 1}", side, set(), plain))
        prev = 0.0
        for k, v in enumerate(levels):
            carried = {g for g, w in enumerate(vafs) if w >= v}
            plan.append(("tumor", f"h{side + 1}c{k + 1}", side, carried, side_cov * 2 * (v - prev)))
            prev = v
    with open(os.path.join(out, "plan.tsv"), "w") as pf:
        for sample, label, side, carried, fold in plan:
            fasta = os.path.join(out, f"{sample}_{label}.fa")
            check = os.path.join(out, f"{sample}_{label}.vcf")
            rows = []
            with open(fasta, "w") as f:
                for name, seq, _ in planted:
                    events = [(e, e.gt) for e in germline[name]]
                    events += [(e, "1|1") for e in somatic[name]
                               if placed[name, e.pos][0] == side + 1 and placed[name, e.pos][1] in carried]
                    events.sort(key=lambda x: x[0].pos)
                    # Read names start with the sample: ART names reads after their sequence.
                    truthset.write_fasta_record(f, f"{sample}_{name}_{label}",
                                                truthset.apply_events(seq, events, side))
                    rows += [(name, e, ".") for e, gt in events if gt[2 * side] == "1"]
            sites_vcf(check, lengths, rows, [])
            pf.write(f"{fasta}\t{fold:.6g}\t{sample}\t{check}\n")

    if second:
        # The second individual (the contaminant): reference plus its own
        # genotypes (population ones, or its private SNPs).
        with open(os.path.join(out, "second_plan.tsv"), "w") as pf:
            for side in (0, 1):
                fasta = os.path.join(out, f"second_h{side + 1}.fa")
                with open(fasta, "w") as f:
                    for name, seq, _ in planted:
                        events = [(e, e.gt2) for e in second[name]]
                        truthset.write_fasta_record(f, f"second_{name}_h{side + 1}",
                                                    truthset.apply_events(seq, events, side))
                pf.write(f"{fasta}\t{args.tumor_cov / 2:.6g}\tsecond\t-\n")
    if args.loh:
        name, seq, _ = planted[0]
        span = min(LOH_SPAN, len(seq) // 2)
        start = (len(seq) - span) // 2
        with open(os.path.join(out, "loh.bed"), "w") as f:
            f.write(f"{name}\t{start}\t{start + span}\t{LOH_MAF:.4f}\n")

    n_germ = sum(len(v) for v in germline.values())
    n_som = sum(len(v) for v in somatic.values())
    snv = sum(1 for v in somatic.values() for e in v if len(e.ref) == len(e.alt))
    print(f"{n_germ} germline and {n_som} somatic events ({snv} SNVs, {n_som - snv} indels), "
          f"{len(pon)} panel sites", file=sys.stderr)


def unit_hash(*parts):
    """A deterministic number in [0, 1) from the parts."""
    return zlib.crc32("\t".join(str(x) for x in parts).encode()) / 2 ** 32


def read_events(path):
    """(contig, 0-based pos, ref) of every record of a plain VCF."""
    rows = []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.split("\t", 5)
            rows.append((c[0], int(c[1]) - 1, c[3]))
    return rows


def cmd_loh(args):
    """Drops LOH_SHARE of the haplotype-2 tumour fragments over the stretch."""
    import pysam
    with open(args.bed) as f:
        contig, start, end, _ = f.readline().split("\t")
    start, end = int(start), int(end)
    inside = set()
    with pysam.AlignmentFile(args.bam) as bam:
        for r in bam.fetch(contig, start, end):
            if "_h2" in r.query_name:
                inside.add(r.query_name)
    drop = {n for n in inside if unit_hash(args.seed, n) < LOH_SHARE}
    with pysam.AlignmentFile(args.bam) as bam, pysam.AlignmentFile(args.out, "wb", template=bam) as out:
        for r in bam.fetch(until_eof=True):
            if r.query_name not in drop:
                out.write(r)
    print(f"LOH: {len(drop)} of {len(inside)} haplotype-2 fragments dropped", file=sys.stderr)


# Orientation artifacts: G>T on F1R2 reads in these contexts, and the same
# chemistry seen from the other strand, C>A on F2R1 reads in their reverse
# complements.
ORIENT_G = ("AGA", "CGT", "TGG")
COMPLEMENT = str.maketrans("ACGT", "TGCA")


def revcomp(s):
    return s.translate(COMPLEMENT)[::-1]


def choose_artifact_sites(contigs, busy, n, seed):
    """Per class, n sites away from the planted events and from each other."""
    rng = random.Random(seed * 7 + 3)
    orient_c = tuple(revcomp(c) for c in ORIENT_G)
    taken = {name: set() for name, _ in contigs}

    def free(name, p, margin=300):
        b = busy.get(name, [])
        i = bisect.bisect_left(b, p - margin)
        if i < len(b) and b[i] < p + margin:
            return False
        return all(abs(p - q) >= 1000 for q in taken[name] if abs(p - q) < 1000)

    sites = []
    seqs = dict(contigs)
    weights = [len(seq) for _, seq in contigs]

    def pick(cls, test, tries=200000):
        got = 0
        for _ in range(tries):
            if got >= n:
                break
            name, seq = rng.choices(contigs, weights)[0]
            p = rng.randrange(20, len(seq) - 20)
            r = test(seq, p)
            if r is None or not free(name, p):
                continue
            taken[name].add(p)
            sites.append((cls, name, p) + r)
            got += 1

    def orientation(seq, p):
        ctx = seq[p - 1:p + 2]
        if ctx in ORIENT_G:
            return ("G", "T", "F1R2", rng.uniform(0.05, 0.15))
        if ctx in orient_c:
            return ("C", "A", "F2R1", rng.uniform(0.05, 0.15))
        return None

    def other(seq, p, lo, hi):
        r = seq[p]
        if r not in "ACGT":
            return None
        return (r, rng.choice([b for b in "ACGT" if b != r]), "", rng.uniform(lo, hi))

    pick("orientation", orientation)
    pick("strand", lambda seq, p: other(seq, p, 0.1, 0.25))
    pick("normal", lambda seq, p: other(seq, p, 0.03, 0.06))
    # Slippage: homopolymers of 10 or more, one base deleted.
    runs = [(name, m.start(), m.end() - m.start()) for name, seq in contigs
            for m in re.finditer(r"A{10,}|C{10,}|G{10,}|T{10,}", seq) if m.start() > 0]
    rng.shuffle(runs)
    got = 0
    for name, p, n_run in runs:
        if got >= n:
            break
        if not free(name, p):
            continue
        seq = seqs[name]
        taken[name].add(p)
        sites.append(("slippage", name, p, seq[p - 1] + seq[p], seq[p - 1], str(n_run), rng.uniform(0.1, 0.2)))
        got += 1
    return sites


def cmd_artifacts(args):
    """Plants artifact classes into the tumour (and, for normal artifacts,
    the normal) reads; MD and NM are left to samtools calmd."""
    import pysam
    contigs = truthset.read_fasta_all(args.ref)
    seqs = dict(contigs)
    busy = {}
    for path in args.events:
        for name, p, ref in read_events(path):
            busy.setdefault(name, []).extend(range(p, p + len(ref)))
    for b in busy.values():
        b.sort()
    sites = choose_artifact_sites(contigs, busy, args.per_class, args.seed)
    by_contig = {}
    for s in sites:
        by_contig.setdefault(s[1], []).append(s)
    for v in by_contig.values():
        v.sort(key=lambda s: s[2])
    starts = {k: [s[2] for s in v] for k, v in by_contig.items()}
    with open(args.table, "w") as f:
        f.write("class\tcontig\tposition\tref\talt\n")
        order = {name: i for i, (name, _) in enumerate(contigs)}
        for cls, name, p, ref, alt, _, _ in sorted(sites, key=lambda s: (order[s[1]], s[2])):
            # Slippage rows name the anchor base before the run, as VCF does.
            pos = p if cls == "slippage" else p + 1
            f.write(f"{cls}\t{name}\t{pos}\t{ref}\t{alt}\n")

    def edit(in_path, out_path, tumour):
        changed = 0
        with pysam.AlignmentFile(in_path) as bam, pysam.AlignmentFile(out_path, "wb", template=bam) as out:
            for r in bam.fetch(until_eof=True):
                name = r.reference_name
                if r.is_unmapped or name not in by_contig:
                    out.write(r)
                    continue
                lst, st = by_contig[name], starts[name]
                i = bisect.bisect_left(st, r.reference_start - 20)
                hits = []
                while i < len(st) and st[i] < r.reference_end:
                    hits.append(lst[i])
                    i += 1
                if not hits:
                    out.write(r)
                    continue
                f1r2 = (r.is_paired and r.is_read1) != r.is_reverse
                seq, quals = r.query_sequence, r.query_qualities
                pairs = None
                for cls, _, p, ref, alt, extra, frac in hits:
                    if not tumour and cls != "normal":
                        continue
                    u = unit_hash(args.seed, r.query_name, r.flag & 0xC0, cls, p)
                    if cls == "slippage":
                        run = int(extra)
                        cig = r.cigartuples
                        if (u >= frac or len(cig) != 1 or cig[0][0] != 0 or
                                not (r.reference_start + 5 <= p and p + run + 5 <= r.reference_end)):
                            continue
                        o = p - r.reference_start
                        n = len(seq)
                        seq = seq[:o] + seq[o + 1:]
                        quals = quals[:o] + quals[o + 1:]
                        r.query_sequence = seq
                        r.query_qualities = quals
                        r.cigartuples = [(0, o), (2, 1), (0, n - o - 1)]
                        changed += 1
                        break  # the CIGAR changed: no further edits on this read
                    if pairs is None:
                        pairs = {rp: qp for qp, rp in r.get_aligned_pairs(matches_only=True)}
                    if p not in pairs:
                        continue
                    if cls == "orientation":
                        want = (extra == "F1R2") == f1r2 and u < 2 * frac
                    elif cls == "strand":
                        want = not r.is_reverse and u < 2 * frac
                    else:
                        want = u < frac
                    if not want or seq[pairs[p]] != ref:
                        continue
                    q = pairs[p]
                    seq = seq[:q] + alt + seq[q + 1:]
                    r.query_sequence = seq
                    r.query_qualities = quals
                    changed += 1
                out.write(r)
        return changed

    nt = edit(args.tumor, args.tumor_out, True)
    nn = edit(args.normal, args.normal_out, False)
    counts = {}
    for s in sites:
        counts[s[0]] = counts.get(s[0], 0) + 1
    print(f"artifacts: {counts}; {nt} tumour and {nn} normal reads changed", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("ref")
    m.add_argument("out")
    m.add_argument("--seed", type=int, default=20261)
    m.add_argument("--snvs", type=int, default=3000)
    m.add_argument("--indels", type=int, default=1000)
    m.add_argument("--clusters", type=int, default=150)
    m.add_argument("--vafs", default="0.05 0.10 0.15 0.20 0.30")
    m.add_argument("--normal-cov", type=float, default=30)
    m.add_argument("--tumor-cov", type=float, default=60)
    m.add_argument("--germline", type=int, choices=(0, 1), default=1)
    m.add_argument("--somatic", type=int, choices=(0, 1), default=1)
    m.add_argument("--population", type=int, default=0)
    m.add_argument("--contaminant-snps", type=int, default=0)
    m.add_argument("--loh", type=int, choices=(0, 1), default=0)
    lo = sub.add_parser("loh")
    lo.add_argument("bam")
    lo.add_argument("bed")
    lo.add_argument("out")
    lo.add_argument("--seed", type=int, default=20261)
    ar = sub.add_parser("artifacts")
    ar.add_argument("ref")
    ar.add_argument("tumor")
    ar.add_argument("normal")
    ar.add_argument("tumor_out")
    ar.add_argument("normal_out")
    ar.add_argument("table")
    ar.add_argument("--events", nargs="+", default=[])
    ar.add_argument("--per-class", type=int, default=300)
    ar.add_argument("--seed", type=int, default=20261)
    args = ap.parse_args()
    {"make": cmd_make, "loh": cmd_loh, "artifacts": cmd_artifacts}[args.cmd](args)


if __name__ == "__main__":
    main()
