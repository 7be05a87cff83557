#!/usr/bin/env python3
"""A labelled synthetic somatic call set for TNfilter's benches.

    tnfilter_synth.py REF.fa.fai OUT_DIR [--records N] [--seed S] [--callable N]

Writes OUT_DIR/calls.vcf.gz with its .tbi index, OUT_DIR/calls.vcf.gz.stats
(the caller's statistics file) and OUT_DIR/labels.tsv (CHROM, POS, REF, ALT,
class), samples TUMOR and NORMAL, with the annotations the somatic caller
writes. REF bases come from the FASTA beside the index. Classes:

  somatic          allele fractions from three clones (0.40, 0.20, 0.08),
                   tumour depth about 60, normal about 30; a share are indels,
                   a few of them longer than 10 bases; an indel that changes
                   a tandem repeat of the reference gets RPA, RU and STR as
                   the caller writes them
  germline_het/hom present in the normal, common in the population
  error            1-3 alt reads
  strand           every alt read on one strand, 10 or more of them (fewer
                   cannot be told from a balanced call split by chance)
  orientation      G>T or C>A with F1R2-only alt reads
  normal_artifact  alt reads in the normal too
  slippage         one-unit indel in a tandem repeat of the reference whose
                   unit (1-4 bases) times its count is at least 8 bases, the
                   slippage rule's minimum (RPA, RU as the caller counts
                   them); drawn like the others but placed at the next such
                   tract, so where tracts are scarcer than the share asks
                   (a set of a record every few bases) the class is smaller
  clustered        many events in the region (ECNT)
  pon              in the panel of normals (PON)
  low_mapq         low alt mapping quality (MMQ)
  low_baseq        low alt base quality (MBQ)
  multiallelic     two ALT alleles, each with 3 or more alt reads

The "callable" statistic is 20000 sites per record (--callable overrides):
the set packs a call every few bases, but TNfilter learns its prior of a
somatic variant per site from that count, and at the reference's length it
would learn about 0.02 per site, judge calls of 2-3 alt reads real and
learn a cluster from the error class. At 20000 the somatic records stand at
about 15 per Mb, the density of a highly mutated tumour.

Same arguments, same bytes.
"""
import argparse
import bisect
import math
import os
import random
import re
import subprocess
import sys

CLASSES = [  # class, share
    ("somatic", 0.30), ("germline_het", 0.10), ("germline_hom", 0.04), ("error", 0.16), ("strand", 0.05),
    ("orientation", 0.05), ("normal_artifact", 0.05), ("slippage", 0.04), ("clustered", 0.05), ("pon", 0.04),
    ("low_mapq", 0.04), ("low_baseq", 0.04), ("multiallelic", 0.04),
]
CLONES = (0.40, 0.20, 0.08)
ERROR_RATE = 1e-3
MIN_SLIPPAGE_LENGTH = 8  # TNfilter's min_slippage_length default
STRAND_MIN_ALT = 10
MULTI_MIN_ALT = 3
CALLABLE_PER_RECORD = 20000

HEADER = """##fileformat=VCFv4.2
##FILTER=<ID=PASS,Description="All filters passed">
##INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description="Allele-specific forward/reverse read counts for strand bias tests">
##INFO=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth">
##INFO=<ID=ECNT,Number=1,Type=Integer,Description="Number of events in this haplotype">
##INFO=<ID=MBQ,Number=R,Type=Integer,Description="median base quality">
##INFO=<ID=MFRL,Number=R,Type=Integer,Description="median fragment length">
##INFO=<ID=MMQ,Number=R,Type=Integer,Description="median mapping quality">
##INFO=<ID=MPOS,Number=A,Type=Integer,Description="median distance from end of read">
##INFO=<ID=NALOD,Number=A,Type=Float,Description="Negative log 10 odds of artifact in normal with same allele fraction as tumor">
##INFO=<ID=NLOD,Number=A,Type=Float,Description="Normal log 10 likelihood ratio of diploid het or hom alt genotypes">
##INFO=<ID=PON,Number=0,Type=Flag,Description="site found in panel of normals">
##INFO=<ID=POPAF,Number=A,Type=Float,Description="negative log 10 population allele frequencies of alt alleles">
##INFO=<ID=RPA,Number=R,Type=Integer,Description="Number of times tandem repeat unit is repeated, for each allele (including reference)">
##INFO=<ID=RU,Number=1,Type=String,Description="Tandem repeat unit (bases)">
##INFO=<ID=STR,Number=0,Type=Flag,Description="Variant is a short tandem repeat">
##INFO=<ID=TLOD,Number=A,Type=Float,Description="Log 10 likelihood ratio score of variant existing versus not existing">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths for the ref and alt alleles in the order listed">
##FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fractions of alternate alleles in the tumor">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth">
##FORMAT=<ID=F1R2,Number=R,Type=Integer,Description="Count of reads in F1R2 pair orientation supporting each allele">
##FORMAT=<ID=F2R1,Number=R,Type=Integer,Description="Count of reads in F2R1 pair orientation supporting each allele">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=PGT,Number=1,Type=String,Description="Physical phasing haplotype information">
##FORMAT=<ID=PID,Number=1,Type=String,Description="Physical phasing ID information">
"""


