#!/usr/bin/python3
"""Recomputes ContaminationAssessment's table from the reads, independently.

    contamination_assessment_check.py BAM POP_VCF GENOTYPE_VCF [options]

Reads the population entries (INFO <population>={X=f,Y=1-f}) and the first
sample's "1/1" genotypes, piles the reads up at those sites with pysam
(flags, base and mapping quality floors, the short-fragment clip), builds one
log-likelihood curve per site and category base by base, p with scipy's
incomplete beta, trims, sums in p order and takes the maximum and the 95%
interval. Prints the table; with --compare TABLE it compares the lines at
the printed digits and exits 1 on a difference. --base 10 normalises with
powers of ten instead of e, for comparison. --sites writes the selected
sites (contig, 1-based position) for `bcftools mpileup -R`.
"""
import argparse
import math
import sys

import numpy as np
import pysam
from scipy.special import betainc

FLAG_MASK = 0x704  # unmapped, secondary, QC-failed, duplicate


def population_alleles(info, name):
    """(major, minor, maf) from the INFO text, or None."""
    at = info.find(name)
    brace = -1
    while at >= 0:
        if at + len(name) + 1 < len(info) and info[at + len(name) + 1] == '{':
            brace = at + len(name) + 1
            break
        nxt = info.find('{', at + len(name))
        if nxt < 0:
            return None
        at = info.find(name, nxt + 1)
    if brace < 0:
        return None
    body = info[brace + 1:].split('}')[0]
    items = body.split(',')
    if len(items) < 2 or '=' not in items[0]:
        return None
    first, f = items[0].split('=')[0], float(items[0].split('=')[1])
    second = items[1][0]
    if f > 0.5:
        return first, second, 1 - f
    return second, first, f


def sites_of(pop_path, geno_path, name):
    pops = {}
    for rec in pysam.VariantFile(pop_path).fetch():
        if len(rec.ref) != 1 or len(rec.alts or ()) != 1 or len(rec.alts[0]) != 1:
            continue
        text = str(rec).rstrip('\n').split('\t')[7]
        got = population_alleles(text, name)
        if got:
            pops[(rec.chrom, rec.pos - 1)] = got
    sites = []
    with pysam.VariantFile(geno_path) as vf:
        for rec in vf.fetch():
            key = (rec.chrom, rec.pos - 1)
            if key not in pops or len(rec.ref) != 1 or len(rec.alts or ()) != 1 or len(rec.alts[0]) != 1:
                continue
            cols = str(rec).rstrip('\n').split('\t')
            fmt = cols[8].split(':')
            if 'GT' not in fmt or len(cols) < 10:
                continue
            fields = cols[9].split(':')
            gi = fmt.index('GT')
            if gi < len(fields) and fields[gi] == '1/1':
                sites.append((rec.chrom, rec.pos - 1, pops[key], rec.alts[0]))
    return sites


def query_pos(read, pos):
    """Query offset of reference position pos in an aligned segment, or None."""
    ref = read.reference_start
    q = 0
    for op, n in read.cigartuples:
        if op in (0, 7, 8):
            if ref <= pos < ref + n:
                return q + pos - ref
            ref += n
            q += n
        elif op in (1, 4):
            q += n
        elif op in (2, 3):
            if ref <= pos < ref + n:
                return None
            ref += n
    return None


def window(read):
    lo, hi = read.reference_start, read.reference_end
    t = read.template_length
    if (read.is_paired and not read.is_unmapped and not read.mate_is_unmapped
            and read.is_reverse != read.mate_is_reverse and t != 0 and t <= 100):
        if not read.is_reverse:
            if read.next_reference_start + t >= read.reference_start:
                hi = min(hi, read.reference_start + abs(t))
        elif read.reference_end > read.next_reference_start + 1:
            lo = max(lo, read.next_reference_start)
    return lo, hi


def categories_of(bam, kind):
    rgs = bam.header.to_dict().get('RG', [])
    if kind == 'META':
        return ['META'], lambda r: 0
    if kind == 'READGROUP':
        names = [rg['ID'] for rg in rgs]
        index = {n: i for i, n in enumerate(names)}
    else:
        names = []
        for rg in rgs:
            if 'SM' in rg and rg['SM'] not in names:
                names.append(rg['SM'])
        by_sample = {n: i for i, n in enumerate(names)}
        index = {rg['ID']: by_sample[rg['SM']] for rg in rgs if 'SM' in rg}

    def category(read):
        if not read.has_tag('RG'):
            return -1
        return index.get(read.get_tag('RG'), -1)
    return names, category


