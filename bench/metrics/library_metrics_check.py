#!/usr/bin/env python3
"""Compares the driver's GCBias, InsertSizeMetricAlgo and HsMetricAlgo files
with picard-tools' CollectGcBiasMetrics, CollectInsertSizeMetrics and
CollectHsMetrics on the same library, and the insert sizes with the IS
section of samtools stats.

    library_metrics_check.py OURS_PREFIX PICARD_PREFIX [SAMTOOLS_STATS]

OURS_PREFIX.{gc,is,hs}.txt and PICARD_PREFIX.{gc,is,hs}.txt. Prints one line
per compared value group and a verdict; exit status 1 when a value that must
agree exactly does not.
"""
import sys


def our_table(path, section=0):
    """Rows (dicts) of section `section` of one of our metric files."""
    with open(path) as f:
        lines = f.read().split('\n')[1:]
    sections, cur = [], []
    for line in lines:
        if line == '':
            if cur:
                sections.append(cur)
            cur = []
        else:
            cur.append(line)
    if cur:
        sections.append(cur)
    if section >= len(sections):
        return []
    title = sections[section][0].rstrip('\t').split('\t')
    return [dict(zip(title, r.split('\t'))) for r in sections[section][1:]]


def picard_table(path):
    with open(path) as f:
        lines = f.read().split('\n')
    for i, line in enumerate(lines):
        if line.startswith('## METRICS CLASS'):
            title = lines[i + 1].split('\t')
            rows = []
            for r in lines[i + 2:]:
                if not r.strip():
                    break
                rows.append(dict(zip(title, r.split('\t'))))
            return rows
    return []


def num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return float('nan')


failures = 0


def report(name, ok, detail, exact=True):
    global failures
    if not ok and exact:
        failures += 1
    print('%-44s %-8s %s' % (name, 'ok' if ok else ('DIFFERS' if exact else 'note'), detail))


def check_gc(ours, picard):
    o = {int(r['GC']): r for r in our_table(ours + '.gc.txt') if r['ACCUMULATION_LEVEL'] == 'All Reads' and r['READS_USED'] == 'ALL'}
    p = {int(r['GC']): r for r in picard_table(picard + '.gc.txt') if r.get('ACCUMULATION_LEVEL') == 'All Reads'}
    if not o or not p:
        report('GC: tables', False, 'missing rows (ours %d, picard %d)' % (len(o), len(p)))
        return
    for col in ('WINDOWS', 'READ_STARTS'):
        diff = [(g, int(o[g][col]), int(p[g][col])) for g in range(101) if g in p and int(o[g][col]) != int(p[g][col])]
        tot_o = sum(int(o[g][col]) for g in o)
        tot_p = sum(int(p[g][col]) for g in p)
        rel = max((abs(a - b) / max(b, 1) for _, a, b in diff), default=0)
        report('GC: %s per GC' % col, not diff,
               'totals ours %d picard %d; %d GC rows differ, largest relative %.2e' % (tot_o, tot_p, len(diff), rel),
               exact=False)
    worst = 0.0
    for g in range(101):
        if g in p and num(p[g]['WINDOWS']) >= 1000:
            a, b = num(o[g]['NORMALIZED_COVERAGE']), num(p[g]['NORMALIZED_COVERAGE'])
            if b > 0:
                worst = max(worst, abs(a - b) / b)
    report('GC: NORMALIZED_COVERAGE (rows >= 1000 windows)', worst <= 0.01, 'largest relative difference %.2e' % worst)
    check_gc_summary(ours, picard, p)


def check_gc_summary(ours, picard, rows):
    """The dropouts. Ours counts GC 50 in both; picard leaves it out of
    GC_DROPOUT, which its own rows show: the sum over GC > 50 gives its value."""
    try:
        o = [r for r in our_table(ours + '.gcs.txt') if r['ACCUMULATION_LEVEL'] == 'All Reads' and r['READS_USED'] == 'ALL']
        p = [r for r in picard_table(picard + '.gcs.txt') if r.get('ACCUMULATION_LEVEL') == 'All Reads']
    except OSError:
        return
    if not o or not p:
        return
    windows = sum(num(r['WINDOWS']) for r in rows.values())
    starts = sum(num(r['READ_STARTS']) for r in rows.values())
    if not windows or not starts:
        return
    d = {g: (num(r['WINDOWS']) / windows - num(r['READ_STARTS']) / starts) * 100 for g, r in rows.items()}
    at = sum(v for g, v in d.items() if v > 0 and g <= 50)
    gc_with_50 = sum(v for g, v in d.items() if v > 0 and g >= 50)
    gc_without_50 = sum(v for g, v in d.items() if v > 0 and g > 50)
    ours_at, ours_gc = num(o[0]['AT_DROPOUT']), num(o[0]['GC_DROPOUT'])
    pic_at, pic_gc = num(p[0]['AT_DROPOUT']), num(p[0]['GC_DROPOUT'])
    report('GC: AT_DROPOUT', abs(ours_at - pic_at) <= 1e-6, 'ours %s picard %s' % (o[0]['AT_DROPOUT'], p[0]['AT_DROPOUT']))
    report('GC: GC_DROPOUT (GC 50 in both)', abs(ours_gc - gc_with_50) <= 1e-6 and abs(pic_gc - gc_without_50) <= 1e-6,
           'ours %s = %.6f from picard rows with GC 50; picard %s = %.6f without it' %
           (o[0]['GC_DROPOUT'], gc_with_50, p[0]['GC_DROPOUT'], gc_without_50))


