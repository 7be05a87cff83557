#!/usr/bin/env python3
# Makes the clip trimming fixture: clips.fa, contigs with homopolymer runs,
# and clips.sam, reads named after the case they test (the test's table
# holds what each must become). Mismatching bases carry the quality of
# their case; the others 40. Run in this folder.


def cycle(unit, n):
    return (unit * n)[:n]


contigs = {
    # a run of 10 C at [20, 30)
    'run10': cycle('ACGT', 20) + 'C' * 10 + cycle('ACGT', 30),
    # 9 C at [20, 29): no homopolymer
    'run9': cycle('ACGT', 20) + 'C' * 9 + cycle('ACGT', 31),
    # two runs of 10 at [10, 20) and [40, 50)
    'tworuns': cycle('CGT', 10) + 'A' * 10 + cycle('CGT', 20) + 'T' * 10 + cycle('ACG', 20),
    # no run at all, for the insertion and soft clip cases
    'plain': cycle('ACGTTGCA', 200),
}


def flip(b):
    return 'A' if b != 'A' else 'G'


reads = []


def read(name, contig, flag, pos, cigar, mismatches=(), q=40):
    """pos 0-based; mismatches are query offsets changed to another base with quality q."""
    ref = contigs[contig]
    seq, r = [], pos
    for n, op in __import__('re').findall(r'(\d+)([MIDS])', cigar):
        n = int(n)
        if op == 'M':
            seq.append(ref[r:r + n])
            r += n
        elif op == 'D':
            r += n
        elif op == 'I':
            seq.append('T' * n)
        else:
            # soft clips follow the reference as if aligned
            at = pos - n if not seq else r
            seq.append(ref[max(at, 0):at + n].rjust(n, 'A'))
    seq = list(''.join(seq))
    qual = ['I'] * len(seq)
    for o in mismatches:
        seq[o] = flip(seq[o])
        qual[o] = chr(q + 33)
    reads.append((contig, pos, name, flag, cigar, ''.join(seq), ''.join(qual)))


# forward reads over run10 at [10, 50): mismatches at reference 32, 34, ...
after = [22, 24, 26, 28, 30]
read('fwd5', 'run10', 0, 10, '40M', after)
read('fwd4', 'run10', 0, 10, '40M', after[:4])
read('fwd5q10', 'run10', 0, 10, '40M', after, q=10)
read('fwd5q11', 'run10', 0, 10, '40M', after, q=11)
read('fwd5event', 'run10', 0, 10, '40M', after)
read('fwd5run9', 'run9', 0, 10, '40M', after)
# a trailing soft clip continues the alignment: mismatches at 36, 38, ...
read('fwdsoft', 'run10', 0, 10, '25M15S', [26, 28, 30, 32, 34])
# a reverse read: mismatches before the run at 3, 5, ..., 11, inside its
# leading soft clip (placed at [2, 12))
read('revsoft', 'run10', 16, 12, '10S30M', [1, 3, 5, 7, 9])
# reads over both runs of tworuns, [5, 65): mismatches between the runs
# (reference 22 ... 30) count for neither; behind the later run
# (52 ... 60) they cut a forward read
between = [17, 19, 21, 23, 25]
read('fwdbetween', 'tworuns', 0, 5, '60M', between)
read('revbetween', 'tworuns', 16, 5, '60M', between)
read('fwdafter', 'tworuns', 0, 5, '60M', [47, 49, 51, 53, 55])
read('revbefore', 'tworuns', 16, 0, '60M', [1, 3, 5, 7, 9])
# insertions and soft clips against h = 10
read('ins20', 'plain', 0, 100, '20M20I20M')
read('ins21', 'plain', 0, 100, '20M21I20M')
read('ins25x2', 'plain', 0, 100, '10M25I10M25I10M')
read('lead10', 'plain', 0, 100, '10S30M')
read('lead11', 'plain', 0, 100, '11S30M')
read('trail11', 'plain', 16, 100, '30M11S')

with open('clips.fa', 'w') as f:
    for name, seq in contigs.items():
        f.write('>%s\n%s\n' % (name, seq))
order = list(contigs)
with open('clips.sam', 'w') as f:
    f.write('@HD\tVN:1.6\tSO:coordinate\n')
    for name, seq in contigs.items():
        f.write('@SQ\tSN:%s\tLN:%d\n' % (name, len(seq)))
    for contig, pos, name, flag, cigar, seq, qual in sorted(reads, key=lambda r: (order.index(r[0]), r[1])):
        f.write('\t'.join([name, str(flag), contig, str(pos + 1), '60', cigar, '*', '0', '0', seq, qual]) + '\n')
