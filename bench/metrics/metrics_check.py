#!/usr/bin/env python3
"""Compares the five read-metric files of the driver with picard-tools' files
of the same tables and with `samtools stats`.

    python3 bench/metrics/metrics_check.py OURS_PREFIX PICARD_PREFIX SAMTOOLS_STATS

OURS_PREFIX.{aln,mq,qd,bd,qy}.txt are the driver's files, PICARD_PREFIX.{aln,mq,
qd,bd,qy}.txt picard-tools' (CollectAlignmentSummaryMetrics, MeanQualityByCycle,
QualityScoreDistribution PF_READS_ONLY=true, CollectBaseDistributionByCycle,
CollectQualityYieldMetrics), SAMTOOLS_STATS the output of `samtools stats`.

Counts must agree exactly and values within 1e-6 relative (picard rounds its
values to six decimals, so 5e-7 absolute is allowed as well). Prints one line
per compared value that differs and a summary per table; exit status 1 when
anything differs.
"""
import math
import sys


def tables(path):
    """Sections of a metric file: lists of rows (title first), '#' lines skipped."""
    out, cur = [], []
    with open(path) as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('#'):
                continue
            if line == '':
                if cur:
                    out.append(cur)
                cur = []
                continue
            cur.append(line.split('\t'))
    if cur:
        out.append(cur)
    return out


def num(text):
    if text in ('', '?'):
        return None
    try:
        return float(text)
    except ValueError:
        return None


class Report:
    def __init__(self):
        self.bad = 0
        self.checked = 0

    def same(self, what, ours, theirs, exact=False):
        self.checked += 1
        a, b = num(ours), num(theirs)
        if a is None or b is None or math.isnan(a) or math.isnan(b):
            ok = (ours == theirs) or (a is not None and b is not None and math.isnan(a) and math.isnan(b))
        elif exact:
            ok = a == b
        else:
            ok = abs(a - b) <= max(1e-6 * max(abs(a), abs(b)), 5e-7)
        if not ok:
            self.bad += 1
            print(f'  DIFF {what}: ours {ours} other {theirs}')
        return ok


COUNT_COLUMNS = {
    'TOTAL_READS', 'PF_READS', 'PF_NOISE_READS', 'PF_READS_ALIGNED', 'PF_ALIGNED_BASES', 'PF_HQ_ALIGNED_READS',
    'PF_HQ_ALIGNED_BASES', 'PF_HQ_ALIGNED_Q20_BASES', 'READS_ALIGNED_IN_PAIRS', 'BAD_CYCLES',
}


def check_alignment(r, ours, pic):
    o, p = tables(ours)[0], tables(pic)[0]
    ot, pt = o[0], p[0]
    prow = {row[0]: row for row in p[1:]}
    for row in o[1:]:
        cat = row[0]
        if cat not in prow:
            print(f'  DIFF aln: category {cat} missing from the other file')
            r.bad += 1
            continue
        for i, col in enumerate(ot[1:], 1):
            if col not in pt:
                continue
            r.same(f'aln {cat} {col}', row[i], prow[cat][pt.index(col)], exact=col in COUNT_COLUMNS)


def check_two_columns(r, name, ours, pic):
    o = {row[0]: row[1] for row in tables(ours)[0][1:]}
    p = {row[0]: row[1] for row in tables(pic)[0][1:]}
    for k in sorted(set(o) | set(p), key=lambda x: float(x)):
        r.same(f'{name} {k}', o.get(k, ''), p.get(k, ''), exact=name == 'qd')


def check_base_distribution(r, ours, pic):
    o = tables(ours)[0]
    p = {(row[0], row[1]): row for row in tables(pic)[0][1:]}
    for row in o[1:]:
        other = p.get((row[0], row[1]))
        if other is None:
            # picard leaves out cycles no read of an end reached; ours are nan
            if not all(v == 'nan' for v in row[2:]):
                r.same(f'bd {row[0]}/{row[1]}', row[2], '')
            continue
        for i, col in enumerate(o[0][2:], 2):
            r.same(f'bd {row[0]}/{row[1]} {col}', row[i], other[i])


def check_yield(r, ours, pic):
    o, p = tables(ours)[0], tables(pic)[0]
    for i, col in enumerate(o[0]):
        if col in p[0]:
            r.same(f'qy {col}', o[1][i], p[1][p[0].index(col)], exact=True)


