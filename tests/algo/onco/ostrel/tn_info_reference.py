#!/usr/bin/python3
"""An independent transcription of the tumour-normal statistics of one event
location: the normal's genotype, the tumour allele fractions, the tumour and
normal log10 likelihoods and the nine high-confidence counts per ALT, with
exact log10 sums.

Input, per case: a line "case nAlt nRead multi minTumorGlFrac
minNormalGlfFrac sigThreshFrac withNormal mask", then nRead lines "sample
status mapq L0 .. LnAlt" (sample 0 is the tumour; "nan" for a read without
likelihoods). Output, one line per case: besti bestj count ambiguous, af,
refCount, altCount, tumorGL, normalGL, normalGLF, then the nine counts of each
ALT. ambiguous is 1 when another genotype's sum lies within the tolerance
of the best one (the table-based sums may order them either way).
Usage: tn_info_reference.py cases.txt > expected.txt
"""
import sys

import numpy as np

LN10 = np.log(10.0)
LOG_HALF = np.log10(0.5)
COMBINED = 0x100
TERM_TOLERANCE = 3e-5


def log10_sum(a, b):
    return np.logaddexp(a * LN10, b * LN10) / LN10


def log10(x):
    with np.errstate(divide="ignore"):
        return np.log10(x)


def best_of(row):
    best, second = -1, -1
    for c, v in enumerate(row):
        if best < 0 or v > row[best] + 1e-6:
            second, best = best, c
        elif second < 0 or v > row[second] + 1e-6:
            second = c
    margin = row[best] - row[second] if second >= 0 else float("nan")
    return best, margin


def tn_info(n_alt, reads, multi, min_t, min_n, mask):
    n = n_alt + 1
    sub = [(s & mask) == mask for (_, s, _, _) in reads]
    tumor = [smp == 0 for (smp, _, _, _) in reads]
    combined = [(s & COMBINED) != 0 for (_, s, _, _) in reads]
    gt = np.zeros((n, n))
    terms = 0
    for i, (_, _, _, L) in enumerate(reads):
        if not sub[i] or combined[i] or tumor[i]:
            continue
        terms += 1
        for k in range(n):
            for l in range(k, n):
                gt[k, l] += log10_sum(L[k] + LOG_HALF, L[l] + LOG_HALF)
    bi, bj = 0, 0
    for k in range(n):
        for l in range(k, n):
            if gt[k, l] > gt[bi, bj]:
                bi, bj = k, l
    ambiguous = 0
    for k in range(n):
        for l in range(k, n):
            if terms and (k, l) != (bi, bj) and abs(gt[k, l] - gt[bi, bj]) <= 2 * terms * TERM_TOLERANCE + 1e-9:
                ambiguous = 1

    bg = [L[0] for (_, _, _, L) in reads]
    if (bi, bj) != (0, 0):
        for i, (_, _, _, L) in enumerate(reads):
            if tumor[i] and sub[i]:
                bg[i] = L[bi] if bi == bj else log10(0.5 * 10 ** L[bi] + 0.5 * 10 ** L[bj])

    count = 0
    ref_count = [0] * n_alt
    alt_count = [0] * n_alt
    af = [0.0] * n_alt
    for i, (_, _, _, L) in enumerate(reads):
        if not (tumor[i] and sub[i]):
            continue
        if not multi:
            for a in range(1, n):
                if abs(bg[i] - L[a]) >= 0.1:
                    if bg[i] > L[a]:
                        ref_count[a - 1] += 1
                    else:
                        alt_count[a - 1] += 1
        else:
            b, margin = best_of(L)
            if margin > 0.2:
                count += 1
                if b > 0 and bg[i] < L[b]:
                    alt_count[b - 1] += 1
    for a in range(n_alt):
        if multi:
            if count > 0:
                af[a] = alt_count[a] / count
        elif alt_count[a] + ref_count[a] > 0:
            af[a] = alt_count[a] / (alt_count[a] + ref_count[a])

    t_gl = np.zeros(n)
    n_gl = np.zeros(n)
    n_glf = np.zeros(n)
    for i, (_, _, mapq, L) in enumerate(reads):
        if not sub[i] or combined[i]:
            continue
        if tumor[i]:
            t_gl[0] += bg[i]
            for a in range(1, n):
                f = max(af[a - 1], min_t)
                t_gl[a] += log10_sum(log10(f) + L[a], log10(1 - f) + bg[i])
            continue
        n_glf[0] += bg[i]
        for a in range(1, n):
            f = max(af[a - 1], min_n)
            n_glf[a] += log10_sum(log10(f) + L[a], log10(1 - f) + bg[i])
        if mapq != 0:
            n_gl[0] += bg[i]
            for a in range(1, n):
                n_gl[a] += log10_sum(L[a], bg[i]) + LOG_HALF
    return [bi, bj, count, ambiguous], af, ref_count, alt_count, t_gl, n_gl, n_glf