def interval(w, m):
    b = len(w)
    lo = hi = m
    mass = w[m]
    while mass < 0.95 and not (lo == 0 and hi == b - 1):
        if lo == 0:
            hi += 1
            mass += w[hi]
        elif hi == b - 1:
            lo -= 1
            mass += w[lo]
        elif w[lo] >= w[hi]:
            lo -= 1
            mass += w[lo]
        else:
            hi += 1
            mass += w[hi]
    if lo == hi:
        if lo > 0:
            lo -= 1
        else:
            hi += 1
    return lo, hi


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('bam')
    ap.add_argument('pop_vcf')
    ap.add_argument('genotype_vcf')
    ap.add_argument('--type', default='META', choices=['SAMPLE', 'READGROUP', 'META'])
    ap.add_argument('--population', default='CEU')
    ap.add_argument('--precision', type=float, default=0.1)
    ap.add_argument('--min_base_qual', type=int, default=20)
    ap.add_argument('--min_map_qual', type=int, default=20)
    ap.add_argument('--trim_frac', type=float, default=0.01)
    ap.add_argument('--trim_thresh', type=float, default=0.95)
    ap.add_argument('--min_basecount', type=int, default=500)
    ap.add_argument('--base', type=float, default=math.e)
    ap.add_argument('--compare')
    ap.add_argument('--sites')
    a = ap.parse_args()

    bins = math.ceil(100 / a.precision) + 1
    x = np.arange(bins, dtype=np.float64) / bins
    bam = pysam.AlignmentFile(a.bam)
    names, category = categories_of(bam, a.type)
    records = [[] for _ in names]  # (p, u, t, curve)
    sites = sites_of(a.pop_vcf, a.genotype_vcf, a.population)
    if a.sites:
        with open(a.sites, 'w') as out:
            for contig, pos, _, _ in sites:
                out.write(f'{contig}\t{pos + 1}\n')
    for contig, pos, (major, minor, maf), alt in sites:
        chosen = [[] for _ in names]
        piled = 0
        for read in bam.fetch(contig, pos, pos + 1):
            if read.flag & FLAG_MASK:
                continue
            lo, hi = window(read)
            if not lo <= pos < hi:
                continue
            q = query_pos(read, pos)
            if q is None or q >= read.query_length:
                continue
            piled += 1
            base = read.query_sequence[q]
            qual = read.query_qualities[q]
            if qual < a.min_base_qual or read.mapping_quality < a.min_map_qual or base not in 'ACGT':
                continue
            c = category(read)
            if c >= 0:
                chosen[c].append((base, qual))
        if not piled or minor != alt:
            continue
        for c, bases in enumerate(chosen):
            curve = np.zeros(bins)
            t = u = 0
            for base, qual in bases:
                e = 10 ** (-qual / 10)
                if base == minor:
                    own, cont = 1 - e, maf * (1 - e) + (1 - maf) * e / 3
                    u += 1
                elif base == major:
                    own, cont = e / 3, (1 - maf) * (1 - e) + maf * e / 3
                    t += 1
                else:
                    continue
                curve += np.log((1 - x) * cont + x * own)
            p = 1 - betainc(t + 1, u + 1, 0.5)
            records[c].append((p, u, t, curve))

    lines = []
    for c, name in enumerate(names):
        recs = records[c]
        if not recs or sum(u + t for _, u, t, _ in recs) < a.min_basecount:
            continue
        order = sorted(range(len(recs)), key=lambda i: -recs[i][0])  # stable
        k = math.floor(len(recs) * a.trim_frac)
        trimmed = 0
        while trimmed < k and recs[order[trimmed]][0] >= a.trim_thresh:
            trimmed += 1
        total = np.zeros(bins)
        for i in order[trimmed:]:
            total += recs[i][3]
        m = int(np.argmax(total))
        w = np.power(a.base, total - total[m])
        w /= w.sum()
        lo, hi = interval(w, m)
        est = (bins - m) * 100 / bins
        low = (bins - hi) * 100 / bins
        high = (bins - lo) * 100 / bins
        lines.append('%s\t%s\tn/a\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d' %
                     (name, a.population, est, high - low, low, high, len(recs) - trimmed))
    for line in lines:
        print(line)
    if a.compare:
        with open(a.compare) as f:
            ours = [l.rstrip('\n') for l in f][1:]
        if ours != lines:
            print('DIFFERENT from ' + a.compare + ':', file=sys.stderr)
            for line in ours:
                print('  ours: ' + line, file=sys.stderr)
            return 1
        print('same as ' + a.compare, file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main())