def check_is(ours, picard, stats):
    o = {r['PAIR_ORIENTATION']: r for r in our_table(ours + '.is.txt')}
    p = {r['PAIR_ORIENTATION']: r for r in picard_table(picard + '.is.txt')}
    for orient in sorted(set(o) | set(p)):
        if orient not in o or orient not in p:
            report('IS %s: present' % orient, False, 'ours %s picard %s' % (orient in o, orient in p))
            continue
        a, b = o[orient], p[orient]
        exact = ['MEDIAN_INSERT_SIZE', 'MEDIAN_ABSOLUTE_DEVIATION', 'MIN_INSERT_SIZE', 'MAX_INSERT_SIZE', 'READ_PAIRS'] + \
            ['WIDTH_OF_%d_PERCENT' % w for w in (10, 20, 30, 40, 50, 60, 70, 80, 90, 99)]
        bad = [c for c in exact if c in b and num(a[c]) != num(b[c])]
        report('IS %s: exact columns' % orient, not bad, ', '.join('%s %s/%s' % (c, a[c], b[c]) for c in bad) or 'all equal')
        for c in ('MEAN_INSERT_SIZE', 'STANDARD_DEVIATION'):
            x, y = num(a[c]), num(b[c])
            rel = abs(x - y) / abs(y) if y else abs(x)
            report('IS %s: %s' % (orient, c), rel <= 1e-6, 'ours %s picard %s (relative %.1e)' % (a[c], b[c], rel))
    if stats:
        total = 0
        with open(stats) as f:
            for line in f:
                if line.startswith('IS\t'):
                    total += int(line.split('\t')[2])
        ours_pairs = sum(int(r['READ_PAIRS']) for r in o.values())
        report('IS: pairs vs samtools stats IS', True,
               'ours %d (orientations shown), samtools stats %d pairs (all orientations, up to its cap)' % (ours_pairs, total),
               exact=False)


def check_hs(ours, picard):
    o = our_table(ours + '.hs.txt')
    p = picard_table(picard + '.hs.txt')
    if not o or not p:
        report('HS: tables', False, 'missing')
        return
    a, b = o[0], p[0]
    exact = ['GENOME_SIZE', 'BAIT_TERRITORY', 'TARGET_TERRITORY', 'TOTAL_READS', 'PF_READS', 'PF_UNIQUE_READS',
             'PF_UQ_READS_ALIGNED', 'PF_BASES_ALIGNED', 'PF_UQ_BASES_ALIGNED', 'ON_BAIT_BASES', 'NEAR_BAIT_BASES',
             'OFF_BAIT_BASES', 'ON_TARGET_BASES']
    for c in exact:
        if c in b:
            report('HS: ' + c, num(a[c]) == num(b[c]), 'ours %s picard %s' % (a[c], b[c]))
    for c in sorted(k for k in a if (k.startswith('PCT_') or k.startswith('FOLD_')) and k in b):
        x, y = num(a[c]), num(b[c])
        report('HS: ' + c, abs(x - y) <= 1e-4, 'ours %s picard %s' % (a[c], b[c]), exact=False)
    if 'HS_LIBRARY_SIZE' in b and b['HS_LIBRARY_SIZE']:
        x, y = num(a['HS_LIBRARY_SIZE']), num(b['HS_LIBRARY_SIZE'])
        report('HS: HS_LIBRARY_SIZE', y == 0 and x == 0 or (y and abs(x - y) / y <= 0.01), 'ours %s picard %s' % (a['HS_LIBRARY_SIZE'], b['HS_LIBRARY_SIZE']), exact=False)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    ours, picard = sys.argv[1], sys.argv[2]
    stats = sys.argv[3] if len(sys.argv) > 3 else None
    check_gc(ours, picard)
    check_is(ours, picard, stats)
    check_hs(ours, picard)
    print('exact mismatches: %d' % failures)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