def alt_ref_counts(n_alt, reads, alt, multi, sig_frac, with_normal, mask):
    a = alt + 1
    counts = [0] * 9
    total, contributions = 0.0, 0
    for smp, _, _, L in reads:
        if smp != 0:
            continue
        if multi:
            b, margin = best_of(L)
            if b == a and margin > 0.2:
                total += margin
                contributions += 1
        elif L[a] - L[0] >= 0.1:
            total += L[a] - L[0]
            contributions += 1
    mean = total / contributions if contributions else 0.0
    sig = max(mean * sig_frac, 0.1)
    for smp, _, _, L in reads:
        if smp != 0:
            continue
        if multi:
            b, margin = best_of(L)
            if margin >= sig:
                counts[6] += 1
                if b == 0:
                    counts[1] += 1
                elif b == a:
                    counts[0] += 1
        elif abs(L[a] - L[0]) >= sig:
            counts[6] += 1
            if L[a] > L[0]:
                counts[0] += 1
            else:
                counts[1] += 1
    if not with_normal:
        return counts
    for smp, s, _, L in reads:
        if smp == 0 or (s & mask) != mask:
            continue
        if multi:
            b, d = best_of(L)
            if not d > 0.2:
                continue
            counts[7] += 1
            counts[3] += b == 0
            counts[2] += b == a
            if d >= sig:
                counts[8] += 1
                counts[5] += b == 0
                counts[4] += b == a
        else:
            d = abs(L[0] - L[a])
            if not d >= 0.1:
                continue
            counts[7] += 1
            if L[0] > L[a]:
                counts[3] += 1
            else:
                counts[2] += 1
            if d >= sig:
                counts[8] += 1
                if L[a] > L[0]:
                    counts[4] += 1
                else:
                    counts[5] += 1
    return counts


def main():
    lines = open(sys.argv[1]).read().split("\n")
    i = 0
    out = []
    while i < len(lines):
        head = lines[i].split()
        i += 1
        if not head:
            continue
        n_alt, n_read, multi = int(head[1]), int(head[2]), head[3] == "1"
        min_t, min_n, sig_frac = float(head[4]), float(head[5]), float(head[6])
        with_normal, mask = head[7] == "1", int(head[8])
        reads = []
        for _ in range(n_read):
            f = lines[i].split()
            i += 1
            reads.append((int(f[0]), int(f[1]), int(f[2]), [float(x) for x in f[3:]]))
        head_vals, af, ref_count, alt_count, t_gl, n_gl, n_glf = tn_info(n_alt, reads, multi, min_t, min_n, mask)
        words = [str(v) for v in head_vals]
        for values in (af, t_gl, n_gl, n_glf):
            words += [repr(float(v)) for v in values]
        words += [str(v) for v in ref_count + alt_count]
        for alt in range(n_alt):
            words += [str(v) for v in alt_ref_counts(n_alt, reads, alt, multi, sig_frac, with_normal, mask)]
        out.append(" ".join(words))
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()
