#!/usr/bin/env python3
# Makes the breakend fixture: a random 3 kb contig chrT and 100-base reads
# tiling it every 15 bases, plus reads that follow the reference up to
# position 1500 and then run into 200 bases of foreign sequence (soft
# clipped), next to reads of the reference there: one heterozygous single
# breakend. Run in this folder; needs samtools.
import random
import subprocess

random.seed(7)
L = 3000
ref = ''.join(random.choice('ACGT') for _ in range(L))
foreign = ''.join(random.choice('ACGT') for _ in range(200))
with open('breakend.fa', 'w') as f:
    f.write('>chrT\n' + '\n'.join(ref[i:i + 60] for i in range(0, L, 60)) + '\n')
bp, rl = 1500, 100
recs = [(s, '%dM' % rl, ref[s:s + rl]) for s in range(0, L - rl, 15) if not s < bp < s + rl]
for s in range(bp - rl + 10, bp - 10, 4):
    m = bp - s
    recs.append((s, '%dM%dS' % (m, rl - m), ref[s:bp] + foreign[:rl - m]))
recs += [(s, '%dM' % rl, ref[s:s + rl]) for s in range(bp - rl + 12, bp - 10, 8)]
recs.sort()
sam = ['@HD\tVN:1.6\tSO:coordinate', '@SQ\tSN:chrT\tLN:%d' % L, '@RG\tID:rg\tSM:S1']
for i, (s, cig, seq) in enumerate(recs):
    sam.append('\t'.join(['r%04d' % i, '0', 'chrT', str(s + 1), '60', cig, '*', '0', '0', seq, 'I' * len(seq),
                          'RG:Z:rg']))
subprocess.run(['samtools', 'view', '-b', '-o', 'breakend.bam', '-'], input=('\n'.join(sam) + '\n').encode(),
               check=True)
subprocess.run(['samtools', 'index', 'breakend.bam'], check=True)
subprocess.run(['samtools', 'faidx', 'breakend.fa'], check=True)