def read_reference(fai):
    fasta = fai[:-4]
    contigs = []
    with open(fai) as f:
        for line in f:
            name, length = line.split("\t")[:2]
            contigs.append((name, int(length)))
    seqs = {}
    with open(fasta) as f:
        name, parts = None, []
        for line in f:
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts).upper()
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
        if name is not None:
            seqs[name] = "".join(parts).upper()
    return contigs, seqs


def poisson(rng, mean):
    return max(1, int(round(rng.gauss(mean, math.sqrt(mean)))))


def binom(rng, n, p):
    if n < 50:
        return sum(1 for _ in range(n) if rng.random() < p)
    return min(n, max(0, int(round(rng.gauss(n * p, math.sqrt(n * p * (1 - p)))))))


def tlod(k, n):
    """log10 of the best allele fraction's likelihood over the error-only one."""
    if k == 0:
        return 0.0
    f = k / n
    v = k * math.log10(f / ERROR_RATE)
    if n > k:
        v += (n - k) * math.log10((1 - f) / (1 - ERROR_RATE))
    return v


def split2(rng, k, forward_share=0.5):
    fwd = binom(rng, k, forward_share)
    return fwd, k - fwd


class Record:
    __slots__ = ("ref", "alts", "t_ref", "t_alt", "n_ref", "n_alt", "mbq", "mmq", "mpos", "mfrl", "ecnt", "sb",
                 "f1r2", "f2r1", "popaf", "pon", "rpa", "ru", "phased")


