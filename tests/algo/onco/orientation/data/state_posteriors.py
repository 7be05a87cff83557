#!/usr/bin/env python3
"""Expected state posteriors of the read-orientation model, from scipy.

    state_posteriors.py > state_posteriors.tsv

Each row: context, alt base, alt count, F1R2 alt count, depth, exclude
hom_ref (0/1), the twelve priors and the twelve posteriors (repr, so the
doubles round-trip). The model is written out here from its definition:
per state, ln prior + ln BetaBinomial(alt | depth) + ln BetaBinomial(F1R2 |
alt); unscored states -1e6; to log10; hom_ref -inf when excluded; then
normalised from log10. Fixed seed: same output every run.
"""
import math
import random

import numpy as np
from scipy.stats import betabinom

LOG10E = 0.4342944819032518
UNSET = -1000000.0
INDEX = {"A": 0, "C": 1, "G": 2, "T": 3, "N": 4, "D": 5}
# (alpha, beta) of the alt fraction and of the F1R2 fraction per state.
ALT = [(1, 9)] * 8 + [(3, 10000), (5, 5), (2, 5), (10000, 3)]
F1R2 = [(100, 1)] * 4 + [(1, 100)] * 4 + [(10, 10)] * 4


def posteriors(context, alt, m, x, n, exclude, priors):
    score = [UNSET] * 12
    r = INDEX.get(context[1], 78)
    k = INDEX.get(alt, 78)
    def s(i):
        lp = math.log(priors[i]) if priors[i] > 0 else -math.inf
        return lp + betabinom.logpmf(m, n, *ALT[i]) + betabinom.logpmf(x, m, *F1R2[i])
    if k != r and k < 4:
        score[k] = s(k)
        score[k + 4] = s(k + 4)
    for i in range(8, 12):
        score[i] = s(i)
    v = np.array(score, dtype=np.float64) * LOG10E
    if exclude:
        v[8] = -np.inf
    mx = v.max()
    total = mx + math.log10(np.sum(10.0 ** (v - mx)))
    return list(10.0 ** (v - total))


def main():
    rng = random.Random(20240611)
    contexts = ["AGA", "ACG", "CCG", "AAC", "GGA", "TCA",  # canonical
                "TTT", "TCT", "CGG", "GTT", "TGC", "ATG"]  # "ATG" canonical too; the rest are not
    depths = [1, 2, 5, 17, 40, 60, 123, 250, 377, 500]
    rows = []
    for case in range(40):
        ctx = contexts[case % len(contexts)]
        n = depths[case % len(depths)]
        ref = ctx[1]
        if case % 5 == 0:
            alt = ref  # a reference-only site
            m = x = 0
        else:
            alt = rng.choice([b for b in "ACGT" if b != ref])
            m = rng.randint(0, n)
            x = rng.randint(0, m)
        exclude = case % 2
        priors = [rng.uniform(1e-6, 0.05) for _ in range(12)]
        priors[8] = rng.uniform(0.5, 0.99)
        if case % 4 == 1:  # a zero prior where it would otherwise win
            priors[INDEX[alt]] = 0.0
            x = m
        if case % 7 == 3:
            priors[10] = 0.0
        post = posteriors(ctx, alt, m, x, n, exclude, priors)
        rows.append([ctx, alt, str(m), str(x), str(n), str(exclude)] + [repr(p) for p in priors] +
                    [repr(float(p)) for p in post])
    print("\t".join(["context", "alt", "alt_count", "alt_f1r2", "depth", "exclude_hom_ref"] +
                    ["prior%d" % i for i in range(12)] + ["post%d" % i for i in range(12)]))
    for r in rows:
        print("\t".join(r))


if __name__ == "__main__":
    main()
