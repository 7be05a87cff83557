#!/usr/bin/env python3
"""The simulated tumour-normal pair of bench/onco/make_somatic_set.sh.

  somaticset.py make REF.fa OUT_DIR [--seed N] [--snvs N] [--indels N]
        [--clusters N] [--vafs "0.05 0.10 ..."] [--normal-cov X] [--tumor-cov X]
        [--germline 0|1] [--somatic 0|1]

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
import os
import random
import sys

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
    sites_vcf(os.path.join(out, "af.vcf"), lengths,
              [(name, e, f"AF={rng.uniform(0.02, 0.5):.4f}") for name, e in germ_rows],
              ['##INFO=<ID=AF,Number=A,Type=Float,Description="Population allele frequency">'])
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

    n_germ = sum(len(v) for v in germline.values())
    n_som = sum(len(v) for v in somatic.values())
    snv = sum(1 for v in somatic.values() for e in v if len(e.ref) == len(e.alt))
    print(f"{n_germ} germline and {n_som} somatic events ({snv} SNVs, {n_som - snv} indels), "
          f"{len(pon)} panel sites", file=sys.stderr)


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
    args = ap.parse_args()
    cmd_make(args)


if __name__ == "__main__":
    main()