def samtools_sections(path):
    sn, ffq, lfq, fbc, lbc = {}, {}, {}, {}, {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip('\n').split('\t')
            if parts[0] == 'SN':
                sn[parts[1].rstrip(':')] = parts[2]
            elif parts[0] in ('FFQ', 'LFQ'):
                counts = [int(x) for x in parts[2:]]
                (ffq if parts[0] == 'FFQ' else lfq)[int(parts[1])] = counts
            elif parts[0] in ('FBC', 'LBC'):
                (fbc if parts[0] == 'FBC' else lbc)[int(parts[1])] = [float(x) for x in parts[2:]]
    return sn, ffq, lfq, fbc, lbc


def check_samtools(r, prefix, stats):
    sn, ffq, lfq, fbc, lbc = samtools_sections(stats)
    qy = tables(prefix + '.qy.txt')[0]
    qyv = dict(zip(qy[0], qy[1]))
    aln = tables(prefix + '.aln.txt')[0]
    rows = {row[0]: dict(zip(aln[0], row)) for row in aln[1:]}

    def col(cat, name):
        return int(rows[cat][name]) if cat in rows else 0

    r.same('SN raw total sequences', qyv['TOTAL_READS'], sn['raw total sequences'], exact=True)
    r.same('SN reads QC failed', str(int(qyv['TOTAL_READS']) - int(qyv['PF_READS'])), sn['reads QC failed'], exact=True)
    r.same('SN total length', qyv['TOTAL_BASES'], sn['total length'], exact=True)
    r.same('SN 1st fragments', str(col('FIRST_OF_PAIR', 'TOTAL_READS') + col('UNPAIRED', 'TOTAL_READS')),
           sn['1st fragments'], exact=True)
    r.same('SN last fragments', str(col('SECOND_OF_PAIR', 'TOTAL_READS')), sn['last fragments'], exact=True)
    if sn['reads QC failed'] == '0':
        aligned = col('PAIR', 'PF_READS_ALIGNED') + col('UNPAIRED', 'PF_READS_ALIGNED')
        r.same('SN reads mapped', str(aligned), sn['reads mapped'], exact=True)
        # Mean quality per cycle from the first- and last-fragment histograms.
        mq = {int(row[0]): row[1] for row in tables(prefix + '.mq.txt')[0][1:]}
        n = max(ffq) if ffq else 0
        for hist, offset, name in ((ffq, 0, 'FFQ'), (lfq, n, 'LFQ')):
            for cycle, counts in sorted(hist.items()):
                total = sum(counts)
                if total == 0:
                    continue
                mean = sum(q * c for q, c in enumerate(counts)) / total
                r.same(f'{name} mean quality cycle {cycle}', mq.get(offset + cycle, ''), repr(mean))
        # Base composition per cycle (percentages of A/C/G/T; N as a share of them).
        bd = {(row[0], int(row[1])): [float(x) for x in row[2:]] for row in tables(prefix + '.bd.txt')[0][1:]}
        n_bd = max(c for (e, c) in bd if e == '1') if bd else 0
        for hist, end, offset, name in ((fbc, '1', 0, 'FBC'), (lbc, '2', n_bd, 'LBC')):
            for cycle, pct in sorted(hist.items()):
                ours = bd.get((end, offset + cycle))
                if ours is None:
                    continue
                if ours[4] == 0:
                    for k, base in enumerate('ACGT'):
                        # samtools prints two decimals
                        if abs(ours[k] - pct[k]) > 0.005 + 1e-9:
                            r.same(f'{name} cycle {cycle} {base}', f'{ours[k]:.6f}', f'{pct[k]:.2f}')
                        else:
                            r.checked += 1


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    ours, pic, stats = sys.argv[1:]
    total_bad = 0
    for name, fn in (('aln', check_alignment), ('mq', lambda r, a, b: check_two_columns(r, 'mq', a, b)),
                     ('qd', lambda r, a, b: check_two_columns(r, 'qd', a, b)), ('bd', check_base_distribution),
                     ('qy', check_yield)):
        r = Report()
        print(f'{name}: picard-tools')
        fn(r, f'{ours}.{name}.txt', f'{pic}.{name}.txt')
        print(f'{name}: {r.checked} values compared, {r.bad} differ')
        total_bad += r.bad
    r = Report()
    print('samtools stats')
    check_samtools(r, ours, stats)
    print(f'samtools stats: {r.checked} values compared, {r.bad} differ')
    total_bad += r.bad
    return 1 if total_bad else 0


if __name__ == '__main__':
    sys.exit(main())