def repeat_unit(s):
    """The shortest unit that s repeats with a period dividing its length."""
    n = len(s)
    for e in range(1, n // 2 + 1):
        if n % e == 0 and s == s[:e] * (n // e):
            return s[:e]
    return s


def tandem_repeat(seq, pos, ref, alt):
    """(RPA, RU) of an indel at 0-based pos as the caller counts them: units
    of the inserted or deleted bases in the reference run from pos + 1 on,
    before and after the change; None when either count is 0."""
    longer = alt if len(alt) > len(ref) else ref
    unit = repeat_unit(longer[1:])
    us, change = len(unit), len(longer) - 1
    run, at = 0, pos + 1
    while at < len(seq) and seq[at] == unit[run % us]:
        run += 1
        at += 1
    if len(alt) > len(ref):
        counts = [run // us, (run + change) // us]
    else:
        counts = [run // us, run // us - change // us]
    if counts[0] == 0 or counts[1] == 0:
        return None
    return counts, unit


def tract_unit(seq, pos):
    """The unit (1-4 bases, primitive) of a tandem tract that starts at pos,
    the unit times its count at least MIN_SLIPPAGE_LENGTH, or None."""
    for us in range(1, 5):
        unit = seq[pos:pos + us]
        if len(unit) < us or "N" in unit or repeat_unit(unit) != unit or seq[pos - us:pos] == unit:
            continue
        count = 1
        while seq[pos + count * us:pos + (count + 1) * us] == unit:
            count += 1
        if count >= 2 and us * count >= MIN_SLIPPAGE_LENGTH:
            return unit
    return None


def tract_starts(seq):
    """Ascending 0-based starts of the tracts tract_unit accepts."""
    starts = set()
    for us in range(1, 5):
        need = max(2, -(-MIN_SLIPPAGE_LENGTH // us))
        for m in re.finditer(r"([ACGT]{%d})\1{%d,}" % (us, need - 1), seq):
            if m.start() > 0 and tract_unit(seq, m.start()):
                starts.add(m.start())
    return sorted(starts)


def make_record(rng, cls, seq, pos):
    """pos 0-based; returns a Record or None when the place does not fit."""
    r = Record()
    base = seq[pos]
    if base not in "ACGT":
        return None
    alt_base = rng.choice([b for b in "ACGT" if b != base])
    r.ref, r.alts = base, [alt_base]
    t_depth, n_depth = poisson(rng, 60), poisson(rng, 30)
    r.pon, r.rpa, r.ru, r.phased = False, None, None, False
    r.ecnt, r.popaf = 1, [6.0]
    r.mbq, r.mmq, r.mfrl = [30, 30], [60, 60], [300, 300]
    r.mpos = [rng.randint(15, 40)]
    af = 0.0
    n_af = 0.0
    if cls == "somatic":
        af = rng.choice(CLONES)
        u = rng.random()
        if u < 0.12:  # short indel
            length = rng.randint(1, 6)
            if rng.random() < 0.5:
                r.alts = [base + "".join(rng.choice("ACGT") for _ in range(length))]
            elif pos + length + 1 < len(seq):
                r.ref, r.alts = seq[pos:pos + length + 1], [base]
        elif u < 0.14:  # beyond +-10 bases
            length = rng.randint(11, 20)
            if rng.random() < 0.5:
                r.alts = [base + "".join(rng.choice("ACGT") for _ in range(length))]
            elif pos + length + 1 < len(seq):
                r.ref, r.alts = seq[pos:pos + length + 1], [base]
        if len(r.ref) != len(r.alts[0]):
            rep = tandem_repeat(seq, pos, r.ref, r.alts[0])
            if rep:
                r.rpa, r.ru = rep
        r.phased = rng.random() < 0.1
    elif cls == "germline_het":
        af, n_af, r.popaf = 0.5, 0.5, [round(rng.uniform(0.3, 1.5), 2)]
    elif cls == "germline_hom":
        af, n_af, r.popaf = 1.0, 1.0, [round(rng.uniform(0.1, 0.8), 2)]
    elif cls == "error":
        af = -1
    elif cls in ("strand", "orientation", "normal_artifact", "clustered", "pon", "low_mapq", "low_baseq"):
        af = rng.choice(CLONES[:2] if cls == "strand" else CLONES)
        if cls == "orientation":
            if base not in "GC":
                return None
            r.alts = ["T" if base == "G" else "A"]
        elif cls == "normal_artifact":
            n_af = 0.1
        elif cls == "clustered":
            r.ecnt = rng.randint(4, 8)
        elif cls == "pon":
            r.pon = True
        elif cls == "low_mapq":
            r.mmq = [60, rng.randint(10, 25)]
        elif cls == "low_baseq":
            r.mbq = [30, rng.randint(8, 17)]
    elif cls == "slippage":
        # A one-unit change of the tract that starts at pos (tract_starts).
        unit = tract_unit(seq, pos)
        if pos == 0 or unit is None:
            return None
        anchor = seq[pos - 1]
        af = rng.choice((0.08, 0.15))
        if rng.random() < 0.5:
            r.ref, r.alts = anchor + unit, [anchor]
        else:
            r.ref, r.alts = anchor, [anchor + unit]
        rep = tandem_repeat(seq, pos - 1, r.ref, r.alts[0])
        if rep is None or len(rep[1]) * rep[0][0] < MIN_SLIPPAGE_LENGTH or abs(rep[0][0] - rep[0][1]) != 1:
            return None
        r.rpa, r.ru = rep
        r.mpos = [rng.randint(15, 40)]
    elif cls == "multiallelic":
        af = 0.2
        second = rng.choice([b for b in "ACGT" if b not in (base, alt_base)])
        r.alts = [alt_base, second]
        r.popaf = [6.0, 6.0]
        r.mbq, r.mmq, r.mfrl = [30, 30, 30], [60, 60, 60], [300, 300, 300]
        r.mpos = [r.mpos[0], rng.randint(15, 40)]
    # Counts.
    nalt = len(r.alts)
    if af == -1:
        t_alt = [rng.randint(1, 3)]
    elif nalt == 2:
        # Both ALTs above the multiallelic rule's TLOD (3 reads of about 60).
        t_alt = [max(MULTI_MIN_ALT, binom(rng, t_depth, af)), max(MULTI_MIN_ALT, binom(rng, t_depth, 0.1))]
    else:
        t_alt = [max(STRAND_MIN_ALT if cls == "strand" else 1, binom(rng, t_depth, af))]
    t_alt = [min(a, t_depth - 1) if t_depth > 1 else a for a in t_alt]
    r.t_alt = t_alt
    r.t_ref = max(0, t_depth - sum(t_alt))
    if n_af > 0:
        n_alt = [binom(rng, n_depth, n_af) if cls != "normal_artifact" else rng.randint(2, 4)] * 1
    else:
        n_alt = [0]
    r.n_alt = n_alt + [0] * (nalt - 1)
    r.n_ref = max(0, n_depth - sum(r.n_alt))
    # Strand and orientation counts per allele, REF first.
    sb = [split2(rng, r.t_ref)]
    f1r2, f2r1 = [], []
    fr = binom(rng, r.t_ref, 0.5)
    f1r2.append(fr)
    f2r1.append(r.t_ref - fr)
    for a in r.t_alt:
        sb.append((a, 0) if cls == "strand" else split2(rng, a))
        if cls == "orientation":
            f1r2.append(a)
            f2r1.append(0)
        else:
            x = binom(rng, a, 0.5)
            f1r2.append(x)
            f2r1.append(a - x)
    r.sb, r.f1r2, r.f2r1 = sb, f1r2, f2r1
    return r


def fmt_float(v):
    return "%.2f" % v


def write_line(out, contig, pos, r, rng):
    nalt = len(r.alts)
    t_depth = r.t_ref + sum(r.t_alt)
    n_depth = r.n_ref + sum(r.n_alt)
    tl = [fmt_float(tlod(k, t_depth)) for k in r.t_alt]
    nlod = [fmt_float(max(0.0, n_depth * 0.12 - 3 * r.n_alt[i])) for i in range(nalt)]
    nalod = [fmt_float(max(-5.0, 1.2 + n_depth * 0.03 - 2.0 * r.n_alt[i])) for i in range(nalt)]
    info = [
        "AS_SB_TABLE=" + "|".join("%d,%d" % s for s in r.sb),
        "DP=%d" % (t_depth + n_depth),
        "ECNT=%d" % r.ecnt,
        "MBQ=" + ",".join(str(v) for v in r.mbq),
        "MFRL=" + ",".join(str(v) for v in r.mfrl),
        "MMQ=" + ",".join(str(v) for v in r.mmq),
        "MPOS=" + ",".join(str(v) for v in r.mpos),
        "NALOD=" + ",".join(nalod),
        "NLOD=" + ",".join(nlod),
    ]
    if r.pon:
        info.append("PON")
    info.append("POPAF=" + ",".join(fmt_float(v) for v in r.popaf))
    if r.rpa:
        info.append("RPA=" + ",".join(str(v) for v in r.rpa))
        info.append("RU=" + r.ru)
        info.append("STR")
    info.append("TLOD=" + ",".join(tl))
    t_af = ",".join("%.3f" % (k / t_depth if t_depth else 0) for k in r.t_alt)
    n_af = ",".join("%.3f" % (k / n_depth if n_depth else 0) for k in r.n_alt)
    gt_t = "0/1" if nalt == 1 else "0/1/2"
    gt_n = "0/0" if nalt == 1 else "0/0/0"
    keys = "GT:AD:AF:DP:F1R2:F2R1"
    t = [gt_t, ",".join(str(v) for v in [r.t_ref] + r.t_alt), t_af, str(t_depth),
         ",".join(map(str, r.f1r2)), ",".join(map(str, r.f2r1))]
    nf1 = binom(rng, r.n_ref, 0.5)
    n = [gt_n, ",".join(str(v) for v in [r.n_ref] + r.n_alt), n_af, str(n_depth),
         ",".join(map(str, [nf1] + r.n_alt)), ",".join(map(str, [r.n_ref - nf1] + [0] * nalt))]
    if r.phased:
        keys += ":PGT:PID"
        pid = "%d_%s_%s" % (pos + 1, r.ref, r.alts[0])
        t += ["0|1", pid]
        n += ["0|0", pid]
    out.write("%s\t%d\t.\t%s\t%s\t.\t.\t%s\t%s\t%s\t%s\n" % (
        contig, pos + 1, r.ref, ",".join(r.alts), ";".join(info), keys, ":".join(t), ":".join(n)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("fai")
    ap.add_argument("out_dir")
    ap.add_argument("--records", type=int, default=200000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--callable", type=int, default=0, help="callable sites (default 20000 per record)")
    a = ap.parse_args()
    if a.records < 1:
        sys.exit("tnfilter_synth.py: --records must be at least 1")
    rng = random.Random(a.seed)
    contigs, seqs = read_reference(a.fai)
    total = sum(l for _, l in contigs)
    if a.records > total // 2:
        sys.exit("tnfilter_synth.py: %d records do not fit %d bases" % (a.records, total))
    os.makedirs(a.out_dir, exist_ok=True)
    names = [c for c, _ in CLASSES]
    weights = [w for _, w in CLASSES]
    vcf = os.path.join(a.out_dir, "calls.vcf.gz")
    bgzip = subprocess.Popen(["bgzip", "-c"], stdin=subprocess.PIPE, stdout=open(vcf + ".tmp", "wb"),
                             text=True, bufsize=1 << 20)
    out = bgzip.stdin
    out.write(HEADER)
    for name, length in contigs:
        out.write("##contig=<ID=%s,length=%d>\n" % (name, length))
    out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n")
    with open(os.path.join(a.out_dir, "labels.tsv"), "w") as labels:
        labels.write("CHROM\tPOS\tREF\tALT\tclass\n")
        left = a.records
        for ci, (name, length) in enumerate(contigs):
            seq = seqs[name]
            want = left if ci == len(contigs) - 1 else int(round(a.records * length / total))
            want = min(want, left)
            left -= want
            # Places drawn in order, a mean step a little below the room per
            # record so that every contig gets its share.
            step = max(1.0, 0.6 * (length - 100) / max(1, want))
            tracts = tract_starts(seq)
            pos = 50
            made = 0
            cls = None
            last = 0
            owed = 0  # slippage records drawn, waiting for a tract
            while made < want and pos < length - 50:
                cls = cls or rng.choices(names, weights)[0]
                if cls == "slippage":
                    owed += 1
                    cls = None
                    continue
                # A slippage record goes to the next tract within reach; it
                # starts at the base before: never at or before the last.
                at = bisect.bisect_left(tracts, max(pos, last + 2))
                slip = owed > 0 and at < len(tracts) and tracts[at] - pos <= 2 * step and tracts[at] < length - 50
                if slip:
                    r = make_record(rng, "slippage", seq, tracts[at])
                    if r is None:
                        tracts.pop(at)
                        continue
                    pos = tracts[at]
                    owed -= 1
                else:
                    r = make_record(rng, cls, seq, pos)
                if r is None:  # the class needs another place: the next base
                    pos += 1
                    continue
                kind = "slippage" if slip else cls
                p = pos - 1 if slip else pos
                write_line(out, name, p, r, rng)
                labels.write("%s\t%d\t%s\t%s\t%s\n" % (name, p + 1, r.ref, ",".join(r.alts), kind))
                made += 1
                last = p
                if not slip:
                    cls = None
                pos += 1 + int(rng.random() * (2 * step - 2))
            if made < want:
                sys.exit("tnfilter_synth.py: %s holds only %d of its %d records" % (name, made, want))
    out.close()
    if bgzip.wait() != 0:
        sys.exit("tnfilter_synth.py: bgzip failed")
    os.replace(vcf + ".tmp", vcf)
    subprocess.run(["tabix", "-f", "-p", "vcf", vcf], check=True)
    with open(vcf + ".stats", "w") as f:
        f.write("statistic\tvalue\ncallable\t%d\n" % (a.callable or CALLABLE_PER_RECORD * a.records))


if __name__ == "__main__":
    main()
